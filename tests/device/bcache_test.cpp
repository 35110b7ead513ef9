// The sector cache over an image file: holds, eviction order, write-back of
// dirty victims, failures, discards and the lazy write-back rule. Device
// traffic is counted at the seam, so "no I/O" claims are checked, not assumed.
#include "fs/device/bcache.h"
#include "fs/device/blkdev.h"
#include "support/fault_device.h"
#include "support/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

// Four buffers of 512 bytes make a fifth unit force an eviction, while the 64 KiB image holds 128
// units, far more than the cache.
constexpr uint32_t UNIT = 512;
constexpr uint32_t BUFFERS = 4;
constexpr uint64_t IMAGE_SIZE = 64 * 1024;
// The offset an empty buffer carries. With every bit set it is no multiple of a unit's size, so it
// cannot be mistaken for a real unit.
constexpr uint64_t EMPTY = ~uint64_t(0);

// The cache is addressed by byte offset, not by index: unit 3 starts at byte 1536.
uint64_t unit_at(uint64_t index) { return index * UNIT; }

std::vector<uint8_t> bytes_of(const bcache_buf *buf) { return {buf->data, buf->data + buf->size}; }

// Unit indices as "{0, 1, 2}", EMPTY as "-", for the printed cases.
template <typename Units> std::string units_text(const Units &units)
{
    // The opening brace alone has length 1, so the comma starts with the second entry: 4 and EMPTY
    // give "{4, -}".
    std::string text = "{";
    for (uint64_t unit : units)
        text += (text.size() > 1 ? ", " : "") + (unit == EMPTY ? std::string("-") : std::to_string(unit));
    return text + "}";
}

// Runs each test on a freshly planted image, with device traffic counted by the fault member.
// Offsets passed to its helpers are bytes, so callers convert indices with unit_at first.
class BcacheTest : public ::testing::Test {
protected:
    BcacheTest() : image(IMAGE_SIZE), medium(pattern_bytes(IMAGE_SIZE, 11))
    {
        // GoogleTest runs TearDown even when an assertion in SetUp fails, so both structures are
        // initialised here, before anything that can fail.
        image.write(0, medium);
        blkdev_init(&dev);
        bcache_init(&cache);
    }

    void SetUp() override
    {
        ASSERT_TRUE(blkdev_open(&dev, image.c_path(), 0, BLKDEV_ALL_SECTORS, false))
            << blkdev_reason(&dev);
        ASSERT_TRUE(bcache_setup(&cache, &dev, UNIT, BUFFERS));
        // Opening the device may cause traffic of its own. Starting from zero lets a test expect
        // exact counts and number the transfers that shall fail from 1.
        fault.reset_counters();
    }

    void TearDown() override
    {
        // The cache keeps a pointer to the device, so it goes first and the device is closed after
        // it.
        bcache_destroy(&cache);
        blkdev_close(&dev);
    }

    // What the medium held at a unit before the test touched it.
    std::vector<uint8_t> planted(uint64_t unit) const
    {
        return {medium.begin() + long(unit), medium.begin() + long(unit + UNIT)};
    }

    // A get and release pair loads the unit if needed and moves it to the front of the list. The
    // assertion ends this helper, not the calling test.
    void touch(uint64_t unit)
    {
        bcache_buf *buf = bcache_get(&cache, unit, false);
        ASSERT_NE(buf, nullptr);
        bcache_release(buf);
    }

    // Overwrites a cached unit with new bytes and marks it dirty.
    std::vector<uint8_t> make_dirty(uint64_t unit, uint32_t seed)
    {
        // Returns the new bytes for later comparison with the medium. A function with a return
        // value cannot use ASSERT_NE, hence EXPECT_NE and the early return. An uncached unit costs
        // one device read here.
        std::vector<uint8_t> bytes = pattern_bytes(UNIT, seed);
        bcache_buf *buf = bcache_get(&cache, unit, false);
        EXPECT_NE(buf, nullptr);
        if (!buf)
            return bytes;
        memcpy(buf->data, bytes.data(), UNIT);
        bcache_mark_dirty(buf);
        bcache_release(buf);
        return bytes;
    }

    // Units on the list from most to least recently used; EMPTY for empty buffers.
    std::vector<uint64_t> list_order() const
    {
        // Walks the cache's own links without a lock, so no other thread may be using the cache
        // meanwhile.
        std::vector<uint64_t> order;
        for (bcache_buf *buf = cache.list_next; buf; buf = buf->next)
            order.push_back(buf->offset);
        return order;
    }

    TempImage image;
    std::vector<uint8_t> medium;
    FaultDevice fault;
    blkdev dev;
    bcache cache;
};

TEST_F(BcacheTest, CachedUnitIsServedWithoutDeviceIo)
{
    // The first get must miss and cost exactly one read, which proves the count is live before the
    // second get is expected to leave it unchanged.
    bcache_buf *first = bcache_get(&cache, unit_at(3), false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fault.reads, 1u);
    EXPECT_EQ(bytes_of(first), planted(unit_at(3)));
    bcache_release(first);

    bcache_buf *again = bcache_get(&cache, unit_at(3), false);
    EXPECT_EQ(again, first);
    EXPECT_EQ(fault.reads, 1u);
    EXPECT_EQ(fault.writes, 0u);
    bcache_release(again);
}

