/*
 * Reads a FAT32 image byte by byte and judges it against the group layout that the library keeps.
 * card_geometry comes first: it turns the boot sector into absolute byte positions, and the other
 * card functions rely on them without checking again. card_consistent parses the geometry itself,
 * then compares the copies, checks the links of each whole group and walks the free chain,
 * gathering its complaints into one message. FormattedCard supplies an image to check, while
 * WriteLog records the writes passing the device seam and card_region names the place each one
 * hit.
 */
#include "support/volume_check.h"

#include <algorithm>
#include <sstream>

namespace {

// Little-endian reads of the image's bytes; the checker does not use the
// library's helpers so that a fault there cannot hide itself.
uint32_t get16(const std::vector<uint8_t> &b, size_t at) { return uint32_t(b[at] | b[at + 1] << 8); }
uint32_t get32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// Equal values with different roles: EOC ends a chain, MASK drops the top four bits, which are no
// part of a FAT32 link.
constexpr uint32_t EOC = 0x0FFFFFFF;
constexpr uint32_t MASK = 0x0FFFFFFF;
constexpr uint32_t CONSISTENT = 0x08000000;
constexpr uint32_t NO_NEXT = 0xFFFFFFFF;

// Data clusters are numbered from 2; 0 marks a free entry, and the values above the range are
// reserved, bad-cluster or end marks.
bool is_link(uint32_t v)
{
    v &= MASK;
    return v >= 2 && v <= 0x0FFFFFF5;
}

// Entry n of a copy already read into memory.
uint32_t entry_of(const std::vector<uint8_t> &fat, uint32_t cluster) { return get32(fat, 4 * size_t(cluster)); }

// With 4 clusters per group the first clusters are 2, 6, 10 and so on. The test for 2 comes first
// because c - 2 would wrap below it.
bool is_group_first(const CardGeometry &geo, uint32_t c)
{
    return c >= 2 && (c - 2) % geo.clusters_per_group == 0 && c < geo.cluster_count + 2;
}

// Leaves out a short group at the end: 10 clusters in groups of 4 make 2 whole groups, so cluster
// 10 is a group's first but not a whole group's.
bool is_whole_group(const CardGeometry &geo, uint32_t first)
{
    return is_group_first(geo, first) && (first - 2) / geo.clusters_per_group < geo.whole_groups;
}

} // namespace

::testing::AssertionResult card_geometry(const TempImage &img, CardGeometry *geo, uint64_t volume_pos)
{
    std::vector<uint8_t> boot = img.read(volume_pos, 512);
    // Filled in locally and copied out at the end, so a failure leaves the caller's geometry
    // untouched.
    CardGeometry g;
    g.volume_pos = volume_pos;
    g.bytes_per_sector = get16(boot, 11);
    g.sectors_per_cluster = boot[13];
    uint32_t reserved = get16(boot, 14);
    g.fat_count = boot[16];
    uint32_t total = get32(boot, 32);
    uint32_t fat_sectors = get32(boot, 36);
    uint32_t fsinfo_sector = get16(boot, 48);
    // A zero here means groups of one cluster, which also keeps the divisions by it defined.
    g.clusters_per_group = get16(boot, 62) ? get16(boot, 62) : 1;
    if (g.bytes_per_sector == 0 || g.sectors_per_cluster == 0 || g.fat_count == 0 || get16(boot, 510) != 0xAA55)
        return ::testing::AssertionFailure() << "no FAT32 boot sector at byte " << volume_pos;
    g.bytes_per_cluster = g.bytes_per_sector * g.sectors_per_cluster;
    g.bytes_per_group = g.bytes_per_cluster * g.clusters_per_group;
    g.fat_pos = volume_pos + uint64_t(reserved) * g.bytes_per_sector;
    g.fat_bytes = uint64_t(fat_sectors) * g.bytes_per_sector;
    g.data_pos = g.fat_pos + g.fat_count * g.fat_bytes;
    uint64_t volume_end = volume_pos + uint64_t(total) * g.bytes_per_sector;
    if (volume_end <= g.data_pos)
        return ::testing::AssertionFailure() << "no data region";
    // Rounds down: sectors at the end that do not fill a cluster are not counted.
    g.cluster_count = uint32_t((volume_end - g.data_pos) / g.bytes_per_cluster);
    g.whole_groups = g.cluster_count / g.clusters_per_group;
    g.fsinfo_pos = volume_pos + uint64_t(fsinfo_sector) * g.bytes_per_sector;
    // The reserved region is laid out in units of one group. With 32 KiB groups the FSInfo copy is
    // at 64 KiB, the journal backup at 128 KiB and the journal at 160 KiB from the volume's start.
    g.fsinfo_copy_pos = volume_pos + 2 * uint64_t(g.bytes_per_group);
    g.journal_backup_pos = volume_pos + 4 * uint64_t(g.bytes_per_group);
    g.journal_pos = volume_pos + 5 * uint64_t(g.bytes_per_group);
    g.first_sector_copy_pos = volume_pos + 4 * uint64_t(g.bytes_per_group) - 512;
    *geo = g;
    return ::testing::AssertionSuccess();
}

