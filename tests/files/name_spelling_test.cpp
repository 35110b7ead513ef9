// Names that fold alike and names past the length limit: on a volume that
// ignores case every entry stays reachable by its own spelling, and a name
// too long to store is refused, never shortened onto another file's.
#include "dir_fixture.h"
#include "fs/files/names.h"
#include "support/file_bytes.h"

#include <algorithm>

namespace {

// Two spellings that fold to one name, both made where case counts.
struct SpellingPair {
    const char *what;
    const char *first; // made first, so a lookup that takes the first fold match meets it first
    const char *second;
};

void PrintTo(const SpellingPair &p, std::ostream *os) { *os << p.what; }

const SpellingPair SPELLING_PAIRS[] = {
    {"ASCII", "a.txt", "A.txt"},
    {"Greek alpha", "\xCE\xB1.txt", "\xCE\x91.txt"},               // α Α
    {"Greek final sigma", "\xCF\x83.txt", "\xCF\x82.txt"},         // σ ς
    {"Latin titlecase digraph", "\xC7\x85.txt", "\xC7\x86.txt"},   // ǅ ǆ
    {"Cyrillic zhe", "\xD0\xB6.txt", "\xD0\x96.txt"},              // ж Ж
};

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

class NameSpelling : public ::testing::TestWithParam<SpellingPair> {
protected:
    // One directory per operation and spelling acted on, each holding both
    // files: the first's bytes from seed 1, the second's from seed 2.
    void SetUp() override
    {
        const SpellingPair &p = GetParam();
        ASSERT_EQ(name_compare(p.first, p.second, true), 0) << "the pair must fold alike";
        ASSERT_EQ(card.mount(0), FS_SUCCESS);
        for (const char *op : {"open", "remove", "rename", "put"})
            for (int target = 0; target < 2; target++) {
                const std::string dir = dir_of(op, target);
                ASSERT_EQ(fs_mkdir(vol(), dir.c_str()), FS_SUCCESS);
                ASSERT_EQ(write_file(vol(), path(dir, 0).c_str(), FIRST_BYTES, 1), FS_SUCCESS);
                ASSERT_EQ(write_file(vol(), path(dir, 1).c_str(), SECOND_BYTES, 2), FS_SUCCESS) << path(dir, 1);
            }
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        ASSERT_EQ(card.mount(FS_MOUNT_NOCASE), FS_SUCCESS);
        ASSERT_TRUE(fs_names_nocase(vol()));
    }

    static constexpr uint32_t FIRST_BYTES = 700, SECOND_BYTES = 1300;

    fs_volume *vol() { return &card.vol; }
    static std::string dir_of(const char *op, int target) { return std::string(op) + "-" + std::to_string(target); }
    static const char *name(int which) { return which == 0 ? GetParam().first : GetParam().second; }
    static std::string path(const std::string &dir, int which) { return dir + "/" + name(which); }
    static std::vector<uint8_t> made_bytes(int which)
    {
        return which == 0 ? pattern_bytes(FIRST_BYTES, 1) : pattern_bytes(SECOND_BYTES, 2);
    }

