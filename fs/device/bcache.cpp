// The sector cache: a fixed set of equal buffers, each caching one aligned
// unit of the device, on one list in order of recent use. Dirty buffers reach
// the device only when evicted or when asked to.
//
// Locking. Lock order is cache lock, buffer lock, device lock. A buffer's
// `refs` changes only while both the cache lock and its lock are held, so a
// list walk under the cache lock reads it safely. `dirty` changes and is
// tested under the buffer's lock.
//
// Loading a unit. The unit is claimed in the chosen buffer under the cache
// lock, together with one hold, and the buffer's lock is kept through the
// read. A thread asking for the same unit meanwhile finds that buffer and
// waits on its lock, so one unit is never loaded into two buffers. A failed
// read empties the buffer before its lock is left; a waiter re-checks the
// unit under the lock and looks again. That emptying happens without the
// cache lock, so `offset` is accessed atomically.
#include "fs/device/bcache.h"
#include "fs/device/blkdev.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr uint64_t UNIT_EMPTY = ~uint64_t(0);
// The lazy write-back waits this long after the last write-back, unless at
// least lazy_threshold buffers are dirty.
constexpr uint32_t LAZY_INTERVAL_MS = 160;

using lock_guard = std::lock_guard<std::recursive_mutex>;

// Relaxed is enough: the buffer's data is published by its lock, and every
// use of a found buffer re-checks its unit under that lock.
uint64_t unit_held(const bcache_buf *buf)
{
    return __atomic_load_n(&buf->offset, __ATOMIC_RELAXED);
}

void set_unit_held(bcache_buf *buf, uint64_t offset)
{
    __atomic_store_n(&buf->offset, offset, __ATOMIC_RELAXED);
}

size_t round_up(size_t n, size_t align) { return (n + align - 1) / align * align; }

// The list: list_next is the most recently used buffer, list_prev the least
// recently used one; the ends are null (the head lives in the cache record,
// not in a buffer record, so the list is not closed into a ring).
void list_unlink(bcache *cache, bcache_buf *buf)
{
    if (buf->prev)
        buf->prev->next = buf->next;
    else
        cache->list_next = buf->next;
    if (buf->next)
        buf->next->prev = buf->prev;
    else
        cache->list_prev = buf->prev;
    buf->next = buf->prev = nullptr;
}

void list_push_front(bcache *cache, bcache_buf *buf)
{
    buf->prev = nullptr;
    buf->next = cache->list_next;
    if (cache->list_next)
        cache->list_next->prev = buf;
    else
        cache->list_prev = buf;
    cache->list_next = buf;
}

void move_to_front(bcache *cache, bcache_buf *buf)
{
    if (cache->list_next == buf)
        return;
    list_unlink(cache, buf);
    list_push_front(cache, buf);
}

// Caller holds the cache lock.
bcache_buf *search_unit(bcache *cache, uint64_t offset)
{
    for (bcache_buf *buf = cache->list_next; buf; buf = buf->next)
        if (unit_held(buf) == offset)
            return buf;
    return nullptr;
}

// The least recently used buffer without holders, returned with its lock
// entered. Caller holds the cache lock, so `refs` cannot change meanwhile.
bcache_buf *lock_idle_victim(bcache *cache)
{
    for (bcache_buf *buf = cache->list_prev; buf; buf = buf->prev) {
        if (buf->refs != 0)
            continue;
        buf->lock.lock();
        return buf;
    }
    return nullptr;
}

// The least recently used idle dirty buffer, returned with its lock entered.
// Caller holds the cache lock.
bcache_buf *lock_idle_dirty(bcache *cache)
{
    for (bcache_buf *buf = cache->list_prev; buf; buf = buf->prev) {
        if (buf->refs != 0)
            continue;
        buf->lock.lock();
        if (buf->dirty)
            return buf;
        buf->lock.unlock();
    }
    return nullptr;
}

