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
#include <cstring>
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

// Units are read in part only when they split into whole blocks: a card
// then reads the blocks a lookup touches, not a whole group.
constexpr uint32_t BLOCK = BLKDEV_BUFFER_ALIGN;

bool partial_units(const bcache *cache) { return cache->unit_size % BLOCK == 0 && cache->unit_size > BLOCK; }

bool fully_valid(const bcache_buf *buf) { return buf->valid_from == 0 && buf->valid_to == buf->size; }

// Reads [from, to) of the unit into the buffer; caller holds its lock.
bool read_part(bcache *cache, bcache_buf *buf, uint32_t from, uint32_t to)
{
    lock_guard dev_guard(cache->dev_lock);
    return blkdev_read(cache->device, unit_held(buf) + from, buf->data + from, to - from) == to - from;
}

// Makes the blocks holding [from, to) valid, keeping the valid bytes one
// span: the missing flanks are read, never the valid bytes, which may be
// dirty. Caller holds the buffer's lock and the unit. False, with the valid
// span as it was, when a read failed.
bool make_valid(bcache *cache, bcache_buf *buf, uint32_t from, uint32_t to)
{
    if (!partial_units(cache)) {
        from = 0;
        to = buf->size;
    } else {
        from = from / BLOCK * BLOCK;
        to = to >= buf->size ? buf->size : (to + BLOCK - 1) / BLOCK * BLOCK;
    }
    if (from >= to)
        return true;
    if (buf->valid_from == buf->valid_to) {
        if (!read_part(cache, buf, from, to))
            return false;
        buf->valid_from = from;
        buf->valid_to = to;
        return true;
    }
    if (from < buf->valid_from) {
        if (!read_part(cache, buf, from, buf->valid_from))
            return false;
        buf->valid_from = from;
    }
    if (to > buf->valid_to) {
        if (!read_part(cache, buf, buf->valid_to, to))
            return false;
        buf->valid_to = to;
    }
    return true;
}

// The part of a dirty unit a write-back of the unit alone sends: the aligned
// blocks that hold its changes (units smaller than a block go whole).
void dirty_span(const bcache *cache, const bcache_buf *buf, uint32_t *skip, uint32_t *bytes)
{
    const uint32_t unit = cache->unit_size;
    const uint32_t from = buf->dirty_from / BLOCK * BLOCK;
    const uint32_t to = (buf->dirty_to + BLOCK - 1) / BLOCK * BLOCK;
    if (unit % BLOCK != 0 || to > unit || from >= to) {
        *skip = 0;
        *bytes = unit;
    } else {
        *skip = from;
        *bytes = to - from;
    }
}

// Units in one run: bounded by the transfer size, and by the records a run
// keeps on the stack.
constexpr uint32_t RUN_UNITS_MAX = 128;

uint32_t run_units_max(const bcache *cache)
{
    const uint32_t n = BCACHE_RUN_MAX / cache->unit_size;
    return n == 0 ? 1 : n < RUN_UNITS_MAX ? n : RUN_UNITS_MAX;
}

// The buffer runs are gathered in, allocated at first use (null when the
// heap refuses; runs then go unit by unit). Caller holds the cache lock.
uint8_t *staging(bcache *cache)
{
    if (!cache->staging)
        cache->staging = static_cast<uint8_t *>(fs_buffer_alloc(BCACHE_RUN_MAX));
    return cache->staging;
}

bool aligned(const void *p) { return reinterpret_cast<uintptr_t>(p) % BLKDEV_BUFFER_ALIGN == 0; }

