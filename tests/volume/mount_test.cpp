// Mounting: the order of the boot sector tests and their codes, the checks
// that flags switch on, the label, and the unmounted record.
#include "fs/fs.h"
#include "fs/le.h"
#include "fs/volume/fat.h"
#include "support/fault_device.h"
#include "support/image.h"
#include "support/sizes.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

constexpr uint64_t FSINFO_POS = 8 * 512; // default geometry: one group of 8 sectors

// A freshly formatted 64 MiB image and ways to damage its fields.
struct FormattedImage {
    TempImage img{64 * MiB};
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // format is reported and the test runs on.
    FormattedImage() { EXPECT_EQ(fs_format(img.c_path(), 0, BLKDEV_ALL_SECTORS, nullptr, 0), FS_SUCCESS); }
    // Positions are bytes from the start of the image, which is also the volume's start because it
    // is formatted at sector 0. The value goes in low byte first, past the file system, so use it
    // only while nothing is mounted.
    void put16(uint64_t pos, uint16_t v) const
    {
        uint8_t b[2];
        le16_put(b, v);
        img.write(pos, b, 2);
    }
    void put32(uint64_t pos, uint32_t v) const
    {
        uint8_t b[4];
        le32_put(b, v);
        img.write(pos, b, 4);
    }
    void put8(uint64_t pos, uint8_t v) const { img.write(pos, &v, 1); }
    // Mounts and at once unmounts again, returning the mount's own result. Each call also checks
    // that a refused mount leaves the record unmounted, so the damage table tests that for every
    // failing row.
    fs_result mount(uint32_t flags = 0)
    {
        fs_volume vol;
        fs_result r = fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, flags);
        if (r == FS_SUCCESS)
            EXPECT_EQ(fs_unmount(&vol), FS_SUCCESS);
        else
            EXPECT_FALSE(fs_is_mounted(&vol));
        return r;
    }
};

// Joins the image helpers to a GoogleTest fixture. The damage table uses FormattedImage directly
// instead, because it needs a new image for each row within one test.
class FreshVolume : public ::testing::Test, public FormattedImage {};

struct BootCase {
    const char *name;
    std::function<void(FormattedImage &)> damage;
    fs_result expected;
};

// Each row damages one field of a freshly formatted boot sector.
const BootCase boot_cases[] = {
    {"ext_signature", [](FormattedImage &v) { v.put8(66, 0x28); }, FS_NOT_FAT32},
    {"signature", [](FormattedImage &v) { v.put16(510, 0x55AA); }, FS_NOT_FAT32},
    {"signature_beats_other_faults",
     [](FormattedImage &v) {
         // Three faults at once. A zero volume id or bad extended flags alone give
         // FS_INVALID_FS_FORMAT, so FS_NOT_FAT32 here shows that the signature is tested before
         // them.
         v.put16(510, 0);
         v.put32(67, 0);
         v.put16(40, 1);
     },
     FS_NOT_FAT32},
    {"version", [](FormattedImage &v) { v.put16(42, 1); }, FS_NOT_FAT32},
    {"root_entries", [](FormattedImage &v) { v.put16(17, 512); }, FS_NOT_FAT32},
    {"total_sectors_16", [](FormattedImage &v) { v.put16(19, 100); }, FS_NOT_FAT32},
    {"fat_size_16", [](FormattedImage &v) { v.put16(22, 9); }, FS_NOT_FAT32},
    {"extended_flags", [](FormattedImage &v) { v.put16(40, 0x80); }, FS_INVALID_FS_FORMAT},
    {"bytes_per_sector_zero", [](FormattedImage &v) { v.put16(11, 0); }, FS_INVALID_FS_FORMAT},
    {"bytes_per_sector_odd", [](FormattedImage &v) { v.put16(11, 768); }, FS_INVALID_FS_FORMAT},
    {"sectors_per_cluster_odd", [](FormattedImage &v) { v.put8(13, 3); }, FS_INVALID_FS_FORMAT},
    {"clusters_per_group_not_power_of_two", [](FormattedImage &v) { v.put16(62, 6); }, FS_INVALID_FS_FORMAT},
    {"reserved_one_short_of_eight_groups", [](FormattedImage &v) { v.put16(14, 63); }, FS_INVALID_FS_FORMAT},
    {"no_fats", [](FormattedImage &v) { v.put8(16, 0); }, FS_INVALID_FS_FORMAT},
    {"total_sectors_zero", [](FormattedImage &v) { v.put32(32, 0); }, FS_INVALID_FS_FORMAT},
    {"more_sectors_than_the_device", [](FormattedImage &v) { v.put32(32, 64 * 2048 + 1); }, FS_INVALID_FS_FORMAT},
    {"fat_size_zero", [](FormattedImage &v) { v.put32(36, 0); }, FS_INVALID_FS_FORMAT},
    {"root_cluster_zero", [](FormattedImage &v) { v.put32(44, 0); }, FS_INVALID_FS_FORMAT},
    {"fsinfo_sector_zero", [](FormattedImage &v) { v.put16(48, 0); }, FS_INVALID_FS_FORMAT},
    {"backup_boot_sector_seven", [](FormattedImage &v) { v.put16(50, 7); }, FS_INVALID_FS_FORMAT},
    {"volume_id_zero", [](FormattedImage &v) { v.put32(67, 0); }, FS_INVALID_FS_FORMAT},
    {"backup_boot_sector_zero_is_fine", [](FormattedImage &v) { v.put16(50, 0); }, FS_SUCCESS},
    // The group shrinks to one cluster; eight groups still fit the reserved region.
    {"clusters_per_group_zero_reads_as_one", [](FormattedImage &v) { v.put16(62, 0); }, FS_SUCCESS},
    {"fsinfo_trail_signature", [](FormattedImage &v) { v.put32(FSINFO_POS + 508, 0); }, FS_NOT_FAT32},
    {"fsinfo_lead_signature", [](FormattedImage &v) { v.put32(FSINFO_POS, 0x41615253); }, FS_NOT_FAT32},
    // FATs that leave no cluster: the derived layout fails.
    {"fats_fill_the_volume", [](FormattedImage &v) { v.put32(36, 64 * 1024); }, FS_INVALID_PARAM},
};

