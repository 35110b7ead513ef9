// Opening a handle on a directory entry, taking a parked record back, and
// loading the chain of groups lazily.
#include "fs/files/entry.h"
#include "fs/files/file.h"
#include "fs/files/file_pool.h"
#include "fs/files/group_list.h"
#include "fs/files/short_entry.h"
#include "fs/volume/fat.h"

#include <cstring>
#include <mutex>

namespace {

bool handle_read_only(const fs_volume *vol, uint8_t attr, uint32_t mode)
{
    if (mode & FS_OPEN_READONLY)
        return true;
    if (vol->flag_readonly)
        return true;
    return (attr & ATTR_READONLY) && !vol->flag_ignore_rdonly_attr;
}

// Takes a record parked for the entry back into file; false when none is.
// users is not changed: the record still counts from its first open.
bool take_parked(fs_file *file, fs_volume *vol, uint32_t entry_cluster, uint32_t entry_offset, uint32_t mode)
{
    std::lock_guard<std::recursive_mutex> hold(vol->file_pool_lock);
    if (!file_pool_ready(&vol->file_pool))
        return false;
    fs_file_slot *slot = file_pool_find(&vol->file_pool, entry_cluster, entry_offset);
    if (!slot)
        return false;
    void *parked = file_pool_payload(slot);
    memcpy(static_cast<void *>(file), parked, sizeof *file);
    // The group list now belongs to the caller's record; the emptied slot is
    // released without anything left for its eviction to close.
    const fs_file closed{};
    memcpy(parked, &closed, sizeof closed);
    file_pool_release(&vol->file_pool, slot);

    file->read_only = handle_read_only(vol, file->attr, mode);
    file->uncached = mode & FS_OPEN_UNCACHED;
    if (file->pending_first != 0) {
        // A read-only handle parks without loading its chain; the mode's
        // truncation and append must then wait for the load, as in a fresh
        // open, or the load would give the length back.
        file->truncate_pending = mode & FS_OPEN_CREATE;
        file->append = mode & FS_OPEN_APPEND;
    }
    file->position = (mode & FS_OPEN_APPEND) ? file->size : 0;
    if ((mode & FS_OPEN_CREATE) && file->size != 0) {
        file->size = 0;
        file->dirty = true;
    }
    return true;
}

} // namespace

fs_result file_read_short_entry(fs_volume *vol, uint32_t entry_cluster, uint32_t entry_offset, uint8_t *slot)
{
    if (fat_read_data(vol, entry_cluster, entry_offset, slot, SLOT_SIZE) < SLOT_SIZE)
        return FS_DEVICE;
    if (slot[0] == SLOT_END || slot[0] == SLOT_FREE || short_entry_attr(slot) == ATTR_LONG_NAME)
        return FS_INVALID_PARAM;
    return FS_SUCCESS;
}

fs_result file_open_entry(fs_file *file, fs_volume *vol, uint32_t entry_cluster, uint32_t entry_offset,
                          uint32_t mode)
{
    if (!file)
        return FS_INVALID_PARAM;
    *file = fs_file{};
    if (vol && take_parked(file, vol, entry_cluster, entry_offset, mode))
        return FS_SUCCESS;

    *file = fs_file{};
    if (!vol)
        return FS_INVALID_PARAM;
    const fs_volume_info *info = fs_get_volume_info(vol);
    if (!info)
        return FS_NOT_MOUNTED;
    file->volume = vol;
    file->entry_cluster = entry_cluster;
    file->entry_offset = entry_offset;
    file->truncate_pending = mode & FS_OPEN_CREATE;
    file->append = mode & FS_OPEN_APPEND;
    file->uncached = mode & FS_OPEN_UNCACHED;
    if (entry_cluster == 0) {
        // The root has no entry: its chain starts at the boot sector's root cluster.
        file->pending_first = info->root_cluster;
        file->attr = ATTR_DIRECTORY;
        file->is_dir = true;
        file->read_only = (mode & FS_OPEN_READONLY) || vol->flag_readonly;
    } else {
        uint8_t slot[SLOT_SIZE];
        fs_result r = file_read_short_entry(vol, entry_cluster, entry_offset, slot);
        if (r != FS_SUCCESS) {
            *file = fs_file{};
            return r;
        }
        file->pending_first = short_entry_first_cluster(slot);
        file->size = short_entry_size(slot);
        file->entry_size = file->size;
        file->attr = short_entry_attr(slot);
        file->is_dir = file->attr & ATTR_DIRECTORY;
        file->read_only = handle_read_only(vol, file->attr, mode);
    }
    file->no_grow = vol->flag_preformatted;
    return file_make_open(file, mode & (FS_OPEN_CREATE | FS_OPEN_APPEND));
}

