// Directory updates on normal volumes: where sets go, growth, removal,
// renames in place and by relocation, and moves between directories.
#include "dir_fixture.h"

#include "fs/files/dir.h"
#include "fs/files/dir_update.h"
#include "fs/files/short_entry.h"

namespace {

// Runs directory changes through the file system's calls on a mounted test volume, then checks
// both what the calls report and the raw slots on the card image. A typical test sets up
// directories, notes clusters, offsets or the free count, makes its change, remounts so that later
// answers come from the card, and compares. The helpers write, read and stat whole files through
// the volume, while dir_slots and img() show the bytes underneath. Order matters: positions that a
// removal or move makes unreachable are saved beforehand, and the image is edited directly while
// the volume is unmounted.
class DirUpdate : public DirCard {
protected:
    // An ASSERT_ failure returns from this helper alone, not from the calling test, so the test
    // runs on and may report follow-up failures.
    void write_file(const char *path, const std::vector<uint8_t> &data)
    {
        fs_file f;
        ASSERT_EQ(fs_open(vol(), path, FS_OPEN_CREATE, &f), FS_SUCCESS) << path;
        ASSERT_EQ(fs_write(&f, data.data(), uint32_t(data.size())), FS_SUCCESS);
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    }
    // Uses EXPECT_ because gtest's fatal ASSERT_ macros return without a value and so do not
    // compile in a function that returns one.
    std::vector<uint8_t> read_file(const char *path)
    {
        fs_file f;
        EXPECT_EQ(fs_open(vol(), path, FS_OPEN_READONLY, &f), FS_SUCCESS) << path;
        // One byte more than the file size is requested, so a file that yields too much data shows
        // up as a longer result. That over-long request is why FS_EOF counts as success below, and
        // got trims the buffer to what really arrived.
        std::vector<uint8_t> out(fs_file_size(&f) + 1);
        uint32_t got = 0;
        fs_result r = fs_read(&f, out.data(), uint32_t(out.size()), &got);
        EXPECT_TRUE(r == FS_SUCCESS || r == FS_EOF);
        out.resize(got);
        fs_close(&f);
        return out;
    }
    fs_dirent stat(const char *path)
    {
        // Zeroed first, so a failed fs_stat hands the caller zeros instead of indeterminate
        // fields.
        fs_dirent d{};
        EXPECT_EQ(fs_stat(vol(), path, &d), FS_SUCCESS) << path;
        return d;
    }
};

TEST_F(DirUpdate, FiveCharacterNameGoesToOffset64OfNewSubdirectory)
{
    ASSERT_EQ(fs_mkdir(vol(), "sub"), FS_SUCCESS);
    const uint32_t sub = dir_first_cluster("sub");
    fs_dir d;
    ASSERT_EQ(fs_opendir(vol(), "sub", 0, &d), FS_SUCCESS);
    fs_dirent e;
    // Reads ".", ".." and the end, which leaves the open listing at its end before the entry is
    // created. The later fs_readdir can then show that the same handle goes on to the new record.
    ASSERT_EQ(fs_readdir(&d, &e), FS_SUCCESS);
    ASSERT_EQ(fs_readdir(&d, &e), FS_SUCCESS);
    ASSERT_EQ(fs_readdir(&d, &e), FS_EOF);
    fs_dirent made;
    ASSERT_EQ(dir_create(&d, "abcde", 0, 0, &made), FS_SUCCESS);
    // "." and ".." take slots 0 and 1, so the next free byte is 2 * 32 = 64. Five characters fit
    // one long-name slot, which with the short entry makes a 2-slot set at slots 2 and 3.
    EXPECT_EQ(made.set_offset, 64u);
    EXPECT_EQ(made.attr, ATTR_ARCHIVE);
    // The cache gained the record at its end: the listing goes on to it.
    ASSERT_EQ(fs_readdir(&d, &e), FS_SUCCESS);
    EXPECT_STREQ(e.long_name, "abcde");
    EXPECT_EQ(fs_readdir(&d, &e), FS_EOF);
    ASSERT_EQ(fs_closedir(&d), FS_SUCCESS);
    remount();

    std::vector<uint8_t> s = dir_slots(sub, 0, 9);
    EXPECT_EQ(std::string(s.begin(), s.begin() + 11), ".          ");
    EXPECT_EQ(std::string(s.begin() + 32, s.begin() + 43), "..         ");
    // "." holds the directory's own first cluster; ".." holds the parent's, written as 0 when the
    // parent is the root.
    EXPECT_EQ(first_cluster({s.begin(), s.begin() + 32}), sub);
    EXPECT_EQ(first_cluster({s.begin() + 32, s.begin() + 64}), 0u) << "'..' of a directory in the root";
    // Ordinal 1 with the 0x40 bit that marks the highest long-name slot of a set.
    EXPECT_EQ(s[64], 0x41);
    EXPECT_EQ(s[64 + SLOT_ATTR_OFFSET], ATTR_LONG_NAME);
    EXPECT_EQ(s[96 + SLOT_ATTR_OFFSET], ATTR_ARCHIVE);
    // Slots 4 to 7 fill up the 256-byte block that the new set starts in. They are marked free
    // rather than end, so the end mark first appears at slot 8.
    for (uint32_t i = 4; i < 8; i++)
        EXPECT_EQ(s[i * 32], SLOT_FREE) << "slot " << i;
    EXPECT_EQ(s[8 * 32], SLOT_END);
    EXPECT_TRUE(card_consistent(img()));
}

TEST_F(DirUpdate, FullDirectoryGrowsByOneZeroFilledGroup)
{
    ASSERT_EQ(fs_mkdir(vol(), "g"), FS_SUCCESS);
    const uint32_t runs = group() / 64; // 2-slot runs in the first group; "." and ".." take one
    // Starts at 1 because "." and ".." hold run 0. Each short name takes one 64-byte run, so the
    // loop leaves the first group exactly full and the next create has to grow the directory.
    for (uint32_t i = 1; i < runs; i++)
        ASSERT_EQ(fs_create(vol(), ("g/f" + std::to_string(i)).c_str()), FS_SUCCESS) << i;
    const uint32_t free_before = free_clusters();
    fs_dirent d;
    ASSERT_EQ(fs_lookup(vol(), "g/last", 0, FS_OPEN_CREATE, &d), FS_SUCCESS);
    // An offset equal to the group size is the first byte of the second group.
    EXPECT_EQ(d.set_offset, group());
    EXPECT_EQ(free_before - free_clusters(), geo().clusters_per_group);
    remount();
    // The two dot entries, runs - 1 files from the loop and "last" add up to runs + 2.
    EXPECT_EQ(list("g").size(), size_t(runs + 2));
    EXPECT_EQ(stat("g/last").set_offset, group());
    // The new group: the set, the rest of its block marked free, zeros after.
    const std::vector<uint8_t> grown = img().read(geo().group_pos(d.entry_cluster), group());
    EXPECT_EQ(grown[0], 0x41);
    for (uint32_t i = 2; i < 8; i++)
        EXPECT_EQ(grown[i * 32], SLOT_FREE);
    EXPECT_EQ(std::vector<uint8_t>(grown.begin() + 256, grown.end()), std::vector<uint8_t>(group() - 256, 0));
    EXPECT_TRUE(card_consistent(img()));
}

// Fills a directory to a length with slots in use that no load caches
// (long-name slots without a set), so only their room counts.
void fill_directory(fs_volume *vol, const char *path, uint32_t length)
{
    fs_dir d;
    ASSERT_EQ(fs_opendir(vol, path, 0, &d), FS_SUCCESS);
    ASSERT_EQ(fs_ftruncate(&d.file, length), FS_SUCCESS);
    std::vector<uint8_t> slots(length - 64, 0);
    for (size_t i = 0; i < slots.size(); i += SLOT_SIZE) {
        slots[i] = 0x01;
        slots[i + SLOT_ATTR_OFFSET] = ATTR_LONG_NAME;
    }
    ASSERT_EQ(fs_seek(&d.file, 64), FS_SUCCESS);
    ASSERT_EQ(fs_write(&d.file, slots.data(), uint32_t(slots.size())), FS_SUCCESS);
    ASSERT_EQ(fs_closedir(&d), FS_SUCCESS);
}

TEST_F(DirUpdate, DirectoryStopsGrowingAtTwoMebibytes)
{
    // With 4096 bytes left below the limit, the directory grows and the new set starts at the old
    // length. At the limit no group may be added and the create reports FS_NOSPACE.
    struct Case {
        uint32_t length;
        fs_result expected;
    } cases[] = {{DIR_MAX_BYTES - 4096, FS_SUCCESS}, {DIR_MAX_BYTES, FS_NOSPACE}};
    for (const Case &c : cases) {
        const std::string dir = "full" + std::to_string(c.length);
        ASSERT_EQ(fs_mkdir(vol(), dir.c_str()), FS_SUCCESS);
        fill_directory(vol(), dir.c_str(), c.length);
        EXPECT_EQ(fs_create(vol(), (dir + "/x").c_str()), c.expected) << c.length;
        fs_dirent d;
        // The failed create must also leave no entry behind that a lookup could find.
        EXPECT_EQ(fs_stat(vol(), (dir + "/x").c_str(), &d), c.expected == FS_SUCCESS ? FS_SUCCESS : FS_FILE_NOT_FOUND);
        if (c.expected == FS_SUCCESS) {
            EXPECT_EQ(d.set_offset, c.length);
        }
    }
    EXPECT_TRUE(card_consistent(img()));
}

TEST_F(DirUpdate, RemovingFreesTheSetAndTheGroups)
{
    ASSERT_EQ(fs_mkdir(vol(), "empty"), FS_SUCCESS);
    ASSERT_EQ(fs_mkdir(vol(), "full"), FS_SUCCESS);
    ASSERT_EQ(fs_create(vol(), "full/f"), FS_SUCCESS);
    write_file("data", pattern_bytes(3 * group(), 1));
    // Saved while the entry exists: after the removal no lookup can tell where its slots were.
    const fs_dirent data = stat("data");
    const uint32_t free_before = free_clusters();

    EXPECT_EQ(fs_remove(vol(), "full"), FS_DIR_NOT_EMPTY);
    EXPECT_EQ(fs_remove(vol(), "empty"), FS_SUCCESS);
    EXPECT_EQ(free_clusters() - free_before, geo().clusters_per_group);
    EXPECT_EQ(fs_remove(vol(), "data"), FS_SUCCESS);
    // Both differences count from free_before, so this one includes the group of "empty": 1 + 3 =
    // 4 groups.
    EXPECT_EQ(free_clusters() - free_before, 4 * geo().clusters_per_group);
    EXPECT_EQ(fs_remove(vol(), "data"), FS_FILE_NOT_FOUND);
    EXPECT_EQ(fs_remove(vol(), "full/.."), FS_INVALID_NAME);
    EXPECT_EQ(fs_remove(vol(), "full/."), FS_INVALID_NAME);
    remount();
    EXPECT_EQ(list(""), (std::vector<std::string>{"full"}));
    // Adding the directory offset to the position of the entry's group works because the set lies
    // in the directory's first group. The 64 bytes are the two slots of "data".
    const std::vector<uint8_t> set = img().read(geo().group_pos(data.entry_cluster) + data.set_offset, 64);
    EXPECT_EQ(set[0], SLOT_FREE);
    EXPECT_EQ(set[32], SLOT_FREE);
    EXPECT_TRUE(card_consistent(img()));
}

TEST_F(DirUpdate, RenameInPlaceOrRelocated)
{
    // 20 characters need two long-name slots, and with the short entry that makes 3, rounded up to
    // a 4-slot set. The spare slot sits in front and is marked free, so the set proper starts 32
    // bytes after the run.
    const std::string long20 = "twenty-character-nam";
    struct Case {
        bool free_front; // slots 0 and 1 free before the rename
        // Byte offset of the 4-slot run. The old set is in slots 2 and 3. With slots 0 and 1 free,
        // the new set takes slots 0 to 3; otherwise it moves to slots 4 to 7, at 4 * 32 = 128. It
        // does not start at 64, although slots 4 and 5 are free as well.
        uint32_t set_start;
    } cases[] = {{true, 0}, {false, 128}};
    for (const Case &c : cases) {
        ASSERT_EQ(fs_mkdir(vol(), "r"), FS_SUCCESS);
        // In a subdirectory "." and ".." hold slots 0 and 1; a second one
        // shows the case where they are free.
        const uint32_t dir = dir_first_cluster("r");
        std::vector<uint8_t> data = pattern_bytes(100, 7);
        write_file("r/a", data);
        fs_dirent a = stat("r/a");
        ASSERT_EQ(a.set_offset, 64u);
        if (c.free_front) {
            // Mark "." and ".." free on the card: the run in front is free.
            ASSERT_EQ(card->unmount(), FS_SUCCESS);
            img().write(geo().group_pos(dir), std::vector<uint8_t>{SLOT_FREE});
            img().write(geo().group_pos(dir) + 32, std::vector<uint8_t>{SLOT_FREE});
            ASSERT_EQ(card->mount(), FS_SUCCESS);
        }
        ASSERT_EQ(fs_rename(vol(), "r/a", ("r/" + long20).c_str()), FS_SUCCESS);
        remount();
        fs_dirent renamed = stat(("r/" + long20).c_str());
        EXPECT_EQ(renamed.set_offset, c.set_start + 32) << "one leading free slot in a 4-slot set";
        EXPECT_EQ(read_file(("r/" + long20).c_str()), data);
        fs_dirent gone;
        EXPECT_EQ(fs_stat(vol(), "r/a", &gone), FS_FILE_NOT_FOUND);
        const std::vector<uint8_t> s = dir_slots(dir, 0, 8);
        if (c.free_front) {
            EXPECT_EQ(renamed.entry_offset, a.entry_offset) << "the short entry stays where it was";
        } else {
            // After relocation both slots of the old set must be free, or the old name would still
            // be on the card.
            EXPECT_EQ(s[2 * 32], SLOT_FREE);
            EXPECT_EQ(s[3 * 32], SLOT_FREE);
        }
        // The spare slot comes first, then the highest long-name slot: ordinal 2 with the 0x40 bit
        // gives 0x42.
        EXPECT_EQ(s[(c.set_start / 32) * 32], SLOT_FREE);
        EXPECT_EQ(s[(c.set_start / 32 + 1) * 32], 0x42);
        // Undo for the next case.
        ASSERT_EQ(fs_remove(vol(), ("r/" + long20).c_str()), FS_SUCCESS);
        if (c.free_front) {
            ASSERT_EQ(card->unmount(), FS_SUCCESS);
            img().write(geo().group_pos(dir), std::vector<uint8_t>{'.'});
            img().write(geo().group_pos(dir) + 32, std::vector<uint8_t>{'.'});
            ASSERT_EQ(card->mount(), FS_SUCCESS);
        }
        ASSERT_EQ(fs_remove(vol(), "r"), FS_SUCCESS);
    }
    EXPECT_TRUE(card_consistent(img()));
}

TEST_F(DirUpdate, RenameOntoAnExistingNameChangesNothing)
{
    ASSERT_EQ(fs_create(vol(), "one"), FS_SUCCESS);
    ASSERT_EQ(fs_create(vol(), "two"), FS_SUCCESS);
    // Flushes the two creates before the snapshot. The sync after the refused renames matters just
    // as much: a change still held in memory would otherwise not show in the comparison.
    ASSERT_EQ(fs_sync(vol()), FS_SUCCESS);
    const std::vector<uint8_t> before = img().snapshot();
    EXPECT_EQ(fs_rename(vol(), "one", "two"), FS_FILE_DUPLICATED);
    // No directory "sub" exists here, so the target's missing parent is what gets reported.
    EXPECT_EQ(fs_rename(vol(), "one", "sub/one"), FS_FILE_NOT_FOUND);
    ASSERT_EQ(fs_sync(vol()), FS_SUCCESS);
    EXPECT_TRUE(img().snapshot() == before);
}

TEST_F(DirUpdate, MoveBetweenDirectoriesRewritesDotDot)
{
    for (const char *d : {"a", "b", "a/sub"})
        ASSERT_EQ(fs_mkdir(vol(), d), FS_SUCCESS);
    // Ten bytes over two groups, so the file inside the moved directory spans three groups and
    // must still read back whole.
    std::vector<uint8_t> inner = pattern_bytes(2 * group() + 10, 4);
    write_file("a/sub/f", inner);
    std::vector<uint8_t> plain = pattern_bytes(300, 5);
    write_file("a/x", plain);
    const fs_dirent x = stat("a/x");
    // The move rewrites the directory's entry but must leave its contents in place, so this
    // cluster is compared with the one found under the new name.
    const uint32_t sub = dir_first_cluster("a/sub");
    const uint32_t free_before = free_clusters();

    ASSERT_EQ(fs_rename(vol(), "a/sub", "b/moved"), FS_SUCCESS);
    ASSERT_EQ(fs_rename(vol(), "a/x", "b/y"), FS_SUCCESS);
    EXPECT_EQ(free_clusters(), free_before) << "a move allocates and frees nothing";
    remount();
    EXPECT_EQ(list("a"), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(list("b"), (std::vector<std::string>{".", "..", "moved", "y"}));
    EXPECT_EQ(read_file("b/moved/f"), inner);
    EXPECT_EQ(read_file("b/y"), plain);
    const fs_dirent y = stat("b/y");
    EXPECT_EQ(y.size, x.size);
    EXPECT_EQ(y.attr, x.attr);
    EXPECT_EQ(dir_first_cluster("b/moved"), sub);
    // Slot 1 of the moved directory is its "..", which has to name the new parent "b" instead of
    // "a".
    const std::vector<uint8_t> dotdot = dir_slots(sub, 1, 1);
    EXPECT_EQ(std::string(dotdot.begin(), dotdot.begin() + 11), "..         ");
    EXPECT_EQ(first_cluster(dotdot), dir_first_cluster("b"));
    // Back up into the root: ".." names the root again.
    ASSERT_EQ(fs_rename(vol(), "b/moved", "top"), FS_SUCCESS);
    EXPECT_EQ(first_cluster(dir_slots(sub, 1, 1)), 0u);
    EXPECT_EQ(read_file("top/f"), inner);
    EXPECT_TRUE(card_consistent(img()));
}

TEST_F(DirUpdate, DirectoryCannotMoveIntoItselfOrBelow)
{
    for (const char *d : {"a", "a/sub", "a/sub/deeper", "b"})
        ASSERT_EQ(fs_mkdir(vol(), d), FS_SUCCESS);
    ASSERT_EQ(fs_sync(vol()), FS_SUCCESS);
    const std::vector<uint8_t> before = img().snapshot();
    // The last two paths show that dots are resolved before the check: "a/./x" lies in "a" itself,
    // and "a/sub/deeper/../x" lies in "a/sub", the directory being moved.
    struct Case {
        const char *from;
        const char *to;
    } cases[] = {{"a", "a/a"}, {"a", "a/sub/a"}, {"a", "a/sub/deeper/a"}, {"a/sub", "a/sub/deeper/x"},
                 {"a", "a/./x"}, {"a/sub", "a/sub/deeper/../x"}};
    for (const Case &c : cases)
        EXPECT_EQ(fs_rename(vol(), c.from, c.to), FS_INVALID_PARAM) << c.from << " -> " << c.to;
    ASSERT_EQ(fs_sync(vol()), FS_SUCCESS);
    EXPECT_TRUE(img().snapshot() == before) << "refused before anything is written";
    // Sideways and upwards are fine.
    EXPECT_EQ(fs_rename(vol(), "a/sub/deeper", "b/deeper"), FS_SUCCESS);
    // "deeper" has already left for "b", so "a/sub" goes up to the root without it.
    EXPECT_EQ(fs_rename(vol(), "a/sub", "sub"), FS_SUCCESS);
    EXPECT_EQ(list("b"), (std::vector<std::string>{".", "..", "deeper"}));
    EXPECT_TRUE(card_consistent(img()));
}

} // namespace
