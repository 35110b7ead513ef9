// Cutting paths into components.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/files/path_cut.h"

namespace {

// Every component of a path, the last one last.
std::vector<std::string> components(const char *path)
{
    std::vector<std::string> out;
    path_cursor cur;
    EXPECT_EQ(path_begin(&cur, path), FS_SUCCESS);
    for (int guard = 0; guard < 100; guard++) {
        char name[PATH_COMPONENT_SIZE + 8];
        std::fill(std::begin(name), std::end(name), '#');
        bool last = false;
        EXPECT_EQ(path_next_component(&cur, name, &last), FS_SUCCESS);
        out.emplace_back(name);
        if (last)
            return out;
    }
    ADD_FAILURE() << "no last component in '" << path << "'";
    return out;
}

struct CutCase {
    const char *path;
    std::vector<std::string> parts;
};

TEST(PathNextComponent, CutsByTheSeparatorRules)
{
    const CutCase cases[] = {
        {"/a/b/", {"a", "b"}},
        {"a/b", {"a", "b"}},
        {"SYSTEM/KT4410.brn", {"SYSTEM", "KT4410.brn"}},
        {"\\a\\b\\", {"a", "b"}},
        // The root: one empty last component.
        {"", {""}},
        {"/", {""}},
        {"\\", {""}},
        // Only one leading separator is skipped; doubled ones give an empty name.
        {"//a", {"", "a"}},
        {"a//b", {"a", "", "b"}},
        {"a//", {"a", ""}},
        // A slash anywhere in the rest wins over an earlier backslash.
        {"a\\b/c", {"a\\b", "c"}},
        {"a\\b/", {"a\\b"}},
        {"a\\b\\c", {"a", "b", "c"}},
        // The rule is taken afresh for each rest: "b\\c" holds no slash.
        {"a/b\\c", {"a", "b", "c"}},
        // Dots are names like any other.
        {"./..", {".", ".."}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(components(c.path), c.parts) << "path '" << c.path << "'";
}

TEST(PathNextComponent, CutsLongComponentsToNinetyCharacters)
{
    const std::string c90(90, 'n'), c91(91, 'n'), c100 = std::string(90, 'm') + "0123456789";
    struct {
        std::string path;
        std::vector<std::string> parts;
    } cases[] = {
        {c90, {c90}},
        {c91, {c90}},
        {"/" + c100, {std::string(90, 'm')}},
        {c100 + "/b/" + c91, {std::string(90, 'm'), "b", c90}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(components(c.path.c_str()), c.parts) << c.path.size() << "-byte path";
}

// The 90 counts UTF-16 units, and a cut falls between characters.
TEST(PathNextComponent, CutsUtf8ComponentsToNinetyUnitsOnACharacterBoundary)
{
    auto times = [](const std::string &s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; i++)
            out += s;
        return out;
    };
    const std::string kanji = "\xE8\xAA\x9E", emoji = "\xF0\x9F\x98\x80", e_acute = "\xC3\xA9";
    struct {
        const char *what;
        std::string path;
        std::vector<std::string> parts;
    } cases[] = {
        {"90 three-byte characters stay whole", times(kanji, 90), {times(kanji, 90)}},
        {"91 lose the last", times(kanji, 91), {times(kanji, 90)}},
        {"the 91st unit would be half of a pair", times("n", 89) + emoji, {times("n", 89)}},
        {"45 pairs are 90 units", times(emoji, 46) + "/x", {times(emoji, 45), "x"}},
        {"two-byte characters", "d/" + times(e_acute, 100) + "/", {"d", times(e_acute, 90)}},
        {"ASCII then a character beyond", times("n", 89) + e_acute + kanji, {times("n", 89) + e_acute}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(components(c.path.c_str()), c.parts) << c.what;
}

TEST(PathNextComponent, AfterTheLastComponentOnlyEmptyLastOnesFollow)
{
    path_cursor cur;
    ASSERT_EQ(path_begin(&cur, "a/b"), FS_SUCCESS);
    char name[PATH_COMPONENT_SIZE];
    bool last = false;
    ASSERT_EQ(path_next_component(&cur, name, &last), FS_SUCCESS);
    EXPECT_STREQ(name, "a");
    EXPECT_FALSE(last);
    ASSERT_EQ(path_next_component(&cur, name, &last), FS_SUCCESS);
    EXPECT_STREQ(name, "b");
    EXPECT_TRUE(last);
    last = false;
    ASSERT_EQ(path_next_component(&cur, name, &last), FS_SUCCESS);
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(last);
}

TEST(PathNextComponent, NullArgumentsAreParameterErrors)
{
    path_cursor cur;
    char name[PATH_COMPONENT_SIZE];
    bool last;
    EXPECT_EQ(path_begin(nullptr, "a"), FS_INVALID_PARAM);
    EXPECT_EQ(path_begin(&cur, nullptr), FS_INVALID_PARAM);
    ASSERT_EQ(path_begin(&cur, "a"), FS_SUCCESS);
    EXPECT_EQ(path_next_component(nullptr, name, &last), FS_INVALID_PARAM);
    EXPECT_EQ(path_next_component(&cur, nullptr, &last), FS_INVALID_PARAM);
    EXPECT_EQ(path_next_component(&cur, name, nullptr), FS_INVALID_PARAM);
}

struct RootCase {
    const char *path;
    bool root;
};

TEST(PathIsRoot, OnlyTheEmptyPathAndASingleSeparator)
{
    const RootCase cases[] = {
        {"", true}, {"/", true}, {"\\", true}, {"//", false}, {"/\\", false},
        {"a", false}, {"/a", false}, {".", false}, {nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(path_is_root(c.path), c.root) << (c.path ? c.path : "(null)");
}

} // namespace
