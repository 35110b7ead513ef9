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
#pragma once
#include "fs/device/blkdev_seam.h"

#include <atomic>
#include <cstdint>
#include <mutex>

constexpr double SD_WRITE_COMMAND_S = 1.5e-3;
constexpr double SD_WRITE_BYTES_PER_S = 19e6;
constexpr double SD_READ_COMMAND_S = 0.85e-3;
constexpr double SD_READ_BYTES_PER_S = 22e6;
constexpr double SD_FLUSH_S = 5e-3;
constexpr double SD_UNIT_SWITCH_S = 25e-3;
constexpr uint64_t SD_ALLOCATION_UNIT = 4ull * 1024 * 1024;
constexpr int SD_OPEN_UNITS = 2;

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

    // A consistent copy; safe to take from another thread while an install
    // runs through the seam.
    SdCardCounts counts() const;
    // Zeroes the counters. The open units stay as they are: the card does
    // not forget what it was writing because we stopped counting.
    void reset();

    void set_write_delay_us(unsigned us) { write_delay_us_.store(us); }

private:
    void charge_write(uint64_t pos, uint64_t bytes);
    // Moves unit to the front of the open list; true when that closed
    // another unit.
    bool open_unit(uint64_t unit);

    static blkdev_io do_read(blkdev_seam *, intptr_t, void *, size_t, uint64_t);
    static blkdev_io do_write(blkdev_seam *, intptr_t, const void *, size_t, uint64_t);
    static blkdev_error do_flush(blkdev_seam *, intptr_t);

    mutable std::mutex lock_;
    SdCardCounts counts_;
    // Most recently written first; open_count_ of them are in use.
    uint64_t open_units_[SD_OPEN_UNITS] = {};
    uint64_t last_write_end_ = UINT64_MAX; // drive position where the last write ended
    int open_count_ = 0;
    std::atomic<unsigned> write_delay_us_;
};
