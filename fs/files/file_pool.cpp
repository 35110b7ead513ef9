// The pool of parked records: one heap block of slots on two rings, the free
// list (first in, first out) and the parked list (most recent first).
#include "fs/files/file_pool.h"

#include <cstddef>
#include <cstdlib>

namespace {

// Payloads hold pointers: every slot and payload starts on the strictest
// alignment the heap gives.
constexpr size_t SLOT_ALIGN = alignof(std::max_align_t);

// Dividing before multiplying also works for an align that is not a power of two: 40 bytes at
// align 16 give 55 / 16 = 3, so 48.
constexpr size_t round_up(size_t n, size_t align) { return (n + align - 1) / align * align; }

constexpr size_t PAYLOAD_OFFSET = round_up(sizeof(fs_file_slot), SLOT_ALIGN);

// The slot must be on a ring, since its list pointer is followed to reach the head. Removing the
// head passes that role to the next slot.
void ring_unlink(fs_file_slot *slot)
{
    fs_file_slot **head = slot->list;
    if (slot->next == slot)
        *head = nullptr;
    else {
        slot->prev->next = slot->next;
        slot->next->prev = slot->prev;
        if (*head == slot)
            *head = slot->next;
    }
    // A null list marks the slot as on neither ring, which park and release test before unlinking.
    slot->next = slot->prev = slot;
    slot->list = nullptr;
}

// Inserts before the head: the slot becomes the ring's tail.
void ring_append(fs_file_slot **head, fs_file_slot *slot)
{
    // The slot keeps the address of the head field inside the pool, so a pool that has been set up
    // must stay where it is in memory.
    slot->list = head;
    if (!*head) {
        slot->next = slot->prev = slot;
        *head = slot;
        return;
    }
    fs_file_slot *first = *head;
    slot->next = first;
    slot->prev = first->prev;
    first->prev->next = slot;
    first->prev = slot;
}

void ring_push_front(fs_file_slot **head, fs_file_slot *slot)
{
    // The ring's tail sits just before its head, so pointing the head at the appended slot makes
    // it the front without relinking.
    ring_append(head, slot);
    *head = slot;
}

// Needs a parked slot. Parking pushes at the front, so the head's prev is the record parked
// longest ago.
void evict_oldest(fs_file_pool *pool) { file_pool_release(pool, pool->parked_head->prev); }

} // namespace

void file_pool_init(fs_file_pool *pool) { *pool = fs_file_pool{}; }

bool file_pool_ready(const fs_file_pool *pool) { return pool->storage != nullptr; }

bool file_pool_setup(fs_file_pool *pool, size_t payload_size, uint32_t count,
                     void (*on_evict)(fs_file_slot *slot))
{
    file_pool_destroy(pool);
    if (payload_size == 0 || count == 0)
        return false;
    const size_t slot_size = round_up(PAYLOAD_OFFSET + payload_size, SLOT_ALIGN);
    // Keeps count * slot_size within size_t, and with it the slot offsets computed below.
    if (slot_size > SIZE_MAX / count)
        return false;
    // Zeroed: an all-zero payload is a closed record.
    auto *storage = static_cast<unsigned char *>(calloc(count, slot_size));
    if (!storage)
        return false;
    pool->storage = storage;
    for (uint32_t i = 0; i < count; i++) {
        auto *slot = reinterpret_cast<fs_file_slot *>(storage + size_t(i) * slot_size);
        ring_append(&pool->free_head, slot);
    }
    pool->free_count = count;
    pool->on_evict = on_evict;
    return true;
}

void file_pool_destroy(fs_file_pool *pool)
{
    // The hook is handed slots inside the storage, so records are evicted before it is freed.
    file_pool_close_all(pool);
    free(pool->storage);
    *pool = fs_file_pool{};
}

void file_pool_close_all(fs_file_pool *pool)
{
    while (pool->parked_head)
        evict_oldest(pool);
}

fs_file_slot *file_pool_find(fs_file_pool *pool, uint32_t key_cluster, uint32_t key_offset)
{
    fs_file_slot *slot = pool->parked_head;
    if (!slot)
        return nullptr;
    do {
        if (slot->key_cluster == key_cluster && slot->key_offset == key_offset)
            return slot;
        slot = slot->next;
    } while (slot != pool->parked_head);
    return nullptr;
}

fs_file_slot *file_pool_take(fs_file_pool *pool)
{
    while (pool->free_count == 0 && pool->parked_head)
        evict_oldest(pool);
    // Null only when the pool has no slots at all, as before setup.
    return pool->free_head;
}

void file_pool_park(fs_file_pool *pool, fs_file_slot *slot, uint32_t key_cluster, uint32_t key_offset)
{
    slot->key_cluster = key_cluster;
    slot->key_offset = key_offset;
    // Must precede the unlink, which clears list. Parking an already parked slot moves it to the
    // front and leaves free_count alone.
    if (slot->list == &pool->free_head)
        pool->free_count--;
    if (slot->list)
        ring_unlink(slot);
    ring_push_front(&pool->parked_head, slot);
}

void file_pool_release(fs_file_pool *pool, fs_file_slot *slot)
{
    if (slot->list == &pool->free_head)
        return;
    // Runs before the slot joins the free ring, from which file_pool_take could hand it out again.
    if (pool->on_evict)
        pool->on_evict(slot);
    if (slot->list)
        ring_unlink(slot);
    ring_append(&pool->free_head, slot);
    pool->free_count++;
}

bool file_pool_evict_oldest_where(fs_file_pool *pool, bool (*wanted)(const fs_file_slot *slot))
{
    if (!pool->parked_head)
        return false;
    fs_file_slot *slot = pool->parked_head->prev;
    for (;;) {
        if (wanted(slot)) {
            file_pool_release(pool, slot);
            return true;
        }
        // Checked after wanted has seen the slot, so the head, the newest record, is tested too
        // before the walk gives up.
        if (slot == pool->parked_head)
            return false;
        slot = slot->prev;
    }
}

void file_pool_trim(fs_file_pool *pool, uint32_t n)
{
    while (pool->free_count < n && pool->parked_head)
        evict_oldest(pool);
}

void *file_pool_payload(fs_file_slot *slot) { return reinterpret_cast<unsigned char *>(slot) + PAYLOAD_OFFSET; }
