// What the checker may cost on volumes made to exhaust it: boot sectors
// whose sector size would put its reads outside its buffers, the largest
// groups nested as deep as it walks, chains that hop between FAT windows
// more often than it holds them, more findings than fit in memory. Each
// ends with findings, never a wild read (the suite runs under ASan too),
// and its peak memory and device reads stay within the stated bounds; the
// figures are printed.
#include "support/fault_device.h"
#include "tools/check/check_memory.h"
#include "tools/check/fat_table.h"
#include "tools/check/volume_checker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t BOUNDS_EOC = 0x0FFFFFFF;

// A sparse image file: only what is written takes space.
class SparseImage {
public:
    explicit SparseImage(uint64_t bytes)
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path dir = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path(ec);
        std::random_device seed;
        path_ = (dir / ("holvik-check-bounds-" + std::to_string(seed()) + ".img")).generic_u8string();
        { std::ofstream create(fs::u8path(path_), std::ios::binary); }
        fs::resize_file(fs::u8path(path_), bytes);
        file_.open(fs::u8path(path_), std::ios::binary | std::ios::in | std::ios::out);
    }
    ~SparseImage()
    {
        file_.close();
        std::error_code ec;
        std::filesystem::remove(std::filesystem::u8path(path_), ec);
    }
    const std::string &path()
    {
        file_.flush();
        return path_;
    }
    void write(uint64_t pos, const void *bytes, size_t len)
    {
        file_.seekp(std::streamoff(pos));
        file_.write(static_cast<const char *>(bytes), std::streamsize(len));
        ASSERT_TRUE(file_.good()) << "write at " << pos;
    }
    void put32(uint64_t pos, uint32_t v)
    {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        write(pos, b, 4);
    }

private:
    std::string path_;
    std::fstream file_;
};

