// tavfs through its command line: round trips that mtools and fsck.fat read
// back, names found whatever their case, the exit statuses and error lines,
// mkcard against the card fixture, and the card operations.
#include "support/file_bytes.h"
#include "support/image.h"
#include "support/peers.h"
#include "support/test_names.h"
#include "support/preformatted_card.h"
#include "support/volume_check.h"
#include "holvik_version.h"
#include "tools/tavfs_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint64_t IMAGE_BYTES = 64ull << 20; // 512-byte clusters: enough for mtools' FAT32


// Standard output only, standard error only.
CommandResult out_of(const std::string &args) { return run_command("sh -c " + shell_quote(tavfs(args) + " 2>/dev/null")); }
CommandResult err_of(const std::string &args)
{
    return run_command("sh -c " + shell_quote(tavfs(args) + " 2>&1 >/dev/null"));
}

// An image formatted by tavfs with 512-byte clusters (mtools needs 65525 of
// them for FAT32), and two host files. fsck.fat is no peer here: it
// truncates every chain that runs past its file's size, and files own whole
// groups.
struct CliVolume : ::testing::Test {
    TempImage img{IMAGE_BYTES};
    std::string q = shell_quote(img.path());
    std::string host = img.dir() + "/host.bin";
    std::string host2 = img.dir() + "/host2.bin";
    void SetUp() override
    {
        write_host_file(host, pattern_bytes(70000, 1));
        write_host_file(host2, pattern_bytes(1234, 2));
        ASSERT_EQ(run_command(tavfs("format " + q + " --cluster-sectors 1 --label CLI")).status, 0);
    }
    // Replaces IMG, HOST and HOST2 in a command template.
    std::string fill(std::string s) const
    {
        for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"HOST2", shell_quote(host2)}, {"HOST", shell_quote(host)}, {"IMG", q}})
            for (size_t at; (at = s.find(key)) != std::string::npos;)
                s.replace(at, key.size(), value);
        return s;
    }
};

struct RoundTrip {
    const char *name;
    std::vector<const char *> steps; // tavfs arguments, each expected to succeed
    const char *peer;                // an mtools command reading the result
    const char *expect;              // its output contains this
    const char *absent;              // and not this ("" for nothing)
};

void PrintTo(const RoundTrip &c, std::ostream *os)
{
    *os << c.name << ":";
    for (const char *step : c.steps)
        *os << " tavfs " << step << ";";
    *os << " then " << c.peer;
}

const RoundTrip ROUND_TRIPS[] = {
    {"put", {"put IMG HOST data.bin"}, "mtype -i IMG ::/data.bin | cmp - HOST && echo SAME", "SAME", ""},
    {"put_replaces", {"put IMG HOST data.bin", "put IMG HOST2 data.bin"},
     "mtype -i IMG ::/data.bin | cmp - HOST2 && echo SAME", "SAME", ""},
    {"mkdir_put", {"mkdir IMG docs", "put IMG HOST2 docs/A-long-name-of-a-file.txt"}, "mdir -i IMG ::/docs",
     "A-long-name-of-a-file.txt", ""},
    {"mv_renames", {"put IMG HOST2 old.bin", "mv IMG old.bin new-name.bin"}, "mdir -i IMG ::/", "new-name.bin",
     "old.bin"},
    {"mv_moves", {"mkdir IMG d", "put IMG HOST2 f.bin", "mv IMG f.bin d/f.bin"}, "mdir -i IMG ::/d", "f.bin", ""},
    {"cp", {"put IMG HOST a.bin", "cp IMG a.bin b.bin"}, "mtype -i IMG ::/b.bin | cmp - HOST && echo SAME", "SAME",
     ""},
    {"rm", {"put IMG HOST2 gone.bin", "put IMG HOST2 kept.bin", "rm IMG gone.bin"}, "mdir -i IMG ::/", "kept.bin",
     "gone.bin"},
    {"rm_empty_dir", {"mkdir IMG d", "mkdir IMG e", "rm IMG d"}, "mdir -b -i IMG ::/", "::/e/", "::/d/"},
    {"truncate", {"put IMG HOST t.bin", "truncate IMG t.bin 4097"},
     "mtype -i IMG ::/t.bin | head -c 4097 | cmp - <(head -c 4097 HOST) && mtype -i IMG ::/t.bin | wc -c",
     "4097", ""},
    {"get", {"put IMG HOST g.bin", "get IMG g.bin HOST2"}, "cmp HOST HOST2 && echo SAME", "SAME", ""},
    // Names are found whatever their case, as other FAT tools find them.
    {"get_any_case", {"put IMG HOST Got.bin", "get IMG gOT.BIN HOST2"}, "cmp HOST HOST2 && echo SAME", "SAME", ""},
    {"rm_any_case", {"put IMG HOST2 Gone.bin", "put IMG HOST2 kept.bin", "rm IMG GONE.BIN"}, "mdir -i IMG ::/",
     "kept.bin", "Gone.bin"},
    {"mv_any_case", {"mkdir IMG Docs", "put IMG HOST2 f.bin", "mv IMG F.BIN docs/f.bin"}, "mdir -i IMG ::/Docs",
     "f.bin", ""},
    // A rename that changes only the case finds the entry itself: no duplicate.
    {"mv_case_only", {"put IMG HOST2 readme.txt", "mv IMG readme.txt README.TXT"}, "mdir -i IMG ::/", "README.TXT",
     "readme.txt"},
};

