// Faults that the model-based random test (model_test.cpp) found, each in
// the fewest operations that showed it, kept as regressions once mended.
#include "fs/fs.h"
#include "support/file_bytes.h"
#include "support/image.h"
#include "support/peers.h"
#include "support/preformatted_card.h"
#include "support/volume_check.h"
#include "tools/check/volume_checker.h"
#include "support/sizes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

uint32_t length_of(fs_volume *vol, const char *path)
{
    fs_dirent d{};
    EXPECT_EQ(fs_stat(vol, path, &d), FS_SUCCESS) << path;
    return d.size;
}

// Growing a file by truncation showed in the new bytes what its groups
// held before (here a removed file's bytes); they read as zeros, by mtools
// too.
TEST(FoundFaults, TruncationGrowsAFileWithZeros)
{
    FormattedCard card(40 * MiB);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(write_file(&card.vol, "old", 8000, 1), FS_SUCCESS);
    ASSERT_EQ(fs_remove(&card.vol, "old"), FS_SUCCESS);
    ASSERT_EQ(write_file(&card.vol, "new", 100, 2), FS_SUCCESS);
    ASSERT_EQ(fs_truncate(&card.vol, "new", 10), FS_SUCCESS); // the tail of its group keeps old bytes
    ASSERT_EQ(fs_truncate(&card.vol, "new", 9000), FS_SUCCESS);
    std::vector<uint8_t> want(9000, 0);
    const std::vector<uint8_t> head = pattern_bytes(10, 2);
    std::copy(head.begin(), head.end(), want.begin());
    EXPECT_EQ(read_whole(&card.vol, "new"), want);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    const CommandResult peer = run_command("mtype -i " + shell_quote(card.img.path()) + " ::/new");
    EXPECT_TRUE(peer.output == std::string(want.begin(), want.end())) << "mtype reads other bytes";
}

