// Cutting paths into components.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/files/path_cut.h"

namespace {

// Every component of a path, the last one last; a refused component ends
// the list as "<code>".
std::vector<std::string> components(const char *path)
{
    std::vector<std::string> out;
    path_cursor cur;
    // A failed start is recorded but does not stop the helper, so the loop still runs on the
    // cursor afterwards.
    EXPECT_EQ(path_begin(&cur, path), FS_SUCCESS);
    // The last flag is what ends the loop. The bound turns a cutter that never sets it into a
    // failure instead of a hang, and the paths tested here have far fewer than 100 components.
    for (int guard = 0; guard < 100; guard++) {
        char name[PATH_COMPONENT_SIZE + 8];
        // Filling the buffer before each call means an empty string found after a refusal must
        // have been written by that call, not left over from the previous component.
        std::fill(std::begin(name), std::end(name), '#');
        bool last = false;
        const fs_result r = path_next_component(&cur, name, &last);
        if (r != FS_SUCCESS) {
            EXPECT_STREQ(name, "") << "a refused component leaves no name behind";
            // No path in these tests contains '<', so the marker cannot be mistaken for a real
            // component. Cutting stops here, and whatever follows the refused component is not
            // looked at.
            out.push_back(std::string("<") + fs_result_text(r) + ">");
            return out;
        }
        out.emplace_back(name);
        if (last)
            return out;
    }
    ADD_FAILURE() << "no last component in '" << path << "'";
    return out;
}

// The expected parts also check the last flag: set too early it shortens the list, set too late it
// adds entries.
struct ComponentCase {
    const char *path;
    std::vector<std::string> parts;
};

TEST(PathNextComponent, CutsByTheSeparatorRules)
{
    // In "/a/b/" the leading separator is skipped and the trailing one is used up with "b", so "b"
    // is already the last. In "a//" the rest after "a" is "/", which gives one empty component,
    // and that is the last.
    const ComponentCase cases[] = {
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

std::string repeated(const std::string &s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += s;
    return out;
}

// The limit counts UTF-16 units, as the card stores them; a component past
// it is refused, never shortened, wherever it stands in the path.
TEST(PathNextComponent, RefusesComponentsLongerThanNinetyUnits)
{
    // One unit in three bytes, two units in four bytes, and one unit in two bytes. A limit on
    // bytes would therefore fail: 90 kanji take 270 bytes and fit, while 100 of the two-byte
    // letter take only 200 and are refused.
    const std::string kanji = "\xE8\xAA\x9E", emoji = "\xF0\x9F\x98\x80", e_acute = "\xC3\xA9";
    const std::string refused = "<INVALID_NAME>";
    struct {
        const char *what;
        std::string path;
        std::vector<std::string> parts;
    } cases[] = {
        {"89 units", repeated("n", 89), {repeated("n", 89)}},
        {"90 units", repeated("n", 90), {repeated("n", 90)}},
        {"91 units", repeated("n", 91), {refused}},
        {"91 after a directory", "d/" + repeated("n", 91), {"d", refused}},
        {"91 on the way", repeated("m", 91) + "/b", {refused}},
        {"91 before a trailing separator", repeated("n", 91) + "/", {refused}},
        {"90 three-byte characters", repeated(kanji, 90), {repeated(kanji, 90)}},
        {"91 three-byte characters", repeated(kanji, 91), {refused}},
        {"89 units and a pair make 91", repeated("n", 89) + emoji, {refused}},
        {"88 units and a pair make 90", repeated("n", 88) + emoji, {repeated("n", 88) + emoji}},
        {"45 pairs", repeated(emoji, 45) + "/x", {repeated(emoji, 45), "x"}},
        {"46 pairs", repeated(emoji, 46) + "/x", {refused}},
        {"100 two-byte characters", "d/" + repeated(e_acute, 100) + "/", {"d", refused}},
        {"a stray byte counts one unit", repeated("n", 89) + "\xFF", {repeated("n", 89) + "\xFF"}},
        {"and is one too many past 90", repeated("n", 90) + "\xFF", {refused}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(components(c.path.c_str()), c.parts) << c.what;
}

// The offset counts bytes from the start of the whole path, a leading separator included, and is
// -1 when every component fits. The two lengths belong to the component found there.
struct OverlongCase {
    const char *what;
    std::string path;
    long at;
    size_t bytes, units;
};

TEST(PathOverlongAt, NamesTheFirstComponentPastTheLimit)
{
    const std::string emoji = "\xF0\x9F\x98\x80";
    // In "a/" plus 91 letters the long name starts at byte 2. With a pair, 89 + 4 bytes make 93,
    // but 89 + 2 units make 91.
    const OverlongCase cases[] = {
        {"every component fits", "a/" + repeated("n", 90) + "/b", -1, 0, 0},
        {"the root", "/", -1, 0, 0},
        {"the last", "a/" + repeated("n", 91), 2, 91, 91},
        {"after a leading separator", "/" + repeated("n", 95) + "/x", 1, 95, 95},
        {"the first of two", "ab\\" + repeated("x", 92) + "\\" + repeated("y", 99), 3, 92, 92},
        {"a pair counts two", repeated("n", 89) + emoji, 0, 93, 91},
    };
    for (const auto &c : cases) {
        // Zeroed for each case, so no length carries over from the case before.
        size_t bytes = 0, units = 0;
        EXPECT_EQ(fs_path_overlong_at(c.path.c_str(), &bytes, &units), c.at) << c.what;
        EXPECT_EQ(bytes, c.bytes) << c.what;
        EXPECT_EQ(units, c.units) << c.what;
    }
    EXPECT_EQ(fs_path_overlong_at(nullptr, nullptr, nullptr), -1);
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
    // Cleared so that the final check proves the extra call sets the flag itself. With nothing
    // left to cut, the cursor behaves as it does for the empty path.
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
    // A properly started cursor leaves the null argument as the only fault in the two calls that
    // use it.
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
    // Two separators are not the root even when they differ, and "." is not resolved to it. A null
    // path simply answers false.
    const RootCase cases[] = {
        {"", true}, {"/", true}, {"\\", true}, {"//", false}, {"/\\", false},
        {"a", false}, {"/a", false}, {".", false}, {nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(path_is_root(c.path), c.root) << (c.path ? c.path : "(null)");
}

} // namespace
