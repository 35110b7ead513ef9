// Fuzz target: a read-only mount of the base image with fuzzed leading bytes
// (boot region, FATs, journal, first groups), every reachable directory
// listed, every entry stat'ed and every file read, then the unmount. The disk
// list's trial mount of the same bytes must agree with the read-only mount:
// they differ only where a repair is pending, which the read-only mount
// refuses with DEVICE.
#include "fuzz_image.h"

#include <memory>

namespace {

constexpr uint32_t READ_FLAGS = FS_MOUNT_READONLY | FS_MOUNT_NOCASE;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzz_prepare_work_image(data, size, true))
        fuzz_fail("the work image cannot be written");
    const char *path = fuzz_work_path().c_str();
    bool repair_pending = false;
    const fs_result probed = fs_probe(path, 0, BLKDEV_ALL_SECTORS, READ_FLAGS, &repair_pending);
    auto vol = std::make_unique<fs_volume>();
    const fs_result mounted = fs_mount(vol.get(), path, 0, BLKDEV_ALL_SECTORS, READ_FLAGS);
    if (probed == FS_SUCCESS && (repair_pending ? mounted != FS_DEVICE : mounted != FS_SUCCESS))
        fuzz_fail("the trial mount kept a volume that the read-only mount refuses for another reason");
    if (mounted == FS_SUCCESS && (probed != FS_SUCCESS || repair_pending))
        fuzz_fail("the trial mount dropped a volume that mounts read-only");
    if (mounted != FS_SUCCESS)
        return 0;
    fuzz_walk_volume(vol.get());
    if (fs_unmount(vol.get()) != FS_SUCCESS)
        fuzz_fail("unmount refused after every handle was closed");
    return 0;
}
