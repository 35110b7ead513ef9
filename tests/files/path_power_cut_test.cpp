// Every path operation cut off at every write, under both crash models:
// after the next write mount the volume reads exactly as before the
// operation or exactly as after it (names, kinds, lengths, contents and the
// placeholders of each directory), and the independent checker finds
// nothing wrong: no chain named twice, no length beyond its chain, no group
// owned by nobody, no record left in the reserved units.
#include "dir_fixture.h"

#include "fs/device/checksum.h"
#include "support/file_bytes.h"
#include "support/peers.h"
#include "support/power_cut.h"
#include "support/test_names.h"
#include "support/preformatted_card.h"
#include "tools/check/volume_checker.h"

#include <functional>
#include <map>
#include <sstream>

namespace {

constexpr uint64_t PATH_CUT_IMAGE = 4 * DIR_MiB;

// The volume as a reader sees it: one line per entry, in path order.
std::string volume_state(fs_volume *vol, const std::string &path = "")
{
    std::ostringstream out;
    fs_dir d;
    fs_result r = fs_opendir(vol, path.c_str(), FS_OPEN_READONLY, &d);
    if (r != FS_SUCCESS)
        return path + ": !" + fs_result_text(r) + "\n";
    uint32_t placeholders = 0;
    fs_dir_free_slots(&d, &placeholders);
    out << (path.empty() ? "/" : path) << ": " << placeholders << " placeholders\n";
    std::map<std::string, fs_dirent> entries;
    fs_dirent e;
    while ((r = fs_readdir(&d, &e)) == FS_SUCCESS)
        if (strcmp(e.long_name, ".") != 0 && strcmp(e.long_name, "..") != 0)
            entries[e.long_name] = e;
    fs_closedir(&d);
    if (r != FS_EOF)
        out << path << ": !" << fs_result_text(r) << "\n";
    for (const auto &[name, entry] : entries) {
        const std::string child = path.empty() ? name : path + "/" + name;
        if (entry.attr & 0x10) {
            out << volume_state(vol, child);
            continue;
        }
        // Exactly the bytes the entry counts: a reader never sees more.
        std::vector<uint8_t> bytes(entry.size);
        fs_file f;
        uint32_t got = 0;
        r = fs_open(vol, child.c_str(), FS_OPEN_READONLY, &f);
        if (r == FS_SUCCESS && entry.size != 0)
            r = fs_read(&f, bytes.data(), entry.size, &got);
        fs_close(&f);
        out << child << " " << entry.size << " bytes, attr " << entry.attr << ", crc "
            << (r == FS_SUCCESS && got == entry.size ? std::to_string(crc32(bytes.data(), entry.size))
                                                     : std::string("!") + fs_result_text(r))
            << "\n";
    }
    return out.str();
}

struct PathCase {
    const char *what;
    bool preformatted;
    std::function<fs_result(fs_volume *)> change;
    std::function<void(fs_volume *)> more_setup = nullptr;
};


struct PathCutParam {
    PathCase op;
    CutModel model;
};

void PrintTo(const PathCutParam &p, std::ostream *os) { *os << p.op.what << " (" << cut_model_name(p.model) << ")"; }

fs_result put(fs_volume *vol, const char *path, uint32_t length, uint32_t seed)
{
    MemorySource source{pattern_bytes(length, seed)};
    return fs_put(vol, path, 0, 0, length, MemorySource::read, &source, nullptr);
}

// A normal volume: a (5 groups' worth), d/b, an empty directory; a card:
// SYSTEM with placeholders, one firmware file, and a file in the root made
// by a normal mount.
void setup(fs_volume *vol, bool preformatted)
{
    if (preformatted) {
        ASSERT_EQ(write_file(vol, "SYSTEM/KT4410x.brn", 3000, 5), FS_SUCCESS);
        return;
    }
    ASSERT_EQ(write_file(vol, "a", 20000, 1), FS_SUCCESS);
    ASSERT_EQ(fs_mkdir(vol, "d"), FS_SUCCESS);
    ASSERT_EQ(write_file(vol, "d/b", 9000, 2), FS_SUCCESS);
    ASSERT_EQ(fs_mkdir(vol, "emptyd"), FS_SUCCESS);
}

// A freed group whose bytes look like live entries naming a's chain, at the
// head of the free chain, and d filled up to its last free slot: the next
// entry in d grows it into exactly that group.
void stale_group_next(fs_volume *vol)
{
    std::vector<uint8_t> slots(4096, 0);
    for (uint32_t at = 0; at < slots.size(); at += 32) {
        char name[24];
        snprintf(name, sizeof name, "GH%06uTXT", at / 32 % 1000000);
        memcpy(&slots[at], name, 11);
        slots[at + 11] = 0x20;
        slots[at + 26] = 10; // first cluster 10: a's first group
        slots[at + 28] = 100;
    }
    fs_file f;
    ASSERT_EQ(fs_open(vol, "ghost", FS_OPEN_CREATE, &f), FS_SUCCESS);
    ASSERT_EQ(fs_write(&f, slots.data(), uint32_t(slots.size())), FS_SUCCESS);
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    ASSERT_EQ(fs_remove(vol, "ghost"), FS_SUCCESS);
    for (uint32_t i = 0; i < 4096 / 64 - 2; i++)
        ASSERT_EQ(fs_create(vol, ("d/f" + std::to_string(i)).c_str()), FS_SUCCESS);
}

const PathCase PATH_CUT_CASES[] = {
    {"create growing the directory over stale bytes", false, [](fs_volume *v) { return fs_create(v, "d/one more"); },
     stale_group_next},
    {"create", false, [](fs_volume *v) { return fs_create(v, "d/new"); }},
    {"put a new file", false, [](fs_volume *v) { return put(v, "d/p", 12000, 3); }},
    {"put over a file", false, [](fs_volume *v) { return put(v, "a", 9000, 4); }},
    {"put nothing over a file", false, [](fs_volume *v) { return put(v, "a", 0, 4); }},
    {"append", false, [](fs_volume *v) { return write_file(v, "d/b", 5000, 6, FS_OPEN_APPEND); }},
    {"truncate smaller", false, [](fs_volume *v) { return fs_truncate(v, "a", 5); }},
    {"truncate within the last group", false, [](fs_volume *v) { return fs_truncate(v, "a", 19000); }},
    {"truncate to zero", false, [](fs_volume *v) { return fs_truncate(v, "a", 0); }},
    {"truncate larger", false, [](fs_volume *v) { return fs_truncate(v, "d/b", 30000); }},
    {"remove a file", false, [](fs_volume *v) { return fs_remove(v, "a"); }},
    {"remove a directory", false, [](fs_volume *v) { return fs_remove(v, "emptyd"); }},
    {"rename, same set size", false, [](fs_volume *v) { return fs_rename(v, "a", "c"); }},
    {"rename to a longer set", false,
     [](fs_volume *v) { return fs_rename(v, "a", "a_renamed_with_a_long_name_here"); }},
    {"move a file", false, [](fs_volume *v) { return fs_rename(v, "a", "d/a2"); }},
    {"move a directory", false, [](fs_volume *v) { return fs_rename(v, "emptyd", "d/e2"); }},
    {"mkdir", false, [](fs_volume *v) { return fs_mkdir(v, "d/sub"); }},
    {"copy", false, [](fs_volume *v) { return fs_copy(v, "a", "d/acopy"); }},
    {"take a placeholder", true, [](fs_volume *v) { return fs_create(v, "SYSTEM/KT4410.brn"); }},
    {"put into a placeholder", true, [](fs_volume *v) { return put(v, "SYSTEM/new.bin", 5000, 7); }},
    {"put over a file on a card", true, [](fs_volume *v) { return put(v, "SYSTEM/KT4410x.brn", 6000, 8); }},
    {"retire", true, [](fs_volume *v) { return fs_remove(v, "SYSTEM/KT4410x.brn"); }},
    {"rename on a card", true, [](fs_volume *v) { return fs_rename(v, "SYSTEM/KT4410x.brn", "SYSTEM/KT4410.brn"); }},
};

class PathPowerCut : public ::testing::TestWithParam<PathCutParam> {};

TEST_P(PathPowerCut, OldOrNewAndCheckedClean)
{
    const PathCutParam &p = GetParam();
    const PathCase &c = p.op;
    PreformattedCardParams params;
    params.image_size = PATH_CUT_IMAGE;
    params.placeholders = 3;
    params.groups_each = 2;
    std::unique_ptr<PreformattedCard> pre;
    std::unique_ptr<FormattedCard> plain;
    const TempImage *img;
    fs_volume *vol;
    uint32_t start = 0;
    if (c.preformatted) {
        pre.reset(new PreformattedCard(params));
        ASSERT_EQ(pre->made, FS_SUCCESS);
        img = &pre->img;
        vol = &pre->vol;
        start = PREFORMATTED_START_SECTOR;
    } else {
        plain.reset(new FormattedCard(PATH_CUT_IMAGE));
        img = &plain->img;
        vol = &plain->vol;
    }
    const uint32_t flags = c.preformatted ? uint32_t(FS_MOUNT_PREFORMATTED) : 0;
    auto mount = [&](uint32_t f) { return fs_mount(vol, img->c_path(), start, BLKDEV_ALL_SECTORS, f); };

    ASSERT_EQ(mount(0), FS_SUCCESS);
    setup(vol, c.preformatted);
    if (c.more_setup)
        c.more_setup(vol);
    ASSERT_EQ(fs_unmount(vol), FS_SUCCESS);
    const std::vector<uint8_t> before = img->snapshot();
    ASSERT_EQ(mount(flags), FS_SUCCESS);
    const std::string old_state = volume_state(vol);
    ASSERT_EQ(fs_unmount(vol), FS_SUCCESS);

    // The operation uncut: what "after" is, judged by the peers too.
    ASSERT_EQ(mount(flags), FS_SUCCESS);
    ASSERT_EQ(c.change(vol), FS_SUCCESS);
    ASSERT_EQ(fs_unmount(vol), FS_SUCCESS);
    ASSERT_EQ(mount(flags), FS_SUCCESS);
    const std::string new_state = volume_state(vol);
    ASSERT_EQ(fs_unmount(vol), FS_SUCCESS);
    ASSERT_NE(old_state, new_state);
    const CheckReport after = check_volume(img->path(), start);
    EXPECT_TRUE(after.read && after.findings.empty()) << check_findings_text(after);
    if (!c.preformatted) {
        const CommandResult fsck = run_command("fsck.fat -n " + shell_quote(img->path()));
        EXPECT_EQ(fsck_fat_faults(fsck.output), "") << fsck.output;
    }

    uint32_t saw_old = 0, saw_new = 0;
    const CutStats stats = cut_at_every_write(
        *img, before, p.model,
        [&] {
            if (mount(flags) == FS_SUCCESS) {
                c.change(vol);
                fs_unmount(vol);
            }
        },
        [&](const CutPoint &point) {
            // The next write mount repairs what it can; then the volume
            // must read as one of the two states.
            ASSERT_EQ(mount(flags), FS_SUCCESS) << point;
            const std::string now = volume_state(vol);
            ASSERT_EQ(fs_unmount(vol), FS_SUCCESS) << point;
            EXPECT_TRUE(now == old_state || now == new_state)
                << point << "\nnow:\n" << now << "old:\n" << old_state << "new:\n" << new_state;
            saw_old += now == old_state;
            saw_new += now == new_state;
            const CheckReport report = check_volume(img->path(), start);
            EXPECT_TRUE(report.read && report.findings.empty()) << point << ": " << check_findings_text(report);
        });
    EXPECT_GT(stats.writes, 0u);
    // The cuts fall on both sides of the step that makes the change.
    EXPECT_GT(saw_old, 0u) << stats;
    EXPECT_GT(saw_new, 0u) << stats;
    RecordProperty("cut_stats", ::testing::PrintToString(stats));
    std::cout << "[ stats    ] " << c.what << " (" << cut_model_name(p.model) << "): " << stats << "; " << saw_old
              << " read as before, " << saw_new << " as after\n";
}

std::vector<PathCutParam> path_cut_params()
{
    std::vector<PathCutParam> params;
    for (const PathCase &c : PATH_CUT_CASES)
        for (CutModel m : {CutModel::clean, CutModel::unflushed})
            params.push_back({c, m});
    return params;
}

INSTANTIATE_TEST_SUITE_P(Operations, PathPowerCut, ::testing::ValuesIn(path_cut_params()),
                         [](const ::testing::TestParamInfo<PathCutParam> &info) {
                             return test_name(info.param.op.what) + "_" + cut_model_name(info.param.model);
                         });

} // namespace
