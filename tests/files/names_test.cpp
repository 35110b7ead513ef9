// Acceptable names, widening to and narrowing from the units on the card,
// comparison, lower-casing and trimming.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/files/entry.h"
#include "fs/files/names.h"

namespace {

struct ValidateCase {
    std::string name;
    fs_result expected;
};

TEST(NameValidate, AcceptsAndRefusesByTheCharacterRules)
{
    const ValidateCase cases[] = {
        {"a", FS_SUCCESS},
        {".", FS_SUCCESS},
        {"..", FS_SUCCESS},
        {"a.b.c", FS_SUCCESS},
        {"KT4410.brn", FS_SUCCESS},
        {"a b", FS_SUCCESS},
        {"a\x7F", FS_SUCCESS},
        {"~!@#$%^&()_+-=[]{};',`", FS_SUCCESS},
        {"", FS_INVALID_NAME},
        {" ", FS_INVALID_NAME},
        {" a", FS_INVALID_NAME},
        {"a ", FS_INVALID_NAME},
        {"a|b", FS_INVALID_NAME},
        {"a\\b", FS_INVALID_NAME},
        {"a\xE9", FS_INVALID_NAME},
        {"\x80", FS_INVALID_NAME},
        {"\xFF", FS_INVALID_NAME},
        {"a\x1F", FS_INVALID_NAME},
        {"a\tb", FS_INVALID_NAME},
        {"a\"b", FS_INVALID_NAME},
        {"a*b", FS_INVALID_NAME},
        {"a/b", FS_INVALID_NAME},
        {"a:b", FS_INVALID_NAME},
        {"a<b", FS_INVALID_NAME},
        {"a>b", FS_INVALID_NAME},
        {"a?b", FS_INVALID_NAME},
        // UTF-8 above 0x7F is a name like any other.
        {"Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln.txt", FS_SUCCESS}, // Grüße aus Köln.txt
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", FS_SUCCESS},           // 日本語.txt
        {"\xF0\x9F\x98\x80", FS_SUCCESS},                                 // U+1F600, above the BMP
        {"\xF4\x8F\xBF\xBF", FS_SUCCESS},                                 // U+10FFFF, the last code point
        {"\xC2\x80", FS_SUCCESS},                                         // U+0080, the first two-byte one
        // Bytes that are not UTF-8 are no name: a lone lead or continuation
        // byte, an overlong form, a surrogate, beyond U+10FFFF, a cut sequence.
        {"a\xC3", FS_INVALID_NAME},
        {"\xBCx", FS_INVALID_NAME},
        {"\xC0\xAF", FS_INVALID_NAME},             // '/' overlong in two bytes
        {"\xC1\xBF", FS_INVALID_NAME},             // U+007F overlong
        {"\xE0\x80\xAF", FS_INVALID_NAME},         // '/' overlong in three bytes
        {"\xF0\x8F\xBF\xBF", FS_INVALID_NAME},     // U+FFFF overlong in four bytes
        {"\xED\xA0\x80", FS_INVALID_NAME},         // U+D800, a surrogate
        {"\xED\xBF\xBF", FS_INVALID_NAME},         // U+DFFF
        {"\xF4\x90\x80\x80", FS_INVALID_NAME},     // U+110000
        {"\xF5\x80\x80\x80", FS_INVALID_NAME},
        {"\xE6\x97", FS_INVALID_NAME},             // 日 cut after two bytes
        {"\xE6\x97" "a", FS_INVALID_NAME},
        {"\xF0\x9F\x98", FS_INVALID_NAME},         // an emoji cut short
    };
    for (const auto &c : cases)
        EXPECT_EQ(name_validate(c.name.c_str()), c.expected) << "name '" << c.name << "'";
}

TEST(NameValidate, NullIsAParameterError)
{
    EXPECT_EQ(name_validate(nullptr), FS_INVALID_PARAM);
}

constexpr uint16_t UNTOUCHED_UNIT = 0xAAAA;

struct WidenCase {
    std::string src;
    size_t capacity;
    size_t expected;
};

TEST(NameToUtf16, CountsUnitsAndRefusesWhatDoesNotFit)
{
    const WidenCase cases[] = {
        {"abc", 90, 3},
        {"a", 90, 1},
        {std::string(90, 'n'), 90, 90},
        {std::string(91, 'n'), 90, 0},
        {"abc", 3, 3},
        {"abcd", 3, 0},
        {"", 90, 0},
        {"ab\xE9", 90, 0},
        {"\x7F~", 90, 2},
    };
    for (const auto &c : cases) {
        std::vector<uint16_t> dst(c.capacity + 2, UNTOUCHED_UNIT);
        size_t got = name_to_utf16(dst.data(), c.capacity, c.src.c_str());
        EXPECT_EQ(got, c.expected) << "src of " << c.src.size() << " bytes";
        for (size_t i = 0; i < got; i++)
            EXPECT_EQ(dst[i], static_cast<unsigned char>(c.src[i])) << "unit " << i;
        if (got > 0 && got < dst.size()) {
            EXPECT_EQ(dst[got], UNTOUCHED_UNIT) << "no terminator is written";
        }
    }
}

// UTF-8 and the units it widens to; narrowing the units gives the UTF-8 back.
struct Utf16Case {
    const char *what;
    std::string utf8;
    std::vector<uint16_t> units; // empty: refused
};

std::string repeat(const std::string &s, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; i++)
        out += s;
    return out;
}

