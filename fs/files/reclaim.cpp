// Giving back groups that no chain holds. A cut between taking groups and
// naming them in an entry, or between an entry letting go of its chain and
// the chain reaching the free chain, leaves groups that belong to nobody.
// Only a complete walk proves that: the free chain and every chain of every
// entry of every directory are marked, and any doubt on the way (a chain
// that breaks, loops or crosses another, a directory that cannot be read)
// gives nothing back.
#include "fs/files/entry.h"
#include "fs/files/short_entry.h"
#include "fs/volume/fat.h"
#include "fs/volume/layout.h"

#include <cstring>
#include <vector>

namespace {

// Deeper than any path that can be written.
constexpr uint32_t RECLAIM_MAX_DEPTH = 4096;
// Room in one update list, which holds 1024 pairs.
constexpr uint32_t RECLAIM_BATCH_UPDATES = 1000;

struct walk {
    fs_volume *vol;
    uint32_t cpg;
    uint32_t whole_groups;
    std::vector<uint8_t> marked; // per whole group: 1 when a chain holds it
};

bool group_first_valid(const walk &w, uint32_t c)
{
    return c >= 2 && (c - 2) % w.cpg == 0 && (c - 2) / w.cpg < w.whole_groups;
}

// Marks the chain from first; false on anything that is not a chain of
// whole groups held by nobody else. groups gets its groups when asked.
bool mark_chain(walk &w, uint32_t first, std::vector<uint32_t> *groups)
{
    for (uint32_t g = first;;) {
        if (!group_first_valid(w, g))
            return false;
        const uint32_t k = (g - 2) / w.cpg;
        if (w.marked[k])
            return false; // a loop or a cross-link: nothing here is certain
        w.marked[k] = 1;
        if (groups)
            groups->push_back(g);
        const uint32_t last = g + w.cpg - 1;
        for (uint32_t x = g; x < last; x++)
            if ((fat_read_entry(w.vol, 0, x) & FAT_VALUE_MASK) != x + 1)
                return false;
        const uint32_t next = fat_read_entry(w.vol, 0, last);
        if (fat_is_eoc(next))
            return true;
        if (!fat_is_link(next))
            return false;
        g = next & FAT_VALUE_MASK;
    }
}

bool is_dot_entry(const uint8_t *slot)
{
    return memcmp(slot, ".          ", SHORT_NAME_FIELD_LEN) == 0 ||
           memcmp(slot, "..         ", SHORT_NAME_FIELD_LEN) == 0;
}

// Marks the chains of every entry in the directory whose groups are given,
// and of everything below it. Every slot that looks like a short entry in
// use counts, including ones behind an end mark: counting too many owners
// only keeps groups, counting too few would give away data.
bool mark_directory(walk &w, const std::vector<uint32_t> &groups, uint32_t depth)
{
    if (depth > RECLAIM_MAX_DEPTH)
        return false;
    const uint32_t group = w.vol->bytes_per_group;
    std::vector<uint32_t> subdirs;
    std::vector<uint8_t> bytes(group);
    for (uint32_t g : groups) {
        if (fat_read_data(w.vol, g, 0, bytes.data(), group) != group)
            return false;
        for (uint32_t at = 0; at + SLOT_SIZE <= group; at += SLOT_SIZE) {
            const uint8_t *slot = &bytes[at];
            const uint8_t attr = slot[SLOT_ATTR_OFFSET];
            if (slot[0] == SLOT_END || slot[0] == SLOT_FREE || attr == ATTR_LONG_NAME || is_dot_entry(slot))
                continue;
            const uint32_t first = short_entry_first_cluster(slot);
            if (first == 0)
                continue;
            if ((attr & ATTR_VOLUME_LABEL) && !(attr & ATTR_DIRECTORY) && attr != ATTR_PLACEHOLDER)
                return false; // a label never owns clusters: this is not what it seems
            std::vector<uint32_t> sub;
            const bool is_dir = (attr & ATTR_DIRECTORY) && attr != ATTR_PLACEHOLDER;
            if (!mark_chain(w, first, is_dir ? &sub : nullptr))
                return false;
            if (is_dir && !mark_directory(w, sub, depth + 1))
                return false;
        }
    }
    return true;
}

// Links the unowned groups in front of the free chain, in batches that each
// leave a complete free chain behind, so that a cut between batches loses
// nothing and the next scan finds the rest again.
fs_result give_back(fs_volume *vol, const std::vector<uint32_t> &lost)
{
    const uint32_t cpg = vol->info.clusters_per_group;
    size_t end = lost.size();
    while (end > 0) {
        fat_update_list list{};
        fs_result r = FS_SUCCESS;
        uint32_t head = vol->fsinfo.next_free;
        size_t start = end;
        uint32_t planned = 0;
        // The batch grows downwards from end while its updates fit.
        std::vector<fat_update> updates;
        while (start > 0) {
            const uint32_t g = lost[start - 1];
            const uint32_t next = start == end ? head : lost[start];
            std::vector<fat_update> mine;
            for (uint32_t x = g; x < g + cpg - 1; x++)
                if ((fat_read_entry(vol, 0, x) & FAT_VALUE_MASK) != x + 1)
                    mine.push_back({x, x + 1});
            const uint32_t last_value = next == FSINFO_NO_NEXT ? FAT_EOC : next;
            if ((fat_read_entry(vol, 0, g + cpg - 1) & FAT_VALUE_MASK) != last_value)
                mine.push_back({g + cpg - 1, last_value});
            if (planned + mine.size() > RECLAIM_BATCH_UPDATES)
                break;
            planned += uint32_t(mine.size());
            updates.insert(updates.end(), mine.begin(), mine.end());
            start--;
        }
        if (start == end)
            return FS_NOMEM; // one group's links do not fit a list
        for (const fat_update &u : updates)
            if ((r = fat_update_add(&list, u.cluster, u.value)) != FS_SUCCESS)
                break;
        fs_fsinfo s = vol->fsinfo;
        s.free_clusters += uint32_t(end - start) * cpg;
        s.next_free = lost[start];
        if (r == FS_SUCCESS)
            r = fat_apply(vol, &list, &s);
        fat_update_release(&list);
        if (r != FS_SUCCESS)
            return r;
        end = start;
    }
    return FS_SUCCESS;
}

} // namespace

