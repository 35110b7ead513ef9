// A simulated SD card behind a USB reader, as a device seam: every transfer
// goes on to the real file unchanged, and each one is charged what such a
// card takes for it, so that tests and benchmarks can tell how an install
// would fare on a card without owning one. Installed for the lifetime of the
// object. The model is deterministic: the same transfers always cost the
// same modelled time, whatever the host machine does.
//
// The figures are those measured on cards behind USB readers:
//   write command   1.5 ms + bytes / 19 MB/s
//   read command    0.85 ms + bytes / 22 MB/s
//   flush           5 ms (the card's cache written out)
//   unit switch     +25 ms for a write into a 4 MiB allocation unit other
//                   than the two most recently written ones.
//
// Allocation units: the card keeps two units open for writing; the unit of a
// byte position is position / 4 MiB of the whole drive (the seam sees drive
// positions, partition offset included). The open units are a
// least-recently-written list of two. Opening a unit while fewer than two
// are open is free: the card starts with two free slots, so only a write
// that has to close an open unit pays. Sequential writing pays nothing: a
// unit entered by a stream (a write going on past a unit's end, or one
// starting exactly where the last write ended) follows a unit written to
// its end, which the card closes at no cost; it still takes its place in
// the list. Hopping between more than two units pays on every hop. Reads
// neither pay switches nor change the open units.
//
// Time and bytes are charged on what the system reports transferred: a
// command that moves nothing still pays its command time.
//
// Several cards (set_cards): each card does one command at a time on a
// clock of its own, while different cards work side by side; a batch takes
// as long as its slowest card. With a shared bus (set_bus_bytes_per_s; off
// by default) every transfer's bytes also cross one bus that carries one
// transfer at a time, in the order the transfers reach the seam: a
// transfer starts on the bus once its command is sent and the bus is free,
// and its card is done when both the bus and the card have moved its
// bytes. A USB 2.0 hub carries about 35 MB/s for all its cards.
#pragma once
#include "fs/device/blkdev_seam.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

constexpr double SD_WRITE_COMMAND_S = 1.5e-3;
constexpr double SD_WRITE_BYTES_PER_S = 19e6;
constexpr double SD_READ_COMMAND_S = 0.85e-3;
constexpr double SD_READ_BYTES_PER_S = 22e6;
constexpr double SD_FLUSH_S = 5e-3;
constexpr double SD_UNIT_SWITCH_S = 25e-3;
constexpr uint64_t SD_ALLOCATION_UNIT = 4ull * 1024 * 1024;
constexpr int SD_OPEN_UNITS = 2;
constexpr double SD_USB2_HUB_BYTES_PER_S = 35e6;

// What the card has been asked to do since it was installed or reset.
struct SdCardCounts {
    uint64_t write_commands = 0;
    uint64_t read_commands = 0;
    uint64_t flushes = 0;
    uint64_t bytes_written = 0;
    uint64_t bytes_read = 0;
    uint64_t unit_switches = 0;
    double seconds = 0; // modelled time of all of the above
};

class SdCardModel : public blkdev_seam {
public:
    // write_delay_us: real time each write command sleeps before it is
    // passed on, for tests that need a slow card on the wall clock (a window
    // that must stay responsive during an install). Not part of the model.
    explicit SdCardModel(unsigned write_delay_us = 0);
    ~SdCardModel();
    SdCardModel(const SdCardModel &) = delete;
    SdCardModel &operator=(const SdCardModel &) = delete;

    // A consistent copy of the first card's counts (the only card unless
    // set_cards); safe to take from another thread while an install runs
    // through the seam.
    SdCardCounts counts() const;
    // Zeroes the counters and the clocks. The open units stay as they are:
    // the card does not forget what it was writing because we stopped
    // counting.
    void reset();

    // count cards, the transfers of a handle going to card card_of(handle);
    // a handle of no card (count or more) passes uncharged. Resets.
    void set_cards(size_t count, std::function<size_t(intptr_t handle)> card_of);
    // The bus all cards share, in bytes per second; 0: none (the default).
    void set_bus_bytes_per_s(double bytes_per_s);
    SdCardCounts card_counts(size_t card) const;
    // When the last card finished: its clock, the bus's waits included.
    double batch_seconds() const;

    void set_write_delay_us(unsigned us) { write_delay_us_.store(us); }

private:
    struct Card {
        SdCardCounts counts;
        double clock = 0; // modelled seconds, the bus's waits included
        // Most recently written first; open_count of them are in use.
        uint64_t open_units[SD_OPEN_UNITS] = {};
        uint64_t last_write_end = UINT64_MAX; // drive position where the last write ended
        int open_count = 0;
        // Moves unit to the front of the open list; true when that closed
        // another unit.
        bool open_unit(uint64_t unit);
    };
    // Under lock_: the card of a handle, or null for none.
    Card *card_of(intptr_t handle);
    void charge_write(Card &card, uint64_t pos, uint64_t bytes);
    // One command of the card: command seconds, then bytes at the card's
    // rate, and over the bus when there is one.
    void charge(Card &card, double command_s, uint64_t bytes, double bytes_per_s);

    static blkdev_io do_read(blkdev_seam *, intptr_t, void *, size_t, uint64_t);
    static blkdev_io do_write(blkdev_seam *, intptr_t, const void *, size_t, uint64_t);
    static blkdev_error do_flush(blkdev_seam *, intptr_t);

    mutable std::mutex lock_;
    std::vector<Card> cards_;
    std::function<size_t(intptr_t)> card_of_;
    double bus_bytes_per_s_ = 0;
    double bus_free_ = 0; // when the bus has carried every transfer so far
    std::atomic<unsigned> write_delay_us_;
};
