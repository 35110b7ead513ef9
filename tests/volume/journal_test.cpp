// The one-group undo journal: the record's bytes, the bounds and order of a
// journaled write, and replay at mount, including records that must not be
// replayed.
#include "fs/device/checksum.h"
#include "fs/volume/fat.h"
#include "fs/volume/journal.h"
#include "fs/volume/layout.h"
#include "support/fault_device.h"
#include "support/power_cut.h"
#include "support/volume_check.h"
#include "support/sizes.h"
#include "volume/group_sizes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Runs the encoder under test and returns its raw bytes. The checksum member goes in as 0 and the
// result still has to decode as valid, because the encoder works the checksum out itself. A test
// that wants a bad checksum must therefore damage the bytes after this call.
std::vector<uint8_t> record_bytes(uint32_t magic, uint8_t active, uint64_t target)
{
    fs_journal_record record{magic, active, target, 0};
    std::vector<uint8_t> bytes(JOURNAL_RECORD_SIZE);
    fat_journal_encode(&record, bytes.data());
    return bytes;
}

TEST(JournalRecord, EncodesTheDocumentedBytes)
{
    const std::vector<uint8_t> bytes = record_bytes(JOURNAL_MAGIC, 1, 0x0000000123456000);
    // Integers are stored low byte first: the magic in bytes 0 to 3, the active flag in byte 4,
    // the target in bytes 8 to 15, so 0x0000000123456000 reads 00 60 45 23 01 00 00 00. The bytes
    // are written out by hand so that an encoder and decoder changed together still fail here.
    std::vector<uint8_t> expected = {0x48, 0x9A, 0x24, 0x83, 0x01, 0, 0, 0, 0x00, 0x60, 0x45, 0x23,
                                     0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    // The checksum covers all 24 bytes with its own field still zero, so it has to be taken before
    // the loop below stores it in bytes 20 to 23.
    const uint32_t crc = crc32(expected.data(), JOURNAL_RECORD_SIZE);
    for (int i = 0; i < 4; i++)
        expected[20 + i] = uint8_t(crc >> (8 * i));
    EXPECT_EQ(bytes, expected);

    fs_journal_record decoded{};
    EXPECT_TRUE(fat_journal_decode(bytes.data(), &decoded));
    EXPECT_EQ(decoded.target, 0x0000000123456000u);
    EXPECT_EQ(decoded.crc, crc);
}

// Apart from the valid row and the erased one, each record differs from a good one in a single
// respect, so a wrong answer points at the check responsible.
TEST(JournalRecord, OnlyAMatchingActiveRecordIsValid)
{
    const std::vector<uint8_t> valid = record_bytes(JOURNAL_MAGIC, 1, 0x100000);
    std::vector<uint8_t> wrong_crc = valid;
    wrong_crc[21] ^= 0x10;
    std::vector<uint8_t> other_target = valid; // crc computed over another target
    // Byte 9 holds bits 8 to 15 of the target, so 0x100000 becomes 0x100100 while the checksum
    // still belongs to the former.
    other_target[9] ^= 0x01;
    std::vector<uint8_t> reserved_byte = valid;
    // Bytes 16 to 19 hold no field, but the checksum covers them, so a stray value there spoils
    // the record too.
    reserved_byte[17] = 1;
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        bool valid;
    } cases[] = {
        {"valid", valid, true},
        {"wrong crc", wrong_crc, false},
        {"crc of another target", other_target, false},
        {"reserved byte changed", reserved_byte, false},
        {"active 0", record_bytes(JOURNAL_MAGIC, 0, 0x100000), false},
        {"active 2", record_bytes(JOURNAL_MAGIC, 2, 0x100000), true},
        {"wrong magic", record_bytes(JOURNAL_MAGIC ^ 1, 1, 0x100000), false},
        {"erased", std::vector<uint8_t>(JOURNAL_RECORD_SIZE, 0), false},
    };
    // The row with active 2 is expected to be valid: the flag counts as set when it is not zero,
    // not just when it is 1.
    for (const auto &c : cases) {
        fs_journal_record record{};
        EXPECT_EQ(fat_journal_decode(c.bytes.data(), &record), c.valid) << c.name;
    }
}

