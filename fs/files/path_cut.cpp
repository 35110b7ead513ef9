#include "fs/files/path_cut.h"

#include <cstring>

#include "fs/files/utf8.h"

bool path_is_root(const char *path)
{
    if (!path)
        return false;
    if (path_is_separator(path[0]))
        path++;
    return path[0] == '\0';
}

size_t path_component_cut(const char *component, size_t len)
{
    // The limit counts UTF-16 units, as the card stores them. A separator is
    // no UTF-8 continuation byte, so no character runs past the component.
    size_t kept = 0, units = 0;
    while (kept < len) {
        size_t bytes = 0;
        const uint32_t cp = utf8_decode(component + kept, &bytes);
        const size_t need = cp != UTF8_INVALID && cp > 0xFFFF ? 2 : 1;
        if (units + need > NAME_MAX_CHARS)
            break;
        units += need;
        kept += bytes;
    }
    return kept;
}

fs_result path_begin(path_cursor *cur, const char *path)
{
    if (!cur || !path)
        return FS_INVALID_PARAM;
    cur->next = path_is_separator(path[0]) ? path + 1 : path;
    return FS_SUCCESS;
}

fs_result path_next_component(path_cursor *cur, char *out, bool *is_last)
{
    if (!cur || !out || !is_last)
        return FS_INVALID_PARAM;
    const char *start = cur->next;
    if (!start || *start == '\0') {
        out[0] = '\0';
        *is_last = true;
        cur->next = nullptr;
        return FS_SUCCESS;
    }
    const char *end = std::strchr(start, '/');
    if (!end)
        end = std::strchr(start, '\\');
    size_t len = end ? static_cast<size_t>(end - start) : std::strlen(start);
    size_t kept = path_component_cut(start, len);
    std::memcpy(out, start, kept);
    out[kept] = '\0';
    if (!end || end[1] == '\0') {
        *is_last = true;
        cur->next = nullptr;
    } else {
        *is_last = false;
        cur->next = end + 1;
    }
    return FS_SUCCESS;
}