// Reads the unit into a claimed buffer; caller holds the buffer's lock.
bool read_unit(bcache *cache, bcache_buf *buf, uint64_t offset)
{
    lock_guard dev_guard(cache->dev_lock);
    return blkdev_read(cache->device, offset, buf->data, cache->unit_size) == cache->unit_size;
}

} // namespace

void bcache_init(bcache *cache)
{
    // The locks are constructed with the record; only the fields are set.
    cache->unit_size = 0;
    cache->buf_count = 0;
    cache->lazy_threshold = 0;
    cache->memory = nullptr;
    cache->list_next = nullptr;
    cache->list_prev = nullptr;
    cache->dirty_count.store(0);
    cache->device = nullptr;
    cache->last_write_tick = 0;
}

bool bcache_setup(bcache *cache, blkdev *device, uint32_t unit_size, uint32_t count)
{
    bcache_drop(cache);
    // Offsets are split into units by masking, so the unit must be a power of two.
    if (!device || unit_size == 0 || count == 0 || (unit_size & (unit_size - 1)) != 0)
        return false;

    // One block: the records, rounded up so that the data areas that follow
    // start on the device's transfer alignment.
    size_t record_bytes = round_up(size_t(count) * sizeof(bcache_buf), BLKDEV_BUFFER_ALIGN);
    if (size_t(unit_size) > (SIZE_MAX - record_bytes - BLKDEV_BUFFER_ALIGN) / count)
        return false;
    size_t total = round_up(record_bytes + size_t(unit_size) * count, BLKDEV_BUFFER_ALIGN);
    void *memory = aligned_alloc(BLKDEV_BUFFER_ALIGN, total);
    if (!memory)
        return false;

    lock_guard list_guard(cache->lock);
    auto *records = static_cast<bcache_buf *>(memory);
    uint8_t *data = static_cast<uint8_t *>(memory) + record_bytes;
    cache->memory = memory;
    cache->unit_size = unit_size;
    cache->buf_count = count;
    cache->lazy_threshold = count / 3;
    for (uint32_t i = 0; i < count; i++) {
        // Placement new: the records carry a lock that must be constructed.
        bcache_buf *buf = new (records + i) bcache_buf();
        buf->cache = cache;
        buf->data = data + size_t(i) * unit_size;
        buf->size = unit_size;
        // Pushed to the front in turn, so buffer 0 ends at the back and is reused first.
        list_push_front(cache, buf);
    }
    cache->device = device;
    return true;
}

void bcache_drop(bcache *cache)
{
    lock_guard list_guard(cache->lock);
    if (cache->memory) {
        auto *records = static_cast<bcache_buf *>(cache->memory);
        for (uint32_t i = 0; i < cache->buf_count; i++)
            records[i].~bcache_buf();
        free(cache->memory);
        cache->memory = nullptr;
    }
    cache->list_next = nullptr;
    cache->list_prev = nullptr;
    cache->dirty_count.exchange(0);
    cache->unit_size = 0;
    cache->buf_count = 0;
    cache->lazy_threshold = 0;
    cache->device = nullptr;
}

void bcache_destroy(bcache *cache)
{
    // The cache's own locks are members of the record and end with it.
    bcache_drop(cache);
}

