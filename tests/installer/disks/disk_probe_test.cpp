// The trial mount that decides which listed disks are cards: a FAT32-TAV
// volume at sector 2048 with the OEM name "FAT32TAV" and a clean pre-format
// marker, mounted read-only so that the probe never changes a disk.
#include "installer/disks/disks.h"
#include "installer/support/listing_support.h"
#include "support/image.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

// The 64 in the disk entries below is this size in MiB.
constexpr uint64_t CARD_BYTES = 64ull * 1024 * 1024;
constexpr uint64_t CARD_BOOT_POS = uint64_t(CARD_START_SECTOR) * 512;
// In a FAT boot sector the 8-byte OEM name follows the 3-byte jump instruction, so with the card
// at sector 2048 it starts at byte 2048 * 512 + 3 = 1048579.
constexpr uint64_t OEM_NAME_POS = CARD_BOOT_POS + 3;

struct ProbeCase {
    const char *name;
    std::function<void(const TempImage &)> make;
    bool kept;
    // Flags with which the same image does mount: the refusal comes from
    // the check left out of them. 0 when no mount can succeed.
    uint32_t mounts_with;
};

void PrintTo(const ProbeCase &c, std::ostream *os)
{
    *os << c.name;
}

// A failed ASSERT_EQ leaves only this helper; the calling test goes on with the image as it then
// is.
void format_card(const TempImage &img, uint32_t start_sector, uint32_t preformat_marker)
{
    ASSERT_EQ(fs_format(img.c_path(), start_sector, BLKDEV_ALL_SECTORS, nullptr, preformat_marker), FS_SUCCESS);
}

// Each refused row with nonzero flags drops exactly one check, so the second mount in the test
// shows that nothing else about the image is wrong.
const ProbeCase PROBE_CASES[] = {
    {"card", [](const TempImage &img) { format_card(img, CARD_START_SECTOR, 0); }, true, STATUS_MOUNT_FLAGS},
    {"other_oem_name",
     [](const TempImage &img) {
         format_card(img, CARD_START_SECTOR, 0);
         img.write(OEM_NAME_POS, "MSWIN4.1", 8);
     },
     false, STATUS_MOUNT_FLAGS & ~FS_MOUNT_CHECK_CREATOR},
    {"oem_name_padded_with_blanks",
     [](const TempImage &img) {
         format_card(img, CARD_START_SECTOR, 0);
         // Differs from "FAT32TAV" in the eighth byte alone, so a comparison of only seven bytes
         // would let it through.
         img.write(OEM_NAME_POS, "FAT32TA ", 8);
     },
     false, STATUS_MOUNT_FLAGS & ~FS_MOUNT_CHECK_CREATOR},
    {"dirty_preformat_marker", [](const TempImage &img) { format_card(img, CARD_START_SECTOR, 0x1234); }, false,
     STATUS_MOUNT_FLAGS & ~FS_MOUNT_CHECK_PREFMT},
    {"volume_at_sector_0", [](const TempImage &img) { format_card(img, 0, 0); }, false, 0},
    {"plain_file", [](const TempImage &) {}, false, 0},
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, KeepsOnlyCardsAndLeavesTheImageAlone)
{
    const ProbeCase &c = GetParam();
    TempImage img(CARD_BYTES);
    c.make(img);
    // Taken after the image is made and before the probe, so a difference can only come from the
    // probe.
    const std::vector<uint8_t> before = img.snapshot();

    const std::vector<DiskEntry> disks = {{img.path(), "Disk image", 64}};
    const std::vector<DiskEntry> kept = keep_mountable_disks(disks);
    EXPECT_EQ(kept, c.kept ? disks : std::vector<DiskEntry>{});
    // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print the vectors on failure.
    EXPECT_TRUE(img.snapshot() == before) << "the probe changed the image";

    // Runs after the comparison, so anything this mount writes is not blamed on the probe.
    if (c.mounts_with != 0) {
        auto volume = std::make_unique<fs_volume>();
        EXPECT_EQ(fs_mount(volume.get(), img.c_path(), CARD_START_SECTOR, CARD_SECTOR_COUNT, c.mounts_with),
                  FS_SUCCESS);
        fs_unmount(volume.get());
    }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cards, Probe, ::testing::ValuesIn(PROBE_CASES),
                         [](const ::testing::TestParamInfo<ProbeCase> &info) { return std::string(info.param.name); });

TEST(Probe, KeepsCardsInOrderAndLeavesTheInputAsItWas)
{
    TempImage first(CARD_BYTES, "first.img");
    TempImage dirty(CARD_BYTES, "dirty.img");
    TempImage second(CARD_BYTES, "second.img");
    TempImage plain(CARD_BYTES, "plain.img");
    format_card(first, CARD_START_SECTOR, 0);
    format_card(dirty, CARD_START_SECTOR, 1);
    format_card(second, CARD_START_SECTOR, 0);

    // Refused entries stand between and after the two cards, so the result must be entries 0 and
    // 3, and a path that cannot be opened must not end the scan.
    const std::vector<DiskEntry> disks = {
        {first.path(), "First", 64},       {dirty.path(), "Dirty", 64},
        {"/nonexistent/card.img", "Gone", 0}, {second.path(), "Second", 64},
        {plain.path(), "Plain", 64},
    };
    const std::vector<DiskEntry> copy = disks;
    EXPECT_EQ(keep_mountable_disks(disks), (std::vector<DiskEntry>{disks[0], disks[3]}));
    EXPECT_EQ(disks, copy);
    EXPECT_TRUE(keep_mountable_disks({}).empty());
}

} // namespace
