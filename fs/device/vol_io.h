// The volume I/O front: byte-range transfers at volume-relative offsets
// through the sector cache, and the flushes that make them durable. The only
// way the volume and file layers reach the card. Internal.
#pragma once
#include "fs/fs.h"

void vol_init(fs_volume *vol);
bool vol_open(fs_volume *vol, const char *path, uint32_t start_sector, uint32_t sector_count,
              bool read_only);
// Writes back, puts a blanked first sector back and closes; false when any
// of that failed (the device is closed all the same).
bool vol_close(fs_volume *vol);
void vol_destroy(fs_volume *vol);
bool vol_is_open(const fs_volume *vol);
uint64_t vol_device_size(fs_volume *vol);
uint32_t vol_io_unit();
// Writes back and re-shapes the cache; on failure the device is closed:
// NOT_MOUNTED when nothing is open, DEVICE when the write-back or flush
// failed, NOMEM when the buffers cannot be had.
fs_result vol_set_cache(fs_volume *vol, uint32_t unit_size, uint32_t count);
// A range of two or more whole units is read in runs of device transfers,
// leaving the units the cache did not hold uncached.
uint32_t vol_read(fs_volume *vol, uint64_t offset, void *dst, uint32_t length);
uint32_t vol_write(fs_volume *vol, uint64_t offset, const void *src, uint32_t length);
// Bulk data: the whole units of the range go straight to the device in runs
// (replacing what the cache held of them), the partial ones at its ends
// through the cache. For bytes whose arrival on the medium before the next
// flush no ordering depends on, such as a file's content.
uint32_t vol_write_through(fs_volume *vol, uint64_t offset, const void *src, uint32_t length);
// Reads from the medium itself, never from the cache; fails where the cache
// holds a newer (dirty) copy of a unit of the range.
uint32_t vol_read_uncached(fs_volume *vol, uint64_t offset, void *dst, uint32_t length);
bool vol_zero(fs_volume *vol, uint64_t offset, uint32_t length);
bool vol_copy(fs_volume *vol, uint64_t src_offset, uint64_t dst_offset, uint32_t length);
// Writes the dirty cached units of [first, end) (unit-aligned), runs of
// them in one transfer each, and nothing outside; no flush. On a read-only
// volume a dirty unit cannot be written: a failure.
bool vol_write_back_range(fs_volume *vol, uint64_t first, uint64_t end);
bool vol_sync_unit(fs_volume *vol, uint64_t offset);
// last is the offset of the range's last byte.
bool vol_sync_range(fs_volume *vol, uint64_t first, uint64_t last);
bool vol_sync(fs_volume *vol);
uint32_t vol_write_back(fs_volume *vol, uint32_t count);
bool vol_discard_range(fs_volume *vol, uint64_t offset, uint64_t length);
