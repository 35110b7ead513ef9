/*
 * Converts between UTF-8 bytes and code points, one character per call and without shared state.
 * The decoder picks the sequence length from the lead byte, gathers six bits from each
 * continuation byte, then checks the finished value. utf8_first_invalid walks a text by the
 * lengths the decoder reports.
 */
#include "fs/files/utf8.h"

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

} // namespace

uint32_t utf8_decode(const char *s, size_t *len)
{
    // Plain char may be signed, which would make bytes from 0x80 up compare as negative.
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    *len = 1;
    if (p[0] == 0) {
        *len = 0;
        return 0;
    }
    if (p[0] < 0x80)
        return p[0];
    size_t need;
    uint32_t cp, least;
    // least is the smallest value that needs this length. The bytes C3 A9 give 0x03, then 0x03 <<
    // 6 | 0x29 = 0xE9.
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        need = 1, cp = p[0] & 0x1F, least = 0x80;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        need = 2, cp = p[0] & 0x0F, least = 0x800;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        need = 3, cp = p[0] & 0x07, least = 0x10000;
    } else {
        return UTF8_INVALID; // a continuation byte, or a lead byte no valid character has
    }
    // A NUL is no continuation byte, so the loop stops at the end of s.
    for (size_t i = 1; i <= need; i++) {
        if (!is_continuation(p[i]))
            return UTF8_INVALID;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    // The lead byte alone can't rule these out: E0 80 80 yields 0, below 0x800, and F4 90 80 80
    // yields 0x110000. *len is still 1 here.
    if (cp < least || cp > UNICODE_MAX || is_surrogate(cp))
        return UTF8_INVALID;
    *len = need + 1;
    return cp;
}

size_t utf8_encode(uint32_t cp, char *out)
{
    auto *o = reinterpret_cast<unsigned char *>(out);
    if (cp < 0x80) {
        o[0] = uint8_t(cp);
        return 1;
    }
    if (cp < 0x800) {
        o[0] = uint8_t(0xC0 | cp >> 6);
        o[1] = uint8_t(0x80 | (cp & 0x3F));
        return 2;
    }
    if (is_surrogate(cp) || cp > UNICODE_MAX)
        return 0;
    if (cp < 0x10000) {
        // U+20AC becomes E2 82 AC.
        o[0] = uint8_t(0xE0 | cp >> 12);
        o[1] = uint8_t(0x80 | (cp >> 6 & 0x3F));
        o[2] = uint8_t(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = uint8_t(0xF0 | cp >> 18);
    o[1] = uint8_t(0x80 | (cp >> 12 & 0x3F));
    o[2] = uint8_t(0x80 | (cp >> 6 & 0x3F));
    o[3] = uint8_t(0x80 | (cp & 0x3F));
    return 4;
}

const char *utf8_first_invalid(const char *s)
{
    for (size_t len = 0; *s; s += len)
        if (utf8_decode(s, &len) == UTF8_INVALID)
            return s;
    return nullptr;
}
