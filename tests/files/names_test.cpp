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
    };
    for (const auto &c : cases)
        EXPECT_EQ(name_validate(c.name.c_str()), c.expected) << "name '" << c.name << "'";
}

TEST(NameValidate, NullIsAParameterError)
{
    EXPECT_EQ(name_validate(nullptr), FS_INVALID_PARAM);
}

constexpr uint16_t UNTOUCHED = 0xAAAA;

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
        std::vector<uint16_t> dst(c.capacity + 2, UNTOUCHED);
        size_t got = name_to_utf16(dst.data(), c.capacity, c.src.c_str());
        EXPECT_EQ(got, c.expected) << "src of " << c.src.size() << " bytes";
        for (size_t i = 0; i < got; i++)
            EXPECT_EQ(dst[i], static_cast<unsigned char>(c.src[i])) << "unit " << i;
        if (got > 0 && got < dst.size()) {
            EXPECT_EQ(dst[got], UNTOUCHED) << "no terminator is written";
        }
    }
}

TEST(NameToUtf16, StopsWritingAtAnEightBitByte)
{
    uint16_t dst[8];
    std::fill(std::begin(dst), std::end(dst), UNTOUCHED);
    EXPECT_EQ(name_to_utf16(dst, 7, "ab\xE9" "cd"), 0u);
    EXPECT_EQ(dst[0], 'a');
    EXPECT_EQ(dst[1], 'b');
    EXPECT_EQ(dst[2], UNTOUCHED);
}

TEST(NameToUtf16, NullArgumentsFail)
{
    uint16_t dst[4] = {};
    EXPECT_EQ(name_to_utf16(nullptr, 3, "a"), 0u);
    EXPECT_EQ(name_to_utf16(dst, 3, nullptr), 0u);
}

TEST(NameFromUtf16, CopiesSevenBitUnitsAndReplacesTheRest)
{
    const uint16_t src[] = {'a', 0x1F, ' ', 0x7F, 0x80, 0x100, 0x0141, 'z', 0};
    char dst[16];
    std::memset(dst, '#', sizeof dst);
    name_from_utf16(dst, 90, src);
    EXPECT_EQ(std::string(dst, 8), std::string("a_ \x7F___z"));
    EXPECT_EQ(dst[8], '#') << "no terminator is written";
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

struct LowerCase {
    std::string in;
    size_t len;
    std::string out;
};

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
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        name_lower(s.data(), c.len);
        EXPECT_EQ(s, c.out) << "'" << c.in << "' length " << c.len;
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
