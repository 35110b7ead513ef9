/*
 * Repeats a change once for each of its writes, cutting it there, and runs a check on the images
 * the model allows. An uncut run counts the writes first. For an unflushed cut, the pending writes
 * are undone in memory to get the last flushed image, and each outcome, a list of fates, puts some
 * of them back before the file is rewritten and checked. cut_apply_random_outcome does the same
 * for a single cut made by its caller, directly in the file.
 */
#include "support/power_cut.h"

#include "fs/device/sector0_keep.h"

#include "support/fault_device.h"
#include "support/image_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace {

constexpr uint64_t SECTOR = 512;
// Images are compared and rewritten in blocks of this size: a check changes
// a few blocks of a many-megabyte image, and only those are written back.
constexpr size_t BLOCK = 4096;

// splitmix64: a small generator whose sequence is the same everywhere, so a
// reported seed names the same outcome on every machine.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must not be zero; the calls here pass 2, 3 or the size of a list known to hold something.
    uint64_t below(uint64_t n) { return next() % n; }

private:
    uint64_t state_;
};

// Rounds up, so a short last sector counts as one: 512 bytes are one sector, 513 are two. Sectors
// are counted from the start of the write.
uint64_t sectors_of(const FaultDevice::PendingWrite &w) { return (w.after.size() + SECTOR - 1) / SECTOR; }

// What happens to one pending write in an outcome.
struct Fate {
    enum Kind { keep, drop, tear } kind = keep;
    std::vector<bool> sectors; // for a tear: which sectors reach the medium
};

// "0-3,7,9-12"
std::string sector_list(const std::vector<bool> &sectors)
{
    std::string out;
    for (size_t i = 0; i < sectors.size();) {
        if (!sectors[i]) {
            i++;
            continue;
        }
        // Extends the run from i to its last set sector j: the flags 1,1,0,1 give "0-1" and then
        // "3".
        size_t j = i;
        while (j + 1 < sectors.size() && sectors[j + 1])
            j++;
        out += (out.empty() ? "" : ",") + std::to_string(i);
        if (j > i)
            out += "-" + std::to_string(j);
        i = j + 1;
    }
    return out;
}

std::string describe(const std::vector<FaultDevice::PendingWrite> &pending, const std::vector<Fate> &fates,
                     bool with_tears)
{
    // Writes are listed by their number in the run, not by their index in pending. Torn writes are
    // parted by semicolons because their sector lists already contain commas.
    std::string keep, tear, drop;
    for (size_t i = 0; i < pending.size(); i++) {
        const std::string number = std::to_string(pending[i].number);
        switch (fates[i].kind) {
        case Fate::keep:
            keep += (keep.empty() ? "" : ",") + number;
            break;
        case Fate::drop:
            drop += (drop.empty() ? "" : ",") + number;
            break;
        case Fate::tear:
            tear += (tear.empty() ? "" : "; ") + number + ": sectors " + sector_list(fates[i].sectors);
            break;
        }
    }
    std::string out = "keep {" + keep + "}";
    if (with_tears)
        out += " tear {" + tear + "}";
    return out + " drop {" + drop + "}";
}

