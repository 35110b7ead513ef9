// A card's row: label, where it is, its size, the host's volumes, then the
// partition-table and firmware-space notes; sizes in MB below a gigabyte;
// images by file name unless two listed share one. The rows of cards that
// differ only in place never read the same.
#include "installer/cards/card_row.h"

#include <gtest/gtest.h>

namespace {

const DiskEntry DRIVE("/dev/sdb", "Generic SD Reader", 7577);
const DiskEntry IMAGE_A("/tmp/a/kt4410-a.img", DISK_IMAGE_CAPTION, 64);
const DiskEntry IMAGE_B_SAME_NAME("/tmp/b/kt4410-a.img", DISK_IMAGE_CAPTION, 64);
const DiskEntry IMAGE_C("/tmp/c/kt4410-c.img", DISK_IMAGE_CAPTION, 1024);

DiskStatus Status(const std::string &label, const std::string &volumes, bool valid = true,
                  uint64_t fw_space = 8192, fs_first_sector first = FS_FIRST_SECTOR_PRESENT)
{
    DiskStatus status;
    status.valid = valid;
    status.label = label;
    status.volumes = volumes;
    status.fw_space = fw_space;
    status.first_sector = first;
    return status;
}

struct RowCase {
    const char *what;
    DiskEntry disk;
    DiskStatus status;
    std::vector<DiskEntry> listed;
    std::string row;
};
void PrintTo(const RowCase &c, std::ostream *os)
{
    *os << c.what;
}

class CardRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(CardRow, ReadsAsShown)
{
    const RowCase &c = GetParam();
    EXPECT_EQ(card_row_text(c.disk, c.status, c.listed), c.row);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CardRow,
    ::testing::Values(
        RowCase{"drive", DRIVE, Status("KT4410", ""), {DRIVE}, "KT4410 \u2014 /dev/sdb, 7.3 GB - Firmware space: 8.0 KB"},
        RowCase{"drive with volumes", DRIVE, Status("KT4410", "/media/x, /media/y", true, 3 << 20), {DRIVE},
                "KT4410 \u2014 /dev/sdb, 7.3 GB, /media/x, /media/y - Firmware space: 3.0 MB"},
        RowCase{"no label", DRIVE, Status("", "E:"), {DRIVE},
                "(no label) \u2014 /dev/sdb, 7.3 GB, E: - Firmware space: 8.0 KB"},
        RowCase{"status not read", DRIVE, Status("", "", false), {DRIVE}, "(no label) \u2014 /dev/sdb, 7.3 GB"},
        RowCase{"partition table missing", DRIVE, Status("KT4410", "", true, 8192, FS_FIRST_SECTOR_SAVED), {DRIVE},
                "KT4410 \u2014 /dev/sdb, 7.3 GB - partition table missing - Firmware space: 8.0 KB"},
        RowCase{"image by file name", IMAGE_A, Status("HOLVIKCARD", ""), {DRIVE, IMAGE_A, IMAGE_C},
                "HOLVIKCARD \u2014 kt4410-a.img, 64 MB - Firmware space: 8.0 KB"},
        RowCase{"image of exactly a gigabyte", IMAGE_C, Status("HOLVIKCARD", ""), {IMAGE_A, IMAGE_C},
                "HOLVIKCARD \u2014 kt4410-c.img, 1.0 GB - Firmware space: 8.0 KB"},
        RowCase{"two images of one file name", IMAGE_B_SAME_NAME, Status("HOLVIKCARD", ""),
                {IMAGE_A, IMAGE_B_SAME_NAME}, "HOLVIKCARD \u2014 /tmp/b/kt4410-a.img, 64 MB - Firmware space: 8.0 KB"}));

TEST(CardRowSize, MegabytesBelowAGigabyteAndTenthsRoundedDown)
{
    const struct {
        uint32_t mib;
        const char *shown;
    } cases[] = {{0, "0 MB"}, {1, "1 MB"}, {1023, "1023 MB"}, {1024, "1.0 GB"}, {1126, "1.0 GB"},
                 {1127, "1.1 GB"}, {7577, "7.3 GB"}, {30436, "29.7 GB"}, {UINT32_MAX, "4194303.9 GB"}};
    for (const auto &c : cases)
        EXPECT_EQ(disk_size_text(c.mib), c.shown) << c.mib;
}

// Two cards of one label, one size and one file name in different folders,
// and two drives: every row differs from every other.
TEST(CardRowIdentity, CardsThatDifferOnlyInPlaceReadDifferently)
{
    const DiskEntry drive2("/dev/sdc", "Generic SD Reader", 7577);
    const std::vector<DiskEntry> listed{DRIVE, drive2, IMAGE_A, IMAGE_B_SAME_NAME};
    std::vector<std::string> rows;
    for (const DiskEntry &disk : listed)
        rows.push_back(card_identity_text(disk, Status("KT4410", ""), listed));
    for (size_t i = 0; i < rows.size(); i++)
        for (size_t j = i + 1; j < rows.size(); j++)
            EXPECT_NE(rows[i], rows[j]) << i << " and " << j;
}

// An overlong identity is cut to at most 511 bytes, never inside a
// character.
TEST(CardRowIdentity, AnOverlongPlaceIsCutOnACharacter)
{
    std::string path = "/tmp/";
    while (path.size() < 600)
        path += "\u00e4"; // two bytes each
    const DiskEntry disk(path + ".img", DISK_IMAGE_CAPTION, 64);
    const std::string identity = card_identity_text(disk, Status("KT441", ""), {disk});
    EXPECT_LE(identity.size(), 511u);
    EXPECT_GT(identity.size(), 500u);
    // The cut leaves whole two-byte characters: the last byte ends one.
    EXPECT_EQ(static_cast<unsigned char>(identity.back()), 0xA4);
}

} // namespace
