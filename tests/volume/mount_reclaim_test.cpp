// The write mount that a recorded change sends through the tree for groups
// nobody owns. A device that fails while the groups go back fails the mount,
// which leaves the record and nothing mounted, so the next mount walks
// again; a tree the walk cannot vouch for is no failure: the mount goes on,
// the groups stay, and the checker names them.
#include "fs/le.h"
#include "fs/volume/fat.h"
#include "fs/volume/intent.h"
#include "fs/volume/layout.h"
#include "support/fault_device.h"
#include "support/volume_check.h"
#include "tools/check/volume_checker.h"
#include "support/sizes.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

constexpr uint32_t UNOWNED_GROUPS = 3;

struct UnownedGroups;

struct ReclaimCase {
    const char *name;
    // Spoils the card or arms the device for the mount under test.
    std::function<void(UnownedGroups &, FaultDevice &)> arrange;
    fs_result mounted;
    bool record_stays;      // the next mount is asked to walk again
    bool given_back;        // the unowned groups are on the free chain
    bool given_back_later;  // ... after the next plain mount
};

void PrintTo(const ReclaimCase &c, std::ostream *os) { *os << c.name; }

// File "a" in one group, and three groups that a change took and a cut left
// before any entry named them: the record asks the next write mount for the
// walk.
struct UnownedGroups : ::testing::TestWithParam<ReclaimCase> {
    FormattedCard card{4 * MiB};
    uint32_t a_first = 0;
    uint32_t free_clusters = 0; // with the three groups unowned

    void SetUp() override
    {
        ASSERT_EQ(card.mount(), FS_SUCCESS);
        fs_file f;
        ASSERT_EQ(fs_open(&card.vol, "a", FS_OPEN_CREATE, &f), FS_SUCCESS);
        const std::vector<uint8_t> data = pattern_bytes(100, 1);
        ASSERT_EQ(fs_write(&f, data.data(), uint32_t(data.size())), FS_SUCCESS);
        ASSERT_EQ(f.groups.count, 1u);
        a_first = f.groups.items[0];
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
        ASSERT_EQ(fat_scan_hold(&card.vol), FS_SUCCESS);
        uint32_t first = 0;
        ASSERT_EQ(fat_allocate(&card.vol, 0, UNOWNED_GROUPS * uint64_t(card.geo.bytes_per_group), false, &first),
                  FS_SUCCESS);
        ASSERT_EQ(card.unmount(), FS_SUCCESS); // the hold is never released
        ASSERT_TRUE(record_there());
        free_clusters = free_now();
    }
    bool record_there() const
    {
        const uint64_t unit = card.geo.volume_pos + UNIT_INTENT * uint64_t(card.geo.bytes_per_group);
        return le32_get(card.img.read(unit + INTENT_MAGIC_OFFSET, 4).data()) == INTENT_MAGIC;
    }
    uint32_t free_now() const { return card_fsinfo(card.img, card.geo, card.geo.fsinfo_pos).free_clusters; }
    bool groups_back() const
    {
        const uint32_t back = UNOWNED_GROUPS * card.geo.clusters_per_group;
        if (free_now() == free_clusters + back)
            return true;
        EXPECT_EQ(free_now(), free_clusters) << "some groups given back, not all";
        return false;
    }
};

TEST_P(UnownedGroups, TheMountReportsWhatTheWalkCannotFinish)
{
    const ReclaimCase &c = GetParam();
    {
        FaultDevice dev;
        c.arrange(*this, dev);
        EXPECT_EQ(card.mount(), c.mounted);
        if (c.mounted == FS_SUCCESS) {
            EXPECT_EQ(card.unmount(), FS_SUCCESS);
        }
        EXPECT_FALSE(fs_is_mounted(&card.vol));
    }
    EXPECT_EQ(record_there(), c.record_stays);
    EXPECT_EQ(groups_back(), c.given_back);

    // Nothing of the failed mount stays held: the same record mounts again.
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    EXPECT_FALSE(record_there());
    EXPECT_EQ(groups_back(), c.given_back_later);
    if (c.given_back_later) {
        const CheckReport report = check_volume(card.img.path(), 0);
        EXPECT_TRUE(report.read && report.findings.empty()) << check_findings_text(report);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnownedGroups,
    ::testing::Values(
        ReclaimCase{"NothingInTheWay", [](UnownedGroups &, FaultDevice &) {}, FS_SUCCESS, false, true, true},
        // Every write from the first FAT on fails: the groups cannot go back,
        // and the record before the FAT is still writable.
        ReclaimCase{"TheDeviceFailsTheFatWrites",
                    [](UnownedGroups &t, FaultDevice &dev) { dev.failing_writes_from = t.card.geo.fat_pos; },
                    FS_DEVICE, true, false, true},
        // A's chain runs back into itself: the walk vouches for nothing.
        ReclaimCase{"AChainLoops",
                    [](UnownedGroups &t, FaultDevice &) {
                        card_set_entry_all(t.card.img, t.card.geo, t.a_first + t.card.geo.clusters_per_group - 1,
                                           t.a_first);
                    },
                    FS_SUCCESS, false, false, false}),
    [](const ::testing::TestParamInfo<ReclaimCase> &info) { return std::string(info.param.name); });

} // namespace
