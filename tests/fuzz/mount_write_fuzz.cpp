// Fuzz target: write mounts of the base image with fuzzed leading bytes, the
// walk of the read target, then a file created, written, renamed and
// removed, and the unmount: once with a normal mount, once with the
// installer's pre-formatted write mount, where the file takes over a
// placeholder and goes back to one. The checker reads the card before and
// after: a card it found sound must still be sound after the library's
// writes.
#include "fuzz_image.h"
#include "installer/card.h"
#include "tools/check/volume_checker.h"

#include <cstdio>
#include <memory>

namespace {

constexpr uint32_t FUZZ_FILE_BYTES = 5000; // several groups of the base image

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
    auto vol = std::make_unique<fs_volume>();
    if (fs_mount(vol.get(), path.c_str(), 0, BLKDEV_ALL_SECTORS, flags) != FS_SUCCESS)
        return;
    fuzz_walk_volume(vol.get());
    change_files(vol.get(), name, renamed);
    if (fs_unmount(vol.get()) != FS_SUCCESS)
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
    write_and_check(data, size, 0, "fuzz new file.bin", "SYSTEM/renamed.bin");
    write_and_check(data, size, WRITE_MOUNT_FLAGS, FIRMWARE_SECOND_PATH, "SYSTEM/renamed.brn");
    return 0;
}
