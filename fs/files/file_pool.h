// The pool of parked file records: a fixed set of slots, each holding one
// closed handle's record keyed by the location of its directory entry, so
// that re-opening the entry costs no device access. Internal.
//
// Every operation runs under the volume's file_pool_lock, except that
// unmount's close_all and destroy run when nothing else uses the volume.
// Evicting a parked record runs the pool's on_evict hook on its slot, under
// that lock.
#pragma once
#include "fs/fs.h"

// A slot's header; the payload (an fs_file for the volume's pool) follows at
// file_pool_payload.
struct fs_file_slot {
    fs_file_slot *next;
    fs_file_slot *prev;
    fs_file_slot **list; // head of the list the slot is on
    uint32_t key_cluster;
    uint32_t key_offset;
};

// Slots in the volume's pool.
constexpr uint32_t FILE_POOL_SLOTS = 128;

void file_pool_init(fs_file_pool *pool);
bool file_pool_ready(const fs_file_pool *pool);
// Empties an existing pool first; false for a payload size or count of 0 or
// when the heap refuses. All slots start on the free list in storage order.
bool file_pool_setup(fs_file_pool *pool, size_t payload_size, uint32_t count,
                     void (*on_evict)(fs_file_slot *slot));
void file_pool_destroy(fs_file_pool *pool);
void file_pool_close_all(fs_file_pool *pool);
// The most recently parked slot with this key; null when none.
fs_file_slot *file_pool_find(fs_file_pool *pool, uint32_t key_cluster, uint32_t key_offset);
// The free slot freed longest ago, evicting the oldest parked record when
// none is free. The slot stays on the free list until it is parked.
fs_file_slot *file_pool_take(fs_file_pool *pool);
void file_pool_park(fs_file_pool *pool, fs_file_slot *slot, uint32_t key_cluster, uint32_t key_offset);
// Evicts a parked slot and frees it; nothing for a free slot.
void file_pool_release(fs_file_pool *pool, fs_file_slot *slot);
// Evicts the oldest parked slot for which wanted holds; false when none does.
bool file_pool_evict_oldest_where(fs_file_pool *pool, bool (*wanted)(const fs_file_slot *slot));
// Evicts the oldest parked slots until n are free or none is parked.
void file_pool_trim(fs_file_pool *pool, uint32_t n);

void *file_pool_payload(fs_file_slot *slot);
