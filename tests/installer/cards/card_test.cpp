// The card pieces that need no path operations: the volume information of a
// status read, the result names and the diagnostic lines.
#include "installer/cards/card.h"
#include "support/image.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// Checks the small card helpers against fixed expectations: the volume fields of a status read,
// the size arithmetic, an empty status record, and the texts for results and errors. The volume
// tests share one path: build a scratch image, format it with format_card, then call
// read_volume_info and compare both what it returns and what it leaves untouched. The remaining
// tests need no image and compare return values or captured output with exact literals.
constexpr uint64_t CLI_CARD_BYTES = 64ull * 1024 * 1024;
constexpr uint64_t CARD_BOOT_POS = uint64_t(CARD_START_SECTOR) * 512;

// A failed assertion in here returns from this helper only; the calling test carries on with its
// next statement.
void format_card(const TempImage &img, const char *label, uint32_t preformat_marker)
{
    fs_volume_info params{};
    // The last byte stays zero from the initializer above, so a label that fills the field is
    // still terminated.
    strncpy(params.label, label, sizeof params.label - 1);
    ASSERT_EQ(fs_format(img.c_path(), CARD_START_SECTOR, BLKDEV_ALL_SECTORS, &params, preformat_marker), FS_SUCCESS);
}

TEST(ReadVolumeInfo, ReadsTheCardsBootSector)
{
    TempImage img(CLI_CARD_BYTES);
    format_card(img, "FIRMWARE", 0);
    const std::vector<uint8_t> before = img.snapshot();

    fs_volume_info info;
    // A nonzero fill keeps fields the read never set from passing as zeros or empty strings.
    memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(read_volume_info(img.c_path(), &info), 0);
    EXPECT_STREQ(info.label, "FIRMWARE");
    EXPECT_STREQ(info.oem_name, "FAT32TAV");
    EXPECT_EQ(info.bytes_per_sector, 512u);
    // The volume runs from sector 2048 to the end of the image.
    EXPECT_EQ(uint64_t(info.total_sectors) * info.bytes_per_sector, img.size() - CARD_BOOT_POS);
    // For this 64 MiB image the volume starts 1 MiB in, so the expected size is 63.
    EXPECT_EQ(volume_size_mib(info), uint32_t((img.size() - CARD_BOOT_POS) >> 20));
    EXPECT_TRUE(img.snapshot() == before) << "a status read changed the card";
}

TEST(ReadVolumeInfo, FailuresLeaveTheDestinationAlone)
{
    TempImage plain(CLI_CARD_BYTES, "plain.img");
    TempImage other_oem(CLI_CARD_BYTES, "oem.img");
    format_card(other_oem, "CARD", 0);
    // Bytes 3 to 10 of a FAT boot sector hold the OEM name. The rest of the card stays as
    // formatted, so the name alone causes the refusal.
    other_oem.write(CARD_BOOT_POS + 3, "MSDOS5.0", 8);
    TempImage dirty(CLI_CARD_BYTES, "dirty.img");
    format_card(dirty, "CARD", 0xFFFFFFFF);
    const std::string missing = plain.dir() + "/missing.img";

    // The cast gives the list's elements one type; a bare nullptr beside char pointers would not
    // deduce.
    for (const char *path : {static_cast<const char *>(nullptr), "", missing.c_str(), plain.c_path(),
                             other_oem.c_path(), dirty.c_path()}) {
        fs_volume_info info, untouched;
        memset(&info, 0xAB, sizeof info);
        // Both structs get the same fill, so comparing them whole shows a write to any byte, even
        // one made before the failure was found.
        memset(&untouched, 0xAB, sizeof untouched);
        EXPECT_EQ(read_volume_info(path, &info), -1) << (path ? path : "null");
        EXPECT_EQ(memcmp(&info, &untouched, sizeof info), 0) << (path ? path : "null");
    }
}