bcache_buf *bcache_get(bcache *cache, uint64_t offset, bool no_read)
{
    if (offset == UNIT_EMPTY)
        return nullptr;
    for (;;) {
        std::unique_lock<std::recursive_mutex> list_guard(cache->lock);
        if (bcache_buf *buf = search_unit(cache, offset)) {
            lock_guard buf_guard(buf->lock); // waits while another thread loads it
            if (unit_held(buf) != offset)
                continue; // that load failed
            move_to_front(cache, buf);
            buf->refs++;
            return buf;
        }
        bcache_buf *victim = lock_idle_victim(cache);
        if (!victim)
            return nullptr; // every buffer is held
        if (victim->dirty) {
            // Written back outside the cache lock, keeping its place in the
            // list; then the search is made again, as another thread may have
            // brought the unit in meanwhile. On failure the victim keeps its
            // unit, dirty.
            list_guard.unlock();
            bool written = bcache_write_back(victim);
            victim->lock.unlock();
            if (!written)
                return nullptr;
            continue;
        }
        set_unit_held(victim, offset);
        victim->refs = 1;
        move_to_front(cache, victim);
        list_guard.unlock();
        // With no_read the caller overwrites the whole unit: the stale data stays.
        if (no_read || read_unit(cache, victim, offset)) {
            victim->lock.unlock();
            return victim;
        }
        // Never left claiming a unit it does not hold.
        set_unit_held(victim, UNIT_EMPTY);
        victim->lock.unlock();
        lock_guard relist_guard(cache->lock);
        lock_guard buf_guard(victim->lock);
        victim->refs--;
        return nullptr;
    }
}

bcache_buf *bcache_find(bcache *cache, uint64_t offset)
{
    if (offset == UNIT_EMPTY)
        return nullptr;
    lock_guard list_guard(cache->lock);
    bcache_buf *buf = search_unit(cache, offset);
    if (!buf)
        return nullptr;
    lock_guard buf_guard(buf->lock);
    // A load that failed meanwhile; under the cache lock no other buffer can
    // have taken the unit since.
    if (unit_held(buf) != offset)
        return nullptr;
    buf->refs++;
    return buf;
}

void bcache_release(bcache_buf *buf)
{
    bcache *cache = buf->cache;
    lock_guard list_guard(cache->lock);
    lock_guard buf_guard(buf->lock);
    move_to_front(cache, buf);
    buf->refs--;
}

void bcache_mark_dirty(bcache_buf *buf)
{
    lock_guard buf_guard(buf->lock);
    if (unit_held(buf) == UNIT_EMPTY || buf->dirty)
        return;
    buf->dirty = true;
    buf->cache->dirty_count.fetch_add(1);
}

bool bcache_write_back(bcache_buf *buf)
{
    lock_guard buf_guard(buf->lock);
    uint64_t offset = unit_held(buf);
    if (offset == UNIT_EMPTY)
        return false;
    if (!buf->dirty)
        return true;
    bcache *cache = buf->cache;
    {
        lock_guard dev_guard(cache->dev_lock);
        if (blkdev_write(cache->device, offset, buf->data, cache->unit_size) !=
            cache->unit_size)
            return false; // stays dirty: nothing is lost
        // Set under the device lock, where the lazy rule reads it.
        cache->last_write_tick = blkdev_tick_ms();
    }
    buf->dirty = false;
    cache->dirty_count.fetch_sub(1);
    return true;
}

bool bcache_flush_one(bcache *cache, bool urgent)
{
    if (!urgent) {
        uint32_t last;
        {
            lock_guard dev_guard(cache->dev_lock);
            last = cache->last_write_tick;
        }
        uint32_t since = blkdev_tick_ms() - last;
        if (since < LAZY_INTERVAL_MS &&
            cache->dirty_count.load() < int64_t(cache->lazy_threshold))
            return false;
    }
    bcache_buf *buf;
    {
        lock_guard list_guard(cache->lock);
        buf = lock_idle_dirty(cache);
    }
    if (!buf)
        return false;
    bool written = bcache_write_back(buf);
    buf->lock.unlock();
    return written;
}

void bcache_discard(bcache *cache, uint64_t offset)
{
    if (offset == UNIT_EMPTY)
        return;
    lock_guard list_guard(cache->lock);
    bcache_buf *buf = search_unit(cache, offset);
    if (!buf)
        return;
    lock_guard buf_guard(buf->lock);
    if (unit_held(buf) != offset)
        return; // a load that failed meanwhile
    if (buf->dirty) {
        buf->dirty = false;
        buf->cache->dirty_count.fetch_sub(1);
    }
    set_unit_held(buf, UNIT_EMPTY);
    move_to_front(cache, buf);
}
