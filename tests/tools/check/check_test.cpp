// tavfs check: each planted fault reported with exit status 1, and clean
// volumes made by every path of the library passing; plain FAT32 volumes made
// by mkfs.fat and mtools pass too, and their own faults are named alone.
#include "plain_volume.h"

#include "fs/device/checksum.h"
#include "support/image.h"
#include "support/peers.h"
#include "support/volume_check.h"
#include "tools/check/volume_checker.h"
#include "support/sizes.h"
#include "tools/tavfs_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

namespace {

uint32_t get32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A formatted volume (512-byte clusters, 8 per group) holding a.bin of three
// groups, b.bin of two, a file with a long name and one with a Greek name.
struct Damaged : ::testing::Test {
    FormattedCard card{64ull << 20};
    const char *LONG_NAME = "a file with a long name.txt";
    const char *GREEK_NAME = "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt"; // Ελληνικά.txt

    void SetUp() override
    {
        ASSERT_EQ(card.mount(), FS_SUCCESS);
        for (auto [name, bytes] : {std::pair<const char *, size_t>{"a.bin", 3 * 4096}, {"b.bin", 2 * 4096},
                                   {LONG_NAME, 100}, {GREEK_NAME, 100}}) {
            fs_file f;
            ASSERT_EQ(fs_open(&card.vol, name, FS_OPEN_CREATE, &f), FS_SUCCESS);
            ASSERT_EQ(fs_write(&f, pattern_bytes(bytes, 5).data(), uint32_t(bytes)), FS_SUCCESS);
            ASSERT_EQ(fs_close(&f), FS_SUCCESS);
        }
        ASSERT_EQ(card.unmount(), FS_SUCCESS);
        ASSERT_EQ(run_command(tavfs("check " + shell_quote(card.img.path()))).status, 0);
    }
    // Image position of a file's short entry, and its first cluster.
    uint64_t entry_pos(const char *name)
    {
        fs_dirent e{};
        EXPECT_EQ(card.mount(), FS_SUCCESS);
        EXPECT_EQ(fs_stat(&card.vol, name, &e), FS_SUCCESS);
        EXPECT_EQ(card.unmount(), FS_SUCCESS);
        return card.geo.group_pos(e.entry_cluster) + e.entry_offset;
    }
    uint32_t first_cluster(const char *name)
    {
        const std::vector<uint8_t> se = card.img.read(entry_pos(name), 32);
        return uint32_t(se[20] | se[21] << 8) << 16 | uint32_t(se[26] | se[27] << 8);
    }
    // Every FAT copy at once, so that only the planted fault shows.
    void card_set(uint32_t cluster, uint32_t value) { card_set_entry_all(card.img, card.geo, cluster, value); }
    // The checksum byte of the long-name slot next to the short entry.
    void break_long_name_checksum(const char *name)
    {
        const uint64_t lfn = entry_pos(name) - 32;
        const uint8_t wrong = uint8_t(card.img.read(lfn + 13, 1)[0] ^ 0x5A);
        card.img.write(lfn + 13, &wrong, 1);
    }
    // The entry lets go of its chain, as a cut between the two steps of a
    // removal once left it: the groups belong to nobody.
    void leak(const char *name)
    {
        const uint64_t at = entry_pos(name);
        const uint8_t zeros[4] = {};
        card.img.write(at + 20, zeros, 2);
        card.img.write(at + 26, zeros, 2);
        card.img.write(at + 28, zeros, 4);
    }
    uint32_t last_cluster(const char *name)
    {
        const std::vector<uint32_t> groups = card_chain_groups(card.img, card.geo, first_cluster(name));
        return groups.back() + card.geo.clusters_per_group - 1;
    }
};

struct Fault {
    const char *name;
    std::function<void(Damaged &)> plant;
    const char *reported; // the finding's text contains this
};

const Fault FAULTS[] = {
    {"flipped_fat_entry",
     [](Damaged &d) {
         const uint32_t c = d.first_cluster("a.bin") + 1;
         d.card_set(c, card_entry(d.card.img, d.card.geo, 0, c) ^ 0x4);
     },
     "/a.bin: group"},
    {"looped_chain", [](Damaged &d) { d.card_set(d.last_cluster("a.bin"), d.first_cluster("a.bin")); },
     "/a.bin: chain loops back to group"},
    {"fat_copies_differ",
     [](Damaged &d) { card_set_entry(d.card.img, d.card.geo, 1, d.last_cluster("b.bin"), 0x0FFFFFF7); },
     "FAT copy 1: differs from copy 0 in 1 entries"},
    {"fsinfo_count_off_by_one_group",
     [](Damaged &d) {
         for (uint64_t pos : {d.card.geo.fsinfo_pos, d.card.geo.fsinfo_copy_pos}) {
             const uint32_t count = get32(d.card.img.read(pos + 488, 4), 0) - d.card.geo.clusters_per_group;
             d.card.img.write(pos + 488, &count, 4);
         }
     },
     "FSInfo: free count"},
    {"broken_long_name_checksum", [](Damaged &d) { d.break_long_name_checksum(d.LONG_NAME); },
     "\"a file with a long name.txt\" has checksum"},
    // Findings name a file as it is named: in UTF-8, whatever its script.
    {"broken_checksum_of_a_greek_name", [](Damaged &d) { d.break_long_name_checksum(d.GREEK_NAME); },
     "\"\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt\" has checksum"},
    {"flipped_fat_entry_of_a_greek_name",
     [](Damaged &d) {
         const uint32_t c = d.first_cluster(d.GREEK_NAME) + 1;
         d.card_set(c, card_entry(d.card.img, d.card.geo, 0, c) ^ 0x4);
     },
     "/\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt: group"},
    {"cross_linked_cluster", [](Damaged &d) { d.card_set(d.last_cluster("b.bin"), d.first_cluster("a.bin")); },
     "is cross-linked: it is also in the chain of"},
    // Found by fuzzing: the checker went on to read FATs sized for the
    // volume the boot sector claims, terabytes here.
    {"volume_beyond_the_device",
     [](Damaged &d) {
         const uint32_t total = 0xFFFFFFFF, fat_sectors = 0x7FFF0000;
         d.card.img.write(d.card.geo.volume_pos + 32, &total, 4);
         d.card.img.write(d.card.geo.volume_pos + 36, &fat_sectors, 4);
     },
     "boot sector: total sectors reach 2199023255040 bytes, beyond the device's"},
    {"leaked_groups", [](Damaged &d) { d.leak("a.bin"); }, "in no chain: neither free nor owned by an entry"},
    {"reserved_unit_7_not_zero",
     [](Damaged &d) { d.card.img.write(d.card.geo.journal_pos + 2 * uint64_t(d.card.geo.bytes_per_group) + 100, "x", 1); },
     "intent record: reserved unit 7 is not zero"},
    {"pending_journal_record",
     [](Damaged &d) {
         std::vector<uint8_t> record(24, 0);
         const uint32_t magic = 0x83249A48;
         memcpy(&record[0], &magic, 4);
         record[4] = 1;
         const uint64_t target = d.card.geo.data_pos - d.card.geo.volume_pos;
         memcpy(&record[8], &target, 8);
         const uint32_t crc = crc32(record.data(), 24);
         memcpy(&record[20], &crc, 4);
         d.card.img.write(d.card.geo.journal_pos, record);
     },
     "journal: record pending"},
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name << ": reported as \"" << f.reported << "\""; }

} // namespace

