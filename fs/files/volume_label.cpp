// The volume's label as other systems show it: the boot sector's, or, when
// that says "NO NAME" (other formatters leave it so and keep the label in
// the root directory only), the root's volume-label entry.
#include "fs/files/entry.h"
#include "fs/volume/fat.h"

#include <cstring>

namespace {

// The root's volume-label entry into label (11 characters, trailing spaces
// dropped): false when the root has none before its end slot.
bool root_label(fs_volume *vol, char *label)
{
    uint8_t slot[SLOT_SIZE];
    const uint32_t group = vol->bytes_per_group;
    const uint64_t most = uint64_t(vol->cluster_count) / vol->info.clusters_per_group + 1;
    uint32_t g = vol->info.root_cluster;
    for (uint64_t walked = 0; g != 0 && walked < most; walked++) {
        for (uint32_t at = 0; at + SLOT_SIZE <= group; at += SLOT_SIZE) {
            if (fat_read_data(vol, g, at, slot, SLOT_SIZE) != SLOT_SIZE || slot[0] == SLOT_END)
                return false;
            const uint8_t attr = slot[SLOT_ATTR_OFFSET];
            if (slot[0] == SLOT_FREE || (attr & ATTR_LONG_NAME) == ATTR_LONG_NAME ||
                (attr & (ATTR_VOLUME_LABEL | ATTR_DIRECTORY)) != ATTR_VOLUME_LABEL)
                continue;
            memcpy(label, slot, SHORT_NAME_FIELD_LEN);
            label[SHORT_NAME_FIELD_LEN] = '\0';
            for (size_t n = SHORT_NAME_FIELD_LEN; n > 0 && label[n - 1] == ' '; n--)
                label[n - 1] = '\0';
            return true;
        }
        if (fat_next_group(vol, g, &g) != FS_SUCCESS)
            return false;
    }
    return false;
}

} // namespace

fs_result fs_volume_label(fs_volume *vol, char *label)
{
    if (!fs_is_mounted(vol) || !label)
        return !label ? FS_INVALID_PARAM : FS_NOT_MOUNTED;
    if (vol->info.label[0] != '\0') {
        strncpy(label, vol->info.label, 12);
        label[11] = '\0';
        return FS_SUCCESS;
    }
    if (!root_label(vol, label))
        label[0] = '\0';
    return FS_SUCCESS;
}
