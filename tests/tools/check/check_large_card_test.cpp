// tavfs check on a card of the sizes sold today: 32 GiB of 512-byte clusters,
// whose FAT (about 256 MiB a copy) is many times what the checker holds of it at
// once. Faults planted far apart in it are still found and named in full:
// a loop back across most of the FAT, a cross-link whose other chain was
// walked long before, copies that differ where no chain reaches.
#include "support/peers.h"
#include "tools/tavfs_command.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t CARD_START = 2048 * 512ull;
constexpr uint32_t LARGE_EOC = 0x0FFFFFFF;


uint32_t le(const uint8_t *p, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// The sparse image in memory where the system keeps a RAM file system:
// mkcard writes both FATs, half a GiB at this size, which a disk is slow at.
class LargeImage {
public:
    LargeImage()
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path dir = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path(ec);
        std::random_device seed;
        path_ = (dir / ("holvik-check-large-" + std::to_string(seed()) + ".img")).generic_u8string();
    }
    ~LargeImage()
    {
        std::error_code ec;
        std::filesystem::remove(std::filesystem::u8path(path_), ec);
    }
    LargeImage(const LargeImage &) = delete;
    LargeImage &operator=(const LargeImage &) = delete;

    const std::string &path() const { return path_; }
    std::vector<uint8_t> read(uint64_t pos, size_t len) const
    {
        std::vector<uint8_t> bytes(len);
        std::ifstream f(std::filesystem::u8path(path_), std::ios::binary);
        f.seekg(std::streamoff(pos));
        f.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(len));
        EXPECT_TRUE(f.good()) << "read at " << pos;
        return bytes;
    }
    void write(uint64_t pos, const void *bytes, size_t len) const
    {
        std::fstream f(std::filesystem::u8path(path_), std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(pos));
        f.write(static_cast<const char *>(bytes), std::streamsize(len));
        EXPECT_TRUE(f.good()) << "write at " << pos;
    }

private:
    std::string path_;
};

// One card for the suite; each test plants its faults in the FAT and the
// fixture puts every entry back afterwards.
class CheckLargeCard : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        image = new LargeImage;
        // Placeholders of two groups: the rest of the card is one free chain.
        const CommandResult r = run_command(tavfs("mkcard " + shell_quote(image->path()) +
                                                  " --size 32G --cluster-sectors 1 --placeholder-groups 2"));
        ASSERT_EQ(r.status, 0) << r.output;
        const std::vector<uint8_t> b = image->read(CARD_START, 512);
        bytes_per_sector = le(&b[11], 2);
        ASSERT_EQ(bytes_per_sector * b[13], 512u);
        cpg = le(&b[62], 2);
        fat_count = b[16];
        fat_pos = CARD_START + uint64_t(le(&b[14], 2)) * bytes_per_sector;
        fat_bytes = uint64_t(le(&b[36], 4)) * bytes_per_sector;
        root = le(&b[44], 4);
        data_pos = fat_pos + fat_count * fat_bytes;
        const uint64_t clusters = (uint64_t(le(&b[32], 4)) * bytes_per_sector - (data_pos - CARD_START)) / 512;
        whole_groups = uint32_t(clusters / cpg);
        next_free = le(&image->read(CARD_START + uint64_t(le(&b[48], 2)) * bytes_per_sector + 492, 4)[0], 4);
        // Many times the 32 MiB of it that the checker holds at once.
        ASSERT_GE(fat_bytes, 128ull << 20);
        ASSERT_GE(fat_count, 2u);
    }
    static void TearDownTestSuite()
    {
        delete image;
        image = nullptr;
    }
    void TearDown() override
    {
        for (auto it = planted.rbegin(); it != planted.rend(); ++it)
            image->write(it->pos, &it->value, 4);
    }

    static uint64_t entry_pos(uint32_t copy, uint32_t cluster) { return fat_pos + copy * fat_bytes + 4ull * cluster; }
    static uint32_t entry(uint32_t cluster) { return le(&image->read(entry_pos(0, cluster), 4)[0], 4); }
    void set(uint32_t copy, uint32_t cluster, uint32_t value)
    {
        planted.push_back({entry_pos(copy, cluster), le(&image->read(entry_pos(copy, cluster), 4)[0], 4)});
        image->write(entry_pos(copy, cluster), &value, 4);
    }
    void set_all(uint32_t cluster, uint32_t value)
    {
        for (uint32_t k = 0; k < fat_count; k++)
            set(k, cluster, value);
    }
    static uint32_t group_first(uint32_t k) { return 2 + k * cpg; }
    static uint32_t group_last(uint32_t k) { return group_first(k) + cpg - 1; }
    // The first cluster of the entry named name (at most 13 characters, so
    // one long-name slot) in the directory whose first group begins at dir.
    static uint32_t first_cluster_in(uint32_t dir, const std::string &name)
    {
        static const int units[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        const std::vector<uint8_t> d = image->read(data_pos + uint64_t(dir - 2) * 512, 512 * cpg);
        for (size_t at = 32; at + 32 <= d.size(); at += 32) {
            const uint8_t *lfn = &d[at - 32], *se = &d[at];
            if (lfn[11] != 0x0F || se[11] == 0x0F || se[0] == 0xE5)
                continue;
            std::string text;
            for (int u : units)
                if (lfn[u] != 0 && lfn[u] != 0xFF)
                    text += char(lfn[u]);
            if (text == name)
                return le(&se[20], 2) << 16 | le(&se[26], 2);
        }
        ADD_FAILURE() << name << " not found";
        return 0;
    }
    static std::string check()
    {
        const CommandResult r = run_command(tavfs("check " + shell_quote(image->path())));
        EXPECT_EQ(r.status, r.output.rfind("0 problems;", 0) == 0 ? 0 : 1) << r.output;
        return r.output;
    }
    static std::string unit(uint32_t k)
    {
        return "group " + std::to_string(k) + " (cluster " + std::to_string(group_first(k)) + ")";
    }

    static LargeImage *image;
    static uint32_t bytes_per_sector, cpg, fat_count, root, whole_groups, next_free;
    static uint64_t fat_pos, fat_bytes, data_pos;
    struct Planted {
        uint64_t pos;
        uint32_t value;
    };
    std::vector<Planted> planted;
};