// Bounds: the bytes must lie inside the cluster's group; an offset may run
// from a cluster into the group's later clusters.
struct BoundsCase {
    const char *name;
    uint32_t cluster;
    uint32_t offset;
    uint32_t length;
    fs_result expected;
    // Clusters are numbered from 2, so this is (cluster - 2) * 512 + offset. Cluster 5 with offset
    // 1000 gives 3 * 512 + 1000 = 2536. Refused rows leave it at 0 and it is not read.
    uint32_t at; // position inside group 0 on success
};

// GoogleTest finds this overload by the argument's type and prints the row's name in failure
// messages instead of the struct's raw bytes.
void PrintTo(const BoundsCase &c, std::ostream *os) { *os << c.name; }

class JournaledWrite : public ::testing::TestWithParam<BoundsCase> {};

// Fills group 0 with a known pattern, makes one write and compares the image after unmount. Either
// the wanted bytes changed and the rest of the group kept its pattern, or the call was refused and
// the image did not change at all.
TEST_P(JournaledWrite, WritesInsideOneGroupOrNothing)
{
    const BoundsCase &c = GetParam();
    FormattedCard card(8 * MiB);
    const std::vector<uint8_t> old_group = pattern_bytes(G, 11);
    card.img.write(card.geo.data_pos, old_group);
    const std::vector<uint8_t> before = card.img.snapshot();
    ASSERT_EQ(card.mount(), FS_SUCCESS);

    // At least one byte is made even for length 0, so the source pointer is valid and the refusal
    // can only come from the length.
    const std::vector<uint8_t> data = pattern_bytes(c.length ? c.length : 1, 12);
    EXPECT_EQ(fat_write_journaled(&card.vol, c.cluster, c.offset, data.data(), c.length), c.expected);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    if (c.expected != FS_SUCCESS) {
        // The whole image is compared, not just the group, so a refused write that had already
        // saved a backup or a record would be caught. It also requires that mount and unmount
        // write nothing by themselves.
        EXPECT_TRUE(card.img.snapshot() == before);
        return;
    }
    std::vector<uint8_t> expected = old_group;
    std::copy(data.begin(), data.begin() + c.length, expected.begin() + c.at);
    EXPECT_EQ(card.img.read(card.geo.data_pos, G), expected);
    // The backup keeps the old group; the record is erased.
    EXPECT_EQ(card.img.read(card.geo.journal_backup_pos, G), old_group);
    EXPECT_TRUE(card_consistent(card.img));
}

