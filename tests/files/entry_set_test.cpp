// Entry sets: slot counts, the byte layout of long-name slots, and reading
// a set's long name back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/files/entry.h"
#include "fs/files/entry_set.h"
#include "fs/files/short_entry.h"

namespace {

// Builds entry sets in plain memory, without a volume, and checks them byte by byte before reading
// their names back. A set is a run of 32-byte slots with the short entry last and the long-name
// slots in front of it, ordinals falling towards the short entry; unused slots lie at the very
// front. The helpers turn text into 16-bit units and back, and new_set prepares the zeroed slots
// and the unnamed short entry that entry_set_build completes. Tests of entry_set_name mostly start
// from such a built set, then damage it, shorten it or limit the output buffer.
constexpr uint32_t TS = 0x586570E4;
// Fills output buffers before a read, so a missing terminator or a write past the allowed capacity
// becomes visible.
constexpr uint16_t UNTOUCHED = 0xAAAA;
// Byte offset of each of the 13 characters of a long-name slot.
constexpr size_t CHAR_OFFSET[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// A 91-unit, 0-padded long-name buffer as callers hold one.
std::vector<uint16_t> wide(const std::string &name)
{
    // Names longer than the usual buffer still get size + 1 units, so the 91-character error cases
    // end in a 0 as well.
    std::vector<uint16_t> units(std::max<size_t>(name.size() + 1, NAME_UTF16_SIZE), 0);
    for (size_t i = 0; i < name.size(); i++)
        units[i] = static_cast<unsigned char>(name[i]);
    return units;
}

std::string narrow(const uint16_t *units)
{
    // Stops at the first 0 unit, so the buffer must be terminated. The cast keeps the low byte
    // alone, which suits the ASCII names used with it.
    std::string s;
    for (size_t i = 0; units[i] != 0; i++)
        s.push_back(static_cast<char>(units[i]));
    return s;
}

// A name of len characters that changes from position to position.
std::string sample_name(size_t len)
{
    // The 41 characters all differ and 41 shares no factor with the step of 7, so a name repeats
    // only after 41 positions. It begins "A", " ", "L", "1". Characters 13 positions apart differ
    // too, so swapped or repeated long-name slots cannot go unnoticed.
    static const std::string alphabet = "Abc.Def ghi-JKL_mno~0123456789pqrStuvWXYZ";
    std::string s;
    for (size_t i = 0; i < len; i++)
        s.push_back(alphabet[(i * 7) % alphabet.size()]);
    return s;
}

uint8_t *slot(std::vector<uint8_t> &slots, size_t index) { return slots.data() + index * SLOT_SIZE; }

// Units are stored low byte first and are not contiguous: unit 4 is at bytes 9 and 10, while unit
// 5 is at 14 and 15, past the attribute, byte 12 and the checksum.
uint16_t lfn_unit(const uint8_t *s, size_t u) { return uint16_t(s[CHAR_OFFSET[u]] | s[CHAR_OFFSET[u] + 1] << 8); }

// A new entry as directory code makes one: zeroed slots, a short entry
// without a name last, then the set built.
std::vector<uint8_t> new_set(uint32_t n, const std::string &name, fs_result *result = nullptr)
{
    std::vector<uint8_t> slots(size_t(n) * SLOT_SIZE, 0);
    // Without this guard n - 1 would wrap around for the zero-slot error case.
    if (n > 0)
        short_entry_init(slot(slots, n - 1), nullptr, ATTR_ARCHIVE, TS);
    fs_result r = entry_set_build(slots.data(), n, wide(name).data());
    // A caller that passes result judges the outcome itself, which lets the error cases use this
    // helper; for the others a failed build is a test failure.
    if (result)
        *result = r;
    else
        EXPECT_EQ(r, FS_SUCCESS) << "building '" << name << "' in " << n << " slots";
    return slots;
}

fs_result read_name(const uint8_t *slots, uint32_t n, std::string *name)
{
    // Zeroed so that narrow finds an end even if the call fails before it writes a name. The
    // capacity passed on counts characters without the terminator.
    uint16_t dst[NAME_UTF16_SIZE] = {};
    fs_result r = entry_set_name(slots, n, dst, NAME_MAX_CHARS);
    *name = narrow(dst);
    return r;
}

struct CountCase {
    size_t length;
    uint32_t slots;
};

TEST(LfnSlotCount, IsThePowerOfTwoHoldingTheLongSlotsAndTheShortEntry)
{
    // The count is the number of 13-character slots plus one for the short entry, rounded up to a
    // power of two. 13 characters give 1 + 1 = 2, 14 give 2 + 1 = 3 and so 4, 40 give 4 + 1 = 5
    // and so 8, and 90 give 7 + 1 = 8.
    const CountCase cases[] = {
        {0, 1}, {1, 2}, {12, 2}, {13, 2}, {14, 4}, {26, 4}, {27, 4},
        {39, 4}, {40, 8}, {52, 8}, {78, 8}, {90, 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lfn_slot_count(wide(sample_name(c.length)).data()), c.slots) << c.length << " characters";
    EXPECT_EQ(lfn_slot_count(nullptr), 1u);
}

TEST(EntrySetBuild, TwoSlotSetForXIsByteExact)
{
    std::vector<uint8_t> slots = new_set(2, "x");
    std::vector<uint8_t> expected(2 * SLOT_SIZE, 0);
    uint8_t *lfn = expected.data();
    // Everything starts as 0xFF, so characters 3 to 13 keep the fill value and the lines below set
    // just the bytes that differ.
    std::memset(lfn, 0xFF, SLOT_SIZE);
    lfn[0] = 0x41;              // ordinal 1, the last
    lfn[1] = 0x78, lfn[2] = 0;  // 'x'
    lfn[3] = 0, lfn[4] = 0;     // terminating unit
    lfn[11] = ATTR_LONG_NAME;
    lfn[12] = 0;
    lfn[13] = 0x49;             // checksum of "3E9A9B1B829", computed apart
    lfn[26] = 0, lfn[27] = 0;
    uint8_t *entry = expected.data() + SLOT_SIZE;
    std::memcpy(entry, "3E9A9B1B829", SHORT_NAME_FIELD_LEN); // hashed short name of "x"
    entry[11] = ATTR_ARCHIVE;
    // TS with its low byte first. Bytes 14 and 22 take all four; byte 18 takes the upper two,
    // because a FAT short entry keeps a date but no time for the last access.
    const uint8_t ts_bytes[] = {0xE4, 0x70, 0x65, 0x58};
    std::memcpy(entry + 14, ts_bytes, 4);
    std::memcpy(entry + 18, ts_bytes + 2, 2);
    std::memcpy(entry + 22, ts_bytes, 4);
    EXPECT_EQ(slots, expected);
    // Units 0 and 1 are 'x' and the terminator, so the fill starts at unit 2.
    for (size_t u = 2; u < 13; u++)
        EXPECT_EQ(lfn_unit(slots.data(), u), 0xFFFF) << "unit " << u + 1;
}

TEST(EntrySetBuild, EightSlotSetOfAShortNameMarksTheUnusedSlotsDeleted)
{
    std::vector<uint8_t> slots = new_set(8, "hello");
    // "hello" needs one long-name slot and the short entry, which leaves 8 - 2 = 6 slots at the
    // front.
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(slot(slots, i)[0], SLOT_FREE) << "slot " << i;
        for (size_t b = 1; b < SLOT_SIZE; b++)
            EXPECT_EQ(slot(slots, i)[b], 0) << "slot " << i << " byte " << b << " keeps the caller's zero";
    }
    const uint8_t *lfn = slot(slots, 6);
    const uint8_t *entry = slot(slots, 7);
    EXPECT_EQ(lfn[0], 0x41);
    EXPECT_EQ(lfn[SLOT_ATTR_OFFSET], ATTR_LONG_NAME);
    EXPECT_EQ(lfn[13], lfn_checksum(entry));
    const std::string name = "hello";
    // Five characters, one 0 unit at index 5, then 0xFFFF up to the end of the slot.
    for (size_t u = 0; u < 13; u++)
        EXPECT_EQ(lfn_unit(lfn, u), u < 5 ? name[u] : u == 5 ? 0 : 0xFFFF) << "unit " << u + 1;
    char short_name[SHORT_NAME_TEXT_SIZE];
    EXPECT_STREQ(short_name_text(short_name, entry), (short_name_hash(short_name, "hello"), short_name));
    EXPECT_EQ(entry[SLOT_ATTR_OFFSET], ATTR_ARCHIVE);
}

struct LayoutCase {
    size_t length;
    uint32_t n;
};

TEST(EntrySetBuild, LongNameSlotsDescendTowardsTheShortEntry)
{
    // 14: the last slot holds one character, then 0x0000 and 0xFFFF fill.
    // 26 and 39: a multiple of 13, neither terminator nor fill.
    const LayoutCase cases[] = {{13, 2}, {14, 4}, {26, 4}, {39, 4}, {40, 8}, {90, 8}};
    for (const auto &c : cases) {
        const std::string name = sample_name(c.length);
        std::vector<uint8_t> slots = new_set(c.n, name);
        // Long-name slots in use, rounded up: 14 characters give 26 / 13 = 2, and 13 give 25 / 13
        // = 1.
        const size_t m = (c.length + 12) / 13;
        // Each long-name slot in use repeats this checksum of the 11-byte short name, which ties
        // it to its short entry.
        const uint8_t checksum = lfn_checksum(slot(slots, c.n - 1));
        for (size_t i = 0; i + 1 < c.n; i++) {
            const uint8_t *s = slot(slots, i);
            // For 14 characters in 4 slots, positions 0, 1 and 2 carry 3, 2 and 1. With m = 2,
            // position 0 is free, position 1 reads 0x42 and position 2 reads 0x01.
            const size_t k = c.n - 1 - i; // the ordinal this position carries
            if (k > m) {
                EXPECT_EQ(s[0], SLOT_FREE) << c.length << " chars, slot " << i;
                continue;
            }
            EXPECT_EQ(s[0], k == m ? (k | 0x40) : k) << c.length << " chars, slot " << i;
            EXPECT_EQ(s[13], checksum);
            EXPECT_EQ(s[12], 0);
            EXPECT_EQ(s[26] | s[27], 0);
            for (size_t u = 0; u < 13; u++) {
                // Position in the whole name: ordinal 2, unit 0 is (2 - 1) * 13 = 13, the
                // fourteenth character. At 26 characters pos never reaches the length, so neither
                // 0 nor fill is expected.
                size_t pos = (k - 1) * 13 + u;
                uint16_t want = pos < c.length ? uint16_t(name[pos]) : pos == c.length ? 0 : 0xFFFF;
                EXPECT_EQ(lfn_unit(s, u), want) << c.length << " chars, slot " << i << " unit " << u + 1;
            }
        }
    }
}

TEST(EntrySetBuild, UnusedSlotsKeepTheirOtherBytes)
{
    // A non-zero fill tells bytes that were left alone from bytes that were cleared. The slots are
    // filled before short_entry_init writes the last one.
    std::vector<uint8_t> slots(4 * SLOT_SIZE, 0x11);
    short_entry_init(slot(slots, 3), nullptr, ATTR_ARCHIVE, TS);
    ASSERT_EQ(entry_set_build(slots.data(), 4, wide("x").data()), FS_SUCCESS);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(slot(slots, i)[0], SLOT_FREE);
        for (size_t b = 1; b < SLOT_SIZE; b++)
            EXPECT_EQ(slot(slots, i)[b], 0x11) << "slot " << i << " byte " << b;
    }
    EXPECT_EQ(slot(slots, 2)[0], 0x41);
}

TEST(EntrySetBuild, AShortEntryWithANameKeepsIt)
{
    std::vector<uint8_t> slots(2 * SLOT_SIZE, 0);
    // The short entry has a name before the build, so no hash replaces it, and the long-name slot
    // carries the checksum of this kept name.
    short_entry_init(slot(slots, 1), "README.TXT", ATTR_ARCHIVE, TS);
    ASSERT_EQ(entry_set_build(slots.data(), 2, wide("readme.txt").data()), FS_SUCCESS);
    EXPECT_EQ(std::memcmp(slot(slots, 1), "README  TXT", SHORT_NAME_FIELD_LEN), 0);
    EXPECT_EQ(slot(slots, 0)[13], 0x73); // checksum of "README  TXT", computed apart
}

TEST(EntrySetBuild, ABlankedShortNameIsHashedAfresh)
{
    // A rename: the old set's short entry is blanked and the set rebuilt.
    std::vector<uint8_t> slots = new_set(4, "old name of twenty c");
    // Needed before the rebuild: a short entry that still has a name keeps it, and the new long
    // name would end up beside the hash of the old one.
    short_name_blank(slots.data(), 4);
    ASSERT_EQ(entry_set_build(slots.data(), 4, wide("abc").data()), FS_SUCCESS);
    // The new name needs a single long-name slot, at position 2, so position 1, which held ordinal
    // 2 of the old name, must be marked free.
    EXPECT_EQ(std::memcmp(slot(slots, 3), "B3DD93FA403", SHORT_NAME_FIELD_LEN), 0);
    EXPECT_EQ(slot(slots, 1)[0], SLOT_FREE) << "the old second long-name slot is released";
    std::string name;
    EXPECT_EQ(read_name(slots.data(), 4, &name), FS_SUCCESS);
    EXPECT_EQ(name, "abc");
}

TEST(EntrySetBuild, EmptyNameLeavesOnlyTheShortEntry)
{
    std::vector<uint8_t> slots = new_set(2, "");
    EXPECT_EQ(slot(slots, 0)[0], SLOT_FREE);
    EXPECT_EQ(std::memcmp(slot(slots, 1), "00000000000", SHORT_NAME_FIELD_LEN), 0);
}

struct BuildErrorCase {
    uint32_t n;
    size_t length;
    fs_result expected;
};

TEST(EntrySetBuild, RefusesTooFewSlotsAndNamesThatDoNotFit)
{
    // n slots hold (n - 1) * 13 characters: 13 for 2 and 39 for 4. Eight slots have room for 91,
    // yet 91 is refused there and in 16 slots too, because a name may have at most 90. Fewer than
    // two slots is a parameter error whatever the name.
    const BuildErrorCase cases[] = {
        {0, 1, FS_INVALID_PARAM},
        {1, 1, FS_INVALID_PARAM},
        {2, 13, FS_SUCCESS},
        {2, 14, FS_INVALID_NAME},
        {4, 39, FS_SUCCESS},
        {4, 40, FS_INVALID_NAME},
        {8, 90, FS_SUCCESS},
        {8, 91, FS_INVALID_NAME},
        {16, 90, FS_SUCCESS},
        {16, 91, FS_INVALID_NAME},
    };
    for (const auto &c : cases) {
        fs_result r;
        // Passing r keeps new_set from reporting the expected refusals as failures.
        new_set(c.n, sample_name(c.length), &r);
        EXPECT_EQ(r, c.expected) << c.length << " chars in " << c.n << " slots";
    }
    uint8_t slots[2 * SLOT_SIZE] = {};
    EXPECT_EQ(entry_set_build(nullptr, 2, wide("a").data()), FS_INVALID_PARAM);
    EXPECT_EQ(entry_set_build(slots, 2, nullptr), FS_INVALID_PARAM);
}

TEST(EntrySetName, BuildThenReadRoundTrips)
{
    const size_t lengths[] = {1, 12, 13, 14, 26, 39, 40, 89, 90};
    for (size_t len : lengths) {
        const std::string name = sample_name(len);
        // Each name is tried in the smallest set that holds it and in the largest allowed, where
        // more free slots lie in front.
        const uint32_t counts[] = {lfn_slot_count(wide(name).data()), ENTRY_SET_MAX_SLOTS};
        for (uint32_t n : counts) {
            std::vector<uint8_t> slots = new_set(n, name);
            std::string back;
            EXPECT_EQ(read_name(slots.data(), n, &back), FS_SUCCESS) << len << " chars in " << n;
            EXPECT_EQ(back, name) << len << " chars in " << n;
            // Directory code drops the deleted front slots before reading.
            const uint32_t used = uint32_t((len + 12) / 13 + 1);
            EXPECT_EQ(read_name(slots.data() + (n - used) * SLOT_SIZE, used, &back), FS_SUCCESS);
            EXPECT_EQ(back, name) << len << " chars, " << used << " used slots";
        }
    }
}

TEST(EntrySetName, TerminatesANameThatFillsItsLastSlot)
{
    // 26 characters fill both long-name slots, so the card holds no terminator and the reader has
    // to add it. In the pre-filled buffer a missing one would send narrow past the name.
    const std::string name = sample_name(26);
    std::vector<uint8_t> slots = new_set(4, name);
    uint16_t dst[NAME_UTF16_SIZE];
    std::fill(std::begin(dst), std::end(dst), UNTOUCHED);
    ASSERT_EQ(entry_set_name(slots.data(), 4, dst, NAME_MAX_CHARS), FS_SUCCESS);
    EXPECT_EQ(narrow(dst), name);
}

TEST(EntrySetName, DropsCharactersBeyondCapacity)
{
    const std::string name = sample_name(90);
    std::vector<uint8_t> slots = new_set(8, name);
    uint16_t dst[32];
    std::fill(std::begin(dst), std::end(dst), UNTOUCHED);
    ASSERT_EQ(entry_set_name(slots.data(), 8, dst, 20), FS_SUCCESS);
    EXPECT_EQ(narrow(dst), name.substr(0, 20));
    // Unit 20 holds the terminator after the 20 characters, so the untouched part begins at 21.
    for (size_t i = 21; i < 32; i++)
        EXPECT_EQ(dst[i], UNTOUCHED) << "unit " << i << " lies beyond the buffer";
}

struct ShortOnlyCase {
    const char *field;
    size_t capacity;
    const char *name;
};

TEST(EntrySetName, ALoneShortEntryReadsAsItsShortNameText)
{
    // The padding is dropped and a dot is added only when there is an extension, so "FOO" gets
    // none and ".." stays as it is. The last case cuts the text to 3 characters.
    const ShortOnlyCase cases[] = {
        {"README  TXT", 90, "README.TXT"},
        {"FOO        ", 90, "FOO"},
        {"..         ", 90, ".."},
        {"README  TXT", 3, "REA"},
    };
    for (const auto &c : cases) {
        uint8_t entry[SLOT_SIZE];
        short_entry_init(entry, nullptr, ATTR_ARCHIVE, TS);
        // Replaces the 11 name bytes after short_entry_init, so the attribute it set stays valid.
        std::memcpy(entry, c.field, SHORT_NAME_FIELD_LEN);
        uint16_t dst[NAME_UTF16_SIZE];
        std::fill(std::begin(dst), std::end(dst), UNTOUCHED);
        EXPECT_EQ(entry_set_name(entry, 1, dst, c.capacity), FS_SUCCESS) << c.field;
        EXPECT_EQ(narrow(dst), c.name) << "field '" << c.field << "' capacity " << c.capacity;
    }
}

// A short name's bytes 0x80..0xFF are its code page's (850) characters.
TEST(EntrySetName, ALoneShortEntryReadsItsOemBytesInCodePage850)
{
    uint8_t entry[SLOT_SIZE];
    short_entry_init(entry, nullptr, ATTR_ARCHIVE, TS);
    // The literal is split because a hex escape takes in every hex digit that follows, and "D" is
    // one. In code page 850, 0xE9 is U+00DA and 0x8E is U+00C4, so simply widening the bytes would
    // give the wrong units.
    std::memcpy(entry, "AB\xE9" "D\x8E   TXT", SHORT_NAME_FIELD_LEN);
    uint16_t dst[NAME_UTF16_SIZE];
    std::fill(std::begin(dst), std::end(dst), UNTOUCHED);
    ASSERT_EQ(entry_set_name(entry, 1, dst, NAME_MAX_CHARS), FS_SUCCESS);
    const std::vector<uint16_t> want = {'A', 'B', 0x00DA, 'D', 0x00C4, '.', 'T', 'X', 'T', 0};
    EXPECT_EQ(std::vector<uint16_t>(dst, dst + want.size()), want);
}

// Names beyond ASCII: their units on the card, the short name hashed from
// their UTF-8, and the set read back unit for unit.
struct Utf16SetCase {
    const char *utf8;
    std::vector<uint16_t> units;
    uint32_t n;
};

TEST(EntrySetBuild, UnitsBeyondAsciiGoToTheSlotsAndTheShortNameHashesTheUtf8)
{
    // Each of these units takes three bytes in UTF-8, so the name has 270 bytes but 90 units: the
    // length limit counts units.
    std::vector<uint16_t> ninety_kanji(90, 0x8A9E);
    std::string ninety_kanji_utf8;
    for (size_t i = 0; i < 90; i++)
        ninety_kanji_utf8 += "\xE8\xAA\x9E";
    const Utf16SetCase cases[] = {
        {"Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln.txt",
         {'G', 'r', 0xFC, 0xDF, 'e', ' ', 'a', 'u', 's', ' ', 'K', 0xF6, 'l', 'n', '.', 't', 'x', 't'}, 4},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", {0x65E5, 0x672C, 0x8A9E, '.', 't', 'x', 't'}, 2},
        // The pair's two units may fall in two slots: here units 13 and 14.
        {"abcdefghijkl\xF0\x9F\x98\x80", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 0xD83D, 0xDE00},
         4},
        {ninety_kanji_utf8.c_str(), ninety_kanji, 8},
    };
    for (const auto &c : cases) {
        std::vector<uint16_t> name16 = c.units;
        // Pads with zeros, which supply the terminator that both lfn_slot_count and
        // entry_set_build look for.
        name16.resize(NAME_UTF16_SIZE, 0);
        EXPECT_EQ(lfn_slot_count(name16.data()), c.n) << c.utf8;
        std::vector<uint8_t> slots(size_t(c.n) * SLOT_SIZE, 0);
        short_entry_init(slot(slots, c.n - 1), nullptr, ATTR_ARCHIVE, TS);
        ASSERT_EQ(entry_set_build(slots.data(), c.n, name16.data()), FS_SUCCESS) << c.utf8;
        for (size_t pos = 0; pos < c.units.size(); pos++) {
            // Position 13 gives ordinal 2, which in a 4-slot set is slot 4 - 1 - 2 = 1, unit 0.
            // That is where the second half of the split surrogate pair is expected.
            const size_t k = pos / 13 + 1; // ordinal of the slot holding the unit
            EXPECT_EQ(lfn_unit(slot(slots, c.n - 1 - k), pos % 13), c.units[pos]) << c.utf8 << " unit " << pos;
        }
        char hashed[SHORT_NAME_TEXT_SIZE], text[SHORT_NAME_TEXT_SIZE];
        short_name_hash(hashed, c.utf8);
        EXPECT_STREQ(short_name_text(text, slot(slots, c.n - 1)), hashed) << c.utf8;
        uint16_t back[NAME_UTF16_SIZE] = {};
        ASSERT_EQ(entry_set_name(slots.data(), c.n, back, NAME_MAX_CHARS), FS_SUCCESS);
        // The terminator is compared as well, so a name that reads back too long fails.
        std::vector<uint16_t> terminated = c.units;
        terminated.push_back(0);
        EXPECT_EQ(std::vector<uint16_t>(back, back + terminated.size()), terminated) << c.utf8;
    }
}

