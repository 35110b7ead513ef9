// The card: what the window shows of a disk's card volume, the write mount
// and the limits of an install. The diagnostic lines the card operations
// write to the standard error stream come with it (words/diagnostics.h).
#pragma once
#include "installer/words/card_problem.h"
#include "installer/words/diagnostics.h"
#include "installer/disks/disks.h"
#include "installer/cards/install_stop.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// Bytes per host read and library write: large pieces let the library send
// the image to the card in few large transfers.
constexpr size_t FIRMWARE_COPY_CHUNK = 1024 * 1024;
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
    int32_t fw_count = 0;  // whole firmware files present: 0, 1 or 2
    int32_t fw_empty = 0;  // firmware files present but empty, not counted in fw_count
    // The largest main image the card takes: its largest spare placeholder's
    // groups, or the image's own when they hold more (fs_put_room).
    uint64_t fw_space = 0;
    // The drive's first sector (its partition table): zeros after a cut
    // while the card was open for writing, until the next write open.
    fs_first_sector first_sector = FS_FIRST_SECTOR_PRESENT;
};

// The status of the card volume on a disk, read with two read-only mounts:
// the host's volumes on the disk, the drive's first sector, then the volume
// information, then the firmware count. Filled in that order; returns
// whatever it reached.
DiskStatus get_disk_status(const std::string &device_path);
// How many of the two firmware files the card holds with content (0 to 2);
// -1 when the path is absent or empty, the volume does not mount read-only,
// the card has no firmware directory, or a firmware entry cannot be read.
// Empty ones are counted apart, in *empty_files when given, and the
// firmware space goes to *fw_space when given.
int count_firmware_files(const char *device_path, int *empty_files = nullptr, uint64_t *fw_space = nullptr);

// Copies one host file onto the card: main_path to FIRMWARE_MAIN_PATH, or,
// when second_path is given, second_path to FIRMWARE_SECOND_PATH (the caller
// gives exactly one). The image goes into the groups of the first
// placeholder of the firmware directory that holds it, and takes the name
// once it is whole, the old image becoming a placeholder in the same step:
// a cut leaves the old image or the new one. With no such placeholder an
// existing image is truncated and rewritten in its own groups, and
// *in_place (when given) says so; a new one is then NOSPACE. An image
// larger than the most the card takes (fs_put_room) is NOSPACE before any
// of it is written. On a failure the device's reason text goes to
// error_text (bounded by error_capacity, terminated), the diagnostic lines
// to the standard error stream, and the problem to check->problem. A host
// file that is missing or cannot be opened is FILE_NOT_FOUND, an empty one
// INVALID_PARAM, a folder INTERNAL; each leaves the card untouched. One
// that changes while it is copied (its length, stamp or bytes) is INTERNAL
// with HOST_FILE_CHANGED, found before the image takes the name.
// Told after every piece written: the bytes copied so far and the host
// file's size. The window passes none; the command-line tool draws a bar.
using InstallProgress = std::function<void(uint64_t done, uint64_t total)>;

// What ended an install that failed: the host file (it could not be opened
// or read; the card was left as it was), a step on the card, or the
// read-back (the card gave back other bytes than the host file's). SERVICE
// is the card services' (installer/cards/card_service.h): the helper that was to
// do the install could not be reached, refused it, or ended.
// STOPPED: a person's Stop ended it before the new image took the name.
enum class InstallFailure { NONE, HOST_FILE, CARD, READ_BACK, SERVICE, STOPPED };

// The read-back of an install: once the image is committed under its name,
// and before the install reports success, the file is read back from the
// card itself (past every cache of ours and the host's) and its hash is
// compared with the hash of the chosen file's identity (installer/
// firmware_identity.h), never with a fresh read of the file. A mismatch
// fails the attempt with INSTALL_VERIFY_FAILED_TEXT as its reason text.
struct InstallCheck {
    bool verify = true;
    std::function<void()> verifying; // told when the read-back starts; the progress then counts it
    std::string hash;                // out: the host file's XXH3-128, 32 hex digits
    InstallFailure failure = InstallFailure::NONE; // out: what ended the last attempt
    CardProblem problem;                           // out: the same, as the person at the card is told
    // Told by install_firmware_retrying: an attempt (1-based, of
    // INSTALL_ATTEMPTS) begins; the pause after an attempt begins.
    std::function<void(int attempt)> attempt;
    std::function<void(unsigned pause_ms)> pausing;
    // In: a person's Stop (may be null). Once requested no new attempt
    // starts, and an image not yet named is abandoned (the card keeps its
    // old firmware); a card past that point finishes.
    std::shared_ptr<InstallStop> stop;
    // In, for install_firmware_retrying: a card that makes no progress this
    // long is given up (CARD_NOT_ANSWERING) and not waited for any more.
    unsigned give_up_ms = INSTALL_GIVE_UP_MS;
    // In, set by whoever watches the card: true once it was given up; the
    // attempt then ends as a stop would.
    std::function<bool()> abandoned;
};
constexpr const char *INSTALL_VERIFY_FAILED_TEXT = "The firmware file on the card differs from the file installed.";

fs_result install_firmware(const char *device_path, const char *main_path, const char *second_path,
                           char *error_text, size_t error_capacity, const InstallProgress &progress = {},
                           bool *in_place = nullptr, InstallCheck *check = nullptr);
// Up to INSTALL_ATTEMPTS installs of host_path onto disk's card, each followed
// by a pause of pause_ms (a successful one too). A failure that waiting
// cannot change (card_problem_waiting_helps) ends the install at once,
// without the pause. When it failed error_text becomes the last attempt's
// reason text and the last result is returned; on success error_text is
// left as it was. pause_ms is there for the tests: the product always
// pauses INSTALL_PAUSE_MS. The host file is opened once, and every attempt
// writes the bytes of that one identity: a file that changes meanwhile
// fails the install (HOST_FILE_CHANGED) before the image takes the name,
// and is not tried again. The attempts run on a thread of their own that
// is given up after check->give_up_ms without progress (see InstallCheck).
fs_result install_firmware_retrying(const DiskEntry &disk, const std::string &host_path, std::string &error_text,
                                    bool second_image, unsigned pause_ms = INSTALL_PAUSE_MS,
                                    const InstallProgress &progress = {}, bool *in_place = nullptr,
                                    InstallCheck *check = nullptr);
// Turns both firmware files, where present, back into placeholders that keep
// their groups. A missing file is no error; one whose entry cannot be read
// is. A failure writes one diagnostic
// line to the standard error stream (no reason line).
fs_result uninstall_firmware(const char *device_path);

// The boot sector's information of the card volume on a disk, read with a
// read-only status mount: 0, or -1 on any failure (destination untouched).
int read_volume_info(const char *device_path, fs_volume_info *info);
// bytes_per_sector x total_sectors in 64 bits, >> 20, low 32 bits.
uint32_t volume_size_mib(const fs_volume_info &info);

