// The simulated SD card: scripted transfers through the device layer, with
// the counts and the modelled time each script must cost, worked out by hand
// from the card's figures (write 1.5 ms + bytes/19e6 s, read 0.85 ms +
// bytes/22e6 s, flush 5 ms, 25 ms per switch of 4 MiB allocation unit beyond
// the two most recently written).
#include "fs/device/blkdev.h"
#include "support/environment.h"
#include "support/image.h"
#include "support/sd_card_model.h"
#include "support/test_names.h"
#include "support/sizes.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Room for the scripts: units 0 to 2 and a little of unit 3.
constexpr uint64_t MODEL_IMAGE_BYTES = 13 * MiB;

enum class Op { write, read, flush };

struct Step {
    Op op;
    uint64_t offset = 0; // from the device's start sector
    uint64_t length = 0;
};

Step W(uint64_t offset, uint64_t length) { return {Op::write, offset, length}; }
Step R(uint64_t offset, uint64_t length) { return {Op::read, offset, length}; }
Step F() { return {Op::flush, 0, 0}; }

struct ScriptCase {
    const char *what;
    uint32_t start_sector;
    std::vector<Step> steps;
    SdCardCounts expected;
};

void PrintTo(const ScriptCase &c, std::ostream *os) { *os << c.what; }

// Per-command figures, rounded here only for the comments:
//   write 4 KiB   1.5 ms + 4096/19e6 s    = 1.715579 ms
//   write 64 KiB  1.5 ms + 65536/19e6 s   = 4.949263 ms
//   write 1 MiB   1.5 ms + 1048576/19e6 s = 56.688211 ms
//   read 4 KiB    0.85 ms + 4096/22e6 s   = 1.036182 ms
//   read 1 MiB    0.85 ms + 1048576/22e6 s = 48.512545 ms
// The expected seconds below are the exact sums, to double precision.
const ScriptCase SCRIPTS[] = {
    // Four 1 MiB writes filling unit 0: 4 x 56.688211 ms, no switch.
    {"sequential writes inside one unit", 0,
     {W(0, MiB), W(MiB, MiB), W(2 * MiB, MiB), W(3 * MiB, MiB)},
     {4, 0, 0, 4 * MiB, 0, 0, 0.22675284210526317}},
    // Units 0,1,0,1: both fit the two open units, so 4 x 4.949263 ms.
    {"alternating between two units", 0,
     {W(0, 64 * KiB), W(4 * MiB, 64 * KiB), W(64 * KiB, 64 * KiB), W(4 * MiB + 64 * KiB, 64 * KiB)},
     {4, 0, 0, 256 * KiB, 0, 0, 0.019797052631578948}},
    // Units 0,1,2,0,1,2: 0 and 1 open free slots; from then on each write
    // closes the least recently written unit, 4 switches.
    // 6 x 4.949263 ms + 4 x 25 ms = 129.695579 ms.
    {"three units in turn", 0,
     {W(0, 64 * KiB), W(4 * MiB, 64 * KiB), W(8 * MiB, 64 * KiB), W(64 * KiB, 64 * KiB),
      W(4 * MiB + 64 * KiB, 64 * KiB), W(8 * MiB + 64 * KiB, 64 * KiB)},
     {6, 0, 0, 384 * KiB, 0, 4, 0.12969557894736844}},
    // Units 0,1,0,2,0,1: unit 0 written again stays open, so 2 closes 1
    // (switch), 0 is still open, 1 closes 2 (switch): 2 switches. Closing the
    // oldest opened unit instead of the least recently written would give 3.
    // 6 x 4.949263 ms + 2 x 25 ms = 79.695579 ms.
    {"a unit written again stays open", 0,
     {W(0, 64 * KiB), W(4 * MiB, 64 * KiB), W(64 * KiB, 64 * KiB), W(8 * MiB, 64 * KiB),
      W(128 * KiB, 64 * KiB), W(4 * MiB + 64 * KiB, 64 * KiB)},
     {6, 0, 0, 384 * KiB, 0, 2, 0.07969557894736842}},
    // 1 KiB writes across unit boundaries enter both units, the second as a
    // stream: 0|1 opens both free; 1|2 starts in the open unit 1 and goes on
    // into 2, which closes 0 at no cost; then 0 closes 1 (switch). Letting
    // the second unit off its place in the list would give no switch.
    // 3 x (1.5 ms + 1024/19e6 s) + 25 ms = 3 x 1.553895 + 25 = 29.661684 ms.
    {"a write across a boundary enters both units", 0,
     {W(4 * MiB - 512, KiB), W(8 * MiB - 512, KiB), W(0, KiB)},
     {3, 0, 0, 3 * KiB, 0, 1, 0.02966168421052632}},
    // Writes each starting where the last ended, through units 0, 1 and 2:
    // a stream pays no switch, though 2 closes 0.
    // 3 x (1.5 ms + 4 MiB/19e6 s) = 666.758526 ms.
    {"a stream through three units", 0,
     {W(0, 4 * MiB), W(4 * MiB, 4 * MiB), W(8 * MiB, 4 * MiB)},
     {3, 0, 0, 12 * MiB, 0, 0, 0.6667585263157895}},
    // Two 4 KiB writes, each flushed: 2 x 1.715579 ms + 2 x 5 ms = 13.431158 ms.
    {"flush cost", 0, {W(0, 4 * KiB), F(), W(4 * KiB, 4 * KiB), F()}, {2, 0, 2, 8 * KiB, 0, 0, 0.013431157894736842}},
    // Reads cost their own rate and leave the open units alone: a read of
    // unit 2 between writes to 0 and 1 does not make the next writes switch.
    // 48.512545 + 1.036182 + 4 x 1.715579 ms = 56.411043 ms.
    {"read cost, reads open no unit", 0,
     {W(0, 4 * KiB), W(4 * MiB, 4 * KiB), R(8 * MiB, MiB), R(12 * MiB, 4 * KiB), W(4 * KiB, 4 * KiB),
      W(4 * MiB + 4 * KiB, 4 * KiB)},
     {4, 2, 0, 16 * KiB, MiB + 4 * KiB, 0, 0.056411043062200954}},
    // Units are those of the drive: with the volume at sector 2048 (1 MiB),
    // volume offsets 3 MiB - 512, 3 MiB and 7 MiB are drive units 0, 1 and
    // 2, so the third write switches (by volume offsets all would fall in
    // units 0 and 1). 3 x 1.5 ms + 1536/19e6 s + 25 ms = 29.580842 ms.
    {"units are counted in drive positions", 2048,
     {W(3 * MiB - 512, 512), W(3 * MiB, 512), W(7 * MiB, 512)},
     {3, 0, 0, 1536, 0, 1, 3 * 1.5e-3 + 1536 / 19e6 + 25e-3}},
};

