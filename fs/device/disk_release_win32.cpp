// Releasing a whole disk on Windows: the volumes with an extent on it are
// found through their disk extents, then locked and dismounted in the order
// volume_lock.cpp keeps, and held until the disk is closed.
#include "fs/device/disk_release_win32.h"
#include "fs/device/win32_text.h"

#include <windows.h>
#include <winioctl.h>

namespace {

constexpr int LOCK_ATTEMPTS = 20; // Explorer and indexers let go of a new volume within moments
constexpr DWORD LOCK_PAUSE_MS = 100;

struct system_volume_ops : volume_lock_ops {
    const std::function<bool(unsigned long *)> *open_disk_step = nullptr;
};

// Volume names come as "\\?\Volume{...}\"; the volume itself (not its root
// folder) is opened without the trailing backslash.
std::wstring without_trailing_backslash(const wchar_t *name)
{
    std::wstring path(name);
    if (!path.empty() && path.back() == L'\\')
        path.pop_back();
    return path;
}

// Whether any extent of the volume lies on the disk. Volumes without
// extents (optical drives, network and virtual volumes) lie on none.
bool volume_on_disk(const std::wstring &volume, uint32_t disk)
{
    HANDLE h = CreateFileW(volume.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // A volume spanning several disks needs room for more extents.
    std::vector<uint8_t> buffer(sizeof(VOLUME_DISK_EXTENTS) + 7 * sizeof(DISK_EXTENT));
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                              DWORD(buffer.size()), &got, nullptr);
    if (!ok && GetLastError() == ERROR_MORE_DATA) {
        const auto *head = reinterpret_cast<const VOLUME_DISK_EXTENTS *>(buffer.data());
        buffer.resize(sizeof(VOLUME_DISK_EXTENTS) + head->NumberOfDiskExtents * sizeof(DISK_EXTENT));
        ok = DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                             DWORD(buffer.size()), &got, nullptr);
    }
    CloseHandle(h);
    if (!ok)
        return false;
    const auto *extents = reinterpret_cast<const VOLUME_DISK_EXTENTS *>(buffer.data());
    for (DWORD i = 0; i < extents->NumberOfDiskExtents; i++)
        if (extents->Extents[i].DiskNumber == disk)
            return true;
    return false;
}

// The name a user knows the volume by: its first drive letter or folder,
// else the system's name without the "\\?\" prefix.
std::string shown_name(const wchar_t *name)
{
    wchar_t paths[MAX_PATH + 1] = {};
    DWORD length = 0;
    if (GetVolumePathNamesForVolumeNameW(name, paths, MAX_PATH, &length) && paths[0]) {
        std::wstring first(paths);
        if (first.size() > 1 && first.back() == L'\\')
            first.pop_back();
        return win32_utf8(first.c_str());
    }
    std::wstring bare = without_trailing_backslash(name);
    if (bare.compare(0, 4, L"\\\\?\\") == 0)
        bare.erase(0, 4);
    return win32_utf8(bare.c_str());
}

bool list_volumes(volume_lock_ops *, uint32_t disk, std::vector<volume_entry> *volumes, unsigned long *code)
{
    wchar_t name[MAX_PATH + 1] = {};
    HANDLE find = FindFirstVolumeW(name, MAX_PATH);
    if (find == INVALID_HANDLE_VALUE) {
        *code = GetLastError();
        return false;
    }
    do {
        const std::wstring volume = without_trailing_backslash(name);
        if (volume_on_disk(volume, disk))
            volumes->push_back({win32_utf8(volume.c_str()), shown_name(name)});
    } while (FindNextVolumeW(find, name, MAX_PATH));
    const DWORD end = GetLastError();
    FindVolumeClose(find);
    if (end != ERROR_NO_MORE_FILES) {
        *code = end;
        return false;
    }
    return true;
}

bool control(HANDLE h, DWORD request, unsigned long *code)
{
    DWORD got = 0;
    if (DeviceIoControl(h, request, nullptr, 0, nullptr, 0, &got, nullptr))
        return true;
    *code = GetLastError();
    return false;
}

bool lock_volume(volume_lock_ops *, const volume_entry &volume, intptr_t *held, unsigned long *code)
{
    const std::wstring path = win32_wide(volume.path.c_str());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *code = GetLastError();
        return false;
    }
    // A volume with open files refuses the lock; one that was only looked
    // at a moment ago (a new card's first mount) frees itself soon.
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; attempt++) {
        if (attempt > 0)
            Sleep(LOCK_PAUSE_MS);
        if (control(h, FSCTL_LOCK_VOLUME, code)) {
            *held = reinterpret_cast<intptr_t>(h);
            return true;
        }
        if (*code != ERROR_ACCESS_DENIED && *code != ERROR_SHARING_VIOLATION && *code != ERROR_LOCK_VIOLATION)
            break;
    }
    CloseHandle(h);
    return false;
}

bool dismount_volume(volume_lock_ops *, intptr_t held, unsigned long *code)
{
    return control(reinterpret_cast<HANDLE>(held), FSCTL_DISMOUNT_VOLUME, code);
}

void release_volume(volume_lock_ops *, intptr_t held)
{
    HANDLE h = reinterpret_cast<HANDLE>(held);
    unsigned long ignored = 0;
    control(h, FSCTL_UNLOCK_VOLUME, &ignored); // the close unlocks as well
    CloseHandle(h);
}

bool open_disk(volume_lock_ops *ops, unsigned long *code)
{
    return (*static_cast<system_volume_ops *>(ops)->open_disk_step)(code);
}

system_volume_ops system_ops()
{
    system_volume_ops ops;
    ops.list_volumes = list_volumes;
    ops.lock = lock_volume;
    ops.dismount = dismount_volume;
    ops.release = release_volume;
    ops.open_disk = open_disk;
    return ops;
}

} // namespace

bool disk_release_volumes(uint32_t disk, const std::function<bool(unsigned long *code)> &open_disk_step,
                          volume_hold *hold, volume_lock_failure *failure)
{
    system_volume_ops ops = system_ops();
    ops.open_disk_step = &open_disk_step;
    return volume_lock_take(&ops, disk, hold, failure);
}

void disk_release_give_back(volume_hold *hold)
{
    system_volume_ops ops = system_ops();
    volume_lock_give_back(&ops, hold);
}
