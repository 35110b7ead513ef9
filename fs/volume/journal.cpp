// The one-group undo journal: a directory group is saved to the backup area
// and named by a record before it is rewritten, and the record is erased
// after; mount copies the saved group back while a valid record remains.
#include "fs/volume/journal.h"

#include "fs/device/checksum.h"
#include "fs/device/vol_io.h"
#include "fs/le.h"
#include "fs/volume/fat.h"
#include "fs/volume/layout.h"

#include <cstring>

namespace {

constexpr uint32_t JOURNAL_ACTIVE_OFFSET = 4;
constexpr uint32_t JOURNAL_TARGET_OFFSET = 8;
constexpr uint32_t JOURNAL_CRC_OFFSET = 20;

uint32_t fat_journal_crc(const uint8_t *bytes)
{
    uint8_t copy[JOURNAL_RECORD_SIZE];
    memcpy(copy, bytes, sizeof copy);
    le32_put(copy + JOURNAL_CRC_OFFSET, 0);
    return crc32(copy, sizeof copy);
}

// Only the start of a whole group of the data region may be overwritten from
// the backup area: a damaged record must not aim it at the FAT or beyond.
bool fat_journal_target_valid(const fs_volume *vol, uint64_t target)
{
    const fs_layout &l = vol->layout;
    uint64_t group = vol->bytes_per_group;
    return group != 0 && target >= l.data_pos && (target - l.data_pos) % group == 0 &&
           target <= l.data_end && l.data_end - target >= group;
}

// Writes the whole group buffer at pos and, unless flushing is off, makes it
// durable before the next step of the journal begins.
fs_result fat_journal_put_group(fs_volume *vol, uint64_t pos)
{
    if (vol_write(vol, pos, vol->group_buf, vol->bytes_per_group) != vol->bytes_per_group)
        return FS_DEVICE;
    if (!vol->flag_no_flush && !vol_sync_unit(vol, pos))
        return FS_DEVICE;
    return FS_SUCCESS;
}

// A record an earlier write left still names its group: the backup area
// behind it must not change while it stands, or a cut pairs it with another
// group's bytes and the next mount writes those over its group.
fs_result fat_journal_drop_left(fs_volume *vol)
{
    if (vol->journal_left == JOURNAL_LEFT_TORN)
        return FS_DEVICE;
    if (vol->journal_left == JOURNAL_LEFT_WHOLE) {
        if (fat_journal_clear(vol) != FS_SUCCESS)
            return FS_DEVICE;
        vol->journal_left = JOURNAL_LEFT_NONE;
    }
    return FS_SUCCESS;
}

} // namespace

void fat_journal_encode(const fs_journal_record *record, uint8_t *bytes)
{
    memset(bytes, 0, JOURNAL_RECORD_SIZE);
    le32_put(bytes, record->magic);
    bytes[JOURNAL_ACTIVE_OFFSET] = record->active;
    le64_put(bytes + JOURNAL_TARGET_OFFSET, record->target);
    le32_put(bytes + JOURNAL_CRC_OFFSET, fat_journal_crc(bytes));
}

bool fat_journal_decode(const uint8_t *bytes, fs_journal_record *record)
{
    record->magic = le32_get(bytes);
    record->active = bytes[JOURNAL_ACTIVE_OFFSET];
    record->target = le64_get(bytes + JOURNAL_TARGET_OFFSET);
    record->crc = le32_get(bytes + JOURNAL_CRC_OFFSET);
    return record->magic == JOURNAL_MAGIC && record->crc == fat_journal_crc(bytes) &&
           record->active != 0;
}

fs_result fat_journal_write_record(fs_volume *vol, uint64_t target)
{
    fs_journal_record record{};
    record.magic = JOURNAL_MAGIC;
    record.active = 1;
    record.target = target;
    uint8_t bytes[JOURNAL_RECORD_SIZE];
    fat_journal_encode(&record, bytes);
    if (vol_write(vol, vol->layout.journal_pos, bytes, JOURNAL_RECORD_SIZE) != JOURNAL_RECORD_SIZE)
        return FS_DEVICE;
    if (!vol->flag_no_flush && !vol_sync_unit(vol, vol->layout.journal_pos))
        return FS_DEVICE;
    return FS_SUCCESS;
}