TEST_F(BcacheTest, AllBuffersHeldRefusesUncachedUnitAtOnceButServesCachedOne)
{
    std::vector<bcache_buf *> held;
    // Keeps one hold on each of the four buffers, so none is left that could be given up for
    // another unit.
    for (uint64_t i = 0; i < BUFFERS; i++) {
        held.push_back(bcache_get(&cache, unit_at(i), false));
        ASSERT_NE(held.back(), nullptr);
    }
    fault.reset_counters();

    // Unit 4 is not cached and no buffer is idle. The refusal must come with either value of the
    // last argument, and without device traffic.
    EXPECT_EQ(bcache_get(&cache, unit_at(BUFFERS), false), nullptr);
    EXPECT_EQ(bcache_get(&cache, unit_at(BUFFERS), true), nullptr);
    EXPECT_EQ(fault.reads + fault.writes, 0u);

    bcache_buf *again = bcache_get(&cache, unit_at(2), false);
    EXPECT_EQ(again, held[2]);
    // One reference from the loop above and one from this get: holders of the same unit share a
    // buffer, and each hold needs its own release.
    EXPECT_EQ(held[2]->refs, 2);
    EXPECT_EQ(fault.reads, 0u);
    bcache_release(again);
    for (bcache_buf *buf : held)
        bcache_release(buf);
    EXPECT_EQ(held[2]->refs, 0);
}

// One access sequence, with the resulting list and the number of misses, as each miss costs one
// read.
struct LruCase {
    // Becomes part of the generated test's name, so it must be unique within its suite and use
    // letters, digits and underscores.
    const char *name;
    std::vector<uint64_t> accesses;      // unit indices, each a get + release
    std::vector<uint64_t> front_to_back; // unit indices on the list afterwards
    uint64_t reads;
};

// GoogleTest finds this overload through the type's namespace, so the two must stay together;
// without it a failing case would be printed as raw bytes.
void PrintTo(const LruCase &c, std::ostream *os)
{
    *os << c.name << ": touch " << units_text(c.accesses) << ", list " << units_text(c.front_to_back) << ", "
        << c.reads << " reads";
}

// Adds the parameter to the shared fixture, so each case starts from its own new image and empty
// cache.
class BcacheLruTest : public BcacheTest, public ::testing::WithParamInterface<LruCase> {};

TEST_P(BcacheLruTest, EvictsLeastRecentlyUsedIdleBuffer)
{
    const LruCase &c = GetParam();
    for (uint64_t index : c.accesses)
        touch(unit_at(index));
    std::vector<uint64_t> expected;
    // EMPTY is passed through as it is: multiplying it by the unit size would overflow to another
    // value and never match an empty buffer.
    for (uint64_t index : c.front_to_back)
        expected.push_back(index == EMPTY ? EMPTY : unit_at(index));
    EXPECT_EQ(list_order(), expected);
    EXPECT_EQ(fault.reads, c.reads);
    // The evicted units were never marked dirty, so giving up their buffers must not write.
    EXPECT_EQ(fault.writes, 0u);
}

// In mixed_reuse the first four units leave 3, 2, 1, 0 and touching 2, 1, 0 turns that into 0, 1,
// 2, 3. Unit 5 then evicts 3 and unit 6 evicts 2, giving 6, 5, 0, 1 with 4 + 2 = 6 reads.
INSTANTIATE_TEST_SUITE_P(
    Bcache, BcacheLruTest,
    ::testing::Values(LruCase{"one_unit_takes_a_buffer", {0}, {0, EMPTY, EMPTY, EMPTY}, 1},
                      LruCase{"oldest_goes_first", {0, 1, 2, 3, 4}, {4, 3, 2, 1}, 5},
                      LruCase{"reuse_moves_to_front", {0, 1, 2, 3, 0, 4}, {4, 0, 3, 2}, 5},
                      LruCase{"mixed_reuse", {0, 1, 2, 3, 2, 1, 0, 5, 6}, {6, 5, 0, 1}, 6}),
    [](const auto &info) { return std::string(info.param.name); });

// Pins the memory layout: one block that starts with the array of buffer records, followed by the
// data areas.
TEST_F(BcacheTest, FreshCacheUsesBufferZeroFirstAndLaysDataAfterRecords)
{
    bcache_buf *buf = bcache_get(&cache, unit_at(0), false);
    ASSERT_NE(buf, nullptr);
    auto *records = static_cast<bcache_buf *>(cache.memory);
    EXPECT_EQ(buf, &records[0]);

    uintptr_t base = reinterpret_cast<uintptr_t>(cache.memory);
    uintptr_t data0 = reinterpret_cast<uintptr_t>(records[0].data);
    EXPECT_EQ(base % BLKDEV_BUFFER_ALIGN, 0u);
    EXPECT_EQ(data0 % BLKDEV_BUFFER_ALIGN, 0u);
    // The data must begin at or after the end of the last record, otherwise loading a unit would
    // overwrite the records.
    EXPECT_GE(data0, reinterpret_cast<uintptr_t>(&records[BUFFERS]));
    for (uint32_t i = 0; i < BUFFERS; i++) {
        // Data areas follow one another without gaps: buffer 2 starts 1024 bytes after buffer 0.
        // Aligning the first one therefore does not by itself align the others to more than the
        // unit size.
        EXPECT_EQ(records[i].data, records[0].data + i * UNIT);
        EXPECT_EQ(records[i].size, UNIT);
        EXPECT_EQ(records[i].cache, &cache);
    }
    bcache_release(buf);
}

