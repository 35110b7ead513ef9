// The host's volumes on a disk: Windows drive letters (the letters of the
// volumes with an extent on the drive, written as whole items within a
// capacity) and the rules for the Linux counterpart, the disk's mount points
// (drive_letters_linux_test.cpp reads them from the machine).
#include "installer/cards/card.h"
#include "installer/disks/disks.h"
#include "installer/disks/disks_internal.h"
#include "support/image.h"
#include "support/test_names.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <set>
#include <string>

namespace {

// A machine with C: on disk 0, E: on disk 1, F: spanning disks 1 and 2, G: on
// disk 2, and H: whose volume cannot be queried.
bool fake_volume_on_disk(const char *volume_path, int disk_number)
{
    static const std::map<std::string, std::set<int>> extents = {
        {"\\\\.\\C:", {0}}, {"\\\\.\\E:", {1}}, {"\\\\.\\F:", {1, 2}}, {"\\\\.\\G:", {2}},
    };
    const auto found = extents.find(volume_path);
    return found != extents.end() && found->second.count(disk_number) > 0;
}

uint32_t mask_of(const char *letters)
{
    uint32_t mask = 0;
    for (const char *c = letters; *c; c++)
        mask |= uint32_t(1) << (*c - 'A');
    return mask;
}

struct LettersCase {
    const char *drive_path;
    const char *in_use;
    const char *expected;
};

TEST(DriveLetters, LettersOfTheVolumesOnTheDrive)
{
    const LettersCase cases[] = {
        {"\\\\.\\PHYSICALDRIVE0", "CEFGH", "C"},
        {"\\\\.\\PHYSICALDRIVE1", "CEFGH", "EF"},
        {"\\\\.\\PHYSICALDRIVE2", "CEFGH", "FG"},  // F: spans two disks: reported for both
        {"\\\\.\\PHYSICALDRIVE2", "CEGH", "G"},    // only letters in use are asked about
        {"\\\\.\\PHYSICALDRIVE3", "CEFGH", ""},
        {"\\\\.\\PHYSICALDRIVE10", "CEFGH", ""},   // two digits: 19 characters
        {"\\\\.\\PHYSICALDRIVEx", "CEFGH", ""},    // no digit at the end
        {"\\\\.\\PHYSICALDRIVE", "CEFGH", ""},     // 17 characters
        {"XXXXXXXXXXXXXXXXX1", "CEFGH", "EF"},     // the first 17 characters are not examined
        {"", "CEFGH", ""},
        {nullptr, "CEFGH", ""},
    };
    for (const LettersCase &c : cases) {
        char letters[26];
        memset(letters, '#', sizeof letters);
        const int count = drive_letters_in_mask(c.drive_path, mask_of(c.in_use), fake_volume_on_disk, letters);
        EXPECT_EQ(std::string(letters, size_t(count)), c.expected) << (c.drive_path ? c.drive_path : "null");
    }
}

TEST(DriveLetters, AllTwentySixFitTheArray)
{
    char letters[26];
    const int count = drive_letters_in_mask("\\\\.\\PHYSICALDRIVE1", 0x3FFFFFF,
                                            [](const char *, int) { return true; }, letters);
    EXPECT_EQ(std::string(letters, size_t(count)), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

struct FormatCase {
    size_t cap;
    size_t returned;
    const char *text; // the bytes written, terminator excluded
    bool terminated;
};

void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << "cap " << c.cap << " returns " << c.returned << " \"" << c.text << "\""
        << (c.terminated ? " terminated" : " unterminated");
}

class LetterText : public ::testing::TestWithParam<FormatCase> {};

// Letters E, F, G: whole "X:" items joined by ", " within cap bytes, a
// terminator only when the text is shorter than cap; bytes past what is
// written are left as they were.
TEST_P(LetterText, WholeItemsWithinTheCapacity)
{
    const FormatCase &c = GetParam();
    char buffer[80];
    memset(buffer, 0x7F, sizeof buffer);
    EXPECT_EQ(format_letter_items("EFG", 3, buffer, c.cap), c.returned);
    const size_t text_length = strlen(c.text);
    EXPECT_EQ(std::string(buffer, text_length), c.text);
    if (c.terminated) {
        EXPECT_EQ(buffer[text_length], '\0');
    }
    for (size_t i = c.returned; i < sizeof buffer; i++)
        ASSERT_EQ(buffer[i], 0x7F) << "byte " << i << " written, cap " << c.cap;
}

INSTANTIATE_TEST_SUITE_P(EFG, LetterText,
                         ::testing::Values(FormatCase{63, 11, "E:, F:, G:", true}, FormatCase{11, 11, "E:, F:, G:", true},
                                           FormatCase{10, 10, "E:, F:, G:", false}, FormatCase{9, 7, "E:, F:", true},
                                           FormatCase{8, 7, "E:, F:", true}, FormatCase{6, 6, "E:, F:", false},
                                           FormatCase{5, 3, "E:", true}, FormatCase{4, 3, "E:", true},
                                           FormatCase{3, 1, "", true}, FormatCase{1, 1, "", true},
                                           FormatCase{0, 0, "", false}),
                         [](const auto &info) {
                             const std::string what = "cap " + std::to_string(info.param.cap) + " returns " +
                                                      std::to_string(info.param.returned);
                             return std::to_string(info.index) + "_" + test_name(what.c_str());
                         });

TEST(LetterText, NoLettersIsTheEmptyText)
{
    char buffer[8];
    memset(buffer, 0x7F, sizeof buffer);
    EXPECT_EQ(format_letter_items("", 0, buffer, sizeof buffer), 1u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 0x7F);
}

struct ItemsCase {
    size_t cap;
    const char *text;
};

// Mount points under the same rules: no partial item, the first item that
// does not fit ends the text.
TEST(MountPointText, WholeItemsWithinTheCapacity)
{
    const std::vector<std::string> items = {"/media/card", "/mnt/x", "/"};
    const ItemsCase cases[] = {
        {63, "/media/card, /mnt/x, /"}, {22, "/media/card, /mnt/x, /"}, {21, "/media/card, /mnt/x"},
        {19, "/media/card, /mnt/x"},    {18, "/media/card"},             {11, "/media/card"},
        {10, ""},                       {3, ""},
    };
    for (const ItemsCase &c : cases) {
        char buffer[80];
        memset(buffer, 0x7F, sizeof buffer);
        const size_t length = strlen(c.text);
        const size_t returned = join_volume_items(items, buffer, c.cap);
        EXPECT_EQ(std::string(buffer, length), c.text) << "cap " << c.cap;
        EXPECT_EQ(returned, length < c.cap ? length + 1 : length) << "cap " << c.cap;
        if (length < c.cap) {
            EXPECT_EQ(buffer[length], '\0') << "cap " << c.cap;
        }
    }
    // A later item that does not fit is not skipped over for a shorter one.
    char buffer[16];
    EXPECT_EQ(join_volume_items({"/a", "/a-much-longer-one", "/b"}, buffer, sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "/a");
}

} // namespace
