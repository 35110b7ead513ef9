// Directory updates on pre-formatted cards: files are made from placeholder
// entries and turned back into them; no group is ever allocated or freed.
#include "dir_fixture.h"

#include "fs/files/short_entry.h"
#include "support/preformatted_card.h"

namespace {

// Drives a pre-formatted card through the file system calls and checks the outcome in the raw
// image as well as through the API. The fixture's SetUp reads the geometry, which the helpers use
// to turn a cluster and offset into an image position. Tests note the clusters that placeholders
// own before a change, then look for the same clusters in the entries afterwards. Helpers that go
// through vol() need a mounted card, while raw_entries, placeholder_clusters and free_clusters
// read just the image. A derived fixture adds a second directory for the tests that move entries.
constexpr uint32_t PLACEHOLDERS = 3;
constexpr uint32_t GROUPS_EACH = 2;

// A short entry of a directory as found on the card.
struct RawEntry {
    std::string name_field;
    uint8_t attr;
    uint32_t first_cluster;
};

class DirPreformatted : public ::testing::Test {
protected:
    DirPreformatted() : card(params()) {}
    // Static because the constructor calls it to build card, before any member exists.
    static PreformattedCardParams params()
    {
        PreformattedCardParams p;
        p.placeholders = PLACEHOLDERS;
        p.groups_each = GROUPS_EACH;
        return p;
    }
    void SetUp() override
    {
        // The card is built in the constructor, where a fatal assertion cannot be used, so its
        // result is checked here.
        ASSERT_EQ(card.made, FS_SUCCESS);
        ASSERT_TRUE(card_geometry(card.img, &geo, card.volume_pos()));
    }
    fs_volume *vol() { return &card.vol; }

    // Every short entry of a directory (its first group), in order, read
    // from the image.
    std::vector<RawEntry> raw_entries(uint32_t dir_cluster)
    {
        std::vector<RawEntry> out;
        // Reads one group and does not follow the chain, so entries in a later group would be
        // missed.
        std::vector<uint8_t> g = card.img.read(geo.group_pos(dir_cluster), geo.bytes_per_group);
        for (size_t i = 0; i < g.size(); i += SLOT_SIZE) {
            const uint8_t *s = &g[i];
            // The end marker closes the directory: whatever lies in the slots behind it is not an
            // entry.
            if (s[0] == SLOT_END)
                break;
            // Placeholders pass this filter, as they are neither free slots nor long-name slots.
            if (s[0] == SLOT_FREE || s[SLOT_ATTR_OFFSET] == ATTR_LONG_NAME)
                continue;
            out.push_back({std::string(s, s + 11), s[SLOT_ATTR_OFFSET], short_entry_first_cluster(s)});
        }
        return out;
    }
    // Keeps directory order, which the tests rely on when they expect the first placeholder to be
    // taken first.
    std::vector<uint32_t> placeholder_clusters(uint32_t dir_cluster)
    {
        std::vector<uint32_t> out;
        for (const RawEntry &e : raw_entries(dir_cluster))
            if (e.attr == ATTR_PLACEHOLDER)
                out.push_back(e.first_cluster);
        return out;
    }
    uint32_t system_cluster()
    {
        fs_dirent d;
        EXPECT_EQ(fs_stat(vol(), PREFORMATTED_DIR, &d), FS_SUCCESS);
        // The stat call gives the place of the entry: the cluster that holds it and the byte
        // offset within that group. The directory's own first cluster is then read from the slot
        // there.
        std::vector<uint8_t> s = card.img.read(geo.group_pos(d.entry_cluster) + d.entry_offset, SLOT_SIZE);
        return short_entry_first_cluster(s.data());
    }
    // Counts placeholder entries, not unused slots: a new card gives 3 for the system directory.
    uint32_t free_slots(const char *path)
    {
        fs_dir d;
        EXPECT_EQ(fs_opendir(vol(), path, FS_OPEN_READONLY, &d), FS_SUCCESS);
        uint32_t n = 0;
        EXPECT_EQ(fs_dir_free_slots(&d, &n), FS_SUCCESS);
        fs_closedir(&d);
        return n;
    }
    uint32_t free_clusters() { return card_fsinfo(card.img, geo, geo.fsinfo_pos).free_clusters; }