LargeImage *CheckLargeCard::image = nullptr;
uint32_t CheckLargeCard::bytes_per_sector, CheckLargeCard::cpg, CheckLargeCard::fat_count, CheckLargeCard::root,
    CheckLargeCard::whole_groups, CheckLargeCard::next_free;
uint64_t CheckLargeCard::fat_pos, CheckLargeCard::fat_bytes, CheckLargeCard::data_pos;

} // namespace

TEST_F(CheckLargeCard, FreshCardIsClean)
{
    const std::string out = check();
    EXPECT_EQ(out.rfind("0 problems; 0 files, 2 directories, 4 placeholders; groups: ", 0), 0u) << out;
    EXPECT_NE(out.find(", " + std::to_string(whole_groups) + " in all"), std::string::npos) << out;
}

// The free chain runs from the start of the data region to its last group;
// its end is turned back to a group in the middle of it.
TEST_F(CheckLargeCard, LoopBackAcrossTheFatIsALoop)
{
    const uint32_t last = whole_groups - 1, middle = whole_groups / 2;
    ASSERT_EQ(entry(group_last(last)) & 0x0FFFFFFF, LARGE_EOC);
    ASSERT_LT((next_free - 2) / cpg, middle);
    set_all(group_last(last), group_first(middle));
    const std::string out = check();
    EXPECT_NE(out.find("free chain: chain loops back to " + unit(middle) + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("cross-linked"), std::string::npos) << out;
}

// A placeholder whose chain runs on into the free chain takes its second
// half; the free chain, walked last, runs into it and names the placeholder.
TEST_F(CheckLargeCard, CrossLinkNamesTheChainWalkedBefore)
{
    const uint32_t system = first_cluster_in(root, "SYSTEM");
    ASSERT_NE(system, 0u);
    const uint32_t placeholder = first_cluster_in(system, "PH0003");
    ASSERT_NE(placeholder, 0u);
    uint32_t tail = placeholder;
    while ((entry(tail + cpg - 1) & 0x0FFFFFFF) < 0x0FFFFFF8)
        tail = entry(tail + cpg - 1) & 0x0FFFFFFF;
    const uint32_t middle = whole_groups / 2;
    set_all(tail + cpg - 1, group_first(middle));
    const std::string out = check();
    EXPECT_NE(out.find("free chain: " + unit(middle) + " is cross-linked: it is also in the chain of /SYSTEM/PH0003\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("loops"), std::string::npos) << out;
}

// The free chain cut short in the middle leaves the later half of the FAT
// to no walk: a copy that differs there, twice, is still found, the lower
// entry named first.
TEST_F(CheckLargeCard, CopiesDifferWhereNoChainReaches)
{
    const uint32_t middle = whole_groups / 2;
    set_all(group_last(middle), LARGE_EOC);
    const uint32_t late = group_last(whole_groups - 1), later_than_middle = group_last(middle + whole_groups / 4);
    set(1, late, 0x0FFFFFF7);
    set(1, later_than_middle, 0x0FFFFFF7);
    const std::string out = check();
    EXPECT_NE(out.find("FAT copy 1: differs from copy 0 in 2 entries, first entry " +
                       std::to_string(later_than_middle) + " (0xffffff7 vs "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("groups " + std::to_string(middle + 1) + ".." + std::to_string(whole_groups - 1) +
                       ": in no chain"),
              std::string::npos)
        << out;
}

// The root's chain run on into the free chain would make a directory of
// 4 GiB: it is read only as far as a directory may reach, and the free
// chain, walked after it, names the root as the chain it runs into.
TEST_F(CheckLargeCard, DirectoryRunIntoTheFreeChainIsReadNoFurtherThanADirectoryReaches)
{
    ASSERT_EQ(entry(root + cpg - 1) & 0x0FFFFFFF, LARGE_EOC);
    set_all(root + cpg - 1, next_free);
    const std::string out = check();
    EXPECT_NE(out.find("/: directory chain of "), std::string::npos) << out;
    EXPECT_NE(out.find(" bytes is longer than the 2097152 that a directory may hold\n"), std::string::npos) << out;
    EXPECT_NE(out.find("free chain: " + unit((next_free - 2) / cpg) + " is cross-linked: it is also in the chain of /\n"),
              std::string::npos)
        << out;
}
