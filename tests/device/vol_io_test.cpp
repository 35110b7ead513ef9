// The volume I/O front over an image whose volume starts at sector 8: range
// splitting, read-before-write only for partial units, the read-only
// refusals, the sync and discard ranges, copy, zero and the lazy write-back.
// Device traffic is counted at the seam.
#include "fs/device/bcache.h"
#include "fs/device/blkdev.h"
#include "fs/device/vol_io.h"
#include "support/fault_device.h"
#include "support/image.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t IO_START = 8;
// 8 sectors of 512 bytes put the volume at byte 4096 of the image. Offsets given to the vol_
// functions count from here, while image.read and image.write count from the start of the image.
constexpr uint64_t BASE = uint64_t(IO_START) * 512; // the volume's first byte on the image
constexpr uint64_t VOLUME_BYTES = 32 * 1024;
constexpr uint32_t IO_UNIT = 512; // the cache vol_open sets up

// The bytes come in by value, so the caller's vector keeps its old content and can serve as the
// source of further expectations. The patch must fit inside them: the copy overwrites and does not
// grow the vector.
std::vector<uint8_t> patched(std::vector<uint8_t> bytes, uint64_t pos,
                             const std::vector<uint8_t> &patch)
{
    std::copy(patch.begin(), patch.end(), bytes.begin() + long(pos));
    return bytes;
}

// Unit indices as "{0, 1, 2}" for the printed cases.
std::string io_units_text(const std::set<uint64_t> &units)
{
    std::string text = "{";
    // The text is longer than its opening brace once an index has been added, so the first index
    // gets no comma before it.
    for (uint64_t unit : units)
        text += (text.size() > 1 ? ", " : "") + std::to_string(unit);
    return text + "}";
}

// Takes the half-open range from pos to pos + len; both ends must lie within the bytes.
std::vector<uint8_t> slice(const std::vector<uint8_t> &bytes, uint64_t pos, uint64_t len)
{
    return {bytes.begin() + long(pos), bytes.begin() + long(pos + len)};
}

// Gives each test a fresh image with known content and a volume opened for writing. A test changes
// the volume through the cache, then compares the fault counters with the traffic it expects and
// on_medium() with medium patched by hand.
class VolTest : public ::testing::Test {
protected:
    VolTest() : image(BASE + VOLUME_BYTES), medium(pattern_bytes(VOLUME_BYTES, 3))
    {
        // The pattern goes to the image before the volume is opened, so it passes neither the
        // cache nor the counters.
        image.write(BASE, medium);
        vol_init(&vol);
    }

    void SetUp() override
    {
        ASSERT_TRUE(vol_open(&vol, image.c_path(), IO_START, BLKDEV_ALL_SECTORS, false))
            << blkdev_reason(&vol.dev);
        // Opening causes device traffic of its own; from here the counters hold only what the test
        // body does.
        fault.reset_counters();
    }

    // Runs after a failed SetUp as well, which is why the constructor has already called vol_init
    // by then.
    void TearDown() override { vol_destroy(&vol); }

    // Reads the image file past the cache, so a change shows here only once it has been written
    // back. read_back() below goes through the cache and sees the change at once.
    std::vector<uint8_t> on_medium() const { return image.read(BASE, VOLUME_BYTES); }

    std::vector<uint8_t> read_back(uint64_t pos, uint32_t len)
    {
        std::vector<uint8_t> bytes(len);
        EXPECT_EQ(vol_read(&vol, pos, bytes.data(), len), len);
        return bytes;
    }

    // Whole units replaced with new bytes: cached dirty, nothing read.
    std::vector<uint8_t> dirty_units(uint64_t first_unit, uint32_t units, uint32_t seed)
    {
        // Offset and length are whole multiples of the unit, so no old bytes have to be kept and
        // no read comes first. The bytes are returned because the medium does not hold them yet.
        std::vector<uint8_t> bytes = pattern_bytes(size_t(units) * IO_UNIT, seed);
        EXPECT_EQ(vol_write(&vol, first_unit * IO_UNIT, bytes.data(), uint32_t(bytes.size())),
                  bytes.size());
        return bytes;
    }

