// Grouped allocation from the head of the free chain and freeing back onto
// it, on freshly formatted cards with 8 clusters of 512 bytes per group.
#include "fs/volume/fat.h"
#include "fs/volume/layout.h"
#include "support/fault_device.h"
#include "support/volume_check.h"
#include "support/sizes.h"
#include "volume/group_sizes.h"

#include <gtest/gtest.h>

namespace {

struct Link {
    uint32_t cluster;
    uint32_t value;
};

struct AllocCase {
    const char *name;
    uint32_t tail; // 0: a new chain
    uint64_t bytes;
    uint32_t first;
    uint32_t next_free;
    uint32_t clusters_taken;
    std::vector<Link> links; // entries afterwards, in both copies
};

void PrintTo(const AllocCase &c, std::ostream *os) { *os << c.name; }

class FatAllocate : public ::testing::TestWithParam<AllocCase> {};

TEST_P(FatAllocate, TakesWholeGroupsFromTheHeadOfTheFreeChain)
{
    const AllocCase &c = GetParam();
    FormattedCard card(8 * MiB);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    const fs_fsinfo before = card.vol.fsinfo;
    uint32_t first = 0;
    ASSERT_EQ(fat_allocate(&card.vol, c.tail, c.bytes, false, &first), FS_SUCCESS);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(card.vol.fsinfo.next_free, c.next_free);
    EXPECT_EQ(card.vol.fsinfo.free_clusters, before.free_clusters - c.clusters_taken);
    EXPECT_EQ(fs_free_bytes(&card.vol), uint64_t(before.free_clusters - c.clusters_taken) * 512);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);

    EXPECT_TRUE(card_consistent(card.img));
    for (const Link &l : c.links)
        for (uint32_t copy = 0; copy < 2; copy++)
            EXPECT_EQ(card_entry(card.img, card.geo, copy, l.cluster), l.value)
                << "copy " << copy << " entry " << l.cluster;
    CardFsinfo info = card_fsinfo(card.img, card.geo, card.geo.fsinfo_copy_pos);
    EXPECT_EQ(info.next_free, c.next_free);
    EXPECT_EQ(info.free_clusters, before.free_clusters - c.clusters_taken);
}

