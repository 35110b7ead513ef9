// Shared pieces of the card-operation tests: host firmware files, and what a
// card holds as read back through the library (never through the code under
// test), on pre-formatted card images.
#pragma once
#include "fs/device/blkdev_seam.h"
#include "installer/cards/card.h"
#include "support/preformatted_card.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// The volume's first byte in the image.
constexpr uint64_t CARD_VOLUME_POS = uint64_t(CARD_START_SECTOR) * BLKDEV_SECTOR_SIZE;

// Writes bytes as a host file dir/name and returns its path.
std::string write_host_file(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes);

// A firmware file as the card holds it.
struct CardFile {
    fs_result result = FS_INTERNAL; // of opening and reading it
    std::vector<uint8_t> bytes;
};
// Reads a file of the card through a read-only status mount.
CardFile read_card_file(const std::string &image, const char *path);

// The firmware directory as a mount with the given flags lists it.
struct FirmwareDir {
    fs_result result = FS_INTERNAL;        // of mounting and listing
    std::map<std::string, uint32_t> files; // name -> length its entry records ("." and ".." left out)
    uint32_t placeholders = 0;             // entries that own groups but carry no file
    uint64_t free_bytes = 0;               // the volume's free space
};
FirmwareDir list_firmware_dir(const std::string &image, uint32_t mount_flags = STATUS_MOUNT_FLAGS);

// Puts files on the card directly through the library (a pre-formatted
// mount), as another installer would have left them: path -> bytes.
::testing::AssertionResult put_card_files(const std::string &image,
                                          const std::map<std::string, std::vector<uint8_t>> &files);

// The parameters of a small card with n placeholders of g groups.
PreformattedCardParams card_params(uint64_t image_size, uint32_t placeholders, uint32_t groups_each,
                                   uint32_t clusters_per_group = 0);

// A card that gives back other bytes than it was given: reads of
// from_length bytes or more come back with one byte changed. Installed for
// the lifetime of the object.
class CorruptingReads : public blkdev_seam {
public:
    explicit CorruptingReads(size_t from_length);
    ~CorruptingReads();
    CorruptingReads(const CorruptingReads &) = delete;
    CorruptingReads &operator=(const CorruptingReads &) = delete;
    const size_t from_length;
    uint64_t corrupted = 0; // reads changed so far

private:
    static blkdev_io do_read(blkdev_seam *seam, intptr_t handle, void *buf, size_t len, uint64_t pos);
    static blkdev_io do_write(blkdev_seam *seam, intptr_t handle, const void *buf, size_t len, uint64_t pos);
    static blkdev_error do_flush(blkdev_seam *seam, intptr_t handle);
};

void PrintTo(InstallFailure failure, std::ostream *os);
