// What a whole disk's release unmounts on Linux: the mount points of the
// disk and its partitions, read from mountinfo.
#include "fs/device/disk_release_linux.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

namespace {

TEST(DiskRelease, MountPointsOfTheDiskAndItsPartitionsMostRecentFirst)
{
    const std::string mountinfo =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 8:17 / /media/card rw shared:2 - vfat /dev/sdb1 rw\n"
        "41 22 8:18 / /media/my\\040card rw shared:3 - vfat /dev/sdb2 rw\n"
        "42 40 8:16 / /mnt/raw rw shared:4 - vfat /dev/sdb rw\n"
        "43 22 0:45 / /proc rw - proc proc rw\n"
        "garbage line\n";
    const std::vector<dev_t> sdb = {makedev(8, 16), makedev(8, 17), makedev(8, 18)};
    EXPECT_EQ(mountinfo_mount_points(mountinfo, sdb),
              (std::vector<std::string>{"/mnt/raw", "/media/my card", "/media/card"}));
    EXPECT_TRUE(mountinfo_mount_points(mountinfo, {makedev(8, 32)}).empty());
}

} // namespace
