// A file's data groups in the cache: committing them as one step (every
// dirty unit written, then one device flush), and blanking a group whose old
// bytes no longer belong to any file, so that writing it needs no read.
#include "fs/device/bcache.h"
#include "fs/device/blkdev.h"
#include "fs/device/vol_io.h"
#include "fs/volume/fat.h"
#include "fs/volume/layout.h"

#include <cstring>

fs_result fat_commit_groups(fs_volume *vol, const uint32_t *clusters, uint32_t count)
{
    if (vol->flag_no_flush)
        return FS_SUCCESS;
    if (!vol_is_open(vol))
        return FS_NOT_MOUNTED;
    if (count != 0 && !clusters)
        return FS_INVALID_PARAM;
    const uint64_t unit_size = bcache_unit_size(&vol->cache);
    if (unit_size == 0)
        return FS_NOT_MOUNTED;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t c = clusters[i];
        if (!fat_is_link(c) || c != (c & FAT_VALUE_MASK) || uint64_t(c) >= uint64_t(vol->cluster_count) + 2)
            return FS_INVALID_PARAM;
    }
    // Groups that follow each other on the medium are written as one range,
    // so their units go out in runs. A group is one cache unit when the data
    // region starts on a unit boundary; otherwise it straddles two, and both
    // are written.
    for (uint32_t i = 0; i < count;) {
        uint32_t n = 1;
        while (i + n < count && clusters[i + n] == clusters[i + n - 1] + vol->info.clusters_per_group)
            n++;
        const uint64_t first = fat_group_pos(vol, clusters[i]);
        const uint64_t end = first + uint64_t(n) * vol->bytes_per_group;
        if (!vol_write_back_range(vol, first / unit_size * unit_size, (end + unit_size - 1) / unit_size * unit_size))
            return FS_DEVICE;
        i += n;
    }
    return blkdev_flush(&vol->dev) ? FS_SUCCESS : FS_DEVICE;
}

bool fat_blank_group(fs_volume *vol, uint32_t cluster)
{
    if (!vol_is_open(vol) || vol->flag_readonly)
        return false;
    if (cluster < 2 || uint64_t(cluster) >= uint64_t(vol->cluster_count) + 2)
        return false;
    const uint64_t pos = fat_group_pos(vol, cluster);
    const uint32_t unit = bcache_unit_size(&vol->cache);
    // A group that straddles units is zeroed piecewise; the usual group is
    // one aligned unit, claimed without a read and cleared in place.
    if (vol->read_only || unit != vol->bytes_per_group || pos % unit != 0)
        return vol_zero(vol, pos, vol->bytes_per_group);
    bcache_buf *buf = bcache_get(&vol->cache, pos, true);
    if (!buf)
        return false;
    memset(buf->data, 0, unit);
    bcache_mark_dirty(buf);
    bcache_release(buf);
    return true;
}