    FormattedCard card{16 * DIR_MiB};
};

TEST_P(NameSpelling, BothAreListedAndEachOpensItsOwnBytes)
{
    const std::string dir = dir_of("open", 0);
    EXPECT_EQ(list_dir(vol(), dir.c_str()), (std::vector<std::string>{".", "..", name(0), name(1)}));
    for (int which = 0; which < 2; which++)
        EXPECT_EQ(read_whole(vol(), path(dir, which).c_str()), made_bytes(which)) << name(which);
}

TEST_P(NameSpelling, RemoveTakesOnlyTheNamedOne)
{
    for (int target = 0; target < 2; target++) {
        const std::string dir = dir_of("remove", target);
        const int other = 1 - target;
        ASSERT_EQ(fs_remove(vol(), path(dir, target).c_str()), FS_SUCCESS) << name(target);
        EXPECT_EQ(list_dir(vol(), dir.c_str()), (std::vector<std::string>{".", "..", name(other)}));
        EXPECT_EQ(read_whole(vol(), path(dir, other).c_str()), made_bytes(other)) << name(other);
    }
}

TEST_P(NameSpelling, RenameMovesOnlyTheNamedOne)
{
    for (int target = 0; target < 2; target++) {
        const std::string dir = dir_of("rename", target);
        const int other = 1 - target;
        const std::string moved = dir + "/moved";
        ASSERT_EQ(fs_rename(vol(), path(dir, target).c_str(), moved.c_str()), FS_SUCCESS) << name(target);
        EXPECT_EQ(sorted(list_dir(vol(), dir.c_str())), sorted({".", "..", "moved", name(other)}));
        EXPECT_EQ(read_whole(vol(), moved.c_str()), made_bytes(target));
        EXPECT_EQ(read_whole(vol(), path(dir, other).c_str()), made_bytes(other)) << name(other);
    }
}

TEST_P(NameSpelling, PutReplacesOnlyTheNamedOne)
{
    for (int target = 0; target < 2; target++) {
        const std::string dir = dir_of("put", target);
        const int other = 1 - target;
        MemorySource source{pattern_bytes(900, 9)};
        ASSERT_EQ(fs_put(vol(), path(dir, target).c_str(), 0, 0, uint32_t(source.data.size()), MemorySource::read,
                         &source, nullptr),
                  FS_SUCCESS)
            << name(target);
        EXPECT_EQ(list_dir(vol(), dir.c_str()), (std::vector<std::string>{".", "..", name(0), name(1)}));
        EXPECT_EQ(read_whole(vol(), path(dir, target).c_str()), source.data) << name(target);
        EXPECT_EQ(read_whole(vol(), path(dir, other).c_str()), made_bytes(other)) << name(other);
    }
}

// A new name that folds onto an entry is no new entry on this mount.
TEST_P(NameSpelling, AThirdSpellingIsNoNewName)
{
    const std::string dir = dir_of("open", 0);
    const std::string folded = dir + "/" + name(0) + "X";
    ASSERT_EQ(write_file(vol(), (dir + "/" + name(0) + "x").c_str(), 10, 3), FS_SUCCESS);
    EXPECT_EQ(fs_mkdir(vol(), folded.c_str()), FS_FILE_DUPLICATED);
    EXPECT_EQ(fs_rename(vol(), path(dir, 0).c_str(), folded.c_str()), FS_FILE_DUPLICATED);
    EXPECT_EQ(fs_rename(vol(), path(dir, 0).c_str(), path(dir, 1).c_str()), FS_FILE_DUPLICATED)
        << "the other spelling is another entry's";
    EXPECT_EQ(list_dir(vol(), dir.c_str()).size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(FoldAlike, NameSpelling, ::testing::ValuesIn(SPELLING_PAIRS));

// With only one entry, a spelling that matches it only ignoring case finds
// it on a case-ignoring mount and nothing where case counts.
TEST(NameSpellingFold, AnOtherSpellingFindsTheOnlyEntry)
{
    const struct {
        const char *made, *asked;
    } cases[] = {
        {"a.txt", "A.TXT"},
        {"\xCE\xB1\xCE\xB2.txt", "\xCE\x91\xCE\x92.TXT"}, // αβ.txt, ΑΒ.TXT
        {"\xD0\x96\xD0\xB0.txt", "\xD0\xB6\xD0\x90.txt"}, // Жа.txt, жА.txt
    };
    for (const auto &c : cases) {
        FormattedCard card(16 * DIR_MiB);
        ASSERT_EQ(card.mount(0), FS_SUCCESS);
        ASSERT_EQ(write_file(&card.vol, c.made, 321, 4), FS_SUCCESS);
        fs_dirent d;
        EXPECT_EQ(fs_stat(&card.vol, c.asked, &d), FS_FILE_NOT_FOUND) << c.asked;
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        ASSERT_EQ(card.mount(FS_MOUNT_NOCASE), FS_SUCCESS);
        EXPECT_EQ(read_whole(&card.vol, c.asked), pattern_bytes(321, 4)) << c.asked;
        EXPECT_EQ(fs_rename(&card.vol, c.asked, "renamed"), FS_SUCCESS) << c.asked;
        EXPECT_EQ(list_dir(&card.vol, ""), (std::vector<std::string>{"renamed"}));
    }
}

std::string times(const std::string &s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += s;
    return out;
}

const std::string EMOJI = "\xF0\x9F\x98\x80"; // two UTF-16 units

// Names by their length in UTF-16 units, the limit being 90.
struct LengthCase {
    const char *what;
    std::string name;
    fs_result made; // for every way of making it
};

void PrintTo(const LengthCase &c, std::ostream *os) { *os << c.what; }

class NameLength : public DirCard, public ::testing::WithParamInterface<LengthCase> {};

// Each way of giving a name makes it, or refuses it and leaves the
// directory as it was.
TEST_P(NameLength, EveryWayOfNamingHonoursTheLimit)
{
    const LengthCase &c = GetParam();
    for (const char *dir : {"create", "mkdir", "rename", "put"})
        ASSERT_EQ(fs_mkdir(vol(), dir), FS_SUCCESS);
    ASSERT_EQ(write_file(vol(), "rename/old", 50, 5), FS_SUCCESS);
    MemorySource source{pattern_bytes(60, 6)};
    const struct {
        const char *dir;
        fs_result got;
    } ways[] = {
        {"create", fs_create(vol(), ("create/" + c.name).c_str())},
        {"mkdir", fs_mkdir(vol(), ("mkdir/" + c.name).c_str())},
        {"rename", fs_rename(vol(), "rename/old", ("rename/" + c.name).c_str())},
        {"put", fs_put(vol(), ("put/" + c.name).c_str(), 0, 0, 60, MemorySource::read, &source, nullptr)},
    };
    for (const auto &w : ways) {
        EXPECT_EQ(w.got, c.made) << w.dir;
        const std::vector<std::string> before =
            std::string(w.dir) == "rename" ? std::vector<std::string>{".", "..", "old"} : std::vector<std::string>{".", ".."};
        std::vector<std::string> after{".", "..", c.name};
        if (c.made == FS_SUCCESS)
            EXPECT_EQ(list_dir(vol(), w.dir), after) << w.dir;
        else
            EXPECT_EQ(list_dir(vol(), w.dir), before) << w.dir;
    }
    remount();
    if (c.made == FS_SUCCESS) {
        EXPECT_EQ(read_whole(vol(), ("rename/" + c.name).c_str()), pattern_bytes(50, 5));
        EXPECT_EQ(read_whole(vol(), ("put/" + c.name).c_str()), source.data);
    } else {
        EXPECT_EQ(read_whole(vol(), "rename/old"), pattern_bytes(50, 5));
    }
}

const LengthCase LENGTH_CASES[] = {
    {"89 units", times("n", 89), FS_SUCCESS},
    {"90 units", times("n", 90), FS_SUCCESS},
    {"91 units", times("n", 91), FS_INVALID_NAME},
    {"88 units and a pair make 90", times("n", 88) + EMOJI, FS_SUCCESS},
    {"89 units and a pair make 91", times("n", 89) + EMOJI, FS_INVALID_NAME},
    {"90 three-byte characters", times("\xE8\xAA\x9E", 90), FS_SUCCESS},
    {"91 three-byte characters", times("\xE8\xAA\x9E", 91), FS_INVALID_NAME},
    {"forbidden characters", "bad|name", FS_INVALID_NAME},
};

INSTANTIATE_TEST_SUITE_P(Limit, NameLength, ::testing::ValuesIn(LENGTH_CASES));

// Two long names that agree in their first 90 units were one file when the
// second was shortened: it must be refused, the first left as it was.
class NameLimit : public DirCard {};

TEST_F(NameLimit, NamesSharingTheirFirstNinetyUnitsStayApart)
{
    const std::string first = times("n", 81) + "-january.", second = first + "txt";
    ASSERT_EQ(first.size(), 90u);
    ASSERT_EQ(write_file(vol(), first.c_str(), 400, 7), FS_SUCCESS);
    ASSERT_EQ(write_file(vol(), "other", 30, 8), FS_SUCCESS);
    MemorySource source{pattern_bytes(500, 9)};
    EXPECT_EQ(write_file(vol(), second.c_str(), 500, 9), FS_INVALID_NAME) << "create and write";
    EXPECT_EQ(fs_put(vol(), second.c_str(), 0, 0, 500, MemorySource::read, &source, nullptr), FS_INVALID_NAME);
    EXPECT_EQ(fs_mkdir(vol(), second.c_str()), FS_INVALID_NAME);
    EXPECT_EQ(fs_rename(vol(), "other", second.c_str()), FS_INVALID_NAME);
    EXPECT_EQ(fs_remove(vol(), second.c_str()), FS_INVALID_NAME);
    EXPECT_EQ(fs_mkdir(vol(), (second + "/x").c_str()), FS_INVALID_NAME) << "on the way";
    remount();
    EXPECT_EQ(list("").size(), 2u);
    EXPECT_EQ(read_whole(vol(), first.c_str()), pattern_bytes(400, 7));
    EXPECT_EQ(read_whole(vol(), "other"), pattern_bytes(30, 8));
}

} // namespace
