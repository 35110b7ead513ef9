// Releasing a whole disk before it is opened for writing on Windows: the
// volumes are locked and dismounted rather than unmounted, and stay locked
// while the disk is open (disk_release_win32.cpp): the system would
// otherwise mount them again at the next access. The order is
// platform-free, in volume_lock.h. Internal.
#pragma once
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
