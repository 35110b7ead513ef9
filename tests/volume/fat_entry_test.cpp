// FAT entries and copies: group arithmetic, entry reads and writes that keep
// the top bits, the consistent bit, whole-copy copies, repair at mount, the
// FSInfo sectors, the update list and the update order.
#include "fs/device/vol_io.h"
#include "fs/volume/fat.h"
#include "fs/volume/layout.h"
#include "support/fault_device.h"
#include "support/volume_check.h"
#include "support/sizes.h"
#include "volume/group_sizes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks the FAT layer on formatted card images, from group arithmetic up to the whole allocation
// update. Tests call the fat_ functions on a mounted volume, then read the entry back through the
// volume, from the image bytes, or both, since a cached write and one on the medium can differ.
// Tests that edit the image directly do so while it is unmounted and mount it afterwards. The
// later tests rely on one order: mark a copy, change it, write its FSInfo, do the same for the
// other copy, then clear the marks. Injected faults and a write log show that stopping anywhere in
// that order stays repairable.
struct GroupCase {
    uint32_t cpg;
    uint32_t cluster;
    uint32_t first;
    uint32_t last;
};

TEST(FatGroups, FirstAndLastClusterOfAGroup)
{
    // Groups start at cluster 2, so first = (cluster - 2) rounded down to a multiple of the group
    // size, plus 2, and last = first + size - 1. With 8 per group, cluster 17 gives 15, rounded to
    // 8, so 10 to 17. Clusters 0 and 1 belong to no group and give 0 for both. The last row shows
    // that the arithmetic holds near the top of the 28-bit range.
    const GroupCase cases[] = {
        {8, 0, 0, 0},   {8, 1, 0, 0},   {8, 2, 2, 9},    {8, 5, 2, 9},   {8, 9, 2, 9},
        {8, 10, 10, 17}, {8, 17, 10, 17}, {8, 18, 18, 25}, {1, 2, 2, 2},   {1, 7, 7, 7},
        {4, 6, 6, 9},   {4, 5, 2, 5},   {8, 0x0FFFFFF5, 0x0FFFFFF2, 0x0FFFFFF9},
    };
    for (const GroupCase &c : cases) {
        fs_volume vol;
        // The group size is the one field set, so the arithmetic is tested without a mounted
        // volume.
        vol.info.clusters_per_group = c.cpg;
        EXPECT_EQ(fat_group_first(&vol, c.cluster), c.first) << "cpg " << c.cpg << " cluster " << c.cluster;
        EXPECT_EQ(fat_group_last(&vol, c.cluster), c.last) << "cpg " << c.cpg << " cluster " << c.cluster;
    }
}

// Gives each test a freshly formatted 64 MiB card, already mounted with default flags: 128960
// clusters of 512 bytes in groups of 8, with two FAT copies. The vol pointer aims into card, so it
// stays usable when a test unmounts and mounts again. A failed mount in SetUp is fatal, so the
// test body does not run.
class FatEntry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(card.mount(), FS_SUCCESS); }
    FormattedCard card{64 * MiB};
    fs_volume *vol = &card.vol;
};

