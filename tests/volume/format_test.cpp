// Formatting: geometry, fixed fields, refusals that leave the device alone,
// the label entry, and a fresh volume's FAT and FSInfo.
#include "fs/fs.h"
#include "fs/le.h"
#include "fs/volume/layout.h"
#include "support/image.h"
#include "support/sizes.h"

#include <cstring>
#include <gtest/gtest.h>
#include <ostream>

namespace {

// Formats temporary image files and checks the outcome from two sides: the fields a mount reports
// and the raw bytes on the image. The geometry tests take expected positions from a table, mount
// the result, then read the FAT and boot sectors directly. The refusal tests fill the start of the
// device with old data and compare whole snapshots, so a rejected request must not have written.
// The remaining tests cover the label, a volume that starts after sector 0, the preformat marker,
// and a bad path.
struct GeometryCase {
    const char *name;
    uint64_t device_bytes;
    uint32_t sectors_per_cluster;
    uint32_t clusters_per_group;
    uint32_t group_bytes;
    uint16_t reserved_sectors;
    uint32_t fat_sectors;
    uint32_t fsinfo_sector;
    uint64_t fsinfo_copy_pos, journal_backup_pos, journal_pos, fat_pos, data_pos;
    uint32_t cluster_count;
    uint32_t free_clusters;
    uint32_t next_free;
};

// Lets GoogleTest describe a failing case by its sizes instead of dumping the struct's bytes.
void PrintTo(const GeometryCase &c, std::ostream *os)
{
    *os << c.name << ": " << c.device_bytes << "-byte device, " << c.sectors_per_cluster
        << " sectors per cluster asked, " << c.clusters_per_group << " clusters per group, " << c.cluster_count
        << " clusters";
}

class FormatGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(FormatGeometry, DefaultsGiveTheDocumentedLayout)
{
    const GeometryCase &c = GetParam();
    TempImage img(c.device_bytes);
    // Zeroed parameters ask for defaults, so the cluster size is the one choice a case makes, and
    // 0 there is a default as well.
    fs_volume_info params{};
    params.sectors_per_cluster = c.sectors_per_cluster;
    ASSERT_EQ(fs_format(img.c_path(), 0, BLKDEV_ALL_SECTORS, &params, 0), FS_SUCCESS);

    fs_volume vol;
    // Mounting with the creator check on must accept a volume that fs_format made.
    ASSERT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, FS_MOUNT_CHECK_CREATOR), FS_SUCCESS);
    const fs_volume_info *info = fs_get_volume_info(&vol);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->bytes_per_sector, 512u);
    EXPECT_EQ(info->clusters_per_group, c.clusters_per_group);
    EXPECT_EQ(vol.bytes_per_group, c.group_bytes);
    EXPECT_EQ(info->reserved_sectors, c.reserved_sectors);
    EXPECT_EQ(info->fat_sectors, c.fat_sectors);
    EXPECT_EQ(info->fat_count, 2u);
    EXPECT_EQ(info->fsinfo_sector, c.fsinfo_sector);
    EXPECT_EQ(info->backup_boot_sector, 6u);
    EXPECT_EQ(info->root_cluster, 2u);
    EXPECT_EQ(info->media, 0xF8);
    EXPECT_STREQ(info->oem_name, "FAT32TAV");
    EXPECT_STREQ(info->label, "");
    // Both cases follow one plan in units of a group: FSInfo in unit 1, its copy in unit 2, the
    // journal backup in 4, the journal in 5 and the first FAT at 8. With 4096-byte groups that
    // gives 4096, 8192, 16384, 20480 and 32768.
    EXPECT_EQ(vol.layout.fsinfo_copy_pos, c.fsinfo_copy_pos);
    EXPECT_EQ(vol.layout.journal_backup_pos, c.journal_backup_pos);
    EXPECT_EQ(vol.layout.journal_pos, c.journal_pos);
    EXPECT_EQ(vol.layout.fat_pos, c.fat_pos);
    EXPECT_EQ(vol.layout.data_pos, c.data_pos);
    // What remains after the two FATs, in clusters: for 64 MiB, (67108864 - 1081344) / 512 =
    // 128960. The root takes one group of 8, which leaves 128952 free and makes cluster 10 the
    // next free one.
    EXPECT_EQ(vol.cluster_count, c.cluster_count);
    EXPECT_EQ(vol.fsinfo.free_clusters, c.free_clusters);
    EXPECT_EQ(vol.fsinfo.next_free, c.next_free);
    EXPECT_EQ(vol.fsinfo.preformat_marker, 0u);
    EXPECT_EQ(fs_free_bytes(&vol), uint64_t(c.free_clusters) * vol.bytes_per_cluster);
    EXPECT_EQ(fs_unmount(&vol), FS_SUCCESS);

    // Fresh FAT: media entry, entry 1 with every bit set, root group closed,
    // free chain in order to the last cluster.
    const uint64_t fat = c.fat_pos;
    // Reads copy 0 from the image itself, after the unmount, so the values do not pass through the
    // volume code.
    const auto entry = [&](uint64_t n) { return le32_get(img.read(fat + 4 * n, 4).data()); };
    EXPECT_EQ(entry(0), 0x0FFFFFF8u);
    EXPECT_EQ(entry(1), 0xFFFFFFFFu);
    EXPECT_EQ(entry(c.clusters_per_group + 1), FAT_EOC);
    EXPECT_EQ(entry(c.clusters_per_group + 2), c.clusters_per_group + 3);
    EXPECT_EQ(entry(c.cluster_count + 1), FAT_EOC);
    // Entries past the last cluster belong to no cluster and stay zero, although the FAT has room
    // for them.
    EXPECT_EQ(entry(c.cluster_count + 2), 0u);
    // Every FAT copy is the same bytes.
    const uint64_t fat_bytes = uint64_t(c.fat_sectors) * 512;
    EXPECT_EQ(img.read(fat, size_t(fat_bytes)), img.read(fat + fat_bytes, size_t(fat_bytes)));
    // The backup boot sector is the boot sector.
    EXPECT_EQ(img.read(0, 512), img.read(6 * 512, 512));
}

