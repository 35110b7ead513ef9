// FAT entries and copies: group arithmetic, single entries, the consistent
// bit of entry 1, whole-copy copies, repair at mount, and the FSInfo sectors.
#include "fs/device/vol_io.h"
#include "fs/le.h"
#include "fs/volume/fat.h"
#include "fs/volume/layout.h"

#include <cstring>

namespace {

// Mount stores a zero field as 1; an unmounted record may still hold 0.
uint32_t fat_cpg(const fs_volume *vol)
{
    return vol->info.clusters_per_group ? vol->info.clusters_per_group : 1;
}

bool fat_cluster_in_range(const fs_volume *vol, uint32_t cluster)
{
    return uint64_t(cluster) < uint64_t(vol->cluster_count) + 2;
}

uint64_t fat_copy_pos(const fs_volume *vol, uint32_t copy)
{
    return vol->layout.fat_pos + uint64_t(copy) * vol->fat_bytes;
}

uint64_t fat_entry_pos(const fs_volume *vol, uint32_t copy, uint32_t cluster)
{
    return fat_copy_pos(vol, copy) + 4 * uint64_t(cluster);
}

bool fat_read_word(fs_volume *vol, uint64_t pos, uint32_t *word)
{
    uint8_t bytes[4];
    if (vol_read(vol, pos, bytes, 4) != 4)
        return false;
    *word = le32_get(bytes);
    return true;
}

bool fat_write_word(fs_volume *vol, uint64_t pos, uint32_t word)
{
    uint8_t bytes[4];
    le32_put(bytes, word);
    return vol_write(vol, pos, bytes, 4) == 4;
}

// Sets or clears the consistent bit of one copy's entry 1, keeping every
// other bit, and makes it durable unless flushing is off.
fs_result fat_set_consistent(fs_volume *vol, uint32_t copy, bool consistent)
{
    uint64_t pos = fat_entry_pos(vol, copy, 1);
    uint32_t word;
    if (!fat_read_word(vol, pos, &word))
        return FS_DEVICE;
    word = consistent ? (word | FAT_CONSISTENT_BIT) : (word & ~FAT_CONSISTENT_BIT);
    if (!fat_write_word(vol, pos, word))
        return FS_DEVICE;
    if (!vol->flag_no_flush && !vol_sync_unit(vol, fat_copy_pos(vol, copy)))
        return FS_DEVICE;
    return FS_SUCCESS;
}

fs_result fat_write_preformat_marker(fs_volume *vol, uint32_t marker)
{
    if (!vol_is_open(vol))
        return FS_NOT_MOUNTED;
    if (vol->flag_readonly)
        return FS_READONLY;
    fs_fsinfo info;
    fs_result r = fat_read_fsinfo(vol, vol->layout.fsinfo_pos, &info);
    if (r != FS_SUCCESS)
        return r;
    // The re-read values are what the medium holds: keep memory in step with
    // them even if a write below fails.
    vol->fsinfo = info;
    vol->free_bytes = uint64_t(vol->bytes_per_cluster) * info.free_clusters;
    info.preformat_marker = marker;
    r = fat_write_fsinfo(vol, vol->layout.fsinfo_pos, &info, vol->flag_no_flush);
    if (r != FS_SUCCESS)
        return r;
    r = fat_write_fsinfo(vol, vol->layout.fsinfo_copy_pos, &info, vol->flag_no_flush);
    if (r != FS_SUCCESS)
        return r;
    vol->fsinfo.preformat_marker = marker;
    return FS_SUCCESS;
}

} // namespace

uint32_t fat_group_first(const fs_volume *vol, uint32_t cluster)
{
    if (cluster < 2)
        return 0;
    uint32_t cpg = fat_cpg(vol);
    return cpg * ((cluster - 2) / cpg) + 2;
}

uint32_t fat_group_last(const fs_volume *vol, uint32_t cluster)
{
    if (cluster < 2)
        return 0;
    // 64-bit so that clusters near the top of the range do not wrap.
    uint64_t cpg = fat_cpg(vol);
    return uint32_t(cpg * ((uint64_t(cluster) + cpg - 2) / cpg) + 1);
}

