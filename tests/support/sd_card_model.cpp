#include "support/sd_card_model.h"

#include <chrono>
#include <thread>

SdCardModel::SdCardModel(unsigned write_delay_us)
    : blkdev_seam{do_read, do_write, do_flush}, write_delay_us_(write_delay_us)
{
    blkdev_set_seam(this);
}

SdCardModel::~SdCardModel() { blkdev_set_seam(nullptr); }

SdCardCounts SdCardModel::counts() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return counts_;
}

void SdCardModel::reset()
{
    std::lock_guard<std::mutex> hold(lock_);
    counts_ = SdCardCounts{};
}

bool SdCardModel::open_unit(uint64_t unit)
{
    int at = 0;
    while (at < open_count_ && open_units_[at] != unit)
        at++;
    const bool closes_one = at == SD_OPEN_UNITS;
    if (at == open_count_ && open_count_ < SD_OPEN_UNITS)
        open_count_++; // a free slot: nothing to close
    if (closes_one)
        at = SD_OPEN_UNITS - 1; // the least recently written one goes
    for (; at > 0; at--)
        open_units_[at] = open_units_[at - 1];
    open_units_[0] = unit;
    return closes_one;
}

void SdCardModel::charge_write(uint64_t pos, uint64_t bytes)
{
    counts_.write_commands++;
    counts_.seconds += SD_WRITE_COMMAND_S;
    if (bytes == 0)
        return;
    counts_.bytes_written += bytes;
    counts_.seconds += double(bytes) / SD_WRITE_BYTES_PER_S;
    // Each unit the write enters, in the order the card programs them. A
    // unit entered by a stream (this write going on past a unit's end, or
    // starting where the last write ended) follows a unit written to its
    // end: the card closes that one at no cost.
    const uint64_t first = pos / SD_ALLOCATION_UNIT;
    const uint64_t last = (pos + bytes - 1) / SD_ALLOCATION_UNIT;
    const bool stream = pos == last_write_end_;
    for (uint64_t unit = first; unit <= last; unit++) {
        if (open_unit(unit) && unit == first && !stream) {
            counts_.unit_switches++;
            counts_.seconds += SD_UNIT_SWITCH_S;
        }
    }
    last_write_end_ = pos + bytes;
}

blkdev_io SdCardModel::do_read(blkdev_seam *seam, intptr_t handle, void *buf, size_t len, uint64_t pos)
{
    auto *self = static_cast<SdCardModel *>(seam);
    const blkdev_io io = blkdev_sys_read(handle, buf, len, pos);
    const size_t n = io.failed() ? 0 : io.done;
    std::lock_guard<std::mutex> hold(self->lock_);
    self->counts_.read_commands++;
    self->counts_.seconds += SD_READ_COMMAND_S;
    if (n > 0) {
        self->counts_.bytes_read += uint64_t(n);
        self->counts_.seconds += double(n) / SD_READ_BYTES_PER_S;
    }
    return io;
}

blkdev_io SdCardModel::do_write(blkdev_seam *seam, intptr_t handle, const void *buf, size_t len, uint64_t pos)
{
    auto *self = static_cast<SdCardModel *>(seam);
    const unsigned delay = self->write_delay_us_.load();
    if (delay)
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
    const blkdev_io io = blkdev_sys_write(handle, buf, len, pos);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->charge_write(pos, io.failed() ? 0 : uint64_t(io.done));
    return io;
}

blkdev_error SdCardModel::do_flush(blkdev_seam *seam, intptr_t handle)
{
    auto *self = static_cast<SdCardModel *>(seam);
    const blkdev_error r = blkdev_sys_flush(handle);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->counts_.flushes++;
    self->counts_.seconds += SD_FLUSH_S;
    return r;
}