// In the 1 GiB case a cluster is 64 * 512 = 32768 bytes, already a whole group, so
// clusters_per_group is 1. In the 64 MiB case the default cluster is one sector and eight of them
// make a 4096-byte group.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatGeometry,
    ::testing::Values(GeometryCase{"one_gib_64_sector_clusters", 1024 * MiB, 64, 1, 32768, 512, 256, 64, 65536,
                                   131072, 163840, 262144, 524288, 32752, 32751, 3},
                      GeometryCase{"sixty_four_mib_defaults", 64 * MiB, 0, 8, 4096, 64, 1024, 8, 8192, 16384,
                                   20480, 32768, 1081344, 128960, 128952, 10}),
    [](const auto &info) { return std::string(info.param.name); });

struct FormatRefusalCase {
    const char *name;
    uint64_t device_bytes;
    fs_volume_info params;
};

void PrintTo(const FormatRefusalCase &c, std::ostream *os) { *os << c.name << ": " << c.device_bytes << "-byte device"; }

// Starts from zeroed parameters, meaning defaults, and lets the callback change what the case is
// about. It takes a plain function pointer, so a lambda passed here cannot capture.
fs_volume_info with(void (*set)(fs_volume_info &))
{
    fs_volume_info p{};
    set(p);
    return p;
}

class FormatRefusal : public ::testing::TestWithParam<FormatRefusalCase> {};

TEST_P(FormatRefusal, RefusedBeforeAnythingIsWritten)
{
    const FormatRefusalCase &c = GetParam();
    TempImage img(c.device_bytes);
    // Old contents at the start make a stray write visible, where a blank image could hide one
    // that wrote zeros.
    img.write(0, pattern_bytes(16 * 1024, 42)); // an old volume's first bytes
    const auto before = img.snapshot();
    EXPECT_EQ(fs_format(img.c_path(), 0, BLKDEV_ALL_SECTORS, &c.params, 0), FS_INVALID_PARAM);
    EXPECT_TRUE(img.snapshot() == before);
}