TEST_F(BcacheTest, HeldBufferIsNeverChosenForReuse)
{
    // This hold lasts until the end of the test, while units 1 to 3 fill the remaining buffers and
    // become more recent.
    bcache_buf *oldest = bcache_get(&cache, unit_at(0), false);
    ASSERT_NE(oldest, nullptr);
    for (uint64_t i = 1; i < BUFFERS; i++)
        touch(unit_at(i));
    // Unit 0 is still held and the least recently touched: unit 1 goes instead.
    touch(unit_at(BUFFERS));
    // Both sides are checked: the held unit is still there, and the oldest idle one has made room.
    std::vector<uint64_t> order = list_order();
    EXPECT_NE(std::find(order.begin(), order.end(), unit_at(0)), order.end());
    EXPECT_EQ(std::find(order.begin(), order.end(), unit_at(1)), order.end());
    bcache_release(oldest);
}

TEST_F(BcacheTest, DirtyVictimIsWrittenBeforeTheNewUnitIsRead)
{
    for (uint64_t i = 0; i < BUFFERS; i++)
        touch(unit_at(i));
    // Unit 0 is cached already, so this changes it in place without a read or an eviction.
    std::vector<uint8_t> changed = make_dirty(unit_at(0), 5);
    // make_dirty moved unit 0 to the front: make it the oldest again.
    for (uint64_t i = 1; i < BUFFERS; i++)
        touch(unit_at(i));
    fault.reset_counters();
    // The read of the new unit fails: if the victim had not been written
    // first, its changes would be gone with no write seen.
    fault.failing_reads = {1};

    // The get fails on its read, yet the write-back before it has succeeded, so the victim's
    // changes are on the medium and nothing is dirty any more.
    EXPECT_EQ(bcache_get(&cache, unit_at(BUFFERS), false), nullptr);
    EXPECT_EQ(fault.writes, 1u);
    EXPECT_EQ(fault.reads, 1u);
    EXPECT_EQ(image.read(unit_at(0), UNIT), changed);
    EXPECT_EQ(bcache_dirty_count(&cache), 0);

    // Just read 1 was set to fail, so this one, read 2, succeeds. The write count stays at 1
    // because the earlier victim has nothing left to write.
    bcache_buf *buf = bcache_get(&cache, unit_at(BUFFERS), false);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(bytes_of(buf), planted(unit_at(BUFFERS)));
    EXPECT_EQ(fault.writes, 1u);
    EXPECT_EQ(fault.reads, 2u);
    bcache_release(buf);
}

TEST_F(BcacheTest, FailedVictimWriteBackKeepsOldUnitCachedAndDirty)
{
    // Unit 0 is changed first and the three touches after it make it the least recently used, so
    // the next miss picks it as victim.
    std::vector<uint8_t> changed = make_dirty(unit_at(0), 6);
    for (uint64_t i = 1; i < BUFFERS; i++)
        touch(unit_at(i));
    fault.reset_counters();
    fault.failing_writes = {1, 2, 3}; // every attempt of the device's retries

    EXPECT_EQ(bcache_get(&cache, unit_at(BUFFERS), false), nullptr);
    EXPECT_EQ(fault.writes, 3u);
    // No read may follow a failed write-back: it would replace the sole copy of the changed bytes.
    EXPECT_EQ(fault.reads, 0u);
    EXPECT_EQ(bcache_dirty_count(&cache), 1);
    EXPECT_EQ(image.read(unit_at(0), UNIT), planted(unit_at(0)));

    // A successful find takes a hold like a get does, so it needs a release too. It shows that the
    // old unit kept its buffer, its bytes and its dirty mark.
    bcache_buf *kept = bcache_find(&cache, unit_at(0));
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(bcache_buf_dirty(kept));
    EXPECT_EQ(bytes_of(kept), changed);
    bcache_release(kept);
    EXPECT_EQ(bcache_find(&cache, unit_at(BUFFERS)), nullptr);
}

// A request whose first read fails, either for once or for good.
struct FailedReadCase {
    const char *name;
    // A byte offset, not an index as in LruCase.
    uint64_t unit;
    // Ordinal numbers of the reads that fail, counted from 1 since the last counter reset.
    std::set<uint64_t> failing_reads;
    bool second_get_succeeds;
};

void PrintTo(const FailedReadCase &c, std::ostream *os)
{
    *os << c.name << ": unit at byte " << c.unit << ", failing reads " << units_text(c.failing_reads)
        << (c.second_get_succeeds ? ", second get succeeds" : ", second get fails");
}