// A file whose entry records length 0 but owns groups (emptied by a create,
// or an empty file on a card, which keeps its placeholder's groups) grew to
// its groups' length, stale bytes and all, when a handle that may write
// loaded it, or when a path walked through it as if it were a directory.
TEST(FoundFaults, AnEmptyFileThatOwnsGroupsStaysEmpty)
{
    FormattedCard card(16 * MiB);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(write_file(&card.vol, "f", 3000, 1), FS_SUCCESS);
    ASSERT_EQ(fs_create(&card.vol, "f"), FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    fs_file f;
    ASSERT_EQ(fs_open(&card.vol, "f", 0, &f), FS_SUCCESS);
    EXPECT_EQ(fs_seek(&f, 1), FS_INVALID_PARAM);
    EXPECT_EQ(fs_file_size(&f), 0u);
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    EXPECT_EQ(length_of(&card.vol, "f"), 0u);

    PreformattedCard preformatted;
    ASSERT_EQ(preformatted.made, FS_SUCCESS);
    ASSERT_EQ(preformatted.mount(), FS_SUCCESS);
    ASSERT_EQ(fs_create(&preformatted.vol, "SYSTEM/f"), FS_SUCCESS);
    ASSERT_EQ(preformatted.unmount(), FS_SUCCESS);
    ASSERT_EQ(preformatted.mount(), FS_SUCCESS);
    EXPECT_EQ(fs_remove(&preformatted.vol, "SYSTEM/f/x"), FS_NOT_DIR);
    EXPECT_EQ(length_of(&preformatted.vol, "SYSTEM/f"), 0u);
}

// A listing gave a file's length as it was when its directory was cached,
// not what a later write-back recorded.
TEST(FoundFaults, AListingGivesTheLengthAWriteRecorded)
{
    FormattedCard card(16 * MiB);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(fs_create(&card.vol, "f"), FS_SUCCESS);
    for (const uint32_t mode : {uint32_t(FS_OPEN_APPEND), uint32_t(FS_OPEN_CREATE)}) {
        fs_dir d;
        ASSERT_EQ(fs_opendir(&card.vol, "", FS_OPEN_READONLY, &d), FS_SUCCESS); // cached while the write runs
        const uint32_t length = mode == FS_OPEN_APPEND ? 100 : 40;
        ASSERT_EQ(write_file(&card.vol, "f", length, 1, mode), FS_SUCCESS);
        fs_dirent e;
        ASSERT_EQ(fs_readdir(&d, &e), FS_SUCCESS);
        EXPECT_EQ(e.size, length);
        ASSERT_EQ(fs_closedir(&d), FS_SUCCESS);
    }
}

// A walk through "." or ".." opened that entry as a directory of its own:
// ".." of a directory in the root names no groups, so a file made through it
// went into a new chain of the ".." entry; a file made through "." went into
// a second handle's cache that the directory's own never saw; and a move
// whose source path led through the moved entry failed after moving it.
TEST(FoundFaults, WalksThroughDotEntriesReachTheDirectoryTheyMean)
{
    FormattedCard card(40 * MiB);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(fs_mkdir(&card.vol, "d"), FS_SUCCESS);
    ASSERT_EQ(fs_mkdir(&card.vol, "d/e"), FS_SUCCESS);
    ASSERT_EQ(fs_create(&card.vol, "top"), FS_SUCCESS);
    fs_dirent e;
    EXPECT_EQ(fs_stat(&card.vol, "d/../top", &e), FS_SUCCESS);
    ASSERT_EQ(fs_create(&card.vol, "d/../y"), FS_SUCCESS);
    ASSERT_EQ(fs_create(&card.vol, "d/./x"), FS_SUCCESS);
    ASSERT_EQ(fs_create(&card.vol, "d/e/../../d/e/./z"), FS_SUCCESS);
    EXPECT_EQ(fs_stat(&card.vol, "..", &e), FS_FILE_NOT_FOUND) << "the root holds no dot entries";
    fs_dir listed;
    ASSERT_EQ(fs_opendir(&card.vol, "d/e/..", FS_OPEN_READONLY, &listed), FS_SUCCESS);
    std::vector<std::string> names;
    while (fs_readdir(&listed, &e) == FS_SUCCESS)
        names.push_back(e.long_name);
    ASSERT_EQ(fs_closedir(&listed), FS_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "e", "x"}));
    ASSERT_EQ(fs_mkdir(&card.vol, "m"), FS_SUCCESS);
    EXPECT_EQ(fs_rename(&card.vol, "m/../m", "d/m"), FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    const CheckReport report = check_volume(card.img.path(), 0);
    EXPECT_TRUE(report.read && report.findings.empty()) << check_findings_text(report);
    const CommandResult peer = run_command("mdir -/ -b -i " + shell_quote(card.img.path()) + " ::/");
    for (const char *path : {"::/y", "::/d/x", "::/d/e/z", "::/d/m/"})
        EXPECT_NE(peer.output.find(std::string(path) + "\n"), std::string::npos) << path << " in\n" << peer.output;
}