// The rows come in pairs around the group's end at 4096. Cluster 9 is the group's last, so offset
// 508 lands at 7 * 512 + 508 = 4092: four bytes fit and five do not. From cluster 2, offset 4064
// takes 32 bytes but not 33. An offset past its own cluster is allowed as long as the write ends
// inside the group, as 2536 + 1560 = 4096 does.
INSTANTIATE_TEST_SUITE_P(
    Bounds, JournaledWrite,
    ::testing::Values(BoundsCase{"OneEntry", 2, 64, 32, FS_SUCCESS, 64},
                      BoundsCase{"EndsAtTheGroupEndFromItsLastCluster", 9, 508, 4, FS_SUCCESS, 4092},
                      BoundsCase{"OneByteMoreFromTheLastCluster", 9, 508, 5, FS_INVALID_PARAM, 0},
                      BoundsCase{"EndsAtTheGroupEndFromItsFirstCluster", 2, 4064, 32, FS_SUCCESS, 4064},
                      BoundsCase{"OneByteMoreFromTheFirstCluster", 2, 4064, 33, FS_INVALID_PARAM, 0},
                      BoundsCase{"RunsIntoLaterClusters", 5, 1000, 1560, FS_SUCCESS, 2536},
                      BoundsCase{"WholeGroup", 2, 0, G, FS_SUCCESS, 0},
                      BoundsCase{"OffsetAtTheGroupEnd", 9, 512, 1, FS_INVALID_PARAM, 0},
                      BoundsCase{"OffsetFarBeyond", 2, 0xFFFFFFF0, 4, FS_INVALID_PARAM, 0},
                      BoundsCase{"LengthZero", 2, 0, 0, FS_INVALID_PARAM, 0},
                      BoundsCase{"ClusterOne", 1, 0, 4, FS_INVALID_PARAM, 0},
                      BoundsCase{"ClusterPastTheEnd", 16066, 0, 4, FS_INVALID_PARAM, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// One otherwise valid one-byte write is tried in three states. The first call comes before any
// mount and must be answered from the volume record alone; the last repeats the same arguments on
// a read-only mount, so only the access differs.
TEST(JournaledWriteRefused, WithoutSourceOrMountOrWriteAccess)
{
    FormattedCard card(8 * MiB);
    uint8_t byte = 1;
    EXPECT_EQ(fat_write_journaled(&card.vol, 2, 0, &byte, 1), FS_NOT_MOUNTED);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    EXPECT_EQ(fat_write_journaled(&card.vol, 2, 0, nullptr, 1), FS_INVALID_PARAM);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    ASSERT_EQ(card.mount(FS_MOUNT_READONLY), FS_SUCCESS);
    EXPECT_EQ(fat_write_journaled(&card.vol, 2, 0, &byte, 1), FS_READONLY);
}

// The medium sees the old group saved, then the record, then the new group,
// then the erased record; without the journal only the group is written.
TEST(JournaledWriteOrder, BackupRecordGroupErase)
{
    const struct {
        uint32_t flags;
        std::vector<std::string> regions;
    } cases[] = {
        {0, {"backup", "record", "data", "record"}},
        {FS_MOUNT_NO_JOURNAL, {"data"}},
        {FS_MOUNT_NO_FLUSH, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        FormattedCard card(8 * MiB);
        const std::vector<uint8_t> old_group = pattern_bytes(G, 21);
        card.img.write(card.geo.data_pos, old_group);
        ASSERT_EQ(card.mount(c.flags), FS_SUCCESS);
        const std::vector<uint8_t> data = pattern_bytes(32, 22);
        // The log starts after the mount and is read before anything is unmounted, so it holds the
        // writes of the one call below. That is why the row without flushing can expect an empty
        // list: its data has not reached the device yet.
        WriteLog log;
        ASSERT_EQ(fat_write_journaled(&card.vol, 3, 96, data.data(), 32), FS_SUCCESS);
        ASSERT_EQ(log.regions(card.geo), c.regions);
        // Only the plain mount makes the four writes that are indexed below; the other rows are
        // done once their regions match.
        if (c.flags != 0)
            continue;
        EXPECT_EQ(log.writes[0].bytes, old_group);
        fs_journal_record record{};
        ASSERT_TRUE(fat_journal_decode(log.writes[1].bytes.data(), &record));
        EXPECT_EQ(record.target, card.geo.data_pos);
        std::vector<uint8_t> new_group = old_group;
        // Cluster 3 is the group's second cluster, so the 32 bytes start at 512 + 96 = 608. The
        // device gets the whole group with the change merged in, not the 32 bytes alone.
        std::copy(data.begin(), data.end(), new_group.begin() + 512 + 96);
        EXPECT_EQ(log.writes[2].bytes, new_group);
        // Erasing writes a full group of zeros over the record's unit, and zeros do not decode as
        // a record, so the next mount has nothing to replay.
        EXPECT_EQ(log.writes[3].bytes, std::vector<uint8_t>(G, 0));
        // One flush for each of the four writes. Replay depends on the order: a record that
        // reached the medium before its backup would restore the wrong bytes.
        EXPECT_EQ(log.flushes, 4u);
    }
}

TEST(JournaledWriteOrder, NoJournalLeavesBackupAndRecordAlone)
{
    FormattedCard card(8 * MiB);
    // Bytes that are no valid record, so that mount leaves them too.
    const std::vector<uint8_t> backup = pattern_bytes(G, 31), unit = pattern_bytes(G, 32);
    card.img.write(card.geo.journal_backup_pos, backup);
    card.img.write(card.geo.journal_pos, unit);
    ASSERT_EQ(card.mount(FS_MOUNT_NO_JOURNAL), FS_SUCCESS);
    const std::vector<uint8_t> data = pattern_bytes(32, 33);
    ASSERT_EQ(fat_write_journaled(&card.vol, 2, 0, data.data(), 32), FS_SUCCESS);
    // Unmounting first brings held-back data to the image, so the comparisons below see everything
    // this mount was going to write.
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    EXPECT_EQ(card.img.read(card.geo.journal_backup_pos, G), backup);
    EXPECT_EQ(card.img.read(card.geo.journal_pos, G), unit);
    EXPECT_EQ(card.img.read(card.geo.data_pos, 32), data);
}

// A write that fails after its record is on the medium is rolled back by the
// next mount: a write reported as failed never survives half-done.
TEST(JournaledWriteFailure, FailedGroupWriteIsUndoneAtMount)
{
    // Cluster 42 is 2 + 5 * 8, the first cluster of group 5, so the write of G bytes covers that
    // group exactly.
    FormattedCard card(8 * MiB);
    const std::vector<uint8_t> old_group = pattern_bytes(G, 41);
    card.img.write(card.geo.data_pos + 5 * G, old_group);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    const std::vector<uint8_t> data = pattern_bytes(G, 42);
    {
        FaultDevice fault;
        // Writes 1 and 2, the backup and the record, go through. The fault ends with this block,
        // so the unmount below reaches a working device again.
        fault.failing_writes = {3, 4, 5}; // the group, with the device's retries
        EXPECT_EQ(fat_write_journaled(&card.vol, 42, 0, data.data(), G), FS_DEVICE);
    }
    ASSERT_EQ(card.unmount(), FS_SUCCESS); // writes the group back after all
    fs_journal_record record{};
    // The record has to outlive the unmount: the group may now hold the new bytes although the
    // caller was told the write failed, and only the record lets the next mount bring back the old
    // ones.
    ASSERT_TRUE(fat_journal_decode(card.img.read(card.geo.journal_pos, JOURNAL_RECORD_SIZE).data(), &record));
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    EXPECT_EQ(card.img.read(card.geo.data_pos + 5 * G, G), old_group);
    EXPECT_TRUE(card_consistent(card.img));
}

// A journaled write that failed at its group or at the erase leaves its
// record on the medium. The next journaled write, of another group, cut
// anywhere: the next mount leaves each group old or new, never the bytes of
// the other.
class JournalLeftBehind : public ::testing::TestWithParam<std::tuple<uint64_t, CutModel>> {};

// The second write saves group 9's old bytes in the one backup unit. If the first write's record,
// naming group 5, were still valid at that moment, a cut would make the next mount copy group 9's
// bytes into group 5. Every cut point therefore checks both groups against their own old and new
// patterns.
TEST_P(JournalLeftBehind, TheNextWriteNeverPairsItWithAnotherGroup)
{
    const uint64_t first_failing = std::get<0>(GetParam()); // of the first write's: backup, record, group, erase
    FormattedCard card(8 * MiB);
    const uint64_t one = card.geo.data_pos + 5 * G, two = card.geo.data_pos + 9 * G;
    const std::vector<uint8_t> old_one = pattern_bytes(G, 41), new_one = pattern_bytes(G, 42);
    const std::vector<uint8_t> old_two = pattern_bytes(G, 43), new_two = pattern_bytes(G, 44);
    card.img.write(one, old_one);
    card.img.write(two, old_two);
    const std::vector<uint8_t> before = card.img.snapshot();

    bool first = false;
    uint64_t first_writes = 0;
    CutOptions options;
    options.arm = [&](FaultDevice &dev) {
        dev.before_write = [&](uint64_t number, uint64_t, size_t) {
            // Counts only the writes made while the first journaled write runs and fails each one
            // from first_failing on, so the device's retries fail as well. With 3 the backup and
            // the record get through; with 4 the group does too and just the erase fails.
            if (first && ++first_writes >= first_failing)
                dev.failing_writes.insert(number);
        };
    };
    const CutStats stats = cut_at_every_write(
        card.img, before, std::get<1>(GetParam()),
        [&] {
            // A cut can already hit the mount; there is nothing to write then, and the check
            // afterwards still applies to the image.
            if (card.mount() != FS_SUCCESS)
                return;
            first = true;
            // The scenario is run again for other cuts, so the count has to start over each time.
            // The results of both writes are ignored, because the injected failures and the cut
            // make errors expected.
            first_writes = 0;
            fat_write_journaled(&card.vol, 42, 0, new_one.data(), G);
            first = false;
            fat_write_journaled(&card.vol, 74, 0, new_two.data(), G);
            fs_unmount(&card.vol);
        },
        [&](const CutPoint &point) {
            ASSERT_EQ(card.mount(), FS_SUCCESS) << point;
            ASSERT_EQ(card.unmount(), FS_SUCCESS) << point;
            const std::vector<uint8_t> now_one = card.img.read(one, G), now_two = card.img.read(two, G);
            EXPECT_TRUE(now_one == old_one || now_one == new_one) << point;
            EXPECT_TRUE(now_two == old_two || now_two == new_two) << point;
            EXPECT_TRUE(card_consistent(card.img)) << point;
        },
        options);
    // Guards against a loop that hardly cuts anything: a single undisturbed journaled write
    // already takes four device writes, and this scenario makes two such calls.
    EXPECT_GT(stats.writes, 4u);
}

INSTANTIATE_TEST_SUITE_P(FailedStep, JournalLeftBehind,
                         ::testing::Combine(::testing::Values(3u, 4u),
                                            ::testing::Values(CutModel::clean, CutModel::unflushed)),
                         [](const ::testing::TestParamInfo<std::tuple<uint64_t, CutModel>> &info) {
                             // Names the step that fails first, 3 for the group and 4 for the
                             // erase, followed by the cut model.
                             return std::string(std::get<0>(info.param) == 3 ? "group" : "erase") + "_" +
                                    cut_model_name(std::get<1>(info.param));
                         });

// Replay at mount: a valid record whose target is a whole group of the data
// region is rolled back; anything else pending is refused without a write.
enum class Damage { none, erased, active_zero, wrong_crc, crc_of_another_target };
// The values index the array in target_of, so the order here and there must stay the same.
enum class Base { volume_start, fat, data, data_end, top };

struct ReplayCase {
    const char *name;
    Damage damage;
    Base base;
    int64_t offset; // from the base, in bytes
    // A record that does not decode counts as absent and the mount succeeds; a valid record with
    // an impossible target fails the mount. In both cases replayed is false and the image must
    // stay as it was.
    fs_result mount_result;
    bool replayed;
};

void PrintTo(const ReplayCase &c, std::ostream *os) { *os << c.name; }

uint64_t target_of(const CardGeometry &geo, Base base, int64_t offset)
{
    // The cluster count is widened before multiplying so that the size of the data region is
    // computed in 64 bits.
    const uint64_t data_end = geo.data_pos + uint64_t(geo.cluster_count) * geo.bytes_per_cluster;
    const uint64_t bases[] = {0, geo.fat_pos, geo.data_pos, data_end, 0};
    // A negative offset converts to a large unsigned value and the sum wraps to the intended
    // position. From the base top, which is 0, an offset of -4096 gives 0xFFFFFFFFFFFFF000, a
    // target near the end of the 64-bit range that also tests the bounds check for overflow.
    return bases[int(base)] + uint64_t(offset);
}

std::vector<uint8_t> damaged_record(Damage damage, uint64_t target)
{
    std::vector<uint8_t> r = record_bytes(JOURNAL_MAGIC, damage == Damage::active_zero ? 0 : 1, target);
    if (damage == Damage::erased)
        r.assign(JOURNAL_RECORD_SIZE, 0);
    if (damage == Damage::wrong_crc)
        r[20] ^= 1;
    if (damage == Damage::crc_of_another_target) {
        // The borrowed checksum is a correct one, only for the group after the target, so the
        // record fails just because its checksum and target do not belong together.
        const std::vector<uint8_t> other = record_bytes(JOURNAL_MAGIC, 1, target + G);
        std::copy(other.begin() + 20, other.end(), r.begin() + 20);
    }
    return r;
}

class JournalReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(JournalReplay, RestoresOnlyAValidRecordsGroup)
{
    const ReplayCase &c = GetParam();
    FormattedCard card(8 * MiB);
    const CardGeometry &geo = card.geo;
    const std::vector<uint8_t> saved = pattern_bytes(G, 51);
    const uint64_t target = target_of(geo, c.base, c.offset);
    card.img.write(geo.journal_backup_pos, saved);
    card.img.write(geo.journal_pos, damaged_record(c.damage, target));
    const std::vector<uint8_t> before = card.img.snapshot();

    EXPECT_EQ(card.mount(), c.mount_result);
    // Unmounting has to succeed even when the mount was refused, since an unmounted volume is not
    // an error.
    EXPECT_EQ(card.unmount(), FS_SUCCESS);
    if (!c.replayed) {
        EXPECT_TRUE(card.img.snapshot() == before);
        return;
    }
    EXPECT_EQ(card.img.read(target, G), saved);
    EXPECT_TRUE(card_consistent(card.img));
}

// The targets sit on both sides of each limit: the first and last groups of the data region are
// replayed, while one group before it, its end, and 512 bytes off a boundary are refused. The
// negative offsets cast G to a signed type first, because negating the unsigned constant would
// give a large positive number.
INSTANTIATE_TEST_SUITE_P(
    Records, JournalReplay,
    ::testing::Values(
        ReplayCase{"ValidRecord", Damage::none, Base::data, 7 * G, FS_SUCCESS, true},
        ReplayCase{"FirstGroupOfTheData", Damage::none, Base::data, 0, FS_SUCCESS, true},
        ReplayCase{"LastGroupOfTheData", Damage::none, Base::data_end, -int64_t(G), FS_SUCCESS, true},
        ReplayCase{"Erased", Damage::erased, Base::data, 7 * G, FS_SUCCESS, false},
        ReplayCase{"ActiveZero", Damage::active_zero, Base::data, 7 * G, FS_SUCCESS, false},
        ReplayCase{"WrongCrc", Damage::wrong_crc, Base::data, 7 * G, FS_SUCCESS, false},
        ReplayCase{"CrcOfAnotherTarget", Damage::crc_of_another_target, Base::data, 7 * G, FS_SUCCESS, false},
        ReplayCase{"TargetInTheFat", Damage::none, Base::fat, 0, FS_INVALID_FS_FORMAT, false},
        ReplayCase{"TargetTheBootSector", Damage::none, Base::volume_start, 0, FS_INVALID_FS_FORMAT, false},
        ReplayCase{"TargetJustBeforeTheData", Damage::none, Base::data, -int64_t(G), FS_INVALID_FS_FORMAT, false},
        ReplayCase{"TargetNotOnAGroupBoundary", Damage::none, Base::data, 7 * G + 512, FS_INVALID_FS_FORMAT,
                   false},
        ReplayCase{"TargetAtTheDataEnd", Damage::none, Base::data_end, 0, FS_INVALID_FS_FORMAT, false},
        ReplayCase{"TargetFarBeyond", Damage::none, Base::top, -int64_t(G), FS_INVALID_FS_FORMAT, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
