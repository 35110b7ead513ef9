// Raw device access on image files: blanking of the first sector, clipping,
// retries, reason texts, and the unmount list of a whole disk.
#include "fs/device/blkdev.h"
#include "fs/device/disk_release_linux.h"
#include "support/fault_device.h"
#include "support/image.h"
#include "support/test_names.h"
#include "support/sizes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace {

// Owns a buffer from fs_buffer_alloc, freed at the end of the scope. Pass the raw pointer on, not
// the struct: a copy would free the same memory again.
struct AlignedSector {
    uint8_t *data = static_cast<uint8_t *>(fs_buffer_alloc(4096));
    ~AlignedSector() { fs_buffer_free(data); }
};

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

struct BlankCase {
    uint32_t start;
    bool read_only;
    bool blanked_while_open;
};

// Serves twice: as the text of a failed case through PrintTo and, run through test_name, as part
// of the test's name.
std::string describe(const BlankCase &c)
{
    return "start " + std::to_string(c.start) + (c.read_only ? " read-only" : " read-write") +
           (c.blanked_while_open ? " blanked" : " kept");
}

void PrintTo(const BlankCase &c, std::ostream *os) { *os << describe(c); }

class BlkdevBlanking : public ::testing::TestWithParam<BlankCase> {};

// The image is read while the device is still open, so the zeros are seen in the file itself and
// not just in the flag. After the close all four cases must end with the same bytes they began
// with.
TEST_P(BlkdevBlanking, FirstSectorIsBlankedOnlyForWritingAfterSectorZero)
{
    const BlankCase c = GetParam();
    TempImage img(4 * MiB);
    const auto mbr = pattern_bytes(512, 7);
    img.write(0, mbr);

    blkdev dev;
    blkdev_init(&dev);
    ASSERT_TRUE(blkdev_open(&dev, img.c_path(), c.start, BLKDEV_ALL_SECTORS, c.read_only));
    EXPECT_EQ(dev.sector0_blanked, c.blanked_while_open);
    // A start of 0 makes the first sector part of the volume, so it has to stay readable there; a
    // read-only open has to leave the file as it is.
    EXPECT_EQ(img.read(0, 512), c.blanked_while_open ? zeros(512) : mbr);
    blkdev_close(&dev);
    EXPECT_FALSE(blkdev_is_open(&dev));
    EXPECT_EQ(img.read(0, 512), mbr);
}

// Start 1 is the smallest start that leaves sector 0 outside the volume, so together with start 0
// it pins the boundary.
INSTANTIATE_TEST_SUITE_P(Cases, BlkdevBlanking,
                         ::testing::Values(BlankCase{2048, false, true}, BlankCase{2048, true, false},
                                           BlankCase{0, false, false}, BlankCase{1, false, true}),
                         [](const auto &info) {
                             // The index keeps names unique even if two cases are described alike;
                             // gtest accepts no spaces or hyphens in a name, hence test_name.
                             return std::to_string(info.index) + "_" + test_name(describe(info.param).c_str());
                         });

TEST(Blkdev, ReopenRestoresTheFirstSectorBeforeSavingItAgain)
{
    TempImage img(4 * MiB);
    const auto mbr = pattern_bytes(512, 3);
    img.write(0, mbr);
    blkdev dev;
    blkdev_init(&dev);
    ASSERT_TRUE(blkdev_open(&dev, img.c_path(), 2048, BLKDEV_ALL_SECTORS, false));
    // Opened again with no close between. Were the sector saved before the restore, the saved copy
    // would be the zeros of the first open, and the close would write those zeros back.
    ASSERT_TRUE(blkdev_open(&dev, img.c_path(), 2048, BLKDEV_ALL_SECTORS, false));
    EXPECT_EQ(std::vector<uint8_t>(dev.saved_sector0, dev.saved_sector0 + 512), mbr);
    blkdev_close(&dev);
    EXPECT_EQ(img.read(0, 512), mbr);
}

// For a refused case expected_count is 0, because the test compares it whether or not the open
// succeeds.
struct ClipCase {
    uint32_t start;
    uint32_t count;
    bool opens;
    uint32_t expected_count;
};

std::string describe(const ClipCase &c)
{
    return "start " + std::to_string(c.start) + " count " +
           (c.count == BLKDEV_ALL_SECTORS ? std::string("all") : std::to_string(c.count)) +
           (c.opens ? " opens with " + std::to_string(c.expected_count) : std::string(" refused"));
}

