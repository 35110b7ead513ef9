// The list of a file's groups: the first cluster of each, in chain order.
// Up to 2048 entries it lives in one block of the scratch pool (8192 bytes);
// a longer file's list moves to the heap, up to the most groups any file can
// have (4 GiB in 512-byte groups). Internal.
#pragma once
#include "fs/fs.h"

constexpr uint32_t GROUP_LIST_POOL_MAX = 2048;
constexpr uint32_t GROUP_LIST_MAX = uint32_t((uint64_t(1) << 32) / 512);

// Appends a cluster; a full list grows to the next power of two of at least
// twice its count (8 when empty).
fs_result group_list_push(group_list *list, uint32_t cluster);
// Raises the capacity to the next power of two of at least n (8 for 0);
// never lowers it.
fs_result group_list_reserve(group_list *list, uint32_t n);
// Empties the list and gives its block back to the pool.
void group_list_clear(group_list *list);
