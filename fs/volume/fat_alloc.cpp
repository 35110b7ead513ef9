// Grouped allocation and freeing: whole groups are taken from the head of the
// free chain and chains are put back at its head, each as one update.
#include "fs/device/vol_io.h"
#include "fs/volume/fat.h"
#include "fs/volume/layout.h"

namespace {

bool fat_cluster_in_range(const fs_volume *vol, uint32_t cluster)
{
    return uint64_t(cluster) < uint64_t(vol->cluster_count) + 2;
}

// The group after `group_first` on the free chain, read from the entry of
// its last cluster: 0 when that entry ends the chain or does not lead to the
// first cluster of a group whose clusters are linked in order.
uint32_t fat_free_successor(fs_volume *vol, uint32_t group_first)
{
    const uint32_t last = fat_group_last(vol, group_first);
    if (!fat_cluster_in_range(vol, last))
        return 0;
    const uint32_t entry = fat_read_entry(vol, 0, last);
    if (!fat_is_link(entry))
        return 0;
    const uint32_t next = entry & FAT_VALUE_MASK;
    return fat_group_first(vol, next) == next && fat_group_intact(vol, next) ? next : 0;
}

// Zeros `groups` groups of the free chain from head on, wherever they lie,
// and makes them durable with one flush. Runs before the FAT changes, so the
// chain still leads from each taken group to the next.
fs_result fat_zero_taken(fs_volume *vol, uint32_t head, uint64_t groups)
{
    constexpr uint32_t BATCH = 64;
    uint32_t batch[BATCH];
    uint32_t count = 0;
    uint32_t g = head;
    for (uint64_t i = 0; i < groups; i++) {
        if (g == 0 || !vol_zero(vol, fat_group_pos(vol, g), vol->bytes_per_group))
            return g == 0 ? FS_NON_GROUPED_CLUSTER : FS_DEVICE;
        batch[count++] = g;
        if (count == BATCH || i + 1 == groups) {
            const fs_result r = fat_commit_groups(vol, batch, count);
            if (r != FS_SUCCESS)
                return r;
            count = 0;
        }
        if (i + 1 < groups)
            g = fat_free_successor(vol, g);
    }
    return FS_SUCCESS;
}

} // namespace

fs_result fat_take_groups(fs_volume *vol, fs_fsinfo *s, fat_update_list *list, uint32_t tail,
                          uint64_t byte_count, uint32_t *first)
{
    uint64_t group = vol->bytes_per_group;
    // No clusters for nothing: a zero request would link a group without
    // counting it out of the free chain.
    if (byte_count == 0 || group == 0 || vol->bytes_per_cluster == 0)
        return FS_INVALID_PARAM;
    uint64_t groups = byte_count / group + (byte_count % group != 0);
    uint64_t need = groups * (group / vol->bytes_per_cluster);
    if (s->free_clusters < need)
        return FS_NOSPACE;
    // next_free is a cluster number, not an entry: no bits are masked off.
    uint32_t head = s->next_free;
    if (head < 2 || head > FAT_LINK_MAX)
        return FS_NOSPACE;
    // The head must start a whole, intact group.
    if (fat_group_first(vol, head) != head || !fat_group_intact(vol, head))
        return FS_NON_GROUPED_CLUSTER;
    // Group by group along the free chain: a freed chain keeps its groups
    // wherever they lie on the medium, so each is taken where the one
    // before points.
    uint32_t last_group = head;
    for (uint64_t i = 1; i < groups; i++) {
        last_group = fat_free_successor(vol, last_group);
        if (last_group == 0)
            return FS_NON_GROUPED_CLUSTER;
    }
    const uint32_t last = fat_group_last(vol, last_group);
    fs_result r;
    if (tail >= 2 && (r = fat_update_add(list, fat_group_last(vol, tail), head)) != FS_SUCCESS)
        return r;
    if ((r = fat_update_add(list, last, FAT_EOC)) != FS_SUCCESS)
        return r;
    // The entry of the last taken group still holds the old link: that is
    // the rest of the free chain.
    uint32_t rest = fat_cluster_in_range(vol, last) ? fat_read_entry(vol, 0, last) : 0;
    s->next_free = fat_is_link(rest) ? (rest & FAT_VALUE_MASK) : FSINFO_NO_NEXT;
    s->free_clusters -= uint32_t(need);
    *first = head;
    return FS_SUCCESS;
}

