/*
 * Checks long names, converts them between UTF-8 text and UTF-16 units, and compares them. The
 * functions share no state and write only into buffers the caller passes. Decoding and encoding of
 * UTF-8 is left to the utf8 helpers, while surrogate pairs are built and taken apart here. A
 * comparison without case walks both names one character at a time on keys from fold_key.
 */
#include "fs/files/names.h"

#include <cstring>

#include "fs/files/upcase.h"
#include "fs/files/utf8.h"

namespace {

bool is_forbidden(char c)
{
    // strchr also matches the terminating NUL, so '\0' would count as forbidden; name_validate
    // stops at strlen and passes none.
    return std::strchr("\"*/:<>?\\|", c) != nullptr;
}

constexpr uint16_t SURROGATE_HIGH = 0xD800;
constexpr uint16_t SURROGATE_LOW = 0xDC00;
constexpr uint16_t SURROGATE_END = 0xE000;

bool is_high_surrogate(uint16_t u) { return u >= SURROGATE_HIGH && u < SURROGATE_LOW; }
bool is_low_surrogate(uint16_t u) { return u >= SURROGATE_LOW && u < SURROGATE_END; }

// What nocase compares for the character at s; *len gets its bytes. ASCII
// letters fold to small ones as they always have, others to capitals; a
// byte of no valid character gets a key of its own beyond every code point.
uint32_t fold_key(const char *s, size_t *len)
{
    const uint32_t cp = utf8_decode(s, len);
    if (cp == UTF8_INVALID)
        return UNICODE_MAX + 1 + static_cast<unsigned char>(*s);
    if (cp >= 'A' && cp <= 'Z')
        return cp - 'A' + 'a';
    return cp < 0x80 ? cp : name_upcase(cp);
}

} // namespace

fs_result name_validate(const char *name)
{
    if (!name)
        return FS_INVALID_PARAM;
    size_t len = std::strlen(name);
    if (len == 0)
        return FS_INVALID_NAME;
    if (name[0] == ' ' || name[len - 1] == ' ')
        return FS_INVALID_NAME;
    // Where char is signed, a byte such as 0xC3 would be negative and fall below 0x20 without the
    // cast.
    for (size_t i = 0; i < len; i++)
        if (static_cast<unsigned char>(name[i]) < 0x20 || is_forbidden(name[i]))
            return FS_INVALID_NAME;
    // The card stores UTF-16: text that is not UTF-8 has no units to store.
    if (utf8_first_invalid(name))
        return FS_INVALID_NAME;
    return FS_SUCCESS;
}

long fs_utf8_invalid_at(const char *text)
{
    const char *bad = text ? utf8_first_invalid(text) : nullptr;
    return bad ? long(bad - text) : -1;
}

size_t name_to_utf16(uint16_t *dst, size_t capacity, const char *src)
{
    if (!dst || !src)
        return 0;
    size_t units = 0;
    for (size_t len = 0; *src; src += len) {
        const uint32_t cp = utf8_decode(src, &len);
        if (cp == UTF8_INVALID)
            return 0;
        if (cp < 0x10000) {
            if (units + 1 > capacity)
                return 0; // the name is too long
            dst[units++] = uint16_t(cp);
        } else {
            if (units + 2 > capacity)
                return 0;
            // U+1F600 less 0x10000 is 0xF600: its top ten bits, 0x3D, give 0xD83D and its low ten,
            // 0x200, give 0xDE00.
            dst[units++] = uint16_t(SURROGATE_HIGH + ((cp - 0x10000) >> 10));
            dst[units++] = uint16_t(SURROGATE_LOW + ((cp - 0x10000) & 0x3FF));
        }
    }
    return units;
}

bool name_from_utf16(char *dst, size_t capacity, const uint16_t *src)
{
    if (!dst || !src)
        return false;
    size_t used = 0;
    for (size_t i = 0; src[i] != 0; i++) {
        uint32_t cp = src[i];
        // Reading src[i + 1] stays inside the text: src[i] is not 0, so the next unit is at worst
        // the terminator, which is no low surrogate.
        if (is_high_surrogate(src[i]) && is_low_surrogate(src[i + 1])) {
            cp = 0x10000 + (uint32_t(src[i] - SURROGATE_HIGH) << 10) + (src[i + 1] - SURROGATE_LOW);
            i++;
        } else if (is_high_surrogate(src[i]) || is_low_surrogate(src[i])) {
            return false;
        }
        char bytes[4];
        const size_t n = utf8_encode(cp, bytes);
        if (used + n > capacity)
            break;
        std::memcpy(dst + used, bytes, n);
        used += n;
    }
    return true;
}

int name_compare(const char *a, const char *b, bool nocase)
{
    if (!a || !b)
        return (a ? 1 : 0) - (b ? 1 : 0);
    if (!nocase) {
        const int c = std::strcmp(a, b);
        // strcmp promises only a sign, so its result is brought to -1, 0 or 1.
        return (c > 0) - (c < 0);
    }
    for (;;) {
        size_t len_a = 0, len_b = 0;
        const uint32_t ka = fold_key(a, &len_a);
        const uint32_t kb = fold_key(b, &len_b);
        // The end of a name has key 0, below any other, so "ab" sorts before "abc".
        if (ka != kb)
            return ka < kb ? -1 : 1;
        if (ka == 0)
            return 0;
        // Each side moves by its own length, as characters with equal keys may differ in byte
        // count.
        a += len_a;
        b += len_b;
    }
}

void name_lower(uint16_t *s, size_t len)
{
    // 0xC0 becomes 0xE0; 0xD7 is left out because adding 0x20 would turn × into ÷.
    for (size_t i = 0; s && i < len; i++)
        if ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 0xC0 && s[i] <= 0xDE && s[i] != 0xD7))
            s[i] = uint16_t(s[i] + 0x20);
}

void name_rtrim(char *s)
{
    if (!s)
        return;
    // A name of spaces alone ends up empty.
    for (size_t len = std::strlen(s); len > 0 && s[len - 1] == ' '; len--)
        s[len - 1] = '\0';
}
