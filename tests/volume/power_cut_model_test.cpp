// The power-cut harness itself, on hand-made sequences of raw device writes
// and flushes: every image it hands to the check must be one the model
// allows, worked out here from the sequence alone, and together they must
// cover what the model promises: every keep/drop subset of the pending
// writes, flushes as barriers, and tears at sector boundaries.
#include "fs/device/blkdev.h"
#include "support/power_cut.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace {

constexpr uint64_t IMAGE_BYTES = 64 * 1024;
constexpr uint64_t SECTOR = 512;
// A sector no step writes: the check writes a mark there to see that no
// cut device is still in the way.
constexpr uint64_t MARK_POS = IMAGE_BYTES - SECTOR;

struct Step {
    uint64_t pos;    // a write at this position...
    uint32_t length; // ...of this many bytes; 0: a flush
};

struct ModelCase {
    const char *name;
    std::vector<Step> steps;
    CutOptions options;
};

std::vector<uint8_t> original_image() { return pattern_bytes(IMAGE_BYTES, 1); }

// The bytes of write number n (1-based).
std::vector<uint8_t> write_bytes(const Step &s, uint64_t n) { return pattern_bytes(s.length, uint32_t(100 + n)); }

// The writes of the sequence, numbered from 1, and for each the number of
// writes made before the last flush preceding it.
struct Sequence {
    std::vector<Step> writes;
    std::vector<uint64_t> flushed_before;
};

Sequence sequence_of(const std::vector<Step> &steps)
{
    Sequence seq;
    uint64_t flushed = 0;
    for (const Step &s : steps) {
        if (s.length == 0) {
            flushed = seq.writes.size();
            continue;
        }
        seq.writes.push_back(s);
        seq.flushed_before.push_back(flushed);
    }
    return seq;
}

// Replays the steps on the image through the raw device layer.
void run_steps(const TempImage &img, const std::vector<Step> &steps)
{
    blkdev dev;
    blkdev_init(&dev);
    if (!blkdev_open(&dev, img.c_path(), 0, BLKDEV_ALL_SECTORS, false))
        return;
    void *buf = fs_buffer_alloc(IMAGE_BYTES);
    uint64_t n = 0;
    for (const Step &s : steps) {
        if (s.length == 0) {
            blkdev_flush(&dev);
            continue;
        }
        const std::vector<uint8_t> bytes = write_bytes(s, ++n);
        memcpy(buf, bytes.data(), bytes.size());
        blkdev_write(&dev, s.pos, buf, s.length);
    }
    fs_buffer_free(buf);
    blkdev_close(&dev);
}

// What an outcome says of each pending write: kept, dropped, or the sectors
// of a torn write that reached the medium.
struct Claim {
    std::set<uint64_t> keep, drop;
    std::map<uint64_t, std::set<uint64_t>> tear;
    int seed = 0;
};

std::set<uint64_t> numbers(const std::string &list)
{
    std::set<uint64_t> out;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.insert(std::stoull(item));
    return out;
}

// Between "name {" and the matching "}".
std::string group(const std::string &text, const std::string &name)
{
    const size_t open = text.find(name + " {");
    if (open == std::string::npos)
        return "";
    const size_t from = open + name.size() + 2;
    return text.substr(from, text.find('}', from) - from);
}

Claim parse(const std::string &outcome)
{
    Claim c;
    std::string text = outcome;
    if (text.rfind("seed ", 0) == 0) {
        c.seed = std::stoi(text.substr(5));
        text = text.substr(text.find(':') + 1);
    }
    c.keep = numbers(group(text, "keep"));
    c.drop = numbers(group(text, "drop"));
    std::istringstream tears(group(text, "tear"));
    std::string item;
    while (std::getline(tears, item, ';')) {
        const size_t colon = item.find(':');
        std::set<uint64_t> &sectors = c.tear[std::stoull(item.substr(0, colon))];
        std::istringstream ranges(item.substr(item.find("sectors ") + 8));
        std::string range;
        while (std::getline(ranges, range, ',')) {
            const size_t dash = range.find('-');
            const uint64_t a = std::stoull(range.substr(0, dash));
            const uint64_t b = dash == std::string::npos ? a : std::stoull(range.substr(dash + 1));
            for (uint64_t s = a; s <= b; s++)
                sectors.insert(s);
        }
    }
    return c;
}

// The image the model leaves for a claimed outcome at a cut after write k,
// built from the sequence: every write before the last flush in full, then
// the pending ones in order as claimed.
std::vector<uint8_t> expected_image(const Sequence &seq, uint64_t k, const Claim &claim)
{
    std::vector<uint8_t> image = original_image();
    for (uint64_t n = 1; n <= k; n++) {
        const Step &s = seq.writes[n - 1];
        const std::vector<uint8_t> bytes = write_bytes(s, n);
        const bool flushed = n <= seq.flushed_before[k - 1];
        for (uint64_t sector = 0; sector * SECTOR < s.length; sector++) {
            const bool reaches = flushed || claim.keep.count(n) || (claim.tear.count(n) && claim.tear.at(n).count(sector));
            if (reaches)
                memcpy(image.data() + s.pos + sector * SECTOR, bytes.data() + sector * SECTOR, SECTOR);
        }
    }
    return image;
}

