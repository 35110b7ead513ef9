// Taking a whole disk for writing on a system that mounts its volumes by
// itself (Windows): every volume with an extent on the disk is locked and
// dismounted before the disk is opened, and held so until the disk is
// closed, so that the host's file system neither writes under us nor keeps
// stale copies of what we wrote. The order lives here, platform-free; the
// platform supplies the operations (disk_release_win32.cpp), tests fakes.
// Internal to the device layer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A volume of the disk: the name the system opens it by, and the name a
// user knows it by (its drive letter, or the system's name when it has none).
struct volume_entry {
    std::string path;
    std::string shown;
};

// The step that was refused, on which volume, and the system's code.
struct volume_lock_failure {
    const char *operation = ""; // "list volumes", "lock volume", "dismount volume", "open device"
    std::string volume;         // the volume's shown name; empty for the disk itself
    unsigned long code = 0;
};

// The platform's operations. Each failing one gives the system's code.
// `held` is the platform's token for a locked volume (its open handle).
struct volume_lock_ops {
    bool (*list_volumes)(volume_lock_ops *ops, uint32_t disk, std::vector<volume_entry> *volumes,
                         unsigned long *code);
    bool (*lock)(volume_lock_ops *ops, const volume_entry &volume, intptr_t *held, unsigned long *code);
    bool (*dismount)(volume_lock_ops *ops, intptr_t held, unsigned long *code);
    // Unlocks and closes: the system may mount the volume again.
    void (*release)(volume_lock_ops *ops, intptr_t held);
    // Opens the disk itself, the last step.
    bool (*open_disk)(volume_lock_ops *ops, unsigned long *code);
};

// The locked volumes of an open disk, in the order they were locked.
struct volume_hold {
    std::vector<intptr_t> held;
};

// Lists the volumes of disk, locks each, dismounts each, then opens the
// disk. On any refusal whatever was taken is released, the disk is not
// opened (so nothing is written), hold is left empty and failure says
// which step on which volume.
bool volume_lock_take(volume_lock_ops *ops, uint32_t disk, volume_hold *hold, volume_lock_failure *failure);
// After the disk was closed: releases the volumes, the last locked first.
void volume_lock_give_back(volume_lock_ops *ops, volume_hold *hold);

// The failure as the device layer tells it: "Error occurred when <step>
// <volume>, reason: <message> (ERR=<hex code>)", "--" standing for a code
// the system has no message for.
std::string volume_lock_reason(const volume_lock_failure &failure, const std::string &message);

// True for a path in the system's device namespace ("\\.\PhysicalDrive2",
// "\\?\Volume{...}"): one name after the prefix, no folders. Such a path
// is a device; anything else is a file.
bool volume_lock_is_device_path(const char *path);