void PrintTo(const ClipCase &c, std::ostream *os) { *os << describe(c); }

class BlkdevClipping : public ::testing::TestWithParam<ClipCase> {};

// The drive has 8192 sectors, and an open yields the smaller of the count asked for and what is
// left after the start: 7000 from sector 2048 becomes 8192 - 2048 = 6144, while 100 stays 100.
TEST_P(BlkdevClipping, SectorCountIsClippedToTheDrive)
{
    const ClipCase c = GetParam();
    TempImage img(8192 * 512);
    blkdev dev;
    blkdev_init(&dev);
    EXPECT_EQ(blkdev_open(&dev, img.c_path(), c.start, c.count, true), c.opens);
    EXPECT_EQ(dev.sector_count, c.expected_count);
    // The size is that of the whole drive, not of the part after the start: 4194304 bytes even
    // when the volume has one sector.
    if (c.opens)
        EXPECT_EQ(blkdev_size(&dev), 8192u * 512u);
    else
        EXPECT_STREQ(blkdev_reason(&dev), ""); // too small carries no reason
    blkdev_close(&dev);
}

// 8191 is the last sector and leaves one; 8192 is the first start past the end. With 9000 an
// unchecked unsigned 8192 - 9000 would wrap to a huge count, so even a count of 1 must be refused.
INSTANTIATE_TEST_SUITE_P(Cases, BlkdevClipping,
                         ::testing::Values(ClipCase{0, BLKDEV_ALL_SECTORS, true, 8192},
                                           ClipCase{2048, BLKDEV_ALL_SECTORS, true, 6144},
                                           ClipCase{2048, 100, true, 100},
                                           ClipCase{2048, 7000, true, 6144},
                                           ClipCase{8191, BLKDEV_ALL_SECTORS, true, 1},
                                           ClipCase{8192, BLKDEV_ALL_SECTORS, false, 0},
                                           ClipCase{9000, 1, false, 0}),
                         [](const auto &info) {
                             return std::to_string(info.index) + "_" + test_name(describe(info.param).c_str());
                         });

// The smallest form of a start at the drive's end: sector 0 of a drive with 0 sectors, refused
// like 8192 of 8192.
TEST(Blkdev, EmptyFileDoesNotOpen)
{
    TempImage img(0);
    blkdev dev;
    blkdev_init(&dev);
    EXPECT_FALSE(blkdev_open(&dev, img.c_path(), 0, BLKDEV_ALL_SECTORS, true));
    EXPECT_FALSE(blkdev_is_open(&dev));
    EXPECT_STREQ(blkdev_reason(&dev), "");
}

TEST(Blkdev, MissingPathGivesTheSystemReason)
{
    blkdev dev;
    blkdev_init(&dev);
    EXPECT_FALSE(blkdev_open(&dev, "/nonexistent/card.img", 0, BLKDEV_ALL_SECTORS, true));
    EXPECT_STREQ(blkdev_reason(&dev),
                 "Error occurred when open device, reason: No such file or directory (ERR=2)");
    // last_error keeps the bare number, which callers can compare without parsing the text.
    EXPECT_EQ(dev.last_error, 2u);
}

TEST(Blkdev, TransfersAreRelativeToTheStartSector)
{
    TempImage img(4 * MiB);
    const auto bytes = pattern_bytes(1024, 11);
    // Written at its absolute place in the file, 1048576 + 4096 = 1052672; the device read below
    // asks for 4096 and must arrive at the same bytes.
    img.write(2048 * 512 + 4096, bytes);
    blkdev dev;
    blkdev_init(&dev);
    ASSERT_TRUE(blkdev_open(&dev, img.c_path(), 2048, BLKDEV_ALL_SECTORS, false));
    AlignedSector buf;
    ASSERT_EQ(blkdev_read(&dev, 4096, buf.data, 1024), 1024u);
    EXPECT_EQ(std::vector<uint8_t>(buf.data, buf.data + 1024), bytes);
    memset(buf.data, 0x5A, 512);
    ASSERT_EQ(blkdev_write(&dev, 512, buf.data, 512), 512u);
    EXPECT_TRUE(blkdev_flush(&dev));
    blkdev_close(&dev);
    // Offset 512 on the device is 1049088 in the file. A write that ignored the start would have
    // landed in sector 1 of the drive.
    EXPECT_EQ(img.read(2048 * 512 + 512, 512), std::vector<uint8_t>(512, 0x5A));
}

