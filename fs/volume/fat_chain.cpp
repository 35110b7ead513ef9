// Chain walks group by group, and data transfers bounded by one group.
#include "fs/device/vol_io.h"
#include "fs/volume/fat.h"
#include "fs/volume/layout.h"

namespace {

// A cluster number that a link may hold (no bits masked off).
bool fat_is_cluster_number(uint32_t cluster) { return cluster >= 2 && cluster <= FAT_LINK_MAX; }

// No chain holds more groups than the volume has; a walk that takes more
// steps has found a loop.
uint64_t fat_walk_limit(const fs_volume *vol)
{
    // A zero field counts as 1 to keep the division defined. The extra step leaves room for a
    // partial last group: 100 clusters in groups of 8 give 12 + 1 = 13.
    uint32_t cpg = vol->info.clusters_per_group ? vol->info.clusters_per_group : 1;
    return uint64_t(vol->cluster_count) / cpg + 1;
}

// How many bytes of a transfer at (cluster, offset) stay inside the
// cluster's group; 0 when none or the cluster is not one.
uint32_t fat_span_in_group(const fs_volume *vol, uint32_t cluster, uint32_t offset, uint32_t length,
                           uint64_t *pos)
{
    // Cluster numbers start at 2, so a volume of 100 clusters ends at 101. The sum is 64-bit so
    // that a huge count cannot wrap.
    if (cluster < 2 || uint64_t(cluster) >= uint64_t(vol->cluster_count) + 2)
        return 0;
    // The offset counts from the cluster, but the limit is the end of its group. With 4096-byte
    // clusters in groups of 8, cluster 5 starts 12288 bytes into its group, so at offset 0 at most
    // 20480 bytes remain.
    uint64_t start = fat_cluster_pos(vol, cluster) + offset;
    uint64_t end = fat_group_pos(vol, cluster) + vol->bytes_per_group;
    if (start >= end)
        return 0;
    *pos = start;
    return uint32_t(length < end - start ? length : end - start);
}

// Where a span of groups puts [offset, offset + length); 0 when it does
// not lie inside the data region and the span.
uint32_t span_bytes(const fs_volume *vol, uint32_t group_first, uint32_t groups, uint32_t offset, uint32_t length,
                    uint64_t *pos)
{
    const uint64_t clusters = uint64_t(groups) * vol->info.clusters_per_group;
    // The whole span must fit, not just its first group, because the caller's group count is not
    // checked against the FAT.
    if (group_first < 2 || groups == 0 || group_first + clusters > uint64_t(vol->cluster_count) + 2)
        return 0;
    const uint64_t span = uint64_t(groups) * vol->bytes_per_group;
    if (offset >= span)
        return 0;
    *pos = fat_group_pos(vol, group_first) + offset;
    return uint32_t(length < span - offset ? length : span - offset);
}

} // namespace

// Treats the groups as one contiguous run and never reads the FAT, so the caller must already know
// that they follow each other on the medium. A request past the end of the span is cut short.
uint32_t fat_read_span(fs_volume *vol, uint32_t group_first, uint32_t groups, uint32_t offset, void *dst,
                       uint32_t length, bool uncached)
{
    uint64_t pos = 0;
    const uint32_t n = vol_is_open(vol) && dst ? span_bytes(vol, group_first, groups, offset, length, &pos) : 0;
    if (n == 0)
        return 0;
    return uncached ? vol_read_uncached(vol, pos, dst, n) : vol_read(vol, pos, dst, n);
}

uint32_t fat_write_span(fs_volume *vol, uint32_t group_first, uint32_t groups, uint32_t offset, const void *src,
                        uint32_t length)
{
    if (!vol_is_open(vol) || vol->flag_readonly || !src)
        return 0;
    uint64_t pos = 0;
    const uint32_t n = span_bytes(vol, group_first, groups, offset, length, &pos);
    return n == 0 ? 0 : vol_write_through(vol, pos, src, n);
}

// Steps from a group's first cluster to the next group's, with 0 for the end of the chain. On
// failure *next is left untouched. The caller passes the group's first cluster; this is not
// checked.
fs_result fat_next_group(fs_volume *vol, uint32_t group_first, uint32_t *next)
{
    if (!vol_is_open(vol))
        return FS_NOT_MOUNTED;
    if (!fat_is_cluster_number(group_first) || !next)
        return FS_INVALID_PARAM;
    // In groups of 4, the group at 6 must hold the links 7, 8 and 9 in entries 6 to 8; entry 9
    // then tells where the chain goes.
    uint32_t last = group_first + vol->info.clusters_per_group - 1;
    for (uint32_t x = group_first; x < last; x++) {
        if ((fat_read_entry(vol, 0, x) & FAT_VALUE_MASK) != x + 1)
            return FS_NON_GROUPED_CLUSTER;
    }
    uint32_t entry = fat_read_entry(vol, 0, last);
    if (fat_is_eoc(entry)) {
        *next = 0;
        return FS_SUCCESS;
    }
    if (!fat_is_link(entry))
        return FS_DEVICE;
    uint32_t target = entry & FAT_VALUE_MASK;
    // A link into the middle of a group would make the next walk step cross
    // a group boundary.
    if (fat_group_first(vol, target) != target)
        return FS_NON_GROUPED_CLUSTER;
    *next = target;
    return FS_SUCCESS;
}

