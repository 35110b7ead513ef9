// Long names as UTF-8 text and as the UTF-16 units stored on the card:
// which names are acceptable, widening and narrowing, comparison. Internal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/fs.h"

// SUCCESS for a name that a new or renamed entry may carry: not empty, no
// space first or last, no byte below 0x20, none of " * / : < > ? \ |, and
// valid UTF-8 throughout (no overlong form, no surrogate, nothing above
// U+10FFFF, no cut sequence). Dots are allowed anywhere, so "." and ".."
// pass. INVALID_PARAM for null, INVALID_NAME otherwise.
fs_result name_validate(const char *name);

// Widens the UTF-8 text src into UTF-16 units in dst (a character above
// U+FFFF takes a surrogate pair), writing at most capacity units and no
// terminator. Returns the number of units written; 0 when src is empty or
// null, is not valid UTF-8, or needs more than capacity units (the units
// before the failure are written). Callers pass a zeroed buffer of
// capacity + 1 units.
size_t name_to_utf16(uint16_t *dst, size_t capacity, const char *src);

// Narrows src up to its 0 unit into UTF-8 in dst, writing at most capacity
// bytes (never part of a character) and no terminator. false when src holds
// a surrogate that is not half of a pair: such units have no UTF-8, and no
// made-up spelling stands in for them.
bool name_from_utf16(char *dst, size_t capacity, const uint16_t *src);

// 0 when equal; otherwise the sign of the first difference. Exact compares
// bytes, as strcmp. nocase compares characters folded as name_upcase does
// beyond ASCII and A..Z onto a..z within it, so ASCII orders as it always
// has; a byte that starts no valid UTF-8 character matches only itself. A
// null name sorts before any other.
int name_compare(const char *a, const char *b, bool nocase);

// Folds the capitals of the first len units of s onto their small letters,
// in place: A..Z and the Latin-1 capitals À..Þ (not the ×), which are the
// capitals a short name's code page holds. Every other unit stays.
void name_lower(uint16_t *s, size_t len);

// Replaces trailing spaces with NULs in place.
void name_rtrim(char *s);
