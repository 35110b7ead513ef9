// Changing a file's length: growth takes groups and gives the entry its first
// cluster, shrinking frees the groups past the new length, and a file may
// hold more groups than one scratch-pool block lists.
#include "file_fixture.h"

namespace {

// The image has to hold a file of 2100 groups beside a chain of 2049. Tests that run a table of
// cases replace the card with a new 16 MiB one for each case.
class FileSize : public FileCard {
protected:
    FileSize() : FileCard(40 * MiB) {}
    // Turns a number of groups into the clusters by which the free count should change.
    uint32_t cpg() const { return geo().clusters_per_group; }
};

TEST_F(FileSize, GrowthGivesTheEntryItsFirstClusterThroughTheJournalAtOnce)
{
    struct Case {
        uint32_t flags;
        bool entry_owns_before_close; // without the journal it waits for the write-back
    };
    const Case cases[] = {{0, true}, {FS_MOUNT_NO_JOURNAL, false}};
    for (const Case &c : cases) {
        card.reset(new FormattedCard(16 * MiB));
        mount(c.flags);
        RootEntry e = make("grow.bin");
        const uint32_t free_before = free_clusters();
        fs_file f;
        ASSERT_EQ(open(&f, e, 0), FS_SUCCESS);
        // Five bytes short of three groups, so that the count must round up to 3 and the recorded
        // length cannot be mistaken for the groups' capacity.
        const uint32_t length = 3 * group() - 5;
        ASSERT_EQ(fs_ftruncate(&f, length), FS_SUCCESS);
        ASSERT_EQ(f.groups.count, 3u);
        // Taken from the handle, because without the journal the entry on the card does not name
        // this cluster yet.
        const uint32_t first = f.groups.items[0];
        EXPECT_EQ(fs_file_size(&f), length);
        EXPECT_EQ(free_clusters(), free_before - 3 * cpg()) << "flags " << c.flags;
        EXPECT_EQ(chain(first).size(), 3u);
        // The length on the card is still 0 in both cases; only the first cluster may arrive
        // before the close.
        EXPECT_EQ(on_card(e), (EntryFields{c.entry_owns_before_close ? first : 0, 0})) << "flags " << c.flags;
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
        ASSERT_EQ(card->unmount(), FS_SUCCESS);
        EXPECT_EQ(on_card(e), (EntryFields{first, length})) << "flags " << c.flags;
        EXPECT_TRUE(card_consistent(img()));
    }
}

TEST_F(FileSize, ShrinkingFreesTheGroupsPastTheNewLength)
{
    struct Case {
        // Counting in half groups puts lengths on and between group boundaries: 7 is three and a
        // half groups and keeps 4, 4 plus one byte keeps 3, and exactly 4 keeps 2.
        uint32_t length_in_groups_x2; // new length = this * group / 2, plus extra
        uint32_t extra;
        uint32_t kept;
    };
    // From a file of 4 whole groups.
    const Case cases[] = {
        {8, 0, 4}, {7, 0, 4}, {4, 1, 3}, {4, 0, 2}, {0, 1, 1}, {0, 0, 0},
    };
    for (const Case &c : cases) {
        card.reset(new FormattedCard(16 * MiB));
        mount();
        const uint32_t old_length = 4 * group();
        RootEntry e = make("shrink.bin", 4, old_length);
        const std::vector<uint8_t> data = pattern_bytes(old_length, 5);
        fs_file f;
        ASSERT_EQ(open(&f, e, 0), FS_SUCCESS);
        ASSERT_EQ(fs_write(&f, data.data(), old_length), FS_SUCCESS);
        ASSERT_EQ(fs_flush(&f), FS_SUCCESS);
        // Counted after the write, so the difference below comes from the truncation alone.
        const uint32_t free_before = free_clusters();

        const uint32_t length = c.length_in_groups_x2 * group() / 2 + c.extra;
        ASSERT_EQ(fs_ftruncate(&f, length), FS_SUCCESS) << length;
        EXPECT_EQ(fs_file_size(&f), length);
        EXPECT_EQ(f.groups.count, c.kept) << length;
        EXPECT_EQ(free_clusters(), free_before + (4 - c.kept) * cpg()) << length;
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
        ASSERT_EQ(card->unmount(), FS_SUCCESS);

        const EntryFields after = on_card(e);
        // At length 0 no group is kept and the entry must give up its first cluster too, or it
        // would still point at freed clusters.
        EXPECT_EQ(after, (EntryFields{c.kept ? e.first_cluster : 0, length})) << length;
        EXPECT_EQ(chain(after.first_cluster).size(), c.kept) << length;
        EXPECT_EQ(data_on_card(after.first_cluster, length), std::vector<uint8_t>(data.begin(), data.begin() + length));
        EXPECT_TRUE(card_consistent(img())) << length;
    }
}

TEST_F(FileSize, ReserveTakesGroupsWithoutChangingTheLength)
{
    mount();
    RootEntry e = make("reserve.bin", 1, 10);
    fs_file f;
    ASSERT_EQ(open(&f, e, 0), FS_SUCCESS);
    // One byte past two groups needs a third, so the single group the entry owns grows to 3.
    ASSERT_EQ(file_reserve(&f, 2 * group() + 1), FS_SUCCESS);
    EXPECT_EQ(f.groups.count, 3u);
    EXPECT_EQ(fs_file_size(&f), 10u);
    uint32_t cluster = 0, offset = 0;
    // Locating goes by the groups owned, not by the length of 10: byte 2 * group + 7 is byte 7 of
    // the third group, item 2.
    EXPECT_TRUE(file_locate(&f, 2 * group() + 7, &cluster, &offset));
    EXPECT_EQ(cluster, f.groups.items[2]);
    EXPECT_EQ(offset, 7u);
    EXPECT_FALSE(file_locate(&f, 3 * group(), &cluster, &offset)) << "beyond the last group";
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
}

// Past 2048 groups (one scratch-pool block of the group list) a file still
// grows, writes and reads at its end, shrinks, and opens again.
TEST_F(FileSize, AFileMayHoldMoreThan2048Groups)
{
    mount();
    RootEntry e = make("long.bin");
    fs_file f;
    ASSERT_EQ(open(&f, e, 0), FS_SUCCESS);
    const uint32_t length = 3000 * group();
    ASSERT_EQ(fs_ftruncate(&f, length), FS_SUCCESS);
    // The last byte lies in group 3000, well past the first block of the list, and writing it must
    // not change the length.
    ASSERT_EQ(fs_seek(&f, length - 1), FS_SUCCESS);
    uint8_t byte = 0x5A;
    ASSERT_EQ(fs_write(&f, &byte, 1), FS_SUCCESS);
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);

