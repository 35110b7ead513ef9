// Raw device access, the platform-free half: the open sequence, the write
// retries, the flush bookkeeping, the first-sector transfers, the seam and
// the reason texts. The system calls sit behind blkdev_platform.h.
#include "fs/device/blkdev_platform.h"
#include "fs/device/first_sector.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned RETRY_PAUSE_MS = 100;

blkdev_seam *active_seam = nullptr;

blkdev_io raw_read(intptr_t handle, void *buf, size_t len, uint64_t pos)
{
    return active_seam ? active_seam->read(active_seam, handle, buf, len, pos) : blkdev_sys_read(handle, buf, len, pos);
}

blkdev_io raw_write(intptr_t handle, const void *buf, size_t len, uint64_t pos)
{
    return active_seam ? active_seam->write(active_seam, handle, buf, len, pos)
                       : blkdev_sys_write(handle, buf, len, pos);
}

blkdev_error raw_flush(intptr_t handle)
{
    return active_seam ? active_seam->flush(active_seam, handle) : blkdev_sys_flush(handle);
}

// One sector of the drive, through a buffer aligned for unbuffered
// transfers (the callers' sectors are not).
struct sector_buffer {
    uint8_t *data = static_cast<uint8_t *>(fs_buffer_alloc(BLKDEV_BUFFER_ALIGN));
    ~sector_buffer() { fs_buffer_free(data); }
};

// Positions are 64-bit byte offsets; one beyond what the system can seek to
// fails as a positioning error.
bool position_valid(blkdev *dev, uint64_t pos)
{
    if (pos <= uint64_t(INT64_MAX))
        return true;
    blkdev_record_failure(dev, "seek file", blkdev_errno(EINVAL));
    return false;
}

// Marks a write made since the last flush, before and after each write, so
// that a flush running meanwhile on another thread cannot hide it.
void note_write(blkdev *dev) { __atomic_store_n(&dev->unflushed, true, __ATOMIC_SEQ_CST); }

void close_handle(blkdev *dev)
{
    blkdev_platform_close(dev);
    dev->handle = -1;
    dev->platform = nullptr;
    dev->read_only = false;
    dev->unflushed = false;
    dev->start_sector = 0;
    dev->sector_count = 0;
}

// Repeats a positioned transfer until it is complete, interrupted only by
// a failure or the end of the device; a partial count is still reported.
template <typename Buffer, typename Transfer>
blkdev_io transfer_all(Buffer *buf, size_t len, uint64_t pos, Transfer transfer)
{
    size_t done = 0;
    while (done < len) {
        const blkdev_io step = transfer(buf + done, len - done, pos + done);
        if (step.failed())
            return done ? blkdev_io{done, {}} : step;
        if (step.done == 0)
            break;
        done += step.done;
    }
    return {done, {}};
}

} // namespace

std::string blkdev_reason_text(const std::string &operation, const std::string &message, uint32_t code)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%X", unsigned(code));
    return "Error occurred when " + operation + ", reason: " + (message.empty() ? "--" : message) + " (ERR=" +
           hex + ")";
}

void blkdev_record_reason(blkdev *dev, const std::string &reason, const blkdev_error &error)
{
    dev->last_error = error.code;
    dev->last_error_system = error.kind == BLKDEV_CODE_SYSTEM;
    snprintf(dev->reason, sizeof dev->reason, "%s", reason.c_str());
}

void blkdev_record_failure(blkdev *dev, const char *operation, const blkdev_error &error)
{
    dev->reason[0] = '\0';
    dev->last_error = error.code;
    dev->last_error_system = false;
    if (error.code != 0)
        blkdev_record_reason(dev, blkdev_reason_text(operation, blkdev_platform_message(error), error.code), error);
}

void blkdev_set_seam(blkdev_seam *seam) { active_seam = seam; }

blkdev_io blkdev_sys_read(intptr_t handle, void *buf, size_t len, uint64_t pos)
{
    return transfer_all(static_cast<uint8_t *>(buf), len, pos, [handle](uint8_t *p, size_t n, uint64_t at) {
        return blkdev_platform_read_at(handle, p, n, at);
    });
}

blkdev_io blkdev_sys_write(intptr_t handle, const void *buf, size_t len, uint64_t pos)
{
    return transfer_all(static_cast<const uint8_t *>(buf), len, pos,
                        [handle](const uint8_t *p, size_t n, uint64_t at) {
                            return blkdev_platform_write_at(handle, p, n, at);
                        });
}

blkdev_error blkdev_sys_flush(intptr_t handle) { return blkdev_platform_flush(handle); }

void blkdev_init(blkdev *dev)
{
    dev->handle = -1;
    dev->platform = nullptr;
    dev->start_sector = 0;
    dev->sector_count = 0;
    memset(dev->saved_sector0, 0, sizeof dev->saved_sector0);
    dev->sector0_blanked = false;
    dev->read_only = false;
    dev->unflushed = false;
    dev->last_error = 0;
    dev->last_error_system = false;
    memset(dev->reason, 0, sizeof dev->reason);
}

bool blkdev_is_open(const blkdev *dev) { return dev->handle != -1; }

uint32_t blkdev_io_unit() { return 4096; }

const char *blkdev_reason(const blkdev *dev) { return dev->reason; }