class CheckFaults : public ::testing::WithParamInterface<Fault>, public Damaged {};

TEST_P(CheckFaults, ReportedWithExitStatusOne)
{
    GetParam().plant(*this);
    const CommandResult r = run_command(tavfs("check " + shell_quote(card.img.path())));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(GetParam().reported), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("0 problems"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Check, CheckFaults, ::testing::ValuesIn(FAULTS),
                         [](const auto &info) { return std::string(info.param.name); });

using CheckRepair = Damaged;

TEST_F(CheckRepair, GivesBackGroupsOwnedByNobody)
{
    const std::vector<uint32_t> leaked = card_chain_groups(card.img, card.geo, first_cluster("a.bin"));
    ASSERT_EQ(leaked.size(), 3u);
    leak("a.bin");
    const uint32_t free_before = card_fsinfo(card.img, card.geo, card.geo.fsinfo_pos).free_clusters;
    const CommandResult r = run_command(tavfs("check --repair " + shell_quote(card.img.path())));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("repair: 3 unowned groups given back"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("0 problems"), std::string::npos) << r.output;
    EXPECT_EQ(card_fsinfo(card.img, card.geo, card.geo.fsinfo_pos).free_clusters,
              free_before + 3 * card.geo.clusters_per_group);
    // The files that stay are untouched, and the given-back groups are free.
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    fs_dirent e;
    EXPECT_EQ(fs_stat(&card.vol, "b.bin", &e), FS_SUCCESS);
    EXPECT_EQ(e.size, 2u * 4096);
    EXPECT_EQ(card.unmount(), FS_SUCCESS);
    const CommandResult again = run_command(tavfs("check --repair " + shell_quote(card.img.path())));
    EXPECT_NE(again.output.find("repair: 0 unowned groups given back"), std::string::npos) << again.output;
}

TEST_F(CheckRepair, GivesNothingBackFromATreeItCannotVouchFor)
{
    // A leak beside a cross-link: the walk cannot prove who owns what, so
    // the FAT stays exactly as it was and both faults are still named.
    leak("a.bin");
    card_set(last_cluster("b.bin"), first_cluster(LONG_NAME));
    const CardState before = card_state(card.img, card.geo);
    const CommandResult r = run_command(tavfs("check --repair " + shell_quote(card.img.path())));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("repair: nothing given back"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("in no chain"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("cross-linked"), std::string::npos) << r.output;
    EXPECT_TRUE(card_state(card.img, card.geo) == before);
}

// Volumes made by each path of the library, through the CLI.
struct CleanCase {
    const char *name;
    std::vector<const char *> steps; // IMG and HOST filled in
    const char *start_sector;
};

static void PrintTo(const CleanCase &c, std::ostream *os)
{
    *os << c.name << ":";
    for (const char *step : c.steps)
        *os << " tavfs " << step << ";";
    *os << " check from sector " << c.start_sector;
}

const CleanCase CLEAN[] = {
    {"format_defaults", {"format IMG"}, "0"},
    {"format_big_clusters_three_fats", {"format IMG --cluster-sectors 8 --group-clusters 1 --fats 3 --label X"}, "0"},
    {"format_at_card_offset", {"format IMG --start-sector 2048 --preformat-marker 7"}, "2048"},
    {"mkcard", {"mkcard IMG --size 64M --placeholders 6 --placeholder-groups 3"}, "2048"},
    {"files_and_directories",
     {"format IMG", "mkdir IMG d", "mkdir IMG d/e", "put IMG HOST d/e/f.bin", "cp IMG d/e/f.bin g.bin",
      "mv IMG g.bin d/moved-with-a-long-name-of-forty-chars.bin", "put IMG HOST h.bin", "rm IMG h.bin",
      "truncate IMG d/e/f.bin 10", "mv IMG d dir-renamed"},
     "0"},
    {"removed_directory", {"format IMG", "mkdir IMG d", "put IMG HOST d/x", "rm IMG d/x", "rm IMG d"}, "0"},
    {"card_install_uninstall",
     {"mkcard IMG --size 64M", "install IMG HOST --pause-ms 0", "install IMG HOST --second --pause-ms 0",
      "put IMG HOST SYSTEM/extra.bin --start-sector 2048 --preformatted", "uninstall IMG"},
     "2048"},
};

class CheckClean : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CheckClean, Passes)
{
    TempImage img(64ull << 20);
    TempImage host_file(0, "host.bin");
    host_file.write(0, pattern_bytes(5000, 9));
    for (std::string step : GetParam().steps) {
        for (const auto &[key, value] : {std::pair<std::string, std::string>{"IMG", shell_quote(img.path())},
                                         {"HOST", shell_quote(host_file.path())}})
            for (size_t at; (at = step.find(key)) != std::string::npos;)
                step.replace(at, key.size(), value);
        const CommandResult r = run_command(tavfs(step));
        ASSERT_EQ(r.status, 0) << step << ": " << r.output;
    }
    const CommandResult r =
        run_command(tavfs("check " + shell_quote(img.path()) + " --start-sector " + GetParam().start_sector));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind("0 problems;", 0), 0u) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Check, CheckClean, ::testing::ValuesIn(CLEAN),
                         [](const auto &info) { return std::string(info.param.name); });

