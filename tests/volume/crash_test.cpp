// Power cuts at every write of an operation: after the cut, a mount must
// bring the card back to exactly the state before or after the operation,
// with every invariant of a repaired card in place. Each table runs under
// both cut models of support/power_cut.h: a clean cut, and a cut that loses
// any of the writes not yet flushed, whole or torn.
#include "fs/volume/fat.h"
#include "fs/volume/journal.h"
#include "fs/volume/layout.h"
#include "support/fault_device.h"
#include "support/power_cut.h"
#include "support/volume_check.h"
#include "support/sizes.h"
#include "volume/group_sizes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string_view>

namespace {

constexpr uint32_t DIR_CLUSTER = 3; // inside the root group, like a directory entry

struct CrashCase {
    const char *name;
    void (*setup)(fs_volume *vol); // brings the card to the state before the operation
    fs_result (*op)(fs_volume *vol);
};

void allocate_groups(fs_volume *vol, uint64_t bytes)
{
    uint32_t first = 0;
    ASSERT_EQ(fat_allocate(vol, 0, bytes, false, &first), FS_SUCCESS);
}

void write_root_pattern(fs_volume *vol)
{
    const std::vector<uint8_t> bytes = pattern_bytes(G, 71);
    ASSERT_EQ(fat_write_data(vol, 2, 0, bytes.data(), G), G);
    ASSERT_EQ(fat_commit_group(vol, 2), FS_SUCCESS);
}

const CrashCase crash_cases[] = {
    {"AllocationExtendingAChain", [](fs_volume *vol) { allocate_groups(vol, G); },
     [](fs_volume *vol) {
         uint32_t first = 0;
         return fat_allocate(vol, 10, 2 * G, false, &first);
     }},
    {"FreeOfAChainsTail",
     [](fs_volume *vol) {
         allocate_groups(vol, G);
         allocate_groups(vol, 2 * G);
     },
     [](fs_volume *vol) { return fat_free_chain(vol, 18, 26); }},
    {"JournaledWrite", write_root_pattern,
     [](fs_volume *vol) {
         const std::vector<uint8_t> entry = pattern_bytes(64, 72);
         return fat_write_journaled(vol, DIR_CLUSTER, 100, entry.data(), 64);
     }},
};

void PrintTo(const CrashCase &c, std::ostream *os) { *os << c.name; }

class PowerCut : public ::testing::TestWithParam<std::tuple<CrashCase, CutModel>> {};

TEST_P(PowerCut, EveryCutLeavesTheOldOrTheNewState)
{
    const CrashCase &c = std::get<0>(GetParam());
    const CutModel model = std::get<1>(GetParam());
    FormattedCard card(8 * MiB);
    const uint64_t root = card.geo.data_pos;
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    c.setup(&card.vol);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    const std::vector<uint8_t> pristine = card.img.snapshot();
    const CardState old_state = card_state(card.img, card.geo);
    const std::vector<uint8_t> old_root = card.img.read(root, G);

    // The reference run: what the operation leaves.
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(c.op(&card.vol), FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    ASSERT_TRUE(card_consistent(card.img));
    const CardState new_state = card_state(card.img, card.geo);
    const std::vector<uint8_t> new_root = card.img.read(root, G);
    ASSERT_TRUE(!(new_state == old_state) || new_root != old_root) << "the operation changed nothing";

    // Per cut: whether every image, and whether any, showed the new state.
    std::map<uint64_t, std::pair<bool, bool>> completed;
    const CutStats stats = cut_at_every_write(
        card.img, pristine, model,
        [&] {
            if (card.mount() == FS_SUCCESS)
                c.op(&card.vol); // what it reports no longer matters: the power is gone
            card.unmount();      // its writes are lost as well
        },
        [&](const CutPoint &point) {
            ASSERT_EQ(card.mount(), FS_SUCCESS);
            ASSERT_EQ(card.unmount(), FS_SUCCESS);
            EXPECT_TRUE(card_consistent(card.img));
            const CardState state = card_state(card.img, card.geo);
            const std::vector<uint8_t> root_bytes = card.img.read(root, G);
            const bool fat_new = state == new_state, fat_old = state == old_state;
            const bool root_new = root_bytes == new_root, root_old = root_bytes == old_root;
            EXPECT_TRUE(fat_new || fat_old) << "FAT or FSInfo half updated";
            EXPECT_TRUE(root_new || root_old) << "journaled group half written";
            // Each operation changes one side only: the FAT and FSInfo, or the group.
            const bool done = old_state == new_state ? root_new : fat_new;
            auto it = completed.emplace(point.write, std::make_pair(true, false)).first;
            it->second.first = it->second.first && done;
            it->second.second = it->second.second || done;
        });
    std::cout << "[          ] " << c.name << ", " << model << ": " << stats << "\n";
    ASSERT_EQ(completed.size(), stats.writes);
    // Old until one write makes the operation durable, new from there on:
    // once some image at a cut shows the new state, so does some image at
    // every later cut, and once every image does, every later one does.
    // Without the clean model's guarantee, the operation is durable only with
    // its last flush, which comes after its last write: at the last cut only
    // the image that keeps every write must show the new state.
    std::vector<bool> all_new, any_new;
    for (const auto &[write, seen] : completed) {
        all_new.push_back(seen.first);
        any_new.push_back(seen.second);
    }
    EXPECT_FALSE(any_new.front());
    EXPECT_TRUE(model == CutModel::clean ? all_new.back() : any_new.back());
    EXPECT_TRUE(std::is_sorted(all_new.begin(), all_new.end()));
    EXPECT_TRUE(std::is_sorted(any_new.begin(), any_new.end()));
}

INSTANTIATE_TEST_SUITE_P(Operations, PowerCut,
                         ::testing::Combine(::testing::ValuesIn(crash_cases),
                                            ::testing::Values(CutModel::clean, CutModel::unflushed)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    cut_model_name(std::get<1>(info.param));
                         });

// A repair at mount cut off at any of its writes: the next mount repairs
// again and reaches the same state. The cards to repair are those left by an
// allocation cut off at each of its writes, under the same model; each
// distinct card is repaired once. A repair copies a whole FAT with one flush
// at the end, so its cuts have up to a few dozen writes pending: only the
// subsets of up to four are all tried, the rest by random outcomes.
class PowerCutRepair : public ::testing::TestWithParam<CutModel> {};

TEST_P(PowerCutRepair, CutRepairEndsInTheSameState)
{
    const CutModel model = GetParam();
    FormattedCard card(8 * MiB);
    const std::vector<uint8_t> fresh = card.img.snapshot();
    const auto allocate = [](fs_volume *vol) {
        uint32_t first = 0;
        return fat_allocate(vol, 0, 2 * G, false, &first);
    };
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(allocate(&card.vol), FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);

    CutOptions repair_options;
    repair_options.exhaustive_pending = 4;
    std::set<size_t> repaired_cards;
    CutStats repairs;
    uint64_t repairs_cut = 0;
    const CutStats allocations = cut_at_every_write(
        card.img, fresh, model,
        [&] {
            if (card.mount() == FS_SUCCESS)
                allocate(&card.vol);
            card.unmount();
        },
        [&](const CutPoint &) {
            // The card as the cut allocation left it, and the state it repairs to.
            const std::vector<uint8_t> interrupted = card.img.snapshot();
            const size_t card_hash =
                std::hash<std::string_view>{}({reinterpret_cast<const char *>(interrupted.data()), interrupted.size()});
            if (!repaired_cards.insert(card_hash).second)
                return; // the same card as another cut left
            uint64_t repair_writes = 0;
            {
                FaultDevice counter;
                ASSERT_EQ(card.mount(), FS_SUCCESS);
                repair_writes = counter.writes;
            }
            ASSERT_EQ(card.unmount(), FS_SUCCESS);
            if (repair_writes == 0)
                return; // nothing to repair, so nothing to cut off
            const CardState repaired = card_state(card.img, card.geo);
            const CutStats s = cut_at_every_write(
                card.img, interrupted, model,
                [&] {
                    card.mount();
                    card.unmount();
                },
                [&](const CutPoint &) {
                    ASSERT_EQ(card.mount(), FS_SUCCESS);
                    ASSERT_EQ(card.unmount(), FS_SUCCESS);
                    EXPECT_TRUE(card_consistent(card.img));
                    EXPECT_TRUE(card_state(card.img, card.geo) == repaired);
                },
                repair_options);
            repairs_cut++;
            repairs.cut_points += s.cut_points;
            repairs.images += s.images;
            repairs.writes = std::max(repairs.writes, s.writes);
            repairs.max_pending = std::max(repairs.max_pending, s.max_pending);
        });
    std::cout << "[          ] allocation, " << model << ": " << allocations << "\n";
    std::cout << "[          ] " << repairs_cut << " repairs cut, " << model << ": at most " << repairs.writes
              << " writes, " << repairs.cut_points << " cut points, " << repairs.images << " images, at most "
              << repairs.max_pending << " pending\n";
    EXPECT_GT(repairs_cut, 0u) << "no cut allocation left a repair to make";
}

INSTANTIATE_TEST_SUITE_P(Models, PowerCutRepair, ::testing::Values(CutModel::clean, CutModel::unflushed),
                         [](const auto &info) { return std::string(cut_model_name(info.param)); });

// The checker itself: each kind of damage is caught and named.
TEST(CardCheck, NamesEachBrokenInvariant)
{
    const struct {
        const char *damage;
        void (*plant)(const TempImage &img, const CardGeometry &geo);
        const char *reported; // empty: the card passes
    } cases[] = {
        {"none", [](const TempImage &, const CardGeometry &) {}, ""},
        {"copies differ", [](const TempImage &i, const CardGeometry &g) { card_set_entry(i, g, 1, 100, 7); },
         "FAT copy 1 differs from copy 0"},
        {"mark left", [](const TempImage &i, const CardGeometry &g) { card_set_entry_all(i, g, 1, 0xF7FFFFFF); },
         "lacks the consistent bit"},
        {"FSInfo copies differ",
         [](const TempImage &i, const CardGeometry &g) { i.write(g.fsinfo_copy_pos + 488, "\x01", 1); },
         "FSInfo copies differ"},
        {"journal pending",
         [](const TempImage &i, const CardGeometry &g) { i.write(g.journal_pos + 30, "\x01", 1); },
         "journal unit not erased"},
        {"inner link broken", [](const TempImage &i, const CardGeometry &g) { card_set_entry_all(i, g, 12, 20); },
         "group 1 broken at entry 12"},
        {"link into a group's middle",
         [](const TempImage &i, const CardGeometry &g) { card_set_entry_all(i, g, 17, 21); }, "group 1 ends in"},
        {"group reached twice",
         [](const TempImage &i, const CardGeometry &g) { card_set_entry_all(i, g, 17, 26); },
         "group 3 is reached from two places"},
        {"free chain head owned",
         [](const TempImage &i, const CardGeometry &g) { card_set_entry_all(i, g, 9, 10); },
         "head is linked from another group"},
        {"free count off",
         [](const TempImage &i, const CardGeometry &g) {
             i.write(g.fsinfo_pos + 488, "\x00\x00\x01\x00", 4);
             i.write(g.fsinfo_copy_pos + 488, "\x00\x00\x01\x00", 4);
         },
         "free count 65536 but the free chain holds"},
        {"free chain loops",
         [](const TempImage &i, const CardGeometry &g) { card_set_entry_all(i, g, g.cluster_count + 1, 18); },
         "the free chain loops"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.damage);
        FormattedCard card(8 * MiB);
        c.plant(card.img, card.geo);
        const ::testing::AssertionResult result = card_consistent(card.img);
        if (*c.reported == '\0') {
            EXPECT_TRUE(result);
            continue;
        }
        EXPECT_FALSE(result);
        EXPECT_NE(std::string(result.message()).find(c.reported), std::string::npos) << result.message();
    }
}

std::vector<uint8_t> pending_record(uint64_t target)
{
    fs_journal_record record{JOURNAL_MAGIC, 1, target, 0};
    std::vector<uint8_t> bytes(JOURNAL_RECORD_SIZE);
    fat_journal_encode(&record, bytes.data());
    return bytes;
}

// Repair must write; a read-only device refuses, and so does the mount,
// leaving the card exactly as it was for a writable mount to repair.
TEST(PowerCutReadOnly, MountOfACardNeedingRepairFails)
{
    const struct {
        const char *name;
        bool copy0_marked, copy1_marked, record_pending;
    } cases[] = {
        {"copy 0 marked", true, false, false},
        {"both copies marked", true, true, false},
        {"journal record pending", false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FormattedCard card(8 * MiB);
        if (c.copy0_marked)
            card_set_entry(card.img, card.geo, 0, 1, 0xF7FFFFFF);
        if (c.copy1_marked)
            card_set_entry(card.img, card.geo, 1, 1, 0xF7FFFFFF);
        if (c.record_pending) {
            card.img.write(card.geo.journal_backup_pos, pattern_bytes(G, 81));
            card.img.write(card.geo.journal_pos, pending_record(card.geo.data_pos + 3 * G));
        }
        const std::vector<uint8_t> before = card.img.snapshot();
        EXPECT_EQ(card.mount(FS_MOUNT_READONLY), FS_DEVICE);
        EXPECT_FALSE(fs_is_mounted(&card.vol));
        EXPECT_TRUE(card.img.snapshot() == before);
        ASSERT_EQ(card.mount(), FS_SUCCESS);
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        EXPECT_TRUE(card_consistent(card.img));
    }
}

// A replay cut off at any of its writes is simply done again by the next
// mount, with the same result.
class PowerCutReplay : public ::testing::TestWithParam<CutModel> {};

TEST_P(PowerCutReplay, CutReplayRepeatsAtTheNextMount)
{
    const CutModel model = GetParam();
    FormattedCard card(8 * MiB);
    const uint64_t target = card.geo.data_pos + 3 * G;
    const std::vector<uint8_t> saved = pattern_bytes(G, 91);
    card.img.write(card.geo.journal_backup_pos, saved);
    card.img.write(card.geo.journal_pos, pending_record(target));
    const std::vector<uint8_t> pending = card.img.snapshot();

    uint64_t writes = 0;
    {
        FaultDevice counter;
        ASSERT_EQ(card.mount(), FS_SUCCESS);
        writes = counter.writes;
    }
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    ASSERT_GE(writes, 2u); // the group and the erased record
    const std::vector<uint8_t> replayed = card.img.snapshot();
    EXPECT_EQ(card.img.read(target, G), saved);

    const CutStats stats = cut_at_every_write(
        card.img, pending, model,
        [&] {
            card.mount();
            card.unmount();
        },
        [&](const CutPoint &point) {
            fs_journal_record record{};
            const bool still_pending =
                fat_journal_decode(card.img.read(card.geo.journal_pos, JOURNAL_RECORD_SIZE).data(), &record);
            // The record goes only once the group is back in place.
            EXPECT_TRUE(still_pending || card.img.read(target, G) == saved) << "record erased before the group";
            if (model == CutModel::clean && point.write < point.writes) {
                EXPECT_TRUE(still_pending) << "the erase was cut off, so the record must still be pending";
            }
            ASSERT_EQ(card.mount(), FS_SUCCESS);
            ASSERT_EQ(card.unmount(), FS_SUCCESS);
            EXPECT_TRUE(card.img.snapshot() == replayed);
            EXPECT_TRUE(card_consistent(card.img));
        });
    std::cout << "[          ] replay, " << model << ": " << stats << "\n";
}

INSTANTIATE_TEST_SUITE_P(Models, PowerCutReplay, ::testing::Values(CutModel::clean, CutModel::unflushed),
                         [](const auto &info) { return std::string(cut_model_name(info.param)); });

} // namespace
