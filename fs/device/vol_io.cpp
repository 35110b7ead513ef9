// The volume I/O front: byte-range transfers at volume-relative offsets,
// split into cache units, and the flushes that put cached data on the
// medium. It holds no lock of its own: each segment is one hold on one cache
// buffer, and the cache serialises buffers and device transfers.
#include "fs/device/vol_io.h"
#include "fs/device/bcache.h"
#include "fs/device/blkdev.h"

#include <cstdlib>
#include <cstring>

namespace {

// The piece of a byte range that lies in one cache unit.
struct segment {
    uint64_t unit;   // device offset of the unit
    uint32_t within; // position of the piece in the unit
    uint32_t length;
};

// The segment starting at pos with `left` bytes of the range still to go.
// unit_size is a power of two, so a unit's offset is pos with its low bits cleared.
segment segment_at(uint32_t unit_size, uint64_t pos, uint32_t left)
{
    uint64_t unit = pos & ~(uint64_t(unit_size) - 1);
    uint32_t within = uint32_t(pos - unit);
    uint32_t room = unit_size - within;
    return {unit, within, room < left ? room : left};
}

uint64_t unit_of(uint32_t unit_size, uint64_t pos) { return pos & ~(uint64_t(unit_size) - 1); }

// Writes every idle dirty buffer, stopping at the first failed write, then
// flushes the device. Held dirty buffers stay as they are.
bool flush_all(fs_volume *vol)
{
    while (bcache_dirty_count(&vol->cache) != 0 && bcache_flush_one(&vol->cache, true)) {
    }
    const bool written = bcache_dirty_count(&vol->cache) == 0;
    return blkdev_flush(&vol->dev) && written;
}


} // namespace

void vol_init(fs_volume *vol)
{
    // Fields only: the volume holds locks and atomics that must not be overwritten.
    blkdev_init(&vol->dev);
    bcache_init(&vol->cache);
    vol->read_only = false;
}

bool vol_open(fs_volume *vol, const char *path, uint32_t start_sector, uint32_t sector_count,
              bool read_only)
{
    // A device still open from before keeps nothing unwritten.
    if (vol_is_open(vol) && !vol->read_only)
        flush_all(vol);
    bcache_drop(&vol->cache);
    blkdev_close(&vol->dev);

    if (!blkdev_open(&vol->dev, path, start_sector, sector_count, read_only))
        return false;
    // Small enough for mount to read the boot sector before it knows the geometry.
    if (!bcache_setup(&vol->cache, &vol->dev, BLKDEV_SECTOR_SIZE, 8)) {
        blkdev_close(&vol->dev);
        return false;
    }
    vol->read_only = read_only;
    return true;
}

bool vol_close(fs_volume *vol)
{
    bool ok = true;
    if (vol_is_open(vol) && !vol->read_only)
        ok = flush_all(vol);
    bcache_drop(&vol->cache);
    return blkdev_close(&vol->dev) && ok;
}

void vol_destroy(fs_volume *vol)
{
    vol_close(vol);
    bcache_destroy(&vol->cache);
}

bool vol_is_open(const fs_volume *vol) { return blkdev_is_open(&vol->dev); }

uint64_t vol_device_size(fs_volume *vol) { return blkdev_size(&vol->dev); }

uint32_t vol_io_unit() { return blkdev_io_unit(); }

fs_result vol_set_cache(fs_volume *vol, uint32_t unit_size, uint32_t count)
{
    if (!vol_is_open(vol))
        return FS_NOT_MOUNTED;
    if (!vol->read_only && !flush_all(vol)) {
        bcache_drop(&vol->cache);
        blkdev_close(&vol->dev);
        return FS_DEVICE;
    }
    if (bcache_unit_size(&vol->cache) == unit_size && bcache_buf_count(&vol->cache) == count)
        return FS_SUCCESS;
    if (!bcache_setup(&vol->cache, &vol->dev, unit_size, count)) {
        bcache_drop(&vol->cache);
        blkdev_close(&vol->dev);
        return FS_NOMEM;
    }
    return FS_SUCCESS;
}

// The whole units inside [offset, offset + length): where they start (as a
// distance from offset) and how many bytes they cover.
namespace {

struct whole_units {
    uint32_t skip;
    uint32_t bytes;
};

whole_units whole_units_of(uint32_t unit_size, uint64_t offset, uint32_t length)
{
    const uint64_t first = (offset + unit_size - 1) / unit_size * unit_size;
    const uint64_t end = (offset + length) / unit_size * unit_size;
    if (end <= first)
        return {0, 0};
    return {uint32_t(first - offset), uint32_t(end - first)};
}

} // namespace