// Many entries: the root grows past its first group, sets stay aligned.
TEST(CheckCleanLarge, DirectoryOfManyEntries)
{
    FormattedCard card(64ull << 20);
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    for (int i = 0; i < 300; i++) {
        const std::string name = "entry number " + std::to_string(i) + (i % 3 ? ".txt" : " with a longer name.dat");
        ASSERT_EQ(fs_open(&card.vol, name.c_str(), FS_OPEN_CREATE, nullptr), FS_SUCCESS) << name;
    }
    for (int i = 0; i < 300; i += 7)
        ASSERT_EQ(fs_remove(&card.vol, ("entry number " + std::to_string(i) + (i % 3 ? ".txt" : " with a longer name.dat")).c_str()),
                  FS_SUCCESS);
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    const CommandResult r = run_command(tavfs("check " + shell_quote(card.img.path())));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("0 problems; 257 files"), std::string::npos) << r.output;
}

// Plain FAT32 volumes as mkfs.fat makes them and mtools fills them: clusters
// of one sector to 32 KiB, one FAT or two, the default 32 reserved sectors or
// more. None has groups, a free chain or the reserved units of FAT32-TAV, and
// mkfs.fat ends the root's chain with 0x0FFFFFF8.
namespace {

struct PlainFormat {
    const char *name;
    const char *mkfs_options;
    uint64_t size; // at least the 65525 clusters of FAT32 at this cluster size
};

void PrintTo(const PlainFormat &f, std::ostream *os) { *os << f.name << " (mkfs.fat -F 32 " << f.mkfs_options << ")"; }

const PlainFormat PLAIN_FORMATS[] = {
    {"clusters_512_two_fats", "-s 1", 64 * MiB},
    {"clusters_512_one_fat", "-s 1 -f 1", 64 * MiB},
    {"clusters_512_reserved_100", "-s 1 -R 100", 64 * MiB},
    {"clusters_4k_two_fats", "-s 8", 300 * MiB},
    {"clusters_4k_one_fat", "-s 8 -f 1", 300 * MiB},
    {"clusters_4k_reserved_64", "-s 8 -R 64", 300 * MiB},
    {"clusters_32k_two_fats", "-s 64", 2100 * MiB},
    {"clusters_32k_one_fat", "-s 64 -f 1", 2100 * MiB},
    {"clusters_32k_one_fat_reserved_256", "-s 64 -f 1 -R 256", 2100 * MiB},
};

} // namespace

