/*
 * Passes each transfer on to the real device, then charges its modelled time to the card that the
 * handle maps to. The static hooks make the device call before taking lock_, so slow I/O does not
 * hold up a thread reading the counts. Under the lock, card_of picks the card, charge moves its
 * clock and the shared bus on, and charge_write also keeps the list of open units. The private
 * helpers take no lock themselves: their caller must hold it.
 */
#include "support/sd_card_model.h"

#include <algorithm>
#include <chrono>
#include <thread>

SdCardModel::SdCardModel(unsigned write_delay_us)
    : blkdev_seam{do_read, do_write, do_flush}, cards_(1), write_delay_us_(write_delay_us)
{
    // Done in the body, when every member is initialised, since the hooks can be called from here
    // on.
    blkdev_set_seam(this);
}

SdCardModel::~SdCardModel() { blkdev_set_seam(nullptr); }

SdCardCounts SdCardModel::counts() const { return card_counts(0); }

SdCardCounts SdCardModel::card_counts(size_t card) const
{
    std::lock_guard<std::mutex> hold(lock_);
    return card < cards_.size() ? cards_[card].counts : SdCardCounts{};
}

double SdCardModel::batch_seconds() const
{
    std::lock_guard<std::mutex> hold(lock_);
    double last = 0;
    for (const Card &card : cards_)
        last = std::max(last, card.clock);
    return last;
}

void SdCardModel::reset()
{
    std::lock_guard<std::mutex> hold(lock_);
    for (Card &card : cards_) {
        card.counts = SdCardCounts{};
        card.clock = 0;
    }
    // Back to zero with the clocks; otherwise the first transfer after a reset would wait for the
    // old bus time.
    bus_free_ = 0;
}

void SdCardModel::set_cards(size_t count, std::function<size_t(intptr_t handle)> card_of)
{
    std::lock_guard<std::mutex> hold(lock_);
    // Fresh cards, so unlike reset() this also forgets the open units and where the last write
    // ended.
    cards_.assign(count, Card{});
    card_of_ = std::move(card_of);
    bus_free_ = 0;
}

void SdCardModel::set_bus_bytes_per_s(double bytes_per_s)
{
    std::lock_guard<std::mutex> hold(lock_);
    bus_bytes_per_s_ = bytes_per_s;
}

SdCardModel::Card *SdCardModel::card_of(intptr_t handle)
{
    // The mapping runs under lock_, so it must not call back into the model. The pointer returned
    // holds only until set_cards replaces the cards.
    const size_t card = card_of_ ? card_of_(handle) : 0;
    return card < cards_.size() ? &cards_[card] : nullptr;
}

bool SdCardModel::Card::open_unit(uint64_t unit)
{
    // With {7, 3} open, unit 3 gives {3, 7} and false; unit 9 gives {9, 7} and true, as 3 is
    // closed.
    int at = 0;
    while (at < open_count && open_units[at] != unit)
        at++;
    const bool closes_one = at == SD_OPEN_UNITS;
    if (at == open_count && open_count < SD_OPEN_UNITS)
        open_count++; // a free slot: nothing to close
    if (closes_one)
        at = SD_OPEN_UNITS - 1; // the least recently written one goes
    for (; at > 0; at--)
        open_units[at] = open_units[at - 1];
    open_units[0] = unit;
    return closes_one;
}

void SdCardModel::charge(Card &card, double command_s, uint64_t bytes, double bytes_per_s)
{
    // Two cards each start a 19 MB write at 0 on a 35 MB/s bus. The first is done at 1.0015 s,
    // held by its own rate; the bus is free at 0.544 s, so the second is done at 1.087 s.
    // counts.seconds takes the card's own time without the bus wait.
    const double own = command_s + double(bytes) / bytes_per_s;
    card.counts.seconds += own;
    const double sent = card.clock + command_s;
    double done = card.clock + own;
    if (bus_bytes_per_s_ > 0 && bytes > 0) {
        const double bus_start = std::max(bus_free_, sent);
        bus_free_ = bus_start + double(bytes) / bus_bytes_per_s_;
        done = std::max(done, bus_free_);
    }
    card.clock = done;
}

void SdCardModel::charge_write(Card &card, uint64_t pos, uint64_t bytes)
{
    card.counts.write_commands++;
    card.counts.bytes_written += bytes;
    charge(card, SD_WRITE_COMMAND_S, bytes, SD_WRITE_BYTES_PER_S);
    // Nothing was entered, and bytes - 1 below would wrap.
    if (bytes == 0)
        return;
    // Each unit the write enters, in the order the card programs them. A
    // unit entered by a stream (this write going on past a unit's end, or
    // starting where the last write ended) follows a unit written to its
    // end: the card closes that one at no cost.
    const uint64_t first = pos / SD_ALLOCATION_UNIT;
    const uint64_t last = (pos + bytes - 1) / SD_ALLOCATION_UNIT;
    const bool stream = pos == card.last_write_end;
    for (uint64_t unit = first; unit <= last; unit++) {
        // open_unit comes first in the condition so that each unit entered joins the list, even
        // where no switch is charged.
        if (card.open_unit(unit) && unit == first && !stream) {
            card.counts.unit_switches++;
            card.counts.seconds += SD_UNIT_SWITCH_S;
            card.clock += SD_UNIT_SWITCH_S;
        }
    }
    card.last_write_end = pos + bytes;
}

blkdev_io SdCardModel::do_read(blkdev_seam *seam, intptr_t handle, void *buf, size_t len, uint64_t pos)
{
    auto *self = static_cast<SdCardModel *>(seam);
    const blkdev_io io = blkdev_sys_read(handle, buf, len, pos);
    const size_t n = io.failed() ? 0 : io.done;
    std::lock_guard<std::mutex> hold(self->lock_);
    if (Card *card = self->card_of(handle)) {
        card->counts.read_commands++;
        card->counts.bytes_read += uint64_t(n);
        self->charge(*card, SD_READ_COMMAND_S, uint64_t(n), SD_READ_BYTES_PER_S);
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
    if (Card *card = self->card_of(handle))
        self->charge_write(*card, pos, io.failed() ? 0 : uint64_t(io.done));
    return io;
}

blkdev_error SdCardModel::do_flush(blkdev_seam *seam, intptr_t handle)
{
    auto *self = static_cast<SdCardModel *>(seam);
    const blkdev_error r = blkdev_sys_flush(handle);
    std::lock_guard<std::mutex> hold(self->lock_);
    if (Card *card = self->card_of(handle)) {
        card->counts.flushes++;
        card->counts.seconds += SD_FLUSH_S;
        card->clock += SD_FLUSH_S;
    }
    return r;
}