class BcacheFailedReadTest : public BcacheTest,
                             public ::testing::WithParamInterface<FailedReadCase> {};

TEST_P(BcacheFailedReadTest, LeavesTheBufferEmpty)
{
    const FailedReadCase &c = GetParam();
    fault.failing_reads = c.failing_reads;

    EXPECT_EQ(bcache_get(&cache, c.unit, false), nullptr);
    // A failed read is not repeated within the get: in the device_error case a second attempt
    // would have succeeded.
    EXPECT_EQ(fault.reads, 1u);
    EXPECT_EQ(bcache_find(&cache, c.unit), nullptr);
    // The buffer chosen for the load must not keep the offset, or a later request would take its
    // unread bytes for the unit.
    EXPECT_EQ(list_order(), std::vector<uint64_t>(BUFFERS, EMPTY));
    EXPECT_EQ(bcache_dirty_count(&cache), 0);

    // Not remembered as cached: the next request goes to the device again.
    bcache_buf *buf = bcache_get(&cache, c.unit, false);
    EXPECT_EQ(fault.reads, 2u);
    EXPECT_EQ(buf != nullptr, c.second_get_succeeds);
    if (buf) {
        EXPECT_EQ(bytes_of(buf), planted(c.unit));
        bcache_release(buf);
    }
}

