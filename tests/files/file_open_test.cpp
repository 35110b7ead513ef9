// Opening a handle on an entry: what is refused, how read-only is decided,
// the root, and the lazy chain load with the length it settles on.
#include "file_fixture.h"

#include "fs/files/short_entry.h"
#include "fs/volume/fat.h"
#include "fs/volume/journal.h"

namespace {

// The tests separate what an open settles at once from what it leaves for later. The slot, the
// mount state and the read-only rules are decided in the open itself; the group chain is first
// followed by a later read, seek or close, except in create mode, where the open loads it. Bad
// input is prepared in two ways: through the journal on a mounted volume, or directly in the image
// between an unmount and the next mount. A failed open must leave the handle closed, and the user
// count shows whether it kept a place.
class FileOpen : public FileCard {};

// Rewrites the short entry at e through the journal, as directory code would.
void edit_entry(fs_volume *vol, const RootEntry &e, void (*edit)(uint8_t *slot))
{
    uint8_t slot[SLOT_SIZE];
    // The whole slot is read, edited and written back, so the fields that edit does not touch keep
    // their values. A failed assertion leaves only this function; the calling test goes on.
    ASSERT_EQ(fat_read_data(vol, e.cluster, e.offset, slot, SLOT_SIZE), SLOT_SIZE);
    edit(slot);
    ASSERT_EQ(fat_write_journaled(vol, e.cluster, e.offset, slot, SLOT_SIZE), FS_SUCCESS);
}

TEST_F(FileOpen, SlotsThatHoldNoEntryAreRefused)
{
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*edit)(uint8_t *slot);
    };
    const Case cases[] = {
        {"deleted slot", [](uint8_t *s) { s[0] = SLOT_FREE; }},
        {"end of directory", [](uint8_t *s) { s[0] = SLOT_END; }},
        {"long-name slot", [](uint8_t *s) { s[SLOT_ATTR_OFFSET] = ATTR_LONG_NAME; }},
    };
    mount();
    for (const Case &c : cases) {
        // Each slot begins as a valid file, so the one edited byte is the only reason for the
        // refusal.
        RootEntry e = make(c.what, 1, 10);
        edit_entry(vol(), e, c.edit);
        fs_file f;
        EXPECT_EQ(open(&f, e, 0), FS_INVALID_PARAM) << c.what;
        EXPECT_FALSE(fs_file_is_open(&f)) << c.what;
        // The handle must not keep the volume either, and the count after the loop shows that the
        // refused opens kept no place.
        EXPECT_EQ(f.volume, nullptr) << c.what;
    }
    EXPECT_EQ(vol()->users.load(), 0);
}

TEST_F(FileOpen, NoVolumeOrAnUnmountedOne)
{
    fs_file f;
    // Cluster 2 and offset 0 need not name an entry, since both calls are refused before a slot
    // could be read. The card is formatted at this point, but mount() has not been called.
    EXPECT_EQ(file_open_entry(&f, nullptr, 2, 0, 0), FS_INVALID_PARAM);
    EXPECT_EQ(file_open_entry(&f, vol(), 2, 0, 0), FS_NOT_MOUNTED);
    EXPECT_FALSE(fs_file_is_open(&f));
}

TEST_F(FileOpen, ReadOnlyFromModeVolumeAndAttribute)
{
    struct Case {
        uint32_t mount_flags;
        uint8_t attr;
        uint32_t mode;
        bool read_only;
    };
    // The ignore flag cancels the attribute and nothing else: read-only asked for by the mode (row
    // five) or by the mount (row seven) still holds.
    const Case cases[] = {
        {0, ATTR_ARCHIVE, 0, false},
        {0, ATTR_ARCHIVE, FS_OPEN_READONLY, true},
        {0, ATTR_ARCHIVE | ATTR_READONLY, 0, true},
        {FS_MOUNT_IGNORE_RDONLY_ATTR, ATTR_ARCHIVE | ATTR_READONLY, 0, false},
        {FS_MOUNT_IGNORE_RDONLY_ATTR, ATTR_ARCHIVE | ATTR_READONLY, FS_OPEN_READONLY, true},
        {FS_MOUNT_READONLY, ATTR_ARCHIVE, 0, true},
        {FS_MOUNT_READONLY | FS_MOUNT_IGNORE_RDONLY_ATTR, ATTR_ARCHIVE, 0, true},
    };
    // Both files are made on a writable mount, before the rows remount with flags that may forbid
    // writing.
    mount();
    RootEntry plain = make("plain.bin", 1, 10);
    RootEntry locked = make("locked.bin", 1, 10, ATTR_ARCHIVE | ATTR_READONLY);
    for (const Case &c : cases) {
        remount(c.mount_flags);
        const RootEntry &e = (c.attr & ATTR_READONLY) ? locked : plain;
        fs_file f;
        ASSERT_EQ(open(&f, e, c.mode), FS_SUCCESS);
        EXPECT_EQ(fs_file_is_readonly(&f), c.read_only)
            << "flags " << c.mount_flags << " attr " << int(c.attr) << " mode " << c.mode;
        // The attribute is reported as recorded, even on a mount that ignores it when it decides
        // about writing.
        EXPECT_EQ(fs_file_attr(&f), c.attr);
        EXPECT_EQ(fs_close(&f), FS_SUCCESS);
    }
}

