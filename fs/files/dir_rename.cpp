// Renaming: a new set for the new name written in place when it ends where
// the old one ends, or elsewhere with the old slots freed after; and taking
// over an entry from another directory, which exchanges the two entries'
// groups so that none is lost or shared.
#include "fs/files/dir.h"
#include "fs/files/dir_update.h"
#include "fs/files/dircache.h"
#include "fs/files/entry.h"
#include "fs/files/entry_set.h"
#include "fs/files/file.h"
#include "fs/files/names.h"
#include "fs/files/short_entry.h"
#include "fs/files/timestamp.h"
#include "fs/volume/fat.h"
#include "fs/volume/intent.h"
#include "fs/volume/journal.h"

#include <cstring>

namespace {

// Deeper than any path that can be written; bounds the climb on a damaged
// volume whose ".." entries loop.
constexpr uint32_t DIR_MAX_DEPTH = 4096;

fs_result writable(fs_dir *dir)
{
    if (!dir || !fs_file_is_open(&dir->file))
        return FS_FILE_NOT_OPENED;
    return fs_file_is_readonly(&dir->file) ? FS_READONLY : FS_SUCCESS;
}

uint32_t dir_first_cluster(fs_dir *dir)
{
    if (dir->file.entry_cluster == 0)
        return fs_get_volume_info(dir->volume)->root_cluster;
    uint8_t slot[SLOT_SIZE];
    if (fat_read_data(dir->volume, dir->file.entry_cluster, dir->file.entry_offset, slot, SLOT_SIZE) < SLOT_SIZE)
        return 0;
    return short_entry_first_cluster(slot);
}

// Climbs from this directory to the root through the ".." entries (slot 1
// of each directory's first group), telling whether the directory whose
// groups start at moved is met on the way: moving it here would cut it and
// everything below it off the tree.
fs_result dir_lies_within(fs_dir *dir, uint32_t moved, bool *within)
{
    fs_volume *vol = dir->volume;
    const uint32_t root = fs_get_volume_info(vol)->root_cluster;
    *within = false;
    uint32_t cur = dir_first_cluster(dir);
    if (cur == 0)
        return FS_DEVICE;
    for (uint32_t depth = 0; depth < DIR_MAX_DEPTH; depth++) {
        if (cur == moved) {
            *within = true;
            return FS_SUCCESS;
        }
        if (cur == root)
            return FS_SUCCESS;
        uint8_t slot[SLOT_SIZE];
        if (fat_read_data(vol, cur, SLOT_SIZE, slot, SLOT_SIZE) < SLOT_SIZE)
            return FS_DEVICE;
        if (memcmp(slot, "..         ", SHORT_NAME_FIELD_LEN) != 0 || !(short_entry_attr(slot) & ATTR_DIRECTORY))
            return FS_INVALID_FS_FORMAT;
        cur = short_entry_first_cluster(slot);
        if (cur == 0)
            cur = root; // ".." of a directory in the root
    }
    return FS_INVALID_FS_FORMAT;
}

} // namespace