TEST(VolumeSize, SixtyFourBitProductShiftedLowThirtyTwoBitsKept)
{
    struct Case {
        uint32_t bytes_per_sector, total_sectors, mib;
    } cases[] = {
        {512, 129024, 63},
        {512, 2047, 0},                         // one sector short of 1 MiB
        {4096, 0xFFFFFFFF, 16777215},           // 2^44 - 2^12 bytes: above 32 bits before the shift
        {0x80000000, 0xFFFFFFFF, 4294965248u},  // (2^63 - 2^31) >> 20 = 2^43 - 2^11: low 32 bits
    };
    // A product cut to 32 bits before the shift would give 4095 for the third row instead of
    // 16777215.
    for (const Case &c : cases) {
        fs_volume_info info{};
        info.bytes_per_sector = c.bytes_per_sector;
        info.total_sectors = c.total_sectors;
        EXPECT_EQ(volume_size_mib(info), c.mib) << c.bytes_per_sector << " x " << c.total_sectors;
    }
}

TEST(DiskStatusRecord, StartsInvalidEmptyAndZero)
{
    // Declared without braces, so the values checked come from the type's own initializers.
    const DiskStatus status;
    EXPECT_FALSE(status.valid);
    EXPECT_TRUE(status.device.empty() && status.volumes.empty() && status.label.empty());
    EXPECT_EQ(status.size_mib, 0u);
    EXPECT_EQ(status.fw_count, 0);
}

TEST(ResultName, NamesOfEveryCode)
{
    const struct {
        int code;
        const char *name;
    } cases[] = {
        {0, "SUCCESS"},          {1, "INTERNAL"},       {4, "NOSPACE"},        {5, "DEVICE"},
        {6, "ALLREADY_MOUNTED"}, {10, "NOT_THIS_CREATOR"}, {11, "PREFMT_DIRTY"}, {17, "FILE_NOT_FOUND"},
        {22, "EOF"},             {23, "UNKNOWN"},       {-1, "UNKNOWN"},       {1000, "UNKNOWN"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fs_result_name(c.code), c.name) << c.code;
    // The range runs past both ends of the named codes. For codes missing from the table above,
    // this shows only that the two functions agree.
    for (int code = -2; code <= 24; code++)
        EXPECT_EQ(fs_result_name(code), fs_result_text(code)) << code;
}

TEST(DiagnosticLines, ExactTexts)
{
    // The platform's own name; no line at all without a reason.
    EXPECT_EQ(reason_line("Error occurred when opening \\\\.\\PHYSICALDRIVE1, reason: Access is denied. (ERR=5)"),
              std::string("ERROR(") + platform_name() +
                  "): Error occurred when opening \\\\.\\PHYSICALDRIVE1, reason: Access is denied. (ERR=5)\n");
    EXPECT_EQ(reason_line(""), "");
    EXPECT_EQ(reason_line(nullptr), "");
    EXPECT_EQ(error_line("Open device or mount device failed!", FS_PREFMT_DIRTY),
              "ERROR: Open device or mount device failed! err=PREFMT_DIRTY(11)\n");
    EXPECT_EQ(error_line("Error occurred when writing the FW file!", FS_NOSPACE),
              "ERROR: Error occurred when writing the FW file! err=NOSPACE(4)\n");
    // A code without a name still prints its number, so the line identifies the failure.
    EXPECT_EQ(error_line("Un-mount FS failed!", -7), "ERROR: Un-mount FS failed! err=UNKNOWN(-7)\n");
}

TEST(DiagnosticLines, ReportedOnTheStandardErrorStream)
{
    ::testing::internal::CaptureStderr();
    report_reason("device gone");
    // Must add nothing: the comparison covers the whole captured stream, so even a stray newline
    // would fail it.
    report_reason("");
    report_error("Remove file \"SYSTEM/KT4410.brn\" failed!", FS_READONLY);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("ERROR(") + platform_name() + "): device gone\n" +
                  "ERROR: Remove file \"SYSTEM/KT4410.brn\" failed! err=READONLY(15)\n");
}

} // namespace