TEST(MountBootSectorTable, EachDamagedFieldGivesItsCode)
{
    for (const BootCase &c : boot_cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own image, so damage from one row cannot change the code another row
        // gets.
        FormattedImage t;
        c.damage(t);
        EXPECT_EQ(t.mount(), c.expected);
    }
}

TEST_F(FreshVolume, ClustersPerGroupZeroMountsWithGroupsOfOneCluster)
{
    put16(62, 0);
    fs_volume vol;
    ASSERT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, 0), FS_SUCCESS);
    EXPECT_EQ(fs_get_volume_info(&vol)->clusters_per_group, 1u);
    // One cluster per group, and one sector of 512 bytes per cluster, makes the group 512 bytes
    // instead of the default 4096.
    EXPECT_EQ(vol.bytes_per_group, 512u);
    fs_unmount(&vol);
}

// A volume of another creator reads, unless the creator is checked, and is
// never written: every write mount refuses it.
TEST_F(FreshVolume, CreatorAndPreformatChecksOnlyWithTheirFlags)
{
    // The creator's name is the eight bytes at position 3. A plain read-only mount accepts a
    // foreign one, the flag makes it refuse, and a write mount refuses it even without the flag.
    img.write(3, "OTHEROEM", 8);
    EXPECT_EQ(mount(FS_MOUNT_READONLY), FS_SUCCESS);
    EXPECT_EQ(mount(FS_MOUNT_READONLY | FS_MOUNT_CHECK_CREATOR), FS_NOT_THIS_CREATOR);
    EXPECT_EQ(mount(), FS_NOT_THIS_CREATOR);
    // The accepted name has to be back before the next part; otherwise the write mounts below
    // would be refused for the creator and say nothing about the preformat mark.
    img.write(3, "FAT32TAV", 8);
    EXPECT_EQ(mount(FS_MOUNT_CHECK_CREATOR), FS_SUCCESS);

    // With this value in the FSInfo sector the mount fails only if the caller asks for the check;
    // without the flag even a write mount goes through.
    put32(FSINFO_POS + 504, 0xFFFFFFFF);
    EXPECT_EQ(mount(FS_MOUNT_CHECK_PREFMT), FS_PREFMT_DIRTY);
    EXPECT_EQ(mount(), FS_SUCCESS);
}

// The field is eleven bytes padded with spaces. "NO NAME" stands for no label only as the whole
// field, so "NO NAMES" is kept, and the spaces inside "CARD  A" survive because only trailing ones
// are cut.
TEST_F(FreshVolume, LabelLosesTrailingSpacesAndNoNameIsEmpty)
{
    const struct {
        const char field[12];
        const char *label;
    } cases[] = {{"NO NAME    ", ""}, {"NO NAMES   ", "NO NAMES"}, {"CARD  A    ", "CARD  A"}};
    for (const auto &c : cases) {
        // Written while nothing is mounted, and each row mounts anew, so the label comes from the
        // changed field.
        img.write(71, c.field, 11);
        fs_volume vol;
        ASSERT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, 0), FS_SUCCESS);
        EXPECT_STREQ(fs_get_volume_info(&vol)->label, c.label);
        fs_unmount(&vol);
    }
}

