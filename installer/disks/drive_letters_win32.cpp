// Drive letters on Windows: the letters in use, and whether a letter's
// volume has an extent on a given physical drive.
#include "fs/device/win32_text.h"
#include "installer/disks/disks_internal.h"

#include <cstddef>
#include <cstring>
#include <vector>
#include <windows.h>
#include <winioctl.h>

namespace {

// Room for 42 extents; a volume spread over more is asked again at the
// size its answer names.
constexpr DWORD EXTENTS_ANSWER_BYTES = 1024;
constexpr char PHYSICAL_DRIVE_PREFIX[] = "\\\\.\\PHYSICALDRIVE";

} // namespace

uint32_t logical_drive_mask()
{
    return uint32_t(GetLogicalDrives());
}

bool volume_on_disk(const char *volume_path, int disk_number)
{
    // No access rights are asked: the extents need none, so a window that
    // runs without elevation sees the letters too, and a volume opened this
    // way is not mounted by the opening.
    const std::wstring path = win32_wide(volume_path);
    if (path.empty())
        return false;
    HANDLE volume = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (volume == INVALID_HANDLE_VALUE)
        return false;
    std::vector<char> answer(EXTENTS_ANSWER_BYTES);
    DWORD got = 0;
    BOOL asked = DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, answer.data(),
                                 DWORD(answer.size()), &got, nullptr);
    if (!asked && GetLastError() == ERROR_MORE_DATA && got >= sizeof(DWORD)) {
        const DWORD extents = reinterpret_cast<const VOLUME_DISK_EXTENTS *>(answer.data())->NumberOfDiskExtents;
        answer.resize(sizeof(VOLUME_DISK_EXTENTS) + extents * sizeof(DISK_EXTENT));
        asked = DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, answer.data(),
                                DWORD(answer.size()), &got, nullptr);
    }
    CloseHandle(volume);
    if (!asked || got < sizeof(VOLUME_DISK_EXTENTS))
        return false;
    const auto *volume_extents = reinterpret_cast<const VOLUME_DISK_EXTENTS *>(answer.data());
    const DWORD room = DWORD((got - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT));
    for (DWORD i = 0; i < volume_extents->NumberOfDiskExtents && i < room; i++)
        if (volume_extents->Extents[i].DiskNumber == DWORD(disk_number))
            return true;
    return false;
}

std::vector<std::string> disk_mount_points(const char *drive_path)
{
    // Only a physical drive has lettered volumes; an image file whose name
    // happens to end in a digit has none.
    char letters[26];
    int count = 0;
    if (drive_path && _strnicmp(drive_path, PHYSICAL_DRIVE_PREFIX, strlen(PHYSICAL_DRIVE_PREFIX)) == 0)
        count = drive_letters_on_disk(drive_path, letters);
    return letter_items(letters, count);
}
