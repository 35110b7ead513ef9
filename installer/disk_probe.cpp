#include "installer/disks.h"

std::vector<DiskEntry> keep_mountable_disks(const std::vector<DiskEntry> &disks)
{
    std::vector<DiskEntry> kept;
    for (const DiskEntry &disk : disks) {
        // A read-only mount opens the device for reading only: nothing on the
        // disk is released, blanked or written by the probe.
        fs_volume volume;
        if (fs_mount(&volume, disk.device_id.c_str(), CARD_START_SECTOR, CARD_SECTOR_COUNT,
                     STATUS_MOUNT_FLAGS) != FS_SUCCESS)
            continue;
        fs_unmount(&volume);
        kept.push_back(disk);
    }
    return kept;
}