    ASSERT_EQ(open(&f, e, 0), FS_SUCCESS);
    EXPECT_EQ(fs_file_size(&f), length);
    ASSERT_EQ(fs_seek(&f, length - 1), FS_SUCCESS);
    // Cleared so that 0x5A can only come from the read.
    byte = 0;
    uint32_t got = 0;
    ASSERT_EQ(fs_read(&f, &byte, 1, &got), FS_SUCCESS);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, 0x5A);
    const uint32_t free_before = free_clusters();
    // 2100 is still above 2048, so the shortened list continues to need more than one block; 3000
    // - 2100 gives the 900 groups freed.
    ASSERT_EQ(fs_ftruncate(&f, 2100 * group()), FS_SUCCESS);
    EXPECT_EQ(free_clusters(), free_before + 900 * cpg());
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);

    // A chain of 2049 groups made behind the library's back reads to its end.
    RootEntry longer = make("longer.bin", 2049, 2049 * group());
    ASSERT_EQ(open(&f, longer, 0), FS_SUCCESS);
    // 2049 is the smallest count that overflows one block, and this byte is in the one group
    // beyond it.
    ASSERT_EQ(fs_seek(&f, 2049 * group() - 1), FS_SUCCESS);
    EXPECT_EQ(fs_read(&f, &byte, 1, &got), FS_SUCCESS);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(fs_close(&f), FS_SUCCESS);
}

TEST_F(FileSize, TouchMarksTheEntryForWriteBack)
{
    mount();
    // The entry owns a group so that there is a chain for the touch to load.
    RootEntry e = make("touch.bin", 1, 10);
    fs_file f;
    ASSERT_EQ(open(&f, e, 0), FS_SUCCESS);
    EXPECT_FALSE(f.dirty);
    EXPECT_EQ(file_touch(&f), FS_SUCCESS);
    EXPECT_TRUE(f.dirty);
    EXPECT_EQ(f.pending_first, 0u) << "touch loads the chain";
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
}

} // namespace
