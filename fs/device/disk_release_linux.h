// Releasing a whole disk before it is opened for writing on Linux: every
// mounted file system on the disk or its partitions is unmounted, so that
// nothing writes under us and the exclusive open can succeed. Image files
// have nothing to release. Internal (disk_release_linux.cpp).
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

// Unmounts what is mounted from the disk at path (a whole-disk block device).
// Does nothing for other paths. Failures are left to the exclusive open,
// which then refuses the disk.
void disk_release_volumes(const char *path);

// The device numbers of a whole disk and of each of its partitions.
std::vector<dev_t> disk_device_numbers(dev_t disk);

// The mount points, in the order they must be unmounted (the most recent
// first), of the lines of a mountinfo text whose device is one of devices.
std::vector<std::string> mountinfo_mount_points(const std::string &mountinfo,
                                                const std::vector<dev_t> &devices);
