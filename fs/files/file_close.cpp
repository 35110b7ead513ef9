// Closing a handle: the record is written back and parked in the volume's
// pool, keyed by its entry, so the next open of that entry costs no device
// access. The final close, which really ends the record, happens when the
// write-back failed, when the pool needs the slot, or at unmount.
#include "fs/files/file.h"
#include "fs/files/file_pool.h"
#include "fs/files/group_list.h"
#include "fs/files/entry.h"
#include "fs/files/short_entry.h"

#include <cstring>
#include <mutex>

namespace {

// Moves an open record into a pool slot; false when the pool cannot be set
// up, and the record is then untouched.
bool park(fs_file *file)
{
    fs_volume *vol = file->volume;
    std::lock_guard<std::recursive_mutex> hold(vol->file_pool_lock);
    fs_file_pool *pool = &vol->file_pool;
    if (!file_pool_ready(pool) && !file_pool_setup(pool, sizeof(fs_file), FILE_POOL_SLOTS, file_evict))
        return false;
    // Another handle on the same entry closed earlier: its record knows the
    // entry as it was then, so it ends and this one, just written back,
    // takes its place. One parked record per entry, never a stale one.
    if (fs_file_slot *older = file_pool_find(pool, file->entry_cluster, file->entry_offset))
        file_pool_release(pool, older);
    fs_file_slot *slot = file_pool_take(pool);
    if (!slot)
        return false;
    memcpy(file_pool_payload(slot), static_cast<const void *>(file), sizeof *file);
    const uint32_t key_cluster = file->entry_cluster;
    const uint32_t key_offset = file->entry_offset;
    // The group list now belongs to the parked copy.
    *file = fs_file{};
    file_pool_park(pool, slot, key_cluster, key_offset);
    return true;
}

// Whether the record's first cluster and length are those its entry holds
// on the medium (directories and the root record no length there).
bool agrees_with_entry(fs_file *file)
{
    if (file->entry_cluster == 0 || file->is_dir)
        return true;
    uint8_t slot[SLOT_SIZE];
    if (file_read_short_entry(file->volume, file->entry_cluster, file->entry_offset, slot) != FS_SUCCESS)
        return false;
    const uint32_t first = file->pending_first != 0 ? file->pending_first
                           : file->groups.count != 0 ? file->groups.items[0]
                                                     : 0;
    return short_entry_first_cluster(slot) == first && short_entry_size(slot) == file->size;
}

} // namespace

fs_result file_final_close(fs_file *file)
{
    if (!file || !file->open)
        return FS_SUCCESS;
    fs_result r;
    if (file->read_only) {
        // A truncation asked for on a read-only handle is refused here, and
        // the entry keeps its old length.
        r = file->dirty ? FS_READONLY : FS_SUCCESS;
    } else {
        if (file->dirty)
            file_trim(file, file->size);
        r = file_load_chain(file);
        if (r == FS_SUCCESS)
            r = file_sync(file);
    }
    // Still holding means groups were taken and never named: the next
    // mount must walk the tree for them.
    if (file->holds_scan)
        file_release_scan(file, r == FS_SUCCESS ? FS_DEVICE : r);
    file->volume->users.fetch_sub(1);
    file->open = false;
    if (void (*hook)(fs_file *) = file->on_close) {
        file->on_close = nullptr; // run once, even when an eviction follows
        hook(file);
    }
    group_list_clear(&file->groups);
    *file = fs_file{};
    return r;
}

void file_evict(fs_file_slot *slot)
{
    fs_file parked;
    void *payload = file_pool_payload(slot);
    memcpy(static_cast<void *>(&parked), payload, sizeof parked);
    if (parked.open)
        file_final_close(&parked); // nobody is left to hear its result
    if (parked.on_close) {
        void (*hook)(fs_file *) = parked.on_close;
        parked.on_close = nullptr;
        hook(&parked);
    }
    group_list_clear(&parked.groups);
    const fs_file closed{};
    memcpy(payload, &closed, sizeof closed);
}

fs_result fs_close(fs_file *file)
{
    if (!file || !file->open)
        return FS_SUCCESS;
    if (file->unnamed)
        return file_end_unnamed(file, UNNAMED_DROPPED); // never published: nothing to park
    if (file->io_error)
        return file_final_close(file);
    if (!file->read_only) {
        // A handle that changed nothing writes nothing: another handle
        // may have changed the entry since this one read it.
        fs_result r = file_load_chain(file);
        if (r == FS_SUCCESS && file->dirty)
            r = file_sync(file);
        if (r != FS_SUCCESS) {
            // The final close finds the record written as far as the cache
            // goes and reports success, though the entry never reached the
            // card: the caller must hear of the first failure.
            file_final_close(file);
            return r;
        }
    } else if (file->dirty) {
        return file_final_close(file);
    }
    // A record is parked only while it agrees with its entry: another
    // handle on the same file may have written it back since this one
    // read it, and the next open would take the stale view.
    if (!agrees_with_entry(file))
        return file_final_close(file);
    // Written back, the record has nothing left to write: parked as a
    // read-only one, its final close never puts its view of the entry over
    // a later change. The next open decides its access from its own mode.
    file->read_only = true;
    if (!park(file))
        return file_final_close(file);
    return FS_SUCCESS;
}
