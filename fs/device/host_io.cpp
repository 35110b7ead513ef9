// The parts of host file handling that the standard library does the same
// way everywhere; std::filesystem takes UTF-8 through u8path.
#include "fs/device/host_io.h"

#include <filesystem>

namespace fs = std::filesystem;

bool host_file_create(const std::string &path, uint64_t size, bool exclusive, std::string *why)
{
    const fs::path where = fs::u8path(path);
    std::error_code ec;
    if (exclusive && fs::exists(where, ec)) {
        *why = path + " already exists";
        return false;
    }
    FILE *f = host_fopen(path.c_str(), "wb");
    if (!f) {
        *why = "cannot create " + path;
        return false;
    }
    fclose(f);
    fs::resize_file(where, size, ec);
    const uintmax_t made = ec ? 0 : fs::file_size(where, ec);
    if (ec || made != size) {
        *why = "cannot size " + path + " to " + std::to_string(size) + " bytes" +
               (ec ? ": " + ec.message() : " (the system made " + std::to_string(made) + ")");
        fs::remove(where, ec);
        return false;
    }
    return true;
}