// Sectors where write n of the first k is the last to write.
std::vector<uint64_t> own_sectors(const Sequence &seq, uint64_t k, uint64_t n)
{
    std::vector<uint64_t> out;
    const Step &s = seq.writes[n - 1];
    for (uint64_t pos = s.pos; pos < s.pos + s.length; pos += SECTOR) {
        bool later = false;
        for (uint64_t m = n + 1; m <= k; m++)
            later = later || (pos >= seq.writes[m - 1].pos && pos < seq.writes[m - 1].pos + seq.writes[m - 1].length);
        if (!later)
            out.push_back(pos);
    }
    return out;
}

class PowerCutModel : public ::testing::TestWithParam<std::tuple<ModelCase, CutModel>> {};

void PrintTo(const ModelCase &c, std::ostream *os) { *os << c.name; }

TEST_P(PowerCutModel, ImagesAreExactlyTheOnesTheModelAllows)
{
    const ModelCase &c = std::get<0>(GetParam());
    const CutModel model = std::get<1>(GetParam());
    const Sequence seq = sequence_of(c.steps);
    TempImage img(IMAGE_BYTES);
    const std::vector<uint8_t> before = original_image();

    // Per cut: the outcomes seen, the images checked, and whether a write
    // showed old and new sectors at once.
    std::map<uint64_t, std::set<std::string>> outcomes;
    std::map<uint64_t, uint64_t> images;
    std::map<uint64_t, std::set<std::set<uint64_t>>> kept_subsets;
    bool mixed_seen = false;

    const CutStats stats = cut_at_every_write(
        img, before, model, [&] { run_steps(img, c.steps); },
        [&](const CutPoint &point) {
            const uint64_t k = point.write;
            ASSERT_GE(k, 1u);
            ASSERT_LE(k, seq.writes.size());
            images[k]++;
            outcomes[k].insert(point.outcome);
            const std::vector<uint8_t> image = img.snapshot();
            const uint64_t first_pending = seq.flushed_before[k - 1] + 1;
            const Claim claim = parse(point.outcome);

            if (model == CutModel::clean) {
                EXPECT_EQ(point.outcome, "clean");
                Claim all;
                for (uint64_t n = first_pending; n <= k; n++)
                    all.keep.insert(n);
                EXPECT_TRUE(image == expected_image(seq, k, all)) << "not every write up to the cut is there";
            } else {
                EXPECT_EQ(point.pending, k - first_pending + 1);
                ASSERT_EQ(point.pending_writes.size(), point.pending);
                for (uint64_t i = 0; i < point.pending; i++) {
                    EXPECT_EQ(point.pending_writes[i].number, first_pending + i);
                    EXPECT_EQ(point.pending_writes[i].pos, seq.writes[first_pending + i - 1].pos);
                    EXPECT_EQ(point.pending_writes[i].length, seq.writes[first_pending + i - 1].length);
                }
                // The outcome names each pending write exactly once.
                std::set<uint64_t> named = claim.keep;
                named.insert(claim.drop.begin(), claim.drop.end());
                for (const auto &[n, sectors] : claim.tear) {
                    named.insert(n);
                    const uint64_t count = (seq.writes[n - 1].length + SECTOR - 1) / SECTOR;
                    EXPECT_GT(sectors.size(), 0u) << "a tear that keeps nothing is a drop";
                    EXPECT_LT(sectors.size(), count) << "a tear that keeps everything is a keep";
                    EXPECT_TRUE(sectors.empty() || *sectors.rbegin() < count);
                }
                EXPECT_EQ(named.size(), claim.keep.size() + claim.drop.size() + claim.tear.size());
                EXPECT_EQ(named.size(), point.pending);
                EXPECT_TRUE(named.empty() || (*named.begin() == first_pending && *named.rbegin() == k));
                bool tearable = false;
                for (const CutWrite &w : point.pending_writes)
                    tearable = tearable || w.length > SECTOR;
                if (claim.seed == 0)
                    kept_subsets[k].insert(claim.keep);
                else
                    EXPECT_FALSE(claim.tear.empty() && tearable) << "a random outcome tears a write when one can tear";
                EXPECT_TRUE(image == expected_image(seq, k, claim)) << "the image is not the claimed outcome";
            }

            // A flush is a barrier: what was written before it is always there.
            for (uint64_t n = 1; n < first_pending; n++) {
                const std::vector<uint8_t> bytes = write_bytes(seq.writes[n - 1], n);
                for (uint64_t pos : own_sectors(seq, k, n))
                    EXPECT_EQ(memcmp(image.data() + pos, bytes.data() + (pos - seq.writes[n - 1].pos), SECTOR), 0)
                        << "write " << n << " was flushed, yet its sector at " << pos << " is missing";
            }
            // Which pending writes show new and old sectors at once (the
            // claimed image above is whole sectors by construction).
            for (uint64_t n = first_pending; n <= k; n++) {
                const Step &s = seq.writes[n - 1];
                const std::vector<uint8_t> bytes = write_bytes(s, n);
                uint64_t fresh = 0, old = 0;
                const std::vector<uint64_t> own = own_sectors(seq, k, n);
                for (uint64_t pos : own) {
                    const bool is_new = memcmp(image.data() + pos, bytes.data() + (pos - s.pos), SECTOR) == 0;
                    fresh += is_new;
                    old += !is_new;
                }
                if (own.size() == (s.length + SECTOR - 1) / SECTOR && fresh && old)
                    mixed_seen = true;
            }
            // Nothing after the cut.
            for (uint64_t n = k + 1; n <= seq.writes.size(); n++) {
                const Step &s = seq.writes[n - 1];
                EXPECT_NE(memcmp(image.data() + s.pos, write_bytes(s, n).data(), SECTOR), 0)
                    << "write " << n << " came after the cut";
            }

            // The check runs with the device as the system has it: a write
            // reaches the image.
            blkdev dev;
            blkdev_init(&dev);
            ASSERT_TRUE(blkdev_open(&dev, img.c_path(), 0, BLKDEV_ALL_SECTORS, false));
            void *mark = fs_buffer_alloc(BLKDEV_BUFFER_ALIGN); // sizes must be whole multiples
            memset(mark, 0x5A, SECTOR);
            EXPECT_EQ(blkdev_write(&dev, MARK_POS, mark, SECTOR), SECTOR);
            blkdev_close(&dev);
            EXPECT_EQ(img.read(MARK_POS, SECTOR), std::vector<uint8_t>(SECTOR, 0x5A))
                << "a cut device is still installed";
            fs_buffer_free(mark);
        },
        c.options);

    EXPECT_EQ(stats.writes, seq.writes.size());
    EXPECT_EQ(stats.cut_points, seq.writes.size());
    uint64_t expected_images = 0, max_pending = 0;
    for (uint64_t k = 1; k <= seq.writes.size(); k++) {
        SCOPED_TRACE(::testing::Message() << "cut after write " << k);
        const uint64_t p = k - seq.flushed_before[k - 1];
        max_pending = std::max(max_pending, p);
        uint64_t count = 1;
        if (model == CutModel::unflushed) {
            const bool exhaustive = p <= c.options.exhaustive_pending;
            count = (exhaustive ? uint64_t(1) << p : 0) + c.options.seeds;
            // Every keep/drop subset of the pending writes, each once.
            EXPECT_EQ(kept_subsets[k].size(), exhaustive ? uint64_t(1) << p : 0);
        }
        expected_images += count;
        EXPECT_EQ(images[k], count);
    }
    EXPECT_EQ(stats.images, expected_images);
    EXPECT_EQ(stats.max_pending, model == CutModel::unflushed ? max_pending : 0);
    // With a multi-sector write pending, some random outcome tears it.
    bool can_tear = false;
    for (const Step &s : seq.writes)
        can_tear = can_tear || s.length > SECTOR;
    EXPECT_EQ(mixed_seen, model == CutModel::unflushed && c.options.seeds > 0 && can_tear);
}

