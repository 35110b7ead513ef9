/*
 * Builds a FAT32 volume with mkfs.fat and mtools, then reads and edits its on-disk structures
 * directly by byte offset. The tools' exit statuses come back as gtest assertion results, so a
 * failed command carries its own output into the test. The raw look-ups build on each other: the
 * boot sector gives the root's first cluster, the root's chain gives an entry's position, and the
 * entry gives the file's first cluster. They need an image that make_plain_volume has filled and a
 * CardGeometry that matches it.
 */
#include "plain_volume.h"

#include "support/peers.h"

#include <cstring>
#include <iterator>
#include <sstream>

// Eight name bytes padded with spaces, then three of extension and no dot: the form a directory
// entry stores, since plain_root_entry compares all 11 bytes.
const char *const PLAIN_SMALL = "SMALL   BIN";
const char *const PLAIN_MULTI = "MULTI   BIN";
const uint32_t PLAIN_SMALL_BYTES = 100;
const uint32_t PLAIN_MULTI_BYTES = 100000;

namespace {

// In the order mcopy writes them, so the root holds SMALL.BIN before MULTI.BIN.
struct PlainFile {
    const char *path; // on the volume
    uint32_t bytes;
};
const PlainFile FILES[] = {
    {"empty.txt", 0},
    {"small.bin", PLAIN_SMALL_BYTES},
    {"exact.bin", 65536}, // whole clusters of every size tested
    {"multi.bin", PLAIN_MULTI_BYTES},
    {"a file whose long name runs well past the ninety characters that FAT32-TAV allows for one name.txt", 3000},
    {"sub/inner.bin", 5000},
};
// A parent stands before its child, because mmd runs once per entry in this order.
const char *const DIRECTORIES[] = {"sub", "sub/deeper"};

uint32_t plain_get32(const std::vector<uint8_t> &b, size_t at)
{
    // Each byte is widened before its shift; a byte of 0x80 or more shifted by 24 as an int would
    // overflow.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

uint32_t root_cluster(const TempImage &img, const CardGeometry &geo)
{
    return plain_get32(img.read(geo.volume_pos + 44, 4), 0);
}

::testing::AssertionResult ran(const std::string &command)
{
    const CommandResult r = run_command(command);
    if (r.status != 0)
        return ::testing::AssertionFailure() << command << ": " << r.output;
    return ::testing::AssertionSuccess();
}

} // namespace

const uint32_t PLAIN_FILE_COUNT = uint32_t(std::size(FILES));
const uint32_t PLAIN_DIRECTORY_COUNT = uint32_t(std::size(DIRECTORIES));

::testing::AssertionResult make_plain_volume(const TempImage &img, const std::string &mkfs_options)
{
    const std::string image = shell_quote(img.path());
    ::testing::AssertionResult made = ran("mkfs.fat -F 32 " + mkfs_options + " " + image);
    for (const char *dir : DIRECTORIES)
        if (made)
            made = ran("mmd -i " + image + " " + shell_quote(std::string("::/") + dir));
    // Runs after the directories exist, since sub/inner.bin needs sub. The first failure ends the
    // loop and is what the caller gets.
    for (size_t i = 0; made && i < std::size(FILES); i++) {
        TempImage host(0, "host.bin");
        host.write(0, pattern_bytes(FILES[i].bytes, uint32_t(i)));
        made = ran("mcopy -i " + image + " " + shell_quote(host.path()) + " " +
                   shell_quote(std::string("::/") + FILES[i].path));
    }
    return made;
}

::testing::AssertionResult plain_listing(const TempImage &img, PlainListing *listing)
{
    const CommandResult r = run_command("mdir -/ -b -i " + shell_quote(img.path()) + " ::");
    if (r.status != 0)
        return ::testing::AssertionFailure() << "mdir: " << r.output;
    std::istringstream lines(r.output);
    PlainListing l;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("::/", 0) == 0)
            (line.back() == '/' ? l.directories : l.files)++;
    *listing = l;
    return ::testing::AssertionSuccess();
}

uint64_t plain_root_entry(const TempImage &img, const CardGeometry &geo, const char *short_name)
{
    for (uint32_t cluster : card_chain_groups(img, geo, root_cluster(img, geo))) {
        const uint64_t at = geo.group_pos(cluster);
        const std::vector<uint8_t> d = img.read(at, geo.bytes_per_cluster);
        for (size_t slot = 0; slot + 32 <= d.size(); slot += 32)
            if (memcmp(&d[slot], short_name, 11) == 0)
                return at + slot;
    }
    return 0;
}

std::vector<uint32_t> plain_chain(const TempImage &img, const CardGeometry &geo, const char *short_name)
{
    const std::vector<uint8_t> se = img.read(plain_root_entry(img, geo, short_name), 32);
    // The cluster number is split: high half at offset 20, low half at 26. Low bytes 05 01 with a
    // zero high half give 0x0105, cluster 261.
    const uint32_t first = uint32_t(se[20] | se[21] << 8) << 16 | uint32_t(se[26] | se[27] << 8);
    return card_chain_groups(img, geo, first);
}

uint32_t plain_free_cluster(const TempImage &img, const CardGeometry &geo)
{
    const std::vector<uint8_t> fat = img.read(geo.fat_pos, size_t(geo.fat_bytes));
    // Data clusters are numbered from 2, so 100 clusters run from 2 to 101. The mask drops the
    // entry's four reserved top bits; 0 is returned when none is free.
    for (uint32_t c = geo.cluster_count + 1; c >= 2; c--)
        if ((plain_get32(fat, 4 * size_t(c)) & 0x0FFFFFFF) == 0)
            return c;
    return 0;
}

uint32_t plain_free_count(const TempImage &img, const CardGeometry &geo)
{
    return card_fsinfo(img, geo, geo.fsinfo_pos).free_clusters;
}

void plain_set_free_count(const TempImage &img, const CardGeometry &geo, uint32_t count)
{
    // Changes only the count, not the FAT, so the two can be made to disagree.
    img.write(geo.fsinfo_pos + 488, &count, 4);
}