// IMAGE_SIZE is the first byte past the medium, so that read comes back short every time without
// an injected failure and the second get fails as well.
INSTANTIATE_TEST_SUITE_P(
    Bcache, BcacheFailedReadTest,
    ::testing::Values(FailedReadCase{"device_error", unit_at(2), {1}, true},
                      FailedReadCase{"short_read_at_medium_end", IMAGE_SIZE, {}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BcacheTest, DiscardOfDirtyUnitDropsItsChanges)
{
    // Loading the unit costs the first read, which is why the count at the end of the test is 2.
    make_dirty(unit_at(1), 7);
    ASSERT_EQ(bcache_dirty_count(&cache), 1);

    bcache_discard(&cache, unit_at(1));
    EXPECT_EQ(bcache_dirty_count(&cache), 0);
    EXPECT_EQ(bcache_find(&cache, unit_at(1)), nullptr);
    // Even an urgent flush finds nothing to write, so the dropped change cannot reach the medium
    // later.
    EXPECT_FALSE(bcache_flush_one(&cache, true));
    EXPECT_EQ(fault.writes, 0u);
    EXPECT_EQ(image.read(unit_at(1), UNIT), planted(unit_at(1)));

    // The unit has to come from the device again, with its old bytes. Getting the changed ones
    // would mean the discarded buffer was still in use.
    bcache_buf *buf = bcache_get(&cache, unit_at(1), false);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(bytes_of(buf), planted(unit_at(1)));
    EXPECT_EQ(fault.reads, 2u);
    bcache_release(buf);
}

// How often a held buffer is marked and how many dirty buffers the cache must then count.
struct MarkCase {
    const char *name;
    bool discard_while_held; // the held buffer becomes empty first
    int marks;
    int32_t dirty_count;
};

void PrintTo(const MarkCase &c, std::ostream *os)
{
    *os << c.name << ": " << (c.discard_while_held ? "discarded while held, " : "") << c.marks << " marks, "
        << c.dirty_count << " dirty";
}

class BcacheMarkDirtyTest : public BcacheTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(BcacheMarkDirtyTest, CountsEachBufferHoldingAUnitOnce)
{
    const MarkCase &c = GetParam();
    bcache_buf *buf = bcache_get(&cache, unit_at(0), false);
    ASSERT_NE(buf, nullptr);
    // The discard empties the buffer although it is held. The pointer stays valid for the marks
    // and the release below, but there is no unit left that could be dirty.
    if (c.discard_while_held)
        bcache_discard(&cache, unit_at(0));
    for (int i = 0; i < c.marks; i++)
        bcache_mark_dirty(buf);
    EXPECT_EQ(bcache_dirty_count(&cache), c.dirty_count);
    // The buffer's own state and the cache's count must agree; counting the second mark again
    // would leave the count above zero after the write-back.
    EXPECT_EQ(bcache_buf_dirty(buf), c.dirty_count != 0);
    bcache_release(buf);
}

INSTANTIATE_TEST_SUITE_P(Bcache, BcacheMarkDirtyTest,
                         ::testing::Values(MarkCase{"empty_buffer", true, 1, 0},
                                           MarkCase{"clean_buffer", false, 1, 1},
                                           MarkCase{"dirty_buffer_again", false, 2, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// The result tells a buffer without a unit (false) from one with nothing to write (true), though
// neither causes a write.
struct WriteBackCase {
    const char *name;
    bool dirty;
    bool discard_first;
    bool result;
    uint64_t writes;
};

void PrintTo(const WriteBackCase &c, std::ostream *os)
{
    *os << c.name << ": " << (c.dirty ? "dirty" : "clean") << (c.discard_first ? ", discarded" : "") << ", returns "
        << (c.result ? "true" : "false") << ", " << c.writes << " writes";
}

class BcacheWriteBackTest : public BcacheTest,
                            public ::testing::WithParamInterface<WriteBackCase> {};

TEST_P(BcacheWriteBackTest, WritesOnlyDirtyUnits)
{
    const WriteBackCase &c = GetParam();
    bcache_buf *buf = bcache_get(&cache, unit_at(2), false);
    ASSERT_NE(buf, nullptr);
    // The bytes are changed in every case, marked or not, so a write that should not happen would
    // show up in the image.
    std::vector<uint8_t> changed = pattern_bytes(UNIT, 9);
    memcpy(buf->data, changed.data(), UNIT);
    if (c.dirty)
        bcache_mark_dirty(buf);
    if (c.discard_first)
        bcache_discard(&cache, unit_at(2));

    EXPECT_EQ(bcache_write_back(buf), c.result);
    EXPECT_EQ(fault.writes, c.writes);
    // Whatever the result, the buffer ends up not dirty: written, never marked, or emptied by the
    // discard.
    EXPECT_FALSE(bcache_buf_dirty(buf));
    EXPECT_EQ(bcache_dirty_count(&cache), 0);
    // Reads the image, not the cache, to see what really reached the medium.
    EXPECT_EQ(image.read(unit_at(2), UNIT), c.writes ? changed : planted(unit_at(2)));
    bcache_release(buf);
}

INSTANTIATE_TEST_SUITE_P(Bcache, BcacheWriteBackTest,
                         ::testing::Values(WriteBackCase{"dirty", true, false, true, 1},
                                           WriteBackCase{"clean", false, false, true, 0},
                                           WriteBackCase{"empty", true, true, false, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(BcacheTest, HeldDirtyBufferIsLeftToItsHolderByFlushOne)
{
    bcache_buf *buf = bcache_get(&cache, unit_at(0), false);
    ASSERT_NE(buf, nullptr);
    bcache_mark_dirty(buf);

    // The holder may still be changing the bytes, so even an urgent flush skips the buffer. The
    // same call succeeds once it is released.
    EXPECT_FALSE(bcache_flush_one(&cache, true));
    EXPECT_EQ(fault.writes, 0u);
    bcache_release(buf);
    EXPECT_TRUE(bcache_flush_one(&cache, true));
    EXPECT_EQ(fault.writes, 1u);
    EXPECT_EQ(bcache_dirty_count(&cache), 0);
}

// A unit size and buffer count for setting up a cache that is already in use.
struct GeometryCase {
    const char *name;
    uint32_t unit;
    uint32_t count;
};

void PrintTo(const GeometryCase &c, std::ostream *os)
{
    *os << c.name << ": " << c.count << " buffers of " << c.unit << " bytes";
}

class BcacheSetupTest : public BcacheTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(BcacheSetupTest, RecreatesAllBuffersEmptyAndLosesDirtyData)
{
    const GeometryCase &c = GetParam();
    // Leaves one dirty and one clean unit behind, so that both kinds of old content must vanish.
    make_dirty(unit_at(0), 8);
    touch(unit_at(1));

    ASSERT_TRUE(bcache_setup(&cache, &dev, c.unit, c.count));
    EXPECT_EQ(bcache_unit_size(&cache), c.unit);
    EXPECT_EQ(bcache_buf_count(&cache), c.count);
    // Integer division: 4 buffers give a threshold of 1, 3 give 1 and 96 give 32.
    EXPECT_EQ(cache.lazy_threshold, c.count / 3);
    EXPECT_EQ(bcache_dirty_count(&cache), 0);
    EXPECT_EQ(list_order(), std::vector<uint64_t>(c.count, EMPTY));
    // Setup does not write dirty units back. A caller that wants to keep them has to flush before
    // calling it.
    EXPECT_EQ(fault.writes, 0u);
    EXPECT_EQ(image.read(0, UNIT), planted(unit_at(0)));
    auto *records = static_cast<bcache_buf *>(cache.memory);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(records[0].data) % BLKDEV_BUFFER_ALIGN, 0u);
}

INSTANTIATE_TEST_SUITE_P(Bcache, BcacheSetupTest,
                         ::testing::Values(GeometryCase{"same_geometry", UNIT, BUFFERS},
                                           GeometryCase{"larger_units", 8192, 3},
                                           GeometryCase{"more_buffers", UNIT, 96}),
                         [](const auto &info) { return std::string(info.param.name); });

// Arguments that setup must refuse, tried on a cache that was working until then.
struct RefusedSetupCase {
    const char *name;
    bool with_device;
    uint32_t unit;
    uint32_t count;
};

void PrintTo(const RefusedSetupCase &c, std::ostream *os)
{
    *os << c.name << ": " << (c.with_device ? "" : "no device, ") << c.count << " buffers of " << c.unit << " bytes";
}

class BcacheRefusedSetupTest : public BcacheTest,
                               public ::testing::WithParamInterface<RefusedSetupCase> {};

TEST_P(BcacheRefusedSetupTest, LeavesNoBuffers)
{
    const RefusedSetupCase &c = GetParam();
    // The fixture has already set the cache up, so a refusal must also drop the earlier buffers
    // and the device pointer instead of leaving the old cache usable.
    EXPECT_FALSE(bcache_setup(&cache, c.with_device ? &dev : nullptr, c.unit, c.count));
    EXPECT_EQ(cache.memory, nullptr);
    EXPECT_EQ(cache.device, nullptr);
    EXPECT_EQ(bcache_unit_size(&cache), 0u);
    EXPECT_EQ(bcache_buf_count(&cache), 0u);
    // Without buffers these calls still have to return a plain failure.
    EXPECT_EQ(bcache_get(&cache, 0, false), nullptr);
    EXPECT_FALSE(bcache_flush_one(&cache, true));
}

// 1536 is three times 512, so the last case shows that being a multiple of the sector size is not
// enough.
INSTANTIATE_TEST_SUITE_P(
    Bcache, BcacheRefusedSetupTest,
    ::testing::Values(RefusedSetupCase{"no_device", false, UNIT, BUFFERS},
                      RefusedSetupCase{"unit_zero", true, 0, BUFFERS},
                      RefusedSetupCase{"count_zero", true, UNIT, 0},
                      RefusedSetupCase{"unit_not_power_of_two", true, 1536, BUFFERS}),
    [](const auto &info) { return std::string(info.param.name); });

struct LazyCase {
    const char *name;
    uint64_t dirty_units; // of 9 buffers: the lazy threshold is 3
    uint32_t ms_since_last_write;
    bool urgent;
    bool writes;
};

void PrintTo(const LazyCase &c, std::ostream *os)
{
    *os << c.name << ": " << c.dirty_units << " of 9 dirty, " << c.ms_since_last_write << " ms since the last write"
        << (c.urgent ? ", urgent" : "") << (c.writes ? ", writes one run" : ", writes none");
}

class BcacheLazyTest : public BcacheTest, public ::testing::WithParamInterface<LazyCase> {};

TEST_P(BcacheLazyTest, FlushOneWaitsUnlessTimeOrCountCallsForIt)
{
    const LazyCase &c = GetParam();
    // Replaces the fixture's four buffers by nine, so that two dirty units stay below the
    // threshold and three reach it.
    ASSERT_TRUE(bcache_setup(&cache, &dev, UNIT, 9));
    std::vector<std::vector<uint8_t>> dirty;
    for (uint64_t i = 0; i < c.dirty_units; i++)
        dirty.push_back(make_dirty(unit_at(i), uint32_t(20 + i)));
    fault.reset_counters();
    // Moves the last write into the past instead of sleeping. The tick is an unsigned 32-bit
    // value, so the subtraction may wrap without harm.
    cache.last_write_tick = blkdev_tick_ms() - c.ms_since_last_write;

    uint32_t before = blkdev_tick_ms();
    EXPECT_EQ(bcache_flush_one(&cache, c.urgent), c.writes);
    uint32_t after = blkdev_tick_ms();
    // Up to three units are dirty, yet a single write is expected, since they lie next to each
    // other on the device.
    EXPECT_EQ(fault.writes, c.writes ? 1u : 0u);
    // The least recently used dirty unit goes first, with the dirty units
    // that follow it on the device in the same write (here all of them),
    // and the write-back restarts the lazy interval.
    EXPECT_EQ(bcache_dirty_count(&cache), c.writes ? 0 : int32_t(c.dirty_units));
    if (c.writes) {
        for (uint64_t i = 0; i < c.dirty_units; i++)
            EXPECT_EQ(image.read(unit_at(i), UNIT), dirty[i]) << "unit " << i;
        // Unsigned differences keep this right when the tick wraps. With before 100, a write at
        // 103 and after 105, 3 <= 5 holds; a stale tick of 90 would wrap to a huge number and
        // fail.
        EXPECT_LE(uint32_t(cache.last_write_tick - before), after - before);
    }
}

// The first three cases change one condition at a time: 2 dirty units at 0 ms wait, the same 2 go
// out after 160 ms, and a third one is enough at 0 ms. With nothing dirty, no elapsed time causes
// a write.
INSTANTIATE_TEST_SUITE_P(
    Bcache, BcacheLazyTest,
    ::testing::Values(LazyCase{"recent_and_few_dirty_waits", 2, 0, false, false},
                      LazyCase{"160_ms_since_last_write", 2, 160, false, true},
                      LazyCase{"a_third_of_buffers_dirty", 3, 0, false, true},
                      LazyCase{"urgent_ignores_the_rule", 1, 0, true, true},
                      LazyCase{"nothing_dirty", 0, 1000, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Units larger than a block are read in part: only the blocks a caller
// touches cross the device, the valid bytes stay one span, and a unit read in
// part never goes out whole.
class BcachePartialTest : public ::testing::Test {
protected:
    static constexpr uint32_t BIG = 32 * 1024;
    // Partial transfers are expected in multiples of this size: a 32 KiB unit has eight such
    // blocks, numbered 0 to 7.
    static constexpr uint32_t BLOCK = 4096;
    using T = FaultDevice::Transfer;

    BcachePartialTest() : image(8 * BIG), medium(pattern_bytes(8 * BIG, 5))
    {
        image.write(0, medium);
        blkdev_init(&dev);
        bcache_init(&cache);
    }
    void SetUp() override
    {
        ASSERT_TRUE(blkdev_open(&dev, image.c_path(), 0, BLKDEV_ALL_SECTORS, false)) << blkdev_reason(&dev);
        // Four buffers are enough for the units each test uses, so no eviction adds transfers to
        // the logs.
        ASSERT_TRUE(bcache_setup(&cache, &dev, BIG, 4));
        fault.reset_counters();
    }
    void TearDown() override
    {
        bcache_destroy(&cache);
        blkdev_close(&dev);
    }

    // Holds unit u with [from, to) read, checks those bytes against the
    // medium as planted (plus the changes the test made), and releases it.
    void look(uint32_t u, uint32_t from, uint32_t to, const std::vector<uint8_t> &expected)
    {
        // from and to count within the unit, while expected covers the whole medium, hence the
        // added u * BIG.
        bcache_buf *buf = bcache_get_range(&cache, uint64_t(u) * BIG, from, to);
        ASSERT_NE(buf, nullptr);
        EXPECT_TRUE(std::equal(buf->data + from, buf->data + to, expected.begin() + long(u) * BIG + from))
            << "unit " << u << " [" << from << ", " << to << ")";
        bcache_release(buf);
    }

    // Changes [from, to) of unit u, read in part, in the cache and in expected.
    void change(uint32_t u, uint32_t from, uint32_t to, std::vector<uint8_t> &expected)
    {
        bcache_buf *buf = bcache_get_range(&cache, uint64_t(u) * BIG, from, to);
        ASSERT_NE(buf, nullptr);
        // XOR with a value other than zero alters every byte, so a lost change cannot match by
        // chance. The same assignment keeps expected in step with the cache.
        for (uint32_t i = from; i < to; i++)
            expected[size_t(u) * BIG + i] = buf->data[i] ^= 0x5A;
        bcache_mark_dirty_range(buf, from, to);
        bcache_release(buf);
    }

    TempImage image;
    std::vector<uint8_t> medium;
    FaultDevice fault;
    blkdev dev;
    bcache cache;
};

TEST_F(BcachePartialTest, ReadsOnlyTheBlocksTouchedAndGrowsOneSpan)
{
    // Bytes 5000 to 5009 lie in block 1 (4096 to 8191), so the read is widened to that block.
    look(1, 5000, 5010, medium);
    EXPECT_EQ(fault.read_log, (std::vector<T>{{BIG + BLOCK, BLOCK}}));
    look(1, 4100, 8000, medium); // inside the span: no transfer
    look(1, 100, 200, medium);   // the block before it
    look(1, 20000, 20001, medium); // the gap is read too, keeping one span
    // The span held blocks 0 and 1 when byte 20000, in block 4, was asked for: blocks 2 to 4 are
    // read in one transfer of three blocks. The look inside the span left no entry.
    EXPECT_EQ(fault.read_log, (std::vector<T>{{BIG + BLOCK, BLOCK}, {BIG, BLOCK}, {BIG + 2 * BLOCK, 3 * BLOCK}}));
    fault.reset_counters();
    bcache_buf *buf = bcache_get(&cache, BIG, false); // the whole unit: the rest only
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(std::equal(buf->data, buf->data + BIG, medium.begin() + BIG));
    bcache_release(buf);
    // Blocks 0 to 4 are valid by now, so 8 - 5 = 3 blocks remain to be read.
    EXPECT_EQ(fault.read_log, (std::vector<T>{{BIG + 5 * BLOCK, 3 * BLOCK}}));
}

TEST_F(BcachePartialTest, ChangesSurviveReadingTheRestAndGoOutAsTheirBlocks)
{
    std::vector<uint8_t> expected = medium;
    // Reads block 0 and changes ten bytes in it. Reading that block again would bring the old
    // bytes back over them.
    change(2, 10, 20, expected);
    look(2, BIG - 10, BIG, expected); // reads [4 KiB, 32 KiB): never the changed block again
    // The second transfer covers blocks 1 to 7, which is 28 KiB, and leaves unit 2 completely
    // valid.
    EXPECT_EQ(fault.read_log, (std::vector<T>{{2 * BIG, BLOCK}, {2 * BIG + BLOCK, BIG - BLOCK}}));

    // Unit 3 whole and dirty, unit 4 changed in part, unit 5 whole and dirty:
    // the part-read unit goes out as its changed block, alone, and ends the
    // run of its whole neighbours.
    for (uint32_t u : {3u, 5u}) {
        bcache_buf *whole = bcache_get(&cache, uint64_t(u) * BIG, true);
        ASSERT_NE(whole, nullptr);
        for (uint32_t i = 0; i < BIG; i++)
            expected[size_t(u) * BIG + i] = whole->data[i] = uint8_t(u + i);
        bcache_mark_dirty(whole);
        bcache_release(whole);
    }
    change(4, BLOCK + 1, BLOCK + 2, expected);
    fault.reset_counters();
    ASSERT_TRUE(bcache_write_back_range(&cache, 2 * BIG, 6 * BIG));
    // Unit 2 has been read to its end, so it goes out whole together with unit 3 in one write of
    // 64 KiB. Unit 4 adds its block 1, and unit 5 starts a new write.
    EXPECT_EQ(fault.write_log, (std::vector<T>{{2 * BIG, 2 * BIG}, {4 * BIG + BLOCK, BLOCK}, {5 * BIG, BIG}}));
    EXPECT_EQ(image.read(0, 8 * BIG), expected);
}

TEST_F(BcachePartialTest, ReadThroughCompletesADirtyPartUnitAndSkipsACleanOne)
{
    std::vector<uint8_t> expected = medium;
    change(1, 0, 1, expected);  // dirty, read in part: completed from the device
    look(2, 0, 1, expected);    // clean, read in part: read from the device
    // What the cache holds of unit 2 must not be trusted beyond its span.
    bcache_buf *buf = bcache_get_range(&cache, 2 * BIG, 0, 1);
    ASSERT_NE(buf, nullptr);
    // Plants wrong bytes behind the one block of unit 2 that was read, without marking them. If
    // the read-through copied the whole buffer, they would appear in its result.
    memset(buf->data + BLOCK, 0xEE, BIG - BLOCK);
    bcache_release(buf);
    std::vector<uint8_t> out(2 * BIG);
    // Covers units 1 and 2 in one request, so the changed byte from the cache and the bytes from
    // the device must come together in the right places.
    ASSERT_TRUE(bcache_read_through(&cache, BIG, out.data(), out.size(), false));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + BIG));
    // The device itself still holds the old byte until the write-back.
    ASSERT_FALSE(bcache_read_through(&cache, BIG, out.data(), BIG, true));
}

// Several threads update their own counters inside shared units. If one unit
// were ever loaded into two buffers, one copy's updates would overwrite the
// other's on the medium and the counts would not add up.
TEST(BcacheThreads, ConcurrentHoldersKeepEveryUpdate)
{
    constexpr int THREADS = 4;
    // Twice as many units as buffers, so units keep being evicted and loaded again while the
    // threads run.
    constexpr int UNITS = 12;
    constexpr int ROUNDS = 2000;
    TempImage image(UNITS * UNIT);
    blkdev dev;
    bcache cache;
    blkdev_init(&dev);
    bcache_init(&cache);
    ASSERT_TRUE(blkdev_open(&dev, image.c_path(), 0, BLKDEV_ALL_SECTORS, false));
    // Six buffers for four threads: a get never finds every buffer held.
    ASSERT_TRUE(bcache_setup(&cache, &dev, UNIT, 6));

    // Each thread writes to its own row and its own failure counter, and the vectors keep their
    // size, so these need no lock.
    std::vector<std::vector<uint32_t>> updates(THREADS, std::vector<uint32_t>(UNITS, 0));
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            // A fixed seed per thread repeats the same sequence of units in every run; how the
            // threads interleave still varies.
            std::mt19937 rng(uint32_t(t) + 1);
            for (int round = 0; round < ROUNDS; round++) {
                int unit = int(rng() % UNITS);
                bcache_buf *buf = bcache_get(&cache, unit_at(uint64_t(unit)), false);
                if (!buf) {
                    failures[size_t(t)]++;
                    continue;
                }
                uint32_t count;
                // Thread t owns the four bytes at t * 4, thread 2 for example bytes 8 to 11.
                // Threads holding the same buffer thus never touch each other's counter.
                memcpy(&count, buf->data + t * 4, 4);
                count++;
                memcpy(buf->data + t * 4, &count, 4);
                // The mark has to come before the release: once released, the buffer may be
                // reused, and a change not yet marked would be dropped without a write.
                bcache_mark_dirty(buf);
                bcache_release(buf);
                updates[size_t(t)][size_t(unit)]++;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
    std::set<uint64_t> seen;
    // Several buffers may be empty at once, so EMPTY is left out of the search for duplicates.
    for (bcache_buf *buf = cache.list_next; buf; buf = buf->next)
        if (buf->offset != EMPTY) {
            EXPECT_TRUE(seen.insert(buf->offset).second) << "unit cached twice: " << buf->offset;
        }
    // One call writes one run, so it is repeated until nothing is dirty. A false result also ends
    // the loop, and the check below then reports what is left instead of the test hanging.
    while (bcache_dirty_count(&cache) != 0 && bcache_flush_one(&cache, true)) {
    }
    EXPECT_EQ(bcache_dirty_count(&cache), 0);
    for (int unit = 0; unit < UNITS; unit++) {
        // Taken from the image after the flush, so an update that stayed in a buffer or was
        // overwritten by another copy shows as a wrong count.
        std::vector<uint8_t> bytes = image.read(unit_at(uint64_t(unit)), THREADS * 4);
        for (int t = 0; t < THREADS; t++) {
            uint32_t count;
            memcpy(&count, bytes.data() + t * 4, 4);
            // The counters started from what the new image held, so this equality relies on that
            // being zero.
            EXPECT_EQ(count, updates[size_t(t)][size_t(unit)])
                << "unit " << unit << " thread " << t;
        }
    }
    bcache_destroy(&cache);
    blkdev_close(&dev);
}

} // namespace
