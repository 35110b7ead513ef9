// Removing the firmware from pre-formatted cards: both files turned back
// into placeholders that keep their groups, a missing file no error, and
// the one diagnostic line of a failure.
#include "installer/support/card_ops_support.h"

#include "support/fault_device.h"

namespace {

// Builds small pre-formatted card images, runs the uninstall on them and compares the directory,
// free space, raw bytes and stderr text with what was there before. Each card starts with three
// placeholders of two groups, and every file put on it uses one up, so the counts expected after
// an uninstall follow from how many files remain. The failure tests compare the whole captured
// stderr, so an extra line fails them as surely as a wrong one.
constexpr uint64_t UNINSTALL_CARD_BYTES = 8ull * 1024 * 1024;
constexpr uint32_t PLACEHOLDERS = 3;
constexpr uint32_t GROUPS_EACH = 2;

TEST(Uninstall, TurnsTheFilesBackIntoPlaceholdersKeepingTheirGroups)
{
    // The firmware files on the card beforehand: none, either one alone, or both. All four must
    // return success, since a missing file is no error.
    const struct Case {
        std::vector<const char *> present;
    } cases[] = {{{}}, {{FIRMWARE_MAIN_PATH}}, {{FIRMWARE_SECOND_PATH}}, {{FIRMWARE_MAIN_PATH, FIRMWARE_SECOND_PATH}}};
    for (const Case &c : cases) {
        PreformattedCard card(card_params(UNINSTALL_CARD_BYTES, PLACEHOLDERS, GROUPS_EACH));
        ASSERT_EQ(card.made, FS_SUCCESS);
        // A file that is not firmware, so that a removal reaching beyond the two firmware paths
        // would show.
        std::map<std::string, std::vector<uint8_t>> files = {{"SYSTEM/keep.txt", pattern_bytes(100, 1)}};
        for (const char *path : c.present)
            files[path] = pattern_bytes(5000, 2);
        ASSERT_TRUE(put_card_files(card.img.path(), files));
        const FirmwareDir before = list_firmware_dir(card.img.path());
        ASSERT_EQ(before.result, FS_SUCCESS);
        // Each file took one placeholder: with both firmware files and keep.txt, 3 - 3 = 0 are
        // left, and with keep.txt alone, 2.
        ASSERT_EQ(before.placeholders, PLACEHOLDERS - files.size());
        const std::vector<uint8_t> image_before = card.img.snapshot();

        ::testing::internal::CaptureStderr();
        // EXPECT rather than ASSERT while stderr is captured: an early return here would leave the
        // capture running into later tests.
        EXPECT_EQ(uninstall_firmware(card.img.c_path()), FS_SUCCESS) << c.present.size();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

        const FirmwareDir after = list_firmware_dir(card.img.path());
        ASSERT_EQ(after.result, FS_SUCCESS);
        EXPECT_EQ(after.files, (std::map<std::string, uint32_t>{{"keep.txt", 100}})) << c.present.size();
        // Every firmware entry is a placeholder again and no group was freed.
        EXPECT_EQ(after.placeholders, PLACEHOLDERS - 1) << c.present.size();
        // Free space must not grow: had a removal released the groups, they would count as free
        // here.
        EXPECT_EQ(after.free_bytes, before.free_bytes) << c.present.size();
        EXPECT_EQ(get_disk_status(card.img.path()).fw_count, 0);
        EXPECT_EQ(card.img.read(0, BLKDEV_SECTOR_SIZE),
                  std::vector<uint8_t>(image_before.begin(), image_before.begin() + BLKDEV_SECTOR_SIZE));
        // With no firmware present the whole image is compared, so even a rewrite that leaves the
        // listing the same is caught.
        if (c.present.empty()) {
            EXPECT_TRUE(card.img.snapshot() == image_before) << "nothing to remove, yet the card changed";
        }

        // The placeholders still own their groups: both images fit again.
        const std::string host = write_host_file(card.img.dir(), "fw.brn", pattern_bytes(GROUPS_EACH * 4096, 3));
        char text[INSTALL_ERROR_TEXT_CAP];
        // Each call installs one image and passes null for the other. Free space is compared again
        // afterwards, so neither may draw on groups outside the placeholders.
        EXPECT_EQ(install_firmware(card.img.c_path(), host.c_str(), nullptr, text, sizeof text), FS_SUCCESS);
        EXPECT_EQ(install_firmware(card.img.c_path(), nullptr, host.c_str(), text, sizeof text), FS_SUCCESS);
        EXPECT_EQ(list_firmware_dir(card.img.path()).free_bytes, before.free_bytes);
    }
}

// Uninstall writes only the "ERROR:" line, never a reason line.
TEST(Uninstall, MountFailureWritesOneLine)
{
    TempImage plain(UNINSTALL_CARD_BYTES, "plain.img");
    TempImage dirty(UNINSTALL_CARD_BYTES, "dirty.img");
    // An ordinary format gives a card that is FAT32 but not pre-formatted, so it fails with a
    // different code than the blank image.
    ASSERT_EQ(fs_format(dirty.c_path(), CARD_START_SECTOR, BLKDEV_ALL_SECTORS, nullptr, 0xFFFFFFFF), FS_SUCCESS);
    const struct Case {
        std::string device;
        fs_result code;
    } cases[] = {
        {plain.path(), FS_NOT_FAT32}, {dirty.path(), FS_PREFMT_DIRTY}, {plain.dir() + "/missing.img", FS_DEVICE}};
    for (const Case &c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(uninstall_firmware(c.device.c_str()), c.code);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  std::string("ERROR: Open device or mount device failed! err=") + fs_result_text(c.code) + "(" +
                      std::to_string(c.code) + ")\n");
    }
}

// A failed removal stops the uninstall: the second file is not tried.
TEST(Uninstall, RemovalFailureStopsBeforeTheSecondFile)
{
    PreformattedCard card(card_params(UNINSTALL_CARD_BYTES, PLACEHOLDERS, GROUPS_EACH));
    ASSERT_EQ(card.made, FS_SUCCESS);
    ASSERT_TRUE(put_card_files(card.img.path(), {{FIRMWARE_MAIN_PATH, pattern_bytes(10, 1)},
                                                 {FIRMWARE_SECOND_PATH, pattern_bytes(20, 2)}}));
    ::testing::internal::CaptureStderr();
    fs_result r;
    {
        // The inner block ends the faults before the card is listed again; r is declared outside
        // it to outlive the device.
        FaultDevice device;
        // The first write after the first sector's copy and the blanking,
        // with its retries.
        device.failing_writes = {3, 4, 5};
        r = uninstall_firmware(card.img.c_path());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ERROR: Remove file \"SYSTEM/KT4410.brn\" failed! err=DEVICE(5)\n");
    EXPECT_EQ(r, FS_DEVICE);
    // Both files must still be listed with their sizes, 10 and 20: the first because its removal
    // failed, the second because it was never reached.
    const FirmwareDir dir = list_firmware_dir(card.img.path(), WRITE_MOUNT_FLAGS);
    ASSERT_EQ(dir.result, FS_SUCCESS);
    EXPECT_EQ(dir.files, (std::map<std::string, uint32_t>{{"KT4410.brn", 10}, {"KT4410x.brn", 20}}));
}

} // namespace
