// Helpers of the installer tests: listings fed to the parser through a real
// FILE*, and readable comparisons of disk entries.
#pragma once
#include "installer/disks/disks.h"

#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

inline bool operator==(const DiskEntry &a, const DiskEntry &b)
{
    return a.device_id == b.device_id && a.caption == b.caption && a.size_mib == b.size_mib;
}

inline void PrintTo(const DiskEntry &d, std::ostream *os)
{
    *os << "{\"" << d.device_id << "\", \"" << d.caption << "\", " << d.size_mib << "}";
}

// The text read back from a temporary file opened for reading in text mode,
// as the listing command's pipe would give it.
inline std::vector<DiskEntry> parse_listing_text(const std::string &text)
{
    FILE *file = tmpfile();
    if (!file || fwrite(text.data(), 1, text.size(), file) != text.size() || fseek(file, 0, SEEK_SET) != 0)
        throw std::runtime_error("cannot write the listing");
    std::vector<DiskEntry> disks = parse_disk_listing(file);
    fclose(file);
    return disks;
}
