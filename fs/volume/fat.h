// The FAT of a mounted volume: entries, the crash-safe update order, repair
// at mount, grouped allocation and freeing, chain walks, and data transfers
// within a group. Internal.
#pragma once
#include "fs/fs.h"

// One planned change: the value's low 28 bits replace the cluster's entry.
struct fat_update {
    uint32_t cluster;
    uint32_t value;
};

// A growable list of planned changes in one scratch-pool block (at most 1024).
struct fat_update_list {
    fat_update *items;
    uint32_t capacity;
    uint32_t count;
};

fs_result fat_update_add(fat_update_list *list, uint32_t cluster, uint32_t value); // NOMEM when full
void fat_update_release(fat_update_list *list);

// Group arithmetic.
uint32_t fat_group_first(const fs_volume *vol, uint32_t cluster);
uint32_t fat_group_last(const fs_volume *vol, uint32_t cluster);
// The clusters of the group holding cluster are linked in order; the last
// one ends the chain or leads on to any cluster.
bool fat_group_intact(fs_volume *vol, uint32_t cluster);
// Volume-relative byte position of a cluster's data and of its group.
uint64_t fat_cluster_pos(const fs_volume *vol, uint32_t cluster);
uint64_t fat_group_pos(const fs_volume *vol, uint32_t cluster);

// Entries and copies.
uint32_t fat_read_entry(fs_volume *vol, uint32_t copy, uint32_t cluster);
fs_result fat_write_entry(fs_volume *vol, uint32_t copy, uint32_t cluster, uint32_t value);
fs_result fat_mark_dirty(fs_volume *vol, uint32_t copy);
fs_result fat_mark_clean(fs_volume *vol);
fs_result fat_copy(fs_volume *vol, uint32_t src, uint32_t dst);
fs_result fat_recover(fs_volume *vol);
// What fat_recover would find, without writing: *pending is true when the
// copies are marked inconsistent and the copy a repair would take from holds
// a readable FSInfo; a FAT that cannot be copied (smaller than one group)
// gives INVALID_FS_FORMAT, as the repair would.
fs_result fat_recover_pending(fs_volume *vol, bool *pending);

// FSInfo.
fs_result fat_read_fsinfo(fs_volume *vol, uint64_t pos, fs_fsinfo *out);
fs_result fat_write_fsinfo(fs_volume *vol, uint64_t pos, const fs_fsinfo *info, bool no_sync);

// The one way the FAT and FSInfo change, in the order mount can repair.
fs_result fat_apply(fs_volume *vol, const fat_update_list *list, const fs_fsinfo *next);

// Allocation and freeing.
fs_result fat_take_groups(fs_volume *vol, fs_fsinfo *s, fat_update_list *list, uint32_t tail,
                          uint64_t byte_count, uint32_t *first);
fs_result fat_allocate(fs_volume *vol, uint32_t tail, uint64_t byte_count, bool zero_fill,
                       uint32_t *first);
fs_result fat_free_chain(fs_volume *vol, uint32_t keep, uint32_t first);
// The bounded look a write mount takes before it trusts the free chain:
// a free count in whole groups within the volume, and a head that starts an
// intact group of the data region other than the root's. INVALID_FS_FORMAT
// when either fails.
fs_result fat_check_free_chain(fs_volume *vol);

// Chain walks.
fs_result fat_next_group(fs_volume *vol, uint32_t group_first, uint32_t *next);
fs_result fat_next_cluster(fs_volume *vol, uint32_t cluster, uint32_t *next);
fs_result fat_discard_groups(fs_volume *vol, uint32_t cluster);
fs_result fat_zero_groups(fs_volume *vol, uint32_t first, uint64_t byte_count);

// Data within one group: offset counts from the cluster and may run into the
// group's later clusters, never past the group's end.
uint32_t fat_read_data(fs_volume *vol, uint32_t cluster, uint32_t offset, void *dst, uint32_t length);
uint32_t fat_write_data(fs_volume *vol, uint32_t cluster, uint32_t offset, const void *src,
                        uint32_t length);
// Data of a span of `groups` groups that follow each other on the medium,
// from the first cluster of the first: the device layer moves a span's whole
// units in runs of large transfers. Reads may bypass the cache (uncached);
// writes send whole units straight to the device (vol_write_through). The
// byte count moved, 0 on failure or a span outside the data region.
uint32_t fat_read_span(fs_volume *vol, uint32_t group_first, uint32_t groups, uint32_t offset, void *dst,
                       uint32_t length, bool uncached);
uint32_t fat_write_span(fs_volume *vol, uint32_t group_first, uint32_t groups, uint32_t offset, const void *src,
                        uint32_t length);
fs_result fat_commit_group(fs_volume *vol, uint32_t cluster);
// Writes the cached data of every listed group (a cluster of each) to the
// device, then flushes the device once: as durable as committing each group
// and one flush instead of one per group. SUCCESS at once under
// flag_no_flush, like fat_commit_group.
fs_result fat_commit_groups(fs_volume *vol, const uint32_t *clusters, uint32_t count);
// Fills a group (any cluster of it) with zeros in the cache without reading
// it from the device; for a group whose old bytes are nobody's data. False
// when not mounted, read-only, out of range, or the cache fails.
bool fat_blank_group(fs_volume *vol, uint32_t cluster);
