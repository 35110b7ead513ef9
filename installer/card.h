// The card: what the window shows of a disk's card volume, the write mount
// and the limits of an install, and the diagnostic lines the card operations
// write to the standard error stream.
#pragma once
#include "installer/disks.h"

#include <cstdint>
#include <string>

// Mount of install and uninstall: pre-formatted (files take over placeholder
// entries and never grow), OEM name and pre-format marker checked.
constexpr uint32_t WRITE_MOUNT_FLAGS = FS_MOUNT_DISCARD_FREED | FS_MOUNT_PREFORMATTED | FS_MOUNT_CHECK_CREATOR |
                                       FS_MOUNT_NOCASE | FS_MOUNT_LOCALTIME | FS_MOUNT_IGNORE_RDONLY_ATTR |
                                       FS_MOUNT_CREATE_RDONLY | FS_MOUNT_CHECK_PREFMT;
static_assert(WRITE_MOUNT_FLAGS == 4050, "the write flags are a fixed set");

// The firmware on the card: the main and the second image.
constexpr const char *FIRMWARE_DIR = "SYSTEM";
constexpr const char *FIRMWARE_MAIN_PATH = "SYSTEM/KT4410.brn";
constexpr const char *FIRMWARE_SECOND_PATH = "SYSTEM/KT4410x.brn";

constexpr size_t FIRMWARE_COPY_CHUNK = 1024;  // bytes per host read and library write
constexpr size_t INSTALL_ERROR_TEXT_CAP = 128; // the reason text of an install attempt
constexpr int INSTALL_ATTEMPTS = 3;
constexpr unsigned INSTALL_PAUSE_MS = 3000;    // after every attempt, a successful one too

// Room the status gives format_disk_volumes: 63 bytes in a zeroed 64-byte
// buffer, so the text is always terminated.
constexpr size_t STATUS_VOLUMES_BUFFER = 64;
constexpr size_t STATUS_VOLUMES_CAP = 63;

// What the window shows for one disk. Starts invalid, empty and zero; a status
// read fills the fields in order and returns whatever it reached.
struct DiskStatus {
    bool valid = false;    // volume information read and firmware files counted
    std::string device;    // the device path asked about
    std::string volumes;   // the host's volumes on that disk, as format_disk_volumes writes them
    std::string label;     // empty when the volume has none
    uint32_t size_mib = 0; // volume size >> 20, low 32 bits
    int32_t fw_count = 0;  // firmware files present: 0, 1 or 2
};

// The boot sector's information of the card volume on a disk, read with a
// read-only status mount: 0, or -1 on any failure (destination untouched).
int read_volume_info(const char *device_path, fs_volume_info *info);
// bytes_per_sector x total_sectors in 64 bits, >> 20, low 32 bits.
uint32_t volume_size_mib(const fs_volume_info &info);

// A result code's name ("SUCCESS" .. "EOF", "UNKNOWN" for any other value)
// through the message catalog of the domain "fat32tav"; the name itself when
// the catalog has no translation.
std::string fs_result_name(int code);
constexpr const char *MESSAGE_DOMAIN = "fat32tav";

// "ERROR(Windows): <reason>\n": the device layer's reason text of a failure.
std::string reason_line(const char *reason);
// "ERROR: <message> err=<name>(<code>)\n", the name by fs_result_name.
std::string error_line(const char *message, int code);
// Both written to the standard error stream.
void report_reason(const char *reason);
void report_error(const char *message, int code);
