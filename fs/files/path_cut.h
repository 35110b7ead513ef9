// Cutting a path into components, left to right, for the walk from the root
// to the directory that holds a path's last component. Internal.
//
// Rules:
//  - Slash and backslash are separators. One leading separator is skipped;
//    a second one makes the first component empty.
//  - A component ends at the next slash when the rest of the path holds a
//    slash at all, and only otherwise at the next backslash, so in "a\b/c"
//    the first component is "a\b" and in "a\b\c" it is "a".
//  - A component longer than 90 UTF-16 units is INVALID_NAME. It is never
//    shortened: two long names sharing their first 90 units would then
//    name one file.
//  - A component is the last when it reaches the end of the path or its
//    separator is followed by the end: a trailing separator is ignored.
//  - The empty path and a single separator denote the root: their only
//    component is empty and last.
//  - Components are not interpreted. "." and ".." are names like any other,
//    and a doubled separator yields an empty component, which no lookup finds.
//
// Usage:
//     path_cursor cur;
//     if (path_begin(&cur, path) != FS_SUCCESS) ...
//     char name[PATH_COMPONENT_SIZE];
//     bool last = false;
//     while (path_next_component(&cur, name, &last) == FS_SUCCESS && !last)
//         ... descend into name ...
//     ... name is the last component, looked up in the current directory ...
#pragma once

#include <cstddef>

#include "fs/files/entry.h"
#include "fs/fs.h"

// A component buffer: 90 UTF-16 units as UTF-8 and a NUL.
constexpr size_t PATH_COMPONENT_SIZE = NAME_UTF8_SIZE;

struct path_cursor {
    const char *next = nullptr; // first byte of the next component; null once the last was cut
};

inline bool path_is_separator(char c) { return c == '/' || c == '\\'; }

// True for the empty path and a path of a single separator.
bool path_is_root(const char *path);

// The UTF-16 units of the first len bytes of component, as the card would
// store them. A byte that starts no valid character counts as one unit of
// its own.
size_t path_component_units(const char *component, size_t len);

// Places the cursor on the first component, past one leading separator.
// INVALID_PARAM for a null cursor or path.
fs_result path_begin(path_cursor *cur, const char *path);

// Cuts the next component into out (PATH_COMPONENT_SIZE bytes, NUL
// terminated) and moves the cursor past it and its separator; *is_last tells
// whether it ends the path. After the last component every further call
// gives an empty last component. INVALID_PARAM for a null argument;
// INVALID_NAME for a component longer than a name may be, which leaves out
// empty and the cursor where it was.
fs_result path_next_component(path_cursor *cur, char *out, bool *is_last);
