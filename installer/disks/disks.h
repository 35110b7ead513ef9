// Disk discovery: which disks of the machine carry a card volume the tool
// can work on, and which volumes of the host sit on a given disk.
#pragma once
#include "fs/fs.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// The caption of an image file's entry (image_disk_entry).
constexpr const char *DISK_IMAGE_CAPTION = "Disk image";

// One listed disk.
struct DiskEntry {
    std::string device_id; // what the file-system library opens: a drive path or an image file
    std::string caption;   // the disk's descriptive name
    uint32_t size_mib = 0; // the listed size in bytes >> 20, low 32 bits
    // The host's volumes on the disk, each whole (disk_mount_points): what
    // decides whether it is the system disk. Filled by list_disks for the
    // machine's disks; empty for image files and in the helper's answers.
    std::vector<std::string> mount_points;

    DiskEntry() = default;
    // The listing's columns, written as {device_id, caption, size_mib}; the
    // mount points are the host's and come apart.
    DiskEntry(std::string device, std::string caption_text, uint32_t size, std::vector<std::string> points = {})
        : device_id(std::move(device)), caption(std::move(caption_text)), size_mib(size),
          mount_points(std::move(points))
    {
    }
};

// The card volume starts at this 512-byte sector of the drive and runs to the
// drive's end; every mount of the installer uses both.
constexpr uint32_t CARD_START_SECTOR = FS_CARD_START_SECTOR;
constexpr uint32_t CARD_SECTOR_COUNT = BLKDEV_ALL_SECTORS;

// Read-only mount of the probe and of every status read: it checks the OEM
// name and the pre-format marker, and cannot write, so probing never touches
// a disk.
constexpr uint32_t STATUS_MOUNT_FLAGS = FS_MOUNT_READONLY | FS_MOUNT_NO_JOURNAL | FS_MOUNT_PREFORMATTED |
                                        FS_MOUNT_CHECK_CREATOR | FS_MOUNT_NOCASE | FS_MOUNT_LOCALTIME |
                                        FS_MOUNT_CHECK_PREFMT;
static_assert(STATUS_MOUNT_FLAGS == 2521, "the status flags are a fixed set");

// The rows of a disk listing in the column form of "wmic diskdrive list
// brief": a header naming the columns Caption, DeviceID, Model, Partitions
// and Size, whose positions cut every row. Reads listing to its end; never
// fails: a bad header gives nothing, a read error ends the rows read so far.
std::vector<DiskEntry> parse_disk_listing(FILE *listing);

// The disks of the machine, in the listing's order, each with its mount
// points. Never fails.
std::vector<DiskEntry> list_disks();
// The same, followed by one entry per image file (caption "Disk image", the
// path as device id, the file's size; 0 when it cannot be read): card images
// go through the same trial mount as disks.
std::vector<DiskEntry> list_disks(const std::vector<std::string> &images);
// The entry for one image file, as list_disks(images) appends it.
DiskEntry image_disk_entry(const std::string &path);

// Copies of the entries, in order, whose card volume mounts with
// STATUS_MOUNT_FLAGS at CARD_START_SECTOR, or would mount but for a repair
// that the next write mount makes (fs_probe).
std::vector<DiskEntry> keep_mountable_disks(const std::vector<DiskEntry> &disks);

// Drive letters (Windows): true when the volume \\.\X: has an extent on
// physical drive disk_number. Linux has no such volumes: always false.
bool volume_on_disk(const char *volume_path, int disk_number);
// The letters ('A'..'Z', ascending, no terminator) of the volumes on the drive
// \\.\PHYSICALDRIVEn (n one digit only); returns their count, 0 to 26.
int drive_letters_on_disk(const char *drive_path, char letters[26]);
// The letters as "E:, F:, G:" in buffer: whole items only, at most cap bytes,
// terminated when shorter than cap. Returns the bytes written, terminator
// included. Nothing when there are no letters or cap < 4.
size_t format_drive_letters(const char *drive_path, char *buffer, size_t cap);

// The host's volumes on a disk, one item each: on Windows the drive letters
// of its volumes ("E:"), on Linux the mount points of its mounted partitions
// in mount order, each once. None for an image file or a missing path.
std::vector<std::string> disk_mount_points(const char *drive_path);
// What the card status shows of them: disk_mount_points joined under the
// rules of format_drive_letters ("/media/card, /mnt/x").
size_t format_disk_volumes(const char *drive_path, char *buffer, size_t cap);
