// The listing as text on every platform: wmic's UTF-16 output made the
// parser's UTF-8 column form, rows a platform gathered written in that form,
// and device name fields made listing cells. Each form is read back by the
// one parser.
#include "installer/disks/disks.h"
#include "installer/disks/listing_text.h"
#include "installer/support/listing_support.h"
#include "support/test_names.h"

#include <gtest/gtest.h>

namespace {

const char MARK[] = "\xFF\xFE";

// The bytes of a UTF-16 text in little-endian order, as wmic writes them.
std::string utf16le(const std::u16string &text)
{
    std::string bytes;
    for (char16_t unit : text) {
        bytes += char(unit & 0xFF);
        bytes += char(unit >> 8);
    }
    return bytes;
}

struct DecodeCase {
    const char *name;
    std::string output; // wmic's bytes
    std::string text;   // the UTF-8 text expected
};

void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << c.name;
}

class WmicText : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(WmicText, DecodesToUtf8)
{
    EXPECT_EQ(wmic_listing_text(GetParam().output), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, WmicText,
    ::testing::Values(
        DecodeCase{"utf16_with_mark_and_crlf", MARK + utf16le(u"Caption\r\nDisk\r\n\r\n"), "Caption\nDisk\n\n"},
        DecodeCase{"utf16_without_mark", utf16le(u"Caption\r\nDisk\r\n"), "Caption\nDisk\n"},
        DecodeCase{"pipe_line_ends_with_two_carriage_returns", MARK + utf16le(u"Caption\r\r\nDisk\r\r\n"),
                   "Caption\nDisk\n"},
        DecodeCase{"beyond_ascii_and_a_surrogate_pair", MARK + utf16le(u"Kartenleser \u00c4 \u8bfb \U0001F4BE"),
                   "Kartenleser \xC3\x84 \xE8\xAF\xBB \xF0\x9F\x92\xBE"},
        DecodeCase{"odd_last_byte", MARK + utf16le(u"Disk") + "D", "Disk\xEF\xBF\xBD"},
        DecodeCase{"unpaired_surrogates",
                   MARK + utf16le(u"a") + std::string("\x00\xD8", 2) + utf16le(u"b") + std::string("\x00\xDC", 2),
                   "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        DecodeCase{"zero_character_is_a_blank", MARK + utf16le(u"a") + std::string(2, '\0') + utf16le(u"b"), "a b"},
        DecodeCase{"mark_only", MARK, ""},
        DecodeCase{"nothing", "", ""},
        DecodeCase{"utf8_with_its_mark", "\xEF\xBB\xBF" "Caption\r\nK\xC3\xA4rtchen", "Caption\nK\xC3\xA4rtchen"},
        DecodeCase{"ascii_without_mark", "Caption\r\nDisk\n", "Caption\nDisk\n"},
        DecodeCase{"invalid_utf8", "a\xC3(\xFF\xC0\xAF\xE2\x82",
                   "a\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return test_name(info.param.name); });

// Wine's wmic answers with an error in UTF-16 without the mark: no listing.
TEST(WmicText, AnErrorAnswerListsNothing)
{
    EXPECT_TRUE(parse_listing_text(wmic_listing_text(utf16le(u"Error: Command line not supported\n"))).empty());
}

// ---------------------------------------------------------------------------
// wmic's listing through the parser

// Column widths in characters, gaps included, as wmic pads them.
const size_t TEXT_WIDTHS[] = {30, 20, 30, 12, 14};

std::u16string wmic_line(const std::vector<std::u16string> &cells)
{
    std::u16string line;
    for (size_t i = 0; i < cells.size(); i++)
        line += cells[i] + std::u16string(cells[i].size() < TEXT_WIDTHS[i] ? TEXT_WIDTHS[i] - cells[i].size() : 0, u' ');
    return line;
}

// wmic's output to a pipe: the mark, "\r\r\n" line ends, an empty line last.
std::string wmic_output(const std::vector<std::vector<std::u16string>> &rows)
{
    std::u16string text = wmic_line({u"Caption", u"DeviceID", u"Model", u"Partitions", u"Size"}) + u"\r\r\n";
    for (const auto &row : rows)
        text += wmic_line(row) + u"\r\r\n";
    return MARK + utf16le(text + u"\r\r\n");
}

uint32_t text_mib(uint64_t bytes)
{
    return uint32_t(bytes >> 20);
}

// Captions beyond ASCII take more bytes than characters: each device id must
// still be read whole, and each caption keep every character, even one that
// fills its column but for wmic's two blanks.
TEST(WmicListing, CaptionsBeyondAsciiKeepEveryColumnInPlace)
{
    const std::u16string full_caption = u"\u00c9\u00c9\u00c9\u00c9 Lecteur de cartes SD-HC"; // 28 characters
    ASSERT_EQ(full_caption.size(), TEXT_WIDTHS[0] - 2);
    const std::string output = wmic_output({
        {u"Samsung SSD 860 EVO 500GB", u"\\\\.\\PHYSICALDRIVE0", u"Samsung SSD 860 EVO 500GB", u"3",
         u"500105249280"},
        {u"Kartenleser \u00c4\u00d6\u00dc USB-Ger\u00e4t", u"\\\\.\\PHYSICALDRIVE1", u"Kartenleser", u"1",
         u"31914983424"},
        {u"\u901a\u7528 SD/MMC USB \u8bbe\u5907", u"\\\\.\\PHYSICALDRIVE2", u"\u901a\u7528 SD/MMC", u"1",
         u"15931539456"},
        {full_caption, u"\\\\.\\PHYSICALDRIVE3", u"", u"0", u"7948206080"},
        {u"Sticker \U0001F4BE", u"\\\\.\\PHYSICALDRIVE4", u"Sticker \U0001F4BE", u"2", u"2097152"},
    });
    const std::vector<DiskEntry> expected = {
        {"\\\\.\\PHYSICALDRIVE0", "Samsung SSD 860 EVO 500GB", text_mib(500105249280)},
        {"\\\\.\\PHYSICALDRIVE1", "Kartenleser \xC3\x84\xC3\x96\xC3\x9C USB-Ger\xC3\xA4t", text_mib(31914983424)},
        {"\\\\.\\PHYSICALDRIVE2", "\xE9\x80\x9A\xE7\x94\xA8 SD/MMC USB \xE8\xAE\xBE\xE5\xA4\x87", text_mib(15931539456)},
        {"\\\\.\\PHYSICALDRIVE3", "\xC3\x89\xC3\x89\xC3\x89\xC3\x89 Lecteur de cartes SD-HC", text_mib(7948206080)},
        {"\\\\.\\PHYSICALDRIVE4", "Sticker \xF0\x9F\x92\xBE", 2},
    };
    EXPECT_EQ(parse_listing_text(wmic_listing_text(output)), expected);
}

// Text in ASCII keeps its layout byte for byte (only the line ends change),
// so the parser's column rules apply to wmic's rows as they are, a short row
// and a caption that fills its column whole included.
TEST(WmicListing, AsciiKeepsItsLayout)
{
    const std::u16string header = wmic_line({u"Caption", u"DeviceID", u"Model", u"Partitions", u"Size"});
    const std::u16string full = wmic_line({u"ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", u"\\\\.\\PHYSICALDRIVE5", u"M", u"1",
                                           u"1048576"});
    const std::u16string short_row = u"Card                          \\\\.\\PHYSICALDRIVE6";
    const std::string text = wmic_listing_text(MARK + utf16le(header + u"\r\n" + full + u"\r\n" + short_row + u"\r\n"));
    const std::string ascii = [&] {
        std::string bytes;
        for (char16_t unit : header + u"\n" + full + u"\n" + short_row + u"\n")
            bytes += char(unit);
        return bytes;
    }();
    EXPECT_EQ(text, ascii);
    const std::vector<DiskEntry> expected = {
        {"\\\\.\\PHYSICALDRIVE5", "ABCDEFGHIJKLMNOPQRSTUVWXYZ123", 1},
        {"\\\\.\\PHYSICALDRIVE6", "Card", 0},
    };
    EXPECT_EQ(parse_listing_text(text), expected);
}

// ---------------------------------------------------------------------------
// Rows written in the column form

TEST(ColumnListing, HeaderAndRowsPaddedToTheWidestCellAndTwoBlanks)
{
    const std::string text = column_listing({
        {"Samsung SSD 860", "\\\\.\\PHYSICALDRIVE0", "SSD 860", "3", "500105249280"},
        {"SD", "\\\\.\\PHYSICALDRIVE12", "", "0", "0"},
    });
    EXPECT_EQ(text, "Caption          DeviceID             Model    Partitions  Size          \n"
                    "Samsung SSD 860  \\\\.\\PHYSICALDRIVE0   SSD 860  3           500105249280  \n"
                    "SD               \\\\.\\PHYSICALDRIVE12           0           0             \n");
}

struct RowsCase {
    const char *name;
    std::vector<ListingRow> rows;
    std::vector<DiskEntry> entries;
};

void PrintTo(const RowsCase &c, std::ostream *os)
{
    *os << c.name;
}

class ColumnRoundTrip : public ::testing::TestWithParam<RowsCase> {};

TEST_P(ColumnRoundTrip, TheParserReadsBackEveryRow)
{
    EXPECT_EQ(parse_listing_text(column_listing(GetParam().rows)), GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ColumnRoundTrip,
    ::testing::Values(
        RowsCase{"no_disks", {}, {}},
        RowsCase{"disks_of_the_direct_query",
                 {{"ATA Samsung SSD 860", "\\\\.\\PHYSICALDRIVE0", "Samsung SSD 860", "3", "500107862016"},
                  {"Generic- SD/MMC", "\\\\.\\PHYSICALDRIVE1", "SD/MMC", "1", "31914983424"},
                  {"Disk 10", "\\\\.\\PHYSICALDRIVE10", "", "0", "1048575"}},
                 {{"\\\\.\\PHYSICALDRIVE0", "ATA Samsung SSD 860", text_mib(500107862016)},
                  {"\\\\.\\PHYSICALDRIVE1", "Generic- SD/MMC", text_mib(31914983424)},
                  {"\\\\.\\PHYSICALDRIVE10", "Disk 10", 0}}},
        RowsCase{"caption_beyond_ascii_and_cells_shorter_than_their_names",
                 {{"K\xC3\xA4rtchen", "X", "M", "1", "9"}, {"\xE8\xAF\xBB", "\\\\.\\PHYSICALDRIVE2", "", "", ""}},
                 {{"X", "K\xC3\xA4rtchen", 0}, {"\\\\.\\PHYSICALDRIVE2", "\xE8\xAF\xBB", 0}}},
        RowsCase{"sizes_up_to_64_bits",
                 {{"Big", "\\\\.\\PHYSICALDRIVE3", "B", "1", "18446744073709551615"}},
                 {{"\\\\.\\PHYSICALDRIVE3", "Big", uint32_t(18446744073709551615ull >> 20)}}}),
    [](const ::testing::TestParamInfo<RowsCase> &info) { return test_name(info.param.name); });

// ---------------------------------------------------------------------------
// Device name fields

TEST(DeviceText, AFieldBecomesACellOnOneLine)
{
    struct Case {
        std::string field;
        size_t size;
        const char *cell;
    };
    const Case cases[] = {
        {std::string("SanDisk \0junk", 13), 13, "SanDisk"},  // up to the first zero byte
        {"  Ultra Fit   ", 14, "Ultra Fit"},                  // blanks at both ends go
        {"Ultra Fit", 5, "Ultra"},                            // no further than the field's size
        {"Card\r\nReader\t1", 14, "Card  Reader 1"},          // control characters are blanks
        {"Kart\xE4" "nleser", 11, "Kart?nleser"},             // a byte beyond ASCII is '?'
        {"\x7F", 1, ""},
        {"", 0, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(device_text(c.field.data(), c.size), c.cell) << '"' << c.field << '"';
}

} // namespace