const std::string KANJI = "\xE8\xAA\x9E";         // 語, U+8A9E: three bytes, one unit
const std::string FOUR_BYTE_EMOJI = "\xF0\x9F\x98\x80";     // U+1F600: four bytes, a surrogate pair

std::vector<uint16_t> emoji_units(size_t times)
{
    std::vector<uint16_t> units;
    for (size_t i = 0; i < times; i++)
        units.insert(units.end(), {0xD83D, 0xDE00});
    return units;
}

std::vector<Utf16Case> utf16_cases()
{
    return {
        {"ASCII", "KT4410.brn", {'K', 'T', '4', '4', '1', '0', '.', 'b', 'r', 'n'}},
        {"Latin", "Gr\xC3\xBC\xC3\x9F" "e.txt", {'G', 'r', 0x00FC, 0x00DF, 'e', '.', 't', 'x', 't'}},
        {"Latin Extended-A", "\xC5\x81\xC3\xB3" "d\xC5\xBA", {0x0141, 0x00F3, 'd', 0x017A}},
        {"Greek with final sigma", "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC\xCF\x82",
         {0x03B5, 0x03BB, 0x03BB, 0x03B7, 0x03BD, 0x03B9, 0x03BA, 0x03AC, 0x03C2}},
        {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", {0x65E5, 0x672C, 0x8A9E, '.', 't', 'x', 't'}},
        {"emoji as a surrogate pair", "a" + FOUR_BYTE_EMOJI + "b", {'a', 0xD83D, 0xDE00, 'b'}},
        {"the last code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        {"the last unit before the surrogates and the first after", "\xED\x9F\xBF\xEE\x80\x80", {0xD7FF, 0xE000}},
        {"90 units of three-byte characters", repeat(KANJI, 90), std::vector<uint16_t>(90, 0x8A9E)},
        {"91 units of three-byte characters", repeat(KANJI, 91), {}},
        {"45 surrogate pairs are 90 units", repeat(FOUR_BYTE_EMOJI, 45), emoji_units(45)},
        {"46 are 92", repeat(FOUR_BYTE_EMOJI, 46), {}},
        {"89 units and a pair are 91", repeat("n", 89) + FOUR_BYTE_EMOJI, {}},
        {"a cut sequence", "ab\xE8\xAA", {}},
        {"an overlong form", "\xC0\xAF", {}},
        {"a surrogate in UTF-8", "\xED\xA0\x80\xED\xB0\x80", {}},
    };
}

TEST(NameToUtf16, WidensUtf8ToUnitsAndNarrowsThemBack)
{
    for (const Utf16Case &c : utf16_cases()) {
        std::vector<uint16_t> dst(NAME_UTF16_SIZE + 1, 0);
        const size_t got = name_to_utf16(dst.data(), NAME_MAX_CHARS, c.utf8.c_str());
        EXPECT_EQ(got, c.units.size()) << c.what;
        if (c.units.empty() || got != c.units.size())
            continue;
        EXPECT_EQ(std::vector<uint16_t>(dst.begin(), dst.begin() + got), c.units) << c.what;
        std::vector<char> back(NAME_UTF8_SIZE + 1, '\0');
        EXPECT_TRUE(name_from_utf16(back.data(), NAME_UTF8_SIZE - 1, dst.data())) << c.what;
        EXPECT_EQ(std::string(back.data()), c.utf8) << c.what;
    }
}

TEST(NameToUtf16, StopsWritingAtABytePartOfNoCharacter)
{
    uint16_t dst[8];
    std::fill(std::begin(dst), std::end(dst), UNTOUCHED_UNIT);
    EXPECT_EQ(name_to_utf16(dst, 7, "ab\xE9" "cd"), 0u);
    EXPECT_EQ(dst[0], 'a');
    EXPECT_EQ(dst[1], 'b');
    EXPECT_EQ(dst[2], UNTOUCHED_UNIT);
}

TEST(NameToUtf16, NullArgumentsFail)
{
    uint16_t dst[4] = {};
    EXPECT_EQ(name_to_utf16(nullptr, 3, "a"), 0u);
    EXPECT_EQ(name_to_utf16(dst, 3, nullptr), 0u);
}

TEST(NameFromUtf16, WritesEachUnitAsItsUtf8)
{
    const uint16_t src[] = {'a', 0x1F, ' ', 0x7F, 0x80, 0x100, 0x0141, 0x20AC, 'z', 0};
    char dst[32];
    std::memset(dst, '#', sizeof dst);
    EXPECT_TRUE(name_from_utf16(dst, 90, src));
    const std::string want = "a\x1F \x7F\xC2\x80\xC4\x80\xC5\x81\xE2\x82\xACz";
    EXPECT_EQ(std::string(dst, want.size()), want);
    EXPECT_EQ(dst[want.size()], '#') << "no terminator is written";
}

struct SurrogateCase {
    const char *what;
    std::vector<uint16_t> units; // 0-terminated
    bool valid;
};

TEST(NameFromUtf16, RefusesASurrogateThatIsNotHalfOfAPair)
{
    const SurrogateCase cases[] = {
        {"a pair", {'a', 0xD83D, 0xDE00, 0}, true},
        {"a high surrogate at the end", {'a', 0xD83D, 0}, false},
        {"a high surrogate before a letter", {0xD83D, 'a', 0}, false},
        {"a low surrogate alone", {'a', 0xDE00, 'b', 0}, false},
        {"a pair the wrong way round", {0xDE00, 0xD83D, 0}, false},
        {"two high surrogates", {0xD800, 0xDBFF, 0xDC00, 0}, false},
    };
    for (const auto &c : cases) {
        char dst[32] = {};
        EXPECT_EQ(name_from_utf16(dst, sizeof dst - 1, c.units.data()), c.valid) << c.what;
        for (const char &b : dst)
            EXPECT_NE(b, '_') << c.what << ": no made-up spelling";
    }
}

TEST(NameFromUtf16, NeverWritesPartOfACharacter)
{
    const uint16_t src[] = {'a', 0x00E9, 0xD83D, 0xDE00, 0};
    const struct {
        size_t capacity;
        std::string written;
    } cases[] = {{1, "a"}, {2, "a"}, {3, "a\xC3\xA9"}, {6, "a\xC3\xA9"}, {7, "a\xC3\xA9\xF0\x9F\x98\x80"}};
    for (const auto &c : cases) {
        char dst[16];
        std::memset(dst, '#', sizeof dst);
        EXPECT_TRUE(name_from_utf16(dst, c.capacity, src));
        EXPECT_EQ(std::string(dst, c.written.size() + 1), c.written + "#") << "capacity " << c.capacity;
    }
}

TEST(NameFromUtf16, StopsAtCapacity)
{
    const uint16_t src[] = {'a', 'b', 'c', 'd', 0};
    char dst[8];
    std::memset(dst, '#', sizeof dst);
    name_from_utf16(dst, 2, src);
    EXPECT_EQ(std::string(dst, 3), "ab#");
}

struct CompareCase {
    const char *a;
    const char *b;
    bool nocase;
    int sign;
};

int sign_of(int v) { return (v > 0) - (v < 0); }

TEST(NameCompare, ExactOrFoldingOnlyLetters)
{
    const CompareCase cases[] = {
        {"abc", "abc", false, 0},
        {"abc", "ABC", false, 1},
        {"ABC", "abc", false, -1},
        {"abc", "ABC", true, 0},
        {"KT4410.BRN", "kt4410.brn", true, 0},
        {"abc", "abd", true, -1},
        {"abd", "abc", false, 1},
        {"ab", "abc", false, -1},
        {"abc", "ab", true, 1},
        {"", "", false, 0},
        // '@' and '`' differ by the case bit but are not letters.
        {"a@", "A`", true, -1},
        {"[", "{", true, -1},
        {nullptr, "a", false, -1},
        {"a", nullptr, false, 1},
        {nullptr, nullptr, true, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sign_of(name_compare(c.a, c.b, c.nocase)), c.sign)
            << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)") << " nocase " << c.nocase;
}

// Names of other alphabets compare by their letters' simple capitals.
TEST(NameCompare, FoldsLatinGreekAndCyrillicLettersWithoutRegardToCase)
{
    const CompareCase cases[] = {
        {"\xC3\xA4", "\xC3\x84", true, 0},                          // ä Ä
        {"\xC3\xA4", "\xC3\x84", false, 1},
        {"gr\xC3\xBC\xC3\x9F" "e aus k\xC3\xB6ln.txt", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln.txt", true, 0},
        {"\xC3\xBF", "\xC5\xB8", true, 0},                          // ÿ Ÿ, across blocks
        {"\xC5\x82\xC3\xB3" "d\xC5\xBA", "\xC5\x81\xC3\x93" "D\xC5\xB9", true, 0}, // łódź ŁÓDŹ
        {"\xC7\x86", "\xC7\x84", true, 0},                          // ǆ Ǆ
        {"\xE1\xBA\xA1", "\xE1\xBA\xA0", true, 0},                  // ạ Ạ
        // ß has no single capital: it stays, and neither SS nor ẞ matches it.
        {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E", true, 0},
        {"stra\xC3\x9F" "e", "STRASSE", true, 1},
        {"\xC3\x9F", "\xE1\xBA\x9E", true, -1},
        // σ, final ς and Σ are one letter; ά and Ά too.
        {"\xCF\x83", "\xCE\xA3", true, 0},
        {"\xCF\x82", "\xCE\xA3", true, 0},
        {"\xCF\x82", "\xCF\x83", true, 0},
        {"\xCF\x82", "\xCF\x83", false, -1},
        {"\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC", "\xCE\x95\xCE\x9B\xCE\x9B\xCE\x97\xCE\x9D\xCE\x99\xCE\x9A\xCE\x86", true, 0},
        // я Я, ё Ё, and a pair from the extended range: ґ Ґ.
        {"\xD1\x8F", "\xD0\xAF", true, 0},
        {"\xD1\x91", "\xD0\x81", true, 0},
        {"\xD2\x91", "\xD2\x90", true, 0},
        {"\xD0\xBA\xD0\xB8\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBB\xD0\xB8\xD1\x86\xD0\xB0", "\xD0\x9A\xD0\x98\xD0\xA0\xD0\x98\xD0\x9B\xD0\x9B\xD0\x98\xD0\xA6\xD0\x90", true, 0},
        // Letters that only look alike stay apart: Latin a and Cyrillic а,
        // the dotless ı and i, the long s and s.
        {"a", "\xD0\xB0", true, -1},
        {"\xC4\xB1", "I", true, 1},
        {"\xC5\xBF", "S", true, 1},
        // A byte of no character matches only itself, not the letter it would
        // be in Latin-1.
        {"\xE4", "\xC3\xA4", true, 1},
        {"a\xE4", "a\xE4", true, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sign_of(name_compare(c.a, c.b, c.nocase)), c.sign) << c.a << " vs " << c.b << " nocase " << c.nocase;
}

struct LowerCase {
    std::string in;
    size_t len;
    std::string out;
};

std::vector<uint16_t> latin1_units(const std::string &s)
{
    std::vector<uint16_t> units;
    for (char c : s)
        units.push_back(static_cast<unsigned char>(c));
    return units;
}

TEST(NameLower, FoldsOnlyLettersWithinTheLength)
{
    const LowerCase cases[] = {
        {"LOWER.TXT", 9, "lower.txt"},
        {"LOWBASE.TXT", 7, "lowbase.TXT"},
        {"FILE_0~1.TXT", 12, "file_0~1.txt"},
        {"Mixed", 5, "mixed"},
        // The neighbours of A..Z are no letters.
        {"@[]^_`{|~", 9, "@[]^_`{|~"},
        {"ABC", 0, "ABC"},
        {"", 0, ""},
        // The Latin-1 capitals a code page's short name holds (units here);
        // the multiplication sign is no letter.
        {"\xC4" "BC\xD6\xDC\xC0\xDE", 7, "\xE4" "bc\xF6\xFC\xE0\xFE"},
        {"\xD7\xDF\xBF", 3, "\xD7\xDF\xBF"},
    };
    for (const auto &c : cases) {
        std::vector<uint16_t> s = latin1_units(c.in);
        name_lower(s.data(), c.len);
        EXPECT_EQ(s, latin1_units(c.out)) << "'" << c.in << "' length " << c.len;
    }
    name_lower(nullptr, 3); // must not crash
}

struct TrimCase {
    std::string in;
    std::string out;
};

TEST(NameRtrim, ReplacesTrailingSpacesWithNuls)
{
    const TrimCase cases[] = {
        {"NO NAME    ", "NO NAME"},
        {"abc", "abc"},
        {"   ", ""},
        {" a ", " a"},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        name_rtrim(buf.data());
        EXPECT_EQ(std::string(buf.data()), c.out) << "'" << c.in << "'";
        for (size_t i = c.out.size(); i < buf.size(); i++)
            EXPECT_EQ(buf[i], '\0') << "'" << c.in << "' byte " << i;
    }
    name_rtrim(nullptr); // must not crash
}

} // namespace
