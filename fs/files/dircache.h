// Directory caches: one record per entry of a directory, in directory
// order, and the volume's pool of at most 32 of them. A cache belongs to one open
// directory handle or travels with the directory's parked record. Internal.
//
// The pool functions run under the volume's dircache_pool_lock; a cache's
// contents are used only by the thread that owns its handle.
#pragma once
#include "fs/fs.h"

constexpr uint32_t DIRCACHE_RECORDS = 4096;
constexpr uint32_t DIRCACHE_POOL_SIZE = 32;

struct fs_dircache {
    fs_dircache *next;
    fs_dircache *prev;
    bool in_use;           // on the in-use ring: owned by a handle or a parked record
    uint32_t scan_end;     // one past the set offset of the last record appended
    uint32_t placeholders; // records with attribute 0x3F
    uint32_t count;
    fs_dirent records[DIRCACHE_RECORDS];
};

void dircache_pool_init(fs_dircache_pool *pool);
// Frees every cache; every cache handed out is invalid afterwards.
void dircache_pool_destroy(fs_dircache_pool *pool);
// An emptied cache: a never-used one while fewer than DIRCACHE_POOL_SIZE
// exist (allocated now), else the free cache released longest ago. Null
// when all are in use, or when the heap refuses a new one and none is free.
fs_dircache *dircache_take(fs_dircache_pool *pool);
// Every cache exists and is in use: one comes free only when a holder gives
// its cache back.
bool dircache_pool_full(const fs_dircache_pool *pool);
// Back to the end of the free list.
void dircache_release(fs_dircache_pool *pool, fs_dircache *cache);
// Every cached record of the entry takes its new length, so that listings
// agree with what a write-back put on the medium.
void dircache_note_size(fs_dircache_pool *pool, uint32_t entry_cluster, uint32_t entry_offset, uint32_t size);
// NOMEM when the cache already holds 4096 records.
fs_result dircache_append(fs_dircache *cache, const fs_dirent *record);