    // An uncached unit counts as not dirty. A buffer that bcache_find returns is held until
    // bcache_release, so the state is copied out before the release.
    bool unit_dirty(uint64_t unit)
    {
        bcache_buf *buf = bcache_find(&vol.cache, unit * IO_UNIT);
        if (!buf)
            return false;
        bool dirty = bcache_buf_dirty(buf);
        bcache_release(buf);
        return dirty;
    }

    TempImage image;
    // What the volume held before the test. It is never changed, so each expected state is built
    // from it with patched().
    std::vector<uint8_t> medium;
    // Constructed before SetUp opens the volume and destroyed after TearDown has ended it, so it
    // outlives all of the volume's traffic.
    FaultDevice fault;
    fs_volume vol;
};

TEST_F(VolTest, ZeroLengthTransfersDoNothing)
{
    // One dirty unit is planted first, so that an empty discard at offset 0 that dropped it, or a
    // call that wrote it back, would show in the dirty count, the counters or the bytes read at
    // the end.
    std::vector<uint8_t> changed = dirty_units(0, 1, 4);
    fault.reset_counters();
    uint8_t byte = 0x5A;

    EXPECT_EQ(vol_read(&vol, 100, &byte, 0), 0u);
    EXPECT_EQ(vol_write(&vol, 100, &byte, 0), 0u);
    EXPECT_TRUE(vol_zero(&vol, 100, 0));
    EXPECT_TRUE(vol_copy(&vol, 0, 4096, 0));
    EXPECT_TRUE(vol_discard_range(&vol, 0, 0));
    EXPECT_EQ(fault.reads + fault.writes, 0u);
    EXPECT_EQ(bcache_dirty_count(&vol.cache), 1);
    EXPECT_EQ(read_back(0, IO_UNIT), changed);
}

