/*
 * Probes two catalog locations in a fixed order and returns the first directory; a path whose
 * check fails counts as missing.
 */
#include "installer/words/translate.h"

#include <filesystem>
#include <system_error>

std::string catalog_folder(const std::string &executable_folder)
{
    for (const char *below : {"/locale", "/../share/locale"}) {
        const std::string folder = executable_folder + below;
        std::error_code error;
        if (std::filesystem::is_directory(std::filesystem::u8path(folder), error))
            return folder;
    }
    return std::string();
}