fs_result dir_rename(fs_dir *dir, const char *old_name, const char *new_name, fs_dirent *out)
{
    if (!old_name || !new_name || !old_name[0] || !new_name[0])
        return FS_INVALID_PARAM;
    fs_result r = writable(dir);
    if (r != FS_SUCCESS)
        return r;
    if ((r = name_validate(new_name)) != FS_SUCCESS)
        return r;
    fs_dirent d;
    uint32_t index = 0;
    if ((r = dir_find(dir, old_name, &d, &index)) != FS_SUCCESS)
        return r;
    // Without regard to case the new name may find the entry itself: a
    // rename that changes only the case is no duplicate; one to the very
    // same name is, and so is one that any other entry answers to.
    if (strcmp(old_name, new_name) == 0)
        return FS_FILE_DUPLICATED;
    r = dir_find_except(dir, new_name, index, nullptr, nullptr);
    if (r == FS_SUCCESS)
        return FS_FILE_DUPLICATED;
    if (r != FS_FILE_NOT_FOUND)
        return r;
    if (dir_name_is_dot(d.long_name))
        return FS_INVALID_NAME;
    uint16_t name16[NAME_UTF16_SIZE] = {};
    if (name_to_utf16(name16, NAME_MAX_CHARS, new_name) == 0)
        return FS_INVALID_NAME;
    uint32_t c = 0;
    if ((r = dir_measure_found_set(&dir->file, d.set_offset, &c)) != FS_SUCCESS)
        return r;
    uint32_t n = dir_set_slots(dir->volume, name16);
    // A set keeps at least the slots it has, and sets are whole powers of
    // two that start on a multiple of their size: 3 used slots make a set
    // of 4, never of 3.
    while (n < c)
        n *= 2;
    if (n > ENTRY_SET_MAX_SLOTS)
        return FS_INVALID_NAME;
    const uint32_t set_bytes = n * uint32_t(SLOT_SIZE);
    const uint32_t base = d.set_offset / set_bytes * set_bytes;
    dir_evict_parked(dir->volume, d.entry_cluster, d.entry_offset);

    // The short entry keeps its attributes, dates, first cluster and size.
    uint8_t slots[ENTRY_SET_MAX_SLOTS * SLOT_SIZE] = {};
    if ((r = dir_read_slots(&dir->file, d.set_offset, slots + (n - c) * SLOT_SIZE, c)) != FS_SUCCESS)
        return r == FS_EOF ? FS_DEVICE : r;
    short_name_blank(slots, n);
    if ((r = entry_set_build(slots, n, name16)) != FS_SUCCESS)
        return r;

    const bool in_place = d.set_offset + c * uint32_t(SLOT_SIZE) == base + set_bytes &&
                          dir_slots_free(dir, base, n - c);
    uint32_t at = base;
    if (in_place) {
        r = dir_write_set(dir, base, slots, n);
    } else {
        // Two sets, perhaps in two groups, change as one: written down
        // first, the new set is the commit point, so a cut leaves the old
        // name or the new one, never both on one chain.
        if ((r = dir_find_room(dir, n, 0, &at)) != FS_SUCCESS)
            return r;
        fat_intent_patch patches[2] = {
            {0, n * uint32_t(SLOT_SIZE), INTENT_PATCH_BYTES, slots},
            {0, c * uint32_t(SLOT_SIZE), INTENT_PATCH_FREE_SLOTS, nullptr},
        };
        if ((r = dir_slot_pos(dir, at, &patches[0].pos)) == FS_SUCCESS &&
            (r = dir_slot_pos(dir, d.set_offset, &patches[1].pos)) == FS_SUCCESS)
            r = fat_intent_apply(dir->volume, patches, 2);
    }
    if (r != FS_SUCCESS)
        return r;
    fs_dirent renamed;
    if ((r = dirent_from_slots(&renamed, &dir->file, at, slots, n)) != FS_SUCCESS)
        return r;
    file_touch(&dir->file);
    if (fs_dircache *cache = dir->dircache) {
        if (in_place) {
            cache->records[index] = renamed;
        } else if (renamed.set_offset < cache->scan_end) {
            dircache_drop(dir);
        } else {
            cache->records[index].attr = 0;
            if (dircache_append(cache, &renamed) != FS_SUCCESS)
                dircache_drop(dir);
        }
    }
    if (out)
        *out = renamed;
    return FS_SUCCESS;
}

namespace {

// The new set of a moved entry in a directory of a normal volume: the first
// free run that takes it, its short entry the source's with the new name.
fs_result move_set_here(fs_dir *dir, const char *new_name, const uint8_t *source, uint32_t *at, uint8_t *slots,
                        uint32_t *n)
{
    uint16_t name16[NAME_UTF16_SIZE] = {};
    if (name_validate(new_name) != FS_SUCCESS || name_to_utf16(name16, NAME_MAX_CHARS, new_name) == 0)
        return FS_INVALID_NAME;
    *n = dir_set_slots(dir->volume, name16);
    if (*n > ENTRY_SET_MAX_SLOTS)
        return FS_INVALID_NAME;
    fs_result r = dir_find_room(dir, *n, 0, at);
    if (r != FS_SUCCESS)
        return r;
    memset(slots, 0, *n * SLOT_SIZE);
    memcpy(slots + (*n - 1) * SLOT_SIZE, source, SLOT_SIZE);
    short_name_blank(slots, *n);
    return entry_set_build(slots, *n, name16);
}

} // namespace

