// The intent record in unit 7: a change of two groups cut off after its
// commit point is finished by the next write mount and refused by a
// read-only one; cut off before it, nothing of it happens; a record that is
// damaged or aims outside the data region is never acted on.
#include "fs/device/checksum.h"
#include "fs/le.h"
#include "fs/volume/intent.h"
#include "fs/volume/layout.h"
#include "support/fault_device.h"
#include "support/volume_check.h"
#include "support/sizes.h"
#include "volume/group_sizes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// Two free groups of the data region, nobody's bytes: the patches need no
// tree around them.
struct TwoGroupChange : ::testing::Test {
    FormattedCard card{4 * MiB};
    uint64_t first_pos = 0, second_pos = 0; // volume positions
    std::vector<uint8_t> new_bytes = pattern_bytes(64, 9);

    void SetUp() override
    {
        first_pos = card.geo.data_pos + 5 * G + 128;
        second_pos = card.geo.data_pos + 9 * G;
        card.img.write(second_pos, pattern_bytes(96, 3));
    }
    fs_result apply()
    {
        const fat_intent_patch patches[2] = {{first_pos, 64, INTENT_PATCH_BYTES, new_bytes.data()},
                                             {second_pos, 96, INTENT_PATCH_FREE_SLOTS, nullptr}};
        return fat_intent_apply(&card.vol, patches, 2);
    }
    bool first_done() const { return card.img.read(first_pos, 64) == new_bytes; }
    bool second_done() const
    {
        const std::vector<uint8_t> b = card.img.read(second_pos, 96);
        return b[0] == 0xE5 && b[32] == 0xE5 && b[64] == 0xE5 && b[1] == 0 && b[95] == 0;
    }
    std::vector<uint8_t> unit7() const { return card.img.read(card.geo.journal_pos + 2 * G, G); }
    bool unit7_zero() const { return unit7() == std::vector<uint8_t>(G, 0); }

    // The image as a cut after write `cut` of the change leaves it.
    void cut_after(uint64_t cut)
    {
        FaultDevice dev;
        dev.cut_after_write = cut;
        ASSERT_EQ(card.mount(), FS_SUCCESS);
        apply();
        fs_unmount(&card.vol);
    }
    // The record a cut between the two patches leaves, with the image as
    // that cut left it; empty when no cut does.
    std::vector<uint8_t> record_of_a_half_made_change()
    {
        const std::vector<uint8_t> before = card.img.snapshot();
        for (uint64_t cut = 1; cut < 40; cut++) {
            card.img.restore(before);
            cut_after(cut);
            if (first_done() && !second_done())
                return unit7();
        }
        return {};
    }
};

TEST_F(TwoGroupChange, EveryCutEndsAllOrNothingAfterTheNextWriteMount)
{
    const std::vector<uint8_t> before = card.img.snapshot();
    uint64_t writes = 0;
    {
        FaultDevice dev;
        ASSERT_EQ(card.mount(), FS_SUCCESS);
        ASSERT_EQ(apply(), FS_SUCCESS);
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        writes = dev.writes;
    }
    EXPECT_TRUE(first_done() && second_done() && unit7_zero());
    uint32_t finished_by_mount = 0, nothing = 0;
    for (uint64_t cut = 1; cut <= writes; cut++) {
        SCOPED_TRACE("cut after write " + std::to_string(cut) + " of " + std::to_string(writes));
        card.img.restore(before);
        cut_after(cut);
        const bool half = first_done() && !second_done();
        bool pending = false;
        ASSERT_EQ(fs_probe(card.img.c_path(), 0, BLKDEV_ALL_SECTORS, 0, &pending), FS_SUCCESS);
        EXPECT_EQ(pending, !unit7_zero());
        if (half) {
            // Half-made: a reader must not see it, a writer finishes it.
            EXPECT_EQ(card.mount(FS_MOUNT_READONLY), FS_DEVICE);
            finished_by_mount++;
        }
        ASSERT_EQ(card.mount(), FS_SUCCESS);
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        EXPECT_EQ(first_done(), second_done());
        nothing += !first_done();
        EXPECT_TRUE(unit7_zero());
        EXPECT_TRUE(card_consistent(card.img));
    }
    EXPECT_GT(finished_by_mount, 0u);
    EXPECT_GT(nothing, 0u);
}

TEST_F(TwoGroupChange, ARecordNotToBeTrustedIsNeverActedOn)
{
    // A record from a cut after the commit point, then spoiled two ways.
    const std::vector<uint8_t> record = record_of_a_half_made_change();
    ASSERT_FALSE(record.empty());
    const std::vector<uint8_t> half = card.img.snapshot();
    const uint32_t total = le32_get(&record[INTENT_TOTAL_OFFSET]);

    struct Spoil {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> change;
    } spoils[] = {
        {"a byte flipped", [](std::vector<uint8_t> &r) { r[20] ^= 1; }},
        {"the second patch aimed at FAT copy 0 with a matching CRC",
         [&](std::vector<uint8_t> &r) {
             // The first patch carries 64 bytes of data.
             const uint32_t second = INTENT_HEADER_SIZE + intent_patch_size(INTENT_PATCH_BYTES, 64);
             le64_put(&r[second + INTENT_PATCH_POS_OFFSET], card.geo.fat_pos);
             le32_put(&r[INTENT_CRC_OFFSET], 0);
             le32_put(&r[INTENT_CRC_OFFSET], crc32(r.data(), total));
         }},
    };
    for (const Spoil &s : spoils) {
        SCOPED_TRACE(s.what);
        card.img.restore(half);
        std::vector<uint8_t> r = record;
        s.change(r);
        card.img.write(card.geo.journal_pos + 2 * G, r);
        const std::vector<uint8_t> fat = card.img.read(card.geo.fat_pos, G);
        ASSERT_EQ(card.mount(), FS_SUCCESS);
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        EXPECT_FALSE(second_done());
        EXPECT_EQ(card.img.read(card.geo.fat_pos, G), fat);
        // Not this system's record: left where it is, for the checker to name.
        EXPECT_EQ(unit7(), r);
    }
}