void le(uint8_t *p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// A volume's geometry, and the image laid out from it: boot sector, FSInfo
// (and the variant's copy in unit 2), both FATs with entries 0 and 1, and a
// root directory of one group at cluster 2.
struct Layout {
    uint32_t bps = 512, spc = 1, cpg = 1;
    bool variant = false;
    uint32_t clusters = 64;

    uint32_t reserved() const { return variant ? 8 * spc * cpg : 32; }
    uint32_t fat_sectors() const
    {
        const uint64_t bytes = (uint64_t(clusters) + 2) * 4;
        uint64_t sectors = (bytes + bps - 1) / bps;
        if (variant) // a whole number of groups
            sectors = (sectors + spc * cpg - 1) / (spc * cpg) * (spc * cpg);
        return uint32_t(sectors);
    }
    uint64_t group() const { return uint64_t(bps) * spc * cpg; }
    uint64_t fat_pos() const { return uint64_t(reserved()) * bps; }
    uint64_t fat_bytes() const { return uint64_t(fat_sectors()) * bps; }
    uint64_t data_pos() const { return fat_pos() + 2 * fat_bytes(); }
    uint64_t cluster_pos(uint32_t c) const { return data_pos() + uint64_t(c - 2) * bps * spc; }
    uint64_t bytes() const { return data_pos() + uint64_t(clusters) * bps * spc; }

    void write(SparseImage &img) const
    {
        uint8_t b[512] = {0xEB, 0x58, 0x90};
        memcpy(b + 3, variant ? "FAT32TAV" : "MSWIN4.1", 8);
        le(b + 11, bps, 2);
        b[13] = uint8_t(spc);
        le(b + 14, reserved(), 2);
        b[16] = 2;
        b[21] = 0xF8;
        le(b + 32, uint32_t(bytes() / bps), 4);
        le(b + 36, fat_sectors(), 4);
        le(b + 44, 2, 4);
        le(b + 48, 1, 2);
        le(b + 50, variant ? 0 : 6, 2);
        le(b + 62, variant ? cpg : 0, 2);
        b[66] = 0x29;
        le(b + 67, 0x12345678, 4);
        b[510] = 0x55;
        b[511] = 0xAA;
        uint8_t fsinfo[512] = {};
        le(fsinfo, 0x41615252, 4);
        le(fsinfo + 484, 0x61417272, 4);
        le(fsinfo + 488, variant ? 0 : 0xFFFFFFFF, 4); // the variant's free chain is empty
        le(fsinfo + 492, 0xFFFFFFFF, 4);
        le(fsinfo + 508, 0xAA550000, 4);
        img.write(bps, fsinfo, sizeof fsinfo);
        if (variant)
            img.write(2 * group(), fsinfo, sizeof fsinfo);
        set_entry(img, 0, 0x0FFFFFF8);
        set_entry(img, 1, 0x0FFFFFFF); // clean, consistent
        chain(img, 2, 1);
        // Last: below 512-byte sectors the FSInfo and FATs lie over it.
        img.write(0, b, sizeof b);
    }
    // Both copies' entry index.
    void set_entry(SparseImage &img, uint32_t index, uint32_t value) const
    {
        for (uint64_t copy = 0; copy < 2; copy++)
            img.put32(fat_pos() + copy * fat_bytes() + 4 * uint64_t(index), value);
    }
    // A chain of whole groups from cluster first, groups laid one after another.
    void chain(SparseImage &img, uint32_t first, uint32_t groups) const
    {
        const uint32_t last = first + groups * cpg - 1;
        for (uint32_t c = first; c < last; c++)
            set_entry(img, c, c + 1);
        set_entry(img, last, BOUNDS_EOC);
    }
};

void directory_entry(uint8_t *slot, const char *name11, uint8_t attr, uint32_t first, uint32_t size)
{
    memcpy(slot, name11, 11);
    slot[11] = attr;
    le(slot + 20, first >> 16, 2);
    le(slot + 26, first & 0xFFFF, 2);
    le(slot + 28, size, 4);
}

// What a check cost: the checker's peak memory and the device's bytes read.
struct Cost {
    CheckReport report;
    uint64_t peak = 0, bytes_read = 0;
};

Cost check_counted(const std::string &path)
{
    Cost cost;
    FaultDevice device;
    check_memory_reset_peak();
    cost.report = check_volume(path, 0);
    cost.peak = check_memory_peak();
    for (const FaultDevice::Transfer &t : device.read_log)
        cost.bytes_read += t.length;
    EXPECT_LE(cost.peak, CHECK_MEMORY_BOUND);
    return cost;
}

void print_cost(const std::string &what, const Cost &cost)
{
    printf("[ figures  ] %s: peak %.1f MiB of the checker's buffers, %.1f MiB read, %zu findings\n", what.c_str(),
           double(cost.peak) / (1 << 20), double(cost.bytes_read) / (1 << 20), cost.report.findings.size());
}

bool has_finding(const CheckReport &report, const std::string &part)
{
    for (const CheckFinding &f : report.findings)
        if (f.what.find(part) != std::string::npos)
            return true;
    return false;
}

struct SectorCase {
    uint32_t bps;
    bool checked; // a size the checker reads
};

void PrintTo(const SectorCase &c, std::ostream *os) { *os << c.bps << "-byte sectors"; }

class CheckSectorSize : public ::testing::TestWithParam<SectorCase> {};

// A variant volume of one-sector groups: at 256 bytes and below its units
// are smaller than the sector-sized records the checker looks at in them.
TEST_P(CheckSectorSize, EndsInFindingsWithoutReadingOutsideItsBuffers)
{
    Layout l;
    l.bps = GetParam().bps;
    l.variant = true;
    l.clusters = 64;
    SparseImage img(std::max<uint64_t>(l.bytes(), 4096));
    l.write(img);
    const Cost cost = check_counted(img.path());
    print_cost(std::to_string(l.bps) + "-byte sectors", cost);
    EXPECT_FALSE(cost.report.findings.empty()); // the variant's free chain and unowned groups at least
    EXPECT_EQ(cost.report.read, GetParam().checked) << check_findings_text(cost.report);
    EXPECT_EQ(has_finding(cost.report, "is not checked: only 512 to 4096"), !GetParam().checked)
        << check_findings_text(cost.report);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CheckSectorSize,
                         ::testing::Values(SectorCase{1, false}, SectorCase{8, false}, SectorCase{256, false},
                                           SectorCase{512, true}, SectorCase{4096, true},
                                           SectorCase{32768, false}));

// The largest group the checked sector sizes allow (16 MiB: eight of them
// fill the reserved region of 65535 sectors of 4096 bytes), and directories
// nested one level past the deepest the checker walks: each level reads its
// 16 MiB directory through a window of 64 KiB.
TEST(CheckBounds, LargestGroupsNestedDeeperThanTheWalkGoes)
{
    constexpr uint32_t LEVELS = 66; // the root and 65 below it
    Layout l;
    l.bps = 4096;
    l.spc = 128;
    l.cpg = 32;
    l.variant = true;
    l.clusters = LEVELS * l.cpg;
    SparseImage img(l.bytes());
    l.write(img);
    for (uint32_t level = 0; level < LEVELS; level++) {
        const uint32_t self = 2 + level * l.cpg;
        if (level > 0)
            l.chain(img, self, 1);
        uint8_t slots[3 * 32] = {};
        uint8_t *next = slots;
        if (level > 0) {
            directory_entry(slots, ".          ", 0x10, self, 0);
            directory_entry(slots + 32, "..         ", 0x10, level == 1 ? 0 : self - l.cpg, 0);
            next = slots + 64;
        }
        if (level + 1 < LEVELS)
            directory_entry(next, "D          ", 0x10, self + l.cpg, 0);
        img.write(l.cluster_pos(self), slots, sizeof slots);
    }
    const Cost cost = check_counted(img.path());
    print_cost("16 MiB groups, 65 nested directories", cost);
    ASSERT_TRUE(cost.report.read) << check_findings_text(cost.report);
    EXPECT_TRUE(has_finding(cost.report, "directories nested deeper than 64")) << check_findings_text(cost.report);
    EXPECT_EQ(cost.report.directories, LEVELS);
    // The FATs once, each level's group once (and the blocks where its
    // window's refills overlap: a sixteenth at most), the three reserved
    // units that must be zero. Groups held whole per level would have been
    // 65 x 16 MiB of memory.
    EXPECT_LE(cost.bytes_read, 2 * l.fat_bytes() + uint64_t(LEVELS) * l.group() * 17 / 16 + 3 * l.group() + (1u << 20));
    EXPECT_LE(cost.peak, 64u << 20);
}

// One file, HOP.BIN in the root, whose chain visits cluster(0) ..
// cluster(steps - 1) in turn, in both FAT copies.
template <class ClusterOf> void write_hopping_file(SparseImage &img, const Layout &l, uint32_t steps, ClusterOf cluster)
{
    for (uint64_t copy = 0; copy < 2; copy++)
        for (uint32_t step = 0; step < steps; step++) {
            const uint32_t next = step + 1 < steps ? cluster(step + 1) : BOUNDS_EOC;
            img.put32(l.fat_pos() + copy * l.fat_bytes() + 4 * uint64_t(cluster(step)), next);
        }
    uint8_t entry[32] = {};
    directory_entry(entry, "HOP     BIN", 0x20, cluster(0), steps * 512);
    img.write(l.cluster_pos(2), entry, sizeof entry);
}

std::string windows_of(const Layout &l) { return std::to_string((l.fat_bytes() + (4u << 20) - 1) >> 22); }

constexpr uint32_t WINDOW_ENTRIES = 1u << 20, PAGE_ENTRIES = 1024;

struct HopCase {
    uint32_t clusters; // of the plain volume, one sector each
    uint32_t windows;  // the FAT windows of 4 MiB the file's chain hops between, in turn
    uint32_t steps;    // the file's clusters
};

void PrintTo(const HopCase &c, std::ostream *os)
{
    *os << c.clusters << " clusters, " << c.steps << " steps across " << c.windows << " windows";
}

class CheckChainHops : public ::testing::TestWithParam<HopCase> {};

// A file whose every next cluster lies in the next FAT window: a chain the
// FAT cache cannot follow by holding a few windows.
TEST_P(CheckChainHops, ReadTheFatASmallNumberOfTimes)
{
    const HopCase &c = GetParam();
    Layout l;
    l.clusters = c.clusters;
    SparseImage img(l.bytes());
    l.write(img);
    write_hopping_file(img, l, c.steps,
                       [&](uint32_t step) { return (step % c.windows) * WINDOW_ENTRIES + step / c.windows + 16; });

    const Cost cost = check_counted(img.path());
    print_cost(std::to_string(c.steps) + " hops across " + std::to_string(c.windows) + " of " + windows_of(l) +
                   " FAT windows",
               cost);
    EXPECT_TRUE(cost.report.findings.empty()) << check_findings_text(cost.report);
    EXPECT_EQ(cost.report.files, 1u);
    EXPECT_EQ(cost.report.groups_used, c.steps + 1);
    // Both copies once, the revisits' bound, one pass in FAT order, the root.
    EXPECT_LE(cost.bytes_read, (2 + FatTable::REVISIT_FATS + 1) * l.fat_bytes() + (1u << 20));
}

INSTANTIATE_TEST_SUITE_P(Chains, CheckChainHops,
                         ::testing::Values(HopCase{10000000, 10, 200000}, HopCase{40u << 20, 40, 200000}));

// A FAT two windows larger than the cache holds, and a chain that first
// passes through every window, so that the first two are read and then
// given up, and then hops between those two onto a new 4 KiB page at every
// visit: each step would read a page again, for ever longer chains. The
// walk stops at its bound with a finding instead.
TEST(CheckBounds, AChainMadeToDefeatEveryCacheStopsTheWalkAtItsBound)
{
    Layout l;
    l.clusters = 34 * WINDOW_ENTRIES - 2;
    SparseImage img(l.bytes());
    l.write(img);
    constexpr uint32_t PASS = 34, STEPS = 200000;
    write_hopping_file(img, l, STEPS, [](uint32_t step) {
        if (step < PASS)
            return step * WINDOW_ENTRIES + 16;
        const uint32_t visit = (step - PASS) / 2, pages = WINDOW_ENTRIES / PAGE_ENTRIES;
        return (step % 2) * WINDOW_ENTRIES + (visit % pages) * PAGE_ENTRIES + visit / pages + 100;
    });

    const Cost cost = check_counted(img.path());
    print_cost(std::to_string(STEPS) + " hops between two given-up windows of " + windows_of(l) +
                   " FAT windows, a new page each visit",
               cost);
    EXPECT_TRUE(has_finding(cost.report, "the walk stopped here")) << check_findings_text(cost.report);
    EXPECT_LE(cost.bytes_read, (2 + FatTable::REVISIT_FATS + 1) * l.fat_bytes() + (1u << 20));
    EXPECT_LE(cost.peak, CHECK_MEMORY_BOUND);
}

// A plain volume whose every other cluster is lost: one finding each, far
// more than the findings' bound, which the last finding then counts.
TEST(CheckBounds, FindingsPastTheirBoundAreCountedNotKept)
{
    Layout l;
    l.clusters = 1u << 20;
    SparseImage img(l.bytes());
    l.write(img);
    std::vector<uint8_t> fat(size_t(l.clusters) * 4);
    for (size_t c = 4; c < l.clusters; c += 2)
        le(&fat[c * 4], BOUNDS_EOC, 4);
    for (uint64_t copy = 0; copy < 2; copy++)
        img.write(l.fat_pos() + copy * l.fat_bytes() + 16, fat.data() + 16, fat.size() - 16);
    const Cost cost = check_counted(img.path());
    print_cost("half a million lost clusters", cost);
    ASSERT_FALSE(cost.report.findings.empty());
    EXPECT_NE(cost.report.findings.back().what.find("further findings are not listed"), std::string::npos)
        << cost.report.findings.back().what;
    EXPECT_LT(cost.report.findings.size(), l.clusters / 2 - 2);
}

} // namespace
