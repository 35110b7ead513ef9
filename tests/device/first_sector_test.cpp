// The drive's first sector on a card: copied into the volume's reserved
// unit 3 before the blanking, put back by the next write open of any process
// when the drive shows zeros there, replaced by a factory partition table
// when no copy is kept, and erased from unit 3 once it is back. A reading
// look reports the state and writes nothing. sfdisk judges the tables.
#include "fs/device/blkdev.h"
#include "fs/device/sector0_keep.h"
#include "support/image.h"
#include "support/peers.h"
#include "support/test_names.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

constexpr uint64_t IMAGE_BYTES = 8ull * 1024 * 1024;
constexpr uint32_t START = 2048;
constexpr uint64_t VOLUME_POS = uint64_t(START) * 512;

std::vector<uint8_t> zeros() { return std::vector<uint8_t>(512, 0); }

// A first sector no factory writes: a partition table with a disk signature.
std::vector<uint8_t> own_table()
{
    std::vector<uint8_t> s(512);
    fs_partition_sector(START, uint32_t(IMAGE_BYTES / 512 - START), s.data());
    s[440] = 0x11, s[441] = 0x22, s[442] = 0x33, s[443] = 0x44;
    return s;
}

struct Volume {
    uint64_t copy_pos = 0; // the last sector of reserved unit 3
    uint32_t total_sectors = 0;
};

// A FAT32-TAV volume at sector 2048 (or none), formatted on an empty drive.
Volume make_volume(const TempImage &img, bool ours)
{
    Volume v;
    if (!ours)
        return v;
    fs_volume_info params{};
    params.sectors_per_cluster = 1;
    params.clusters_per_group = 8;
    EXPECT_EQ(fs_format(img.c_path(), START, BLKDEV_ALL_SECTORS, &params, 0), FS_SUCCESS);
    v.copy_pos = VOLUME_POS + 4 * 4096 - 512;
    const std::vector<uint8_t> boot = img.read(VOLUME_POS, 512);
    v.total_sectors = uint32_t(boot[32] | boot[33] << 8 | boot[34] << 16 | uint32_t(boot[35]) << 24);
    return v;
}

enum class Copy { none, same, other };

struct Case {
    const char *what;
    bool ours;         // a FAT32-TAV volume at sector 2048
    bool first_zero;   // the drive shows zeros in its first sector
    Copy copy;         // what unit 3 holds
    fs_first_sector state;
    const char *after; // "own", "factory" or "zero"
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class FirstSector : public ::testing::TestWithParam<Case> {};

TEST_P(FirstSector, ReadingLooksWriteOpenPutsBackCloseErasesTheCopy)
{
    const Case c = GetParam();
    TempImage img(IMAGE_BYTES);
    const Volume v = make_volume(img, c.ours);
    img.write(0, c.first_zero ? zeros() : own_table());
    if (c.copy != Copy::none)
        img.write(v.copy_pos, c.copy == Copy::same ? own_table() : pattern_bytes(512, 4));
    sector0_forget_all(); // a new process

    const std::vector<uint8_t> before = img.snapshot();
    fs_first_sector state;
    ASSERT_EQ(fs_first_sector_state(img.c_path(), START, &state), FS_SUCCESS);
    EXPECT_EQ(state, c.state);
    EXPECT_TRUE(img.snapshot() == before) << "a reading look wrote";

    std::vector<uint8_t> expected = zeros();
    if (std::string(c.after) == "own")
        expected = own_table();
    if (std::string(c.after) == "factory")
        fs_partition_sector(START, v.total_sectors, expected.data());

    blkdev dev;
    blkdev_init(&dev);
    ASSERT_TRUE(blkdev_open(&dev, img.c_path(), START, BLKDEV_ALL_SECTORS, false));
    EXPECT_EQ(img.read(0, 512), zeros());
    if (c.ours) { // durable on the card while the medium shows zeros
        EXPECT_EQ(img.read(v.copy_pos, 512), expected);
    }
    EXPECT_TRUE(blkdev_close(&dev));
    EXPECT_EQ(img.read(0, 512), expected);
    if (c.ours) {
        EXPECT_EQ(img.read(v.copy_pos, 512), zeros()) << "the copy outlived the close";
    }
    ASSERT_EQ(fs_first_sector_state(img.c_path(), START, &state), FS_SUCCESS);
    EXPECT_EQ(state, expected == zeros() ? FS_FIRST_SECTOR_LOST : FS_FIRST_SECTOR_PRESENT);

    if (expected != zeros()) {
        // The peer reads one FAT32 (LBA) partition from sector 2048.
        const CommandResult table = run_command("sfdisk --dump " + shell_quote(img.path()));
        ASSERT_EQ(table.status, 0) << table.output;
        const uint32_t size = std::string(c.after) == "factory" ? v.total_sectors : uint32_t(IMAGE_BYTES / 512 - START);
        const size_t at = table.output.find("start=");
        ASSERT_NE(at, std::string::npos) << table.output;
        unsigned long start = 0, length = 0;
        char type[8] = {};
        ASSERT_EQ(sscanf(table.output.c_str() + at, "start= %lu, size= %lu, type=%7[^\n]", &start, &length, type), 3)
            << table.output;
        EXPECT_EQ(start, START);
        EXPECT_EQ(length, size);
        EXPECT_STREQ(type, "c")
            << table.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstSector,
    ::testing::Values(Case{"present", true, false, Copy::none, FS_FIRST_SECTOR_PRESENT, "own"},
                      Case{"present, a stale copy", true, false, Copy::other, FS_FIRST_SECTOR_PRESENT, "own"},
                      Case{"zero, the copy on the card", true, true, Copy::same, FS_FIRST_SECTOR_SAVED, "own"},
                      Case{"zero, no copy", true, true, Copy::none, FS_FIRST_SECTOR_FACTORY, "factory"},
                      Case{"zero, not a card volume", false, true, Copy::none, FS_FIRST_SECTOR_LOST, "zero"}),
    [](const auto &info) { return test_name(info.param.what); });

} // namespace