// Every byte of the unit as other readers of the card (the checker, a later
// version) find it, spelled out by position.
TEST_F(TwoGroupChange, TheRecordsBytesStandWhereTheCardKeepsThem)
{
    std::vector<uint8_t> change(G, 0);
    le32_put(&change[0], 0x4A1E7C35); // magic
    change[4] = 0;                    // flags: no groups held
    change[5] = 2;                    // patches
    le32_put(&change[8], 16 + (16 + 64) + 16);
    le64_put(&change[16], first_pos); // first patch: 64 bytes, then its bytes
    le16_put(&change[24], 64);
    change[26] = 1;
    memcpy(&change[32], new_bytes.data(), 64);
    le64_put(&change[96], second_pos); // second patch: 3 slots freed, no bytes
    le16_put(&change[104], 96);
    change[106] = 2;
    le32_put(&change[12], crc32(change.data(), 112)); // over the record with these 4 bytes zero
    EXPECT_EQ(record_of_a_half_made_change(), change);

    std::vector<uint8_t> held(G, 0);
    le32_put(&held[0], 0x4A1E7C35);
    held[4] = 0x01; // flags: groups held, walk the tree
    le32_put(&held[8], 16);
    le32_put(&held[12], crc32(held.data(), 16));
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(fat_scan_hold(&card.vol), FS_SUCCESS);
    EXPECT_EQ(unit7(), held);
    EXPECT_EQ(fat_scan_release(&card.vol, FS_SUCCESS), FS_SUCCESS);
    EXPECT_TRUE(unit7_zero());
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
}

TEST_F(TwoGroupChange, AFailedWriteEndsAllOrNothingAtTheNextMount)
{
    // The device stops taking writes at the record, at the first patch's
    // group and at the second's (each failure costs the layer's retries).
    const std::vector<uint8_t> before = card.img.snapshot();
    std::vector<uint64_t> failing_at;
    {
        WriteLog log;
        ASSERT_EQ(card.mount(), FS_SUCCESS);
        ASSERT_EQ(apply(), FS_SUCCESS);
        for (size_t i = 0; i < log.writes.size(); i++) {
            const uint64_t pos = log.writes[i].pos;
            if (pos == card.geo.journal_pos + 2 * G || pos == first_pos / G * G || pos == second_pos / G * G)
                failing_at.push_back(i + 1);
        }
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
    }
    ASSERT_GE(failing_at.size(), 3u);
    const uint64_t writes = failing_at.back();
    for (uint64_t failing : failing_at) {
        SCOPED_TRACE("writes from " + std::to_string(failing) + " of " + std::to_string(writes) + " fail");
        card.img.restore(before);
        {
            FaultDevice dev;
            ASSERT_EQ(card.mount(), FS_SUCCESS);
            dev.reset_counters();
            // The device takes no write from here on (the layer retries
            // a single failure).
            for (uint64_t k = failing; k <= writes + 16; k++)
                dev.failing_writes.insert(k);
            EXPECT_EQ(apply(), FS_DEVICE);
            // The record is still needed: nothing may take its place.
            EXPECT_EQ(fat_scan_hold(&card.vol), FS_DEVICE);
            fs_unmount(&card.vol);
        }
        ASSERT_EQ(card.mount(), FS_SUCCESS);
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        EXPECT_EQ(first_done(), second_done());
        EXPECT_TRUE(unit7_zero());
        EXPECT_TRUE(card_consistent(card.img));
    }
}

TEST_F(TwoGroupChange, RefusedBeforeAnythingIsWritten)
{
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    const uint8_t bytes[300] = {};
    const fat_intent_patch refused[] = {
        {card.geo.fat_pos, 32, INTENT_PATCH_BYTES, bytes},             // not the data region
        {card.geo.data_pos + G - 32, 64, INTENT_PATCH_BYTES, bytes},  // across a group boundary
        {card.geo.data_pos, 300, INTENT_PATCH_BYTES, bytes},           // longer than a set
        {card.geo.data_pos, 40, INTENT_PATCH_FREE_SLOTS, nullptr},     // not whole slots
    };
    const std::vector<uint8_t> image = card.img.snapshot();
    for (const fat_intent_patch &p : refused)
        EXPECT_EQ(fat_intent_apply(&card.vol, &p, 1), FS_INVALID_PARAM) << p.pos << "+" << p.length;
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    EXPECT_TRUE(card.img.snapshot() == image);
}

} // namespace
