/*
 * Sits between the block device layer and the system calls while a test runs. The constructor
 * installs three static functions as the seam; each casts the seam pointer back to the object,
 * passes foreign handles straight through, then counts the call, injects the chosen fault or
 * forwards it. The write and flush paths share the pending list: writes append to it and a
 * successful flush empties it.
 */
#include "support/fault_device.h"

#include "fs/fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The bytes at pos before a write replaces them. The device may be open
// without the OS cache, which takes only aligned buffers and whole sectors,
// so the aligned span around them is read and the part asked for copied out.
std::vector<uint8_t> bytes_at(intptr_t handle, size_t len, uint64_t pos)
{
    constexpr uint64_t ALIGN = 4096;
    std::vector<uint8_t> out(len);
    // Rounds the start down and the end up: pos 5000 with len 100 gives from 4096 and span 4096,
    // and the wanted bytes begin at offset 904 of the buffer.
    const uint64_t from = pos / ALIGN * ALIGN;
    const size_t span = size_t((pos + len + ALIGN - 1) / ALIGN * ALIGN - from);
    void *buf = fs_buffer_alloc(span);
    if (!buf)
        return out;
    // A short read past the end leaves zeros: the file grows by the write.
    memset(buf, 0, span);
    blkdev_sys_read(handle, buf, span, from);
    memcpy(out.data(), static_cast<uint8_t *>(buf) + (pos - from), len);
    fs_buffer_free(buf);
    return out;
}

} // namespace

FaultDevice::FaultDevice() : blkdev_seam{do_read, do_write, do_flush} { blkdev_set_seam(this); }

FaultDevice::~FaultDevice() { blkdev_set_seam(nullptr); }

blkdev_io FaultDevice::do_read(blkdev_seam *seam, intptr_t handle, void *buf, size_t len, uint64_t pos)
{
    auto *self = static_cast<FaultDevice *>(seam);
    if (self->applies_to && !self->applies_to(handle))
        return blkdev_sys_read(handle, buf, len, pos);
    self->reads++;
    self->read_log.push_back({pos, len});
    if (self->before_read)
        self->before_read(self->reads, pos, len);
    if (self->failing_reads.count(self->reads))
        return blkdev_io_errno(self->read_errno);
    // The log above keeps the full length asked for; only the transfer is halved, so 513 bytes
    // become 256.
    if (self->short_reads.count(self->reads))
        len /= 2;
    return blkdev_sys_read(handle, buf, len, pos);
}

blkdev_io FaultDevice::do_write(blkdev_seam *seam, intptr_t handle, const void *buf, size_t len, uint64_t pos)
{
    auto *self = static_cast<FaultDevice *>(seam);
    if (self->applies_to && !self->applies_to(handle))
        return blkdev_sys_write(handle, buf, len, pos);
    // Taken before the count goes up, so the cutting write itself still lands: with
    // cut_after_write 3, the third write sees 2 and goes through, the fourth sees 3 and is lost.
    const bool lost = self->power_cut();
    self->writes++;
    self->write_log.push_back({pos, len});
    if (self->before_write)
        self->before_write(self->writes, pos, len);
    if (lost)
        return {len, {}};
    if (self->failing_writes.count(self->writes) || pos >= self->failing_writes_from) {
        if (self->write_errno == 0)
            return {0, {}};
        return blkdev_io_errno(self->write_errno);
    }
    std::vector<uint8_t> before;
    // The old bytes have to be fetched before the write below overwrites them.
    if (self->track_pending)
        before = bytes_at(handle, len, pos);
    const blkdev_io io = blkdev_sys_write(handle, buf, len, pos);
    const size_t n = io.failed() ? 0 : io.done;
    if (n > 0) {
        self->bytes_written += uint64_t(n);
        if (self->track_pending) {
            // After a partial write only the first n bytes changed, so both copies are cut to that
            // length.
            before.resize(n);
            const auto *bytes = static_cast<const uint8_t *>(buf);
            self->pending_.push_back({pos, std::move(before), std::vector<uint8_t>(bytes, bytes + n), self->writes});
        }
    }
    return io;
}

blkdev_error FaultDevice::do_flush(blkdev_seam *seam, intptr_t handle)
{
    auto *self = static_cast<FaultDevice *>(seam);
    if (self->applies_to && !self->applies_to(handle))
        return blkdev_sys_flush(handle);
    self->flushes++;
    // Returning before the clear keeps the pending list as it stood at the cut.
    if (self->power_cut())
        return {};
    if (self->flush_errno || self->failing_flushes.count(self->flushes))
        return blkdev_errno(self->flush_errno ? self->flush_errno : EIO);
    const blkdev_error r = blkdev_sys_flush(handle);
    if (r.code == 0)
        self->pending_.clear();
    return r;
}
