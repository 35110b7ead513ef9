// Fuzz target: the disk-listing parser on fuzzed text.
#include "installer/disks/disks.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *listing = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!listing)
        return 0; // fmemopen refuses an empty buffer
    const std::vector<DiskEntry> disks = parse_disk_listing(listing);
    fclose(listing);
    for (const DiskEntry &d : disks)
        if (d.device_id.size() > 1024 || d.caption.size() > 1024)
            abort();
    return 0;
}