// A random outcome: each write kept, dropped or (with two sectors or more)
// torn, and at least one write torn when any can be, since the outcomes
// without tears are the subsets tried exhaustively.
std::vector<Fate> random_fates(const std::vector<FaultDevice::PendingWrite> &pending, Random &random,
                               bool tear_one = true)
{
    std::vector<Fate> fates(pending.size());
    // Needs a write of two sectors or more: with one sector, kept is always 0 or n and the loop
    // would not end. The flags are redrawn until some sectors but not all are set, since the other
    // cases are a plain drop or keep. Of the four draws for two sectors, 01 and 10 pass.
    auto tear = [&](size_t i) {
        const uint64_t n = sectors_of(pending[i]);
        fates[i].kind = Fate::tear;
        fates[i].sectors.assign(n, false);
        uint64_t kept;
        do {
            kept = 0;
            for (uint64_t s = 0; s < n; s++)
                kept += (fates[i].sectors[s] = random.below(2) != 0);
        } while (kept == 0 || kept == n);
    };
    std::vector<size_t> tearable;
    bool torn = false;
    for (size_t i = 0; i < pending.size(); i++) {
        const bool can_tear = sectors_of(pending[i]) >= 2;
        if (can_tear)
            tearable.push_back(i);
        // 0 keeps, 1 drops and 2 tears; a write of one sector draws from two values and so cannot
        // tear. The order and number of draws decide what a seed means, so changing them makes a
        // reported seed name another outcome.
        const uint64_t pick = random.below(can_tear ? 3 : 2);
        if (pick == 2) {
            tear(i);
            torn = true;
        } else {
            fates[i].kind = pick == 0 ? Fate::keep : Fate::drop;
        }
    }
    // Replaces the keep or drop already drawn for one tearable write. When no write has two
    // sectors, the outcome stays without a tear.
    if (tear_one && !torn && !tearable.empty())
        tear(tearable[random.below(tearable.size())]);
    return fates;
}

// Applies an outcome's writes, in their order, to the last flushed image.
void apply(std::vector<uint8_t> *image, const std::vector<FaultDevice::PendingWrite> &pending,
           const std::vector<Fate> &fates)
{
    for (size_t i = 0; i < pending.size(); i++) {
        const FaultDevice::PendingWrite &w = pending[i];
        // Nothing is checked here: cut_at_every_write refuses writes that reach beyond the image
        // before it applies any outcome.
        uint8_t *at = image->data() + w.pos;
        if (fates[i].kind == Fate::keep) {
            memcpy(at, w.after.data(), w.after.size());
        } else if (fates[i].kind == Fate::tear) {
            for (size_t s = 0; s < fates[i].sectors.size(); s++)
                if (fates[i].sectors[s]) {
                    const size_t offset = s * SECTOR;
                    // The last sector may be short: for a write of 700 bytes, sector 1 copies the
                    // remaining 188.
                    memcpy(at + offset, w.after.data() + offset, std::min<size_t>(SECTOR, w.after.size() - offset));
                }
        }
    }
}

// Counts the failed assertions the running test has recorded so far. The caller compares the count
// before and after a check to learn whether that check failed. Outside a test it stays 0.
size_t failed_parts()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info)
        return 0;
    const ::testing::TestResult *result = info->result();
    size_t failed = 0;
    for (int i = 0; i < result->total_part_count(); i++)
        failed += result->GetTestPartResult(i).failed();
    return failed;
}

} // namespace

const char *cut_model_name(CutModel model) { return model == CutModel::clean ? "clean" : "unflushed"; }

std::ostream &operator<<(std::ostream &os, CutModel model) { return os << cut_model_name(model); }

// googletest finds this overload by argument type when it prints a value in a message.
void PrintTo(CutModel model, std::ostream *os) { *os << cut_model_name(model); }

std::ostream &operator<<(std::ostream &os, const CutPoint &point)
{
    os << point.model << " cut after write " << point.write;
    if (point.writes)
        os << " of " << point.writes;
    if (point.model == CutModel::unflushed) {
        os << ", " << point.pending << " pending";
        if (!point.pending_writes.empty()) {
            os << " (";
            for (size_t i = 0; i < point.pending_writes.size(); i++) {
                const CutWrite &w = point.pending_writes[i];
                // Only the position is hexadecimal. The stream remembers its base, so without
                // std::dec the lengths and later numbers would come out in hexadecimal too.
                os << (i ? ", " : "") << w.number << " at 0x" << std::hex << w.pos << std::dec << "+" << w.length;
            }
            os << ")";
        }
    }
    return os << ": " << point.outcome;
}

void PrintTo(const CutPoint &point, std::ostream *os) { *os << point; }