// The limits in numbers: 8 groups of 8 sectors need 64 reserved sectors, so 63 is one short. A 16
// MiB device has 32768 sectors, fewer than the 40000 asked for. 44 KiB is 11 groups of 4096 bytes;
// 8 reserved and at least one for each of two FATs leave at most one.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatRefusal,
    ::testing::Values(
        // 1024-byte sectors make a default group of 4 sectors.
        FormatRefusalCase{"group_of_four_sectors", 16 * MiB, with([](fs_volume_info &p) { p.bytes_per_sector = 1024; })},
        FormatRefusalCase{"clusters_per_group_not_power_of_two", 16 * MiB,
                    with([](fs_volume_info &p) { p.clusters_per_group = 12; })},
        FormatRefusalCase{"sector_size_not_power_of_two", 16 * MiB,
                    with([](fs_volume_info &p) { p.bytes_per_sector = 600; })},
        FormatRefusalCase{"reserved_below_eight_groups", 16 * MiB,
                    with([](fs_volume_info &p) { p.reserved_sectors = 63; })},
        FormatRefusalCase{"larger_than_the_device", 16 * MiB,
                    with([](fs_volume_info &p) { p.total_sectors = 40000; })},
        // Reserved region and FATs leave fewer than two whole groups.
        FormatRefusalCase{"fewer_than_two_groups", 44 * 1024, with([](fs_volume_info &) {})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Format, LabelEntrySitsInTheRootAndNoNameWritesNone)
{
    // A label of "NO NAME" counts as no label, like an empty one: no root entry is written and the
    // mounted volume reports "". Longer text is cut to the 11 characters of a FAT name.
    struct {
        const char *label;
        bool entry;
        const char *reads_as;
    } cases[] = {{"HOLVIK", true, "HOLVIK"}, {"NO NAME", false, ""}, {"", false, ""},
                 {"A LONG LABEL TEXT", true, "A LONG LABE"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        TempImage img(64 * MiB);
        fs_volume_info params{};
        // Copying one byte less than the field leaves the zeroed last byte as terminator.
        strncpy(params.label, c.label, sizeof params.label - 1);
        ASSERT_EQ(fs_format(img.c_path(), 0, BLKDEV_ALL_SECTORS, &params, 0), FS_SUCCESS);
        // 1081344 is the data position of a default 64 MiB volume, where root cluster 2 begins,
        // and 4096 bytes is its whole group.
        const auto root = img.read(1081344, 4096);
        if (c.entry) {
            // Byte 11 of a directory entry holds the attributes, and 0x08 marks a volume label.
            EXPECT_EQ(root[11], 0x08);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(root.data()), 11).substr(0, strlen(c.reads_as)),
                      c.reads_as);
            // With a label in slot 0, the other slots checked carry the deleted mark 0xE5 and not
            // the zero that ends a FAT directory. Without a label the whole group stays zero.
            for (int slot = 1; slot < 8; slot++)
                EXPECT_EQ(root[32 * slot], 0xE5);
        } else {
            EXPECT_EQ(root, std::vector<uint8_t>(4096, 0));
        }
        // The boot sector carries the label (or NO NAME) padded to 11.
        const auto boot = img.read(0, 512);
        std::string padded = c.entry ? c.reads_as : "NO NAME";
        padded.resize(11, ' ');
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(boot.data()) + 71, 11), padded);
        fs_volume vol;
        ASSERT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, 0), FS_SUCCESS);
        EXPECT_STREQ(fs_get_volume_info(&vol)->label, c.reads_as);
        fs_unmount(&vol);
    }
}

// The size left open must mean the sectors after the start, not those of the whole device: 131072
// - 2048 = 129024. The first sector, outside the volume, has to keep its bytes.
TEST(Format, DefaultSizeAfterAStartSectorStaysInsideTheDevice)
{
    TempImage img(64 * MiB);
    const auto mbr = pattern_bytes(512, 1);
    img.write(0, mbr);
    ASSERT_EQ(fs_format(img.c_path(), 2048, BLKDEV_ALL_SECTORS, nullptr, 0), FS_SUCCESS);
    EXPECT_EQ(img.read(0, 512), mbr);
    fs_volume vol;
    ASSERT_EQ(fs_mount(&vol, img.c_path(), 2048, BLKDEV_ALL_SECTORS, FS_MOUNT_CHECK_CREATOR), FS_SUCCESS);
    EXPECT_EQ(fs_get_volume_info(&vol)->total_sectors, 64u * 2048 - 2048);
    fs_unmount(&vol);
}

TEST(Format, PreformatMarkerIsWrittenToBothFsinfoCopies)
{
    TempImage img(64 * MiB);
    ASSERT_EQ(fs_format(img.c_path(), 0, BLKDEV_ALL_SECTORS, nullptr, 0x1234), FS_SUCCESS);
    // The marker is at byte 504 of an FSInfo sector. The primary is sector 8, at byte 4096, and
    // the copy is in unit 2, at byte 8192.
    EXPECT_EQ(le32_get(img.read(8 * 512 + 504, 4).data()), 0x1234u);
    EXPECT_EQ(le32_get(img.read(2 * 4096 + 504, 4).data()), 0x1234u);
    fs_volume vol;
    // The marker blocks a mount only when the caller asks for that check. The refused mount leaves
    // vol unmounted, and the same struct then mounts without the flag.
    EXPECT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, FS_MOUNT_CHECK_PREFMT | FS_MOUNT_CHECK_CREATOR),
              FS_PREFMT_DIRTY);
    EXPECT_FALSE(fs_is_mounted(&vol));
    EXPECT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, FS_MOUNT_CHECK_CREATOR), FS_SUCCESS);
    fs_unmount(&vol);
}

TEST(Format, MissingPathAndDevice)
{
    // A null path is reported as a bad argument, while a path that cannot be opened is a device
    // error.
    EXPECT_EQ(fs_format(nullptr, 0, BLKDEV_ALL_SECTORS, nullptr, 0), FS_INVALID_PARAM);
    EXPECT_EQ(fs_format("/nonexistent/card.img", 0, BLKDEV_ALL_SECTORS, nullptr, 0), FS_DEVICE);
}

} // namespace