uint32_t card_entry(const TempImage &img, const CardGeometry &geo, uint32_t copy, uint32_t cluster)
{
    return get32(img.read(geo.entry_pos(copy, cluster), 4), 0);
}

void card_set_entry(const TempImage &img, const CardGeometry &geo, uint32_t copy, uint32_t cluster,
                    uint32_t value)
{
    uint8_t bytes[4];
    put32(bytes, value);
    img.write(geo.entry_pos(copy, cluster), bytes, 4);
}

void card_set_entry_all(const TempImage &img, const CardGeometry &geo, uint32_t cluster, uint32_t value)
{
    for (uint32_t copy = 0; copy < geo.fat_count; copy++)
        card_set_entry(img, geo, copy, cluster, value);
}

CardFsinfo card_fsinfo(const TempImage &img, const CardGeometry &, uint64_t pos)
{
    std::vector<uint8_t> s = img.read(pos, 512);
    return CardFsinfo{get32(s, 488), get32(s, 492), get32(s, 504)};
}

CardState card_state(const TempImage &img, const CardGeometry &geo)
{
    return CardState{img.read(geo.fat_pos, size_t(geo.fat_bytes)), img.read(geo.fsinfo_pos, 512)};
}

std::vector<uint32_t> card_chain_groups(const TempImage &img, const CardGeometry &geo, uint32_t first)
{
    std::vector<uint8_t> fat = img.read(geo.fat_pos, size_t(geo.fat_bytes));
    std::vector<uint32_t> groups;
    uint32_t g = first;
    // The size test ends a looping chain after whole_groups + 1 entries.
    while (is_group_first(geo, g) && groups.size() <= geo.whole_groups) {
        groups.push_back(g);
        // The group is already in the list when its inner links are checked, so a broken group is
        // the last one returned.
        uint32_t last = g + geo.clusters_per_group - 1;
        for (uint32_t x = g; x < last; x++)
            if ((entry_of(fat, x) & MASK) != x + 1)
                return groups;
        uint32_t next = entry_of(fat, last);
        if (!is_link(next))
            break;
        g = next & MASK;
    }
    return groups;
}

::testing::AssertionResult card_consistent(const TempImage &img, uint64_t volume_pos)
{
    CardGeometry geo;
    ::testing::AssertionResult parsed = card_geometry(img, &geo, volume_pos);
    if (!parsed)
        return parsed;
    // Complaints add up instead of returning at the first, so one run shows all that is wrong.
    std::ostringstream why;

    std::vector<uint8_t> fat0 = img.read(geo.fat_pos, size_t(geo.fat_bytes));
    for (uint32_t copy = 0; copy < geo.fat_count; copy++) {
        std::vector<uint8_t> fat =
            copy == 0 ? fat0 : img.read(geo.fat_pos + copy * geo.fat_bytes, size_t(geo.fat_bytes));
        if (fat != fat0)
            why << "FAT copy " << copy << " differs from copy 0; ";
        if (!(entry_of(fat, 1) & CONSISTENT))
            why << "FAT copy " << copy << " lacks the consistent bit; ";
    }

    std::vector<uint8_t> fsinfo = img.read(geo.fsinfo_pos, 512);
    if (img.read(geo.fsinfo_copy_pos, 512) != fsinfo)
        why << "FSInfo copies differ; ";
    if (get32(fsinfo, 0) != 0x41615252 || get32(fsinfo, 484) != 0x61417272 || get32(fsinfo, 508) != 0xAA550000)
        why << "FSInfo signatures wrong; ";

    std::vector<uint8_t> journal = img.read(geo.journal_pos, geo.bytes_per_group);
    for (uint8_t b : journal)
        if (b != 0) {
            why << "journal unit not erased; ";
            break;
        }

    // Group structure: links inside each whole group, and who points where.
    const uint32_t cpg = geo.clusters_per_group;
    // One slot per whole group, and one more for the trailing partial group.
    std::vector<uint32_t> referenced(geo.whole_groups + 1, 0);
    for (uint32_t k = 0; k < geo.whole_groups; k++) {
        uint32_t first = 2 + k * cpg;
        uint32_t last = first + cpg - 1;
        // With 4 clusters per group, group 3 is clusters 14 to 17: entries 14 to 16 must hold 15
        // to 17, and entry 17 leads on. Free groups must be linked this way too, so a zero entry
        // counts as broken.
        for (uint32_t x = first; x < last; x++)
            if ((entry_of(fat0, x) & MASK) != x + 1) {
                why << "group " << k << " broken at entry " << x << "; ";
                break;
            }
        uint32_t tail = entry_of(fat0, last);
        // Only this exact end mark passes; other end marks, such as 0x0FFFFFF8, are reported
        // below.
        if ((tail & MASK) == EOC)
            continue;
        uint32_t to = tail & MASK;
        if (!is_link(tail) || !is_group_first(geo, to)) {
            why << "group " << k << " ends in " << std::hex << tail << std::dec << "; ";
            continue;
        }
        // A link into the trailing partial group is counted in the last slot.
        uint32_t target = std::min((to - 2) / cpg, geo.whole_groups);
        if (++referenced[target] > 1 && target < geo.whole_groups)
            why << "group " << target << " is reached from two places; ";
    }
    // Group 0 starts at cluster 2 and holds the root, which begins its own chain.
    if (referenced[0] != 0)
        why << "the root group is linked from another group; ";

    // The free chain: its length in whole groups must equal the free count.
    uint32_t free_count = get32(fsinfo, 488);
    uint32_t next_free = get32(fsinfo, 492);
    uint64_t chained = 0;
    // Without a free chain chained stays 0, so the free count must be 0 as well.
    if (next_free != NO_NEXT) {
        if (!is_group_first(geo, next_free))
            why << "next free " << next_free << " is no group's first cluster; ";
        else if (referenced[(next_free - 2) / cpg] != 0 && is_whole_group(geo, next_free))
            why << "the free chain's head is linked from another group; ";
        uint32_t g = next_free;
        uint64_t steps = 0;
        // The trailing partial group ends the walk and adds nothing to the count.
        while (is_whole_group(geo, g)) {
            // More steps than there are whole groups means that one was visited twice.
            if (++steps > geo.whole_groups) {
                why << "the free chain loops; ";
                break;
            }
            chained += cpg;
            uint32_t tail = entry_of(fat0, g + cpg - 1);
            if (!is_link(tail))
                break;
            g = tail & MASK;
        }
    }
    if (chained != free_count)
        why << "free count " << free_count << " but the free chain holds " << chained << "; ";

    std::string text = why.str();
    if (!text.empty())
        return ::testing::AssertionFailure() << text;
    return ::testing::AssertionSuccess();
}

