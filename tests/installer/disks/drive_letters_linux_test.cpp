// Linux has no drive letters: a disk's host volumes are its mount points,
// read from mountinfo.
#include "installer/cards/card.h"
#include "installer/disks/disks.h"
#include "installer/disks/disks_internal.h"
#include "support/image.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Linux has no lettered volumes: a drive has no letters, whatever its path.
TEST(DriveLetters, LinuxHasNoLetters)
{
    char letters[26];
    EXPECT_EQ(drive_letters_on_disk("\\\\.\\PHYSICALDRIVE0", letters), 0);
    EXPECT_FALSE(volume_on_disk("\\\\.\\C:", 0));
    char buffer[64];
    memset(buffer, 0x7F, sizeof buffer);
    EXPECT_EQ(format_drive_letters("\\\\.\\PHYSICALDRIVE0", buffer, 63), 1u);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(MountPoints, MountedPartitionsOfTheDiskInMountOrder)
{
    const std::string mountinfo =
        "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "40 27 8:17 / /media/other rw - vfat /dev/sdb1 rw\n"
        "41 27 8:1 / /media/my\\040card rw - vfat /dev/sda1 rw\n"
        "42 27 8:2 / /mnt/data rw - ext4 /dev/sda2 rw\n"
        "43 27 8:1 /sub /mnt/bind rw - vfat /dev/sda1 rw\n"
        "44 41 8:1 / /media/my\\040card rw - vfat /dev/sda1 rw\n";
    const std::vector<dev_t> sda = {makedev(8, 0), makedev(8, 1), makedev(8, 2)};
    EXPECT_EQ(mounted_volume_items(mountinfo, sda),
              (std::vector<std::string>{"/media/my card", "/mnt/data", "/mnt/bind"}));
    EXPECT_EQ(mounted_volume_items(mountinfo, {makedev(8, 16), makedev(8, 17)}),
              (std::vector<std::string>{"/media/other"}));
    EXPECT_TRUE(mounted_volume_items(mountinfo, {makedev(8, 32)}).empty());
}

// mountinfo escapes blanks in a mount point, not commas: a name may hold
// the status's separator, and stays one item.
TEST(MountPoints, ANameHoldingTheSeparatorIsOneItem)
{
    const std::string mountinfo = "41 27 8:1 / /mnt/a,\\040/,\\040b rw - vfat /dev/sda1 rw\n"
                                  "42 27 8:2 / / rw - ext4 /dev/sda2 rw\n";
    EXPECT_EQ(mounted_volume_items(mountinfo, {makedev(8, 0), makedev(8, 1)}),
              (std::vector<std::string>{"/mnt/a, /, b"}));
    EXPECT_EQ(mounted_volume_items(mountinfo, {makedev(8, 0), makedev(8, 1), makedev(8, 2)}),
              (std::vector<std::string>{"/mnt/a, /, b", "/"}));
}

TEST(MountPoints, ImageFilesAndMissingPathsHaveNone)
{
    TempImage img(1024 * 1024);
    for (const char *path : {img.c_path(), "/nonexistent/disk", ""}) {
        EXPECT_TRUE(disk_mount_points(path).empty()) << path;
        char buffer[64];
        memset(buffer, 0x7F, sizeof buffer);
        EXPECT_EQ(format_disk_volumes(path, buffer, 63), 1u) << path;
        EXPECT_EQ(buffer[0], '\0');
    }
}

// On the machine itself: the disk holding the root file system, when its
// device node exists, shows "/" among its volumes.
TEST(MountPoints, TheRootDisk)
{
    struct stat root;
    ASSERT_EQ(stat("/", &root), 0);
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(root.st_dev), minor(root.st_dev));
    char target[512];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        GTEST_SKIP() << "the root file system is not on a block device";
    target[n] = '\0';
    // .../block/<disk> for a whole disk, .../block/<disk>/<partition> otherwise.
    std::string path = target;
    struct stat st;
    if (stat((std::string(link) + "/partition").c_str(), &st) == 0)
        path = path.substr(0, path.rfind('/'));
    const std::string node = "/dev/" + path.substr(path.rfind('/') + 1);
    if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        GTEST_SKIP() << node << " is not a device node here";

    char buffer[STATUS_VOLUMES_BUFFER] = {};
    format_disk_volumes(node.c_str(), buffer, STATUS_VOLUMES_CAP);
    const std::string text = std::string(", ") + buffer + ", ";
    EXPECT_NE(text.find(", /, "), std::string::npos) << node << ": " << buffer;
    // The listing carries the same mount points as a list.
    const std::vector<std::string> points = disk_mount_points(node.c_str());
    EXPECT_NE(std::find(points.begin(), points.end(), "/"), points.end()) << node;
    for (const DiskEntry &disk : list_disks()) {
        if (disk.device_id == node) {
            EXPECT_EQ(disk.mount_points, points) << node;
        }
    }
}

} // namespace
