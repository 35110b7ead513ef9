// The geometry tavfs chooses for a card by its size: the cluster size, the
// placeholders a firmware fits in, and the sizes and cluster counts FAT32
// cannot hold, refused in a sentence. mtools and tavfs check judge the cards.
#include "support/file_bytes.h"
#include "support/image.h"
#include "support/peers.h"
#include "support/sizes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

namespace {

constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t CARD_START_BYTES = 2048 * 512;
constexpr uint64_t LARGEST_CARD = 0xFFFFFFFFull * 512; // the sector count in 32 bits

std::string tavfs(const std::string &args) { return std::string(TAVFS_PATH) + " " + args; }
CommandResult out_of(const std::string &args) { return run_command("sh -c " + shell_quote(tavfs(args) + " 2>/dev/null")); }
CommandResult err_of(const std::string &args, const std::string &environment = "")
{
    return run_command("sh -c " + shell_quote(environment + tavfs(args) + " 2>&1 >/dev/null"));
}

// The value of "name: value" in a command's output; empty when missing.
std::string field(const std::string &output, const std::string &name)
{
    const size_t at = output.find(name + ": ");
    if (at == std::string::npos)
        return "";
    const size_t from = at + name.size() + 2;
    return output.substr(from, output.find('\n', from) - from);
}

// Megabytes of a size_text ("127.8 MB", "12.0 KB").
double megabytes(const std::string &text)
{
    const double value = atof(text.c_str());
    return text.find(" KB") != std::string::npos ? value / 1024 : value;
}

struct CardSize {
    const char *name;
    uint64_t bytes;
    uint32_t cluster_bytes; // what a card of that size gets without --cluster-sectors
};

void PrintTo(const CardSize &c, std::ostream *os) { *os << c.name; }

class CardBySize : public ::testing::TestWithParam<CardSize> {};

// Every card is FAT32 to other tools (at least 65525 clusters), passes the
// checker, and has placeholders that together take about half of it (a
// FAT32 file holds at most 4 GiB, which caps them on larger cards).
TEST_P(CardBySize, GetsTheTablesClusterSizeAndPlaceholdersOfAnEighth)
{
    const CardSize &c = GetParam();
    TempImage img(0, "card.img");
    const std::string q = shell_quote(img.path());
    const CommandResult made = out_of("mkcard " + q + " --size " + std::to_string(c.bytes));
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(img.size(), c.bytes);
    EXPECT_EQ(field(made.output, "cluster_bytes"), std::to_string(c.cluster_bytes)) << made.output;

    const CommandResult info = out_of("info " + q);
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(std::stoul(field(info.output, "sectors_per_cluster")) * 512, c.cluster_bytes) << info.output;
    // The plan the geometry was chosen by is the volume format made.
    const uint64_t volume_sectors = (c.bytes - CARD_START_BYTES) / 512;
    fs_volume_info params{}, planned{};
    params.sectors_per_cluster = c.cluster_bytes / 512;
    uint32_t planned_clusters = 0;
    ASSERT_EQ(fs_format_plan(uint32_t(volume_sectors), &params, &planned, &planned_clusters), FS_SUCCESS);
    EXPECT_EQ(field(info.output, "clusters"), std::to_string(planned_clusters));
    EXPECT_GE(planned_clusters, 65525u);

    const CommandResult check = out_of("check " + q);
    EXPECT_EQ(check.status, 0) << check.output;
    const CommandResult listed = run_command("mdir -i " + shell_quote(img.path() + "@@1M") + " ::/");
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("SYSTEM"), std::string::npos) << listed.output;

    const std::string space = field(made.output, "firmware_space");
    EXPECT_EQ(field(out_of("status " + q).output, "firmware_space"), space);
    const double eighth = std::min(double(volume_sectors) * 512 / 8, 4.0 * GiB) / MiB;
    EXPECT_LE(megabytes(space), eighth) << space;
    EXPECT_GE(megabytes(space), eighth - 1) << space;
}

INSTANTIATE_TEST_SUITE_P(Sizes, CardBySize,
                         ::testing::Values(CardSize{"64MiB_small_clusters_keep_fat32", 64 * MiB, 512},
                                           CardSize{"1GiB", 1 * GiB, 4096}, CardSize{"9GiB", 9 * GiB, 8192},
                                           CardSize{"20GiB", 20 * GiB, 16384}, CardSize{"40GiB", 40 * GiB, 32768}),
                         [](const ::testing::TestParamInfo<CardSize> &i) { return std::string(i.param.name); });