class RoundTrips : public CliVolume, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTrips, PeersReadWhatTavfsWrote)
{
    const RoundTrip &c = GetParam();
    for (const char *step : c.steps) {
        const CommandResult r = run_command(fill(tavfs(step)));
        ASSERT_EQ(r.status, 0) << step << ": " << r.output;
    }
    const CommandResult peer = run_command("bash -c " + shell_quote(fill(c.peer)));
    EXPECT_NE(peer.output.find(c.expect), std::string::npos) << peer.output;
    if (*c.absent) {
        EXPECT_EQ(peer.output.find(c.absent), std::string::npos) << peer.output;
    }
    const CommandResult check = run_command(tavfs("check " + q));
    EXPECT_EQ(check.status, 0) << check.output;
}

INSTANTIATE_TEST_SUITE_P(Cli, RoundTrips, ::testing::ValuesIn(ROUND_TRIPS),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CliVolume, LsAndGetToStandardOutput)
{
    ASSERT_EQ(run_command(fill(tavfs("mkdir IMG sub"))).status, 0);
    ASSERT_EQ(run_command(fill(tavfs("put IMG HOST sub/m.bin"))).status, 0);
    const CommandResult ls = out_of("ls " + q + " sub -l");
    EXPECT_EQ(ls.status, 0);
    EXPECT_NE(ls.output.find("d          0 .            .\n"), std::string::npos) << ls.output;
    EXPECT_NE(ls.output.find("-      70000 "), std::string::npos) << ls.output;
    EXPECT_NE(ls.output.find(" m.bin\n"), std::string::npos) << ls.output;
    EXPECT_EQ(out_of("ls " + q + " sub/m.bin").output, "m.bin\n");
    const CommandResult get = out_of("get " + q + " sub/m.bin -");
    EXPECT_EQ(get.status, 0);
    EXPECT_TRUE(get.output == read_host_file(host)) << get.output.size() << " bytes";
}