struct ModelBuffer {
    explicit ModelBuffer(size_t n) : data(static_cast<uint8_t *>(fs_buffer_alloc(n))) {}
    ~ModelBuffer() { fs_buffer_free(data); }
    uint8_t *data;
};

class SdCardScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(SdCardScript, CountsAndModelledTimeMatchTheHandFigures)
{
    const ScriptCase &c = GetParam();
    TempImage img(MODEL_IMAGE_BYTES);
    SdCardModel card;
    blkdev dev;
    blkdev_init(&dev);
    ASSERT_TRUE(blkdev_open(&dev, img.c_path(), c.start_sector, BLKDEV_ALL_SECTORS, false));
    // Opening after sector 0 blanks the drive's first sector; only the script counts.
    card.reset();

    ModelBuffer buf(4 * MiB);
    uint32_t seed = 1;
    for (const Step &s : c.steps) {
        const uint32_t length = uint32_t(s.length);
        switch (s.op) {
        case Op::write: {
            const auto bytes = pattern_bytes(length, seed++);
            memcpy(buf.data, bytes.data(), length);
            ASSERT_EQ(blkdev_write(&dev, s.offset, buf.data, length), length);
            // Passed on: the image holds the bytes at the drive position.
            EXPECT_EQ(img.read(uint64_t(c.start_sector) * 512 + s.offset, length), bytes);
            break;
        }
        case Op::read:
            ASSERT_EQ(blkdev_read(&dev, s.offset, buf.data, length), length);
            break;
        case Op::flush:
            ASSERT_TRUE(blkdev_flush(&dev));
            break;
        }
    }