fs_result dir_move_in(fs_dir *dir, const dir_source *src, const char *new_name)
{
    fs_result r = writable(dir);
    if (r != FS_SUCCESS)
        return r;
    if (!new_name || !src || src->set_slots == 0 || src->set_slots > ENTRY_SET_MAX_SLOTS)
        return FS_INVALID_PARAM;
    fs_volume *vol = dir->volume;
    r = dir_find(dir, new_name, nullptr, nullptr);
    if (r == FS_SUCCESS)
        return FS_FILE_DUPLICATED;
    if (r != FS_FILE_NOT_FOUND)
        return r;

    // Refusals come before anything is written.
    uint8_t source[SLOT_SIZE];
    if (fat_read_data(vol, src->entry_cluster, src->entry_offset, source, SLOT_SIZE) < SLOT_SIZE)
        return FS_DEVICE;
    const bool is_dir = short_entry_attr(source) & ATTR_DIRECTORY;
    if (is_dir) {
        // A directory cannot be retired, so on a pre-formatted volume the
        // source entry could not become a placeholder after the move.
        if (vol->flag_preformatted)
            return FS_INVALID_PARAM;
        bool within = false;
        if ((r = dir_lies_within(dir, short_entry_first_cluster(source), &within)) != FS_SUCCESS)
            return r;
        if (within)
            return FS_INVALID_PARAM;
    }

    const uint64_t source_pos = fat_cluster_pos(vol, src->entry_cluster) + src->entry_offset;
    fat_intent_patch patches[3] = {};
    uint32_t count = 2;
    uint8_t slots[ENTRY_SET_MAX_SLOTS * SLOT_SIZE] = {};
    uint8_t retired[SLOT_SIZE];
    uint8_t dotdot[SLOT_SIZE];
    dir_placeholder_plan plan;
    uint32_t at = 0, n = 0;
    if (vol->flag_preformatted) {
        // The new name takes a placeholder and the moved file's groups; the
        // source becomes a placeholder holding the taken placeholder's
        // groups, so both chains keep exactly one owner.
        if ((r = name_validate(new_name)) != FS_SUCCESS || (r = dir_placeholder_set(dir, new_name, 0, &plan)) != FS_SUCCESS)
            return r;
        at = plan.base;
        n = plan.n;
        // The plan's slots take the moved fields too: the cache is updated
        // from them, and must list the file, not the placeholder it took.
        uint8_t *moved = plan.slots + (n - 1) * SLOT_SIZE;
        memcpy(moved + SHORT_NAME_FIELD_LEN, source + SHORT_NAME_FIELD_LEN, SLOT_SIZE - SHORT_NAME_FIELD_LEN);
        memcpy(slots, plan.slots, n * SLOT_SIZE);
        memcpy(retired, source, SLOT_SIZE);
        retired[SLOT_ATTR_OFFSET] = ATTR_PLACEHOLDER;
        short_entry_set_first_cluster(retired, short_entry_first_cluster(plan.placeholder_entry));
        short_entry_set_size(retired, short_entry_size(plan.placeholder_entry));
        patches[1] = {source_pos, SLOT_SIZE, INTENT_PATCH_BYTES, retired};
    } else {
        if ((r = move_set_here(dir, new_name, source, &at, slots, &n)) != FS_SUCCESS)
            return r;
        patches[1] = {src->set_pos, src->set_slots * uint32_t(SLOT_SIZE), INTENT_PATCH_FREE_SLOTS, nullptr};
        if (is_dir) {
            // A moved directory's ".." names its new parent.
            if ((r = dir_dotdot_entry(dir, fat_timestamp(vol->flag_localtime), dotdot)) != FS_SUCCESS)
                return r;
            const uint32_t moved_first = short_entry_first_cluster(source);
            patches[2] = {fat_cluster_pos(vol, moved_first) + SLOT_SIZE, SLOT_SIZE, INTENT_PATCH_BYTES, dotdot};
            count = 3;
        }
    }
    patches[0] = {0, n * uint32_t(SLOT_SIZE), INTENT_PATCH_BYTES, slots};
    if ((r = dir_slot_pos(dir, at, &patches[0].pos)) != FS_SUCCESS)
        return r;
    dir_evict_parked(vol, src->entry_cluster, src->entry_offset);
    if ((r = fat_intent_apply(vol, patches, count)) != FS_SUCCESS)
        return r;

    if (vol->flag_preformatted)
        return dir_placeholder_taken(dir, &plan, nullptr);
    fs_dirent d;
    if ((r = dirent_from_slots(&d, &dir->file, at, slots, n)) != FS_SUCCESS)
        return r;
    file_touch(&dir->file);
    if (fs_dircache *cache = dir->dircache) {
        if (d.set_offset < cache->scan_end || dircache_append(cache, &d) != FS_SUCCESS)
            dircache_drop(dir);
    }
    return FS_SUCCESS;
}
