// Plain FAT32 volumes for the checker's tests: made by mkfs.fat, filled by
// mcopy, read back by mdir, and the raw look-ups that plant faults in them.
#pragma once
#include "support/image.h"
#include "support/volume_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// What make_plain_volume puts on every volume: files of no, one partial,
// whole and many clusters, a long name past the 90 characters of FAT32-TAV,
// and a subdirectory holding a file and an empty directory.
extern const char *const PLAIN_SMALL;    // short name of the one-cluster file, 100 bytes
extern const char *const PLAIN_MULTI;    // short name of the many-cluster file, 100000 bytes
extern const uint32_t PLAIN_SMALL_BYTES;
extern const uint32_t PLAIN_MULTI_BYTES;
extern const uint32_t PLAIN_FILE_COUNT;      // in all directories
extern const uint32_t PLAIN_DIRECTORY_COUNT; // the root not included

// mkfs.fat -F 32 with the given options over the whole image, then the
// files above by mtools.
::testing::AssertionResult make_plain_volume(const TempImage &img, const std::string &mkfs_options);

// What `mdir -/ -b` lists: files, and directories (the root not included).
struct PlainListing {
    uint32_t files = 0;
    uint32_t directories = 0;
};
::testing::AssertionResult plain_listing(const TempImage &img, PlainListing *listing);

// Image position of the root entry with this 11-byte short name (0 when none).
uint64_t plain_root_entry(const TempImage &img, const CardGeometry &geo, const char *short_name);
// The clusters of the chain that an entry of the root starts, in order.
std::vector<uint32_t> plain_chain(const TempImage &img, const CardGeometry &geo, const char *short_name);
// The highest-numbered free cluster.
uint32_t plain_free_cluster(const TempImage &img, const CardGeometry &geo);
// The FSInfo sector's free count, read and written.
uint32_t plain_free_count(const TempImage &img, const CardGeometry &geo);
void plain_set_free_count(const TempImage &img, const CardGeometry &geo, uint32_t count);
