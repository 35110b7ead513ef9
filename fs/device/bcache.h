// The sector cache: equal buffers, each caching one aligned unit of the
// device, on one list in order of recent use. Internal.
#pragma once
#include "fs/fs.h"

void bcache_init(bcache *cache);
bool bcache_setup(bcache *cache, blkdev *device, uint32_t unit_size, uint32_t count);
void bcache_drop(bcache *cache);
void bcache_destroy(bcache *cache);
// Offsets are unit-aligned. A returned buffer is held: release it once.
bcache_buf *bcache_get(bcache *cache, uint64_t offset, bool no_read);
bcache_buf *bcache_find(bcache *cache, uint64_t offset);
void bcache_release(bcache_buf *buf);
void bcache_mark_dirty(bcache_buf *buf);
bool bcache_write_back(bcache_buf *buf);
bool bcache_flush_one(bcache *cache, bool urgent);
void bcache_discard(bcache *cache, uint64_t offset);

inline uint32_t bcache_unit_size(const bcache *cache) { return cache->unit_size; }
inline uint32_t bcache_buf_count(const bcache *cache) { return cache->buf_count; }
inline int32_t bcache_dirty_count(const bcache *cache) { return cache->dirty_count.load(); }
inline bool bcache_buf_dirty(const bcache_buf *buf) { return buf->dirty; }
