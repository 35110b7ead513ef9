// Volumes of other systems through tavfs: FAT32 made by mkfs.fat (cluster
// sizes 512 B to 32 KiB, one and two FATs, the default and a larger reserved
// area) and filled by mcopy. Each reads whole (info; ls of the whole tree
// against mdir's; get against the bytes mcopy stored, which mtype confirms),
// and every writing command is refused before the first write: the image
// stays byte-identical.
#include "support/file_bytes.h"
#include "support/image.h"
#include "support/peers.h"
#include "support/test_names.h"
#include "tools/tavfs_command.h"

#include <gtest/gtest.h>

#define XXH_INLINE_ALL // as the installer takes it: no library to link
#include <xxhash.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

// The image as a digest of its data extents and where they lie. The images
// of 32 KiB clusters span 2 GiB of which mkfs.fat and mcopy wrote a few
// MiB; any write, of zeros too, makes data where a hole was or changes the
// data that was there.
std::string digest(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "unreadable";
    XXH3_state_t *state = XXH3_createState();
    XXH3_128bits_reset(state);
    std::vector<char> buffer(1 << 20);
    bool readable = true;
    const auto hash_range = [&](off_t from, off_t to) {
        XXH3_128bits_update(state, &from, sizeof from);
        while (readable && from < to) {
            const ssize_t got = pread(fd, buffer.data(), size_t(std::min<off_t>(to - from, off_t(buffer.size()))), from);
            if (got <= 0) {
                readable = false;
                break;
            }
            XXH3_128bits_update(state, buffer.data(), size_t(got));
            from += got;
        }
    };
    const off_t end = lseek(fd, 0, SEEK_END);
    off_t at = 0;
    while (readable && at < end) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno != ENXIO) // no extents known here: every byte counts
                hash_range(at, end);
            break;
        }
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        hash_range(data, hole < 0 ? end : hole);
        at = hole < 0 ? end : hole;
    }
    XXH3_128bits_update(state, &end, sizeof end);
    const XXH128_hash_t h = XXH3_128bits_digest(state);
    XXH3_freeState(state);
    close(fd);
    if (!readable)
        return "unreadable";
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", (unsigned long long)h.high64, (unsigned long long)h.low64);
    return text;
}

struct Geometry {
    uint32_t cluster_sectors;
    uint32_t fats;
    uint32_t reserved; // 0: mkfs.fat's default (32)
    uint64_t mib;      // enough clusters for FAT32
};

void PrintTo(const Geometry &g, std::ostream *os)
{
    *os << g.cluster_sectors * 512 << "B clusters, " << g.fats << " FATs, reserved " << (g.reserved ? g.reserved : 32);
}

// What the volume holds, as mcopy put it there, and the path tavfs lists
// and reads it by when that differs: a name longer than this system's 90
// characters goes by the short name mcopy gave it.
struct HostFile {
    const char *card_path;
    size_t bytes;
    const char *listed_path = nullptr;
};
const HostFile FILES[] = {
    {"EMPTY.DAT", 0},
    {"SMALL.TXT", 100},
    {"BIG.BIN", 1200 * 1024}, // more than 2048 clusters of 512 bytes
    {"SUB/MID.TXT", 70000},
    {"SUB/A long file name.txt", 5000},
    {"SUB/A name longer than ninety characters, which this system lists under its short name as others accept "
     "it.txt",
     3000, "SUB/ANAMEL~1.TXT"},
};

std::string listed_path(const HostFile &f) { return f.listed_path ? f.listed_path : f.card_path; }