bool fat_group_intact(fs_volume *vol, uint32_t cluster)
{
    if (cluster < 2 || vol->info.fat_count == 0)
        return false;
    uint64_t first = fat_group_first(vol, cluster);
    uint64_t last = first + fat_cpg(vol) - 1;
    for (uint64_t x = first; x <= last; x++) {
        if (x >= uint64_t(vol->cluster_count) + 2)
            return false;
        // A failed read yields a value that is neither a successor nor the end.
        uint32_t value = fat_read_entry(vol, 0, uint32_t(x)) & FAT_VALUE_MASK;
        if (value == x + 1)
            continue;
        // The last cluster leads on to wherever the chain goes next, or ends it.
        if (x == last && (fat_is_eoc(value) || fat_is_link(value)))
            continue;
        return false;
    }
    return true;
}

uint64_t fat_cluster_pos(const fs_volume *vol, uint32_t cluster)
{
    if (cluster < 2)
        return vol->layout.data_pos;
    return vol->layout.data_pos + uint64_t(cluster - 2) * vol->bytes_per_cluster;
}

uint64_t fat_group_pos(const fs_volume *vol, uint32_t cluster)
{
    if (cluster < 2)
        return vol->layout.data_pos;
    return vol->layout.data_pos + uint64_t((cluster - 2) / fat_cpg(vol)) * vol->bytes_per_group;
}

uint32_t fat_read_entry(fs_volume *vol, uint32_t copy, uint32_t cluster)
{
    if (copy >= vol->info.fat_count || !fat_cluster_in_range(vol, cluster))
        return FAT_UNREADABLE;
    uint32_t word;
    if (!fat_read_word(vol, fat_entry_pos(vol, copy, cluster), &word))
        return FAT_UNREADABLE;
    return word;
}

fs_result fat_write_entry(fs_volume *vol, uint32_t copy, uint32_t cluster, uint32_t value)
{
    if (copy >= vol->info.fat_count || !fat_cluster_in_range(vol, cluster))
        return FS_INVALID_PARAM;
    uint64_t pos = fat_entry_pos(vol, copy, cluster);
    uint32_t word;
    if (!fat_read_word(vol, pos, &word))
        return FS_DEVICE;
    word = (word & ~FAT_VALUE_MASK) | (value & FAT_VALUE_MASK);
    if (!fat_write_word(vol, pos, word))
        return FS_DEVICE;
    return FS_SUCCESS;
}

fs_result fat_mark_dirty(fs_volume *vol, uint32_t copy)
{
    if (copy >= vol->info.fat_count)
        return FS_INVALID_PARAM;
    return fat_set_consistent(vol, copy, false);
}

fs_result fat_mark_clean(fs_volume *vol)
{
    for (uint32_t copy = 0; copy < vol->info.fat_count; copy++) {
        fs_result r = fat_set_consistent(vol, copy, true);
        if (r != FS_SUCCESS)
            return r;
    }
    return FS_SUCCESS;
}

namespace {

// A copy is taken a whole group at a time: a FAT smaller than one group
// cannot be repaired.
fs_result fat_copy_groups(const fs_volume *vol, uint64_t *n)
{
    *n = vol->bytes_per_group ? vol->fat_bytes / vol->bytes_per_group : 0;
    return *n == 0 ? FS_INVALID_FS_FORMAT : FS_SUCCESS;
}

} // namespace

fs_result fat_copy(fs_volume *vol, uint32_t src, uint32_t dst)
{
    if (src >= vol->info.fat_count || dst >= vol->info.fat_count)
        return FS_INVALID_PARAM;
    uint32_t group = vol->bytes_per_group;
    uint64_t n;
    fs_result counted = fat_copy_groups(vol, &n);
    if (counted != FS_SUCCESS)
        return counted;
    if (!vol->group_buf)
        return FS_INTERNAL;
    // Last to first: the group holding entry 1 is copied after every other
    // group is in place. The destination keeps its consistent bit cleared
    // all the same: the range sync below writes its units in ascending order,
    // and repair must stay repeatable until fat_mark_clean ends it, after the
    // FSInfo sectors agree too.
    for (uint64_t m = n; m-- > 0;) {
        uint64_t offset = m * group;
        if (vol_read(vol, fat_copy_pos(vol, src) + offset, vol->group_buf, group) != group)
            return FS_DEVICE;
        if (m == 0)
            le32_put(vol->group_buf + 4, le32_get(vol->group_buf + 4) & ~FAT_CONSISTENT_BIT);
        if (vol_write(vol, fat_copy_pos(vol, dst) + offset, vol->group_buf, group) != group)
            return FS_DEVICE;
    }
    if (!vol->flag_no_flush) {
        uint64_t start = fat_copy_pos(vol, dst);
        if (!vol_sync_range(vol, start, start + vol->fat_bytes - 1))
            return FS_DEVICE;
    }
    return FS_SUCCESS;
}

