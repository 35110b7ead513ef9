// Chain walks group by group, their bound on looped chains, and data
// transfers that never leave a cluster's group.
#include "fs/volume/fat.h"
#include "fs/volume/layout.h"
#include "support/volume_check.h"
#include "support/sizes.h"
#include "volume/group_sizes.h"

#include <gtest/gtest.h>

namespace {

// Bytes in one cluster. The looped-chain test scales the card's cluster count by it to ask for
// more bytes than the data area holds.
constexpr uint32_t BPC = 512;

struct WalkCase {
    const char *name;
    // Pairs of cluster and new entry value, written to the image before the mount. An empty list
    // leaves the freshly formatted chains as they are.
    std::vector<std::pair<uint32_t, uint32_t>> planted; // entries in both copies
    uint32_t from;
    fs_result group_result;
    // Compared only when group_result is FS_SUCCESS; 0 then means the chain ends with this group.
    uint32_t next_group;
};

// gtest finds this overload by argument-dependent lookup, so a failing case shows its name instead
// of a dump of the struct's bytes.
void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }

class FatNextGroup : public ::testing::TestWithParam<WalkCase> {};

TEST_P(FatNextGroup, StepsToTheNextGroupOrReportsTheBreak)
{
    const WalkCase &c = GetParam();
    FormattedCard card(8 * MiB);
    for (const auto &p : c.planted)
        card_set_entry_all(card.img, card.geo, p.first, p.second);
    // Read-only: a write mount refuses a free chain whose head group is broken.
    ASSERT_EQ(card.mount(FS_MOUNT_READONLY), FS_SUCCESS);
    // No case expects 0xDEAD, so a call that reports success without storing a result fails the
    // comparison below.
    uint32_t next = 0xDEAD;
    EXPECT_EQ(fat_next_group(&card.vol, c.from, &next), c.group_result);
    if (c.group_result == FS_SUCCESS) {
        EXPECT_EQ(next, c.next_group);
    }
}