std::ostream &operator<<(std::ostream &os, const CutStats &stats)
{
    return os << stats.writes << " writes, " << stats.flushes << " flushes, " << stats.cut_points << " cut points, "
              << stats.images << " images, at most " << stats.max_pending << " pending";
}

CutStats cut_at_every_write(const TempImage &img, const std::vector<uint8_t> &before, CutModel model,
                            const std::function<void()> &change, const std::function<void(const CutPoint &)> &verify,
                            const CutOptions &options)
{
    CutStats stats;
    ImageFile file(img.path());
    if (!file.ok() || !file.put(before)) {
        ADD_FAILURE() << "cannot restore " << img.path();
        return stats;
    }
    {
        // The block ends this device before the first cut installs its own, as only one can be
        // installed at a time.
        FaultDevice counter;
        counter.applies_to = options.applies_to;
        if (options.arm)
            options.arm(counter);
        change();
        stats.writes = counter.writes;
        stats.flushes = counter.flushes;
    }
    // Without writes the loop below would make no cut and the test would pass with nothing
    // checked.
    if (stats.writes == 0) {
        ADD_FAILURE() << "the change wrote nothing: no cut to make";
        return stats;
    }

    size_t failing_images = 0;
    bool stop = false;
    // Runs the check on the image now in the file; false once enough have failed.
    auto check = [&](CutPoint &point, std::string outcome) {
        point.outcome = std::move(outcome);
        stats.images++;
        const size_t failed_before = failed_parts();
        {
            SCOPED_TRACE(::testing::Message() << point);
            verify(point);
        }
        // Failures are counted by image, not by assertion: a check with five failed expectations
        // adds one. A limit of 0 ends the condition before the count is raised, so the run never
        // stops early.
        if (failed_parts() > failed_before && options.max_failing_images &&
            ++failing_images >= options.max_failing_images) {
            std::cout << "[  STOPPED ] after " << failing_images << " failing images\n";
            stop = true;
        }
        return !stop;
    };

    std::vector<uint8_t> image, flushed;
    for (uint64_t k = 1; k <= stats.writes && !stop; k++) {
        // The previous round left its last outcome in the file, with whatever the check changed in
        // it, so every cut starts again from before.
        if (!file.put(before)) {
            ADD_FAILURE() << "cannot restore " << img.path();
            break;
        }
        std::vector<FaultDevice::PendingWrite> pending;
        {
            FaultDevice cut;
            cut.applies_to = options.applies_to;
            cut.cut_after_write = k;
            cut.track_pending = model == CutModel::unflushed;
            if (options.arm)
                options.arm(cut);
            change();
            // Copied out while the device still exists, since the outcomes are built and checked
            // after it is gone.
            pending = cut.pending();
        }
        // The cut ends the process: nothing it kept in memory survives.
        sector0_forget_all();
        stats.cut_points++;
        stats.max_pending = std::max<uint64_t>(stats.max_pending, pending.size());
        CutPoint point{model, k, pending.size(), "", stats.writes, {}};
        for (const auto &w : pending)
            point.pending_writes.push_back({w.number, w.pos, w.after.size()});

        // The file already holds the one image this model allows, so it is checked as it stands.
        if (model == CutModel::clean) {
            check(point, "clean");
            continue;
        }
        // The last flushed state: the pending writes undone, latest first,
        // so that overlapping writes end with the oldest bytes.
        if (!file.get(&flushed)) {
            ADD_FAILURE() << "cannot read " << img.path();
            break;
        }
        bool fits = true;
        for (const auto &w : pending)
            fits = fits && w.pos + w.after.size() <= flushed.size();
        if (!fits) {
            ADD_FAILURE() << point << ": a pending write reaches beyond the image";
            break;
        }
        // If writes 4 and 5 cover the same bytes, undoing 5 brings back those of 4, and undoing 4
        // then brings back the flushed ones.
        for (auto w = pending.rbegin(); w != pending.rend(); ++w)
            memcpy(flushed.data() + w->pos, w->before.data(), w->before.size());
        // Between outcomes image equals flushed. try_outcome applies one outcome, writes the
        // result to the file and then restores just the ranges of the pending writes, which avoids
        // copying the whole image each time. The restore comes before the test of written, so the
        // rule holds on failure too.
        image = flushed;

        auto try_outcome = [&](const std::vector<Fate> &fates, const std::string &outcome) {
            apply(&image, pending, fates);
            const bool written = file.put(image);
            for (const auto &w : pending)
                memcpy(image.data() + w.pos, flushed.data() + w.pos, w.after.size());
            if (!written) {
                ADD_FAILURE() << "cannot write " << img.path();
                stop = true;
                return false;
            }
            return check(point, outcome);
        };

        if (pending.size() <= options.exhaustive_pending) {
            // Bit i of mask keeps pending write i: with three pending, mask 5 keeps the first and
            // third and drops the second. With none pending the loop runs once, on the flushed
            // image itself. Each further pending write doubles the images, 256 at eight, and
            // exhaustive_pending must stay below 64 for the shift to be valid.
            for (uint64_t mask = 0; mask < (uint64_t(1) << pending.size()); mask++) {
                std::vector<Fate> fates(pending.size());
                for (size_t i = 0; i < pending.size(); i++)
                    fates[i].kind = mask >> i & 1 ? Fate::keep : Fate::drop;
                // The break leaves only this loop; the stop flag, set by then, ends the random
                // outcomes and the remaining cuts.
                if (!try_outcome(fates, describe(pending, fates, false)))
                    break;
            }
        }
        // Seeded from seed_base and k alone, so a cut draws the same outcomes whatever happened at
        // earlier cuts. The seeds of one cut share this generator: "seed 3" is its third outcome,
        // reached only by drawing the first two.
        Random random(options.seed_base ^ (k * 0xD1B54A32D192ED03ull));
        for (uint32_t s = 1; s <= options.seeds && !stop; s++) {
            const std::vector<Fate> fates = random_fates(pending, random);
            try_outcome(fates, "seed " + std::to_string(s) + ": " + describe(pending, fates, true));
        }
    }
    return stats;
}