class CheckPlain : public ::testing::TestWithParam<PlainFormat> {};

TEST_P(CheckPlain, PassesAndWalksEveryFileThatMdirLists)
{
    TempImage img(GetParam().size);
    ASSERT_TRUE(make_plain_volume(img, GetParam().mkfs_options));
    PlainListing listed;
    ASSERT_TRUE(plain_listing(img, &listed));
    ASSERT_EQ(listed.files, PLAIN_FILE_COUNT);
    ASSERT_EQ(listed.directories, PLAIN_DIRECTORY_COUNT);
    EXPECT_FALSE(check_volume(img.path(), 0).variant);
    const CommandResult r = run_command(tavfs("check " + shell_quote(img.path())));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind("0 problems;", 0), 0u) << r.output;
    std::ostringstream walked; // the root is a directory that mdir does not list
    walked << "0 problems; " << listed.files << " files, " << listed.directories + 1 << " directories";
    EXPECT_EQ(r.output.rfind(walked.str(), 0), 0u) << r.output;
    const CommandResult fsck = run_command("fsck.fat -n " + shell_quote(img.path()));
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

INSTANTIATE_TEST_SUITE_P(Check, CheckPlain, ::testing::ValuesIn(PLAIN_FORMATS),
                         [](const auto &info) { return std::string(info.param.name); });