FormattedCard::FormattedCard(uint64_t size, const fs_volume_info *params) : img(size)
{
    // EXPECT, since gtest's ASSERT macros cannot return from a constructor: after a failure the
    // test goes on, and geo stays all zeros if the boot sector could not be parsed.
    fs_result r = fs_format(img.c_path(), 0, BLKDEV_ALL_SECTORS, params, 0);
    EXPECT_EQ(r, FS_SUCCESS) << "format of a " << size << "-byte card";
    EXPECT_TRUE(card_geometry(img, &geo));
}

std::string card_region(const CardGeometry &geo, uint64_t pos)
{
    uint64_t g = geo.bytes_per_group;
    // Tested from the highest region down, so a lower bound is enough for the data and the FATs.
    if (pos >= geo.data_pos)
        return "data";
    if (pos >= geo.fat_pos)
        return "fat" + std::to_string((pos - geo.fat_pos) / geo.fat_bytes);
    // Before the units, because an FSInfo sector inside unit 0 would otherwise be named "boot".
    if (pos >= geo.fsinfo_pos && pos < geo.fsinfo_pos + 512)
        return "fsinfo";
    uint64_t unit = (pos - geo.volume_pos) / g;
    if (unit == 0)
        return "boot";
    if (unit == 2)
        return "fsinfo_copy";
    if (unit == 4)
        return "backup";
    if (unit == 5)
        return "record";
    return "reserved";
}

WriteLog::WriteLog() : blkdev_seam{do_read, do_write, do_flush} { blkdev_set_seam(this); }

// Clears the seam instead of restoring an earlier one, so seams cannot be nested.
WriteLog::~WriteLog() { blkdev_set_seam(nullptr); }

std::vector<std::string> WriteLog::regions(const CardGeometry &geo) const
{
    // A write is named by its first byte alone, even if it runs on into the next region.
    std::vector<std::string> out;
    for (const Write &w : writes)
        out.push_back(card_region(geo, w.pos));
    return out;
}

blkdev_io WriteLog::do_read(blkdev_seam *, intptr_t handle, void *buf, size_t len, uint64_t pos)
{
    return blkdev_sys_read(handle, buf, len, pos);
}

blkdev_io WriteLog::do_write(blkdev_seam *seam, intptr_t handle, const void *buf, size_t len, uint64_t pos)
{
    auto *self = static_cast<WriteLog *>(seam);
    const blkdev_io io = blkdev_sys_write(handle, buf, len, pos);
    // Logged after the device call and cut to io.done, so a short write shows just the bytes that
    // were written. They are copied because the buffer belongs to the caller.
    if (!io.failed() && io.done > 0) {
        const uint8_t *bytes = static_cast<const uint8_t *>(buf);
        self->writes.push_back(Write{pos, std::vector<uint8_t>(bytes, bytes + io.done)});
    }
    return io;
}

blkdev_error WriteLog::do_flush(blkdev_seam *seam, intptr_t handle)
{
    // Counted before the call, so a flush that fails counts too.
    static_cast<WriteLog *>(seam)->flushes++;
    return blkdev_sys_flush(handle);
}
