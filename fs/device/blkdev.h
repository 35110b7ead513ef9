// Raw device access: open, close, size, positioned transfers and flush of an
// image file or whole disk, addressed from a start sector. Internal.
#pragma once
#include "fs/fs.h"

void blkdev_init(blkdev *dev);
// count BLKDEV_ALL_SECTORS asks for everything up to the drive's end.
bool blkdev_open(blkdev *dev, const char *path, uint32_t start_sector, uint32_t sector_count,
                 bool read_only);
// Puts a blanked first sector back, flushes and closes. False when the
// sector could not be put back or the flush was refused; the reason text
// says why and the device is closed all the same.
bool blkdev_close(blkdev *dev);
bool blkdev_is_open(const blkdev *dev);
uint64_t blkdev_size(blkdev *dev);
uint32_t blkdev_io_unit();
// Offsets are relative to start_sector * 512; offsets and lengths are whole
// sectors and buffers aligned, as the device is opened without OS caching.
uint32_t blkdev_read(blkdev *dev, uint64_t offset, void *buffer, uint32_t length);
uint32_t blkdev_write(blkdev *dev, uint64_t offset, const void *buffer, uint32_t length);
bool blkdev_flush(blkdev *dev);
const char *blkdev_reason(const blkdev *dev);

// The platform's raw sector access for the first-sector keeping: one
// 512-byte sector at a byte position of the whole drive (not relative to
// start_sector), through a buffer of the platform's own. A write is tried
// up to `attempts` times. Both set the reason text on failure.
bool blkdev_drive_read(blkdev *dev, uint64_t drive_pos, uint8_t *sector);
bool blkdev_drive_write(blkdev *dev, uint64_t drive_pos, const uint8_t *sector, int attempts);
// Which drive the handle reaches, for first sectors kept in memory.
struct sector0_key;
sector0_key blkdev_drive_key(const blkdev *dev);
constexpr int BLKDEV_WRITE_ATTEMPTS = 3;

// Alignment every transfer buffer handed to the device must have.
constexpr size_t BLKDEV_BUFFER_ALIGN = 4096;
// Milliseconds from a monotonic clock, for the cache's lazy write-back.
uint32_t blkdev_tick_ms();