// Moving a file into another directory on a card kept in the new
// directory's cache the record of the placeholder it took: the moved file
// was neither listed nor found, and the next file made there took its
// entry and groups.
TEST(FoundFaults, AFileMovedOnACardIsFoundWhereItWent)
{
    PreformattedCard card;
    ASSERT_EQ(card.made, FS_SUCCESS);
    // A second directory with one placeholder, made the factory's way.
    ASSERT_EQ(card.mount(FS_MOUNT_FIXED_SETS), FS_SUCCESS);
    ASSERT_EQ(fs_mkdir(&card.vol, "DATA"), FS_SUCCESS);
    ASSERT_EQ(write_file(&card.vol, "DATA/P", 4096, 1), FS_SUCCESS);
    ASSERT_EQ(fs_retire(&card.vol, "DATA/P"), FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(write_file(&card.vol, "DATA/file", 1000, 2), FS_SUCCESS);
    ASSERT_EQ(fs_rename(&card.vol, "DATA/file", "SYSTEM/moved"), FS_SUCCESS);
    EXPECT_EQ(length_of(&card.vol, "SYSTEM/moved"), 1000u);
    ASSERT_EQ(fs_create(&card.vol, "SYSTEM/next"), FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    EXPECT_EQ(read_whole(&card.vol, "SYSTEM/moved"), pattern_bytes(1000, 2));
    EXPECT_EQ(length_of(&card.vol, "SYSTEM/next"), 0u);
}

// A copy whose destination walked through its own source ("f" to "f/x")
// opened the file a second time while the copy read it, and both records
// were parked: the stale one, ended last at unmount, wrote its old first
// cluster and length back over a later truncation.
TEST(FoundFaults, NoStaleRecordWritesBackOverALaterChange)
{
    FormattedCard card(40 * MiB);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(fs_create(&card.vol, "f"), FS_SUCCESS);
    EXPECT_EQ(fs_copy(&card.vol, "f", "f/x"), FS_NOT_DIR);
    // Two handles on one file, closed one after the other.
    fs_file a, b;
    ASSERT_EQ(fs_open(&card.vol, "g", FS_OPEN_CREATE, &a), FS_SUCCESS);
    ASSERT_EQ(fs_open(&card.vol, "g", FS_OPEN_READONLY, &b), FS_SUCCESS);
    const std::vector<uint8_t> bytes = pattern_bytes(5000, 3);
    ASSERT_EQ(fs_write(&a, bytes.data(), uint32_t(bytes.size())), FS_SUCCESS);
    ASSERT_EQ(fs_close(&a), FS_SUCCESS);
    ASSERT_EQ(fs_close(&b), FS_SUCCESS);
    ASSERT_EQ(fs_truncate(&card.vol, "f", 7000), FS_SUCCESS);
    ASSERT_EQ(fs_truncate(&card.vol, "g", 6000), FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    const CheckReport report = check_volume(card.img.path(), 0);
    EXPECT_TRUE(report.read && report.findings.empty()) << check_findings_text(report);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    EXPECT_EQ(length_of(&card.vol, "f"), 7000u);
    EXPECT_EQ(length_of(&card.vol, "g"), 6000u);
    std::vector<uint8_t> want(6000, 0);
    std::copy(bytes.begin(), bytes.end(), want.begin());
    EXPECT_EQ(read_whole(&card.vol, "g"), want);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    EXPECT_TRUE(run_command("mtype -i " + shell_quote(card.img.path()) + " ::/g").output ==
                std::string(want.begin(), want.end()))
        << "mtype reads other bytes";
}

// On a card with no spare placeholder a put rewrites the file in place; a
// length its groups cannot hold was refused only after the truncation had
// emptied the file.
TEST(FoundFaults, CardPutTooLongForTheFileInPlaceKeepsIt)
{
    PreformattedCardParams p;
    p.placeholders = 1;
    p.groups_each = 2;
    PreformattedCard card(p);
    ASSERT_EQ(card.made, FS_SUCCESS);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(write_file(&card.vol, "SYSTEM/f", 1000, 1), FS_SUCCESS);
    MemorySource source{pattern_bytes(3 * card.vol.bytes_per_group, 2)};
    bool in_place = false;
    EXPECT_EQ(fs_put(&card.vol, "SYSTEM/f", 0, 0, uint32_t(source.data.size()), MemorySource::read, &source, &in_place),
              FS_NOSPACE);
    fs_dirent e;
    ASSERT_EQ(fs_stat(&card.vol, "SYSTEM/f", &e), FS_SUCCESS);
    EXPECT_EQ(e.size, 1000u) << "the file as it was";
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
}

// Renaming in place to a shorter name kept the old set's count of used
// slots (3) as the new set's size: a set that is no power of two and does
// not start on a multiple of its size.
TEST(FoundFaults, RenameToAShorterNameKeepsSetsAligned)
{
    FormattedCard card(40 * MiB); // enough 512-byte clusters for mtools to read FAT32
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(fs_create(&card.vol, "abcdefghijklmn"), FS_SUCCESS); // 14 characters: 2 long-name slots
    ASSERT_EQ(fs_create(&card.vol, "next"), FS_SUCCESS);
    ASSERT_EQ(fs_rename(&card.vol, "abcdefghijklmn", "abc"), FS_SUCCESS);
    fs_dirent e;
    EXPECT_EQ(fs_stat(&card.vol, "abc", &e), FS_SUCCESS);
    EXPECT_EQ(fs_stat(&card.vol, "next", &e), FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    const CheckReport report = check_volume(card.img.path(), 0);
    EXPECT_TRUE(report.read && report.findings.empty()) << check_findings_text(report);
    const CommandResult peer = run_command("mdir -b -i " + shell_quote(card.img.path()) + " ::/");
    EXPECT_NE(peer.output.find("::/abc"), std::string::npos) << peer.output;
    EXPECT_NE(peer.output.find("::/next"), std::string::npos) << peer.output;
}

} // namespace