static uint32_t vol_read_cached(fs_volume *vol, uint64_t offset, void *dst, uint32_t length)
{
    uint32_t unit_size = bcache_unit_size(&vol->cache);
    if (length == 0 || unit_size == 0)
        return 0;
    auto *out = static_cast<uint8_t *>(dst);
    for (uint32_t done = 0; done < length;) {
        segment seg = segment_at(unit_size, offset + done, length - done);
        bcache_buf *buf = bcache_get_range(&vol->cache, seg.unit, seg.within, seg.within + seg.length);
        if (!buf)
            return 0;
        memcpy(out + done, buf->data + seg.within, seg.length);
        bcache_release(buf);
        done += seg.length;
    }
    return length;
}

uint32_t vol_read(fs_volume *vol, uint64_t offset, void *dst, uint32_t length)
{
    const uint32_t unit_size = bcache_unit_size(&vol->cache);
    const whole_units mid = unit_size ? whole_units_of(unit_size, offset, length) : whole_units{0, 0};
    if (mid.bytes < 2 * unit_size)
        return vol_read_cached(vol, offset, dst, length);
    auto *out = static_cast<uint8_t *>(dst);
    const uint32_t tail = length - mid.skip - mid.bytes;
    if (mid.skip && vol_read_cached(vol, offset, out, mid.skip) != mid.skip)
        return 0;
    if (!bcache_read_through(&vol->cache, offset + mid.skip, out + mid.skip, mid.bytes, false))
        return 0;
    if (tail && vol_read_cached(vol, offset + mid.skip + mid.bytes, out + mid.skip + mid.bytes, tail) != tail)
        return 0;
    return length;
}

uint32_t vol_read_uncached(fs_volume *vol, uint64_t offset, void *dst, uint32_t length)
{
    const uint32_t unit_size = bcache_unit_size(&vol->cache);
    if (length == 0 || unit_size == 0)
        return 0;
    // The units that hold the range, from the medium; the ends of the
    // range through a unit of our own.
    auto *out = static_cast<uint8_t *>(dst);
    const whole_units mid = whole_units_of(unit_size, offset, length);
    if (mid.bytes && !bcache_read_through(&vol->cache, offset + mid.skip, out + mid.skip, mid.bytes, true))
        return 0;
    const uint32_t tail = mid.bytes ? length - mid.skip - mid.bytes : 0;
    const uint32_t head = mid.bytes ? mid.skip : length;
    if (head == 0 && tail == 0)
        return length;
    uint8_t *piece = static_cast<uint8_t *>(fs_buffer_alloc(unit_size));
    if (!piece)
        return 0;
    bool ok = true;
    for (uint32_t done = 0; ok && done < length;) {
        if (mid.bytes && done == mid.skip) {
            done += mid.bytes;
            continue;
        }
        const segment seg = segment_at(unit_size, offset + done, length - done);
        ok = bcache_read_through(&vol->cache, seg.unit, piece, unit_size, true);
        if (ok)
            memcpy(out + done, piece + seg.within, seg.length);
        done += seg.length;
    }
    fs_buffer_free(piece);
    return ok ? length : 0;
}

uint32_t vol_write_through(fs_volume *vol, uint64_t offset, const void *src, uint32_t length)
{
    const uint32_t unit_size = bcache_unit_size(&vol->cache);
    if (vol->read_only || length == 0 || unit_size == 0)
        return 0;
    const whole_units mid = whole_units_of(unit_size, offset, length);
    const auto *in = static_cast<const uint8_t *>(src);
    const uint32_t tail = length - mid.skip - mid.bytes;
    if (mid.bytes == 0)
        return vol_write(vol, offset, src, length);
    if (mid.skip && vol_write(vol, offset, in, mid.skip) != mid.skip)
        return 0;
    // Declined (a unit held elsewhere, no staging buffer): the cached way.
    if (!bcache_write_through(&vol->cache, offset + mid.skip, in + mid.skip, mid.bytes) &&
        vol_write(vol, offset + mid.skip, in + mid.skip, mid.bytes) != mid.bytes)
        return 0;
    if (tail && vol_write(vol, offset + mid.skip + mid.bytes, in + mid.skip + mid.bytes, tail) != tail)
        return 0;
    return length;
}

uint32_t vol_write(fs_volume *vol, uint64_t offset, const void *src, uint32_t length)
{
    uint32_t unit_size = bcache_unit_size(&vol->cache);
    if (vol->read_only || length == 0 || unit_size == 0)
        return 0;
    auto *in = static_cast<const uint8_t *>(src);
    for (uint32_t done = 0; done < length;) {
        segment seg = segment_at(unit_size, offset + done, length - done);
        // A segment that covers its whole unit replaces it: nothing to read
        // first; else the blocks it touches are read.
        bcache_buf *buf = seg.length == unit_size
                              ? bcache_get(&vol->cache, seg.unit, true)
                              : bcache_get_range(&vol->cache, seg.unit, seg.within, seg.within + seg.length);
        if (!buf)
            return 0;
        memcpy(buf->data + seg.within, in + done, seg.length);
        bcache_mark_dirty_range(buf, seg.within, seg.within + seg.length);
        bcache_release(buf);
        done += seg.length;
    }
    return length;
}

