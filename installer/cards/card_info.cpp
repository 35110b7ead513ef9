/*
 * Mounts the card briefly to copy out its volume information, and works out the volume's size from
 * it.
 */
#include "installer/cards/card.h"

int read_volume_info(const char *device_path, fs_volume_info *info)
{
    if (!device_path || !*device_path)
        return -1;
    fs_volume volume;
    if (fs_mount(&volume, device_path, CARD_START_SECTOR, CARD_SECTOR_COUNT, STATUS_MOUNT_FLAGS) != FS_SUCCESS)
        return -1;
    const fs_volume_info *mounted = fs_get_volume_info(&volume);
    if (mounted)
        *info = *mounted;
    fs_unmount(&volume);
    return mounted ? 0 : -1;
}

uint32_t volume_size_mib(const fs_volume_info &info)
{
    // 512 x 16777216 is 2^33, past 32 bits, and gives 8192.
    return uint32_t((uint64_t(info.bytes_per_sector) * info.total_sectors) >> 20);
}