TEST_F(FileOpen, ATakenBackRecordDecidesReadOnlyByTheNewMode)
{
    mount();
    RootEntry e = make("plain.bin", 1, 10);
    // The order has changes in both directions and read-only twice in a row, so a record that kept
    // the answer of its previous open would fail at the next change.
    const uint32_t modes[] = {0, FS_OPEN_READONLY, 0, FS_OPEN_READONLY, FS_OPEN_READONLY, 0};
    for (uint32_t mode : modes) {
        fs_file f;
        ASSERT_EQ(open(&f, e, mode), FS_SUCCESS);
        EXPECT_EQ(fs_file_is_readonly(&f), mode == FS_OPEN_READONLY);
        EXPECT_EQ(fs_close(&f), FS_SUCCESS);
    }
    EXPECT_EQ(vol()->users.load(), 1) << "one record, parked and taken back in turn";
}

TEST_F(FileOpen, RootIsADirectoryAsLongAsItsGroups)
{
    mount();
    fs_file root;
    // Cluster 0 with offset 0 stands for the root, which has no entry of its own to read a length
    // or an attribute from.
    ASSERT_EQ(file_open_entry(&root, vol(), 0, 0, 0), FS_SUCCESS);
    EXPECT_EQ(fs_file_attr(&root), ATTR_DIRECTORY);
    EXPECT_TRUE(root.is_dir);
    EXPECT_FALSE(fs_file_is_readonly(&root));
    EXPECT_EQ(fs_file_size(&root), 0u) << "no length before the chain is loaded";
    EXPECT_FALSE(fs_eof(&root)) << "not at the end while the chain is not loaded";
    // Even a seek to 0 loads the chain. Only then is the length known, as the number of groups
    // times their size: here 1 * 4096.
    EXPECT_EQ(fs_seek(&root, 0), FS_SUCCESS);
    EXPECT_EQ(fs_file_size(&root), group());
    EXPECT_EQ(root.groups.count, 1u);
    EXPECT_EQ(root.groups.items[0], vol()->info.root_cluster);
    EXPECT_FALSE(root.dirty) << "a directory's length is never written";
    EXPECT_EQ(fs_close(&root), FS_SUCCESS);
}

// An emptied file keeps its groups, and they hold the old bytes: a handle
// that may write reads it as empty too, and its close changes nothing.
TEST_F(FileOpen, EntryWithLengthZeroButAGroupStaysEmpty)
{
    mount();
    RootEntry e = make("zero.bin", 1, 0);
    fs_file f;
    ASSERT_EQ(open(&f, e, 0), FS_SUCCESS);
    // The buffer is larger than the file's single group, so a read bounded by the chain instead of
    // the recorded length would return old bytes here.
    std::vector<uint8_t> buf(2 * group());
    uint32_t got = 7;
    EXPECT_EQ(fs_read(&f, buf.data(), uint32_t(buf.size()), &got), FS_EOF);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(fs_file_size(&f), 0u);
    EXPECT_FALSE(f.dirty);
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    EXPECT_EQ(on_card(e), (EntryFields{e.first_cluster, 0u}));
}

