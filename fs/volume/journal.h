// The one-group undo journal for directory bytes. Internal.
#pragma once
#include "fs/fs.h"

// The 24-byte record at the journal unit, as held in memory.
struct fs_journal_record {
    uint32_t magic;
    uint8_t active;
    uint64_t target; // volume-relative byte position of the group being rewritten
    uint32_t crc;
};

// What a failed journaled write may have left on the medium: nothing; a
// record whose group is whole (old or new: the record or its erase
// failed), which may simply be erased; or a record whose group may be half
// written, which only the next mount may act on (it puts the group back).
constexpr uint8_t JOURNAL_LEFT_NONE = 0;
constexpr uint8_t JOURNAL_LEFT_WHOLE = 1;
constexpr uint8_t JOURNAL_LEFT_TORN = 2;

void fat_journal_encode(const fs_journal_record *record, uint8_t *bytes); // fills crc
bool fat_journal_decode(const uint8_t *bytes, fs_journal_record *record); // true when valid

fs_result fat_write_journaled(fs_volume *vol, uint32_t cluster, uint32_t offset, const void *src,
                              uint32_t length);
fs_result fat_journal_write_record(fs_volume *vol, uint64_t target);
fs_result fat_journal_clear(fs_volume *vol);
fs_result fat_journal_replay(fs_volume *vol);
// What fat_journal_replay would find, without writing: *pending is true when
// the unit holds a valid record; a record aimed outside the data region is
// INVALID_FS_FORMAT, as the replay reports it.
fs_result fat_journal_pending(fs_volume *vol, bool *pending);