fs_result fs_reclaim(fs_volume *vol, uint32_t *groups_reclaimed)
{
    if (groups_reclaimed)
        *groups_reclaimed = 0;
    if (!fs_is_mounted(vol))
        return FS_NOT_MOUNTED;
    if (vol->flag_readonly)
        return FS_READONLY;
    // Groups being written for an entry that does not name them yet are
    // unowned on the medium too.
    if (vol->scan_holds != 0)
        return FS_BUSY;
    walk w{vol, vol->info.clusters_per_group, 0, {}};
    if (w.cpg == 0)
        return FS_INVALID_FS_FORMAT;
    w.whole_groups = vol->cluster_count / w.cpg;
    w.marked.assign(w.whole_groups, 0);

    if (vol->fsinfo.next_free != FSINFO_NO_NEXT) {
        std::vector<uint32_t> free_groups;
        if (!mark_chain(w, vol->fsinfo.next_free, &free_groups) ||
            uint64_t(free_groups.size()) * w.cpg != vol->fsinfo.free_clusters)
            return FS_INVALID_FS_FORMAT;
    } else if (vol->fsinfo.free_clusters != 0) {
        return FS_INVALID_FS_FORMAT;
    }
    std::vector<uint32_t> root;
    if (!mark_chain(w, vol->info.root_cluster, &root) || !mark_directory(w, root, 0))
        return FS_INVALID_FS_FORMAT;

    std::vector<uint32_t> lost;
    for (uint32_t k = 0; k < w.whole_groups; k++)
        if (!w.marked[k])
            lost.push_back(2 + k * w.cpg);
    if (lost.empty())
        return FS_SUCCESS;
    fs_result r = give_back(vol, lost);
    if (r == FS_SUCCESS && groups_reclaimed)
        *groups_reclaimed = uint32_t(lost.size());
    return r;
}