// Groups start at cluster 2 + 8n, so 10..17 is one group and entry 17 carries its link onward.
// 1002 is 2 + 125 * 8, a group start, and is accepted; 21 lies inside 18..25 and is refused. A
// wrong entry before the last (13 or 11) gives FS_NON_GROUPED_CLUSTER, while a free or bad last
// entry gives FS_DEVICE. 2007 * 8 + 2 starts the last of the 2008 groups.
INSTANTIATE_TEST_SUITE_P(
    Chains, FatNextGroup,
    ::testing::Values(
        WalkCase{"RootEndsAfterOneGroup", {}, 2, FS_SUCCESS, 0},
        WalkCase{"FreeChainRunsInOrder", {}, 10, FS_SUCCESS, 18},
        WalkCase{"LinkToAFarGroup", {{17, 1002}}, 10, FS_SUCCESS, 1002},
        WalkCase{"LastWholeGroupEnds", {}, 2007 * 8 + 2, FS_SUCCESS, 0},
        WalkCase{"InnerLinkBroken", {{13, 20}}, 10, FS_NON_GROUPED_CLUSTER, 0},
        WalkCase{"InnerEndOfChain", {{11, FAT_EOC}}, 10, FS_NON_GROUPED_CLUSTER, 0},
        WalkCase{"LastEntryFree", {{17, 0}}, 10, FS_DEVICE, 0},
        WalkCase{"LastEntryBad", {{17, 0x0FFFFFF7}}, 10, FS_DEVICE, 0},
        WalkCase{"LinkIntoTheMiddleOfAGroup", {{17, 21}}, 10, FS_NON_GROUPED_CLUSTER, 0},
        WalkCase{"ClusterZero", {}, 0, FS_INVALID_PARAM, 0},
        WalkCase{"ClusterOne", {}, 1, FS_INVALID_PARAM, 0},
        WalkCase{"ReservedValue", {}, 0x0FFFFFF6, FS_INVALID_PARAM, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Unlike the group walk, this looks at a single entry: cluster 10 still yields 11 although entry
// 12 of the same group has been zeroed. The end of a chain is reported as success with 0, as for
// cluster 9.
TEST(FatNextCluster, FollowsOneEntry)
{
    FormattedCard card(8 * MiB);
    // Cluster 12 belongs to the group at the head of the free chain, which is why the mount below
    // has to be read-only.
    card_set_entry_all(card.img, card.geo, 12, 0);
    ASSERT_EQ(card.mount(FS_MOUNT_READONLY), FS_SUCCESS);
    const struct {
        uint32_t cluster;
        fs_result result;
        uint32_t next;
    } cases[] = {{2, FS_SUCCESS, 3},  {9, FS_SUCCESS, 0},       {10, FS_SUCCESS, 11},
                 {12, FS_DEVICE, 0},  {0, FS_INVALID_PARAM, 0}, {1, FS_INVALID_PARAM, 0},
                 {0xFFFFFFFF, FS_INVALID_PARAM, 0}};
    for (const auto &c : cases) {
        uint32_t next = 0xDEAD;
        EXPECT_EQ(fat_next_cluster(&card.vol, c.cluster, &next), c.result) << c.cluster;
        if (c.result == FS_SUCCESS) {
            EXPECT_EQ(next, c.next) << c.cluster;
        }
    }
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    uint32_t next = 0;
    EXPECT_EQ(fat_next_cluster(&card.vol, 2, &next), FS_NOT_MOUNTED);
    EXPECT_EQ(fat_next_group(&card.vol, 2, &next), FS_NOT_MOUNTED);
}

// A damaged card whose chain loops back on itself: every walk ends with
// INVALID_FS_FORMAT instead of running forever, and nothing is written.
TEST(FatLoopedChain, EveryWalkEnds)
{
    FormattedCard card(8 * MiB);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    uint32_t first = 0;
    ASSERT_EQ(fat_allocate(&card.vol, 0, 2 * G, false, &first), FS_SUCCESS); // 10..25
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    // Entry 25 ends the second group, so the chain now runs 10, 18, 10 and so on with every inner
    // link intact. The free chain already starts at 26, outside the loop, so write mounts still
    // accept the card.
    card_set_entry_all(card.img, card.geo, 25, first);
    const std::vector<uint8_t> looped = card.img.snapshot();
    const CardState looped_state = card_state(card.img, card.geo);

    const struct {
        const char *name;
        uint32_t flags;
        // Lambdas without captures convert to this plain function pointer, which lets walks with
        // different parameters share one table.
        fs_result (*walk)(fs_volume *, uint32_t);
    } walks[] = {
        {"free_chain", 0, [](fs_volume *v, uint32_t f) { return fat_free_chain(v, 0, f); }},
        {"discard_groups", FS_MOUNT_DISCARD_FREED,
         [](fs_volume *v, uint32_t f) { return fat_discard_groups(v, f); }},
        {"free_chain discarding", FS_MOUNT_DISCARD_FREED,
         [](fs_volume *v, uint32_t f) { return fat_free_chain(v, 0, f); }},
        // More groups than the card has: only a loop could supply them.
        {"zero_groups", 0,
         [](fs_volume *v, uint32_t f) {
             // Twice the volume's size in bytes. The cast comes before the multiplication by BPC,
             // so the product is formed in 64 bits.
             return fat_zero_groups(v, f, 2 * uint64_t(v->cluster_count) * BPC);
         }},
    };
    for (const auto &w : walks) {
        SCOPED_TRACE(w.name);
        // Zero-filling changes group data, so each walk starts again from the same looped image.
        // The restore comes before the mount, which reads the card.
        card.img.restore(looped);
        ASSERT_EQ(card.mount(w.flags), FS_SUCCESS);
        const fs_fsinfo before = card.vol.fsinfo;
        EXPECT_EQ(w.walk(&card.vol, first), FS_INVALID_FS_FORMAT);
        EXPECT_EQ(card.vol.fsinfo.free_clusters, before.free_clusters);
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        // Zero-filling a looped chain writes its groups; the FAT stays as it was.
        EXPECT_TRUE(card_state(card.img, card.geo) == looped_state);
    }
}

// Transfers stop at the end of the cluster's group, whatever the offset.
struct SpanCase {
    uint32_t cluster;
    // Counted from the start of the cluster and allowed to run past it into later clusters of the
    // group.
    uint32_t offset;
    uint32_t length;
    uint32_t expected; // bytes transferred
    uint32_t at;       // their position inside group 0
};

TEST(FatData, TransfersStopAtTheGroupEnd)
{
    // The position is (cluster - 2) * 512 + offset, and the length is cut at 4096. Cluster 5 with
    // offset 1536 gives 3072, leaving 1024 of the 2000 bytes asked for; cluster 9 with offset 512
    // gives 4096, leaving none. Offset 0xFFFFFFFF must not wrap back into the group, and clusters
    // 0 and 1 transfer nothing.
    const SpanCase cases[] = {
        {2, 0, G, G, 0},           {2, 100, 50, 50, 100},     {9, 0, 1024, 512, 3584},
        {9, 500, 100, 12, 4084},   {9, 511, 1, 1, 4095},      {9, 512, 1, 0, 0},
        {5, 1536, 2000, 1024, 3072}, {5, 1000, 10, 10, 2536}, {2, 4095, 10, 1, 4095},
        {2, 0xFFFFFFFF, 1, 0, 0},  {1, 0, 10, 0, 0},          {0, 0, 10, 0, 0},
    };
    for (const SpanCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "cluster " << c.cluster << " offset " << c.offset);
        FormattedCard card(8 * MiB);
        // Two groups are filled so that a transfer running past group 0 would show up in group 1.
        const std::vector<uint8_t> old_group = pattern_bytes(2 * G, 3);
        card.img.write(card.geo.data_pos, old_group);
        ASSERT_EQ(card.mount(), FS_SUCCESS);

        // The extra byte keeps got[c.expected] in bounds when the whole length is read, and its
        // 0xEE shows that the read stopped there.
        std::vector<uint8_t> got(c.length + 1, 0xEE);
        EXPECT_EQ(fat_read_data(&card.vol, c.cluster, c.offset, got.data(), c.length), c.expected);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + c.expected, old_group.begin() + c.at));
        EXPECT_EQ(got[c.expected], 0xEE);

        const std::vector<uint8_t> data = pattern_bytes(c.length, 9);
        EXPECT_EQ(fat_write_data(&card.vol, c.cluster, c.offset, data.data(), c.length), c.expected);
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        // Only the transferred prefix may differ from the old bytes. The image is compared after
        // the unmount because writes can stay in the cache until then.
        std::vector<uint8_t> expected = old_group;
        std::copy(data.begin(), data.begin() + c.expected, expected.begin() + c.at);
        EXPECT_EQ(card.img.read(card.geo.data_pos, 2 * G), expected);
    }
}