    const SdCardCounts got = card.counts();
    blkdev_close(&dev);
    EXPECT_EQ(got.write_commands, c.expected.write_commands);
    EXPECT_EQ(got.read_commands, c.expected.read_commands);
    EXPECT_EQ(got.flushes, c.expected.flushes);
    EXPECT_EQ(got.bytes_written, c.expected.bytes_written);
    EXPECT_EQ(got.bytes_read, c.expected.bytes_read);
    EXPECT_EQ(got.unit_switches, c.expected.unit_switches);
    EXPECT_NEAR(got.seconds, c.expected.seconds, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Cases, SdCardScript, ::testing::ValuesIn(SCRIPTS),
                         [](const auto &info) { return test_name(info.param.what); });

// Reads through the card deliver the file's bytes, and reset() zeroes the
// counters but leaves the card's open units: after writes to units 0 and 1
// and a reset, unit 2 still closes one (a switch), unit 1 does not.
TEST(SdCardModel, ReadsPassOnAndResetKeepsTheOpenUnits)
{
    TempImage img(MODEL_IMAGE_BYTES);
    const auto planted = pattern_bytes(8 * KiB, 42);
    img.write(5 * MiB, planted);
    SdCardModel card;
    blkdev dev;
    blkdev_init(&dev);
    ASSERT_TRUE(blkdev_open(&dev, img.c_path(), 0, BLKDEV_ALL_SECTORS, false));
    ModelBuffer buf(8 * KiB);
    ASSERT_EQ(blkdev_read(&dev, 5 * MiB, buf.data, 8 * KiB), 8 * KiB);
    EXPECT_EQ(std::vector<uint8_t>(buf.data, buf.data + 8 * KiB), planted);

    ASSERT_EQ(blkdev_write(&dev, 0, buf.data, 4 * KiB), 4 * KiB);
    ASSERT_EQ(blkdev_write(&dev, 4 * MiB, buf.data, 4 * KiB), 4 * KiB);
    card.reset();
    const SdCardCounts zero = card.counts();
    EXPECT_EQ(zero.write_commands + zero.read_commands + zero.flushes + zero.bytes_written + zero.bytes_read +
                  zero.unit_switches,
              0u);
    EXPECT_EQ(zero.seconds, 0.0);

    ASSERT_EQ(blkdev_write(&dev, 8 * MiB, buf.data, 4 * KiB), 4 * KiB); // closes unit 0
    ASSERT_EQ(blkdev_write(&dev, 4 * MiB, buf.data, 4 * KiB), 4 * KiB); // unit 1 still open
    const SdCardCounts got = card.counts();
    blkdev_close(&dev);
    EXPECT_EQ(got.write_commands, 2u);
    EXPECT_EQ(got.unit_switches, 1u);
    // 2 x (1.5 ms + 4096/19e6 s) + 25 ms = 28.431158 ms.
    EXPECT_NEAR(got.seconds, 2 * (1.5e-3 + 4096 / 19e6) + 25e-3, 1e-12);
}

// The real delay holds each write for at least its microseconds of wall
// time (a lower bound, which sleeping guarantees), and leaves the modelled
// time as the model says.
TEST(SdCardModel, WriteDelayHoldsEachWriteWithoutChangingTheModel)
{
    TempImage img(MODEL_IMAGE_BYTES);
    SdCardModel card(20000);
    blkdev dev;
    blkdev_init(&dev);
    ASSERT_TRUE(blkdev_open(&dev, img.c_path(), 0, BLKDEV_ALL_SECTORS, false));
    ModelBuffer buf(4 * KiB);
    memset(buf.data, 0xA5, 4 * KiB);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(blkdev_write(&dev, uint64_t(i) * 4 * KiB, buf.data, 4 * KiB), 4 * KiB);
    const auto held = std::chrono::steady_clock::now() - start;
    card.set_write_delay_us(0);
    const SdCardCounts got = card.counts();
    blkdev_close(&dev);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(held).count(), 3 * 20000);
    EXPECT_EQ(got.write_commands, 3u);
    EXPECT_NEAR(got.seconds, 3 * (1.5e-3 + 4096 / 19e6), 1e-12);
}

} // namespace

// Two cards side by side, writes arriving A, B, A, A (1 MiB each): each
// card runs on its own clock, and a shared bus makes a transfer wait for
// the one before it. Worked by hand, w = 1.5 ms + 1 MiB/19e6 s:
//   no bus      A = 3w, B = w; the batch ends with A.
//   10 MB/s bus (b = 1 MiB / 10e6 s): A1 on the bus at 1.5 ms until
//               1.5 ms + b; B1 waits for it, ends 1.5 ms + 2b; A2 is sent at
//               A1's end + 1.5 ms but waits for B1, ends 1.5 ms + 3b; A3 is
//               sent 1.5 ms later and finds the bus free: 3 ms + 4b.
TEST(SdCardModel, CardsWorkSideBySideAndShareTheBus)
{
    constexpr double w = 1.5e-3 + double(MiB) / 19e6;
    constexpr double b = double(MiB) / 10e6;
    for (const double bus : {0.0, 10e6}) {
        SCOPED_TRACE(bus);
        TempImage a(MODEL_IMAGE_BYTES, "a.img"), other(MODEL_IMAGE_BYTES, "b.img");
        SdCardModel card;
        blkdev devs[2];
        const TempImage *images[2] = {&a, &other};
        for (int i = 0; i < 2; i++) {
            blkdev_init(&devs[i]);
            ASSERT_TRUE(blkdev_open(&devs[i], images[i]->c_path(), 0, BLKDEV_ALL_SECTORS, false));
        }
        card.set_cards(2, [&](intptr_t handle) { return handle_is_file(handle, a.path()) ? 0u : 1u; });
        card.set_bus_bytes_per_s(bus);
        ModelBuffer buf(MiB);
        memset(buf.data, 0x5A, MiB);
        for (int i : {0, 1, 0, 0})
            ASSERT_EQ(blkdev_write(&devs[i], uint64_t(i + 1) * MiB, buf.data, uint32_t(MiB)), MiB);
        EXPECT_EQ(card.card_counts(0).write_commands, 3u);
        EXPECT_EQ(card.card_counts(1).write_commands, 1u);
        EXPECT_NEAR(card.card_counts(0).seconds, 3 * w, 1e-12); // the card's own work, waits left out
        EXPECT_NEAR(card.batch_seconds(), bus > 0 ? 3e-3 + 4 * b : 3 * w, 1e-9);
        for (blkdev &dev : devs)
            blkdev_close(&dev);
    }
}