TEST_F(CliVolume, InfoReportsTheGeometry)
{
    const CommandResult r = out_of("info " + q + " --readonly");
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char *line : {"label: CLI\n", "oem_name: FAT32TAV\n", "bytes_per_sector: 512\n",
                             "sectors_per_cluster: 1\n", "fat_count: 2\n", "preformat_marker: 0x00000000",
                             "journal: erased\n"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << " in " << r.output;
}

// A volume mkfs.fat made and mcopy filled, read through read-only mounts
// (write mounts are for FAT32-TAV volumes): "lower.txt" and the directory
// "many" are lone short entries in capitals with case flags,
// "file_0001.txt" has long-name slots. Each is listed as mdir shows it and
// found in any case.
struct ForeignGet {
    const char *path;
    const char *host; // the file mcopy copied there
};

const ForeignGet FOREIGN_GETS[] = {
    {"many/file_0001.txt", "one.bin"}, {"MANY/FILE_0001.TXT", "one.bin"}, {"Many/File_0001.Txt", "one.bin"},
    {"lower.txt", "two.bin"},          {"LOWER.TXT", "two.bin"},
};

TEST(TavfsForeign, ReadCommandsFindNamesWhateverTheirCase)
{
    TempImage img(33ull << 20, "fat.img");
    const std::string q = shell_quote(img.path());
    const std::string one = img.dir() + "/one.bin", two = img.dir() + "/two.bin";
    write_host_file(one, pattern_bytes(3000, 4));
    write_host_file(two, pattern_bytes(700, 5));
    ASSERT_EQ(run_command("mkfs.fat -F 32 -s 1 " + q).status, 0);
    ASSERT_EQ(run_command("mmd -i " + q + " ::/many").status, 0);
    ASSERT_EQ(run_command("mcopy -i " + q + " " + shell_quote(one) + " ::/many/file_0001.txt").status, 0);
    ASSERT_EQ(run_command("mcopy -i " + q + " " + shell_quote(two) + " ::/lower.txt").status, 0);

    EXPECT_EQ(out_of("ls " + q + " --readonly").output, "many\nlower.txt\n");
    EXPECT_EQ(out_of("ls " + q + " MANY --readonly").output, ".\n..\nfile_0001.txt\n");
    for (const ForeignGet &c : FOREIGN_GETS) {
        const CommandResult get = out_of("get " + q + " " + shell_quote(c.path) + " - --readonly");
        EXPECT_EQ(get.status, 0) << c.path;
        EXPECT_TRUE(get.output == read_host_file(img.dir() + "/" + c.host)) << c.path << ": " << get.output.size();
    }
}

// Usage errors exit 2, failed operations 1 with one line naming the
// operation, saying what happened and what to do, and the result code;
// results never go to standard error.
struct Convention {
    const char *args;
    int status;
    const char *stderr_has; // "" when standard error must stay empty
};

const Convention CONVENTIONS[] = {
    {"", 2, "a command is needed"},
    {"frobnicate IMG", 2, "unknown command"},
    {"ls", 2, "missing arguments"},
    {"rm IMG a b", 2, "too many arguments"},
    {"ls IMG --bogus", 2, "unknown option --bogus"},
    {"truncate IMG f x12", 2, "LENGTH"},
    {"format IMG --fats lots", 2, "--fats"},
    {"ls IMG --start-sector x", 2, "--start-sector"},
    {"rm IMG missing.bin", 1,
     "tavfs rm: fs_remove missing.bin: "
     "No file or folder of that name is on the volume. Check the path. (FILE_NOT_FOUND)\n"},
    {"mkdir IMG a/b", 1,
     "fs_mkdir a/b: "
     "No file or folder of that name is on the volume. Check the path. (FILE_NOT_FOUND)\n"},
    {"get IMG missing.bin -", 1,
     "fs_open missing.bin: "
     "No file or folder of that name is on the volume. Check the path. (FILE_NOT_FOUND)\n"},
    {"put IMG HOST x.bin --readonly", 2, "unknown option --readonly"},
    {"ls IMG --start-sector 2048", 1, "fs_mount"},
    {"mv IMG nothing x", 1,
     "fs_rename nothing: "
     "No file or folder of that name is on the volume. Check the path. (FILE_NOT_FOUND)\n"},
    {"ls IMG", 0, ""},
};

void PrintTo(const Convention &c, std::ostream *os) { *os << "tavfs " << c.args; }

class Conventions : public CliVolume, public ::testing::WithParamInterface<Convention> {};

TEST_P(Conventions, StatusAndErrorLine)
{
    const Convention &c = GetParam();
    const CommandResult err = err_of(fill(c.args));
    EXPECT_EQ(err.status, c.status) << err.output;
    if (*c.stderr_has) {
        EXPECT_NE(err.output.find(c.stderr_has), std::string::npos) << err.output;
        EXPECT_EQ(std::count(err.output.begin(), err.output.end(), '\n'), 1) << err.output;
    } else {
        EXPECT_EQ(err.output, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, Conventions, ::testing::ValuesIn(CONVENTIONS), [](const auto &info) {
    return std::to_string(info.index) + "_" + test_name(*info.param.args ? info.param.args : "no arguments");
});

TEST(TavfsHelp, EverySubcommandHasHelp)
{
    for (const char *name : {"format", "info", "ls", "get", "put", "rm", "mkdir", "mv", "cp", "truncate", "mkcard",
                             "disks", "status", "install", "uninstall", "check"}) {
        const CommandResult r = out_of(std::string(name) + " --help");
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.output.rfind(std::string("usage: tavfs ") + name + " ", 0), 0u) << r.output;
    }
    const CommandResult overview = out_of("--help");
    EXPECT_EQ(overview.status, 0);
    EXPECT_NE(overview.output.find("uninstall"), std::string::npos);
}

// mkcard and the tests' card fixture write the same card: the same partition
// sector, FATs and FSInfo, byte for byte (the boot sector's volume ID and the
// entries' timestamps carry the time of making).
TEST(TavfsMkcard, MakesTheFixturesCard)
{
    PreformattedCardParams params;
    params.image_size = 48ull << 20;
    params.placeholders = 3;
    params.groups_each = 5;
    params.label = "SAMECARD";
    PreformattedCard fixture(params);
    ASSERT_EQ(fixture.made, FS_SUCCESS);
    TempImage made(0, "made.img");
    const CommandResult r = run_command(tavfs("mkcard " + shell_quote(made.path()) +
                                              " --size 48M --label SAMECARD --placeholders 3 --placeholder-groups 5"));
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(made.size(), fixture.img.size());
    CardGeometry geo;
    ASSERT_TRUE(card_geometry(made, &geo, fixture.volume_pos()));
    EXPECT_EQ(made.read(0, 512), fixture.img.read(0, 512));
    EXPECT_EQ(made.read(geo.fsinfo_pos, 512), fixture.img.read(geo.fsinfo_pos, 512));
    EXPECT_EQ(made.read(geo.fat_pos, size_t(geo.fat_count * geo.fat_bytes)),
              fixture.img.read(geo.fat_pos, size_t(geo.fat_count * geo.fat_bytes)));

    fs_volume vol;
    ASSERT_EQ(fs_mount(&vol, made.c_path(), PREFORMATTED_START_SECTOR, BLKDEV_ALL_SECTORS,
                       PreformattedCard::CARD_FLAGS),
              FS_SUCCESS);
    fs_dir dir{};
    ASSERT_EQ(fs_opendir(&vol, "SYSTEM", 0, &dir), FS_SUCCESS);
    uint32_t free_slots = 0;
    EXPECT_EQ(fs_dir_free_slots(&dir, &free_slots), FS_SUCCESS);
    EXPECT_EQ(free_slots, 3u);
    EXPECT_EQ(fs_closedir(&dir), FS_SUCCESS);
    EXPECT_EQ(fs_unmount(&vol), FS_SUCCESS);
}

// The card operations on an image, as the window runs them.
struct CliCard : ::testing::Test {
    TempImage img{0, "card.img"};
    std::string q = shell_quote(img.path());
    std::string host = img.dir() + "/fw.brn";
    void SetUp() override
    {
        write_host_file(host, pattern_bytes(7000, 3)); // within a placeholder: an eighth of the card
        const CommandResult r = run_command(tavfs("mkcard " + q + " --size 40M --label FWCARD"));
        ASSERT_EQ(r.status, 0) << r.output;
    }
    std::string status_line(const char *field)
    {
        const CommandResult r = out_of("status " + q);
        const size_t at = r.output.find(field);
        return at == std::string::npos ? "" : r.output.substr(at, r.output.find('\n', at) - at);
    }
};

TEST_F(CliCard, InstallStatusGetUninstall)
{
    EXPECT_EQ(status_line("firmware_files"), "firmware_files: 0");
    EXPECT_EQ(status_line("label"), "label: FWCARD");
    CommandResult r = run_command(tavfs("install " + q + " " + shell_quote(host) + " --pause-ms 0"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(status_line("firmware_files"), "firmware_files: 1");
    r = out_of("get " + q + " SYSTEM/KT4410.brn - --start-sector 2048");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.output == read_host_file(host)) << r.output.size() << " bytes";
    r = run_command(tavfs("install " + q + " " + shell_quote(host) + " --second --pause-ms 0"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(status_line("firmware_files"), "firmware_files: 2");
    r = run_command(tavfs("check " + q + " --start-sector 2048"));
    EXPECT_EQ(r.status, 0) << r.output;

    r = run_command(tavfs("uninstall " + q));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(status_line("firmware_files"), "firmware_files: 0");
    r = run_command(tavfs("check " + q + " --start-sector 2048"));
    EXPECT_EQ(r.status, 0) << r.output;
    r = run_command("mdir -i " + q + "@@1M ::/SYSTEM");
    EXPECT_EQ(r.output.find("KT4410"), std::string::npos) << r.output;
}

TEST_F(CliCard, DisksListsTheMountableImageOnly)
{
    TempImage blank(8ull << 20, "blank.img");
    const CommandResult r = out_of("disks " + q + " " + shell_quote(blank.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.find(blank.path()), std::string::npos) << r.output;
    // The path the other commands take, then the card's row as the window
    // shows it.
    const std::vector<std::string> lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), 2u) << r.output;
    EXPECT_EQ(lines[0].rfind("DEVICE ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(img.path() + " ", 0), 0u) << lines[1];
    // Placeholders by the card's size: an eighth of its 39 MiB volume each.
    const std::string row = "FWCARD \u2014 card.img, 40 MB - Firmware space: 4.8 MB";
    EXPECT_EQ(lines[1].substr(lines[1].size() - std::min(lines[1].size(), row.size())), row) << lines[1];
}

TEST_F(CliCard, FailuresNameTheirCode)
{
    CommandResult r = err_of("install " + q + " /nonexistent/fw.brn --pause-ms 0");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("tavfs install: install_firmware /nonexistent/fw.brn"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("FILE_NOT_FOUND"), std::string::npos) << r.output;
    TempImage blank(8ull << 20, "blank.img");
    r = err_of("status " + shell_quote(blank.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output.rfind("tavfs status: fs_mount", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("NOT_FAT32"), std::string::npos) << r.output;
}

// Without --start-sector every command finds the card's volume from its
// partition table, or from where a card's volume lies when a cut left the
// first sector blank; a table that does not name one FAT32 partition is
// reported, and an explicit --start-sector still wins.
struct FoundVolume {
    const char *name;
    std::vector<uint8_t> entry2; // the second partition entry written over the card's table; empty: none
    bool blank_first;
    const char *args;
    int status;
    const char *out_or_err; // standard output on success, standard error otherwise
};

const std::vector<uint8_t> FAT32_ENTRY = {0, 0xFE, 0xFF, 0xFF, 0x0C, 0xFE, 0xFF, 0xFF, 0, 0x10, 0, 0, 0, 0x10, 0, 0};

TEST_F(CliCard, FindsTheVolumeWithoutAStartSector)
{
    std::vector<uint8_t> other_type = FAT32_ENTRY;
    other_type[4] = 0x83;
    const FoundVolume cases[] = {
        {"the card's partition", {}, false, "ls IMG", 0, "SYSTEM\n"},
        {"a blanked first sector", {}, true, "ls IMG", 0, "SYSTEM\n"},
        {"given start wins", {}, false, "ls IMG --start-sector 0", 1, "tavfs ls: fs_mount"},
        {"two FAT32 partitions", FAT32_ENTRY, false, "ls IMG", 1,
         "tavfs ls: IMG has several FAT32 partitions; give --start-sector to choose where the volume begins\n"},
        {"a partition of another kind beside it", other_type, false, "ls IMG", 0, "SYSTEM\n"},
        {"given start beside two", FAT32_ENTRY, false, "ls IMG --start-sector 2048", 0, "SYSTEM\n"},
    };
    const std::vector<uint8_t> original = img.read(0, 512);
    for (const FoundVolume &c : cases) {
        SCOPED_TRACE(c.name);
        img.write(0, original);
        if (!c.entry2.empty())
            img.write(446 + 16, c.entry2);
        if (c.blank_first)
            img.write(0, std::vector<uint8_t>(512, 0));
        std::string args = c.args, expected = c.out_or_err;
        args.replace(args.find("IMG"), 3, q);
        if (expected.find("IMG") != std::string::npos)
            expected.replace(expected.find("IMG"), 3, img.path());
        const CommandResult r = c.status == 0 ? out_of(args) : err_of(args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_EQ(r.output.compare(0, expected.size(), expected), 0) << r.output;
    }

    // A table whose only partition is of another kind.
    img.write(0, original);
    img.write(446 + 4, std::vector<uint8_t>{0x83});
    const CommandResult r = err_of("ls " + q);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "tavfs ls: " + img.path() +
                            " has a partition table without a FAT32 partition; give --start-sector to choose where "
                            "the volume begins\n");
}

// format without --start-sector writes into the card's partition, within its
// length, and leaves the partition table as it was: mtools finds the new
// volume at 1 MiB and fsck.fat finds it clean.
TEST_F(CliCard, FormatWritesIntoThePartition)
{
    const std::vector<uint8_t> table = img.read(0, 512);
    const uint64_t length = img.size();
    CommandResult r = run_command(tavfs("format " + q + " --label NEWVOL"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(img.read(0, 512), table);
    EXPECT_EQ(img.size(), length);
    r = run_command("mdir -i " + q + "@@1M ::/");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("NEWVOL"), std::string::npos) << r.output;
    r = out_of("check " + q);
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST(TavfsVersion, IsTheProjectVersion)
{
    const CommandResult r = out_of("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, std::string("tavfs ") + HOLVIK_VERSION + "\n");
}

} // namespace