// The data calls report a refusal as a count of 0, the chain calls as a result code.
TEST(FatData, RefusedWhenNotMountedOrReadOnly)
{
    FormattedCard card(8 * MiB);
    uint8_t byte = 1;
    EXPECT_EQ(fat_read_data(&card.vol, 2, 0, &byte, 1), 0u);
    ASSERT_EQ(card.mount(FS_MOUNT_READONLY), FS_SUCCESS);
    EXPECT_EQ(fat_read_data(&card.vol, 2, 0, &byte, 1), 1u);
    EXPECT_EQ(fat_write_data(&card.vol, 2, 0, &byte, 1), 0u);
    uint32_t first = 0;
    EXPECT_EQ(fat_allocate(&card.vol, 0, 1, false, &first), FS_READONLY);
    EXPECT_EQ(fat_free_chain(&card.vol, 0, 10), FS_READONLY);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    EXPECT_EQ(fat_allocate(&card.vol, 0, 1, false, &first), FS_NOT_MOUNTED);
    EXPECT_EQ(fat_free_chain(&card.vol, 0, 10), FS_NOT_MOUNTED);
}

// Committing puts a group's cached bytes on the medium; without flushing it
// leaves that to the cache.
TEST(FatCommit, WritesTheGroupUnlessFlushingIsOff)
{
    for (uint32_t flags : {0u, FS_MOUNT_NO_FLUSH}) {
        SCOPED_TRACE(flags);
        FormattedCard card(8 * MiB);
        ASSERT_EQ(card.mount(flags), FS_SUCCESS);
        const uint64_t group1 = card.geo.data_pos + G;
        const std::vector<uint8_t> old_bytes = card.img.read(group1, G);
        const std::vector<uint8_t> data = pattern_bytes(G, 4);
        ASSERT_EQ(fat_write_data(&card.vol, 10, 0, data.data(), G), G);
        // The write has reached only the cache so far, which is what makes the commit's effect
        // visible.
        EXPECT_EQ(card.img.read(group1, G), old_bytes);
        // Cluster 13 lies inside group 10..17, yet the whole group is expected on the medium.
        ASSERT_EQ(fat_commit_group(&card.vol, 13), FS_SUCCESS);
        EXPECT_EQ(card.img.read(group1, G), flags ? old_bytes : data);
        // With flushing off, even cluster numbers out of range succeed. Valid clusters run from 2
        // to cluster_count + 1, so cluster_count + 2 is the first one past the end.
        fs_result bad = flags ? FS_SUCCESS : FS_INVALID_PARAM;
        EXPECT_EQ(fat_commit_group(&card.vol, 1), bad);
        EXPECT_EQ(fat_commit_group(&card.vol, card.vol.cluster_count + 2), bad);
    }
}