    PreformattedCard card;
    CardGeometry geo;
};

TEST_F(DirPreformatted, FixtureMakesAFactoryCard)
{
    // Sector 0 holds the partition table from byte 446. In its first entry the type is at +4, the
    // start sector at +8 and the sector count at +12, both little-endian. The count must reach
    // exactly to the end of the image.
    const std::vector<uint8_t> mbr = card.img.read(0, 512);
    EXPECT_EQ(mbr[446 + 4], PREFORMATTED_PARTITION_TYPE);
    EXPECT_EQ(le32_get(&mbr[446 + 8]), PREFORMATTED_START_SECTOR);
    EXPECT_EQ(le32_get(&mbr[446 + 12]), card.img.size() / 512 - PREFORMATTED_START_SECTOR);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    EXPECT_STREQ(fs_get_volume_info(vol())->oem_name, "FAT32TAV");
    EXPECT_STREQ(fs_get_volume_info(vol())->label, "HOLVIKCARD");
    // Placeholders are counted by the next check but do not appear in a listing.
    EXPECT_EQ(list_dir(vol(), PREFORMATTED_DIR), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(free_slots(PREFORMATTED_DIR), PLACEHOLDERS);
    const std::vector<uint32_t> owned = placeholder_clusters(system_cluster());
    ASSERT_EQ(owned.size(), PLACEHOLDERS);
    for (uint32_t first : owned)
        EXPECT_EQ(card_chain_groups(card.img, geo, first).size(), GROUPS_EACH);
    EXPECT_TRUE(card_consistent(card.img, card.volume_pos()));
}

TEST_F(DirPreformatted, CreationTakesPlaceholdersInDirectoryOrderUntilNoneIsLeft)
{
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    const uint32_t sys = system_cluster();
    const std::vector<uint32_t> owned = placeholder_clusters(sys);
    // Taken before the first creation, to show at the end that three full files used no free
    // cluster.
    const uint32_t free_before = free_clusters();
    for (uint32_t i = 0; i < PLACEHOLDERS; i++) {
        const std::string path = std::string(PREFORMATTED_DIR) + "/file" + std::to_string(i) + ".brn";
        fs_file f;
        ASSERT_EQ(fs_open(vol(), path.c_str(), FS_OPEN_CREATE, &f), FS_SUCCESS) << i;
        // Fills both groups of the placeholder to the last byte, the most a file can hold without
        // a new group.
        std::vector<uint8_t> data = pattern_bytes(GROUPS_EACH * geo.bytes_per_group, i);
        EXPECT_EQ(fs_write(&f, data.data(), uint32_t(data.size())), FS_SUCCESS);
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
        fs_dirent d;
        ASSERT_EQ(fs_stat(vol(), path.c_str(), &d), FS_SUCCESS);
        EXPECT_EQ(d.size, data.size());
        std::vector<uint8_t> s = card.img.read(geo.group_pos(d.entry_cluster) + d.entry_offset, SLOT_SIZE);
        EXPECT_EQ(short_entry_first_cluster(s.data()), owned[i]) << "the first placeholder left, in order";
        // With three placeholders this expects 2, 1 and then 0.
        EXPECT_EQ(free_slots(PREFORMATTED_DIR), PLACEHOLDERS - 1 - i);
    }
    // Creation fails once the placeholders are used up, though the card has free clusters; the
    // directory does not grow.
    EXPECT_EQ(fs_create(vol(), "SYSTEM/one-too-many"), FS_NOSPACE);
    // No placeholder is left here either, yet the result differs: a directory is refused for what
    // it is, not for lack of room.
    EXPECT_EQ(fs_mkdir(vol(), "SYSTEM/dir"), FS_INVALID_PARAM);
    EXPECT_EQ(free_clusters(), free_before);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    EXPECT_TRUE(card_consistent(card.img, card.volume_pos()));
}

TEST_F(DirPreformatted, RemovalRetiresTheEntryWithNameAndGroups)
{
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(fs_create(vol(), "SYSTEM/KT4410.brn"), FS_SUCCESS);
    fs_dirent d;
    ASSERT_EQ(fs_stat(vol(), "SYSTEM/KT4410.brn", &d), FS_SUCCESS);
    const std::vector<uint8_t> before = card.img.read(geo.group_pos(d.entry_cluster) + d.entry_offset, SLOT_SIZE);
    const uint32_t free_before = free_clusters();
    ASSERT_EQ(fs_remove(vol(), "SYSTEM/KT4410.brn"), FS_SUCCESS);
    EXPECT_EQ(fs_stat(vol(), "SYSTEM/KT4410.brn", &d), FS_FILE_NOT_FOUND);
    EXPECT_EQ(free_slots(PREFORMATTED_DIR), PLACEHOLDERS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    std::vector<uint8_t> after = card.img.read(geo.group_pos(d.entry_cluster) + d.entry_offset, SLOT_SIZE);
    EXPECT_EQ(after[SLOT_ATTR_OFFSET], ATTR_PLACEHOLDER);
    // Puts the old attribute back, so that the comparison of the whole slot allows a change in
    // that one byte only.
    after[SLOT_ATTR_OFFSET] = before[SLOT_ATTR_OFFSET];
    EXPECT_EQ(after, before) << "name, groups and size stay";
    EXPECT_EQ(free_clusters(), free_before);
    // Its long name stays too, in the slot before the short entry.
    const std::vector<uint8_t> lfn = card.img.read(geo.group_pos(d.entry_cluster) + d.entry_offset - 32, 32);
    EXPECT_EQ(lfn[SLOT_ATTR_OFFSET], ATTR_LONG_NAME);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    EXPECT_EQ(list_dir(vol(), PREFORMATTED_DIR), (std::vector<std::string>{".", ".."}));
}

// A second directory with a file, made on a normal mount before the card
// is used as pre-formatted.
class DirPreformattedMove : public DirPreformatted {
protected:
    void SetUp() override
    {
        // Must come first: it fills geo, which the size of the data below depends on.
        DirPreformatted::SetUp();
        ASSERT_EQ(card.mount(FS_MOUNT_FIXED_SETS), FS_SUCCESS);
        ASSERT_EQ(fs_mkdir(vol(), "OTHER"), FS_SUCCESS);
        ASSERT_EQ(fs_mkdir(vol(), "OTHER/inner"), FS_SUCCESS);
        fs_file f;
        ASSERT_EQ(fs_open(vol(), "OTHER/f.bin", FS_OPEN_CREATE, &f), FS_SUCCESS);
        // Three groups, one more than a placeholder owns, so the file cannot fit into the
        // placeholder's groups and must bring its own.
        data = pattern_bytes(3 * geo.bytes_per_group, 9);
        ASSERT_EQ(fs_write(&f, data.data(), uint32_t(data.size())), FS_SUCCESS);
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        ASSERT_EQ(card.mount(), FS_SUCCESS);
    }
    std::vector<uint8_t> data;
};

// The move exchanges the chains of two entries. The new entry gets the file's groups, the old one
// gets those of the placeholder that was taken, and nothing is allocated or freed.
TEST_F(DirPreformattedMove, MovedFileKeepsItsGroupsAndTheSourceKeepsThePlaceholders)
{
    const uint32_t sys = system_cluster();
    // Must be read before the rename, while the placeholder still owns this chain.
    const uint32_t taken = placeholder_clusters(sys)[0];
    fs_dirent src;
    ASSERT_EQ(fs_stat(vol(), "OTHER/f.bin", &src), FS_SUCCESS);
    const uint32_t own = short_entry_first_cluster(
        card.img.read(geo.group_pos(src.entry_cluster) + src.entry_offset, SLOT_SIZE).data());
    const uint32_t free_before = free_clusters();

    ASSERT_EQ(fs_rename(vol(), "OTHER/f.bin", "SYSTEM/f.bin"), FS_SUCCESS);
    // Unmounting and mounting again makes the checks below work on what reached the card.
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    EXPECT_TRUE(card_consistent(card.img, card.volume_pos()));
    EXPECT_EQ(free_clusters(), free_before);
    ASSERT_EQ(card.mount(), FS_SUCCESS);

    fs_dirent moved;
    ASSERT_EQ(fs_stat(vol(), "SYSTEM/f.bin", &moved), FS_SUCCESS);
    EXPECT_EQ(moved.size, data.size());
    EXPECT_EQ(short_entry_first_cluster(
                  card.img.read(geo.group_pos(moved.entry_cluster) + moved.entry_offset, SLOT_SIZE).data()),
              own);
    fs_file f;
    ASSERT_EQ(fs_open(vol(), "SYSTEM/f.bin", FS_OPEN_READONLY, &f), FS_SUCCESS);
    std::vector<uint8_t> back(data.size());
    uint32_t got = 0;
    ASSERT_EQ(fs_read(&f, back.data(), uint32_t(back.size()), &got), FS_SUCCESS);
    fs_close(&f);
    EXPECT_EQ(back, data);
    // The old entry became a placeholder owning the groups the new one had.
    const std::vector<uint8_t> old = card.img.read(geo.group_pos(src.entry_cluster) + src.entry_offset, SLOT_SIZE);
    EXPECT_EQ(old[SLOT_ATTR_OFFSET], ATTR_PLACEHOLDER);
    EXPECT_EQ(short_entry_first_cluster(old.data()), taken);
    // The placeholder has changed directories: OTHER gains one and the system directory goes from
    // 3 to 2, so the total stays 3.
    EXPECT_EQ(free_slots("OTHER"), 1u);
    EXPECT_EQ(free_slots(PREFORMATTED_DIR), PLACEHOLDERS - 1);
}

TEST_F(DirPreformattedMove, DirectoryIntoAnotherDirectoryIsRefusedBeforeAnyWrite)
{
    // Brings the image up to date first, so that writes still pending from earlier steps cannot
    // show up as a difference.
    ASSERT_EQ(fs_sync(vol()), FS_SUCCESS);
    const std::vector<uint8_t> before = card.img.snapshot();
    EXPECT_EQ(fs_rename(vol(), "OTHER/inner", "SYSTEM/inner"), FS_INVALID_PARAM);
    // Forces out anything the refused rename might have left pending, which would otherwise escape
    // the comparison.
    ASSERT_EQ(fs_sync(vol()), FS_SUCCESS);
    EXPECT_TRUE(card.img.snapshot() == before);
    EXPECT_EQ(fs_rename(vol(), "OTHER/inner", "OTHER/renamed"), FS_SUCCESS) << "in place is fine";
    // The renamed directory still lists before f.bin, as it was made first and keeps its place.
    EXPECT_EQ(list_dir(vol(), "OTHER"), (std::vector<std::string>{".", "..", "renamed", "f.bin"}));
}

} // namespace