// A handle that only reads (asked for, or on a read-only mount) reads an
// empty file as empty, never writes, and closes cleanly: an empty firmware
// file left by a cut install reads as what it is.
TEST_F(FileOpen, AReadOnlyHandleReadsTheRecordedLengthAndNeverWrites)
{
    for (const uint32_t flags : {0u, uint32_t(FS_MOUNT_READONLY)}) {
        // Each round gets a new card and a writable mount, because the entry has to be made before
        // the remount may forbid writing.
        card.reset(new FormattedCard(16 * MiB));
        mount();
        RootEntry e = make("zero.bin", 1, 0);
        remount(flags);
        fs_file f;
        ASSERT_EQ(open(&f, e, FS_OPEN_READONLY), FS_SUCCESS);
        std::vector<uint8_t> buf(group());
        uint32_t got = 1;
        EXPECT_EQ(fs_read(&f, buf.data(), uint32_t(buf.size()), &got), FS_EOF) << flags;
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(fs_file_size(&f), 0u);
        EXPECT_FALSE(f.dirty);
        EXPECT_EQ(fs_close(&f), FS_SUCCESS) << flags;
        ASSERT_EQ(card->unmount(), FS_SUCCESS);
        EXPECT_EQ(on_card(e), (EntryFields{e.first_cluster, 0}));
    }
}

TEST_F(FileOpen, CreateModeOverAFileTruncatesItButKeepsItsGroups)
{
    mount();
    RootEntry e = make("firmware.brn", 2, 5000);
    const uint32_t free_before = free_clusters();
    fs_file f;
    ASSERT_EQ(open(&f, e, FS_OPEN_CREATE), FS_SUCCESS);
    EXPECT_EQ(fs_file_size(&f), 0u);
    // The length 0 exists only in the handle so far and still has to reach the entry, which is
    // what dirty records.
    EXPECT_TRUE(f.dirty);
    std::vector<uint8_t> data = pattern_bytes(100, 41);
    ASSERT_EQ(fs_write(&f, data.data(), 100), FS_SUCCESS);
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    // These checks read the image with no unmount before them: although the record is only parked,
    // the close must already have written both data and entry.
    EXPECT_EQ(on_card(e), (EntryFields{e.first_cluster, 100}));
    EXPECT_EQ(chain(e.first_cluster).size(), 2u) << "parking frees no group";
    EXPECT_EQ(free_clusters(), free_before);
    EXPECT_EQ(data_on_card(e.first_cluster, 100), data);
}

TEST_F(FileOpen, DamagedChainsGiveTheirCodes)
{
    struct Case {
        const char *what;
        uint32_t groups;
        // Cluster (relative to the first) whose entry is replaced, and the
        // value (relative to the first, or absolute when relative is false).
        uint32_t at;
        uint32_t value;
        bool relative;
        fs_result result;
    };
    const uint32_t cpg = 8; // default geometry
    // With 8 clusters per group, two groups are clusters 0 to 15 counted from the first. Row one
    // makes cluster 15 point back to 0, and row two does the same with cluster 7 of a single
    // group. Row three sends cluster 3 to 5 instead of 4, and row four puts 0, a free entry, where
    // cluster 7 should lead to 8.
    const Case cases[] = {
        {"last group links back to the first", 2, 2 * cpg - 1, 0, true, FS_INVALID_FS_FORMAT},
        {"a group links to itself", 1, cpg - 1, 0, true, FS_INVALID_FS_FORMAT},
        {"a link inside a group skips a cluster", 2, 3, 5, true, FS_NON_GROUPED_CLUSTER},
        {"a group ends in a free entry", 2, cpg - 1, 0, false, FS_DEVICE},
    };
    for (const Case &c : cases) {
        card.reset(new FormattedCard(16 * MiB));
        mount();
        RootEntry e = make("damaged.bin", c.groups, 10);
        ASSERT_EQ(card->unmount(), FS_SUCCESS);
        // The table is changed while the volume is unmounted, so the next mount cannot work from a
        // copy cached before the damage.
        card_set_entry_all(img(), geo(), e.first_cluster + c.at, c.relative ? e.first_cluster + c.value : c.value);
        mount();

        fs_file f;
        ASSERT_EQ(open(&f, e, 0), FS_SUCCESS) << c.what << ": the chain is loaded lazily";
        uint8_t byte;
        // The first read is what meets the damage. It must return the code of that damage and
        // leave the position where it was.
        EXPECT_EQ(fs_read(&f, &byte, 1, nullptr), c.result) << c.what;
        EXPECT_EQ(fs_tell(&f), 0u) << c.what;
        EXPECT_EQ(fs_close(&f), c.result) << c.what << ": the final close fails as well";
        // Truncating needs the group list, so the failure comes from the open itself. It must
        // leave neither an open handle nor a counted user.
        EXPECT_EQ(open(&f, e, FS_OPEN_CREATE), c.result) << c.what << ": create loads at once";
        EXPECT_FALSE(fs_file_is_open(&f));
        EXPECT_EQ(vol()->users.load(), 0) << c.what;
    }
}

} // namespace
