// Short-name fields, hashed short names, the long-name checksum and the
// 32-byte short entry.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "fs/files/entry.h"
#include "fs/files/names.h"
#include "fs/files/short_entry.h"

namespace {

using Slot = std::array<uint8_t, SLOT_SIZE>;

// The field has no NUL, so the length is given explicitly. Padding spaces stay in the string and
// take part in comparisons.
std::string field_of(const uint8_t *field)
{
    return std::string(reinterpret_cast<const char *>(field), SHORT_NAME_FIELD_LEN);
}

// Only casts, so the text must hold at least 11 characters and outlive the use of the pointer. A
// shorter literal would be read past its end.
const uint8_t *as_field(const char *text11) { return reinterpret_cast<const uint8_t *>(text11); }

struct HashCase {
    const char *long_name;
    const char *short_name;
};

// The short name has a fixed shape: eight hex digits, a dot and three decimal digits, with leading
// zeros kept, as in "48476F89.015". The empty name hashes to zero in both parts and is still
// written at full width.
TEST(ShortNameHash, IsMurmurHexDotJenkinsDecimal)
{
    // Expected values: murmur3_32 (seed 0) and jenkins_oaat computed apart
    // from this library.
    const HashCase cases[] = {
        {"abc", "B3DD93FA.403"},
        {"x", "3E9A9B1B.829"},
        {"KT4410.brn", "48476F89.015"},
        {"SYSTEM", "1F75A51E.253"},
        {"hello world.txt", "B66DD61B.196"},
        {"", "00000000.000"},
    };
    for (const auto &c : cases) {
        // The three spare bytes keep their '#' unless the function writes past its 13 bytes, which
        // are 8 + 1 + 3 characters and the NUL.
        char out[SHORT_NAME_TEXT_SIZE + 3];
        std::memset(out, '#', sizeof out);
        short_name_hash(out, c.long_name);
        EXPECT_STREQ(out, c.short_name) << "long name '" << c.long_name << "'";
        EXPECT_EQ(out[SHORT_NAME_TEXT_SIZE], '#') << "writes 13 bytes only";
    }
}

TEST(ShortNameHash, CoversTheWholeNameUpToItsNul)
{
    // Names longer than 8.3 and differing only at their end get different
    // short names: the hash runs over every byte.
    char a[SHORT_NAME_TEXT_SIZE], b[SHORT_NAME_TEXT_SIZE];
    // Both names are 90 characters long and share the first 89, so a hash that stopped early would
    // give equal results.
    short_name_hash(a, (std::string(89, 'q') + "1").c_str());
    short_name_hash(b, (std::string(89, 'q') + "2").c_str());
    EXPECT_STRNE(a, b);
}

// Used in both directions: the pack test turns text into field, the text test turns field into
// text. The tables are separate because packing loses characters and so cannot always be undone.
struct PackCase {
    const char *text;
    const char *field;
};

// The base gets 8 bytes and the extension 3, each cut or padded with spaces, and case is kept.
// "LONGBASENAME.HTML" becomes "LONGBASE" and "HTM"; "a.b.c" splits into "a.b" and "c". A leading
// dot leaves the base blank and a trailing dot leaves the extension blank.
TEST(ShortNamePack, SplitsAtTheLastDotAndCuts)
{
    const PackCase cases[] = {
        {"B3DD93FA.403", "B3DD93FA403"},
        {"README.TXT", "README  TXT"},
        {"readme.txt", "readme  txt"},
        {"NOEXT", "NOEXT      "},
        {"a.b.c", "a.b     c  "},
        {"LONGBASENAME.HTML", "LONGBASEHTM"},
        {".hidden", "        hid"},
        {"trail.", "trail      "},
        {"", "           "},
        {"A B.C D", "A B     C D"},
    };
    for (const auto &c : cases) {
        // One guard byte follows the 11 of the field, to catch a write past the end.
        uint8_t field[SHORT_NAME_FIELD_LEN + 1];
        field[SHORT_NAME_FIELD_LEN] = 0xCC;
        short_name_pack(field, c.text);
        EXPECT_EQ(field_of(field), c.field) << "text '" << c.text << "'";
        EXPECT_EQ(field[SHORT_NAME_FIELD_LEN], 0xCC) << "writes 11 bytes only";
    }
    uint8_t field[SHORT_NAME_FIELD_LEN];
    // A null text is accepted and gives the same blank field as an empty one.
    short_name_pack(field, nullptr);
    EXPECT_EQ(field_of(field), "           ");
}

// Only padding at the end of each part is dropped, so the inner spaces of "A B     T X" survive. A
// blank extension adds no dot, which is why ".." comes back unchanged. The byte 0x05 is passed
// through as it stands.
TEST(ShortNameText, TrimsBaseAndExtensionAndAddsTheDotOnlyForAnExtension)
{
    const PackCase cases[] = {
        {"README.TXT", "README  TXT"},
        {"FOO", "FOO        "},
        {"B3DD93FA.403", "B3DD93FA403"},
        {"readme.txt", "readme  txt"},
        {"A B.T X", "A B     T X"},
        {".TXT", "        TXT"},
        {"..", "..         "},
        {"\x05" "ABC", "\x05" "ABC       "},
        {"ABCDEFGH.I", "ABCDEFGHI  "},
        {"", "           "},
    };
    for (const auto &c : cases) {
        char out[SHORT_NAME_TEXT_SIZE];
        // The function returns its output buffer, which later tests rely on to use the call
        // directly as an argument.
        EXPECT_EQ(short_name_text(out, as_field(c.field)), out);
        EXPECT_STREQ(out, c.text) << "field '" << c.field << "'";
    }
}

// The last byte of the zeroed buffer is held back, so the text always ends in a NUL. A shown name
// of 12 units needs at most 36 bytes of UTF-8, well within 64. The check is an EXPECT because
// googletest's ASSERT macros need a function returning void.
std::string utf8_of(const uint16_t *units)
{
    char text[64] = {};
    EXPECT_TRUE(name_from_utf16(text, sizeof text - 1, units));
    return text;
}

struct ShownCase {
    const char *field;
    uint8_t case_flags; // byte 12
    const char *shown;
};

// The name a short entry with the case's field and flags is shown under, in
// UTF-8; slot is left holding the entry.
std::string shown_name_of(const ShownCase &c, Slot &slot)
{
    // The rest of the entry is zero, so the shown name can depend only on the field and byte 12.
    slot.fill(0);
    std::memcpy(slot.data(), c.field, SHORT_NAME_FIELD_LEN);
    slot[12] = c.case_flags;
    uint16_t out[SHORT_NAME_TEXT_SIZE];
    EXPECT_EQ(short_entry_shown_name(out, slot.data()), out);
    return utf8_of(out);
}

TEST(ShortEntryShownName, CaseFlagsLowerTheBaseAndTheExtension)
{
    // The two flags work independently, and lowering an extension that is blank changes nothing.
    // The row with six bits set leaves out 0x08 and 0x10 and keeps its capitals, while 0xFF lowers
    // both parts.
    const ShownCase cases[] = {
        {"LOWER   TXT", SHORT_CASE_LOWER_BASE | SHORT_CASE_LOWER_EXT, "lower.txt"},
        {"LOWBASE TXT", SHORT_CASE_LOWER_BASE, "lowbase.TXT"},
        {"UPBASE  TXT", SHORT_CASE_LOWER_EXT, "UPBASE.txt"},
        {"UPPER   TXT", 0, "UPPER.TXT"},
        {"NOEXT      ", SHORT_CASE_LOWER_BASE, "noext"},
        {"NOEXT      ", SHORT_CASE_LOWER_EXT, "NOEXT"},
        {"ABCDEFGHIJK", SHORT_CASE_LOWER_EXT, "ABCDEFGH.ijk"},
        {"        TXT", SHORT_CASE_LOWER_BASE | SHORT_CASE_LOWER_EXT, ".txt"},
        // Only A..Z fold; the other bits of the byte mean nothing here.
        {"A_1-B~@ [{]", 0xFF, "a_1-b~@.[{]"},
        {"..         ", SHORT_CASE_LOWER_BASE, ".."},
        {"B3DD93FA403", 0x01 | 0x02 | 0x04 | 0x20 | 0x40 | 0x80, "B3DD93FA.403"},
        // Found by fuzzing: a 0x00 byte ends the text inside the base, and
        // the lowering stays within it.
        {"A\0" "B     TXT", SHORT_CASE_LOWER_BASE | SHORT_CASE_LOWER_EXT, "a"},
        {"ABCDEFG\0TXT", SHORT_CASE_LOWER_EXT, "ABCDEFG"},
    };
    for (const auto &c : cases) {
        Slot slot;
        EXPECT_EQ(shown_name_of(c, slot), c.shown) << "field '" << c.field << "' flags " << int(c.case_flags);
        char text[SHORT_NAME_TEXT_SIZE];
        // Compared without regard to case because short_name_text ignores byte 12: for "LOWER
        // TXT" it gives "LOWER.TXT" where the shown name is "lower.txt".
        EXPECT_STRCASEEQ(short_name_text(text, slot.data()), c.shown) << "the field's text keeps its case";
    }
}

// Bytes 0x80..0xFF of a short name as mtools writes them: code page 850.
TEST(ShortEntryShownName, OemBytesReadInCodePage850)
{
    // Bytes are mapped to Unicode and the case flags apply to the mapped letter. Byte 0x8E is
    // U+00C4, written C3 84 in UTF-8; with the base flagged lower it becomes U+00E4, written C3
    // A4.
    const ShownCase cases[] = {
        // mcopy's "äbc.txt": the capital Ä (0x8E), both parts flagged lower.
        {"\x8E" "BC     TXT", SHORT_CASE_LOWER_BASE | SHORT_CASE_LOWER_EXT, "\xC3\xA4" "bc.txt"},
        {"\x8E" "BC     TXT", 0, "\xC3\x84" "BC.TXT"},
        // mcopy's short name for "Grüße aus Köln.txt": Ü 0x9A, ß 0xE1.
        {"GR\x9A\xE1" "EA~1TXT", 0, "GR\xC3\x9C\xC3\x9F" "EA~1.TXT"},
        {"\x9A" "BER       ", SHORT_CASE_LOWER_BASE, "\xC3\xBC" "ber"},
        {"\x99" "LFELD  TXT", 0, "\xC3\x96" "LFELD.TXT"},
        // Every capital of the page folds; × (0x9E) is no letter, and signs
        // and line drawing stay as they are.
        {"\x90\xA5\xB7\xD1\xE8\xED" "  \x9E" "  ", SHORT_CASE_LOWER_BASE | SHORT_CASE_LOWER_EXT,
         "\xC3\xA9\xC3\xB1\xC3\xA0\xC3\xB0\xC3\xBE\xC3\xBD.\xC3\x97"},
        {"\xB0\xC5\xF4\xFE    \x9C  ", 0, "\xE2\x96\x91\xE2\x94\xBC\xC2\xB6\xE2\x96\xA0.\xC2\xA3"},
    };
    for (const auto &c : cases) {
        Slot slot;
        EXPECT_EQ(shown_name_of(c, slot), c.shown) << "field '" << c.field << "' flags " << int(c.case_flags);
        char text[SHORT_NAME_TEXT_SIZE];
        // Two bytes are enough to show that nothing was converted: each row's field starts with
        // two bytes that are not spaces, so trimming and the dot come later.
        EXPECT_EQ(std::memcmp(short_name_text(text, slot.data()), c.field, 2), 0) << "the field's text stays raw";
    }
}

struct ChecksumCase {
    const char *field;
    uint8_t sum;
};

// For each of the 11 bytes the 8-bit sum is rotated right by one and the byte is added, dropping
// any carry. Eleven spaces run 20, 30, 38, 3C, 3E, 3F, BF, FF, 1F, AF, F7 in hex; the ninth step
// wraps, as FF + 20 leaves 1F.
TEST(LfnChecksum, RotatesRightAndAddsEachByte)
{
    // Expected sums computed apart from this library.
    const ChecksumCase cases[] = {
        {"B3DD93FA403", 0xB9},
        {"README  TXT", 0x73},
        {"           ", 0xF7},
        {"KT4410  BRN", 0x5C},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lfn_checksum(as_field(c.field)), c.sum) << "field '" << c.field << "'";
}

TEST(ShortNameBlank, BlanksOnlyTheNameAndCaseFlagsOfTheLastSlot)
{
    uint8_t slots[3 * SLOT_SIZE];
    // A filler that is neither a space nor zero makes each byte the function writes stand out.
    std::memset(slots, 0xAB, sizeof slots);
    short_name_blank(slots, 3);
    for (size_t i = 0; i < sizeof slots; i++) {
        // With 32-byte slots the name is bytes 64 to 74 and the case flags byte 76. Byte 75
        // between them, the attributes, must keep its filler, as must both earlier slots.
        bool in_name = i >= 2 * SLOT_SIZE && i < 2 * SLOT_SIZE + SHORT_NAME_FIELD_LEN;
        bool case_flags = i == 2 * SLOT_SIZE + 12;
        EXPECT_EQ(slots[i], in_name ? ' ' : case_flags ? 0 : 0xAB) << "byte " << i;
    }
}

// 2024-03-05 14:07:09: date 0x5865, time 0x70E4.
constexpr uint32_t SHORT_TS = 0x586570E4;

// A null name is allowed and stands for a blank field.
struct InitCase {
    const char *name;
    uint8_t attributes;
    const char *field;
};

// The volume label attribute decides how the name is stored: "MY.LABEL" keeps its dot as a label,
// while "README.TXT" is split into base and extension. A label longer than 11 characters is cut.
TEST(ShortEntryInit, MakesEveryByteOfTheEntry)
{
    const InitCase cases[] = {
        {nullptr, ATTR_DIRECTORY, "           "},
        {"README.TXT", ATTR_ARCHIVE, "README  TXT"},
        {"B3DD93FA.403", ATTR_ARCHIVE | ATTR_READONLY, "B3DD93FA403"},
        // Labels are stored as given: no split at the dot.
        {"MY.LABEL", ATTR_VOLUME_LABEL, "MY.LABEL   "},
        {"CARD", ATTR_VOLUME_LABEL, "CARD       "},
        {"ABCDEFGHIJKLMN", ATTR_VOLUME_LABEL, "ABCDEFGHIJK"},
        {nullptr, ATTR_VOLUME_LABEL, "           "},
        {"PH", ATTR_PLACEHOLDER, "PH         "},
    };
    for (const auto &c : cases) {
        Slot slot;
        // Starts from garbage, so the zeros expected below prove that the function clears what it
        // does not set.
        slot.fill(0xCC);
        short_entry_init(slot.data(), c.name, c.attributes, SHORT_TS);
        Slot expected = {};
        std::memcpy(expected.data(), c.field, SHORT_NAME_FIELD_LEN);
        expected[11] = c.attributes;
        // creation time, creation date, last access date
        expected[14] = 0xE4, expected[15] = 0x70, expected[16] = 0x65, expected[17] = 0x58;
        // The last access has room for a date only, so just the upper half of SHORT_TS, 0x5865, is
        // stored here, low byte first.
        expected[18] = 0x65, expected[19] = 0x58;
        // write time and date
        expected[22] = 0xE4, expected[23] = 0x70, expected[24] = 0x65, expected[25] = 0x58;
        EXPECT_EQ(slot, expected) << "name " << (c.name ? c.name : "(null)");
        EXPECT_EQ(short_entry_attr(slot.data()), c.attributes);
        EXPECT_EQ(short_entry_first_cluster(slot.data()), 0u);
        EXPECT_EQ(short_entry_size(slot.data()), 0u);
    }
}

TEST(ShortEntryAccessors, FirstClusterIsSplitIntoItsTwoHalves)
{
    // 0xFFFF fills only the low half and 0x10000 only the high one, so swapped or dropped halves
    // would show. 0x12345678 is stored as 0x1234 at 20 and 0x5678 at 26; its top four bits are
    // kept too.
    const uint32_t clusters[] = {0, 2, 0xFFFF, 0x10000, 0x0FFFFFF8, 0x12345678};
    for (uint32_t cluster : clusters) {
        Slot slot;
        slot.fill(0xCC);
        short_entry_set_first_cluster(slot.data(), cluster);
        EXPECT_EQ(short_entry_first_cluster(slot.data()), cluster);
        EXPECT_EQ(slot[20] | slot[21] << 8, int(cluster >> 16)) << "high half at 20";
        EXPECT_EQ(slot[26] | slot[27] << 8, int(cluster & 0xFFFF)) << "low half at 26";
        // The halves are not adjacent, so the bytes between and around them are checked for stray
        // writes.
        for (size_t i = 0; i < SLOT_SIZE; i++) {
            if (i != 20 && i != 21 && i != 26 && i != 27) {
                EXPECT_EQ(slot[i], 0xCC) << "byte " << i;
            }
        }
    }
}

TEST(ShortEntryAccessors, SizeIsLittleEndianAtTheEnd)
{
    const uint32_t sizes[] = {0, 1, 1024, 0x01020304, 0xFFFFFFFF};
    for (uint32_t size : sizes) {
        Slot slot;
        slot.fill(0xCC);
        short_entry_set_size(slot.data(), size);
        EXPECT_EQ(short_entry_size(slot.data()), size);
        // For 0x01020304 byte 28 holds 04 and byte 31 holds 01. The two middle bytes are covered
        // by the round trip above, and byte 27 belongs to the first cluster and must not change.
        EXPECT_EQ(slot[28], size & 0xFF);
        EXPECT_EQ(slot[31], size >> 24);
        EXPECT_EQ(slot[27], 0xCC);
    }
}

// Pairs a setter with the range of bytes it may write; the test expects the rest of the slot to
// stay as it was.
struct TimestampFieldCase {
    const char *what;
    void (*set)(uint8_t *, uint32_t);
    size_t offset;
    size_t length;
};

TEST(ShortEntryAccessors, TimestampsLandTimeFirstThenDate)
{
    const TimestampFieldCase cases[] = {
        {"created", short_entry_set_created, 14, 4},
        {"written", short_entry_set_written, 22, 4},
        {"accessed (date only)", short_entry_set_accessed, 18, 2},
    };
    const uint8_t ts_bytes[] = {0xE4, 0x70, 0x65, 0x58}; // TS, little-endian
    for (const auto &c : cases) {
        Slot slot;
        slot.fill(0xCC);
        c.set(slot.data(), SHORT_TS);
        for (size_t i = 0; i < SLOT_SIZE; i++) {
            uint8_t expected = 0xCC;
            // A shorter field takes the tail of ts_bytes, which is the date. For the access date,
            // offset 18 and length 2, byte 18 reads index 0 + 2 = 2 (0x65) and byte 19 index 3
            // (0x58). The four-byte fields start at index 0, with the time.
            if (i >= c.offset && i < c.offset + c.length)
                expected = ts_bytes[i - c.offset + (4 - c.length)];
            EXPECT_EQ(slot[i], expected) << c.what << " byte " << i;
        }
    }
}

} // namespace