bool vol_zero(fs_volume *vol, uint64_t offset, uint32_t length)
{
    if (vol->read_only)
        return false;
    if (length == 0)
        return true;
    uint32_t unit_size = bcache_unit_size(&vol->cache);
    if (unit_size == 0)
        return false;
    // No segment is longer than a unit: a short range needs no more zeros
    // than its own length.
    void *zeros = calloc(1, length < unit_size ? length : unit_size);
    if (!zeros)
        return false;
    bool ok = true;
    for (uint32_t done = 0; ok && done < length;) {
        segment seg = segment_at(unit_size, offset + done, length - done);
        ok = vol_write(vol, offset + done, zeros, seg.length) == seg.length;
        done += seg.length;
    }
    free(zeros);
    return ok;
}

bool vol_copy(fs_volume *vol, uint64_t src_offset, uint64_t dst_offset, uint32_t length)
{
    if (vol->read_only)
        return false;
    if (length == 0)
        return true;
    uint32_t unit_size = bcache_unit_size(&vol->cache);
    if (unit_size == 0)
        return false;
    // The bytes pass through a buffer of our own: the source and destination
    // units may not both be held at once when the cache is small.
    auto *piece = static_cast<uint8_t *>(malloc(unit_size));
    if (!piece)
        return false;
    bool ok = true;
    for (uint32_t done = 0; ok && done < length;) {
        segment seg = segment_at(unit_size, src_offset + done, length - done);
        bcache_buf *buf = bcache_get_range(&vol->cache, seg.unit, seg.within, seg.within + seg.length);
        if (!buf) {
            ok = false;
            break;
        }
        memcpy(piece, buf->data + seg.within, seg.length);
        bcache_release(buf);
        ok = vol_write(vol, dst_offset + done, piece, seg.length) == seg.length;
        done += seg.length;
    }
    free(piece);
    return ok;
}

bool vol_sync_unit(fs_volume *vol, uint64_t offset)
{
    uint32_t unit_size = bcache_unit_size(&vol->cache);
    if (unit_size != 0 && !vol_write_back_range(vol, unit_of(unit_size, offset), unit_of(unit_size, offset) + unit_size))
        return false;
    return blkdev_flush(&vol->dev);
}

bool vol_sync_range(fs_volume *vol, uint64_t first, uint64_t last)
{
    uint32_t unit_size = bcache_unit_size(&vol->cache);
    // The range's length is taken from the low halves, so callers may pass
    // the last byte's offset truncated to 32 bits.
    uint32_t length = uint32_t(last) - uint32_t(first) + 1;
    if (unit_size != 0 && length != 0) {
        const uint64_t unit = unit_of(unit_size, first);
        if (!vol_write_back_range(vol, unit, unit_of(unit_size, first + length - 1) + unit_size))
            return false;
    }
    return blkdev_flush(&vol->dev);
}

bool vol_write_back_range(fs_volume *vol, uint64_t first, uint64_t end)
{
    if (!vol->read_only)
        return bcache_write_back_range(&vol->cache, first, end);
    const uint32_t unit_size = bcache_unit_size(&vol->cache);
    for (uint64_t unit = first; unit < end; unit += unit_size) {
        bcache_buf *buf = bcache_find(&vol->cache, unit);
        if (!buf)
            continue;
        const bool dirty = bcache_buf_dirty(buf);
        bcache_release(buf);
        if (dirty)
            return false;
    }
    return true;
}

bool vol_sync(fs_volume *vol) { return flush_all(vol); }

uint32_t vol_write_back(fs_volume *vol, uint32_t count)
{
    if (vol->read_only)
        return 0;
    uint32_t written = 0;
    while (written < count && bcache_flush_one(&vol->cache, false))
        written++;
    return written;
}

bool vol_discard_range(fs_volume *vol, uint64_t offset, uint64_t length)
{
    uint32_t unit_size = bcache_unit_size(&vol->cache);
    // An empty range names no unit.
    if (length == 0 || unit_size == 0)
        return true;
    uint64_t unit = unit_of(unit_size, offset);
    uint64_t units = (unit_of(unit_size, offset + length - 1) - unit) / unit_size + 1;
    for (uint64_t i = 0; i < units; i++, unit += unit_size)
        bcache_discard(&vol->cache, unit);
    return true;
}