fs_result fat_journal_clear(fs_volume *vol)
{
    // Only the record: the rest of the journal group is never written and
    // stays as format left it, zero.
    if (!vol_zero(vol, vol->layout.journal_pos, JOURNAL_RECORD_SIZE))
        return FS_DEVICE;
    if (!vol->flag_no_flush && !vol_sync_unit(vol, vol->layout.journal_pos))
        return FS_DEVICE;
    return FS_SUCCESS;
}

fs_result fat_write_journaled(fs_volume *vol, uint32_t cluster, uint32_t offset, const void *src,
                              uint32_t length)
{
    if (!vol_is_open(vol))
        return FS_NOT_MOUNTED;
    if (vol->flag_readonly)
        return FS_READONLY;
    if (cluster < 2 || uint64_t(cluster) >= uint64_t(vol->cluster_count) + 2)
        return FS_INVALID_PARAM;
    uint64_t group = vol->bytes_per_group;
    uint64_t target = fat_group_pos(vol, cluster);
    uint64_t inside = fat_cluster_pos(vol, cluster) - target + offset;
    if (inside > group || group - inside < length || !src || length == 0)
        return FS_INVALID_PARAM;
    if (!vol->group_buf)
        return FS_INTERNAL;

    if (vol_read(vol, target, vol->group_buf, uint32_t(group)) != group)
        return FS_DEVICE;
    fs_result r;
    if (!vol->flag_no_journal) {
        if ((r = fat_journal_drop_left(vol)) != FS_SUCCESS)
            return r;
        // The old content is durable in the backup area before a record
        // names it, so a valid record always has the right bytes behind it.
        if ((r = fat_journal_put_group(vol, vol->layout.journal_backup_pos)) != FS_SUCCESS)
            return r;
        if ((r = fat_journal_write_record(vol, target)) != FS_SUCCESS) {
            vol->journal_left = JOURNAL_LEFT_WHOLE;
            return r;
        }
    }
    // Only the bytes that change go out (the device layer writes the blocks
    // that hold them); a replay puts the whole group back from the backup.
    if (vol_write(vol, target + inside, src, length) != length ||
        (!vol->flag_no_flush && !vol_sync_unit(vol, target))) {
        if (!vol->flag_no_journal)
            vol->journal_left = JOURNAL_LEFT_TORN;
        return FS_DEVICE;
    }
    if (!vol->flag_no_journal && fat_journal_clear(vol) != FS_SUCCESS) {
        vol->journal_left = JOURNAL_LEFT_WHOLE;
        return FS_DEVICE;
    }
    return FS_SUCCESS;
}

fs_result fat_journal_pending(fs_volume *vol, bool *pending)
{
    *pending = false;
    uint8_t bytes[JOURNAL_RECORD_SIZE];
    if (vol_read(vol, vol->layout.journal_pos, bytes, JOURNAL_RECORD_SIZE) != JOURNAL_RECORD_SIZE)
        return FS_DEVICE;
    fs_journal_record record;
    if (!fat_journal_decode(bytes, &record))
        return FS_SUCCESS;
    if (!fat_journal_target_valid(vol, record.target))
        return FS_INVALID_FS_FORMAT;
    *pending = true;
    return FS_SUCCESS;
}

fs_result fat_journal_replay(fs_volume *vol)
{
    uint8_t bytes[JOURNAL_RECORD_SIZE];
    if (vol_read(vol, vol->layout.journal_pos, bytes, JOURNAL_RECORD_SIZE) != JOURNAL_RECORD_SIZE)
        return FS_DEVICE;
    fs_journal_record record;
    if (!fat_journal_decode(bytes, &record))
        return FS_SUCCESS; // nothing pending
    if (!fat_journal_target_valid(vol, record.target))
        return FS_INVALID_FS_FORMAT;
    if (!vol->group_buf)
        return FS_INTERNAL;
    uint32_t group = vol->bytes_per_group;
    if (vol_read(vol, vol->layout.journal_backup_pos, vol->group_buf, group) != group)
        return FS_DEVICE;
    if (vol_write(vol, record.target, vol->group_buf, group) != group)
        return FS_DEVICE;
    if (!vol->flag_no_flush && !vol_sync_unit(vol, record.target))
        return FS_DEVICE;
    // Erased only after the group is back: a replay cut off before this
    // point is simply repeated at the next mount.
    if (fat_journal_clear(vol) != FS_SUCCESS)
        return FS_DEVICE;
    return FS_SUCCESS;
}
