// Long names as 8-bit text and as the UTF-16 units stored on the card:
// which names are acceptable, widening and narrowing, comparison. Internal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/fs.h"

// SUCCESS for a name that a new or renamed entry may carry: not empty, no
// space first or last, every byte in 0x20..0x7F and none of " * / : < > ? \ |.
// Dots are allowed anywhere, so "." and ".." pass. INVALID_PARAM for null,
// INVALID_NAME otherwise.
fs_result name_validate(const char *name);

// Widens src into dst, one unit per byte, writing at most capacity units and
// no terminator. Returns the number of units written; 0 when src is empty or
// null, holds a byte 0x80..0xFF, or does not end within capacity bytes.
// Callers pass a zeroed buffer of capacity + 1 units.
size_t name_to_utf16(uint16_t *dst, size_t capacity, const char *src);

// Narrows src up to its 0 unit or until capacity bytes are written, writing
// no terminator. Units outside 0x20..0x7F become '_': names are 7-bit here.
void name_from_utf16(char *dst, size_t capacity, const uint16_t *src);

// 0 when equal; otherwise the sign of the first differing byte, as strcmp.
// nocase folds only A..Z onto a..z. A null name sorts before any other.
int name_compare(const char *a, const char *b, bool nocase);

// Folds A..Z onto a..z in the first len bytes of s, in place, as
// name_compare's nocase does; every other byte stays.
void name_lower(char *s, size_t len);

// Replaces trailing spaces with NULs in place.
void name_rtrim(char *s);
