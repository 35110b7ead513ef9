// Slot-level helpers of the directory updates: journaled set writes, free
// runs, set sizes, and eviction of the parked record of a changed entry.
#include "fs/files/dir.h"
#include "fs/files/dir_update.h"
#include "fs/files/entry.h"
#include "fs/files/entry_set.h"
#include "fs/files/file.h"
#include "fs/files/file_pool.h"
#include "fs/files/short_entry.h"
#include "fs/volume/fat.h"
#include "fs/volume/journal.h"

#include <cstring>
#include <mutex>

// Callers name slots by byte offset in the directory, and file_locate turns that into a cluster
// and an offset inside it. Only the first slot of a run is translated, so the whole run must lie
// in consecutive bytes of the volume. The cached directory records are not updated here: callers
// do that once their write has succeeded.
fs_result dir_write_set(fs_dir *dir, uint32_t offset, const uint8_t *slots, uint32_t n)
{
    uint32_t cluster = 0;
    uint32_t within = 0;
    if (!file_locate(&dir->file, offset, &cluster, &within))
        return FS_INTERNAL;
    return fat_write_journaled(dir->volume, cluster, within, slots, n * uint32_t(SLOT_SIZE));
}

fs_result dir_free_set(fs_dir *dir, uint32_t offset, uint32_t n)
{
    uint8_t slots[DIR_SET_MAX_SLOTS * SLOT_SIZE] = {};
    // Bounds n before the loop fills the fixed buffer.
    if (n == 0 || n > DIR_SET_MAX_SLOTS)
        return FS_INVALID_PARAM;
    for (uint32_t i = 0; i < n; i++)
        slots[i * SLOT_SIZE] = SLOT_FREE;
    return dir_write_set(dir, offset, slots, n);
}

bool dir_slots_free(fs_dir *dir, uint32_t offset, uint32_t n)
{
    uint8_t slot[SLOT_SIZE];
    // With n of 0 the loop is skipped and the answer is true: a rename whose set keeps its size
    // asks for n - c = 0 extra slots.
    for (uint32_t i = 0; i < n; i++) {
        if (dir_read_slots(&dir->file, offset + i * uint32_t(SLOT_SIZE), slot, 1) != FS_SUCCESS)
            return false;
        if (slot[0] != SLOT_END && slot[0] != SLOT_FREE)
            return false;
    }
    return true;
}

uint32_t dir_set_slots(const fs_volume *vol, const uint16_t *name16)
{
    // Without fixed sets the count follows the name's length, so callers check it against
    // ENTRY_SET_MAX_SLOTS before filling their slot buffers.
    return vol->flag_fixed_sets ? ENTRY_SET_MAX_SLOTS : lfn_slot_count(name16);
}

void dir_evict_parked(fs_volume *vol, uint32_t entry_cluster, uint32_t entry_offset)
{
    // Held across find and release, so no other holder of the lock can take the slot in between.
    std::lock_guard<std::recursive_mutex> hold(vol->file_pool_lock);
    if (!file_pool_ready(&vol->file_pool))
        return;
    if (fs_file_slot *slot = file_pool_find(&vol->file_pool, entry_cluster, entry_offset))
        file_pool_release(&vol->file_pool, slot);
}

fs_result dir_read_short_entry(fs_volume *vol, const fs_dirent *d, uint8_t *slot)
{
    return fat_read_data(vol, d->entry_cluster, d->entry_offset, slot, SLOT_SIZE) < SLOT_SIZE ? FS_DEVICE
                                                                                              : FS_SUCCESS;
}

bool dir_name_is_dot(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

fs_result dir_slot_pos(fs_dir *dir, uint32_t offset, uint64_t *pos)
{
    uint32_t cluster = 0;
    uint32_t within = 0;
    if (!file_locate(&dir->file, offset, &cluster, &within))
        return FS_INTERNAL;
    *pos = fat_cluster_pos(dir->volume, cluster) + within;
    return FS_SUCCESS;
}

fs_result dir_dotdot_entry(fs_dir *parent, uint32_t ts, uint8_t *slot)
{
    // An entry_cluster of 0 marks the root; ts is used only here, as a copied entry keeps the
    // parent's dates.
    if (parent->file.entry_cluster == 0) {
        short_entry_init(slot, nullptr, ATTR_DIRECTORY, ts);
    } else if (fat_read_data(parent->volume, parent->file.entry_cluster, parent->file.entry_offset, slot,
                             SLOT_SIZE) < SLOT_SIZE) {
        return FS_DEVICE;
    }
    // Both branches need the name replaced: two dots and padding spaces, the pattern
    // dir_lies_within compares when it climbs.
    memset(slot, ' ', SHORT_NAME_FIELD_LEN);
    memcpy(slot, "..", 2);
    return FS_SUCCESS;
}
