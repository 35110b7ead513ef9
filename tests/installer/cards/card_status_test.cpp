// The card status: host volumes, label and size from the volume information,
// and the number of firmware files; read-only, so the image never changes.
#include "installer/support/card_ops_support.h"

#include <cstring>

namespace {

constexpr uint64_t STATUS_CARD_BYTES = 16ull * 1024 * 1024;

TEST(CardStatus, CountsTheFirmwareFilesPresent)
{
    const std::vector<uint8_t> firmware = pattern_bytes(3000, 7);
    const struct Case {
        std::vector<const char *> present;
        int count;
        std::vector<const char *> empty; // left empty, as a cut install of an older version left them
    } cases[] = {
        {{}, 0, {}},
        {{FIRMWARE_MAIN_PATH}, 1, {}},
        {{FIRMWARE_SECOND_PATH}, 1, {}}, // only the second image
        {{FIRMWARE_MAIN_PATH, FIRMWARE_SECOND_PATH}, 2, {}},
        {{"SYSTEM/KT4410.bin", "SYSTEM/other.brn"}, 0, {}}, // near names are not firmware
        {{FIRMWARE_SECOND_PATH}, 1, {FIRMWARE_MAIN_PATH}},
        {{}, 0, {FIRMWARE_MAIN_PATH, FIRMWARE_SECOND_PATH}},
    };
    for (const Case &c : cases) {
        PreformattedCard card(card_params(STATUS_CARD_BYTES, 3, 2));
        ASSERT_EQ(card.made, FS_SUCCESS);
        std::map<std::string, std::vector<uint8_t>> files;
        for (const char *path : c.present)
            files[path] = firmware;
        for (const char *path : c.empty)
            files[path] = {};
        ASSERT_TRUE(put_card_files(card.img.path(), files));
        const std::vector<uint8_t> before = card.img.snapshot();

        int empty = -1;
        EXPECT_EQ(count_firmware_files(card.img.c_path(), &empty), c.count) << c.present.size();
        EXPECT_EQ(empty, int(c.empty.size()));
        const DiskStatus status = get_disk_status(card.img.path());
        EXPECT_TRUE(status.valid);
        EXPECT_EQ(status.device, card.img.path());
        EXPECT_EQ(status.volumes, ""); // an image file has no mounted partitions
        EXPECT_EQ(status.label, card.params.label);
        EXPECT_EQ(status.size_mib, uint32_t((STATUS_CARD_BYTES - CARD_VOLUME_POS) >> 20));
        EXPECT_EQ(status.fw_count, c.count);
        EXPECT_EQ(status.fw_empty, int(c.empty.size()));
        EXPECT_TRUE(card.img.snapshot() == before) << "a status read changed the card";
    }
}

// Without the firmware directory the count fails, but what was read before
// it stays in the status.
// The firmware space: the largest spare placeholder's groups, or the main
// image's own when no placeholder is spare; an install of exactly that many
// bytes fits, one byte more is refused at once as too large.
TEST(CardStatus, FirmwareSpaceIsWhatAnInstallCanPutOnTheCard)
{
    constexpr uint64_t GROUP = 4096;
    const struct Case {
        const char *what;
        uint32_t placeholders, groups_each;
        std::vector<const char *> present;
        uint64_t space;
    } cases[] = {
        {"spare placeholders", 3, 2, {}, 2 * GROUP},
        {"the other image took one", 2, 64, {FIRMWARE_SECOND_PATH}, 64 * GROUP},
        {"none spare: the image's own groups", 1, 5, {FIRMWARE_MAIN_PATH}, 5 * GROUP},
        {"no placeholder at all", 0, 2, {}, 0},
    };
    for (const Case &c : cases) {
        PreformattedCard card(card_params(STATUS_CARD_BYTES, c.placeholders, c.groups_each));
        ASSERT_EQ(card.made, FS_SUCCESS);
        std::map<std::string, std::vector<uint8_t>> files;
        for (const char *path : c.present)
            files[path] = pattern_bytes(100, 2);
        ASSERT_TRUE(put_card_files(card.img.path(), files));
        const std::vector<uint8_t> before = card.img.snapshot();
        const DiskStatus status = get_disk_status(card.img.path());
        EXPECT_TRUE(status.valid) << c.what;
        EXPECT_EQ(status.fw_space, c.space) << c.what;
        EXPECT_TRUE(card.img.snapshot() == before) << c.what << ": a status read changed the card";
        if (c.space == 0)
            continue;
        DiskEntry disk;
        disk.device_id = card.img.path();
        std::string error_text;
        InstallCheck check;
        ::testing::internal::CaptureStderr();
        const std::string over = write_host_file(card.img.dir(), "over.brn", pattern_bytes(c.space + 1, 3));
        EXPECT_EQ(install_firmware_retrying(disk, over, error_text, false, 0, {}, nullptr, &check), FS_NOSPACE)
            << c.what;
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(check.problem == image_too_large(c.space + 1, c.space)) << c.what;
        EXPECT_TRUE(card.img.snapshot() == before) << c.what << ": the refused install changed the card";
        const std::string fits = write_host_file(card.img.dir(), "fits.brn", pattern_bytes(c.space, 4));
        EXPECT_EQ(install_firmware_retrying(disk, fits, error_text, false, 0), FS_SUCCESS)
            << c.what << ": " << error_text;
    }
}

TEST(CardStatus, CardWithoutFirmwareDirIsNotValidButKeepsLabelAndSize)
{
    TempImage img(STATUS_CARD_BYTES);
    fs_volume_info params{};
    strncpy(params.label, "BARE", sizeof params.label - 1);
    ASSERT_EQ(fs_format(img.c_path(), CARD_START_SECTOR, BLKDEV_ALL_SECTORS, &params, 0), FS_SUCCESS);

    EXPECT_EQ(count_firmware_files(img.c_path()), -1);
    const DiskStatus status = get_disk_status(img.path());
    EXPECT_FALSE(status.valid);
    EXPECT_EQ(status.device, img.path());
    EXPECT_EQ(status.label, "BARE");
    EXPECT_EQ(status.size_mib, uint32_t((STATUS_CARD_BYTES - CARD_VOLUME_POS) >> 20));
    EXPECT_EQ(status.fw_count, 0);
}

// A card formatted without a label shows an empty one.
TEST(CardStatus, UnlabelledCardShowsAnEmptyLabel)
{
    PreformattedCardParams p = card_params(STATUS_CARD_BYTES, 1, 1);
    p.label = "";
    PreformattedCard card(p);
    ASSERT_EQ(card.made, FS_SUCCESS);
    const DiskStatus status = get_disk_status(card.img.path());
    EXPECT_TRUE(status.valid);
    EXPECT_EQ(status.label, "");
    EXPECT_EQ(status.fw_count, 0);
}

// Nothing that mounts: the status stops after the device and volumes.
TEST(CardStatus, NoCardGivesAnInvalidEmptyStatus)
{
    TempImage plain(STATUS_CARD_BYTES);
    TempImage dirty(STATUS_CARD_BYTES, "dirty.img");
    ASSERT_EQ(fs_format(dirty.c_path(), CARD_START_SECTOR, BLKDEV_ALL_SECTORS, nullptr, 0xFFFFFFFF), FS_SUCCESS);
    const std::string missing = plain.dir() + "/missing.img";
    for (const std::string &path : {std::string(), missing, plain.path(), dirty.path()}) {
        EXPECT_EQ(count_firmware_files(path.c_str()), -1) << path;
        const DiskStatus status = get_disk_status(path);
        EXPECT_FALSE(status.valid) << path;
        EXPECT_EQ(status.device, path);
        EXPECT_EQ(status.label, "") << path;
        EXPECT_EQ(status.size_mib, 0u) << path;
        EXPECT_EQ(status.fw_count, 0) << path;
    }
    EXPECT_EQ(count_firmware_files(nullptr), -1);
}

} // namespace
