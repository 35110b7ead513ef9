// The listing parser on listings in the form "wmic diskdrive list brief"
// writes: header and rows padded with blanks to one width, "\r\n" line ends,
// an empty line at the end; fields cut at the header's column positions.
#include "installer/disks/disks.h"
#include "installer/support/listing_support.h"

#include <gtest/gtest.h>

namespace {

// Column widths of the sample listings, gaps included: Caption at 0,
// DeviceID at 28, Model at 48, Partitions at 76, Size at 88, width 102.
const size_t WIDTHS[] = {28, 20, 28, 12, 14};
const size_t WIDTH = 102;

// One line with every cell padded to its column; a longer cell is kept whole.
std::string columns(const std::vector<std::string> &cells)
{
    std::string line;
    for (size_t i = 0; i < cells.size(); i++)
        line += cells[i] + std::string(cells[i].size() < WIDTHS[i] ? WIDTHS[i] - cells[i].size() : 0, ' ');
    return line;
}

const std::string HEADER = columns({"Caption", "DeviceID", "Model", "Partitions", "Size"});

std::string wmic_text(const std::vector<std::string> &lines, const std::string &line_end = "\r\n")
{
    std::string text;
    for (const std::string &line : lines)
        text += line + line_end;
    return text + line_end; // wmic ends its output with an empty line
}

uint32_t mib(uint64_t bytes)
{
    return uint32_t(bytes >> 20);
}

struct ListingCase {
    const char *name;
    std::string text;
    std::vector<DiskEntry> expected;
};

void PrintTo(const ListingCase &c, std::ostream *os)
{
    *os << c.name;
}

class ListingParse : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingParse, YieldsTheRowsFields)
{
    EXPECT_EQ(parse_listing_text(GetParam().text), GetParam().expected);
}

const std::string SAMSUNG = columns({"Samsung SSD 860 EVO 500GB", "\\\\.\\PHYSICALDRIVE0", "Samsung SSD 860 EVO 500GB",
                                     "3", "500105249280"});
const std::string READER = columns({"Generic- SD/MMC USB Device", "\\\\.\\PHYSICALDRIVE1",
                                    "Generic- SD/MMC USB Device", "1", "31914983424"});
const DiskEntry SAMSUNG_ENTRY{"\\\\.\\PHYSICALDRIVE0", "Samsung SSD 860 EVO 500GB", mib(500105249280)};
const DiskEntry READER_ENTRY{"\\\\.\\PHYSICALDRIVE1", "Generic- SD/MMC USB Device", mib(31914983424)};

std::string size_row(const std::string &size)
{
    return columns({"Card", "\\\\.\\PHYSICALDRIVE2", "Card", "1", size});
}
DiskEntry size_entry(uint32_t size_mib)
{
    return {"\\\\.\\PHYSICALDRIVE2", "Card", size_mib};
}

// A header without padding after "Size": L = 46, so the Size field is the 11
// characters 34..44 and a twelfth digit is cut off.
const std::string SHORT_HEADER = "Caption DeviceID Model Partitions Size        ";

