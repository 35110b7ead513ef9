/*
 * Keeps a growable array of cluster numbers, held in a pool block up to GROUP_LIST_POOL_MAX
 * entries and on the heap beyond that. Push and reserve round the wanted capacity up to a power of
 * two and share one growth routine, which never shrinks the list. The capacity alone tells which
 * allocator owns the array, so growing and clearing both test it.
 */
#include "fs/files/group_list.h"

#include "fs/device/pool.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t GROUP_LIST_FIRST_CAPACITY = 8;

uint64_t next_power_of_two(uint64_t n)
{
    uint64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

fs_result group_list_grow(group_list *list, uint64_t capacity)
{
    if (capacity <= list->capacity)
        return FS_SUCCESS;
    if (capacity > GROUP_LIST_MAX)
        return FS_NOMEM;
    const size_t bytes = size_t(capacity) * sizeof(uint32_t);
    void *items;
    if (capacity <= GROUP_LIST_POOL_MAX) {
        items = pool_realloc(list->items, bytes);
    } else if (list->capacity > GROUP_LIST_POOL_MAX) {
        // This tests the old capacity: the array is already on the heap, so realloc may take it.
        items = realloc(list->items, bytes);
    } else {
        // Past one pool block: the list moves to the heap.
        items = malloc(bytes);
        if (items && list->items) {
            memcpy(items, list->items, size_t(list->count) * sizeof(uint32_t));
            pool_free(list->items);
        }
    }
    if (!items)
        return FS_NOMEM;
    list->items = static_cast<uint32_t *>(items);
    list->capacity = uint32_t(capacity);
    return FS_SUCCESS;
}

} // namespace

fs_result group_list_push(group_list *list, uint32_t cluster)
{
    if (list->count == list->capacity) {
        // Doubling in 64 bits cannot wrap. A full list of 8 grows to 16, an empty one starts at 8.
        uint64_t want = list->count == 0 ? GROUP_LIST_FIRST_CAPACITY : 2 * uint64_t(list->count);
        fs_result r = group_list_grow(list, next_power_of_two(want));
        if (r != FS_SUCCESS)
            return r;
    }
    list->items[list->count++] = cluster;
    return FS_SUCCESS;
}

fs_result group_list_reserve(group_list *list, uint32_t n)
{
    uint64_t want = n == 0 ? GROUP_LIST_FIRST_CAPACITY : next_power_of_two(n);
    return group_list_grow(list, want);
}

void group_list_clear(group_list *list)
{
    if (list->items && list->capacity > GROUP_LIST_POOL_MAX)
        free(list->items);
    else if (list->items)
        pool_free(list->items);
    *list = group_list{};
}
