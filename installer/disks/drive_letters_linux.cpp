// The Linux counterpart of drive letters: Linux has no lettered volumes, so
// a disk's host volumes are the mount points of its mounted partitions.
#include "fs/device/disk_release_linux.h"
#include "installer/disks/disks_internal.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

uint32_t logical_drive_mask()
{
    return 0;
}

bool volume_on_disk(const char *, int)
{
    return false;
}

std::vector<std::string> mounted_volume_items(const std::string &mountinfo, const std::vector<dev_t> &devices)
{
    // mountinfo_mount_points gives the unmount order, the latest first; the
    // status shows them as they were mounted, a bind mount only once.
    std::vector<std::string> points = mountinfo_mount_points(mountinfo, devices);
    std::reverse(points.begin(), points.end());
    std::vector<std::string> items;
    for (const std::string &point : points)
        if (std::find(items.begin(), items.end(), point) == items.end())
            items.push_back(point);
    return items;
}

std::vector<std::string> disk_mount_points(const char *drive_path)
{
    struct stat st;
    // Image files and missing devices have no mounted partitions.
    if (!drive_path || stat(drive_path, &st) != 0 || !S_ISBLK(st.st_mode))
        return {};
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return mounted_volume_items(text.str(), disk_device_numbers(st.st_rdev));
}