TEST(EntrySetBuild, RefusesUnitsWithoutUtf8)
{
    // A high surrogate with nothing after it, a low one with nothing before it, and a pair in
    // reverse order. None has a UTF-8 form, so no short name can be hashed from them.
    const std::vector<uint16_t> lone[] = {{'a', 0xD83D, 0}, {0xDE00, 'b', 0}, {0xDE00, 0xD83D, 0}};
    for (const auto &units : lone) {
        std::vector<uint8_t> slots(2 * SLOT_SIZE, 0);
        short_entry_init(slot(slots, 1), nullptr, ATTR_ARCHIVE, TS);
        // Compared after the refusal, so the name has to be checked before any slot is marked or
        // filled.
        const std::vector<uint8_t> before = slots;
        EXPECT_EQ(entry_set_build(slots.data(), 2, units.data()), FS_INVALID_NAME) << std::hex << units[0];
        EXPECT_EQ(slots, before) << "nothing is written";
    }
}

struct DamageCase {
    const char *what;
    void (*damage)(std::vector<uint8_t> &slots);
    fs_result expected;
};

// Slots that disagree in checksum or ordinal give FS_INVALID_NAME; a slot of the wrong kind for
// its place gives FS_INVALID_PARAM. The swap exchanges slots 1 and 2 whole, so both checksums
// still match and the order alone is wrong.
TEST(EntrySetName, DamagedSetsAreRefused)
{
    // The set of a 20-character name in 4 slots: slot 0 deleted, slot 1
    // ordinal 0x42, slot 2 ordinal 0x01, slot 3 the short entry.
    const DamageCase cases[] = {
        {"wrong checksum in the highest slot", [](std::vector<uint8_t> &s) { slot(s, 1)[13] ^= 1; },
         FS_INVALID_NAME},
        {"wrong checksum in the first slot", [](std::vector<uint8_t> &s) { slot(s, 2)[13] += 1; },
         FS_INVALID_NAME},
        {"short name changed after the set was built", [](std::vector<uint8_t> &s) { slot(s, 3)[0] = 'Z'; },
         FS_INVALID_NAME},
        {"ordinals ascending",
         [](std::vector<uint8_t> &s) { std::swap_ranges(slot(s, 1), slot(s, 2), slot(s, 2)); },
         FS_INVALID_NAME},
        {"ordinal off by one", [](std::vector<uint8_t> &s) { slot(s, 2)[0] = 0x02; }, FS_INVALID_NAME},
        {"a short entry among the long-name slots",
         [](std::vector<uint8_t> &s) { slot(s, 1)[SLOT_ATTR_OFFSET] = ATTR_ARCHIVE; }, FS_INVALID_PARAM},
        {"a long-name slot in the short entry's place",
         [](std::vector<uint8_t> &s) { slot(s, 3)[SLOT_ATTR_OFFSET] = ATTR_LONG_NAME; }, FS_INVALID_PARAM},
    };
    for (const auto &c : cases) {
        // Built afresh for each case, so one damage never adds to another.
        std::vector<uint8_t> slots = new_set(4, sample_name(20));
        c.damage(slots);
        std::string name;
        EXPECT_EQ(read_name(slots.data(), 4, &name), c.expected) << c.what;
    }
}

