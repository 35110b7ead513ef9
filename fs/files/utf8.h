// UTF-8, the form in which the library takes and gives names, one character
// at a time. Internal.
#pragma once

#include <cstddef>
#include <cstdint>

// What utf8_decode gives for a byte that starts no valid character.
constexpr uint32_t UTF8_INVALID = 0xFFFFFFFF;
// The largest code point; above it, and at the surrogates, UTF-16 has no units.
constexpr uint32_t UNICODE_MAX = 0x10FFFF;

// The character starting at s, a NUL-terminated text, and in *len the bytes
// it takes. A byte that starts no valid character gives UTF8_INVALID with
// *len 1: a stray continuation byte, a lead byte 0xC0, 0xC1 or 0xF5..0xFF,
// an overlong form, a surrogate (U+D800..U+DFFF) encoded as UTF-8, a code
// point above U+10FFFF, or a sequence that a NUL or another byte cuts short.
// Never reads past the NUL. At the NUL itself: 0 with *len 0.
uint32_t utf8_decode(const char *s, size_t *len);

// Writes code point cp (at most U+10FFFF, no surrogate) as 1 to 4 bytes into
// out, without a terminator; returns the byte count, 0 for a code point that
// has no UTF-8 form.
size_t utf8_encode(uint32_t cp, char *out);

// The first byte of s (NUL-terminated) that starts no valid character, or
// null when all of s is valid UTF-8.
const char *utf8_first_invalid(const char *s);
