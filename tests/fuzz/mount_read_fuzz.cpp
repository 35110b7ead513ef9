// Fuzz target: a read-only mount of the base image with fuzzed leading bytes
// (boot region, FATs, journal, first groups), every reachable directory
// listed, every entry stat'ed and every file read, then the unmount.
#include "fuzz_image.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzz_prepare_work_image(data, size, true))
        fuzz_fail("the work image cannot be written");
    auto vol = std::make_unique<fs_volume>();
    if (fs_mount(vol.get(), fuzz_work_path().c_str(), 0, BLKDEV_ALL_SECTORS, FS_MOUNT_READONLY | FS_MOUNT_NOCASE) !=
        FS_SUCCESS)
        return 0;
    fuzz_walk_volume(vol.get());
    if (fs_unmount(vol.get()) != FS_SUCCESS)
        fuzz_fail("unmount refused after every handle was closed");
    return 0;
}