// failing holds the numbers of the write calls to fail, counted from 1. An errno of 0 stands for a
// write that moves no bytes and gives no code, so its reason stays empty.
struct RetryCase {
    const char *name;
    std::set<uint64_t> failing;
    int write_errno;
    uint32_t expected;
    const char *reason;
};

void PrintTo(const RetryCase &c, std::ostream *os)
{
    *os << c.name << ": " << c.failing.size() << " failing attempts, errno " << c.write_errno << ", " << c.expected
        << " bytes written";
    if (*c.reason)
        *os << ", \"" << c.reason << "\"";
}

class BlkdevWriteRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(BlkdevWriteRetry, WritesGetThreeAttempts)
{
    const RetryCase &c = GetParam();
    TempImage img(1 * MiB);
    blkdev dev;
    blkdev_init(&dev);
    ASSERT_TRUE(blkdev_open(&dev, img.c_path(), 0, BLKDEV_ALL_SECTORS, false));
    AlignedSector buf;
    memset(buf.data, 0xA5, 512);
    {
        // Made after the open, so that call 1 is the first attempt of the write below, and gone
        // before the close and the check of the file.
        FaultDevice seam;
        seam.failing_writes = c.failing;
        seam.write_errno = c.write_errno;
        EXPECT_EQ(blkdev_write(&dev, 1024, buf.data, 512), c.expected);
        // One attempt more than the failures, up to three: no failure gives 1, {1, 2} gives 3, {1,
        // 2, 3} gives min(3, 4) = 3. The formula needs the failing calls to be numbered from 1
        // without gaps.
        EXPECT_EQ(seam.writes, std::min<uint64_t>(3, c.failing.size() + 1));
    }
    EXPECT_STREQ(blkdev_reason(&dev), c.reason);
    blkdev_close(&dev);
    // A write given up must leave the sector as it was in the new image, all zeros.
    EXPECT_EQ(img.read(1024, 512), std::vector<uint8_t>(512, c.expected ? 0xA5 : 0));
}

// The code in the text is hexadecimal: 200 reads C8, while 5 looks the same in both notations.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlkdevWriteRetry,
    ::testing::Values(
        RetryCase{"first", {}, 5, 512, ""},
        RetryCase{"third", {1, 2}, 5, 512, ""},
        RetryCase{"never", {1, 2, 3}, 5, 0,
                  "Error occurred when write device, reason: Input/output error (ERR=5)"},
        RetryCase{"zero_bytes", {1, 2, 3}, 0, 0, ""},
        // A code the system has no message for.
        RetryCase{"unknown_code", {1, 2, 3}, 200, 0, "Error occurred when write device, reason: -- (ERR=C8)"}),
    [](const auto &info) { return std::string(info.param.name); });

// A flush reaches the device only when a write went out since the last
// flush that succeeded: a refused one is asked again, one the device cannot
// make (EINVAL) counts as made.
TEST(Blkdev, FlushReachesTheDeviceOnlyWithAWriteSinceTheLastOne)
{
    TempImage img(1 * MiB);
    blkdev dev;
    blkdev_init(&dev);
    ASSERT_TRUE(blkdev_open(&dev, img.c_path(), 0, BLKDEV_ALL_SECTORS, false));
    FaultDevice seam;
    // The device is opened without the system's cache: the buffer is aligned.
    AlignedSector sector;
    const auto bytes = pattern_bytes(512, 8);
    std::copy(bytes.begin(), bytes.end(), sector.data);
    // Starting at sector 0, the open has blanked nothing, so no write is waiting for a flush.
    EXPECT_TRUE(blkdev_flush(&dev));
    EXPECT_EQ(seam.flushes, 0u) << "nothing written";

    ASSERT_EQ(blkdev_write(&dev, 4096, sector.data, 512), 512u);
    seam.flush_errno = EIO;
    EXPECT_FALSE(blkdev_flush(&dev));
    EXPECT_STREQ(blkdev_reason(&dev), "Error occurred when flush device, reason: Input/output error (ERR=5)");
    EXPECT_FALSE(blkdev_flush(&dev)) << "the write is still not durable";
    seam.flush_errno = EINVAL;
    EXPECT_TRUE(blkdev_flush(&dev));
    // Two refusals with EIO and one EINVAL make three calls. The EINVAL settled the write, so the
    // flush that follows succeeds without a fourth call.
    EXPECT_EQ(seam.flushes, 3u);
    EXPECT_TRUE(blkdev_flush(&dev));
    EXPECT_EQ(seam.flushes, 3u);
    blkdev_close(&dev);
}

