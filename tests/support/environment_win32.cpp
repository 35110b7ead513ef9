/*
 * Sets environment variables, asks the system for its handle count (0 if that fails), and tells
 * whether an open handle and a path lead to one file.
 */
#include "support/environment.h"

#include <cstdlib>
#include <windows.h>

void set_environment(const char *name, const char *value)
{
    // An empty value removes the name.
    _putenv_s(name, value ? value : "");
}

size_t open_handle_count()
{
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? size_t(count) : 0;
}

bool handle_is_file(intptr_t handle, const std::string &path)
{
    BY_HANDLE_FILE_INFORMATION open_file, named;
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), &open_file))
        return false;
    // Access 0 asks for attributes only, and sharing everything keeps this open from clashing with
    // handles that already read or write the file.
    const HANDLE other = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE)
        return false;
    const bool got = GetFileInformationByHandle(other, &named);
    CloseHandle(other);
    return got && open_file.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
           open_file.nFileIndexHigh == named.nFileIndexHigh && open_file.nFileIndexLow == named.nFileIndexLow;
}