TEST_F(FatEntry, ReadsRawEntriesAndRefusesOutOfRange)
{
    // Clusters are numbered from 2, so the valid entries run from 0 to n + 1, and n + 2 is the
    // first one refused. The FAT itself is longer: 1024 sectors hold 131072 entries, so the limit
    // comes from the cluster count and not from the FAT size.
    const uint32_t n = vol->cluster_count;
    ASSERT_EQ(n, 128960u);
    struct {
        // Free clusters are not zero in this FAT: they are linked in order, so entry n holds n + 1
        // and the last cluster holds the end mark. The root group, clusters 2 to CPG + 1, is a
        // chain of its own. Copy 2 is refused because copies count from 0 and there are two.
        uint32_t copy, cluster, expected;
    } cases[] = {
        {0, 0, 0x0FFFFFF8},       {1, 0, 0x0FFFFFF8},     {0, 1, 0xFFFFFFFF},  {0, 2, 3},
        {0, CPG + 1, FAT_EOC},    {0, CPG + 2, CPG + 3},  {1, n, n + 1},       {0, n + 1, FAT_EOC},
        {0, n + 2, FAT_UNREADABLE}, {2, 2, FAT_UNREADABLE}, {0, 0xFFFFFFFF, FAT_UNREADABLE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fat_read_entry(vol, c.copy, c.cluster), c.expected)
            << "copy " << c.copy << " cluster " << c.cluster;
}

TEST_F(FatEntry, WriteReplacesOnlyTheLowBits)
{
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    // Plants a nonzero top nibble, which a write must preserve. The card is unmounted meanwhile,
    // so the next mount reads the entry as edited.
    card_set_entry(card.img, card.geo, 1, 11, 0xA000000B);
    ASSERT_EQ(card.mount(), FS_SUCCESS);

    // The top four bits of the value are dropped and those of the stored entry kept: 0xF1234567
    // over 0xA000000B gives 0xA1234567. Entry 12 below has a zero top nibble and so stores its
    // value unchanged.
    EXPECT_EQ(fat_write_entry(vol, 1, 11, 0xF1234567), FS_SUCCESS);
    EXPECT_EQ(fat_read_entry(vol, 1, 11), 0xA1234567u);
    EXPECT_EQ(fat_write_entry(vol, 0, 12, 0x0000002A), FS_SUCCESS);
    EXPECT_EQ(fat_read_entry(vol, 0, 12), 0x0000002Au);
    EXPECT_EQ(fat_write_entry(vol, 2, 11, 5), FS_INVALID_PARAM);
    EXPECT_EQ(fat_write_entry(vol, 0, vol->cluster_count + 2, 5), FS_INVALID_PARAM);
    // Unmounting first makes the checks on the image independent of when the two writes were
    // flushed.
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    EXPECT_EQ(card_entry(card.img, card.geo, 1, 11), 0xA1234567u);
    EXPECT_EQ(card_entry(card.img, card.geo, 0, 12), 0x0000002Au);
}

// The marks reach the medium at once unless flushing is off: repair at mount
// depends on seeing them there.
TEST(FatMarks, DirtyAndCleanTouchOnlyBit27OfEntry1)
{
    // Runs the same steps with and without flushing. The value seen through the volume must be the
    // same in both runs; what differs is whether the medium has it yet.
    for (uint32_t flags : {0u, FS_MOUNT_NO_FLUSH}) {
        SCOPED_TRACE(flags);
        FormattedCard card(64 * MiB);
        ASSERT_EQ(card.mount(flags), FS_SUCCESS);
        EXPECT_EQ(fat_mark_dirty(&card.vol, 2), FS_INVALID_PARAM);
        ASSERT_EQ(fat_mark_dirty(&card.vol, 1), FS_SUCCESS);
        // Clearing bit 27 turns 0xFFFFFFFF into 0xF7FFFFFF. Copy 0 must keep its own mark, because
        // repair tells the copies apart by comparing the two.
        EXPECT_EQ(fat_read_entry(&card.vol, 1, 1), 0xF7FFFFFFu);
        EXPECT_EQ(fat_read_entry(&card.vol, 0, 1), 0xFFFFFFFFu);
        uint32_t on_medium = flags & FS_MOUNT_NO_FLUSH ? 0xFFFFFFFF : 0xF7FFFFFF;
        EXPECT_EQ(card_entry(card.img, card.geo, 1, 1), on_medium);
        EXPECT_EQ(card_entry(card.img, card.geo, 0, 1), 0xFFFFFFFFu);

        // Both copies are marked by now, so the single clean call has to restore the bit in each
        // of them.
        ASSERT_EQ(fat_mark_dirty(&card.vol, 0), FS_SUCCESS);
        ASSERT_EQ(fat_mark_clean(&card.vol), FS_SUCCESS);
        EXPECT_EQ(fat_read_entry(&card.vol, 0, 1), 0xFFFFFFFFu);
        EXPECT_EQ(fat_read_entry(&card.vol, 1, 1), 0xFFFFFFFFu);
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        EXPECT_TRUE(card_consistent(card.img));
    }
}

TEST_F(FatEntry, CopyMakesTheDestinationIdentical)
{
    // An index past the last copy is refused both as destination and as source.
    EXPECT_EQ(fat_copy(vol, 0, 2), FS_INVALID_PARAM);
    EXPECT_EQ(fat_copy(vol, 2, 1), FS_INVALID_PARAM);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    // Differences in the first group, a middle one and the last one of copy 1.
    const uint32_t entries_per_group = card.geo.bytes_per_group / 4;
    // The last entry of the FAT sector area, 131071 here, lies beyond the last cluster's entry
    // 128961. The copy covers whole groups of the FAT, so this unused tail must match too.
    const uint32_t last_entry = uint32_t(card.geo.fat_bytes / 4) - 1;
    for (uint32_t cluster : {5u, 40 * entries_per_group + 3, last_entry})
        card_set_entry(card.img, card.geo, 1, cluster, 0x0BADBAD0 + cluster);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(fat_copy(vol, 0, 1), FS_SUCCESS);
    // Synced by the copy itself: the medium has it before unmount. The copy
    // stays marked inconsistent until repair clears the marks.
    std::vector<uint8_t> expected = card.img.read(card.geo.entry_pos(0, 0), size_t(card.geo.fat_bytes));
    // Entry 1 starts at byte 4 and is little-endian, so its bit 27 is bit 3 of byte 7. Clearing it
    // in the bytes of copy 0 gives what copy 1 must hold: everything equal except the mark.
    expected[4 + 3] &= ~0x08;
    EXPECT_EQ(card.img.read(card.geo.entry_pos(1, 0), size_t(card.geo.fat_bytes)), expected);
    EXPECT_EQ(fat_read_entry(vol, 1, 1), 0xF7FFFFFFu);
    ASSERT_EQ(fat_mark_clean(vol), FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    EXPECT_TRUE(card_consistent(card.img));
}

// The group holding entry 1 is copied last: when a read fails part way, the
// later groups are already copied and the first group is untouched.
TEST_F(FatEntry, CopyRunsFromTheLastGroupToTheFirst)
{
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    // This entry sits in the last of the 128 FAT groups and entry 5 in the first, so the two
    // planted values show which end was reached.
    const uint32_t last_entry = uint32_t(card.geo.fat_bytes / 4) - 1;
    card_set_entry(card.img, card.geo, 1, 5, 0x0BADBAD0);
    card_set_entry(card.img, card.geo, 1, last_entry, 0x0BADBAD1);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    {
        // The inner scope ends the fault before the unmount, which needs a working device.
        FaultDevice fault;
        fault.failing_reads = {2}; // the second group read from copy 0
        EXPECT_EQ(fat_copy(vol, 0, 1), FS_DEVICE);
        // Two reads in total show that the copy stops at the failed one: it neither reads that
        // group again nor goes on to the next.
        EXPECT_EQ(fault.reads, 2u);
    }
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    // Copy 0 holds 0 in this unused tail entry, so a zero here means the last group did get copied
    // before the failure.
    EXPECT_EQ(card_entry(card.img, card.geo, 1, last_entry), 0u);
    EXPECT_EQ(card_entry(card.img, card.geo, 1, 5), 0x0BADBAD0u);
}

// An interrupted update as the medium shows it: copy 0 and the primary
// FSInfo carry an allocation of group 1, copy 1 and the FSInfo copy do not.
struct RecoverCase {
    const char *name;
    bool copy0_marked_consistent;
    bool copy1_marked_consistent;
    bool expect_new; // repair completes the update; false: it undoes it
    // Set when both marks say consistent. Mount then leaves the FAT copies as they are, even
    // though they differ.
    bool expect_untouched;
};

// GoogleTest finds this through the type's namespace and prints the case name in place of the raw
// bytes.
void PrintTo(const RecoverCase &c, std::ostream *os) { *os << c.name; }

class FatRecover : public ::testing::TestWithParam<RecoverCase> {};

// Builds an interrupted allocation by hand, sets the two marks, and mounts. If only copy 0 is
// marked inconsistent, its change may be partial, so copy 1 restores the old state. If copy 1 is
// marked, copy 0 and the primary FSInfo were finished before it, so they win whatever copy 0's own
// mark says.
TEST_P(FatRecover, PicksTheCompleteCopyByTheMarks)
{
    const RecoverCase &c = GetParam();
    FormattedCard card(64 * MiB);
    const CardGeometry &geo = card.geo;
    const CardFsinfo old_info = card_fsinfo(card.img, geo, geo.fsinfo_pos);
    // Group 1 is clusters 10 to 17, already linked in the free chain. Ending the chain at 17,
    // where the old entry was 18, takes the group out of it, and the free chain then starts at 18.
    card_set_entry(card.img, geo, 0, 17, FAT_EOC);
    const fs_fsinfo new_info{old_info.free_clusters - CPG, 18, 0};
    uint8_t sector[512];
    fsinfo_encode(&new_info, sector);
    card.img.write(geo.fsinfo_pos, sector, sizeof sector);
    card_set_entry(card.img, geo, 0, 1, c.copy0_marked_consistent ? 0xFFFFFFFF : 0xF7FFFFFF);
    card_set_entry(card.img, geo, 1, 1, c.copy1_marked_consistent ? 0xFFFFFFFF : 0xF7FFFFFF);

    ASSERT_EQ(card.mount(), FS_SUCCESS);
    const uint32_t free_after = c.expect_new ? old_info.free_clusters - CPG : old_info.free_clusters;
    EXPECT_EQ(card.vol.fsinfo.free_clusters, free_after);
    // The free chain starts at 18 once group 1 is allocated and at 10 when the allocation is
    // undone.
    EXPECT_EQ(card.vol.fsinfo.next_free, c.expect_new ? 18u : 10u);
    EXPECT_EQ(fs_free_bytes(&card.vol), uint64_t(free_after) * 512);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);

    // With no copy marked there is nothing to repair: the new FSInfo is used as read, and entry 17
    // still differs between the copies after unmount.
    if (c.expect_untouched) {
        EXPECT_EQ(card_entry(card.img, geo, 0, 17), FAT_EOC);
        EXPECT_EQ(card_entry(card.img, geo, 1, 17), 18u);
        return;
    }
    EXPECT_TRUE(card_consistent(card.img));
    // Equal copies alone would not tell which side won, so entry 17 of copy 1 shows the direction
    // of the repair.
    EXPECT_EQ(card_entry(card.img, geo, 1, 17), c.expect_new ? FAT_EOC : 18u);
}

INSTANTIATE_TEST_SUITE_P(
    Marks, FatRecover,
    ::testing::Values(RecoverCase{"CutWhileChangingCopy0", false, true, false, false},
                      RecoverCase{"CutWhileChangingCopy1", false, false, true, false},
                      RecoverCase{"CutAfterCopy0WasMarkedClean", true, false, true, false},
                      RecoverCase{"BothMarkedConsistent", true, true, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// With one FAT copy there is no second one to restore from. The mount still succeeds, and the
// inconsistent mark stays on the medium instead of being cleared without a repair.
TEST(FatRecoverSingleCopy, NothingToRepairFrom)
{
    fs_volume_info params{};
    params.fat_count = 1;
    FormattedCard card(64 * MiB, &params);
    card_set_entry(card.img, card.geo, 0, 1, 0xF7FFFFFF);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    EXPECT_EQ(card_entry(card.img, card.geo, 0, 1), 0xF7FFFFFFu);
}

TEST_F(FatEntry, FsinfoReadChecksEachSignature)
{
    fs_fsinfo info{};
    ASSERT_EQ(fat_read_fsinfo(vol, vol->layout.fsinfo_pos, &info), FS_SUCCESS);
    EXPECT_EQ(info.free_clusters, 128952u);
    EXPECT_EQ(info.next_free, 10u);
    EXPECT_EQ(info.preformat_marker, 0u);

    // Damaged copies planted in the never-read unit 3 of the reserved region.
    const uint64_t spare = 3 * uint64_t(vol->bytes_per_group);
    // Offsets 0, 484 and 508 each lie in one of the three signatures, and a single flipped bit
    // there is enough for refusal. Offset 4 lies in the reserved bytes, which are not checked.
    struct {
        uint32_t damaged_offset;
        fs_result expected;
    } cases[] = {{0, FS_NOT_FAT32}, {484, FS_NOT_FAT32}, {508, FS_NOT_FAT32}, {4, FS_SUCCESS}};
    for (const auto &c : cases) {
        uint8_t sector[512];
        fsinfo_encode(&info, sector);
        sector[c.damaged_offset] ^= 0x01;
        ASSERT_EQ(vol_write(vol, spare, sector, sizeof sector), sizeof sector);
        EXPECT_EQ(fat_read_fsinfo(vol, spare, &info), c.expected) << "offset " << c.damaged_offset;
    }
    FaultDevice fault;
    // A read that fails must come back as FS_DEVICE, distinct from the FS_NOT_FAT32 given for a
    // sector that was read but has bad contents.
    fault.failing_reads = {1};
    EXPECT_EQ(fat_read_fsinfo(vol, 6 * uint64_t(vol->bytes_per_group), &info), FS_DEVICE);
}

// The whole sector is rewritten: reserved bytes come back as zeros.
TEST(FatFsinfoWrite, WritesTheWholeSectorAndSyncsUnlessAsked)
{
    for (bool no_sync : {false, true}) {
        SCOPED_TRACE(no_sync);
        FormattedCard card(64 * MiB);
        const uint64_t pos = card.geo.fsinfo_copy_pos;
        // Puts nonzero bytes into the reserved area before mounting, so that the expected zeros
        // there can only come from the rewrite.
        card.img.write(pos + 100, pattern_bytes(16, 1));
        ASSERT_EQ(card.mount(), FS_SUCCESS);
        const std::vector<uint8_t> before = card.img.read(pos, 512);
        const fs_fsinfo info{0x01020304, 0x0A0B0C0D, 0xFFFFFFFF};
        ASSERT_EQ(fat_write_fsinfo(&card.vol, pos, &info, no_sync), FS_SUCCESS);

        std::vector<uint8_t> expected(512, 0);
        memcpy(&expected[0], "\x52\x52\x61\x41", 4);
        // From offset 484: the second signature, then the free count 0x01020304 and the next free
        // cluster 0x0A0B0C0D, both little-endian. The preformat marker follows at 504 and the
        // closing signature at 508.
        memcpy(&expected[484], "\x72\x72\x41\x61\x04\x03\x02\x01\x0D\x0C\x0B\x0A", 12);
        memcpy(&expected[504], "\xFF\xFF\xFF\xFF\x00\x00\x55\xAA", 8);
        // With no_sync the medium still has the old sector here, and the new one arrives by the
        // unmount at the latest.
        EXPECT_EQ(card.img.read(pos, 512), no_sync ? before : expected);
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        EXPECT_EQ(card.img.read(pos, 512), expected);
    }
}

TEST(FatPreformat, SetAndClearWriteBothFsinfoCopies)
{
    FormattedCard card(64 * MiB);
    fs_volume *vol = &card.vol;
    EXPECT_EQ(fs_set_preformat_dirty(vol), FS_NOT_MOUNTED);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    const fs_fsinfo fresh = vol->fsinfo;
    // Sets the marker first and clears it second, so the clear has something to undo. Each round
    // compares with the counts taken before both, as a marker change must carry the allocation
    // figures through unchanged.
    for (uint32_t marker : {PREFORMAT_DIRTY, 0u}) {
        SCOPED_TRACE(marker);
        ASSERT_EQ(marker ? fs_set_preformat_dirty(vol) : fs_clear_preformat_dirty(vol), FS_SUCCESS);
        EXPECT_EQ(vol->fsinfo.preformat_marker, marker);
        EXPECT_EQ(vol->fsinfo.free_clusters, fresh.free_clusters);
        EXPECT_EQ(vol->fsinfo.next_free, fresh.next_free);
        for (uint64_t pos : {card.geo.fsinfo_pos, card.geo.fsinfo_copy_pos}) {
            CardFsinfo on_medium = card_fsinfo(card.img, card.geo, pos);
            EXPECT_EQ(on_medium.preformat_marker, marker);
            EXPECT_EQ(on_medium.free_clusters, fresh.free_clusters);
        }
    }
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    ASSERT_EQ(card.mount(FS_MOUNT_READONLY), FS_SUCCESS);
    EXPECT_EQ(fs_set_preformat_dirty(vol), FS_READONLY);
    EXPECT_EQ(fs_clear_preformat_dirty(vol), FS_READONLY);
}

TEST(FatUpdateList, GrowsByDoublingUpTo1024Pairs)
{
    // A zeroed list is a valid empty one; the first add allocates room for 8 pairs. Each step adds
    // up to a count on one side of a growth limit: 8 pairs still fit in 8, and the ninth takes the
    // capacity to 16.
    fat_update_list list{};
    struct {
        uint32_t count_after;
        uint32_t capacity;
    } steps[] = {{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {513, 1024}, {1024, 1024}};
    uint32_t added = 0;
    for (const auto &step : steps) {
        while (added < step.count_after) {
            ASSERT_EQ(fat_update_add(&list, added + 2, added * 7), FS_SUCCESS) << added;
            added++;
        }
        EXPECT_EQ(list.capacity, step.capacity) << "after " << added;
        EXPECT_EQ(list.count, added);
    }
    // The list is full at 1024 pairs. The refused add must leave the count and the stored pairs as
    // they were, and the loop below also proves that each growth carried the earlier pairs over in
    // order.
    EXPECT_EQ(fat_update_add(&list, 1, 1), FS_NOMEM);
    EXPECT_EQ(list.count, 1024u);
    for (uint32_t i = 0; i < list.count; i++) {
        ASSERT_EQ(list.items[i].cluster, i + 2);
        ASSERT_EQ(list.items[i].value, i * 7);
    }
    // Release returns the list to its zeroed, empty state.
    fat_update_release(&list);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.capacity, 0u);
}

// The update order as the medium sees it, write by write: each FAT copy is
// marked before it changes, copy 0 and the primary FSInfo are complete before
// copy 1 is marked, and the marks are cleared last.
struct ApplyOrderCase {
    uint32_t flags;
    std::vector<std::string> regions;
};

TEST(FatApply, WritesReachTheMediumInTheRepairableOrder)
{
    // With default flags the eight writes are: mark copy 0, change it, primary FSInfo, mark copy
    // 1, change it, FSInfo copy, then clear both marks. Without the journal the four mark writes
    // drop out. Without flushing nothing has reached the device when the allocation returns.
    const ApplyOrderCase cases[] = {
        {0, {"fat0", "fat0", "fsinfo", "fat1", "fat1", "fsinfo_copy", "fat0", "fat1"}},
        {FS_MOUNT_NO_JOURNAL, {"fat0", "fsinfo", "fat1", "fsinfo_copy"}},
        {FS_MOUNT_NO_FLUSH, {}},
        {FS_MOUNT_NO_FLUSH | FS_MOUNT_NO_JOURNAL, {}},
    };
    for (const ApplyOrderCase &c : cases) {
        SCOPED_TRACE(c.flags);
        FormattedCard card(64 * MiB);
        ASSERT_EQ(card.mount(c.flags), FS_SUCCESS);
        uint32_t first = 0;
        // The log is created after the mount, so it holds the allocation's writes alone, and it is
        // compared before anything unmounts the card.
        WriteLog log;
        ASSERT_EQ(fat_allocate(&card.vol, 0, 1, false, &first), FS_SUCCESS);
        EXPECT_EQ(log.regions(card.geo), c.regions);
        // The write indexes below fit the eight-write sequence of the default flags only.
        if (c.flags != 0)
            continue;
        // Entry 1 (consistent bit) and entry 17 (the end of the new chain)
        // inside each FAT write, which covers the copy's first unit.
        auto entry = [&](size_t write, uint32_t cluster) {
            const std::vector<uint8_t> &b = log.writes[write].bytes;
            return uint32_t(b[4 * cluster]) | uint32_t(b[4 * cluster + 1]) << 8 |
                   uint32_t(b[4 * cluster + 2]) << 16 | uint32_t(b[4 * cluster + 3]) << 24;
        };
        // Indexes count from 0; writes 2 and 5 are missing because they go to FSInfo sectors. In
        // writes 0 and 3 the mark is already down while entry 17 still holds 18, so the mark
        // reaches the medium before the change it covers.
        const struct {
            size_t write;
            uint32_t entry1, entry17;
        } expected[] = {{0, 0xF7FFFFFF, 18},      {1, 0xF7FFFFFF, FAT_EOC}, {3, 0xF7FFFFFF, 18},
                        {4, 0xF7FFFFFF, FAT_EOC}, {6, 0xFFFFFFFF, FAT_EOC}, {7, 0xFFFFFFFF, FAT_EOC}};
        for (const auto &e : expected) {
            EXPECT_EQ(entry(e.write, 1), e.entry1) << "write " << e.write;
            EXPECT_EQ(entry(e.write, 17), e.entry17) << "write " << e.write;
        }
    }
}

// A failed write anywhere in the order leaves the in-memory FSInfo as it was,
// and the next mount brings the medium back to one whole state.
TEST(FatApply, FailureKeepsTheOldFsinfoAndMountRepairs)
{
    // Counted from 1, these are the mark on copy 0, the primary FSInfo, the change to copy 1 and
    // the last clearing of a mark: one stop in each stage of the update.
    for (uint64_t failing : {1u, 3u, 5u, 8u}) {
        SCOPED_TRACE(failing);
        FormattedCard card(64 * MiB);
        ASSERT_EQ(card.mount(), FS_SUCCESS);
        const fs_fsinfo before = card.vol.fsinfo;
        const uint64_t free_before = fs_free_bytes(&card.vol);
        uint32_t first = 0;
        {
            FaultDevice fault;
            // The device layer retries a write three times.
            fault.failing_writes = {failing, failing + 1, failing + 2};
            EXPECT_EQ(fat_allocate(&card.vol, 0, 1, false, &first), FS_DEVICE);
        }
        // Holds even for write 8, when both copies already carry the allocation: the in-memory
        // FSInfo moves on only after the whole update succeeds.
        EXPECT_EQ(card.vol.fsinfo.free_clusters, before.free_clusters);
        EXPECT_EQ(card.vol.fsinfo.next_free, before.next_free);
        EXPECT_EQ(fs_free_bytes(&card.vol), free_before);
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        // This mount does the repair. Whether it ends in the old or the new state depends on the
        // write that failed; the check asks only that the card is consistent.
        ASSERT_EQ(card.mount(), FS_SUCCESS);
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        EXPECT_TRUE(card_consistent(card.img));
    }
}

TEST_F(FatEntry, ApplyRefusesAPairOutsideTheClustersBeforeWriting)
{
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    const std::vector<uint8_t> before = card.img.snapshot();
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    const fs_fsinfo next{1, 2, 3};
    // Entries 0 and 1 are not clusters, and cluster_count + 2 is one past the last. The acceptable
    // range is 2 to cluster_count + 1.
    for (uint32_t cluster : {0u, 1u, vol->cluster_count + 2}) {
        fat_update_list list{};
        // The valid pair comes first, so a range check made only on reaching each pair would find
        // the bad one after the update had begun.
        ASSERT_EQ(fat_update_add(&list, 10, 11), FS_SUCCESS);
        ASSERT_EQ(fat_update_add(&list, cluster, 5), FS_SUCCESS);
        EXPECT_EQ(fat_apply(vol, &list, &next), FS_INVALID_PARAM) << cluster;
        fat_update_release(&list);
    }
    EXPECT_EQ(vol->fsinfo.free_clusters, 128952u);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    // Compares the whole image, so a mark, an entry or an FSInfo sector written before the refusal
    // would show up.
    EXPECT_EQ(card.img.snapshot(), before);
}

} // namespace