// Writes first, which is dirty and whose lock the caller holds, together
// with the dirty idle units that follow it on the device before `end`, in
// one transfer. A neighbour busy elsewhere ends the run. Caller holds the
// cache lock.
bool write_run(bcache *cache, bcache_buf *first, uint64_t end = UNIT_EMPTY)
{
    bcache_buf *run[RUN_UNITS_MAX];
    run[0] = first;
    uint32_t n = 1;
    const uint64_t offset = unit_held(first);
    const uint32_t unit = cache->unit_size;
    // A run sends whole units: only units whose every byte is known join.
    uint8_t *stage = run_units_max(cache) > 1 && fully_valid(first) ? staging(cache) : nullptr;
    while (stage && n < run_units_max(cache)) {
        const uint64_t next = offset + uint64_t(n) * unit;
        if (next >= end)
            break;
        bcache_buf *buf = search_unit(cache, next);
        if (!buf || buf->refs != 0 || !buf->lock.try_lock())
            break;
        if (unit_held(buf) != next || !buf->dirty || !fully_valid(buf)) {
            buf->lock.unlock();
            break;
        }
        run[n++] = buf;
    }
    // A unit alone goes out as the aligned blocks that hold its changes; a
    // run as whole units.
    uint32_t skip = 0, bytes = n * unit;
    if (n == 1)
        dirty_span(cache, first, &skip, &bytes);
    bool ok;
    {
        lock_guard dev_guard(cache->dev_lock);
        const uint8_t *from = first->data + skip;
        if (n > 1) {
            for (uint32_t i = 0; i < n; i++)
                memcpy(stage + size_t(i) * unit, run[i]->data, unit);
            from = stage;
        }
        ok = blkdev_write(cache->device, offset + skip, from, bytes) == bytes;
        if (ok)
            cache->last_write_tick = blkdev_tick_ms(); // read by the lazy rule under this lock
    }
    for (uint32_t i = 0; i < n; i++) {
        if (ok) {
            run[i]->dirty = false;
            cache->dirty_count.fetch_sub(1);
        }
        if (i != 0)
            run[i]->lock.unlock();
    }
    return ok; // on failure every unit stays dirty: nothing is lost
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
    cache->staging = nullptr;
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
    void *memory = fs_buffer_alloc(total);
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
    fs_buffer_free(cache->staging);
    cache->staging = nullptr;
    if (cache->memory) {
        auto *records = static_cast<bcache_buf *>(cache->memory);
        for (uint32_t i = 0; i < cache->buf_count; i++)
            records[i].~bcache_buf();
        fs_buffer_free(cache->memory);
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

namespace {

// The unit, held, with [from, to) valid; no_read claims the whole unit valid
// without reading (the caller overwrites it).
bcache_buf *get_unit(bcache *cache, uint64_t offset, uint32_t from, uint32_t to, bool no_read)
{
    if (offset == UNIT_EMPTY)
        return nullptr;
    for (;;) {
        std::unique_lock<std::recursive_mutex> list_guard(cache->lock);
        if (bcache_buf *buf = search_unit(cache, offset)) {
            lock_guard buf_guard(buf->lock); // waits while another thread loads it
            if (unit_held(buf) != offset)
                continue; // that load failed
            if (no_read) {
                buf->valid_from = 0;
                buf->valid_to = buf->size;
            } else if (!make_valid(cache, buf, from, to)) {
                return nullptr;
            }
            move_to_front(cache, buf);
            buf->refs++;
            return buf;
        }
        bcache_buf *victim = lock_idle_victim(cache);
        if (!victim)
            return nullptr; // every buffer is held
        if (victim->dirty) {
            // Written back with the dirty units that follow it, keeping its
            // place in the list; then the search is made again. On failure
            // the victim keeps its unit, dirty.
            bool written = write_run(cache, victim);
            victim->lock.unlock();
            if (!written)
                return nullptr;
            continue;
        }
        set_unit_held(victim, offset);
        victim->valid_from = victim->valid_to = 0;
        victim->refs = 1;
        move_to_front(cache, victim);
        list_guard.unlock();
        // With no_read the caller overwrites the whole unit: the stale data stays.
        if (no_read) {
            victim->valid_to = victim->size;
            victim->lock.unlock();
            return victim;
        }
        if (make_valid(cache, victim, from, to)) {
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

} // namespace

bcache_buf *bcache_get(bcache *cache, uint64_t offset, bool no_read)
{
    return get_unit(cache, offset, 0, cache->unit_size, no_read);
}

bcache_buf *bcache_get_range(bcache *cache, uint64_t offset, uint32_t from, uint32_t to)
{
    return get_unit(cache, offset, from, to, false);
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

void bcache_mark_dirty(bcache_buf *buf) { bcache_mark_dirty_range(buf, 0, buf->size); }

void bcache_mark_dirty_range(bcache_buf *buf, uint32_t from, uint32_t to)
{
    lock_guard buf_guard(buf->lock);
    if (unit_held(buf) == UNIT_EMPTY || from >= to)
        return;
    to = to < buf->size ? to : buf->size;
    if (buf->dirty) {
        buf->dirty_from = from < buf->dirty_from ? from : buf->dirty_from;
        buf->dirty_to = to > buf->dirty_to ? to : buf->dirty_to;
        return;
    }
    buf->dirty = true;
    buf->dirty_from = from;
    buf->dirty_to = to;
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
    // A unit read in part goes out as its changed blocks; it knows no more.
    uint32_t skip = 0, bytes = cache->unit_size;
    if (!fully_valid(buf))
        dirty_span(cache, buf, &skip, &bytes);
    {
        lock_guard dev_guard(cache->dev_lock);
        if (blkdev_write(cache->device, offset + skip, buf->data + skip, bytes) != bytes)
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
    lock_guard list_guard(cache->lock);
    bcache_buf *buf = lock_idle_dirty(cache);
    if (!buf)
        return false;
    bool written = write_run(cache, buf);
    buf->lock.unlock();
    return written;
}

bool bcache_write_back_range(bcache *cache, uint64_t offset, uint64_t end)
{
    const uint32_t unit = cache->unit_size;
    if (unit == 0 || offset % unit != 0)
        return false;
    lock_guard list_guard(cache->lock);
    for (uint64_t at = offset; at < end; at += unit) {
        bcache_buf *buf = search_unit(cache, at);
        if (!buf)
            continue;
        lock_guard buf_guard(buf->lock);
        if (unit_held(buf) == at && buf->dirty && !write_run(cache, buf, end))
            return false;
    }
    return true;
}

bool bcache_write_through(bcache *cache, uint64_t offset, const void *src, uint64_t length)
{
    const uint32_t unit = cache->unit_size;
    if (unit == 0 || offset % unit != 0 || length % unit != 0 || offset == UNIT_EMPTY)
        return false;
    const uint64_t end = offset + length;
    lock_guard list_guard(cache->lock);
    uint8_t *stage = aligned(src) ? nullptr : staging(cache);
    if (!aligned(src) && !stage)
        return false;
    for (bcache_buf *buf = cache->list_next; buf; buf = buf->next)
        if (unit_held(buf) >= offset && unit_held(buf) < end && buf->refs != 0)
            return false; // in use by someone: the caller takes the cached way
    // What the cache holds of the range is replaced whole: dropped first, so
    // that no later write-back puts it back over the new bytes.
    for (bcache_buf *buf = cache->list_next; buf; buf = buf->next) {
        lock_guard buf_guard(buf->lock);
        if (unit_held(buf) < offset || unit_held(buf) >= end)
            continue;
        if (buf->dirty) {
            buf->dirty = false;
            cache->dirty_count.fetch_sub(1);
        }
        set_unit_held(buf, UNIT_EMPTY);
    }
    lock_guard dev_guard(cache->dev_lock);
    const auto *in = static_cast<const uint8_t *>(src);
    for (uint64_t done = 0; done < length;) {
        const uint32_t chunk = uint32_t(length - done < BCACHE_RUN_MAX ? length - done : BCACHE_RUN_MAX);
        const uint8_t *from = in + done;
        if (stage) {
            memcpy(stage, from, chunk);
            from = stage;
        }
        if (blkdev_write(cache->device, offset + done, from, chunk) != chunk)
            return false;
        done += chunk;
    }
    cache->last_write_tick = blkdev_tick_ms();
    return true;
}

bool bcache_read_through(bcache *cache, uint64_t offset, void *dst, uint64_t length, bool uncached)
{
    const uint32_t unit = cache->unit_size;
    if (unit == 0 || offset % unit != 0 || length % unit != 0 || offset == UNIT_EMPTY)
        return false;
    auto *out = static_cast<uint8_t *>(dst);
    lock_guard list_guard(cache->lock);
    uint8_t *stage = staging(cache);
    uint64_t run_at = 0, run_bytes = 0; // units waiting to be read from the device
    auto read_run = [&]() {
        lock_guard dev_guard(cache->dev_lock);
        bool ok = true;
        for (uint64_t done = 0; ok && done < run_bytes;) {
            const uint32_t chunk = uint32_t(run_bytes - done < BCACHE_RUN_MAX ? run_bytes - done : BCACHE_RUN_MAX);
            uint8_t *to = out + run_at + done;
            uint8_t *into = aligned(to) ? to : stage;
            ok = into && blkdev_read(cache->device, offset + run_at + done, into, chunk) == chunk;
            if (ok && into != to)
                memcpy(to, into, chunk);
            done += chunk;
        }
        run_bytes = 0;
        return ok;
    };
    for (uint64_t at = 0; at < length; at += unit) {
        bool from_cache = false;
        if (bcache_buf *buf = search_unit(cache, offset + at)) {
            lock_guard buf_guard(buf->lock);
            if (unit_held(buf) == offset + at) {
                if (uncached && buf->dirty)
                    return false; // the device does not hold these bytes yet
                // A clean unit read in part is read from the device like an
                // uncached one; a dirty one is completed first.
                if (!uncached && (buf->dirty || fully_valid(buf))) {
                    if (!make_valid(cache, buf, 0, unit))
                        return false;
                    memcpy(out + at, buf->data, unit);
                    from_cache = true;
                }
            }
        }
        if (from_cache) {
            if (run_bytes != 0 && !read_run())
                return false;
            continue;
        }
        if (run_bytes == 0)
            run_at = at;
        run_bytes += unit;
        if (run_bytes >= BCACHE_RUN_MAX && !read_run())
            return false;
    }
    return run_bytes == 0 || read_run();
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
