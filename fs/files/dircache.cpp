// The pool of directory caches: a fixed set in one heap block, moved between
// a free ring and an in-use ring.
#include "fs/files/dircache.h"

#include <cstdlib>
#include <new>

namespace {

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
    fs_dircache *tail = (*head)->prev;
    c->prev = tail;
    c->next = *head;
    tail->next = c;
    (*head)->prev = c;
}

} // namespace

void dircache_pool_init(fs_dircache_pool *pool) { *pool = fs_dircache_pool{}; }

void dircache_pool_destroy(fs_dircache_pool *pool)
{
    free(pool->storage);
    dircache_pool_init(pool);
}

bool dircache_pool_ready(const fs_dircache_pool *pool) { return pool->storage != nullptr; }

bool dircache_pool_setup(fs_dircache_pool *pool)
{
    dircache_pool_destroy(pool);
    void *block = malloc(sizeof(fs_dircache) * DIRCACHE_POOL_SIZE);
    if (!block)
        return false;
    pool->storage = block;
    auto *caches = static_cast<fs_dircache *>(block);
    for (uint32_t i = 0; i < DIRCACHE_POOL_SIZE; i++) {
        fs_dircache *c = new (&caches[i]) fs_dircache;
        c->scan_end = c->placeholders = c->count = 0;
        c->in_use = false;
        ring_append(&pool->free_head, c);
    }
    return true;
}

fs_dircache *dircache_take(fs_dircache_pool *pool)
{
    if (!pool->storage || !pool->free_head)
        return nullptr;
    fs_dircache *c = pool->free_head;
    ring_unlink(&pool->free_head, c);
    c->scan_end = c->placeholders = c->count = 0;
    c->in_use = true;
    ring_append(&pool->used_head, c);
    return c;
}

void dircache_release(fs_dircache_pool *pool, fs_dircache *cache)
{
    if (!pool->storage || !cache || !cache->in_use)
        return;
    ring_unlink(&pool->used_head, cache);
    cache->in_use = false;
    ring_append(&pool->free_head, cache);
}

void dircache_note_size(fs_dircache_pool *pool, uint32_t entry_cluster, uint32_t entry_offset, uint32_t size)
{
    fs_dircache *head = pool->storage ? pool->used_head : nullptr;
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
    if (record->set_offset + 32 > cache->scan_end)
        cache->scan_end = record->set_offset + 32;
    return FS_SUCCESS;
}