// The case: a 40 KB firmware on a 64 MiB card made at the defaults.
TEST(CardAtDefaults, TakesAFirmwareOfFortyKilobytes)
{
    TempImage img(0, "card.img");
    const std::string q = shell_quote(img.path());
    ASSERT_EQ(out_of("mkcard " + q + " --size 64M").status, 0);
    const std::string host = img.dir() + "/fw.brn";
    const std::vector<uint8_t> firmware = pattern_bytes(40000, 7);
    write_host_file(host, firmware);
    const CommandResult installed = run_command(tavfs("install " + q + " " + shell_quote(host) + " --pause-ms 0"));
    ASSERT_EQ(installed.status, 0) << installed.output;
    std::string output;
    EXPECT_EQ(mtype_bytes(img.path(), "SYSTEM/KT4410.brn", &output), firmware) << output;
    EXPECT_EQ(out_of("check " + q).status, 0);
}

// What the user gives wins over the size's choice.
TEST(CardOptions, ExplicitGeometryWins)
{
    TempImage img(0, "card.img");
    const std::string q = shell_quote(img.path());
    const CommandResult made = out_of("mkcard " + q + " --size 1G --cluster-sectors 2 --placeholder-groups 3");
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(field(made.output, "cluster_bytes"), "1024");
    EXPECT_EQ(field(made.output, "group_bytes"), "4096");
    EXPECT_EQ(field(made.output, "firmware_space"), "12.0 KB");
    EXPECT_EQ(field(out_of("info " + q).output, "sectors_per_cluster"), "2");
}

// format chooses by the volume's size too (here the whole image, which has
// no partition table), unless told.
TEST(FormatBySize, ChoosesTheClusterSizeUnlessGiven)
{
    TempImage img(9 * GiB, "vol.img");
    const std::string q = shell_quote(img.path());
    ASSERT_EQ(run_command(tavfs("format " + q)).status, 0);
    EXPECT_EQ(field(out_of("info " + q).output, "sectors_per_cluster"), "16");
    ASSERT_EQ(run_command(tavfs("format " + q + " --cluster-sectors 4")).status, 0);
    EXPECT_EQ(field(out_of("info " + q).output, "sectors_per_cluster"), "4");
}

// More clusters than FAT32 can number are refused before anything is
// written; the volume there stays as it was.
TEST(FormatBySize, RefusesMoreClustersThanFat32Numbers)
{
    TempImage img(256 * GiB, "vol.img");
    const std::string q = shell_quote(img.path());
    ASSERT_EQ(run_command(tavfs("format " + q + " --label KEPT")).status, 0);
    const CommandResult r = err_of("format " + q + " --cluster-sectors 1");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("more than FAT32 can number"), std::string::npos) << r.output;
    EXPECT_EQ(field(out_of("info " + q).output, "label"), "KEPT");
    EXPECT_EQ(field(out_of("info " + q).output, "sectors_per_cluster"), "64");
}

struct Refusal {
    const char *name;
    std::string args; // after "mkcard IMG"
    const char *english;
    const char *german;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class MkcardRefuses : public ::testing::TestWithParam<Refusal> {};

// Refused as a usage error before the image is made, in a sentence with the
// reason, in German too.
TEST_P(MkcardRefuses, WithTheReasonAndMakesNothing)
{
    const Refusal &c = GetParam();
    TempImage dir(0, "unused");
    const std::string image = dir.dir() + "/card.img";
    const std::string args = "mkcard " + shell_quote(image) + " " + c.args;
    CommandResult r = err_of(args);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(c.english), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(image));
    r = err_of(args, "LANGUAGE=de LANG=C.UTF-8 ");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(c.german), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, MkcardRefuses,
    ::testing::Values(
        Refusal{"two_tebibytes", "--size 2T", "beyond the largest card FAT32 can address: 2199023255040 bytes",
                "größer als die größte Karte, die FAT32 adressieren kann: 2199023255040 Bytes"},
        Refusal{"one_sector_more", "--size " + std::to_string(LARGEST_CARD + 1),
                "beyond the largest card FAT32 can address", "größer als die größte Karte"},
        Refusal{"too_few_clusters", "--size 20M", "too few for FAT32, which needs at least 65525",
                "zu wenige für FAT32, das mindestens 65525 braucht"},
        Refusal{"too_many_clusters", "--size 256G --cluster-sectors 1", "more than FAT32 can number (at most 268435444)",
                "mehr, als FAT32 nummerieren kann (höchstens 268435444)"},
        Refusal{"placeholder_beyond_a_file", "--size 1G --placeholder-groups 1048576",
                "larger than a FAT32 file can be", "größer, als eine FAT32-Datei sein kann"}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

// The largest card passes the size check: made here in a folder that does
// not exist, it fails only where the image is created (exit 1, not 2). Made
// for real it writes 512 MiB of FATs, too much for a test.
TEST(MkcardSize, TheLargestCardIsAccepted)
{
    TempImage dir(0, "unused");
    const std::string image = dir.dir() + "/missing/card.img";
    const CommandResult r = err_of("mkcard " + shell_quote(image) + " --size " + std::to_string(LARGEST_CARD));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output.find("FAT32"), std::string::npos) << r.output;
}

} // namespace
