// Independent checks with dosfstools and mtools: a plain FAT32 volume mounts
// as a volume of one-cluster groups, and a volume we format reads as FAT32.
#include "fs/fs.h"
#include "support/image.h"
#include "support/peers.h"
#include "support/sizes.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// A plain FAT32 volume reads as a volume of one-cluster groups, unless the
// creator is checked, and no write mount takes it.
TEST(Peers, PlainFat32MountsOnlyForReadingWithoutTheCreatorCheck)
{
    TempImage img(64 * MiB);
    auto mkfs = run_command("mkfs.fat -F 32 -s 1 " + shell_quote(img.path()));
    ASSERT_EQ(mkfs.status, 0) << mkfs.output;
    const std::vector<uint8_t> before = img.snapshot();
    fs_volume vol;
    ASSERT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, FS_MOUNT_READONLY), FS_SUCCESS);
    EXPECT_EQ(fs_get_volume_info(&vol)->clusters_per_group, 1u);
    EXPECT_EQ(fs_unmount(&vol), FS_SUCCESS);
    EXPECT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, FS_MOUNT_READONLY | FS_MOUNT_CHECK_CREATOR),
              FS_NOT_THIS_CREATOR);
    EXPECT_EQ(fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, 0), FS_NOT_THIS_CREATOR);
    EXPECT_TRUE(img.snapshot() == before);
}

TEST(Peers, FormattedVolumeListsAndKeepsItsLabel)
{
    TempImage img(64 * MiB);
    fs_volume_info params{};
    strcpy(params.label, "HOLVIKCARD");
    ASSERT_EQ(fs_format(img.c_path(), 0, BLKDEV_ALL_SECTORS, &params, 0), FS_SUCCESS);
    auto dir = run_command("mdir -i " + shell_quote(img.path()) + " ::");
    EXPECT_EQ(dir.status, 0) << dir.output;
    EXPECT_NE(dir.output.find("HOLVIKCARD"), std::string::npos) << dir.output;
    auto label = run_command("mlabel -s -i " + shell_quote(img.path()) + " ::");
    EXPECT_EQ(label.status, 0) << label.output;
    EXPECT_NE(label.output.find("HOLVIKCARD"), std::string::npos) << label.output;
}

} // namespace