struct SplitCase {
    const char *name;
    uint64_t offset;
    uint32_t length;
    uint64_t reads; // units read first: the partly covered ones
    uint64_t units; // units written back at sync
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// same namespace as the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const SplitCase &c, std::ostream *os)
{
    *os << c.name << ": " << c.length << " bytes at " << c.offset << ", " << c.reads << " units read, " << c.units
        << " written";
}

class VolWriteSplitTest : public VolTest, public ::testing::WithParamInterface<SplitCase> {};

// A unit covered in part must be read so that its other bytes survive the write-back; one covered
// whole is replaced unread. For offset 256 and length 1024, unit 0 is covered from 256, unit 1
// whole and unit 2 up to byte 1279: two reads, three dirty units.
TEST_P(VolWriteSplitTest, ReadsOnlyPartlyCoveredUnits)
{
    const SplitCase &c = GetParam();
    std::vector<uint8_t> bytes = pattern_bytes(c.length, 17);

    EXPECT_EQ(vol_write(&vol, c.offset, bytes.data(), c.length), c.length);
    EXPECT_EQ(fault.reads, c.reads);
    // vol_write only changes the cache; the data reaches the device at the sync below.
    EXPECT_EQ(fault.writes, 0u);
    EXPECT_EQ(bcache_dirty_count(&vol.cache), int32_t(c.units));

    // The dirty units lie one after another: one run, one write.
    EXPECT_TRUE(vol_sync(&vol));
    EXPECT_EQ(fault.writes, 1u);
    EXPECT_EQ(on_medium(), patched(medium, c.offset, bytes));
    EXPECT_EQ(read_back(c.offset, c.length), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Vol, VolWriteSplitTest,
    ::testing::Values(SplitCase{"three_bytes_across_a_boundary", 510, 3, 2, 2},
                      SplitCase{"one_aligned_unit", 1024, 512, 0, 1},
                      SplitCase{"inside_one_unit", 100, 10, 1, 1},
                      SplitCase{"partial_whole_partial", 256, 1024, 2, 3},
                      SplitCase{"two_aligned_units", 2048, 1024, 0, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// Units the cache does not hold are read in one transfer; when it fails the
// whole read does, and nothing of the range is cached.
TEST_F(VolTest, ReadFailureOfARunReturnsZero)
{
    // Transfers are numbered from 1, so the first read fails and the repeated one goes through.
    fault.failing_reads = {1};
    std::vector<uint8_t> bytes(3 * IO_UNIT, 0xEE);

    EXPECT_EQ(vol_read(&vol, 0, bytes.data(), 3 * IO_UNIT), 0u);
    EXPECT_EQ(fault.reads, 1u) << "three uncached units, one transfer";
    EXPECT_EQ(vol_read(&vol, 0, bytes.data(), 3 * IO_UNIT), 3 * IO_UNIT);
    // A second transfer is needed because the failed one cached nothing; had the units been kept,
    // the count would have stayed at 1 and the bytes would be wrong.
    EXPECT_EQ(fault.reads, 2u);
    EXPECT_EQ(bytes, slice(medium, 0, 3 * IO_UNIT));
}

TEST_F(VolTest, ReadOnlyVolumeRefusesEveryWriteSideOperation)
{
    // Opening a volume that is already open ends the earlier opening first. That puts back the
    // drive's first sector, so the snapshot is taken and the counters are reset only after this
    // call.
    ASSERT_TRUE(vol_open(&vol, image.c_path(), IO_START, BLKDEV_ALL_SECTORS, true));
    EXPECT_TRUE(vol.read_only);
    std::vector<uint8_t> before = image.snapshot();
    fault.reset_counters();
    const uint8_t bytes[3] = {1, 2, 3};

    EXPECT_EQ(vol_write(&vol, 510, bytes, 3), 0u);
    EXPECT_FALSE(vol_zero(&vol, 0, IO_UNIT));
    EXPECT_FALSE(vol_copy(&vol, 0, 4 * IO_UNIT, IO_UNIT));
    EXPECT_EQ(bcache_dirty_count(&vol.cache), 0);
    EXPECT_EQ(read_back(0, 2 * IO_UNIT), slice(medium, 0, 2 * IO_UNIT));

    // A device open for reading has nothing to flush: vol_sync asks the
    // host for no flush (one would fail on some hosts), so a failing flush
    // cannot fail it either.
    fault.flush_errno = EIO;
    EXPECT_TRUE(vol_sync(&vol));
    EXPECT_EQ(fault.flushes, 0u);
    fault.flush_errno = 0;

    // A dirty unit in the cache of a read-only volume cannot be synced.
    bcache_buf *buf = bcache_get(&vol.cache, 0, false);
    ASSERT_NE(buf, nullptr);
    buf->data[0] ^= 0xFF;
    bcache_mark_dirty(buf);
    bcache_release(buf);
    EXPECT_EQ(vol_write_back(&vol, 8), 0u);
    EXPECT_FALSE(vol_sync_unit(&vol, 10));
    // The last argument is the last byte of the range, not its end: 0 to 511 is exactly unit 0.
    EXPECT_FALSE(vol_sync_range(&vol, 0, IO_UNIT - 1));
    EXPECT_TRUE(unit_dirty(0));

    EXPECT_EQ(fault.writes, 0u);
    EXPECT_EQ(image.snapshot(), before);
    // Drops the planted change, so TearDown ends the volume with no dirty unit left in its cache.
    bcache_discard(&vol.cache, 0);
}

struct IoGeometryCase {
    const char *name;
    uint32_t unit;
    uint32_t count;
    uint64_t reads; // to read a unit cached before the change
};

void PrintTo(const IoGeometryCase &c, std::ostream *os)
{
    *os << c.name << ": " << c.count << " buffers of " << c.unit << " bytes, " << c.reads << " reads after";
}

class VolSetCacheTest : public VolTest, public ::testing::WithParamInterface<IoGeometryCase> {};

// Changing the cache's shape must not lose a write, so dirty data goes out and is flushed in every
// case. Cached units outlive the call only when both unit size and buffer count stay the same;
// otherwise the next read goes to the device.
TEST_P(VolSetCacheTest, WritesDirtyDataAndKeepsCacheOnlyForSameGeometry)
{
    const IoGeometryCase &c = GetParam();
    EXPECT_EQ(read_back(0, 16), slice(medium, 0, 16));
    std::vector<uint8_t> bytes = pattern_bytes(3, 31);
    // Bytes 2000 to 2002 lie in unit 3 (1536 to 2047), apart from unit 0, which the read above has
    // cached clean. One dirty unit makes exactly one write.
    ASSERT_EQ(vol_write(&vol, 2000, bytes.data(), 3), 3u);
    fault.reset_counters();

    EXPECT_EQ(vol_set_cache(&vol, c.unit, c.count), FS_SUCCESS);
    EXPECT_EQ(fault.writes, 1u);
    EXPECT_GE(fault.flushes, 1u);
    EXPECT_EQ(on_medium(), patched(medium, 2000, bytes));
    EXPECT_EQ(bcache_unit_size(&vol.cache), c.unit);
    EXPECT_EQ(bcache_buf_count(&vol.cache), c.count);

    fault.reset_counters();
    // Asks again for bytes cached before the call: no read if the cache was kept, one if it was
    // built anew.
    EXPECT_EQ(read_back(0, 16), slice(medium, 0, 16));
    EXPECT_EQ(fault.reads, c.reads);
}

INSTANTIATE_TEST_SUITE_P(Vol, VolSetCacheTest,
                         ::testing::Values(IoGeometryCase{"same_geometry", IO_UNIT, 8, 0},
                                           IoGeometryCase{"larger_unit", 4096, 8, 1},
                                           IoGeometryCase{"more_buffers", IO_UNIT, 16, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

struct RefusedCacheCase {
    const char *name;
    int flush_errno;
    uint32_t unit;
    uint32_t count;
};

void PrintTo(const RefusedCacheCase &c, std::ostream *os)
{
    *os << c.name << ": flush errno " << c.flush_errno << ", " << c.count << " buffers of " << c.unit << " bytes";
}

class VolSetCacheRefusedTest : public VolTest,
                               public ::testing::WithParamInterface<RefusedCacheCase> {};

// A refused vol_set_cache does not fall back to the old cache: the volume ends up closed with no
// buffers, and the caller has to open it again. A failing flush is reported as FS_DEVICE, a unit
// size of 3000 bytes as FS_NOMEM.
TEST_P(VolSetCacheRefusedTest, ClosesTheDevice)
{
    const RefusedCacheCase &c = GetParam();
    if (c.flush_errno)
        dirty_units(0, 1, 9); // a write the flush must make durable
    fault.flush_errno = c.flush_errno;

    EXPECT_EQ(vol_set_cache(&vol, c.unit, c.count), c.flush_errno ? FS_DEVICE : FS_NOMEM);
    EXPECT_FALSE(vol_is_open(&vol));
    EXPECT_EQ(bcache_buf_count(&vol.cache), 0u);
    // Cleared so that the next result can only come from the volume being closed, not from the
    // flush.
    fault.flush_errno = 0;
    EXPECT_EQ(vol_set_cache(&vol, 4096, 96), FS_NOT_MOUNTED); // nothing open to shape a cache for
}

INSTANTIATE_TEST_SUITE_P(Vol, VolSetCacheRefusedTest,
                         ::testing::Values(RefusedCacheCase{"flush_refused", EIO, 4096, 96},
                                           RefusedCacheCase{"unit_not_power_of_two", 0, 3000, 8}),
                         [](const auto &info) { return std::string(info.param.name); });

// Both ends are byte offsets and both are inside the range. Bytes 511 to 1536 therefore touch
// units 0 to 3: 511 is the last byte of unit 0 and 1536 = 3 x 512 the first of unit 3.
struct SyncRangeCase {
    const char *name;
    uint64_t first;
    uint64_t last;
    std::set<uint64_t> written; // unit indices
};

void PrintTo(const SyncRangeCase &c, std::ostream *os)
{
    *os << c.name << ": bytes " << c.first << " to " << c.last << ", units " << io_units_text(c.written) << " written";
}

class VolSyncRangeTest : public VolTest, public ::testing::WithParamInterface<SyncRangeCase> {};

TEST_P(VolSyncRangeTest, WritesTheUnitsHoldingTheRange)
{
    const SyncRangeCase &c = GetParam();
    constexpr uint32_t DIRTY = 6;
    // Units 0 to 5 are dirty, more than any case covers, so a sync that went past its range would
    // show. The case at 4096 starts at unit 8, which is not cached.
    std::vector<uint8_t> changed = dirty_units(0, DIRTY, 50);
    fault.reset_counters();

    // The range's dirty units, one after another, in one write; nothing
    // beyond the range, though the units after it are dirty too.
    EXPECT_TRUE(vol_sync_range(&vol, c.first, c.last));
    EXPECT_EQ(fault.writes, c.written.empty() ? 0u : 1u);
    EXPECT_EQ(fault.bytes_written, c.written.size() * IO_UNIT);
    EXPECT_EQ(fault.flushes, c.written.empty() ? 0u : 1u) << "a flush only after a write";
    EXPECT_EQ(bcache_dirty_count(&vol.cache), int32_t(DIRTY - c.written.size()));
    std::vector<uint8_t> expected = medium;
    for (uint64_t unit : c.written)
        expected = patched(expected, unit * IO_UNIT, slice(changed, unit * IO_UNIT, IO_UNIT));
    EXPECT_EQ(on_medium(), expected);
    // Only the written units turn clean; the others must stay dirty, or a later sync would skip
    // them and lose their data.
    for (uint64_t unit = 0; unit < DIRTY; unit++)
        EXPECT_EQ(unit_dirty(unit), c.written.count(unit) == 0) << "unit " << unit;
}

INSTANTIATE_TEST_SUITE_P(
    Vol, VolSyncRangeTest,
    ::testing::Values(SyncRangeCase{"first_equals_last", 700, 700, {1}},
                      SyncRangeCase{"last_on_a_units_first_byte", 100, 1024, {0, 1, 2}},
                      SyncRangeCase{"one_whole_unit", 512, 1023, {1}},
                      SyncRangeCase{"four_units", 511, 1536, {0, 1, 2, 3}},
                      SyncRangeCase{"uncached_units_nothing_to_do", 4096, 8191, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The result is true only if both the write and the flush succeed. When the write fails it is
// tried three times, no flush follows and the unit stays dirty. When only the flush fails the unit
// is already clean, so its state alone does not tell that the data is durable.
struct SyncUnitCase {
    const char *name;
    bool cached;
    bool dirty;
    std::set<uint64_t> failing_writes;
    int flush_errno;
    bool result;
    uint64_t writes;
    uint64_t flushes;
};

void PrintTo(const SyncUnitCase &c, std::ostream *os)
{
    *os << c.name << ": " << (c.cached ? "cached" : "uncached") << (c.dirty ? " dirty" : " clean")
        << ", failing writes " << io_units_text(c.failing_writes) << ", flush errno " << c.flush_errno << ", returns "
        << (c.result ? "true" : "false") << ", " << c.writes << " writes, " << c.flushes << " flushes";
}

class VolSyncUnitTest : public VolTest, public ::testing::WithParamInterface<SyncUnitCase> {};

TEST_P(VolSyncUnitTest, WritesTheUnitThenFlushes)
{
    const SyncUnitCase &c = GetParam();
    std::vector<uint8_t> bytes = pattern_bytes(3, 60);
    if (c.cached)
        read_back(2 * IO_UNIT, 1);
    if (c.dirty) {
        ASSERT_EQ(vol_write(&vol, 2 * IO_UNIT + 6, bytes.data(), 3), 3u);
    }
    fault.reset_counters();
    fault.failing_writes = c.failing_writes;
    fault.flush_errno = c.flush_errno;

    // Any byte of the unit names it: 2 x 512 + 500 = 1524 lies in unit 2, and so do the changed
    // bytes 1030 to 1032.
    EXPECT_EQ(vol_sync_unit(&vol, 2 * IO_UNIT + 500), c.result);
    EXPECT_EQ(fault.writes, c.writes);
    EXPECT_EQ(fault.flushes, c.flushes);
    // The case with failing writes lists all three attempts, so there the writes are counted but
    // nothing reaches the medium.
    bool written = c.writes != 0 && c.failing_writes.empty();
    EXPECT_EQ(unit_dirty(2), c.dirty && !written);
    EXPECT_EQ(on_medium(), written ? patched(medium, 2 * IO_UNIT + 6, bytes) : medium);
    // Keeps the planted error from reaching vol_destroy in TearDown.
    fault.flush_errno = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Vol, VolSyncUnitTest,
    ::testing::Values(SyncUnitCase{"dirty_unit", true, true, {}, 0, true, 1, 1},
                      SyncUnitCase{"clean_unit", true, false, {}, 0, true, 0, 0},
                      SyncUnitCase{"uncached_unit", false, false, {}, 0, true, 0, 0},
                      SyncUnitCase{"write_back_fails", true, true, {1, 2, 3}, 0, false, 3, 0},
                      SyncUnitCase{"flush_refused", true, true, {}, EIO, false, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

struct DiscardCase {
    const char *name;
    uint64_t offset;
    uint64_t length;
    std::set<uint64_t> dropped; // unit indices
};

void PrintTo(const DiscardCase &c, std::ostream *os)
{
    *os << c.name << ": " << c.length << " bytes at " << c.offset << ", units " << io_units_text(c.dropped)
        << " dropped";
}

class VolDiscardTest : public VolTest, public ::testing::WithParamInterface<DiscardCase> {};

// Discarding works on whole units: a single byte at 512 drops every change in unit 1. A caller
// must therefore not discard a range that shares a unit with data it still wants. Bytes 1536 to
// 5631 span units 3 to 10, of which only 3 is cached, and the others are passed over without
// error.
TEST_P(VolDiscardTest, DropsChangesSoReadsReturnTheMedium)
{
    const DiscardCase &c = GetParam();
    constexpr uint32_t DIRTY = 4;
    std::vector<uint8_t> changed = dirty_units(0, DIRTY, 70);
    fault.reset_counters();

    EXPECT_TRUE(vol_discard_range(&vol, c.offset, c.length));
    EXPECT_EQ(bcache_dirty_count(&vol.cache), int32_t(DIRTY - c.dropped.size()));
    for (uint64_t unit = 0; unit < DIRTY; unit++) {
        const std::vector<uint8_t> &source = c.dropped.count(unit) ? medium : changed;
        EXPECT_EQ(read_back(unit * IO_UNIT, IO_UNIT), slice(source, unit * IO_UNIT, IO_UNIT))
            << "unit " << unit;
    }
    // Each dropped unit had to be fetched from the device again; the kept ones were answered from
    // the cache.
    EXPECT_EQ(fault.reads, c.dropped.size());
    EXPECT_EQ(fault.writes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Vol, VolDiscardTest,
    ::testing::Values(DiscardCase{"one_byte", 512, 1, {1}},
                      DiscardCase{"two_whole_units", 0, 1024, {0, 1}},
                      DiscardCase{"two_bytes_across_a_boundary", 511, 2, {0, 1}},
                      DiscardCase{"range_past_cached_units", 1536, 4096, {3}},
                      DiscardCase{"empty_range", 512, 0, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VolTest, CopyTakesSourceBytesThroughTheCache)
{
    // A change still only in the cache is part of what is copied.
    std::vector<uint8_t> change = pattern_bytes(40, 80);
    ASSERT_EQ(vol_write(&vol, 400, change.data(), 40), 40u);
    std::vector<uint8_t> source = patched(medium, 400, change);

    // Source and destination start at different places in their units (300 in unit 0, 392 in unit
    // 9), so the pieces of the copy do not line up. Bytes 300 to 1799 and 5000 to 6499 do not
    // overlap. The change at 400 must arrive at 5100.
    EXPECT_TRUE(vol_copy(&vol, 300, 5000, 1500));
    EXPECT_TRUE(vol_sync(&vol));
    EXPECT_EQ(on_medium(), patched(source, 5000, slice(source, 300, 1500)));
}

TEST_F(VolTest, ZeroFillsRangeReadingOnlyPartialUnits)
{
    EXPECT_TRUE(vol_zero(&vol, 300, 1500));
    EXPECT_EQ(fault.reads, 2u); // units 0 and 3; units 1 and 2 are replaced whole
    EXPECT_TRUE(vol_sync(&vol));
    EXPECT_EQ(on_medium(), patched(medium, 300, std::vector<uint8_t>(1500, 0)));
}

struct IoWriteBackCase {
    const char *name;
    uint32_t dirty; // of 9 buffers: the lazy threshold is 3
    uint32_t ms_since_last_write;
    uint32_t count;
    uint32_t written;
};

void PrintTo(const IoWriteBackCase &c, std::ostream *os)
{
    *os << c.name << ": " << c.dirty << " of 9 dirty, " << c.ms_since_last_write << " ms since the last write, "
        << c.count << " asked, " << c.written << " written";
}

class VolWriteBackTest : public VolTest, public ::testing::WithParamInterface<IoWriteBackCase> {};

// Units are written while at least a third of the buffers is dirty: with 5 dirty of 9 the count
// falls 5, 4, 3, 2 and stops after three writes. Below that, an old enough last write lets one
// unit through, so 2 dirty after 1000 ms gives one write although ten were asked. The count asked
// for caps both rules.
TEST_P(VolWriteBackTest, WritesOldestDirtyUnitsWhileTheLazyRuleAllows)
{
    const IoWriteBackCase &c = GetParam();
    // Nine buffers make the third a whole number, 3. This comes before the units are dirtied,
    // since a change of shape would write them back.
    ASSERT_EQ(vol_set_cache(&vol, IO_UNIT, 9), FS_SUCCESS);
    // Every other unit: no two dirty units follow each other, so each
    // write-back is one unit (runs are the sync tests' business).
    std::vector<std::vector<uint8_t>> changed;
    // Units 0, 2, 4 and so on are dirtied in turn, so the index in changed is also their order of
    // age.
    for (uint32_t i = 0; i < c.dirty; i++)
        changed.push_back(dirty_units(2 * i, 1, 90 + i));
    fault.reset_counters();
    // Moving the tick back makes the last write look old without sleeping. It is set after
    // everything else, just before the call that reads it.
    vol.cache.last_write_tick = blkdev_tick_ms() - c.ms_since_last_write;

    EXPECT_EQ(vol_write_back(&vol, c.count), c.written);
    EXPECT_EQ(fault.writes, c.written);
    // Lazy write-back only hands data to the device; making it durable is left to the sync calls.
    EXPECT_EQ(fault.flushes, 0u);
    EXPECT_EQ(bcache_dirty_count(&vol.cache), int32_t(c.dirty - c.written));
    std::vector<uint8_t> expected = medium;
    for (uint32_t i = 0; i < c.written; i++) // the oldest first
        expected = patched(expected, 2 * i * IO_UNIT, changed[i]);
    EXPECT_EQ(on_medium(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Vol, VolWriteBackTest,
    ::testing::Values(IoWriteBackCase{"recent_stops_below_a_third", 5, 0, 10, 3},
                      IoWriteBackCase{"count_limits", 5, 0, 2, 2},
                      IoWriteBackCase{"old_write_back_lets_one_through", 2, 1000, 10, 1},
                      IoWriteBackCase{"nothing_dirty", 0, 1000, 10, 0},
                      IoWriteBackCase{"zero_count", 5, 1000, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

enum class Ending { close, reopen_read_only };

void PrintTo(Ending ending, std::ostream *os) { *os << (ending == Ending::close ? "close" : "reopen_read_only"); }

class VolEndingTest : public VolTest, public ::testing::WithParamInterface<Ending> {};

// Closing a volume and opening it again over itself must both save what is only in the cache.
// Bytes 510 to 512 dirty units 0 and 1.
TEST_P(VolEndingTest, WritesBackDirtyUnitsFirst)
{
    std::vector<uint8_t> bytes = pattern_bytes(3, 99);
    ASSERT_EQ(vol_write(&vol, 510, bytes.data(), 3), 3u);
    fault.reset_counters();

    if (GetParam() == Ending::close)
        vol_close(&vol);
    else
        ASSERT_TRUE(vol_open(&vol, image.c_path(), IO_START, BLKDEV_ALL_SECTORS, true));
    // The two units in one run, then the device's restore of the drive's
    // first sector.
    EXPECT_EQ(fault.writes, 2u);
    // on_medium() starts at the volume, so the restored first sector of the drive is outside this
    // comparison.
    EXPECT_EQ(on_medium(), patched(medium, 510, bytes));
    EXPECT_EQ(vol_is_open(&vol), GetParam() != Ending::close);
}

INSTANTIATE_TEST_SUITE_P(Vol, VolEndingTest,
                         ::testing::Values(Ending::close, Ending::reopen_read_only),
                         [](const auto &info) {
                             return std::string(info.param == Ending::close ? "close"
                                                                            : "reopen_read_only");
                         });

// Offsets past 4 GiB: unit arithmetic is 64-bit, and vol_sync_range takes
// the range's last byte by its low 32 bits.
TEST(VolLargeOffsets, UnitsPastFourGibDoNotAliasLowUnits)
{
    // The low 32 bits of this offset are 510, the very offset of the low write below. If a unit's
    // position were cut to 32 bits, both writes would land in the same two units.
    constexpr uint64_t HIGH = (uint64_t(1) << 32) + 510;
    TempImage image((uint64_t(1) << 32) + 64 * 1024);
    FaultDevice fault;
    fs_volume vol;
    vol_init(&vol);
    // With the volume at sector 0, volume offsets and image offsets are the same, so image.read
    // takes HIGH as it is.
    ASSERT_TRUE(vol_open(&vol, image.c_path(), 0, BLKDEV_ALL_SECTORS, false));
    std::vector<uint8_t> low = pattern_bytes(3, 1);
    std::vector<uint8_t> high = pattern_bytes(3, 2);
    // Written first and left dirty, so the low units are in the cache when the high write looks
    // for its own.
    ASSERT_EQ(vol_write(&vol, 510, low.data(), 3), 3u);
    fault.reset_counters();

    ASSERT_EQ(vol_write(&vol, HIGH, high.data(), 3), 3u);
    // Both high units are partly covered and have to be read. No reads here would mean that the
    // cached low units had been taken for them.
    EXPECT_EQ(fault.reads, 2u);
    // HIGH + 2 is 4 GiB + 512, which becomes 512 when cut to 32 bits. The first byte is passed in
    // full, and the range still has to cover the two units at 4 GiB and 4 GiB + 512.
    EXPECT_TRUE(vol_sync_range(&vol, HIGH, uint32_t(HIGH + 2)));
    EXPECT_EQ(fault.writes, 1u) << "the range's two units, one after the other, in one transfer";
    EXPECT_EQ(fault.bytes_written, 2 * 512u);
    EXPECT_EQ(image.read(HIGH, 3), high);
    EXPECT_EQ(image.read(510, 3), std::vector<uint8_t>(3, 0)); // the low units are still dirty
    EXPECT_EQ(bcache_dirty_count(&vol.cache), 2);
    // Ending the volume writes back the two low units still dirty, which the last check reads from
    // the image.
    vol_destroy(&vol);
    EXPECT_EQ(image.read(510, 3), low);
}

} // namespace
