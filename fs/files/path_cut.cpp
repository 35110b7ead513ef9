/*
 * Splits a path into components by scanning the string alone, with no volume access and no
 * allocation. path_begin places a cursor that points into the caller's path, so that text must
 * outlive it, and path_next_component copies out one component per call. fs_path_overlong_at makes
 * the same cuts and the same length check without copying, to find where a component is too long.
 */
#include "fs/files/path_cut.h"

#include <cstring>

#include "fs/files/utf8.h"

namespace {

// Where the component starting at start ends: at the next slash when the
// rest holds one, else at the next backslash; null when it runs to the end.
const char *component_end(const char *start)
{
    // The choice is made afresh for each component: "a/b\c" gives "a", then, with no slash left,
    // "b" and "c".
    const char *end = std::strchr(start, '/');
    return end ? end : std::strchr(start, '\\');
}

size_t component_length(const char *start, const char *end)
{
    return end ? static_cast<size_t>(end - start) : std::strlen(start);
}

} // namespace

bool path_is_root(const char *path)
{
    if (!path)
        return false;
    if (path_is_separator(path[0]))
        path++;
    return path[0] == '\0';
}

size_t path_component_units(const char *component, size_t len)
{
    // A separator is no UTF-8 continuation byte, so no character runs past
    // the component.
    size_t seen = 0, units = 0;
    while (seen < len) {
        size_t bytes = 0;
        const uint32_t cp = utf8_decode(component + seen, &bytes);
        units += cp != UTF8_INVALID && cp > 0xFFFF ? 2 : 1;
        // A step of at least one byte keeps the loop moving.
        seen += bytes != 0 ? bytes : 1;
    }
    return units;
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
    out[0] = '\0';
    if (!start || *start == '\0') {
        *is_last = true;
        cur->next = nullptr;
        return FS_SUCCESS;
    }
    const char *end = component_end(start);
    const size_t len = component_length(start, end);
    // Checked before the copy and before the cursor moves. One unit stands for at most three bytes
    // of valid UTF-8, so the limit on units bounds the bytes too.
    if (path_component_units(start, len) > NAME_MAX_CHARS)
        return FS_INVALID_NAME;
    std::memcpy(out, start, len);
    out[len] = '\0';
    // end points at a separator, so end[1] is at worst the path's NUL.
    if (!end || end[1] == '\0') {
        *is_last = true;
        cur->next = nullptr;
    } else {
        *is_last = false;
        cur->next = end + 1;
    }
    return FS_SUCCESS;
}

long fs_path_overlong_at(const char *path, size_t *bytes, size_t *units)
{
    path_cursor cur;
    if (path_begin(&cur, path) != FS_SUCCESS)
        return -1;
    for (const char *start = cur.next; *start;) {
        const char *end = component_end(start);
        const size_t len = component_length(start, end);
        const size_t n = path_component_units(start, len);
        if (n > NAME_MAX_CHARS) {
            // Both outputs are optional and are written only when an overlong component is found.
            if (bytes)
                *bytes = len;
            if (units)
                *units = n;
            // Counted from path, not from the cursor, so a skipped leading separator is included.
            return long(start - path);
        }
        if (!end)
            break;
        start = end + 1;
    }
    return -1;
}