TEST_F(FreshVolume, InstallerStatusFlagsMountReadOnly)
{
    fs_volume vol;
    // The flags are passed as a plain number, so the test pins what this exact value must do:
    // mount read-only and ignore case in names.
    ASSERT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, 2521), FS_SUCCESS);
    EXPECT_TRUE(fs_is_readonly(&vol));
    EXPECT_TRUE(fs_names_nocase(&vol));
    // Taken after the mount, so the comparison at the end covers the refused calls, the sync and
    // the unmount. Sync still succeeds on a read-only volume, as there is nothing to write back.
    const auto before = img.snapshot();
    uint32_t first = 0;
    EXPECT_EQ(fat_allocate(&vol, 0, 4096, false, &first), FS_READONLY);
    EXPECT_EQ(fat_free_chain(&vol, 0, 10), FS_READONLY);
    EXPECT_EQ(fs_sync(&vol), FS_SUCCESS);
    fs_unmount(&vol);
    EXPECT_TRUE(img.snapshot() == before);
}

TEST_F(FreshVolume, UnmountedRecordAnswersAsUnmounted)
{
    // A volume record nobody has mounted must already be in a defined state: queries answer with
    // false, null or 0, operations that need a volume return FS_NOT_MOUNTED, and unmounting it
    // succeeds.
    fs_volume vol;
    EXPECT_FALSE(fs_is_mounted(&vol));
    EXPECT_EQ(fs_get_volume_info(&vol), nullptr);
    EXPECT_EQ(fs_free_bytes(&vol), 0u);
    EXPECT_EQ(fs_sync(&vol), FS_NOT_MOUNTED);
    EXPECT_EQ(fs_write_back(&vol, 4), FS_NOT_MOUNTED);
    EXPECT_EQ(fs_reserve_files(&vol, 4), FS_NOT_MOUNTED);
    EXPECT_EQ(fs_unmount(&vol), FS_SUCCESS);

    ASSERT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, 0), FS_SUCCESS);
    // A second mount on a record in use is refused and must not disturb the first one, which the
    // next two checks confirm.
    EXPECT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, 0), FS_ALLREADY_MOUNTED);
    EXPECT_TRUE(fs_is_mounted(&vol));
    EXPECT_EQ(fs_sync(&vol), FS_SUCCESS);
    EXPECT_EQ(fs_unmount(&vol), FS_SUCCESS);
    // Unmounting twice is allowed, so cleanup code may call it without asking whether the volume
    // is still mounted.
    EXPECT_EQ(fs_unmount(&vol), FS_SUCCESS);
    EXPECT_EQ(fs_get_volume_info(&vol), nullptr);
}

TEST_F(FreshVolume, CleanMountReadsLittleAndWritesNothing)
{
    // Has to exist before the mount so that the mount's own reads and writes are counted.
    FaultDevice seam;
    fs_volume vol;
    ASSERT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, 0), FS_SUCCESS);
    printf("mount of a fresh 64 MiB image: %llu device reads, %llu writes, %llu flushes\n",
           (unsigned long long)seam.reads, (unsigned long long)seam.writes, (unsigned long long)seam.flushes);
    EXPECT_EQ(seam.writes, 0u);
    // A write mount first looks at the volume read-only (boot sector,
    // FSInfo, the free chain's head) before it opens it for writing.
    EXPECT_LE(seam.reads, 10u);
    // Starts the counters again so that the last check covers the unmount alone.
    seam.reset_counters();
    EXPECT_EQ(fs_unmount(&vol), FS_SUCCESS);
    EXPECT_EQ(seam.writes, 0u); // nothing was changed, nothing is written back
}

TEST(Mount, ImageOfAnotherFormatterAtAStartSector)
{
    TempImage img(64 * MiB);
    ASSERT_EQ(fs_format(img.c_path(), 2048, BLKDEV_ALL_SECTORS, nullptr, 0), FS_SUCCESS);
    fs_volume vol;
    // The volume starts at sector 2048, one MiB in, so sector 0 carries no boot signature. The
    // failed mount leaves the record unmounted, and the same one can be used for the next try.
    EXPECT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, 0), FS_NOT_FAT32);
    EXPECT_EQ(fs_mount(&vol, img.c_path(), 2048, BLKDEV_ALL_SECTORS, 0), FS_SUCCESS);
    // Without this the next call would be refused because the record is in use, and the missing
    // file would not be tested.
    fs_unmount(&vol);
    EXPECT_EQ(fs_mount(&vol, "/nonexistent.img", 0, BLKDEV_ALL_SECTORS, 0), FS_DEVICE);
}

} // namespace
