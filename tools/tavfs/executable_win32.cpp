/*
 * Asks Windows for the module's path, and uses argv0 when the call fails or the path is cut off.
 */
#include "tools/tavfs/executable.h"

#include <filesystem>
#include <windows.h>

std::string executable_folder(const char *argv0)
{
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, path, DWORD(sizeof path / sizeof path[0]));
    std::filesystem::path self;
    // A truncated path reports the full buffer size, so only a smaller length is whole.
    if (length > 0 && length < sizeof path / sizeof path[0])
        self = std::filesystem::path(std::wstring(path, length));
    else
        self = std::filesystem::u8path(argv0 ? argv0 : "");
    const std::string folder = self.parent_path().u8string();
    return folder.empty() ? "." : folder;
}
