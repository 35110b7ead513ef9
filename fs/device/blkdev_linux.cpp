// Raw device access on Linux, the system's half: an image file or a
// whole-disk block device, opened without the OS cache where the file
// system allows it, and held exclusively while it is written.
#include "fs/device/blkdev_platform.h"
#include "fs/device/disk_release_linux.h"
#include "fs/device/sector0_keep.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned LOCK_PAUSE_MS = 100;
constexpr int LOCK_ATTEMPTS = 20; // udev holds its probe lock only briefly

int fd_of(intptr_t handle) { return int(handle); }

// Some file systems accept O_DIRECT at open and refuse the transfers; probe
// with one aligned sector and fall back to buffered access.
bool direct_io_works(int fd)
{
    void *probe = fs_buffer_alloc(BLKDEV_BUFFER_ALIGN);
    if (!probe)
        return false;
    ssize_t n;
    do {
        n = pread(fd, probe, BLKDEV_SECTOR_SIZE, 0);
    } while (n < 0 && errno == EINTR);
    const bool works = n >= 0 || errno != EINVAL;
    fs_buffer_free(probe);
    return works;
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
        blkdev_platform_pause_ms(LOCK_PAUSE_MS);
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

blkdev_io system_failure() { return {0, {uint32_t(errno), BLKDEV_CODE_SYSTEM}}; }

} // namespace

bool blkdev_platform_open(blkdev *dev, const char *path, bool read_only)
{
    if (!read_only)
        disk_release_volumes(path);
    const int fd = open_device(path, read_only);
    if (fd < 0) {
        blkdev_record_failure(dev, "open device", {uint32_t(errno), BLKDEV_CODE_SYSTEM});
        return false;
    }
    dev->handle = fd;
    return true;
}

void blkdev_platform_close(blkdev *dev) { close(fd_of(dev->handle)); }

uint64_t blkdev_platform_size(const blkdev *dev, blkdev_error *)
{
    const int fd = fd_of(dev->handle);
    struct stat st;
    if (fstat(fd, &st) == 0) {
        if (S_ISREG(st.st_mode))
            return uint64_t(st.st_size);
        uint64_t bytes = 0;
        if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0)
            return bytes;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    return end > 0 ? uint64_t(end) : 0;
}

blkdev_io blkdev_platform_read_at(intptr_t handle, void *buf, size_t len, uint64_t pos)
{
    ssize_t n;
    do {
        n = pread(fd_of(handle), buf, len, off_t(pos));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? system_failure() : blkdev_io{size_t(n), {}};
}

blkdev_io blkdev_platform_write_at(intptr_t handle, const void *buf, size_t len, uint64_t pos)
{
    ssize_t n;
    do {
        n = pwrite(fd_of(handle), buf, len, off_t(pos));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? system_failure() : blkdev_io{size_t(n), {}};
}

blkdev_error blkdev_platform_flush(intptr_t handle)
{
    int r;
    do {
        r = fsync(fd_of(handle));
    } while (r != 0 && errno == EINTR);
    return r == 0 ? blkdev_error{} : blkdev_error{uint32_t(errno), BLKDEV_CODE_SYSTEM};
}

// A device that cannot flush refuses with EINVAL: nothing is pending.
bool blkdev_platform_cannot_flush(const blkdev_error &error) { return error.code == EINVAL; }

// errno and the system's codes are one here.
std::string blkdev_platform_message(const blkdev_error &error)
{
    const char *message = strerrordesc_np(int(error.code));
    return message ? message : "";
}

void blkdev_platform_pause_ms(unsigned ms)
{
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint32_t blkdev_tick_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

sector0_key blkdev_drive_key(const blkdev *dev)
{
    struct stat st;
    if (fstat(fd_of(dev->handle), &st) != 0)
        return {};
    if (S_ISBLK(st.st_mode))
        return {uint64_t(st.st_rdev), 0};
    return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}
