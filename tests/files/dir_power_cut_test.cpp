// Power cuts at every write position of a directory update. After the next
// mount the directory lists either its old or its new entries, never a
// broken set (which would list under a hashed short name or not at all),
// and the card's FAT and journal are consistent.
#include "dir_fixture.h"

#include "support/fault_device.h"
#include "support/power_cut.h"
#include "support/test_names.h"
#include "support/preformatted_card.h"

#include <functional>

namespace {

// Runs each row of a table of directory changes under two cut models and checks what the directory
// lists afterwards. The test first takes a snapshot of the card, lists the directory, makes the
// change uncut and lists it again, which gives the two accepted listings. The snapshot and two
// callbacks then go to cut_at_every_write: one repeats the change, the other mounts the card and
// compares. Both kinds of card are reached through the same img, vol and mount, so the steps are
// written once.
constexpr uint64_t DIR_CUT_IMAGE = 8 * DIR_MiB;

// One row of the table. setup may be null, and change runs both uncut and in the cut runs, so it
// must not keep state between calls.
struct DirCutCase {
    const char *what;
    bool preformatted;
    const char *dir;                         // the directory that changes
    std::function<void(fs_volume *)> setup;  // on a normal mount
    std::function<fs_result(fs_volume *)> change;
};

void make_file(fs_volume *vol, const char *path, uint32_t length)
{
    fs_file f;
    ASSERT_EQ(fs_open(vol, path, FS_OPEN_CREATE, &f), FS_SUCCESS) << path;
    if (length) {
        std::vector<uint8_t> data = pattern_bytes(length, length);
        ASSERT_EQ(fs_write(&f, data.data(), length), FS_SUCCESS);
    }
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
}

void normal_setup(fs_volume *vol)
{
    ASSERT_EQ(fs_mkdir(vol, "d"), FS_SUCCESS);
    make_file(vol, "d/keep", 100);
    make_file(vol, "d/a", 9000);
}

const DirCutCase DIR_CUT_CASES[] = {
    {"create", false, "d", normal_setup, [](fs_volume *v) { return fs_create(v, "d/new file"); }},
    {"create growing the directory", false, "d",
     [](fs_volume *v) {
         normal_setup(v);
         // Each file takes 64 bytes: a 32-byte long-name slot and a 32-byte short entry. The two
         // dot entries take 64 bytes together, "keep" and "a" 128, and these 61 files 3904, which
         // makes exactly 4096. The next entry finds no room there.
         for (uint32_t i = 0; i < 4096 / 64 - 3; i++)
             make_file(v, ("d/f" + std::to_string(i)).c_str(), 0);
     },
     [](fs_volume *v) { return fs_create(v, "d/one more"); }},
    {"mkdir", false, "d", normal_setup, [](fs_volume *v) { return fs_mkdir(v, "d/sub"); }},
    {"remove", false, "d", normal_setup, [](fs_volume *v) { return fs_remove(v, "d/a"); }},
    {"rename in place", false, "d", normal_setup, [](fs_volume *v) { return fs_rename(v, "d/a", "d/b"); }},
    {"take a placeholder", true, PREFORMATTED_DIR, nullptr,
     [](fs_volume *v) { return fs_create(v, "SYSTEM/KT4410.brn"); }},
    {"retire", true, PREFORMATTED_DIR,
     [](fs_volume *v) { make_file(v, "SYSTEM/KT4410x.brn", 0); },
     [](fs_volume *v) { return fs_remove(v, "SYSTEM/KT4410x.brn"); }},
};

struct DirCutParam {
    DirCutCase op;
    CutModel model;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DirCutParam.
void PrintTo(const DirCutParam &p, std::ostream *os) { *os << p.op.what << " (" << cut_model_name(p.model) << ")"; }

class DirPowerCut : public ::testing::TestWithParam<DirCutParam> {};

TEST_P(DirPowerCut, DirectoryListsOldOrNewState)
{
    const DirCutCase &c = GetParam().op;
    PreformattedCardParams params;
    params.image_size = DIR_CUT_IMAGE;
    params.placeholders = 2;
    params.groups_each = 1;
    // Just one of these is filled. It must outlive img, vol and mount, which refer into it.
    std::unique_ptr<PreformattedCard> pre;
    std::unique_ptr<FormattedCard> plain;
    const TempImage *img;
    fs_volume *vol;
    std::function<fs_result()> mount;
    uint64_t volume_pos = 0;
    const uint32_t flags = c.preformatted ? uint32_t(FS_MOUNT_PREFORMATTED) : 0;
    if (c.preformatted) {
        pre.reset(new PreformattedCard(params));
        ASSERT_EQ(pre->made, FS_SUCCESS);
        img = &pre->img;
        vol = &pre->vol;
        volume_pos = pre->volume_pos();
        mount = [&] { return pre->mount(flags); };
    } else {
        plain.reset(new FormattedCard(DIR_CUT_IMAGE));
        img = &plain->img;
        vol = &plain->vol;
        mount = [&] { return plain->mount(flags); };
    }
    if (c.setup) {
        ASSERT_EQ(mount(), FS_SUCCESS);
        c.setup(vol);
        ASSERT_EQ(fs_unmount(vol), FS_SUCCESS);
    }
    const std::vector<uint8_t> before = img->snapshot();
    ASSERT_EQ(mount(), FS_SUCCESS);
    const std::vector<std::string> old_list = list_dir(vol, c.dir);
    ASSERT_EQ(fs_unmount(vol), FS_SUCCESS);

    // The change without a cut: its writes are counted from the mount on.
    uint64_t writes = 0;
    {
        // Made before the mount and read after the unmount, so writes made by either are counted;
        // the block ends it before the next listing.
        FaultDevice dev;
        ASSERT_EQ(mount(), FS_SUCCESS);
        ASSERT_EQ(c.change(vol), FS_SUCCESS);
        ASSERT_EQ(fs_unmount(vol), FS_SUCCESS);
        writes = dev.writes;
    }
    ASSERT_EQ(mount(), FS_SUCCESS);
    const std::vector<std::string> new_list = list_dir(vol, c.dir);
    ASSERT_EQ(fs_unmount(vol), FS_SUCCESS);
    // With equal lists every cut would pass the comparison below and the test would prove nothing.
    ASSERT_NE(old_list, new_list);
    ASSERT_GT(writes, 0u);

    uint32_t saw_old = 0, saw_new = 0;
    cut_at_every_write(
        *img, before, GetParam().model,
        [&] {
            if (mount() == FS_SUCCESS) {
                c.change(vol); // its result after the cut does not matter
                fs_unmount(vol);
            }
        },
        [&](const CutPoint &point) {
            ASSERT_EQ(mount(), FS_SUCCESS) << c.what << ", " << point;
            const std::vector<std::string> now = list_dir(vol, c.dir);
            ASSERT_EQ(fs_unmount(vol), FS_SUCCESS);
            EXPECT_TRUE(now == old_list || now == new_list) << c.what << ", " << point;
            // The lists differ, so a cut adds to one counter at most.
            saw_old += now == old_list;
            saw_new += now == new_list;
            EXPECT_TRUE(card_consistent(*img, volume_pos)) << c.what << ", " << point;
        });
    // The cuts fall on both sides of the step that makes the change.
    EXPECT_GT(saw_old, 0u) << c.what;
    EXPECT_GT(saw_new, 0u) << c.what;
}

// Seven rows with two models each give 14 parameters.
std::vector<DirCutParam> dir_cut_params()
{
    std::vector<DirCutParam> params;
    for (const DirCutCase &c : DIR_CUT_CASES)
        for (CutModel m : {CutModel::clean, CutModel::unflushed})
            params.push_back({c, m});
    return params;
}

INSTANTIATE_TEST_SUITE_P(Updates, DirPowerCut, ::testing::ValuesIn(dir_cut_params()),
                         [](const ::testing::TestParamInfo<DirCutParam> &info) {
                             // Each row occurs once per model, so the model's name keeps the test
                             // names unique.
                             return test_name(info.param.op.what) + "_" + cut_model_name(info.param.model);
                         });

} // namespace