namespace {

// Reads the consistent marks of copies 0 and 1. *pending is false when both
// are set (or the volume has one copy); otherwise *source is the copy that a
// repair takes as the truth.
fs_result fat_recover_source(fs_volume *vol, bool *pending, uint32_t *source)
{
    *pending = false;
    if (vol->info.fat_count < 2)
        return FS_SUCCESS;
    uint32_t entry0, entry1;
    if (!fat_read_word(vol, fat_entry_pos(vol, 0, 1), &entry0) ||
        !fat_read_word(vol, fat_entry_pos(vol, 1, 1), &entry1))
        return FS_DEVICE;
    if ((entry0 & FAT_CONSISTENT_BIT) && (entry1 & FAT_CONSISTENT_BIT))
        return FS_SUCCESS;
    // Copy 1 still marked consistent: the update stopped while changing copy
    // 0, so copy 1 holds the whole old state. Otherwise copy 0 was complete
    // before copy 1 was marked, and holds the whole new state.
    *pending = true;
    *source = (entry1 & FAT_CONSISTENT_BIT) ? 1 : 0;
    return FS_SUCCESS;
}

} // namespace

fs_result fat_recover_pending(fs_volume *vol, bool *pending)
{
    uint32_t source = 0;
    fs_result r = fat_recover_source(vol, pending, &source);
    if (r != FS_SUCCESS || !*pending)
        return r;
    uint64_t groups;
    if ((r = fat_copy_groups(vol, &groups)) != FS_SUCCESS)
        return r;
    fs_fsinfo info;
    return fat_read_fsinfo(vol, source == 1 ? vol->layout.fsinfo_copy_pos : vol->layout.fsinfo_pos, &info);
}

fs_result fat_recover(fs_volume *vol)
{
    bool pending = false;
    uint32_t source = 0;
    fs_result source_result = fat_recover_source(vol, &pending, &source);
    if (source_result != FS_SUCCESS || !pending)
        return source_result;
    for (uint32_t copy = 0; copy < vol->info.fat_count; copy++) {
        if (copy == source)
            continue;
        fs_result r = fat_copy(vol, source, copy);
        if (r != FS_SUCCESS)
            return r;
    }
    uint64_t from = source == 1 ? vol->layout.fsinfo_copy_pos : vol->layout.fsinfo_pos;
    uint64_t to = source == 1 ? vol->layout.fsinfo_pos : vol->layout.fsinfo_copy_pos;
    fs_fsinfo info;
    fs_result r = fat_read_fsinfo(vol, from, &info);
    if (r != FS_SUCCESS)
        return r;
    vol->fsinfo = info;
    vol->free_bytes = uint64_t(vol->bytes_per_cluster) * info.free_clusters;
    // Always synced: the marks must not be cleared before the FSInfo agrees.
    r = fat_write_fsinfo(vol, to, &info, false);
    if (r != FS_SUCCESS)
        return r;
    return fat_mark_clean(vol);
}

fs_result fat_read_fsinfo(fs_volume *vol, uint64_t pos, fs_fsinfo *out)
{
    uint8_t sector[FSINFO_SIZE];
    if (vol_read(vol, pos, sector, FSINFO_SIZE) != FSINFO_SIZE)
        return FS_DEVICE;
    if (!fsinfo_decode(sector, out))
        return FS_NOT_FAT32;
    return FS_SUCCESS;
}

fs_result fat_write_fsinfo(fs_volume *vol, uint64_t pos, const fs_fsinfo *info, bool no_sync)
{
    uint8_t sector[FSINFO_SIZE];
    memset(sector, 0, sizeof sector);
    fsinfo_encode(info, sector);
    if (vol_write(vol, pos, sector, FSINFO_SIZE) != FSINFO_SIZE)
        return FS_DEVICE;
    if (!no_sync && !vol_sync_unit(vol, pos))
        return FS_DEVICE;
    return FS_SUCCESS;
}

fs_result fs_set_preformat_dirty(fs_volume *vol)
{
    return fat_write_preformat_marker(vol, PREFORMAT_DIRTY);
}

fs_result fs_clear_preformat_dirty(fs_volume *vol)
{
    return fat_write_preformat_marker(vol, 0);
}
