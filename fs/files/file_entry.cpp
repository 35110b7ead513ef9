// Writing a file back: its data groups made durable first, then its length
// and first cluster put into its directory entry through the journal.
#include "fs/files/dircache.h"
#include "fs/files/entry.h"
#include "fs/files/file.h"
#include "fs/files/short_entry.h"
#include "fs/volume/fat.h"
#include "fs/volume/journal.h"

#include <mutex>

fs_result file_write_entry(fs_volume *vol, uint32_t entry_cluster, uint32_t entry_offset,
                           uint32_t first_cluster, uint32_t size, bool is_dir)
{
    uint8_t slot[SLOT_SIZE];
    fs_result r = file_read_short_entry(vol, entry_cluster, entry_offset, slot);
    if (r != FS_SUCCESS)
        return r;
    // Only the two fields change: dates are never touched by a write-back.
    if (short_entry_first_cluster(slot) == first_cluster) {
        if (is_dir || short_entry_size(slot) == size)
            return FS_SUCCESS;
        short_entry_set_size(slot, size);
    } else {
        short_entry_set_first_cluster(slot, first_cluster);
        if (!is_dir && short_entry_size(slot) != size)
            short_entry_set_size(slot, size);
    }
    r = fat_write_journaled(vol, entry_cluster, entry_offset, slot, SLOT_SIZE);
    if (r == FS_SUCCESS && !is_dir) {
        std::lock_guard<std::recursive_mutex> hold(vol->dircache_pool_lock);
        dircache_note_size(&vol->dircache_pool, entry_cluster, entry_offset, size);
    }
    return r;
}

fs_result file_sync(fs_file *file)
{
    if (!file || !file->volume)
        return FS_INVALID_PARAM;
    fs_volume *vol = file->volume;
    fs_result r = FS_SUCCESS;
    // The data first: an entry must never record a length whose bytes are
    // not on the medium yet, or a power cut in between leaves a file that
    // looks complete and is not. One flush covers every group.
    if (file->dirty && !file->is_dir && file->groups.count != 0)
        r = fat_commit_groups(vol, file->groups.items, file->groups.count);
    if (r == FS_SUCCESS && file->entry_cluster != 0) {
        const uint32_t first = file->groups.count != 0 ? file->groups.items[0] : 0;
        r = file_write_entry(vol, file->entry_cluster, file->entry_offset, first, file->size, file->is_dir);
    }
    if (r == FS_SUCCESS) {
        file->dirty = false;
        if (!file->is_dir)
            file->entry_size = file->size;
    }
    return r;
}

fs_result fs_flush(fs_file *file)
{
    if (!file || !file->open)
        return FS_FILE_NOT_OPENED;
    if (file->read_only)
        return file->dirty ? FS_READONLY : FS_SUCCESS;
    fs_result r = file_load_chain(file);
    if (r != FS_SUCCESS)
        return r;
    return file_sync(file);
}
