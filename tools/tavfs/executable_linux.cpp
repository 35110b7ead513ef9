/*
 * Follows the /proc/self/exe link to the program's real file, so starting it through PATH or a
 * symlink still gives its true folder.
 */
#include "tools/tavfs/executable.h"

#include <filesystem>
#include <system_error>

std::string executable_folder(const char *argv0)
{
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || self.empty())
        self = argv0 ? argv0 : "";
    const std::string folder = self.parent_path().string();
    return folder.empty() ? "." : folder;
}