TEST(Blkdev, RestoreOfTheFirstSectorIsRetried)
{
    TempImage img(4 * MiB);
    const auto mbr = pattern_bytes(512, 5);
    img.write(0, mbr);
    // Installed before the open, unlike in the retry cases, so the blanking write counts as number
    // 1.
    FaultDevice seam;
    seam.failing_writes = {2, 3}; // write 1 blanks; the restore fails twice
    blkdev dev;
    blkdev_init(&dev);
    ASSERT_TRUE(blkdev_open(&dev, img.c_path(), 2048, BLKDEV_ALL_SECTORS, false));
    EXPECT_TRUE(blkdev_close(&dev));
    // One blanking write, two failed restores and the third attempt that succeeds: 1 + 2 + 1 = 4.
    EXPECT_EQ(seam.writes, 4u);
    EXPECT_FALSE(dev.sector0_blanked);
    EXPECT_EQ(img.read(0, 512), mbr);
}

// A restore that fails on every attempt is reported, and the process keeps
// the first sector: the next write open of the drive puts it back, unless
// the sector was written meanwhile or the drive holds another volume now
// (another card in the reader).
TEST(Blkdev, FirstSectorThatCouldNotBeRestoredComesBackAtTheNextOpen)
{
    // The values index the array of expected sectors at the end of the loop; keep both in the same
    // order.
    enum class Meanwhile { Nothing, FirstSectorWritten, OtherVolume };
    for (Meanwhile meanwhile : {Meanwhile::Nothing, Meanwhile::FirstSectorWritten, Meanwhile::OtherVolume}) {
        SCOPED_TRACE(int(meanwhile));
        TempImage img(4 * MiB);
        const auto mbr = pattern_bytes(512, 6);
        img.write(0, mbr);
        // The volume's own first sector gets a content that can be recognised; the OtherVolume
        // case overwrites it to play the exchanged card.
        img.write(2048 * 512, pattern_bytes(512, 8));
        blkdev dev;
        blkdev_init(&dev);
        {
            FaultDevice seam;
            seam.failing_writes = {2, 3, 4}; // write 1 blanks; every restore attempt fails
            ASSERT_TRUE(blkdev_open(&dev, img.c_path(), 2048, BLKDEV_ALL_SECTORS, false));
            EXPECT_FALSE(blkdev_close(&dev));
        }
        EXPECT_FALSE(blkdev_is_open(&dev));
        EXPECT_STREQ(blkdev_reason(&dev), "Error occurred when write device, reason: Input/output error (ERR=5)");
        // The drive is left showing zeros, which is the state the next open has to recognise.
        EXPECT_EQ(img.read(0, 512), zeros(512));

        const auto other = pattern_bytes(512, 7);
        if (meanwhile == Meanwhile::FirstSectorWritten)
            img.write(0, other);
        if (meanwhile == Meanwhile::OtherVolume)
            img.write(2048 * 512, other);
        ASSERT_TRUE(blkdev_open(&dev, img.c_path(), 2048, BLKDEV_ALL_SECTORS, false));
        // Whatever the open put back, it blanks the sector again for its own writing, so the
        // outcome shows after the close.
        EXPECT_EQ(img.read(0, 512), zeros(512));
        EXPECT_TRUE(blkdev_close(&dev));
        // With nothing changed the kept sector returns. A sector written meanwhile is newer and
        // wins over the kept one. On another volume the zeros stay, since the kept table describes
        // a different card.
        const std::vector<uint8_t> expected[] = {mbr, other, zeros(512)};
        EXPECT_EQ(img.read(0, 512), expected[int(meanwhile)]);
    }
}

// An open that cannot blank must fail as a whole: no open handle, no flag that would make a later
// close restore something, and the old sector still in the file.
TEST(Blkdev, FailedBlankingLeavesTheDriveClosedAndUntouched)
{
    TempImage img(4 * MiB);
    const auto mbr = pattern_bytes(512, 9);
    img.write(0, mbr);
    FaultDevice seam;
    seam.failing_writes = {1};
    blkdev dev;
    blkdev_init(&dev);
    EXPECT_FALSE(blkdev_open(&dev, img.c_path(), 2048, BLKDEV_ALL_SECTORS, false));
    EXPECT_FALSE(blkdev_is_open(&dev));
    EXPECT_FALSE(dev.sector0_blanked);
    EXPECT_EQ(img.read(0, 512), mbr);
    EXPECT_EQ(seam.writes, 1u); // the blanking write is not retried, nothing is restored
}

} // namespace