// Follows one link with no check of group order or alignment, so it also works from the middle of
// a group.
fs_result fat_next_cluster(fs_volume *vol, uint32_t cluster, uint32_t *next)
{
    if (!vol_is_open(vol))
        return FS_NOT_MOUNTED;
    if (!fat_is_cluster_number(cluster) || !next)
        return FS_INVALID_PARAM;
    uint32_t entry = fat_read_entry(vol, 0, cluster);
    if (fat_is_eoc(entry)) {
        *next = 0;
        return FS_SUCCESS;
    }
    if (!fat_is_link(entry))
        return FS_DEVICE;
    *next = entry & FAT_VALUE_MASK;
    return FS_SUCCESS;
}

// Must run while the chain still has its own end: once fat_free_chain has joined it to the free
// chain, this walk would run on into free groups. Groups passed before an error stay discarded.
fs_result fat_discard_groups(fs_volume *vol, uint32_t cluster)
{
    if (!vol->flag_discard_freed)
        return FS_SUCCESS;
    if (!vol_is_open(vol))
        return FS_NOT_MOUNTED;
    if (vol->flag_readonly)
        return FS_READONLY;
    uint32_t g = fat_group_first(vol, cluster);
    if (g == 0)
        return FS_INVALID_PARAM;
    uint64_t limit = fat_walk_limit(vol);
    for (uint64_t steps = 0; g != 0; steps++) {
        // Without this limit, a chain that loops back on itself would never reach 0.
        if (steps == limit)
            return FS_INVALID_FS_FORMAT;
        vol_discard_range(vol, fat_group_pos(vol, g), vol->bytes_per_group);
        fs_result r = fat_next_group(vol, g, &g);
        if (r != FS_SUCCESS)
            return r;
    }
    return FS_SUCCESS;
}

fs_result fat_zero_groups(fs_volume *vol, uint32_t first, uint64_t byte_count)
{
    uint64_t group = vol->bytes_per_group;
    if (group == 0)
        return FS_INTERNAL;
    // Rounds up without adding to byte_count, which could overflow: 70000 bytes in groups of 32768
    // give 2 + 1 = 3.
    uint64_t groups = byte_count / group + (byte_count % group != 0);
    // No chain is fine only when there is nothing to zero.
    if (first < 2)
        return groups > 0 ? FS_DEVICE : FS_SUCCESS;
    uint32_t g = fat_group_first(vol, first);
    uint64_t limit = fat_walk_limit(vol);
    for (uint64_t i = 0; i < groups; i++) {
        if (i == limit)
            return FS_INVALID_FS_FORMAT;
        if (g == 0)
            return FS_DEVICE; // the chain ended before the count did
        // fat_next_group checks a link's target for group alignment but not against the volume's
        // size, so the range is checked here before anything is overwritten.
        if (g == 1 || uint64_t(g) >= uint64_t(vol->cluster_count) + 2)
            return FS_INTERNAL;
        if (!vol_zero(vol, fat_group_pos(vol, g), vol->bytes_per_group))
            return FS_DEVICE;
        fs_result r = fat_next_group(vol, g, &g);
        if (r != FS_SUCCESS)
            return r;
    }
    return FS_SUCCESS;
}

// Stops at the group's end, so a longer read takes several calls, with fat_next_group finding each
// following group. A result of 0 covers bad arguments as well as an offset past the group.
uint32_t fat_read_data(fs_volume *vol, uint32_t cluster, uint32_t offset, void *dst, uint32_t length)
{
    if (!vol_is_open(vol) || !dst)
        return 0;
    uint64_t pos = 0;
    uint32_t n = fat_span_in_group(vol, cluster, offset, length, &pos);
    if (n == 0)
        return 0;
    return vol_read(vol, pos, dst, n);
}

uint32_t fat_write_data(fs_volume *vol, uint32_t cluster, uint32_t offset, const void *src,
                        uint32_t length)
{
    if (!vol_is_open(vol) || vol->flag_readonly || !src)
        return 0;
    uint64_t pos = 0;
    uint32_t n = fat_span_in_group(vol, cluster, offset, length, &pos);
    if (n == 0)
        return 0;
    return vol_write(vol, pos, src, n);
}

fs_result fat_commit_group(fs_volume *vol, uint32_t cluster)
{
    // With flushing off this succeeds before any check, even for a cluster number that would
    // otherwise be refused.
    if (vol->flag_no_flush)
        return FS_SUCCESS;
    if (!vol_is_open(vol))
        return FS_NOT_MOUNTED;
    if (!fat_is_cluster_number(cluster) || uint64_t(cluster) >= uint64_t(vol->cluster_count) + 2)
        return FS_INVALID_PARAM;
    if (!vol_sync_unit(vol, fat_group_pos(vol, cluster)))
        return FS_DEVICE;
    return FS_SUCCESS;
}
