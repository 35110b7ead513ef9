#include "support/fault_device.h"

#include <cerrno>

FaultDevice::FaultDevice() : blkdev_seam{do_read, do_write, do_flush} { blkdev_set_seam(this); }

FaultDevice::~FaultDevice() { blkdev_set_seam(nullptr); }

ssize_t FaultDevice::do_read(blkdev_seam *seam, int fd, void *buf, size_t len, uint64_t pos)
{
    auto *self = static_cast<FaultDevice *>(seam);
    self->reads++;
    if (self->failing_reads.count(self->reads)) {
        errno = self->read_errno;
        return -1;
    }
    if (self->short_reads.count(self->reads))
        len /= 2;
    return blkdev_sys_read(fd, buf, len, pos);
}

ssize_t FaultDevice::do_write(blkdev_seam *seam, int fd, const void *buf, size_t len, uint64_t pos)
{
    auto *self = static_cast<FaultDevice *>(seam);
    self->writes++;
    if (self->power_cut())
        return ssize_t(len);
    if (self->failing_writes.count(self->writes) || pos >= self->failing_writes_from) {
        if (self->write_errno == 0)
            return 0;
        errno = self->write_errno;
        return -1;
    }
    ssize_t n = blkdev_sys_write(fd, buf, len, pos);
    if (n > 0)
        self->bytes_written += uint64_t(n);
    return n;
}

int FaultDevice::do_flush(blkdev_seam *seam, int fd)
{
    auto *self = static_cast<FaultDevice *>(seam);
    self->flushes++;
    if (self->power_cut())
        return 0;
    if (self->flush_errno || self->failing_flushes.count(self->flushes)) {
        errno = self->flush_errno ? self->flush_errno : EIO;
        return -1;
    }
    return blkdev_sys_flush(fd);
}