std::string cut_apply_random_outcome(const std::string &path, const std::vector<FaultDevice::PendingWrite> &pending,
                                     uint64_t seed)
{
    Random random(seed);
    // The first draw decides whether a tear is forced. Otherwise the fates stay as they fall, so
    // outcomes of only kept and dropped writes can come up even when a write could tear.
    const std::vector<Fate> fates = random_fates(pending, random, random.below(2) != 0);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    auto put = [&](uint64_t pos, const uint8_t *bytes, size_t length) {
        file.seekp(std::streamoff(pos));
        file.write(reinterpret_cast<const char *>(bytes), std::streamsize(length));
    };
    // Back to the last flushed state, latest first; then the outcome's
    // writes in their order.
    for (auto w = pending.rbegin(); w != pending.rend(); ++w)
        put(w->pos, w->before.data(), w->before.size());
    // Every pending write has been undone by now, so a dropped one needs no step here.
    for (size_t i = 0; i < pending.size(); i++) {
        const FaultDevice::PendingWrite &w = pending[i];
        if (fates[i].kind == Fate::keep)
            put(w.pos, w.after.data(), w.after.size());
        else if (fates[i].kind == Fate::tear)
            for (size_t s = 0; s < fates[i].sectors.size(); s++)
                if (fates[i].sectors[s])
                    put(w.pos + s * SECTOR, w.after.data() + s * SECTOR,
                        std::min<size_t>(SECTOR, w.after.size() - s * SECTOR));
    }
    file.flush();
    // A failed open, seek or write leaves its mark on the stream, so one test after the flush
    // covers them all. A description always has its braces, even with nothing pending, so "" can
    // only mean failure.
    return file.good() ? describe(pending, fates, true) : "";
}