// Every path below the root as mdir lists it ("SUB/", "SUB/MID.TXT"), sorted;
// and the same from tavfs ls, with names over 90 characters given as the
// paths tavfs lists them by.
std::vector<std::string> mdir_tree(const std::string &image)
{
    const CommandResult r = run_command("mdir -/ -b -i " + shell_quote(image) + " ::/");
    std::vector<std::string> paths;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("::/", 0) != 0)
            continue;
        std::string path = line.substr(3);
        for (const HostFile &f : FILES)
            if (path == f.card_path)
                path = listed_path(f);
        paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::vector<std::string> tavfs_tree(const std::string &image, const std::string &dir = "")
{
    std::vector<std::string> paths;
    const CommandResult r = run_command(tavfs("ls " + shell_quote(image) + (dir.empty() ? "" : " " + shell_quote(dir))));
    std::istringstream lines(r.output);
    for (std::string name; std::getline(lines, name);) {
        if (name == "." || name == "..")
            continue;
        const std::string path = dir.empty() ? name : dir + "/" + name;
        const CommandResult kind = run_command(tavfs("ls " + shell_quote(image) + " " + shell_quote(path)));
        if (kind.status == 0 && kind.output.rfind(".\n..\n", 0) == 0) { // a directory lists its dot entries first
            paths.push_back(path + "/");
            for (const std::string &below : tavfs_tree(image, path))
                paths.push_back(below);
        } else {
            paths.push_back(path);
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

class ForeignVolume : public ::testing::TestWithParam<Geometry> {};

TEST_P(ForeignVolume, ReadsWholeAndRefusesEveryWrite)
{
    const Geometry g = GetParam();
    TempImage img(g.mib << 20, "plain.img");
    const std::string q = shell_quote(img.path());
    CommandResult r = run_command("mkfs.fat -F 32 -n PLAINVOL -s " + std::to_string(g.cluster_sectors) + " -f " +
                                  std::to_string(g.fats) + (g.reserved ? " -R " + std::to_string(g.reserved) : "") +
                                  " " + q);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(run_command("mmd -i " + q + " ::/SUB").status, 0);
    for (size_t i = 0; i < std::size(FILES); i++) {
        const std::string host = img.dir() + "/host" + std::to_string(i);
        write_host_file(host, pattern_bytes(FILES[i].bytes, uint32_t(i + 1)));
        r = run_command("mcopy -i " + q + " " + shell_quote(host) + " " + shell_quote(std::string("::/") + FILES[i].card_path));
        ASSERT_EQ(r.status, 0) << r.output;
    }

    // Reading: the label, every listed name, every file's bytes.
    r = run_command(tavfs("info " + q)); // a reading command needs no --readonly
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("label: PLAINVOL\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("clusters_per_group: 1\n"), std::string::npos) << r.output;
    const std::vector<std::string> tree = tavfs_tree(img.path());
    EXPECT_EQ(tree, mdir_tree(img.path())) << "tavfs ls and mdir list other trees";
    EXPECT_EQ(tree.size(), std::size(FILES) + 1);
    for (size_t i = 0; i < std::size(FILES); i++) {
        const std::string want = read_host_file(img.dir() + "/host" + std::to_string(i));
        const CommandResult peer = run_command("mtype -i " + q + " " + shell_quote(std::string("::/") + FILES[i].card_path));
        EXPECT_TRUE(peer.output == want) << "mtype disagrees with mcopy on " << FILES[i].card_path;
        const std::string out = img.dir() + "/got";
        r = run_command(tavfs("get " + q + " " + shell_quote(listed_path(FILES[i])) + " " + shell_quote(out)));
        EXPECT_EQ(r.status, 0) << FILES[i].card_path << ": " << r.output;
        EXPECT_TRUE(read_host_file(out) == want) << FILES[i].card_path << " read differently";
    }
    r = run_command(tavfs("check " + q));
    EXPECT_EQ(r.status, 0) << r.output;

    // Writing: refused before the first write, whatever the command.
    const std::string before = digest(img.path());
    ASSERT_NE(before, "unreadable");
    const std::string host = img.dir() + "/host1";
    const std::string writes[] = {
        "put " + q + " " + shell_quote(host) + " NEW.TXT", "put " + q + " " + shell_quote(host) + " SMALL.TXT",
        "mkdir " + q + " NEWDIR",                          "rm " + q + " SMALL.TXT",
        "mv " + q + " SMALL.TXT OTHER.TXT",                "cp " + q + " SMALL.TXT COPY.TXT",
        "truncate " + q + " BIG.BIN 10",                   "check " + q + " --repair",
    };
    for (const std::string &w : writes) {
        r = run_command(tavfs(w));
        EXPECT_EQ(r.status, 1) << w << ": " << r.output;
        EXPECT_NE(r.output.find("NOT_THIS_CREATOR"), std::string::npos) << w << ": " << r.output;
    }
    EXPECT_EQ(digest(img.path()), before) << "a refused write changed the image";
    r = run_command("fsck.fat -n " + q);
    EXPECT_EQ(r.status, 0) << r.output;
    std::cout << "[          ] " << ::testing::PrintToString(g) << ": mounts read-only, lists the tree as mdir does, " << std::size(FILES)
              << " files read as mtype reads them, " << std::size(writes) << " writing commands refused, image unchanged\n";
}

INSTANTIATE_TEST_SUITE_P(
    MkfsFat, ForeignVolume,
    ::testing::Values(Geometry{1, 2, 0, 34}, Geometry{1, 1, 0, 34}, Geometry{1, 2, 64, 34}, Geometry{1, 1, 64, 34},
                      Geometry{8, 2, 0, 260}, Geometry{8, 1, 0, 260}, Geometry{8, 2, 64, 260}, Geometry{8, 1, 64, 260},
                      Geometry{64, 2, 0, 2100}, Geometry{64, 1, 0, 2100}, Geometry{64, 2, 64, 2100},
                      Geometry{64, 1, 64, 2100}),
    [](const auto &info) {
        return test_name((std::to_string(info.param.cluster_sectors * 512) + "B_" + std::to_string(info.param.fats) +
                          "fats_reserved" + std::to_string(info.param.reserved ? info.param.reserved : 32))
                             .c_str());
    });

} // namespace

namespace {

// On this system's own volume: a freed chain whose groups do not follow each
// other on the medium stays usable, and a put that fails leaves the old file
// and no new entry. mtype judges the bytes.
TEST(OwnVolume, TruncateLeavesTheVolumeWritableAndAFailedPutLosesNothing)
{
    TempImage img(0, "own.img");
    const std::string q = shell_quote(img.path());
    ASSERT_EQ(run_command("truncate -s 64M " + q).status, 0);
    ASSERT_EQ(run_command(tavfs("format " + q)).status, 0);
    const std::string a = img.dir() + "/a", b = img.dir() + "/b", c = img.dir() + "/c";
    write_host_file(a, pattern_bytes(300000, 1));
    write_host_file(b, pattern_bytes(100000, 2));
    write_host_file(c, pattern_bytes(210000, 3));
    ASSERT_EQ(run_command(tavfs("put " + q + " " + shell_quote(a) + " A")).status, 0);
    ASSERT_EQ(run_command(tavfs("put " + q + " " + shell_quote(b) + " B")).status, 0);
    ASSERT_EQ(run_command(tavfs("truncate " + q + " A 10")).status, 0);
    for (const char *name : {"C1", "C2", "C3"}) {
        const CommandResult r = run_command(tavfs("put " + q + " " + shell_quote(c) + " " + name));
        ASSERT_EQ(r.status, 0) << name << ": " << r.output;
        EXPECT_TRUE(run_command("mtype -i " + q + " ::/" + name).output == read_host_file(c)) << name;
    }
    EXPECT_TRUE(run_command("mtype -i " + q + " ::/B").output == read_host_file(b));
    CommandResult r = run_command(tavfs("check " + q));
    EXPECT_EQ(r.status, 0) << r.output;

    // More than the volume holds: refused, over an existing name and a new one.
    const std::string huge = img.dir() + "/huge";
    ASSERT_EQ(run_command("truncate -s 70M " + shell_quote(huge)).status, 0);
    for (const char *name : {"B", "NEW"}) {
        r = run_command(tavfs("put " + q + " " + shell_quote(huge) + " " + name));
        EXPECT_EQ(r.status, 1) << name << ": " << r.output;
    }
    EXPECT_TRUE(run_command("mtype -i " + q + " ::/B").output == read_host_file(b)) << "the old file was lost";
    r = run_command("mdir -i " + q + " ::/");
    EXPECT_EQ(r.output.find("NEW"), std::string::npos) << r.output;
    r = run_command(tavfs("check " + q));
    EXPECT_EQ(r.status, 0) << r.output;
}

} // namespace

namespace {

uint32_t le32_at(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// What other systems leave that a reader must take as they mean it: a label
// kept only in the root (the boot sector says "NO NAME"), a free count of
// 0xFFFFFFFF ("unknown"), and a chain that ends before its file's length
// (read as far as the chain goes, without a write and without READONLY,
// and reported as a failure, not as a whole file).
TEST(ForeignVolumeOddities, LabelInTheRootUnknownFreeCountShortChain)
{
    TempImage img(34ull << 20, "odd.img");
    const std::string q = shell_quote(img.path());
    ASSERT_EQ(run_command("mkfs.fat -F 32 -s 1 " + q).status, 0);
    const std::string host = img.dir() + "/f";
    write_host_file(host, pattern_bytes(1500, 9));
    ASSERT_EQ(run_command("mcopy -i " + q + " " + shell_quote(host) + " ::/F.BIN").status, 0);
    ASSERT_EQ(run_command("mlabel -i " + q + " ::ROOTLBL").status, 0);
    img.write(71, "NO NAME    ", 11);
    const std::vector<uint8_t> boot = img.read(0, 512);
    const uint32_t reserved = boot[14] | boot[15] << 8, fats = boot[16], fat_sectors = le32_at(boot, 36);
    const uint8_t unknown[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    img.write(512 + 488, unknown, 4);
    // F.BIN is the root's first file after the label: clusters 3, 4, 5; the
    // chain now ends at 4.
    const uint8_t eoc[4] = {0xFF, 0xFF, 0xFF, 0x0F};
    for (uint32_t copy = 0; copy < fats; copy++)
        img.write(uint64_t(reserved + copy * fat_sectors) * 512 + 4 * 4, eoc, 4);
    const std::string before = digest(img.path());
    ASSERT_NE(before, "unreadable");

    CommandResult r = run_command(tavfs("info " + q));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("label: ROOTLBL\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("free_bytes: unknown\n"), std::string::npos) << r.output;
    const std::string out = img.dir() + "/got";
    r = run_command(tavfs("get " + q + " F.BIN " + shell_quote(out)));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("F.BIN: its clusters hold 1024 of its 1500 bytes"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("READONLY"), std::string::npos) << r.output;
    const std::vector<uint8_t> whole = pattern_bytes(1500, 9);
    EXPECT_TRUE(read_host_file(out) == std::string(whole.begin(), whole.begin() + 1024)) << "not the chain's two clusters";
    EXPECT_EQ(digest(img.path()), before) << "reading changed the image";
}

} // namespace
