/*
 * Adds a named entry to the root directory's first group: finds a free run of slots, builds the
 * entry set in memory, allocates groups when asked, and writes the set through the journal. The
 * write comes last, when cluster and size are filled in, so an earlier error leaves the directory
 * slots as they were.
 */
#include "support/root_entry.h"

#include "fs/files/entry.h"
#include "fs/files/entry_set.h"
#include "fs/files/names.h"
#include "fs/files/short_entry.h"
#include "fs/files/timestamp.h"
#include "fs/volume/fat.h"
#include "fs/volume/journal.h"

#include <vector>

fs_result root_entry_make(fs_volume *vol, const char *name, uint8_t attributes, uint32_t groups,
                          uint32_t size, RootEntry *out)
{
    const fs_volume_info *info = fs_get_volume_info(vol);
    if (!info || !name || !out)
        return FS_INVALID_PARAM;
    uint16_t name16[NAME_UTF16_SIZE] = {};
    if (name_to_utf16(name16, NAME_MAX_CHARS, name) == 0)
        return FS_INVALID_NAME;
    const uint32_t n = lfn_slot_count(name16);
    if (n > ENTRY_SET_MAX_SLOTS)
        return FS_INVALID_NAME;

    // A set starts on a multiple of its own size, as this system lays them out.
    const uint32_t root = info->root_cluster;
    const uint32_t slots_in_group = vol->bytes_per_group / SLOT_SIZE;
    std::vector<uint8_t> dir(vol->bytes_per_group);
    if (fat_read_data(vol, root, 0, dir.data(), vol->bytes_per_group) != vol->bytes_per_group)
        return FS_DEVICE;
    // slots_in_group stands for "nothing found", as no run can start there.
    uint32_t at = slots_in_group;
    // Steps by n, so a set of three slots tries 0, 3, 6 and so on; a free run at slots 4 to 6 is
    // passed over.
    for (uint32_t i = 0; i + n <= slots_in_group && at == slots_in_group; i += n) {
        bool free_run = true;
        for (uint32_t k = 0; k < n && free_run; k++) {
            uint8_t b = dir[size_t(i + k) * SLOT_SIZE];
            free_run = b == SLOT_END || b == SLOT_FREE;
        }
        if (free_run)
            at = i;
    }
    if (at == slots_in_group)
        return FS_NOSPACE;

    std::vector<uint8_t> set(size_t(n) * SLOT_SIZE, 0);
    // The short entry takes the last slot of the set, after the slots of the long name.
    uint8_t *short_entry = set.data() + size_t(n - 1) * SLOT_SIZE;
    short_entry_init(short_entry, nullptr, attributes, fat_timestamp(vol->flag_localtime));
    fs_result r = entry_set_build(set.data(), n, name16);
    if (r != FS_SUCCESS)
        return r;
    uint32_t first = 0;
    // Without groups, size is ignored and first stays 0.
    if (groups > 0) {
        r = fat_allocate(vol, 0, uint64_t(groups) * vol->bytes_per_group, false, &first);
        if (r != FS_SUCCESS)
            return r;
        short_entry_set_first_cluster(short_entry, first);
        short_entry_set_size(short_entry, size);
    }
    r = fat_write_journaled(vol, root, at * SLOT_SIZE, set.data(), uint32_t(set.size()));
    if (r != FS_SUCCESS)
        return r;
    // The root may start inside a group, so the offset gains its distance from the group's first
    // cluster. With root two clusters in, at 3 and n 3, it is two clusters plus five slots.
    out->cluster = fat_group_first(vol, root);
    out->offset = (root - out->cluster) * vol->bytes_per_cluster + (at + n - 1) * uint32_t(SLOT_SIZE);
    out->first_cluster = first;
    return FS_SUCCESS;
}