// The OEM name alone chooses the rules: a sound FAT32-TAV volume renamed is
// read as plain FAT32, where its free chain is clusters allocated to nobody.
TEST(CheckKind, TakenFromTheOemName)
{
    FormattedCard card(64 * MiB);
    const CheckReport variant = check_volume(card.img.path(), 0);
    EXPECT_TRUE(variant.read && variant.variant);
    EXPECT_TRUE(variant.findings.empty()) << check_findings_text(variant);
    card.img.write(card.geo.volume_pos + 3, "MSWIN4.1", 8);
    const CheckReport plain = check_volume(card.img.path(), 0);
    EXPECT_TRUE(plain.read);
    EXPECT_FALSE(plain.variant);
    EXPECT_NE(check_findings_text(plain).find("lost: allocated in the FAT but in no chain"), std::string::npos)
        << check_findings_text(plain);
}

namespace {

// A plain volume of 4 KiB clusters, two FATs and 32 reserved sectors, as
// mkfs.fat makes it for 300 MiB, into which each case writes raw bytes.
struct DamagedPlain : ::testing::Test {
    TempImage img{300 * MiB};
    CardGeometry geo;

    void SetUp() override
    {
        ASSERT_TRUE(make_plain_volume(img, "-s 8"));
        ASSERT_TRUE(card_geometry(img, &geo));
        ASSERT_EQ(geo.bytes_per_cluster, 4096u);
        ASSERT_EQ(run_command(tavfs("check " + shell_quote(img.path()))).output.rfind("0 problems;", 0), 0u);
    }
    std::vector<uint32_t> chain(const char *short_name) { return plain_chain(img, geo, short_name); }
    // Every FAT copy at once, so that only the planted fault shows.
    void set(uint32_t cluster, uint32_t value) { card_set_entry_all(img, geo, cluster, value); }
    // FSInfo follows a change of the free clusters, again so that only the planted fault shows.
    void free_count_by(int delta) { plain_set_free_count(img, geo, plain_free_count(img, geo) + uint32_t(delta)); }
};

struct PlainFault {
    const char *name;
    std::function<void(DamagedPlain &)> plant;
    const char *reported; // the one finding contains this; empty: no finding, and fsck.fat agrees
};

void PrintTo(const PlainFault &f, std::ostream *os) { *os << f.name; }

constexpr uint32_t EOC = 0x0FFFFFFF;
const PlainFault PLAIN_FAULTS[] = {
    // MULTI.BIN comes after SMALL.BIN in the root: its chain runs into one already walked.
    {"cross_linked_cluster", [](DamagedPlain &d) { d.set(d.chain(PLAIN_MULTI).back(), d.chain(PLAIN_SMALL).back()); },
     "/MULTI.BIN: cluster"},
    {"chain_shorter_than_the_file",
     [](DamagedPlain &d) {
         const std::vector<uint32_t> c = d.chain(PLAIN_MULTI);
         d.set(c[c.size() - 2], EOC);
         d.set(c.back(), 0);
         d.free_count_by(1);
     },
     "/MULTI.BIN: size 100000 is beyond its chain of 98304 bytes"},
    {"chain_longer_than_the_file",
     [](DamagedPlain &d) {
         const uint32_t extra = plain_free_cluster(d.img, d.geo);
         d.set(d.chain(PLAIN_SMALL).back(), extra);
         d.set(extra, EOC);
         d.free_count_by(-1);
     },
     "/SMALL.BIN: chain of 2 clusters is longer than the 1 that its size of 100 bytes needs"},
    {"lost_cluster",
     [](DamagedPlain &d) {
         d.set(plain_free_cluster(d.img, d.geo), EOC);
         d.free_count_by(-1);
     },
     ": lost: allocated in the FAT but in no chain"},
    {"chain_into_a_bad_cluster", [](DamagedPlain &d) { d.set(d.chain(PLAIN_MULTI).back(), 0x0FFFFFF7); },
     "/MULTI.BIN: the chain runs into bad cluster"},
    {"fat_copies_differ",
     [](DamagedPlain &d) { card_set_entry(d.img, d.geo, 1, plain_free_cluster(d.img, d.geo), EOC); },
     "FAT copy 1: differs from copy 0 in 1 entries"},
    {"wrong_fsinfo_free_count", [](DamagedPlain &d) { d.free_count_by(-1); }, "FSInfo: free count"},
    {"placeholder_attribute",
     [](DamagedPlain &d) {
         const uint8_t placeholder = 0x3F;
         d.img.write(plain_root_entry(d.img, d.geo, PLAIN_SMALL) + 11, &placeholder, 1);
     },
     "/SMALL.BIN: unexpected attribute 0x3f"},
    // What FAT32 allows and FAT32-TAV does not, or only a hint: no finding.
    {"free_count_unknown", [](DamagedPlain &d) { plain_set_free_count(d.img, d.geo, 0xFFFFFFFF); }, ""},
    {"any_end_of_chain_value", [](DamagedPlain &d) { d.set(d.chain(PLAIN_MULTI).back(), 0x0FFFFFFA); }, ""},
    {"next_free_hint_on_a_used_cluster",
     [](DamagedPlain &d) {
         const uint32_t used = d.chain(PLAIN_MULTI).front();
         d.img.write(d.geo.fsinfo_pos + 492, &used, 4);
     },
     ""},
};

} // namespace