INSTANTIATE_TEST_SUITE_P(
    WmicForm, ListingParse,
    ::testing::Values(
        ListingCase{"two_disks", wmic_text({HEADER, SAMSUNG, READER}), {SAMSUNG_ENTRY, READER_ENTRY}},
        ListingCase{"line_feed_only_ends", wmic_text({HEADER, SAMSUNG, READER}, "\n"), {SAMSUNG_ENTRY, READER_ENTRY}},
        ListingCase{"empty_lines_between_rows", wmic_text({HEADER, SAMSUNG, "", "", READER}),
                    {SAMSUNG_ENTRY, READER_ENTRY}},
        ListingCase{"size_before_partitions",
                    wmic_text({"Caption                     DeviceID            Model                       "
                               "Size          Partitions  ",
                               SAMSUNG}),
                    {}},
        ListingCase{"header_without_model",
                    wmic_text({"Caption                     DeviceID            Type                        "
                               "Partitions  Size          ",
                               SAMSUNG}),
                    {}},
        ListingCase{"header_only", wmic_text({HEADER}), {}},
        ListingCase{"nothing", "", {}},
        ListingCase{"caption_filling_its_column_loses_its_last_character",
                    wmic_text({HEADER, columns({"ABCDEFGHIJKLMNOPQRSTUVWXYZ12", "\\\\.\\PHYSICALDRIVE5", "M", "1",
                                                "1048576"})}),
                    {{"\\\\.\\PHYSICALDRIVE5", "ABCDEFGHIJKLMNOPQRSTUVWXYZ1", 1}}},
        // Blanks at the very start of a row would go with the line end
        // before it; inside the row a field's leading blanks stay.
        ListingCase{"leading_blanks_remain_trailing_blanks_go",
                    wmic_text({HEADER, columns({"Card reader", " \\\\.\\PHYSICALDRIVE3", "M", "1", "2097152"})}),
                    {{" \\\\.\\PHYSICALDRIVE3", "Card reader", 2}}},
        ListingCase{"only_blanks_are_trimmed_not_tabs",
                    wmic_text({HEADER, columns({"Reader\t", "\\\\.\\PHYSICALDRIVE3", "M", "1", "2097152"})}),
                    {{"\\\\.\\PHYSICALDRIVE3", "Reader\t", 2}}},
        ListingCase{"sizes",
                    wmic_text({HEADER, size_row(""), size_row("1048575"), size_row("1048576"), size_row("x12"),
                               size_row("3145728MB"), size_row("  2097152")}),
                    {size_entry(0), size_entry(0), size_entry(1), size_entry(0), size_entry(3), size_entry(2)}},
        // A Size column widened to hold 17 digits: 5 << 52 | 7 << 20 bytes
        // is 5 << 32 | 7 MiB, of which the low 32 bits are kept.
        ListingCase{"size_in_mib_keeps_the_low_32_bits",
                    wmic_text({HEADER + std::string(6, ' '),
                               size_row(std::to_string((5ull << 52) + (7ull << 20))) + std::string(3, ' ')}),
                    {size_entry(7)}},
        ListingCase{"size_field_ends_one_before_the_header_length",
                    wmic_text({SHORT_HEADER, "Card    /dev/sdb Mod   1          104857600000"}, "\n"),
                    {{"/dev/sdb", "Card", mib(10485760000)}}},
        ListingCase{"line_longer_than_1023_characters_is_split",
                    wmic_text({HEADER, columns({"Long", "\\\\.\\PHYSICALDRIVE4", "M", "1", "1048576"}) +
                                           std::string(1023 - WIDTH, ' ') + "Tail"}),
                    {{"\\\\.\\PHYSICALDRIVE4", "Long", 1}, {"", "Tail", 0}}}),
    [](const ::testing::TestParamInfo<ListingCase> &info) { return std::string(info.param.name); });

// Mended fault: the line buffer used to keep the bytes of an earlier, longer
// line, so a short row read the device id and size of the row before it.
TEST(ListingParse, ShortRowYieldsOnlyItsOwnFields)
{
    const std::vector<std::string> short_rows = {
        "Card",                                             // caption only
        "Reader                      \\\\.\\PHYSICALDRIVE2", // ends inside the DeviceID column
    };
    const std::string text = wmic_text({HEADER, SAMSUNG, short_rows[0], SAMSUNG, short_rows[1], SAMSUNG});
    const std::vector<DiskEntry> expected = {
        SAMSUNG_ENTRY, {"", "Card", 0}, SAMSUNG_ENTRY, {"\\\\.\\PHYSICALDRIVE2", "Reader", 0}, SAMSUNG_ENTRY,
    };
    EXPECT_EQ(parse_listing_text(text), expected);
}

TEST(ListingParse, NullStreamGivesNothing)
{
    EXPECT_TRUE(parse_disk_listing(nullptr).empty());
}

} // namespace
