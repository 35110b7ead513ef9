// Releasing a whole disk before it is opened for writing: every mounted file
// system on the disk or its partitions is unmounted, so that nothing writes
// under us and the exclusive open can succeed. Image files have nothing to
// release. Internal; the Linux layer is disk_release_linux.cpp, the Windows
// layer disk_release_win32.cpp.
#pragma once
#ifndef _WIN32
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
#else
// On Windows the volumes are locked and dismounted rather than unmounted,
// and stay locked while the disk is open (disk_release_win32.cpp): the
// system would otherwise mount them again at the next access.
#include "fs/device/volume_lock.h"

#include <functional>

// Before a write open of disk number disk: every volume with an extent on
// it locked and dismounted, then open_disk run (it gives the system's code
// when it fails). False when a step was refused: whatever was taken is
// released, open_disk is not run after a refused lock or dismount, and
// failure says which step on which volume and why.
bool disk_release_volumes(uint32_t disk, const std::function<bool(unsigned long *code)> &open_disk,
                          volume_hold *hold, volume_lock_failure *failure);
// After the disk was closed: the volumes are unlocked and closed; the
// system mounts them again when next asked.
void disk_release_give_back(volume_hold *hold);
#endif
