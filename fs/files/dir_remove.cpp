// Removing entries: a file's entry retired into a placeholder that keeps
// its groups (pre-formatted volumes), or an entry set freed with its groups.
#include "fs/files/dir.h"
#include "fs/files/dir_update.h"
#include "fs/files/dircache.h"
#include "fs/files/entry.h"
#include "fs/files/file.h"
#include "fs/files/short_entry.h"
#include "fs/volume/fat.h"
#include "fs/volume/intent.h"

#include <cstring>

namespace {

fs_result writable(fs_dir *dir)
{
    if (!dir || !fs_file_is_open(&dir->file))
        return FS_FILE_NOT_OPENED;
    return fs_file_is_readonly(&dir->file) ? FS_READONLY : FS_SUCCESS;
}

// A directory may go when it holds nothing but "." and "..". One that cannot
// be opened or read counts as not empty.
bool directory_empty(fs_volume *vol, const fs_dirent *d)
{
    fs_dir sub;
    if (dir_open(&sub, vol, d->entry_cluster, d->entry_offset, FS_OPEN_READONLY) != FS_SUCCESS)
        return false;
    bool empty = sub.dircache || dir_load(&sub) == FS_SUCCESS;
    for (uint32_t i = 0; empty && i < sub.dircache->count; i++) {
        const fs_dirent *e = &sub.dircache->records[i];
        if (e->attr == 0 || e->attr == ATTR_PLACEHOLDER || dir_name_is_dot(e->long_name))
            continue;
        empty = false;
    }
    fs_closedir(&sub); // hands its cache to its record
    return empty;
}

} // namespace

fs_result dir_retire(fs_dir *dir, const char *name)
{
    fs_result r = writable(dir);
    if (r != FS_SUCCESS)
        return r;
    fs_dirent d;
    uint32_t index = 0;
    if ((r = dir_find(dir, name, &d, &index)) != FS_SUCCESS)
        return r;
    if (d.attr & ATTR_DIRECTORY)
        return FS_NOT_FILE;
    uint32_t c = 0;
    if ((r = dir_measure_found_set(&dir->file, d.set_offset, &c)) != FS_SUCCESS)
        return r;
    dir_evict_parked(dir->volume, d.entry_cluster, d.entry_offset);
    const uint32_t short_pos = d.set_offset + (c - 1) * uint32_t(SLOT_SIZE);
    uint8_t slot[SLOT_SIZE];
    if ((r = dir_read_slots(&dir->file, short_pos, slot, 1)) != FS_SUCCESS)
        return r == FS_EOF ? FS_DEVICE : r;
    // Name, long-name slots, size and first cluster stay: the groups wait
    // for the next file to be given this entry.
    slot[SLOT_ATTR_OFFSET] = ATTR_PLACEHOLDER;
    if ((r = dir_write_set(dir, short_pos, slot, 1)) != FS_SUCCESS)
        return r;
    if (const uint32_t first = short_entry_first_cluster(slot))
        fat_discard_groups(dir->volume, first); // their cached data is nobody's now
    file_touch(&dir->file);
    dir->dircache->placeholders++;
    dir->dircache->records[index].attr = ATTR_PLACEHOLDER;
    return FS_SUCCESS;
}

fs_result dir_remove(fs_dir *dir, const char *name)
{
    fs_result r = writable(dir);
    if (r != FS_SUCCESS)
        return r;
    if (dir->volume->flag_preformatted)
        return dir_retire(dir, name);
    fs_dirent d;
    uint32_t index = 0;
    if ((r = dir_find(dir, name, &d, &index)) != FS_SUCCESS)
        return r;
    // "." is the directory itself and ".." its parent: removing either would
    // free groups that another entry still owns.
    if (dir_name_is_dot(d.long_name))
        return FS_INVALID_NAME;
    if ((d.attr & ATTR_DIRECTORY) && !directory_empty(dir->volume, &d))
        return FS_DIR_NOT_EMPTY;
    uint32_t c = 0;
    if ((r = dir_measure_found_set(&dir->file, d.set_offset, &c)) != FS_SUCCESS)
        return r;
    dir_evict_parked(dir->volume, d.entry_cluster, d.entry_offset);
    uint8_t slot[SLOT_SIZE];
    if ((r = dir_read_short_entry(dir->volume, &d, slot)) != FS_SUCCESS)
        return r;
    // The entry lets go of the chain before the chain is freed: a power cut
    // in between leaves the groups to nobody, never owned twice, and the
    // hold makes the next mount give them back.
    const uint32_t first = short_entry_first_cluster(slot);
    scan_hold_guard hold(dir->volume);
    if (first != 0 && (r = hold.take()) != FS_SUCCESS)
        return r;
    r = dir_free_set(dir, d.set_offset, c);
    if (r == FS_SUCCESS && first != 0)
        r = fat_free_chain(dir->volume, 0, first);
    // Only once the chain is free (or the change failed).
    r = hold.release(r);
    if (r != FS_SUCCESS)
        return r;
    file_touch(&dir->file);
    dir->dircache->records[index].attr = 0;
    return FS_SUCCESS;
}