class CheckPlainFaults : public ::testing::WithParamInterface<PlainFault>, public DamagedPlain {};

TEST_P(CheckPlainFaults, NamedAloneAndFsckAgrees)
{
    GetParam().plant(*this);
    const std::string reported = GetParam().reported;
    const CommandResult r = run_command(tavfs("check " + shell_quote(img.path())));
    const CommandResult fsck = run_command("fsck.fat -n " + shell_quote(img.path()));
    if (reported.empty()) {
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.rfind("0 problems;", 0), 0u) << r.output;
        EXPECT_EQ(fsck.status, 0) << fsck.output;
        return;
    }
    EXPECT_EQ(r.status, 1) << r.output;
    const size_t line_end = r.output.find('\n');
    ASSERT_NE(line_end, std::string::npos) << r.output;
    EXPECT_NE(r.output.substr(0, line_end).find(reported), std::string::npos) << r.output;
    EXPECT_EQ(r.output.compare(line_end + 1, 11, "1 problem; "), 0) << r.output;
    EXPECT_NE(fsck.status, 0) << fsck.output;
}

INSTANTIATE_TEST_SUITE_P(Check, CheckPlainFaults, ::testing::ValuesIn(PLAIN_FAULTS),
                         [](const auto &info) { return std::string(info.param.name); });