TEST(EntrySetName, DeletedLongNameSlotsAreSkipped)
{
    const std::string name = sample_name(20);
    std::vector<uint8_t> slots = new_set(4, name);
    // Frees the slot with ordinal 2, leaving the 13 characters of ordinal 1. That slot lacks the
    // 0x40 bit, so the reader must not insist on finding a slot marked as the highest.
    slot(slots, 1)[0] = SLOT_FREE;
    std::string back;
    EXPECT_EQ(read_name(slots.data(), 4, &back), FS_SUCCESS);
    EXPECT_EQ(back, name.substr(0, 13));
}

TEST(EntrySetName, MalformedCallsAreParameterErrors)
{
    uint8_t lfn_only[SLOT_SIZE] = {};
    lfn_only[0] = 0x41;
    lfn_only[SLOT_ATTR_OFFSET] = ATTR_LONG_NAME;
    uint16_t dst[NAME_UTF16_SIZE] = {};
    // With a count of 1 the long-name slot stands where the short entry belongs; with 0 there is
    // no short entry at all.
    EXPECT_EQ(entry_set_name(lfn_only, 1, dst, NAME_MAX_CHARS), FS_INVALID_PARAM);
    EXPECT_EQ(entry_set_name(lfn_only, 0, dst, NAME_MAX_CHARS), FS_INVALID_PARAM);
    EXPECT_EQ(entry_set_name(nullptr, 2, dst, NAME_MAX_CHARS), FS_INVALID_PARAM);
    EXPECT_EQ(entry_set_name(lfn_only, 1, nullptr, NAME_MAX_CHARS), FS_INVALID_PARAM);
}

} // namespace
