// The sector cache: equal buffers, each caching one aligned unit of the
// device, on one list in order of recent use. Internal.
#pragma once
#include "fs/fs.h"

void bcache_init(bcache *cache);
bool bcache_setup(bcache *cache, blkdev *device, uint32_t unit_size, uint32_t count);
void bcache_drop(bcache *cache);
void bcache_destroy(bcache *cache);
// Offsets are unit-aligned. A returned buffer is held: release it once.
// The whole unit is read unless no_read (the caller overwrites all of it).
bcache_buf *bcache_get(bcache *cache, uint64_t offset, bool no_read);
// The unit with at least the aligned blocks holding [from, to) read: what a
// caller touches of a large unit is all that crosses the device. A caller
// uses no byte of the buffer outside [from, to).
bcache_buf *bcache_get_range(bcache *cache, uint64_t offset, uint32_t from, uint32_t to);
bcache_buf *bcache_find(bcache *cache, uint64_t offset);
void bcache_release(bcache_buf *buf);
void bcache_mark_dirty(bcache_buf *buf);
// Only [from, to) of the unit changed: a write-back of the unit alone sends
// just the aligned blocks that hold them.
void bcache_mark_dirty_range(bcache_buf *buf, uint32_t from, uint32_t to);
bool bcache_write_back(bcache_buf *buf);
bool bcache_flush_one(bcache *cache, bool urgent);
void bcache_discard(bcache *cache, uint64_t offset);

// Runs: consecutive units on the device moved in one transfer of at most
// BCACHE_RUN_MAX bytes, so that a card pays its per-command cost once per
// run rather than once per unit. Offsets are unit-aligned and lengths whole
// units.
constexpr uint32_t BCACHE_RUN_MAX = 4 * 1024 * 1024;
// Writes every dirty unit of [offset, end), consecutive idle ones in one
// transfer; nothing outside the range, no flush. False when a write failed
// (its units stay dirty). Eviction and bcache_flush_one write runs too,
// beginning at the unit they chose.
bool bcache_write_back_range(bcache *cache, uint64_t offset, uint64_t end);
// Writes whole units straight to the device, dropping what the cache held
// of them. False, with nothing done, when a unit of the range is held, and
// when a write failed (what the cache held of the range is gone then too).
bool bcache_write_through(bcache *cache, uint64_t offset, const void *src, uint64_t length);
// Reads whole units into dst: units the cache holds from the cache, the
// others from the device in runs, without caching them. With uncached, every
// unit comes from the device (a dirty cached unit makes that a failure).
bool bcache_read_through(bcache *cache, uint64_t offset, void *dst, uint64_t length, bool uncached);

inline uint32_t bcache_unit_size(const bcache *cache) { return cache->unit_size; }
inline uint32_t bcache_buf_count(const bcache *cache) { return cache->buf_count; }
inline int32_t bcache_dirty_count(const bcache *cache) { return cache->dirty_count.load(); }
inline bool bcache_buf_dirty(const bcache_buf *buf) { return buf->dirty; }
