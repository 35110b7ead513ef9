#include "installer/disks/disks.h"

std::vector<DiskEntry> keep_mountable_disks(const std::vector<DiskEntry> &disks)
{
    std::vector<DiskEntry> kept;
    for (const DiskEntry &disk : disks) {
        // The probe opens the device for reading only: nothing on the disk is
        // released, blanked or written. A card whose install was cut off
        // needs a repair that only a write mount makes; it stays listed so
        // that the next uninstall or install can make it.
        bool repair_pending = false;
        if (fs_probe(disk.device_id.c_str(), CARD_START_SECTOR, CARD_SECTOR_COUNT, STATUS_MOUNT_FLAGS,
                     &repair_pending) != FS_SUCCESS)
            continue;
        kept.push_back(disk);
    }
    return kept;
}
