// The mount that gives back groups a cut left unowned is itself cut at each
// of its writes, under both crash models: the mount after it finishes the
// job, and the checker then finds every group free or owned and the intent
// unit zero.
#include "dir_fixture.h"

#include "support/fault_device.h"
#include "support/file_bytes.h"
#include "support/power_cut.h"
#include "tools/check/volume_checker.h"

namespace {

class ReclaimPowerCut : public ::testing::TestWithParam<CutModel> {};

bool reports(const CheckReport &report, const std::string &what)
{
    for (const CheckFinding &f : report.findings)
        if ((f.where + ": " + f.what).find(what) != std::string::npos)
            return true;
    return false;
}

TEST_P(ReclaimPowerCut, ACutRepairIsRepairedByTheNextMount)
{
    FormattedCard card(4 * DIR_MiB);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    fs_file f;
    ASSERT_EQ(fs_open(&card.vol, "a", FS_OPEN_CREATE, &f), FS_SUCCESS);
    const std::vector<uint8_t> data = pattern_bytes(20000, 1);
    ASSERT_EQ(fs_write(&f, data.data(), uint32_t(data.size())), FS_SUCCESS);
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    const std::vector<uint8_t> with_a = card.img.snapshot();

    // A removal cut after its entry let go of the chain and before the
    // chain reached the free chain: groups owned by nobody, and the record
    // asking the next mount for the walk.
    std::vector<uint8_t> leaked;
    for (uint64_t cut = 1; leaked.empty(); cut++) {
        ASSERT_LT(cut, 30u) << "no cut leaves unowned groups";
        card.img.restore(with_a);
        {
            FaultDevice dev;
            dev.cut_after_write = cut;
            ASSERT_EQ(card.mount(), FS_SUCCESS);
            fs_remove(&card.vol, "a");
            fs_unmount(&card.vol);
        }
        // With the journal erased the entry's release is final: the groups
        // are truly nobody's, not rolled back to "a" by the next mount.
        const CheckReport report = check_volume(card.img.path(), 0);
        JournalState journal;
        if (reports(report, "in no chain") && reports(report, "intent record") &&
            read_journal_state(card.img.path(), 0, &journal) && journal.erased)
            leaked = card.img.snapshot();
    }

    const CutStats stats = cut_at_every_write(
        card.img, leaked, GetParam(),
        [&] {
            if (card.mount() == FS_SUCCESS)
                fs_unmount(&card.vol);
        },
        [&](const CutPoint &point) {
            ASSERT_EQ(card.mount(), FS_SUCCESS) << point;
            fs_dirent e;
            EXPECT_EQ(fs_stat(&card.vol, "a", &e), FS_FILE_NOT_FOUND) << point;
            ASSERT_EQ(card.unmount(), FS_SUCCESS) << point;
            const CheckReport report = check_volume(card.img.path(), 0);
            EXPECT_TRUE(report.read && report.findings.empty()) << point << ": " << report.findings.size()
                                                                << " findings, first: "
                                                                << (report.findings.empty()
                                                                        ? std::string()
                                                                        : report.findings[0].where + ": " +
                                                                              report.findings[0].what);
        });
    EXPECT_GT(stats.writes, 2u) << "the repairing mount gives the groups back and erases the record";
    std::cout << "[ stats    ] repairing mount (" << cut_model_name(GetParam()) << "): " << stats << "\n";
}

// A removal whose chain could not be freed (the device refused the FAT's
// writes) leaves groups owned by nobody and the walk owed. A later change of
// two directories, cut anywhere, must not let the record forget the walk:
// the next mount gives the groups back.
TEST_P(ReclaimPowerCut, AWalkOwedOutlivesALaterTwoGroupChangeCutAnywhere)
{
    FormattedCard card(4 * DIR_MiB);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    ASSERT_EQ(write_file(&card.vol, "a", 20000, 1), FS_SUCCESS);
    ASSERT_EQ(fs_mkdir(&card.vol, "d1"), FS_SUCCESS);
    ASSERT_EQ(fs_mkdir(&card.vol, "d2"), FS_SUCCESS);
    ASSERT_EQ(fs_create(&card.vol, "d1/b"), FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    const std::vector<uint8_t> before = card.img.snapshot();

    // Once the removal's entry has let go (its group written and the
    // journal erased), the device takes no more of its writes: the chain is
    // not freed. Afterwards the device works again.
    bool removing = false;
    uint32_t since_group = 0; // writes since the directory's group, that one included
    // What the uncut run (the first) met.
    fs_result removed = FS_SUCCESS, moved = FS_DEVICE;
    bool counted = false;
    CutOptions options;
    options.arm = [&](FaultDevice &dev) {
        dev.before_write = [&](uint64_t number, uint64_t pos, size_t) {
            if (!removing)
                return;
            if (since_group == 0 && card_region(card.geo, pos) == "data")
                since_group = 1;
            else if (since_group != 0 && ++since_group > 2)
                dev.failing_writes.insert(number);
        };
    };
    const CutStats stats = cut_at_every_write(
        card.img, before, GetParam(),
        [&] {
            if (card.mount() != FS_SUCCESS)
                return;
            removing = true;
            since_group = 0;
            const fs_result r = fs_remove(&card.vol, "a");
            removing = false;
            const fs_result m = fs_rename(&card.vol, "d1/b", "d2/b");
            if (!counted) {
                counted = true;
                removed = r;
                moved = m;
            }
            fs_unmount(&card.vol);
        },
        [&](const CutPoint &point) {
            ASSERT_EQ(card.mount(), FS_SUCCESS) << point;
            fs_dirent e;
            const bool in_d1 = fs_stat(&card.vol, "d1/b", &e) == FS_SUCCESS;
            const bool in_d2 = fs_stat(&card.vol, "d2/b", &e) == FS_SUCCESS;
            EXPECT_NE(in_d1, in_d2) << point;
            ASSERT_EQ(card.unmount(), FS_SUCCESS) << point;
            const CheckReport report = check_volume(card.img.path(), 0);
            EXPECT_TRUE(report.read && report.findings.empty()) << point << ": " << check_findings_text(report);
        },
        options);
    EXPECT_EQ(removed, FS_DEVICE);
    EXPECT_EQ(moved, FS_SUCCESS);
    std::cout << "[ stats    ] walk owed, then a two-group change (" << cut_model_name(GetParam()) << "): " << stats
              << "\n";
}

INSTANTIATE_TEST_SUITE_P(Models, ReclaimPowerCut, ::testing::Values(CutModel::clean, CutModel::unflushed),
                         [](const ::testing::TestParamInfo<CutModel> &info) {
                             return std::string(cut_model_name(info.param));
                         });

} // namespace
