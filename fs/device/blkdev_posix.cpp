// Raw device access on POSIX systems: an image file or a whole-disk block
// device, opened without the OS cache where the file system allows it.
#include "fs/device/blkdev.h"
#include "fs/device/blkdev_seam.h"
#include "fs/device/disk_release.h"
#include "fs/device/first_sector.h"
#include "fs/device/sector0_keep.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int RETRY_PAUSE_MS = 100;
constexpr int LOCK_ATTEMPTS = 20; // udev holds its probe lock only briefly

blkdev_seam *active_seam = nullptr;

void pause_ms(int ms)
{
    timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

ssize_t raw_read(int fd, void *buf, size_t len, uint64_t pos)
{
    return active_seam ? active_seam->read(active_seam, fd, buf, len, pos)
                       : blkdev_sys_read(fd, buf, len, pos);
}

ssize_t raw_write(int fd, const void *buf, size_t len, uint64_t pos)
{
    return active_seam ? active_seam->write(active_seam, fd, buf, len, pos)
                       : blkdev_sys_write(fd, buf, len, pos);
}

int raw_flush(int fd)
{
    return active_seam ? active_seam->flush(active_seam, fd) : blkdev_sys_flush(fd);
}

// Records a failure: the code, and the text "Error occurred when <op>,
// reason: <system message> (ERR=<hex code>)"; "--" stands for a code the
// system has no message for.
void record_failure(blkdev *dev, const char *operation, int code)
{
    dev->reason[0] = '\0';
    dev->last_error = uint32_t(code);
    if (code == 0)
        return;
    const char *message = strerrordesc_np(code);
    snprintf(dev->reason, sizeof dev->reason, "Error occurred when %s, reason: %s (ERR=%X)",
             operation, message ? message : "--", unsigned(code));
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
    record_failure(dev, "seek file", EINVAL);
    return false;
}

// Some file systems accept O_DIRECT at open and refuse the transfers; probe
// with one aligned sector and fall back to buffered access.
bool direct_io_works(int fd)
{
    sector_buffer probe;
    if (!probe.data)
        return false;
    ssize_t n;
    do {
        n = pread(fd, probe.data, BLKDEV_SECTOR_SIZE, 0);
    } while (n < 0 && errno == EINTR);
    return n >= 0 || errno != EINVAL;
}

int open_device(const char *path, bool read_only)
{
    int flags = (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    struct stat st;
    bool block = stat(path, &st) == 0 && S_ISBLK(st.st_mode);
    // O_EXCL on a block device fails with EBUSY while any file system still
    // holds it: we never write under a mounted file system.
    if (block && !read_only)
        flags |= O_EXCL;
    int fd = open(path, flags | O_DIRECT);
    if (fd >= 0 && !direct_io_works(fd)) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0 && errno == EINVAL)
        fd = open(path, flags);
    if (fd < 0 || read_only || !block)
        return fd;
    // An exclusive lock keeps udev from probing the disk in the middle of a write.
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; attempt++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (errno != EWOULDBLOCK)
            break;
        pause_ms(RETRY_PAUSE_MS);
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

// Marks a write made since the last flush, before and after each write, so
// that a flush running meanwhile on another thread cannot hide it.
void note_write(blkdev *dev) { __atomic_store_n(&dev->unflushed, true, __ATOMIC_SEQ_CST); }

void close_handle(blkdev *dev)
{
    close(dev->handle);
    dev->handle = -1;
    dev->read_only = false;
    dev->unflushed = false;
    dev->start_sector = 0;
    dev->sector_count = 0;
}

} // namespace

void blkdev_set_seam(blkdev_seam *seam) { active_seam = seam; }

bool blkdev_drive_read(blkdev *dev, uint64_t drive_pos, uint8_t *sector)
{
    sector_buffer buf;
    if (!buf.data || !position_valid(dev, drive_pos))
        return false;
    const ssize_t n = raw_read(dev->handle, buf.data, BLKDEV_SECTOR_SIZE, drive_pos);
    if (n != ssize_t(BLKDEV_SECTOR_SIZE)) {
        if (n < 0)
            record_failure(dev, "read device", errno);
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
            pause_ms(RETRY_PAUSE_MS);
        note_write(dev);
        const ssize_t n = raw_write(dev->handle, buf.data, BLKDEV_SECTOR_SIZE, drive_pos);
        note_write(dev);
        if (n == ssize_t(BLKDEV_SECTOR_SIZE))
            return true;
        if (n < 0)
            record_failure(dev, "write device", errno);
    }
    return false;
}

sector0_key blkdev_drive_key(const blkdev *dev)
{
    struct stat st;
    if (fstat(dev->handle, &st) != 0)
        return {};
    if (S_ISBLK(st.st_mode))
        return {uint64_t(st.st_rdev), 0};
    return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// Repeats a positioned transfer until it is complete, interrupted only by
// an error or the end of the file; a partial count is still reported.
template <typename Buffer, typename Transfer>
ssize_t transfer_all(Buffer *buf, size_t len, uint64_t pos, Transfer transfer)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = transfer(buf + done, len - done, off_t(pos + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done ? ssize_t(done) : -1;
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

ssize_t blkdev_sys_read(int fd, void *buf, size_t len, uint64_t pos)
{
    return transfer_all(static_cast<uint8_t *>(buf), len, pos,
                        [fd](uint8_t *p, size_t n, off_t at) { return pread(fd, p, n, at); });
}

ssize_t blkdev_sys_write(int fd, const void *buf, size_t len, uint64_t pos)
{
    return transfer_all(static_cast<const uint8_t *>(buf), len, pos,
                        [fd](const uint8_t *p, size_t n, off_t at) { return pwrite(fd, p, n, at); });
}

int blkdev_sys_flush(int fd)
{
    int r;
    do {
        r = fsync(fd);
    } while (r != 0 && errno == EINTR);
    return r;
}

void blkdev_init(blkdev *dev)
{
    dev->handle = -1;
    dev->start_sector = 0;
    dev->sector_count = 0;
    memset(dev->saved_sector0, 0, sizeof dev->saved_sector0);
    dev->sector0_blanked = false;
    dev->read_only = false;
    dev->unflushed = false;
    dev->last_error = 0;
    memset(dev->reason, 0, sizeof dev->reason);
}

bool blkdev_is_open(const blkdev *dev) { return dev->handle >= 0; }

uint32_t blkdev_io_unit() { return 4096; }

const char *blkdev_reason(const blkdev *dev) { return dev->reason; }

uint32_t blkdev_tick_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

uint64_t blkdev_size(blkdev *dev)
{
    if (!blkdev_is_open(dev))
        return 0;
    struct stat st;
    if (fstat(dev->handle, &st) == 0) {
        if (S_ISREG(st.st_mode))
            return uint64_t(st.st_size);
        uint64_t bytes = 0;
        if (S_ISBLK(st.st_mode) && ioctl(dev->handle, BLKGETSIZE64, &bytes) == 0)
            return bytes;
    }
    off_t end = lseek(dev->handle, 0, SEEK_END);
    return end > 0 ? uint64_t(end) : 0;
}

bool blkdev_open(blkdev *dev, const char *path, uint32_t start_sector, uint32_t sector_count,
                 bool read_only)
{
    if (blkdev_is_open(dev))
        blkdev_close(dev);
    dev->reason[0] = '\0';
    dev->last_error = 0;
    if (!path) {
        record_failure(dev, "open device", EINVAL);
        return false;
    }
    if (!read_only)
        disk_release_volumes(path);
    dev->handle = open_device(path, read_only);
    dev->read_only = read_only;
    if (dev->handle < 0) {
        record_failure(dev, "open device", errno);
        return false;
    }
    uint64_t size = blkdev_size(dev);
    uint32_t total = uint32_t(size / BLKDEV_SECTOR_SIZE);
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
    uint64_t pos = uint64_t(dev->start_sector) * BLKDEV_SECTOR_SIZE + offset;
    if (!position_valid(dev, pos))
        return 0;
    ssize_t n = raw_read(dev->handle, buffer, length, pos);
    if (n < 0) {
        record_failure(dev, "read device", errno);
        return 0;
    }
    return uint32_t(n);
}

uint32_t blkdev_write(blkdev *dev, uint64_t offset, const void *buffer, uint32_t length)
{
    uint64_t pos = uint64_t(dev->start_sector) * BLKDEV_SECTOR_SIZE + offset;
    for (int attempt = 0; attempt < BLKDEV_WRITE_ATTEMPTS; attempt++) {
        if (position_valid(dev, pos)) {
            note_write(dev); // a failed write may have moved some bytes too
            ssize_t n = raw_write(dev->handle, buffer, length, pos);
            note_write(dev);
            if (n > 0) {
                dev->reason[0] = '\0';
                dev->last_error = 0;
                return uint32_t(n);
            }
            if (n < 0)
                record_failure(dev, "write device", errno);
        }
        pause_ms(RETRY_PAUSE_MS);
    }
    return 0;
}

bool blkdev_flush(blkdev *dev)
{
    // Nothing written since the last flush, or a handle that cannot write:
    // there is nothing to make durable. Asking anyway costs a card a cache
    // flush, a host file system a journal commit (the reads' access time),
    // and fails on some hosts for a read-only handle.
    if (dev->read_only || !__atomic_load_n(&dev->unflushed, __ATOMIC_SEQ_CST))
        return true;
    // Cleared before the flush: a write of another thread that ends after
    // this point sets it again, one that ended before is covered.
    __atomic_store_n(&dev->unflushed, false, __ATOMIC_SEQ_CST);
    // A device that cannot flush refuses with EINVAL: nothing is pending.
    if (raw_flush(dev->handle) == 0 || errno == EINVAL)
        return true;
    const int err = errno;
    note_write(dev); // still not durable
    record_failure(dev, "flush device", err);
    return false;
}