fs_result file_make_open(fs_file *file, bool load)
{
    if (load) {
        fs_result r = file_load_chain(file);
        if (r != FS_SUCCESS) {
            group_list_clear(&file->groups);
            *file = fs_file{};
            return r;
        }
    }
    file->volume->users.fetch_add(1);
    file->open = true;
    return FS_SUCCESS;
}

fs_result file_load_chain(fs_file *file)
{
    if (!file || !file->volume)
        return FS_INVALID_PARAM;
    if (file->pending_first == 0)
        return FS_SUCCESS;
    fs_volume *vol = file->volume;
    group_list_clear(&file->groups);
    // A chain cannot hold more groups than the volume has: one that seems
    // to loops, which is damage rather than a long file.
    const uint64_t most = uint64_t(vol->cluster_count) / vol->info.clusters_per_group + 1;
    for (uint32_t g = file->pending_first; g != 0;) {
        fs_result r = file->groups.count >= most ? FS_INVALID_FS_FORMAT : group_list_push(&file->groups, g);
        if (r != FS_SUCCESS) {
            group_list_clear(&file->groups);
            return r;
        }
        r = fat_next_group(vol, g, &g);
        if (r != FS_SUCCESS) {
            group_list_clear(&file->groups);
            return r;
        }
    }
    file->allocated = uint64_t(file->groups.count) * vol->bytes_per_group;

    // Settle the length against the groups found.
    const bool owns = file->allocated != 0;
    // A handle that may only read never changes the entry, so it never
    // becomes dirty here and never fails its close for it; a file it reads
    // is as long as its entry says (within its chain).
    const bool may_record = !file->is_dir && !file->read_only;
    if (file->allocated < file->size) {
        file->size = uint32_t(file->allocated);
        file->dirty = file->dirty || (owns && may_record);
        if (file->truncate_pending && owns) {
            file->size = 0;
            file->dirty = true;
        }
    } else if (file->size != 0) {
        if (file->truncate_pending) {
            file->size = 0;
            file->dirty = true;
        }
    } else if (!file->truncate_pending && !file->append && file->is_dir) {
        // How a directory gets its length. A file whose entry records 0 but
        // owns groups (emptied, or a placeholder taken over) stays empty:
        // its groups hold whatever was there before, never its bytes.
        file->size = file->allocated > UINT32_MAX ? UINT32_MAX : uint32_t(file->allocated);
    }
    if (file->append)
        file->position = file->size;
    file->pending_first = 0;
    file->truncate_pending = false;
    return FS_SUCCESS;
}

bool file_locate(fs_file *file, uint32_t position, uint32_t *cluster, uint32_t *offset)
{
    if (!file || file_load_chain(file) != FS_SUCCESS)
        return false;
    const uint32_t group = file->volume->bytes_per_group;
    const uint32_t index = position / group;
    if (index >= file->groups.count)
        return false;
    if (cluster)
        *cluster = file->groups.items[index];
    if (offset)
        *offset = position % group;
    return true;
}

fs_result file_touch(fs_file *file)
{
    if (!file)
        return FS_INVALID_PARAM;
    fs_result r = file_load_chain(file);
    file->dirty = true;
    return r;
}