CutOptions options(uint32_t seeds, uint32_t exhaustive)
{
    CutOptions o;
    o.seeds = seeds;
    o.exhaustive_pending = exhaustive;
    return o;
}

const ModelCase model_cases[] = {
    // One sector, one unit, a barrier, then three more of different sizes.
    {"FlushBetweenTwoGroups",
     {{0, 512}, {4096, 4096}, {0, 0}, {8192, 2048}, {16384, 4096}, {24576, 1024}},
     options(4, 8)},
    // Later writes over earlier pending ones: dropping both must leave the
    // oldest bytes, keeping only the first its bytes.
    {"OverlappingPendingWrites", {{0, 4096}, {0, 512}, {1024, 1024}, {0, 0}, {512, 512}}, options(4, 8)},
    // More pending writes than the exhaustive limit: random outcomes only.
    {"BeyondTheExhaustiveLimit",
     {{0, 1024}, {4096, 512}, {8192, 2048}, {12288, 4096}, {0, 0}, {16384, 512}},
     options(5, 2)},
    {"NoRandomOutcomes", {{0, 4096}, {4096, 4096}, {0, 0}, {8192, 1024}}, options(0, 8)},
};

INSTANTIATE_TEST_SUITE_P(Sequences, PowerCutModel,
                         ::testing::Combine(::testing::ValuesIn(model_cases),
                                            ::testing::Values(CutModel::clean, CutModel::unflushed)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    cut_model_name(std::get<1>(info.param));
                         });

} // namespace
