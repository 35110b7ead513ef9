#include "fs/files/names.h"

#include <cstring>

namespace {

bool is_forbidden(char c)
{
    return std::strchr("\"*/:<>?\\|", c) != nullptr;
}

unsigned char fold(unsigned char c, bool nocase)
{
    return (nocase && c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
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
    // Tested as signed char: every byte 0x80..0xFF is negative and fails,
    // while 0x7F is allowed.
    for (size_t i = 0; i < len; i++)
        if (static_cast<signed char>(name[i]) < 0x20)
            return FS_INVALID_NAME;
    for (size_t i = 0; i < len; i++)
        if (is_forbidden(name[i]))
            return FS_INVALID_NAME;
    return FS_SUCCESS;
}

size_t name_to_utf16(uint16_t *dst, size_t capacity, const char *src)
{
    if (!dst || !src)
        return 0;
    for (size_t i = 0; i < capacity; i++) {
        auto byte = static_cast<unsigned char>(src[i]);
        if (byte == 0)
            return i;
        if (byte & 0x80)
            return 0;
        dst[i] = byte;
    }
    // Exactly capacity characters fit; one more means the name is too long.
    return src[capacity] == 0 ? capacity : 0;
}

void name_from_utf16(char *dst, size_t capacity, const uint16_t *src)
{
    if (!dst || !src)
        return;
    for (size_t i = 0; i < capacity && src[i] != 0; i++)
        dst[i] = (src[i] >= 0x20 && src[i] <= 0x7F) ? static_cast<char>(src[i]) : '_';
}

int name_compare(const char *a, const char *b, bool nocase)
{
    if (!a || !b)
        return (a ? 1 : 0) - (b ? 1 : 0);
    for (size_t i = 0;; i++) {
        unsigned char ca = fold(static_cast<unsigned char>(a[i]), nocase);
        unsigned char cb = fold(static_cast<unsigned char>(b[i]), nocase);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            return 0;
    }
}

void name_lower(char *s, size_t len)
{
    for (size_t i = 0; s && i < len; i++)
        s[i] = static_cast<char>(fold(static_cast<unsigned char>(s[i]), true));
}

void name_rtrim(char *s)
{
    if (!s)
        return;
    for (size_t len = std::strlen(s); len > 0 && s[len - 1] == ' '; len--)
        s[len - 1] = '\0';
}
