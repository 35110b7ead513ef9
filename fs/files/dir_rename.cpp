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
    r = dir_find(dir, new_name, nullptr, nullptr);
    if (r == FS_SUCCESS)
        return FS_FILE_DUPLICATED;
    if (r != FS_FILE_NOT_FOUND)
        return r;
    fs_dirent d;
    uint32_t index = 0;
    if ((r = dir_find(dir, old_name, &d, &index)) != FS_SUCCESS)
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
    if (n < c)
        n = c;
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
        // The new set first: a failure or power cut in between leaves both
        // names, never neither.
        if ((r = dir_find_room(dir, n, 0, &at)) != FS_SUCCESS)
            return r;
        if ((r = dir_write_set(dir, at, slots, n)) == FS_SUCCESS)
            r = dir_free_set(dir, d.set_offset, c);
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

fs_result dir_move_in(fs_dir *dir, uint32_t source_cluster, uint32_t source_offset, const char *new_name)
{
    fs_result r = writable(dir);
    if (r != FS_SUCCESS)
        return r;
    if (!new_name)
        return FS_INVALID_PARAM;
    fs_volume *vol = dir->volume;
    r = dir_find(dir, new_name, nullptr, nullptr);
    if (r == FS_SUCCESS)
        return FS_FILE_DUPLICATED;
    if (r != FS_FILE_NOT_FOUND)
        return r;

    // Refusals come before anything is written.
    uint8_t source[SLOT_SIZE];
    if (fat_read_data(vol, source_cluster, source_offset, source, SLOT_SIZE) < SLOT_SIZE)
        return FS_DEVICE;
    if (short_entry_attr(source) & ATTR_DIRECTORY) {
        // A directory cannot be retired, so on a pre-formatted volume the
        // source entry could not be removed after the move.
        if (vol->flag_preformatted)
            return FS_INVALID_PARAM;
        bool within = false;
        if ((r = dir_lies_within(dir, short_entry_first_cluster(source), &within)) != FS_SUCCESS)
            return r;
        if (within)
            return FS_INVALID_PARAM;
    }

    const uint32_t attributes = vol->flag_create_rdonly ? (ATTR_ARCHIVE | ATTR_READONLY) : ATTR_ARCHIVE;
    fs_dirent created;
    r = vol->flag_preformatted ? dir_take_placeholder(dir, new_name, attributes, &created)
                               : dir_create(dir, new_name, attributes, 0, &created);
    if (r != FS_SUCCESS)
        return r;
    dir_evict_parked(vol, source_cluster, source_offset);

    uint8_t moved[SLOT_SIZE];
    if (fat_read_data(vol, source_cluster, source_offset, source, SLOT_SIZE) < SLOT_SIZE ||
        dir_read_short_entry(vol, &created, moved) != FS_SUCCESS)
        return FS_DEVICE;
    // The two entries exchange their groups: the moved entry takes
    // everything of the source but its name, and the source keeps the groups
    // the new entry had (none, or a placeholder's), so that removing or
    // retiring it afterwards neither frees the moved file's groups nor
    // leaves the placeholder's without an owner.
    const uint32_t created_first = short_entry_first_cluster(moved);
    const uint32_t created_size = short_entry_size(moved);
    memcpy(moved + SHORT_NAME_FIELD_LEN, source + SHORT_NAME_FIELD_LEN, SLOT_SIZE - SHORT_NAME_FIELD_LEN);
    short_entry_set_first_cluster(source, created_first);
    short_entry_set_size(source, created_size);
    if ((r = fat_write_journaled(vol, source_cluster, source_offset, source, SLOT_SIZE)) != FS_SUCCESS)
        return r;
    if ((r = fat_write_journaled(vol, created.entry_cluster, created.entry_offset, moved, SLOT_SIZE)) !=
        FS_SUCCESS)
        return r;
    uint32_t index = 0;
    if (dir_find(dir, new_name, nullptr, &index) == FS_SUCCESS) {
        dir->dircache->records[index].attr = short_entry_attr(moved);
        dir->dircache->records[index].size = short_entry_size(moved);
    }

    if (!(short_entry_attr(moved) & ATTR_DIRECTORY))
        return FS_SUCCESS;
    // A moved directory's ".." names its new parent.
    if (!file_locate(&dir->file, 0, nullptr, nullptr))
        return FS_INTERNAL;
    fs_dir sub;
    if ((r = dir_open(&sub, vol, created.entry_cluster, created.entry_offset, 0)) != FS_SUCCESS)
        return r;
    uint8_t dotdot[SLOT_SIZE];
    if (dir->file.entry_cluster == 0) {
        short_entry_init(dotdot, nullptr, ATTR_DIRECTORY, fat_timestamp(vol->flag_localtime));
    } else if (fat_read_data(vol, dir->file.entry_cluster, dir->file.entry_offset, dotdot, SLOT_SIZE) <
               SLOT_SIZE) {
        fs_closedir(&sub);
        return FS_DEVICE;
    }
    memset(dotdot, ' ', SHORT_NAME_FIELD_LEN);
    memcpy(dotdot, "..", 2);
    r = dir_write_set(&sub, SLOT_SIZE, dotdot, 1);
    fs_closedir(&sub);
    return r;
}
