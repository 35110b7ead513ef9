#include "tools/check/check_device.h"

#include "fs/device/blkdev.h"
#include "tools/check/check_memory.h"

#include <algorithm>
#include <cstring>

CheckDevice::CheckDevice(const std::string &path, uint64_t base) : base_(base)
{
    blkdev_init(&dev_);
    opened_ = blkdev_open(&dev_, path.c_str(), 0, BLKDEV_ALL_SECTORS, true);
}

CheckDevice::~CheckDevice()
{
    check_memory_give(chunk_bytes_);
    fs_buffer_free(chunk_);
    blkdev_close(&dev_);
}

uint64_t CheckDevice::size() const
{
    const uint64_t end = blkdev_size(&dev_);
    return end > base_ ? end - base_ : 0;
}

bool CheckDevice::read_drive(uint64_t pos, void *buf, size_t len) const
{
    auto *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        const uint64_t at = pos / BLOCK * BLOCK;
        const size_t skip = size_t(pos - at);
        // Only the blocks the range touches.
        const size_t span = std::min<size_t>(CHUNK, (skip + len + BLOCK - 1) / BLOCK * BLOCK);
        if (span > chunk_bytes_ && !grow_chunk(span))
            return false;
        const uint32_t got = blkdev_read(&dev_, at, chunk_, uint32_t(span));
        // The last block of an image may be short; what is asked must be there.
        if (got <= skip)
            return false;
        const size_t take = std::min(len, size_t(got) - skip);
        memcpy(p, chunk_ + skip, take);
        p += take;
        pos += take;
        len -= take;
    }
    return true;
}

// The chunk grows to the largest range read so far: a small volume's check
// holds a few KiB, not the 4 MiB a large FAT's window takes.
bool CheckDevice::grow_chunk(size_t span) const
{
    void *bigger = fs_buffer_alloc(span);
    if (!bigger)
        return false;
    check_memory_give(chunk_bytes_);
    fs_buffer_free(chunk_);
    chunk_ = static_cast<uint8_t *>(bigger);
    chunk_bytes_ = span;
    check_memory_take(span);
    return true;
}
