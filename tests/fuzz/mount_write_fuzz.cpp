// Fuzz target: a write mount of the base image with fuzzed leading bytes, the
// walk of the read target, then a file created, written, renamed and
// removed, and the unmount: with a normal mount for an input of even
// length, with the installer's pre-formatted write mount (where the file
// takes over a placeholder and goes back to one) for an odd one. One mount
// per input: each sets up the volume's directory-cache pool (tens of MiB),
// which the sanitizers make the input's main cost. The checker reads the card before and
// after: a card it found sound must still be sound after the library's
// writes. Every write the device layer makes must lie inside the volume the
// boot sector describes.
#include "fs/device/blkdev_seam.h"
#include "fuzz_image.h"
#include "installer/cards/card.h"
#include "tools/check/volume_checker.h"

#include <cstdio>
#include <memory>

namespace {

constexpr uint32_t FUZZ_FILE_BYTES = 5000; // several groups of the base image
// Where a FAT boot sector keeps the sector size (16 bits) and, on FAT32, the
// total sector count (32 bits).
constexpr size_t BOOT_BYTES_PER_SECTOR = 11;
constexpr size_t BOOT_TOTAL_SECTORS = 32;

// Passes every transfer on and traps a write that ends past the volume: the
// bytes per sector times the total sectors of the boot sector. A mount only
// accepts a boot sector whose volume fits the device, so a volume the
// device cannot hold allows no write at all.
struct BoundedWrites : blkdev_seam {
    uint64_t volume_end = 0;

    BoundedWrites() : blkdev_seam{pass_read, bounded_write, pass_flush} {}

    void set_volume(const uint8_t *boot)
    {
        const uint8_t *bps = boot + BOOT_BYTES_PER_SECTOR, *total = boot + BOOT_TOTAL_SECTORS;
        const uint64_t bytes = (uint64_t(bps[0]) | uint64_t(bps[1]) << 8) *
                               (uint64_t(total[0]) | uint64_t(total[1]) << 8 | uint64_t(total[2]) << 16 |
                                uint64_t(total[3]) << 24);
        volume_end = bytes <= FUZZ_IMAGE_BYTES ? bytes : 0;
    }

    static blkdev_io pass_read(blkdev_seam *, intptr_t handle, void *buf, size_t len, uint64_t pos)
    {
        return blkdev_sys_read(handle, buf, len, pos);
    }
    static blkdev_io bounded_write(blkdev_seam *seam, intptr_t handle, const void *buf, size_t len, uint64_t pos)
    {
        if (pos + len > static_cast<BoundedWrites *>(seam)->volume_end)
            fuzz_fail("a write outside the volume");
        return blkdev_sys_write(handle, buf, len, pos);
    }
    static blkdev_error pass_flush(blkdev_seam *, intptr_t handle) { return blkdev_sys_flush(handle); }
};

void change_files(fs_volume *vol, const char *name, const char *renamed)
{
    static const std::vector<uint8_t> bytes(FUZZ_FILE_BYTES, 0x5A);
    fs_file file;
    if (fs_open(vol, name, FS_OPEN_CREATE, &file) == FS_SUCCESS) {
        fs_write(&file, bytes.data(), uint32_t(bytes.size()));
        fs_close(&file);
    }
    fs_rename(vol, name, renamed);
    fs_remove(vol, renamed);
    fs_remove(vol, name);
}

void write_and_check(const uint8_t *data, size_t size, uint32_t flags, const char *name, const char *renamed)
{
    if (!fuzz_prepare_work_image(data, size))
        fuzz_fail("the work image cannot be written");
    const std::string &path = fuzz_work_path();
    const CheckReport before = check_volume(path, 0);
    const bool sound_before = before.read && before.findings.empty();
    static BoundedWrites seam;
    seam.set_volume(size >= 512 ? data : fuzz_base_image().data());
    blkdev_set_seam(&seam);
    auto vol = std::make_unique<fs_volume>();
    fs_result unmounted = FS_SUCCESS;
    const bool mounted = fs_mount(vol.get(), path.c_str(), 0, BLKDEV_ALL_SECTORS, flags) == FS_SUCCESS;
    if (mounted) {
        fuzz_walk_volume(vol.get());
        change_files(vol.get(), name, renamed);
        unmounted = fs_unmount(vol.get());
    }
    blkdev_set_seam(nullptr);
    if (!mounted)
        return;
    if (unmounted != FS_SUCCESS)
        fuzz_fail("unmount refused after every handle was closed");
    const CheckReport after = check_volume(path, 0);
    if (sound_before && !after.findings.empty()) {
        for (const CheckFinding &f : after.findings)
            fprintf(stderr, "checker: %s: %s\n", f.where.c_str(), f.what.c_str());
        fuzz_fail("the library's writes broke a sound volume");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size % 2 == 0)
        write_and_check(data, size, 0, "fuzz new file.bin", "SYSTEM/renamed.bin");
    else
        write_and_check(data, size, WRITE_MOUNT_FLAGS, FIRMWARE_SECOND_PATH, "SYSTEM/renamed.brn");
    return 0;
}