// A size the system refuses is a failure with its reason, not a guess: the
// open then refuses the device.
uint64_t blkdev_size(blkdev *dev)
{
    if (!blkdev_is_open(dev))
        return 0;
    blkdev_error error;
    const uint64_t size = blkdev_platform_size(dev, &error);
    if (size == 0 && error.code != 0)
        blkdev_record_failure(dev, "size device", error);
    return size;
}

bool blkdev_open(blkdev *dev, const char *path, uint32_t start_sector, uint32_t sector_count, bool read_only)
{
    if (blkdev_is_open(dev))
        blkdev_close(dev);
    dev->reason[0] = '\0';
    dev->last_error = 0;
    dev->last_error_system = false;
    if (!path) {
        blkdev_record_failure(dev, "open device", blkdev_errno(EINVAL));
        return false;
    }
    if (!blkdev_platform_open(dev, path, read_only))
        return false;
    dev->read_only = read_only;
    const uint64_t size = blkdev_size(dev);
    const uint32_t total = uint32_t(size / BLKDEV_SECTOR_SIZE);
    if (size == 0 || total <= start_sector) {
        close_handle(dev);
        return false;
    }
    dev->start_sector = start_sector;
    dev->sector_count = sector_count < total - start_sector ? sector_count : total - start_sector;
    if (read_only || start_sector == 0)
        return true;

    // A card volume after sector 0: the drive's first sector holds zeros
    // while we hold the drive for writing.
    if (!first_sector_take(dev)) {
        close_handle(dev);
        return false;
    }
    return true;
}

bool blkdev_close(blkdev *dev)
{
    if (!blkdev_is_open(dev))
        return true;
    bool ok = first_sector_give_back(dev);
    if (!blkdev_flush(dev))
        ok = false;
    close_handle(dev);
    return ok;
}

uint32_t blkdev_read(blkdev *dev, uint64_t offset, void *buffer, uint32_t length)
{
    const uint64_t pos = uint64_t(dev->start_sector) * BLKDEV_SECTOR_SIZE + offset;
    if (!position_valid(dev, pos))
        return 0;
    const blkdev_io io = raw_read(dev->handle, buffer, length, pos);
    if (io.failed()) {
        blkdev_record_failure(dev, "read device", io.error);
        return 0;
    }
    return uint32_t(io.done);
}

uint32_t blkdev_write(blkdev *dev, uint64_t offset, const void *buffer, uint32_t length)
{
    const uint64_t pos = uint64_t(dev->start_sector) * BLKDEV_SECTOR_SIZE + offset;
    for (int attempt = 0; attempt < BLKDEV_WRITE_ATTEMPTS; attempt++) {
        if (position_valid(dev, pos)) {
            note_write(dev); // a failed write may have moved some bytes too
            const blkdev_io io = raw_write(dev->handle, buffer, length, pos);
            note_write(dev);
            if (!io.failed() && io.done > 0) {
                dev->reason[0] = '\0';
                dev->last_error = 0;
                dev->last_error_system = false;
                return uint32_t(io.done);
            }
            if (io.failed())
                blkdev_record_failure(dev, "write device", io.error);
        }
        blkdev_platform_pause_ms(RETRY_PAUSE_MS);
    }
    return 0;
}

bool blkdev_flush(blkdev *dev)
{
    // Nothing written since the last flush, or a handle that cannot write:
    // there is nothing to make durable. Asking anyway costs a card a cache
    // flush, a host file system a journal commit (the reads' access time),
    // and fails on some hosts (Windows among them) for a read-only handle.
    if (dev->read_only || !__atomic_load_n(&dev->unflushed, __ATOMIC_SEQ_CST))
        return true;
    // Cleared before the flush: a write of another thread that ends after
    // this point sets it again, one that ended before is covered.
    __atomic_store_n(&dev->unflushed, false, __ATOMIC_SEQ_CST);
    const blkdev_error error = raw_flush(dev->handle);
    if (error.code == 0 || blkdev_platform_cannot_flush(error))
        return true;
    note_write(dev); // still not durable
    blkdev_record_failure(dev, "flush device", error);
    return false;
}

bool blkdev_drive_read(blkdev *dev, uint64_t drive_pos, uint8_t *sector)
{
    sector_buffer buf;
    if (!buf.data || !position_valid(dev, drive_pos))
        return false;
    const blkdev_io io = raw_read(dev->handle, buf.data, BLKDEV_SECTOR_SIZE, drive_pos);
    if (io.failed() || io.done != BLKDEV_SECTOR_SIZE) {
        if (io.failed())
            blkdev_record_failure(dev, "read device", io.error);
        return false;
    }
    memcpy(sector, buf.data, BLKDEV_SECTOR_SIZE);
    return true;
}

bool blkdev_drive_write(blkdev *dev, uint64_t drive_pos, const uint8_t *sector, int attempts)
{
    sector_buffer buf;
    if (!buf.data || !position_valid(dev, drive_pos))
        return false;
    memcpy(buf.data, sector, BLKDEV_SECTOR_SIZE);
    for (int attempt = 0; attempt < attempts; attempt++) {
        if (attempt > 0)
            blkdev_platform_pause_ms(RETRY_PAUSE_MS);
        note_write(dev);
        const blkdev_io io = raw_write(dev->handle, buf.data, BLKDEV_SECTOR_SIZE, drive_pos);
        note_write(dev);
        if (!io.failed() && io.done == BLKDEV_SECTOR_SIZE)
            return true;
        if (io.failed())
            blkdev_record_failure(dev, "write device", io.error);
    }
    return false;
}
