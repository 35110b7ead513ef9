// The update order: the one way the FAT and the FSInfo sectors change, so
// that mount can always bring the copies back to one complete state.
#include "fs/device/pool.h"
#include "fs/device/vol_io.h"
#include "fs/volume/fat.h"
#include "fs/volume/layout.h"

namespace {

// A pool block holds the largest list there is; growth stops there.
constexpr uint32_t FAT_UPDATE_FIRST_CAPACITY = 8;
constexpr uint32_t FAT_UPDATE_MAX = POOL_BLOCK_SIZE / sizeof(fat_update);

fs_result fat_apply_to_copy(fs_volume *vol, uint32_t copy, const fat_update_list *list)
{
    for (uint32_t i = 0; i < list->count; i++) {
        fs_result r = fat_write_entry(vol, copy, list->items[i].cluster, list->items[i].value);
        if (r != FS_SUCCESS)
            return r;
    }
    if (!vol->flag_no_flush) {
        uint64_t start = vol->layout.fat_pos + uint64_t(copy) * vol->fat_bytes;
        if (!vol_sync_range(vol, start, start + vol->fat_bytes - 1))
            return FS_DEVICE;
    }
    return FS_SUCCESS;
}

} // namespace

static_assert(sizeof(fat_update) == 8, "a list item is one 8-byte pair");

fs_result fat_update_add(fat_update_list *list, uint32_t cluster, uint32_t value)
{
    if (list->count == list->capacity) {
        uint32_t capacity = list->capacity ? list->capacity * 2 : FAT_UPDATE_FIRST_CAPACITY;
        if (capacity > FAT_UPDATE_MAX)
            return FS_NOMEM;
        void *items = pool_realloc(list->items, size_t(capacity) * sizeof(fat_update));
        if (!items)
            return FS_NOMEM;
        list->items = static_cast<fat_update *>(items);
        list->capacity = capacity;
    }
    list->items[list->count].cluster = cluster;
    list->items[list->count].value = value;
    list->count++;
    return FS_SUCCESS;
}

void fat_update_release(fat_update_list *list)
{
    if (list->items)
        pool_free(list->items);
    list->items = nullptr;
    list->capacity = 0;
    list->count = 0;
}

fs_result fat_apply(fs_volume *vol, const fat_update_list *list, const fs_fsinfo *next)
{
    // Refuse a bad pair before anything is written, so that it never leaves
    // copy 0 marked. Entries 0 and 1 are not clusters: entry 1 carries the
    // consistent bit that this order itself manages.
    for (uint32_t i = 0; i < list->count; i++) {
        uint32_t cluster = list->items[i].cluster;
        if (cluster < 2 || uint64_t(cluster) >= uint64_t(vol->cluster_count) + 2)
            return FS_INVALID_PARAM;
    }
    fs_result r;
    if (!vol->flag_no_journal && (r = fat_mark_dirty(vol, 0)) != FS_SUCCESS)
        return r;
    if ((r = fat_apply_to_copy(vol, 0, list)) != FS_SUCCESS)
        return r;
    // From here copy 0 and the primary FSInfo hold the new state; the rest
    // still hold the old one until copy 1 is marked.
    if ((r = fat_write_fsinfo(vol, vol->layout.fsinfo_pos, next, vol->flag_no_flush)) != FS_SUCCESS)
        return r;
    for (uint32_t copy = 1; copy < vol->info.fat_count; copy++) {
        if (!vol->flag_no_journal && (r = fat_mark_dirty(vol, copy)) != FS_SUCCESS)
            return r;
        if ((r = fat_apply_to_copy(vol, copy, list)) != FS_SUCCESS)
            return r;
    }
    if ((r = fat_write_fsinfo(vol, vol->layout.fsinfo_copy_pos, next, vol->flag_no_flush)) !=
        FS_SUCCESS)
        return r;
    if (!vol->flag_no_journal && (r = fat_mark_clean(vol)) != FS_SUCCESS)
        return r;
    vol->fsinfo = *next;
    vol->free_bytes = uint64_t(vol->bytes_per_cluster) * next->free_clusters;
    return FS_SUCCESS;
}
