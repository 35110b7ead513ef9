/*
 * Gives the installer tests their host files and direct access to a card image, apart from the
 * code under test. The card helpers each mount the image, do one job and unmount it again, so no
 * volume stays mounted between calls, and failures come back in the returned value.
 * CorruptingReads instead sits beneath the file system, at the block device seam, and damages long
 * reads for as long as it lives.
 */
#include "installer/support/card_ops_support.h"

#include <cstdio>
#include <cstring>

std::string write_host_file(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes)
{
    const std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return path;
    // Empty input skips the write but still leaves an empty file, enough for a test that needs
    // only a marker to exist.
    if (!bytes.empty())
        fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

// The result is that of the first step to fail among mount, open and read. Bytes read before a
// failing read are kept, so check the result before comparing them.
CardFile read_card_file(const std::string &image, const char *path)
{
    CardFile out;
    fs_volume vol;
    if ((out.result = fs_mount(&vol, image.c_str(), CARD_START_SECTOR, CARD_SECTOR_COUNT, STATUS_MOUNT_FLAGS)) !=
        FS_SUCCESS)
        return out;
    fs_file f;
    if ((out.result = fs_open(&vol, path, FS_OPEN_READONLY, &f)) == FS_SUCCESS) {
        uint8_t buf[4096];
        for (;;) {
            uint32_t n = 0;
            const fs_result r = fs_read(&f, buf, sizeof buf, &n);
            // The end of the file is the normal way out: the result stays at the FS_SUCCESS that
            // the open gave.
            if (r == FS_EOF)
                break;
            if (r != FS_SUCCESS) {
                out.result = r;
                break;
            }
            out.bytes.insert(out.bytes.end(), buf, buf + n);
        }
        fs_close(&f);
    }
    fs_unmount(&vol);
    return out;
}

FirmwareDir list_firmware_dir(const std::string &image, uint32_t mount_flags)
{
    FirmwareDir out;
    fs_volume vol;
    if ((out.result = fs_mount(&vol, image.c_str(), CARD_START_SECTOR, CARD_SECTOR_COUNT, mount_flags)) !=
        FS_SUCCESS)
        return out;
    out.free_bytes = fs_free_bytes(&vol);
    fs_dir dir;
    if ((out.result = fs_opendir(&vol, FIRMWARE_DIR, FS_OPEN_READONLY, &dir)) == FS_SUCCESS) {
        fs_dirent e;
        fs_result r;
        while ((r = fs_readdir(&dir, &e)) == FS_SUCCESS)
            if (strcmp(e.long_name, ".") != 0 && strcmp(e.long_name, "..") != 0)
                out.files[e.long_name] = e.size;
        // Only a listing that ran to FS_EOF is complete, so any other code becomes the result. The
        // slots are counted while the directory is still open.
        out.result = r == FS_EOF ? fs_dir_free_slots(&dir, &out.placeholders) : r;
        fs_closedir(&dir);
    }
    // An unmount failure is reported only if nothing failed earlier, so the first cause is not
    // hidden.
    const fs_result unmounted = fs_unmount(&vol);
    if (out.result == FS_SUCCESS)
        out.result = unmounted;
    return out;
}

::testing::AssertionResult put_card_files(const std::string &image,
                                          const std::map<std::string, std::vector<uint8_t>> &files)
{
    fs_volume vol;
    fs_result r = fs_mount(&vol, image.c_str(), CARD_START_SECTOR, CARD_SECTOR_COUNT,
                           PreformattedCard::CARD_FLAGS);
    if (r != FS_SUCCESS)
        return ::testing::AssertionFailure() << "mount: " << fs_result_text(r);
    // Files are written in path order, and the first failure stops the loop with the earlier files
    // already written.
    for (const auto &[path, bytes] : files) {
        fs_file f;
        if ((r = fs_open(&vol, path.c_str(), FS_OPEN_CREATE, &f)) == FS_SUCCESS) {
            if (!bytes.empty())
                r = fs_write(&f, bytes.data(), uint32_t(bytes.size()));
            // The file is closed even after a failed write, whose error then takes precedence over
            // the close's.
            const fs_result closed = fs_close(&f);
            if (r == FS_SUCCESS)
                r = closed;
        }
        if (r != FS_SUCCESS) {
            fs_unmount(&vol);
            return ::testing::AssertionFailure() << path << ": " << fs_result_text(r);
        }
    }
    if ((r = fs_unmount(&vol)) != FS_SUCCESS)
        return ::testing::AssertionFailure() << "unmount: " << fs_result_text(r);
    return ::testing::AssertionSuccess();
}

PreformattedCardParams card_params(uint64_t image_size, uint32_t placeholders, uint32_t groups_each,
                                   uint32_t clusters_per_group)
{
    PreformattedCardParams p;
    p.image_size = image_size;
    p.placeholders = placeholders;
    p.groups_each = groups_each;
    p.clusters_per_group = clusters_per_group;
    return p;
}

// The seam is global and the destructor resets it to none rather than to an earlier one, so these
// objects must not overlap.
CorruptingReads::CorruptingReads(size_t from_length)
    : blkdev_seam{do_read, do_write, do_flush}, from_length(from_length)
{
    blkdev_set_seam(this);
}

CorruptingReads::~CorruptingReads() { blkdev_set_seam(nullptr); }

blkdev_io CorruptingReads::do_read(blkdev_seam *seam, intptr_t handle, void *buf, size_t len, uint64_t pos)
{
    auto *self = static_cast<CorruptingReads *>(seam);
    const blkdev_io io = blkdev_sys_read(handle, buf, len, pos);
    // The length asked for decides, not the length read, so short reads pass through untouched.
    if (!io.failed() && io.done > 0 && len >= self->from_length) {
        // Flipping one bit guarantees a changed byte: a read of 4096 bytes differs at offset 2048.
        // Only the buffer changes, not the device.
        static_cast<uint8_t *>(buf)[io.done / 2] ^= 0x01;
        self->corrupted++;
    }
    return io;
}

blkdev_io CorruptingReads::do_write(blkdev_seam *, intptr_t handle, const void *buf, size_t len, uint64_t pos)
{
    return blkdev_sys_write(handle, buf, len, pos);
}

blkdev_error CorruptingReads::do_flush(blkdev_seam *, intptr_t handle) { return blkdev_sys_flush(handle); }

void PrintTo(InstallFailure failure, std::ostream *os)
{
    switch (failure) {
    case InstallFailure::NONE:
        *os << "NONE";
        return;
    case InstallFailure::HOST_FILE:
        *os << "HOST_FILE";
        return;
    case InstallFailure::CARD:
        *os << "CARD";
        return;
    case InstallFailure::READ_BACK:
        *os << "READ_BACK";
        return;
    case InstallFailure::SERVICE:
        *os << "SERVICE";
        return;
    case InstallFailure::STOPPED:
        *os << "STOPPED";
        return;
    }
    *os << "InstallFailure(" << int(failure) << ")";
}
