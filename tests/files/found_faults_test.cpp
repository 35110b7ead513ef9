// Faults that the model-based random test (model_test.cpp) found, each in
// the fewest operations that showed it, kept as regressions once mended.
#include "fs/fs.h"
#include "support/file_bytes.h"
#include "support/image.h"
#include "support/peers.h"
#include "support/preformatted_card.h"
#include "support/volume_check.h"
#include "tools/check/volume_checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t MiB = 1024 * 1024;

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