fs_result fat_allocate(fs_volume *vol, uint32_t tail, uint64_t byte_count, bool zero_fill,
                       uint32_t *first)
{
    if (!vol_is_open(vol))
        return FS_NOT_MOUNTED;
    if (vol->flag_readonly)
        return FS_READONLY;
    if (!first)
        return FS_INVALID_PARAM;
    fs_fsinfo s = vol->fsinfo;
    fat_update_list list{};
    uint32_t head = 0;
    fs_result r = fat_take_groups(vol, &s, &list, tail >= 2 ? fat_group_last(vol, tail) : 0,
                                  byte_count, &head);
    // The zeros reach the medium before the FAT links the groups in: a
    // directory that grows must never show, after a cut, the stale entries
    // of whatever the groups held before. The taken groups are free, so
    // nothing reads them meanwhile.
    if (r == FS_SUCCESS && zero_fill)
        r = fat_zero_taken(vol, head, (byte_count + vol->bytes_per_group - 1) / vol->bytes_per_group);
    if (r == FS_SUCCESS)
        r = fat_apply(vol, &list, &s);
    fat_update_release(&list);
    if (r == FS_SUCCESS)
        *first = head;
    return r;
}

fs_result fat_free_chain(fs_volume *vol, uint32_t keep, uint32_t first)
{
    if (!vol_is_open(vol))
        return FS_NOT_MOUNTED;
    if (vol->flag_readonly)
        return FS_READONLY;
    uint32_t kept_last = keep >= 2 ? fat_group_last(vol, keep) : 0;
    uint32_t f = fat_group_first(vol, first);
    if (f == 0 || !fat_cluster_in_range(vol, f))
        return FS_INVALID_PARAM;
    // Dropping cached data is a courtesy to the cache; the free goes on
    // whatever it finds.
    fat_discard_groups(vol, f);

    fs_fsinfo s = vol->fsinfo;
    // Walk to the chain's last cluster, counting. A chain cannot hold more
    // clusters than the volume has: one that seems to is a loop.
    uint32_t d = f;
    uint32_t n = 0;
    for (;;) {
        if (n == vol->cluster_count)
            return FS_INVALID_FS_FORMAT;
        n++;
        uint32_t entry = fat_read_entry(vol, 0, d);
        if (!fat_is_link(entry))
            break;
        d = entry & FAT_VALUE_MASK;
    }
    fat_update_list list{};
    fs_result r = FS_SUCCESS;
    if (kept_last != 0)
        r = fat_update_add(&list, kept_last, FAT_EOC);
    if (r == FS_SUCCESS)
        r = fat_update_add(&list, d, s.next_free);
    if (r == FS_SUCCESS) {
        s.free_clusters += n;
        s.next_free = f;
        r = fat_apply(vol, &list, &s);
    }
    fat_update_release(&list);
    return r;
}

fs_result fat_check_free_chain(fs_volume *vol)
{
    const fs_fsinfo &s = vol->fsinfo;
    const uint32_t cpg = vol->info.clusters_per_group;
    // The count is whole groups, and no more than the volume holds.
    if (s.free_clusters > vol->cluster_count || s.free_clusters % cpg != 0)
        return FS_INVALID_FS_FORMAT;
    if (s.free_clusters == 0)
        return FS_SUCCESS; // the head is never read
    // The head starts a whole group in the data region, not the root's, and
    // its clusters are linked in order as every free group's are.
    const uint32_t head = s.next_free;
    if (head < 2 || !fat_cluster_in_range(vol, head) || fat_group_first(vol, head) != head ||
        fat_group_first(vol, head) == fat_group_first(vol, vol->info.root_cluster) ||
        !fat_cluster_in_range(vol, fat_group_last(vol, head)) || !fat_group_intact(vol, head))
        return FS_INVALID_FS_FORMAT;
    return FS_SUCCESS;
}