INSTANTIATE_TEST_SUITE_P(
    FreshCard, FatAllocate,
    ::testing::Values(
        AllocCase{"EightClustersForANewChain", 0, 8 * 512, 10, 18, 8,
                  {{16, 17}, {17, FAT_EOC}, {9, FAT_EOC}}},
        AllocCase{"OneByteTakesAWholeGroup", 0, 1, 10, 18, 8, {{17, FAT_EOC}}},
        AllocCase{"OneByteOverAGroupTakesTwo", 0, G + 1, 10, 26, 16, {{17, 18}, {25, FAT_EOC}}},
        AllocCase{"TailAtTheGroupsFirstCluster", 2, G, 10, 18, 8, {{9, 10}, {17, FAT_EOC}}},
        AllocCase{"TailInsideTheGroup", 5, G, 10, 18, 8, {{9, 10}, {5, 6}, {17, FAT_EOC}}},
        AllocCase{"TailAtTheGroupsLastCluster", 9, 3 * G, 10, 34, 24, {{9, 10}, {33, FAT_EOC}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Refusals change nothing on the medium, byte for byte. A free chain whose
// head does not hold up is refused by the write mount itself, before the
// device is opened for writing; the rest by the allocation.
struct RefusalCase {
    const char *name;
    uint32_t free_clusters; // planted in both FSInfo copies
    uint32_t next_free;
    uint64_t bytes;
    fs_result mounted; // the write mount's result
    fs_result expected; // the allocation's, when mounted
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class FatAllocateRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FatAllocateRefused, LeavesTheCardUntouched)
{
    const RefusalCase &c = GetParam();
    FormattedCard card(8 * MiB);
    const fs_fsinfo planted{c.free_clusters, c.next_free, 0};
    uint8_t sector[512];
    fsinfo_encode(&planted, sector);
    card.img.write(card.geo.fsinfo_pos, sector, sizeof sector);
    card.img.write(card.geo.fsinfo_copy_pos, sector, sizeof sector);
    const std::vector<uint8_t> before = card.img.snapshot();

    {
        FaultDevice seam;
        ASSERT_EQ(card.mount(), c.mounted);
        if (c.mounted != FS_SUCCESS) {
            EXPECT_EQ(seam.writes, 0u) << "refused after writing";
        }
    }
    if (c.mounted == FS_SUCCESS) {
        uint32_t first = 0xDEAD;
        EXPECT_EQ(fat_allocate(&card.vol, 2, c.bytes, true, &first), c.expected);
        EXPECT_EQ(first, 0xDEADu);
        EXPECT_EQ(card.vol.fsinfo.free_clusters, c.free_clusters);
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
    }
    EXPECT_TRUE(card.img.snapshot() == before);
}

const uint32_t FRESH_FREE = 2007 * CPG; // an 8 MiB card: 2008 whole groups, the root owns one

INSTANTIATE_TEST_SUITE_P(
    Refusals, FatAllocateRefused,
    ::testing::Values(
        RefusalCase{"MoreThanTheFreeCount", FRESH_FREE, 10, uint64_t(FRESH_FREE + 1) * 512, FS_SUCCESS, FS_NOSPACE},
        RefusalCase{"FreeCountZero", 0, 10, 1, FS_SUCCESS, FS_NOSPACE},
        RefusalCase{"ZeroBytes", FRESH_FREE, 10, 0, FS_SUCCESS, FS_INVALID_PARAM},
        RefusalCase{"FreeChainRanOut", FRESH_FREE, FSINFO_NO_NEXT, 1, FS_INVALID_FS_FORMAT, FS_SUCCESS},
        RefusalCase{"HeadIsNoCluster", FRESH_FREE, 1, 1, FS_INVALID_FS_FORMAT, FS_SUCCESS},
        RefusalCase{"HeadWithHighBitsSet", FRESH_FREE, 0x1000000A, 1, FS_INVALID_FS_FORMAT, FS_SUCCESS},
        RefusalCase{"HeadInsideAGroup", FRESH_FREE, 11, 1, FS_INVALID_FS_FORMAT, FS_SUCCESS},
        RefusalCase{"HeadPastTheLastCluster", FRESH_FREE, 2008 * CPG + 2, 1, FS_INVALID_FS_FORMAT, FS_SUCCESS},
        RefusalCase{"HeadIsTheRootsGroup", FRESH_FREE, 2, 1, FS_INVALID_FS_FORMAT, FS_SUCCESS},
        RefusalCase{"CountNotWholeGroups", FRESH_FREE - 3, 10, 1, FS_INVALID_FS_FORMAT, FS_SUCCESS},
        RefusalCase{"CountBeyondTheVolume", FRESH_FREE + 2 * CPG * 8, 10, 1, FS_INVALID_FS_FORMAT, FS_SUCCESS}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FatFree, AllocateThenFreeRestoresTheCard)
{
    FormattedCard card(8 * MiB);
    const CardState fresh = card_state(card.img, card.geo);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    uint32_t first = 0, again = 0;
    ASSERT_EQ(fat_allocate(&card.vol, 0, 3 * G, false, &first), FS_SUCCESS);
    ASSERT_EQ(fat_free_chain(&card.vol, 0, first), FS_SUCCESS);
    EXPECT_EQ(card.vol.fsinfo.free_clusters, FRESH_FREE);
    EXPECT_EQ(card.vol.fsinfo.next_free, 10u);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    EXPECT_TRUE(card_state(card.img, card.geo) == fresh);

    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(fat_allocate(&card.vol, 0, 3 * G, false, &again), FS_SUCCESS);
    EXPECT_EQ(again, first);
}

// Freeing from a cluster inside a group frees that whole group; the kept
// part ends at the end of the keep cluster's group.
TEST(FatFree, KeepEndsTheChainAtTheEndOfItsGroup)
{
    FormattedCard card(8 * MiB);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    uint32_t first = 0;
    ASSERT_EQ(fat_allocate(&card.vol, 0, 3 * G, false, &first), FS_SUCCESS); // 10..33
    const uint32_t free_before = card.vol.fsinfo.free_clusters;
    ASSERT_EQ(fat_free_chain(&card.vol, 12, 20), FS_SUCCESS);
    EXPECT_EQ(card.vol.fsinfo.next_free, 18u);
    EXPECT_EQ(card.vol.fsinfo.free_clusters, free_before + 2 * CPG);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    EXPECT_TRUE(card_consistent(card.img));
    EXPECT_EQ(card_entry(card.img, card.geo, 0, 17), FAT_EOC);
    EXPECT_EQ(card_entry(card.img, card.geo, 1, 33), 34u); // onto the old head
    EXPECT_EQ(card_chain_groups(card.img, card.geo, 10), std::vector<uint32_t>{10});
}

// A freed chain whose last group pointed past another file's groups keeps
// that link in the free chain: allocation follows it group by group, so the
// free chain stays usable whatever order its groups lie in on the medium.
// Zero-filled groups are cleared where they lie, and the file between them
// keeps its bytes.
TEST(FatFree, FreedGroupsAreTakenWhereverTheChainLeads)
{
    FormattedCard card(8 * MiB);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    uint32_t a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(fat_allocate(&card.vol, 0, 2 * G, false, &a), FS_SUCCESS); // 10..25
    ASSERT_EQ(fat_allocate(&card.vol, 0, G, false, &b), FS_SUCCESS);     // 26..33
    ASSERT_EQ(fat_allocate(&card.vol, 0, G, false, &c), FS_SUCCESS);     // 34..41
    ASSERT_EQ(fat_free_chain(&card.vol, 0, c), FS_SUCCESS);              // chain: 34 -> 42 ...
    ASSERT_EQ(fat_free_chain(&card.vol, 0, a), FS_SUCCESS);              // chain: 10 -> 18 -> 34 -> 42 ...
    ASSERT_EQ(card_entry(card.img, card.geo, 0, 25), 34u);
    // Stale bytes in every group, the file's own in b.
    card.img.write(card.geo.group_pos(a), pattern_bytes(4 * G, 4));
    const uint64_t b_pos = card.geo.group_pos(b);
    card.img.write(b_pos, pattern_bytes(G, 3));
    ASSERT_EQ(card.unmount(), FS_SUCCESS);

    ASSERT_EQ(card.mount(), FS_SUCCESS);
    const fs_fsinfo before = card.vol.fsinfo;
    ASSERT_EQ(fat_allocate(&card.vol, 0, 3 * G, true, &d), FS_SUCCESS);
    EXPECT_EQ(d, 10u);
    EXPECT_EQ(card.vol.fsinfo.next_free, 42u);
    EXPECT_EQ(card.vol.fsinfo.free_clusters, before.free_clusters - 3 * CPG);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    EXPECT_EQ(card_chain_groups(card.img, card.geo, 10), (std::vector<uint32_t>{10, 18, 34}));
    for (uint32_t g : {10u, 18u, 34u})
        EXPECT_EQ(card.img.read(card.geo.group_pos(g), G), std::vector<uint8_t>(G, 0)) << "group " << g;
    EXPECT_EQ(card.img.read(b_pos, G), pattern_bytes(G, 3)) << "the file between was touched";
    EXPECT_TRUE(card_consistent(card.img));
}

TEST(FatAllocate, ZeroFillClearsEveryNewGroup)
{
    FormattedCard card(8 * MiB);
    const uint64_t group1 = card.geo.data_pos + G;
    card.img.write(group1, pattern_bytes(3 * G, 7));
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    uint32_t first = 0;
    ASSERT_EQ(fat_allocate(&card.vol, 0, 2 * G, true, &first), FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    EXPECT_EQ(card.img.read(group1, 2 * G), std::vector<uint8_t>(2 * G, 0));
    const std::vector<uint8_t> planted = pattern_bytes(3 * G, 7);
    EXPECT_EQ(card.img.read(group1 + 2 * G, G), std::vector<uint8_t>(planted.begin() + 2 * G, planted.end()));
}

} // namespace
