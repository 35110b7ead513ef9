// A wrapper around the device seam for tests: counts reads, writes and
// flushes, fails chosen writes, refuses flushes, and cuts the power after a
// chosen write. Installed for the lifetime of the object.
//
// Power cut: after write number cut_after_write (1-based) has reached the
// medium, every later write and flush (a flush right after that write too)
// reports success and is silently lost, so the medium keeps exactly what was
// written before.
//
// Pending writes: with track_pending set, each write that reaches the medium
// is also kept with the bytes it replaced, until a flush succeeds. At a cut
// these are the writes a real device may still hold in its volatile cache,
// from which tests/support/power_cut.h builds what the medium may keep.
#pragma once
#include "fs/device/blkdev_seam.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <vector>

class FaultDevice : public blkdev_seam {
public:
    FaultDevice();
    ~FaultDevice();
    FaultDevice(const FaultDevice &) = delete;
    FaultDevice &operator=(const FaultDevice &) = delete;

    // When set, only the handles it accepts are counted, failed and cut;
    // every other handle's calls go straight to the system: one card of
    // several working at once.
    std::function<bool(intptr_t handle)> applies_to;

    // Told before each counted read or write reaches the medium, with its
    // 1-based number among the reads or the writes: a test changes the
    // world there (the host file under an install), or blocks the call as
    // a reader that stops answering does.
    std::function<void(uint64_t number, uint64_t pos, size_t len)> before_write, before_read;

    // Counters of calls that reached the seam (lost ones included).
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t flushes = 0;
    uint64_t bytes_written = 0; // bytes that reached the medium

    // Writes whose 1-based number is in this set fail: with errno
    // write_errno, or report zero bytes when write_errno is 0.
    std::set<uint64_t> failing_writes;
    int write_errno = 5; // EIO
    // Every write at this byte position of the drive or beyond fails the
    // same way: a medium that takes no more writes past some point.
    uint64_t failing_writes_from = UINT64_MAX;
    // Reads whose 1-based number is in this set fail with read_errno.
    std::set<uint64_t> failing_reads;
    int read_errno = 5;
    // Reads whose 1-based number is in this set deliver only the first half
    // of what was asked (rounded down), as a device that stops early.
    std::set<uint64_t> short_reads;
    // Nonzero: every flush fails with this errno.
    int flush_errno = 0;
    // Flushes whose 1-based number is in this set fail with EIO.
    std::set<uint64_t> failing_flushes;
    // Nonzero: power is cut after this write (1-based).
    uint64_t cut_after_write = 0;

    // True once write cut_after_write has been made: the power is gone.
    bool power_cut() const { return cut_after_write != 0 && writes >= cut_after_write; }
    void reset_counters()
    {
        reads = writes = flushes = bytes_written = 0;
        read_log.clear();
        write_log.clear();
    }

    // A write since the last successful flush: its device (image file) byte
    // position, the bytes it replaced and the bytes it wrote, and its 1-based
    // number among the writes.
    struct PendingWrite {
        uint64_t pos;
        std::vector<uint8_t> before;
        std::vector<uint8_t> after;
        uint64_t number;
    };
    bool track_pending = false;

    // Every read and write that reached the seam, as (device byte position,
    // length), in order; reset_counters empties them.
    struct Transfer {
        uint64_t pos;
        uint64_t length;
        bool operator==(const Transfer &o) const { return pos == o.pos && length == o.length; }
    };
    std::vector<Transfer> read_log, write_log;
    const std::vector<PendingWrite> &pending() const { return pending_; }

private:
    std::vector<PendingWrite> pending_;


    static blkdev_io do_read(blkdev_seam *, intptr_t, void *, size_t, uint64_t);
    static blkdev_io do_write(blkdev_seam *, intptr_t, const void *, size_t, uint64_t);
    static blkdev_error do_flush(blkdev_seam *, intptr_t);
};

inline void PrintTo(const FaultDevice::Transfer &t, std::ostream *os)
{
    *os << "{at " << t.pos << ", " << t.length << " bytes}";
}
