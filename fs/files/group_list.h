// The list of a file's groups: the first cluster of each, in chain order, in
// one block of the scratch pool. A block holds 8192 bytes, so a list holds at
// most 2048 entries; a growth beyond that fails with NOMEM. Internal.
#pragma once
#include "fs/fs.h"

constexpr uint32_t GROUP_LIST_MAX = 2048;

// Appends a cluster; a full list grows to the next power of two of at least
// twice its count (8 when empty).
fs_result group_list_push(group_list *list, uint32_t cluster);
// Raises the capacity to the next power of two of at least n (8 for 0);
// never lowers it.
fs_result group_list_reserve(group_list *list, uint32_t n);
// Empties the list and gives its block back to the pool.
void group_list_clear(group_list *list);
