// Power cuts at every write of a change, under two models of what the medium
// keeps:
//
// clean      every write up to the cut reaches the medium, nothing after it.
// unflushed  the device holds writes in a volatile cache until a flush: each
//            write since the last successful flush (up to and including the
//            cut write) is independently kept, dropped, or torn at a 512-byte
//            boundary (some of its sectors reach the medium, the rest not).
//            Writes before that flush are always on the medium.
//
// For each cut, the images the model allows are written into the test's
// image one after the other, and a check runs on each.
#pragma once
#include "support/fault_device.h"
#include "support/image.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

enum class CutModel { clean, unflushed };

const char *cut_model_name(CutModel model);
std::ostream &operator<<(std::ostream &os, CutModel model);
void PrintTo(CutModel model, std::ostream *os);

struct CutOptions {
    // Random outcomes (each with at least one torn write where one can tear)
    // per cut point, drawn from a generator seeded with (seed_base, write number).
    uint32_t seeds = 3;
    // With at most this many pending writes, every keep/drop subset is tried as well.
    uint32_t exhaustive_pending = 8;
    uint64_t seed_base = 0x486f6c76696bull;
    // The run stops after this many images whose check failed (0: never),
    // so that a broken order reports a few cuts instead of thousands.
    uint32_t max_failing_images = 4;
    // When set, the writes counted and cut are those of the handles it
    // accepts (FaultDevice::applies_to); the others run uncut.
    std::function<bool(intptr_t handle)> applies_to;
    // When set, called with each FaultDevice the run installs (the counting
    // run's and every cut's) before change runs: a change that meets device
    // faults of its own sets them there, as only one seam is installed at a
    // time.
    std::function<void(FaultDevice &dev)> arm;
};

// A write not yet flushed at the cut: its number in the run, where it went
// (image byte position) and how long it was.
struct CutWrite {
    uint64_t number;
    uint64_t pos;
    uint64_t length;
};

struct CutPoint {
    CutModel model;
    uint64_t write;        // the cut comes after this write (1-based)
    uint64_t pending;      // writes not yet flushed at the cut
    std::string outcome;   // "clean", "keep {4,6} drop {5}", "seed 2: keep {4} tear {5: sectors 0,3} drop {6}"
    uint64_t writes = 0;   // all writes of the uncut change
    std::vector<CutWrite> pending_writes; // numbered as in outcome
};

// "unflushed cut after write 6 of 20, 3 pending (4 at 0x1000+4096, ...): keep {4,6} drop {5}"
std::ostream &operator<<(std::ostream &os, const CutPoint &point);
void PrintTo(const CutPoint &point, std::ostream *os);

struct CutStats {
    uint64_t writes = 0;      // of the uncut change
    uint64_t flushes = 0;     // of the uncut change
    uint64_t cut_points = 0;
    uint64_t images = 0;      // checks run
    uint64_t max_pending = 0; // most writes pending at one cut
};
std::ostream &operator<<(std::ostream &os, const CutStats &stats);

// Runs `change` once uncut from `before` (restored into img first) to count
// its writes and flushes; then for every write k = 1..writes: restores
// `before`, runs `change` under a FaultDevice cutting after write k, and for
// every image the model can leave at that cut (clean: the medium as it is;
// unflushed: all 2^p keep/drop subsets of the p pending writes when
// p <= exhaustive_pending, plus `seeds` random keep/drop/tear outcomes),
// writes that image into img and calls verify(point) with no device seam
// installed. `change` does its own mount, operation and unmount and ignores
// their results (after the cut they do not matter). Failures inside verify
// carry the cut point in their trace.
CutStats cut_at_every_write(const TempImage &img, const std::vector<uint8_t> &before, CutModel model,
                            const std::function<void()> &change,
                            const std::function<void(const CutPoint &)> &verify,
                            const CutOptions &options = CutOptions{});

// A single cut under the unflushed model, as a run that cuts once at a
// random write needs it: pending are the writes FaultDevice kept since the
// last flush, all of which reached the image file at path. The file is made
// to hold one outcome drawn from seed (each write kept, dropped or, with two
// sectors or more, torn). Returns the outcome in CutPoint::outcome's words,
// or "" when the file could not be rewritten.
std::string cut_apply_random_outcome(const std::string &path, const std::vector<FaultDevice::PendingWrite> &pending,
                                     uint64_t seed);