// With DISCARD_FREED, freed groups' cached bytes are dropped unwritten.
TEST(FatDiscard, DropsCachedBytesOfTheWholeChainOnlyWhenAsked)
{
    for (uint32_t flags : {0u, FS_MOUNT_DISCARD_FREED}) {
        SCOPED_TRACE(flags);
        FormattedCard card(8 * MiB);
        ASSERT_EQ(card.mount(flags), FS_SUCCESS);
        uint32_t first = 0;
        ASSERT_EQ(fat_allocate(&card.vol, 0, 2 * G, false, &first), FS_SUCCESS);
        // Allocated without zero-filling, so these are the bytes the medium should still hold if
        // the cached writes are dropped.
        const std::vector<uint8_t> old_bytes = card.img.read(card.geo.data_pos + G, 2 * G);
        const std::vector<uint8_t> data = pattern_bytes(G, 5);
        ASSERT_EQ(fat_write_data(&card.vol, first, 0, data.data(), G), G);
        // The second group starts at first + 8. Writing to both shows that the discard follows the
        // chain beyond its first group.
        ASSERT_EQ(fat_write_data(&card.vol, first + 8, 0, data.data(), G), G);
        ASSERT_EQ(fat_free_chain(&card.vol, 0, first), FS_SUCCESS);
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        std::vector<uint8_t> written = data;
        written.insert(written.end(), data.begin(), data.end());
        // Without the flag the freed groups' cached bytes still reach the medium by the unmount;
        // with it, neither group's do.
        EXPECT_EQ(card.img.read(card.geo.data_pos + G, 2 * G), flags ? old_bytes : written);
        EXPECT_TRUE(card_consistent(card.img));
    }
}

// Zero bytes succeed even without a chain, while a chain that ends before the count is covered
// gives FS_DEVICE: G + 1 bytes need two groups. Starting at cluster 5 still covers G bytes, though
// only 2560 remain from there to the group's end, so the count runs from the start of the group.
TEST(FatZero, ChainShorterThanTheCountOrNoChain)
{
    FormattedCard card(8 * MiB);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    EXPECT_EQ(fat_zero_groups(&card.vol, 0, 0), FS_SUCCESS);
    EXPECT_EQ(fat_zero_groups(&card.vol, 1, 1), FS_DEVICE);
    EXPECT_EQ(fat_zero_groups(&card.vol, 2, G + 1), FS_DEVICE); // the root has one group
    EXPECT_EQ(fat_zero_groups(&card.vol, 5, G), FS_SUCCESS);
}

} // namespace
