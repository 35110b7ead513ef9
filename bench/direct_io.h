// Whether the library's device handle bypasses the host's page cache, so a
// benchmark can give dd the same caching.
#pragma once
#include "fs/fs.h"

#include <cstdio>
#include <fcntl.h>
#include <string>

inline bool uses_direct_io(const fs_volume *vol)
{
    std::string path = "/proc/self/fdinfo/" + std::to_string(vol->dev.handle);
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char line[128];
    unsigned long flags = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "flags: %lo", &flags) == 1)
            break;
    fclose(f);
    return flags & O_DIRECT;
}
