// Entry sets: the consecutive slots one directory entry occupies. A set of n
// slots holds, from its front, deleted slots (byte 0 0xE5), then the
// long-name slots with descending ordinals m..1, then the short entry in slot
// n-1. This system makes n a power of two (2, 4 or 8). Internal.
//
// Long-name slot: 0 ordinal (0x40 on the highest), 1..10 characters 1..5,
// 11 attribute 0x0F, 12 zero, 13 checksum of the short-name field, 14..25
// characters 6..11, 26..27 zero, 28..31 characters 12..13; characters are
// little-endian UTF-16 units. After the name's last character comes one 0x0000
// unit, then 0xFFFF units to the end of the slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/fs.h"

// True when the slot is a long-name slot (attribute exactly 0x0F).
bool slot_is_long_name(const uint8_t *slot);

// Slots a set needs for name16 (0-terminated): the smallest power of two
// holding its ceil(length / 13) long-name slots plus the short entry. 1..13
// characters take 2, 14..39 take 4, 40..90 take 8; an empty or null name 1.
// Callers refuse a count above 8 with INVALID_NAME.
uint32_t lfn_slot_count(const uint16_t *name16);

// Turns n slots into the set of name16. Slot n-1 must already be a short
// entry; when its name field is blank it gets the hashed short name of
// name16, otherwise it keeps its name. Slots not needed for the name get
// 0xE5 in byte 0 and keep their other bytes. INVALID_PARAM for n < 2 or a
// null buffer; INVALID_NAME when name16 has more than 90 units, does not
// fit in n - 1 long-name slots, or holds a surrogate that is not half of a
// pair (nothing is written then).
fs_result entry_set_build(uint8_t *slots, uint32_t n, const uint16_t *name16);

// Reads the long name of an n-slot set into dst16, which holds capacity + 1
// units (callers pass a zeroed 91-unit buffer and capacity 90); characters
// beyond capacity are dropped and the name is 0-terminated. A lone short
// entry (n 1) gives the name it shows (short_entry_shown_name). Deleted slots and slots with byte 0
// of 0x00 are skipped. INVALID_PARAM when the set is malformed (n 0, a lone
// long-name slot, a long-name slot last, a short entry before the last
// slot); INVALID_NAME when a long-name slot carries the wrong ordinal for
// its position or the wrong checksum, which is how stale slots left by
// another system show.
fs_result entry_set_name(const uint8_t *slots, uint32_t n, uint16_t *dst16, size_t capacity);
