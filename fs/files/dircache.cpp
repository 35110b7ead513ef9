// The pool of directory caches: up to a fixed number, each allocated when
// first needed, moved between a free ring and an in-use ring.
#include "fs/files/dircache.h"

#include <cstdlib>
#include <new>

namespace {

// Works on either ring, but head must be that of the ring c is on: when c is the oldest, the head
// moves to its successor, and when c is alone the ring becomes empty.
void ring_unlink(fs_dircache **head, fs_dircache *c)
{
    if (c->next == c) {
        *head = nullptr;
    } else {
        c->prev->next = c->next;
        c->next->prev = c->prev;
        if (*head == c)
            *head = c->next;
    }
    c->next = c->prev = nullptr;
}

// Inserted as the tail: the head stays the oldest.
void ring_append(fs_dircache **head, fs_dircache *c)
{
    if (!*head) {
        c->next = c->prev = c;
        *head = c;
        return;
    }
    // In a closed ring the head's prev is the tail, so appending needs no walk.
    fs_dircache *tail = (*head)->prev;
    c->prev = tail;
    c->next = *head;
    tail->next = c;
    (*head)->prev = c;
}

} // namespace

void dircache_pool_init(fs_dircache_pool *pool) { *pool = fs_dircache_pool{}; }

namespace {

void free_ring(fs_dircache *head)
{
    if (!head)
        return;
    fs_dircache *c = head;
    do {
        // Read before the free, since the link lies inside the block being released.
        fs_dircache *next = c->next;
        // The cache was built by placement new in a malloc block, so it is destroyed and freed in
        // two steps.
        c->~fs_dircache();
        free(c);
        c = next;
    } while (c != head);
}

} // namespace

void dircache_pool_destroy(fs_dircache_pool *pool)
{
    free_ring(pool->free_head);
    free_ring(pool->used_head);
    dircache_pool_init(pool);
}

fs_dircache *dircache_take(fs_dircache_pool *pool)
{
    fs_dircache *c = nullptr;
    // Never-used caches go first, as when the whole set was made at once.
    if (pool->allocated < DIRCACHE_POOL_SIZE) {
        // A refused malloc leaves allocated unchanged, so this call falls back to the free ring
        // and a later one tries the heap again.
        if (void *block = malloc(sizeof(fs_dircache))) {
            c = new (block) fs_dircache;
            pool->allocated++;
        }
    }
    if (!c && pool->free_head) {
        c = pool->free_head;
        ring_unlink(&pool->free_head, c);
    }
    if (!c)
        return nullptr;
    // Old records stay in the array; count 0 is what hides them.
    c->scan_end = c->placeholders = c->count = 0;
    c->in_use = true;
    ring_append(&pool->used_head, c);
    return c;
}

bool dircache_pool_full(const fs_dircache_pool *pool)
{
    return pool->allocated == DIRCACHE_POOL_SIZE && !pool->free_head;
}

void dircache_release(fs_dircache_pool *pool, fs_dircache *cache)
{
    // Testing allocated first lets a release that follows dircache_pool_destroy return without
    // reading the freed cache. A second release stops at in_use.
    if (pool->allocated == 0 || !cache || !cache->in_use)
        return;
    ring_unlink(&pool->used_head, cache);
    cache->in_use = false;
    ring_append(&pool->free_head, cache);
}

void dircache_note_size(fs_dircache_pool *pool, uint32_t entry_cluster, uint32_t entry_offset, uint32_t size)
{
    // Free caches are skipped because dircache_take empties them before reuse.
    fs_dircache *head = pool->used_head;
    if (!head)
        return;
    fs_dircache *c = head;
    do {
        for (uint32_t i = 0; i < c->count; i++) {
            fs_dirent &d = c->records[i];
            if (d.entry_cluster == entry_cluster && d.entry_offset == entry_offset && d.attr != 0)
                d.size = size;
        }
        c = c->next;
    } while (c != head);
}

fs_result dircache_append(fs_dircache *cache, const fs_dirent *record)
{
    if (cache->count >= DIRCACHE_RECORDS)
        return FS_NOMEM;
    cache->records[cache->count++] = *record;
    // The end only moves forward: a record at set offset 64 raises 64 to 96, but leaves 128 alone.
    if (record->set_offset + 32 > cache->scan_end)
        cache->scan_end = record->set_offset + 32;
    return FS_SUCCESS;
}
