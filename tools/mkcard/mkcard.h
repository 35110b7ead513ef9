// Pre-formatted card images, made the way a factory makes them: a first
// sector with one partition-table entry for a FAT32 partition (type 0x0C)
// from sector 2048 to the end, a FAT32-TAV volume formatted at sector 2048
// (OEM name "FAT32TAV"), a "SYSTEM" directory, and in it N placeholder
// entries of G groups each. The placeholders are made as files on a normal
// mount, given their groups (FAT entries only: their bytes are never
// written, so placeholders of many GiB cost no more than small ones), and
// retired.
//
// Header-only on purpose: `tavfs mkcard`, the tests' card fixture and the
// tools that compile that fixture on its own all build it without linking
// anything beyond the file-system library. Uses the public header only.
#pragma once
#include "fs/device/host_io.h"
#include "fs/fs.h"
#include "tools/mkcard/card_geometry.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

constexpr uint32_t CARD_MAKE_START_SECTOR = FS_CARD_START_SECTOR;
constexpr uint8_t CARD_MAKE_PARTITION_TYPE = 0x0C; // FAT32 with LBA addressing
constexpr const char *CARD_MAKE_DIR = "SYSTEM";

struct CardMakeParams {
    uint64_t image_size = 64ull * 1024 * 1024; // whole card, first sector included
    uint32_t placeholders = 4;                 // N
    uint32_t groups_each = 2;                  // G (card_choose_geometry: by size when 0)
    std::string label = "HOLVIKCARD";          // volume label, at most 11 characters
    uint32_t sectors_per_cluster = 1;          // 0: format's default (card_choose_geometry: by size)
    uint32_t clusters_per_group = 0;           // 0: format's default
};

// The name of placeholder i as the factory leaves it ("PH0000", "PH0001", ...).
inline std::string card_placeholder_name(uint32_t i)
{
    char name[16];
    snprintf(name, sizeof name, "PH%04u", i);
    return name;
}

namespace card_make_detail {

inline fs_result make_placeholders(fs_volume *vol, const CardMakeParams &p)
{
    fs_result r = fs_mkdir(vol, CARD_MAKE_DIR);
    if (r != FS_SUCCESS)
        return r;
    const uint64_t length = uint64_t(p.groups_each) * vol->bytes_per_group;
    if (length > UINT32_MAX) // more than one file can own
        return FS_INVALID_PARAM;
    for (uint32_t i = 0; i < p.placeholders; i++) {
        const std::string path = std::string(CARD_MAKE_DIR) + "/" + card_placeholder_name(i);
        fs_file f;
        if ((r = fs_open(vol, path.c_str(), FS_OPEN_CREATE | FS_OPEN_EXCLUSIVE, &f)) != FS_SUCCESS)
            return r;
        r = fs_fallocate(&f, uint32_t(length));
        const fs_result closed = fs_close(&f);
        if (r != FS_SUCCESS || (r = closed) != FS_SUCCESS)
            return r;
    }
    // Retired only once all exist, so that each keeps the groups it was given.
    for (uint32_t i = 0; i < p.placeholders; i++) {
        const std::string path = std::string(CARD_MAKE_DIR) + "/" + card_placeholder_name(i);
        if ((r = fs_retire(vol, path.c_str())) != FS_SUCCESS)
            return r;
    }
    return FS_SUCCESS;
}

} // namespace card_make_detail

// For the makers (tavfs mkcard, the demo card tool): fills what their user
// left to the card's size, sectors_per_cluster and groups_each when 0. The
// struct's own defaults are the test fixtures' and stay. planned and
// clusters: the volume the format will make; INVALID_PARAM when it refuses.
inline fs_result card_choose_geometry(CardMakeParams *p, fs_volume_info *planned, uint32_t *clusters)
{
    const uint64_t card_sectors = p->image_size / BLKDEV_SECTOR_SIZE;
    if (card_sectors <= CARD_MAKE_START_SECTOR || card_sectors > UINT32_MAX)
        return FS_INVALID_PARAM;
    const uint32_t volume_sectors = uint32_t(card_sectors - CARD_MAKE_START_SECTOR);
    fs_volume_info given{};
    given.clusters_per_group = p->clusters_per_group;
    if (p->sectors_per_cluster == 0)
        p->sectors_per_cluster = card_cluster_sectors_for(volume_sectors, given);
    given.sectors_per_cluster = p->sectors_per_cluster;
    const fs_result r = fs_format_plan(volume_sectors, &given, planned, clusters);
    if (r != FS_SUCCESS)
        return r;
    if (p->groups_each == 0)
        p->groups_each = card_placeholder_groups_for(uint64_t(planned->total_sectors) * planned->bytes_per_sector,
                                                     card_group_bytes(*planned), p->placeholders);
    return FS_SUCCESS;
}

// Writes the card into an existing image file (or disk) of p.image_size bytes.
inline fs_result card_make(const std::string &path, const CardMakeParams &p)
{
    const uint64_t sectors = p.image_size / BLKDEV_SECTOR_SIZE;
    if (sectors <= CARD_MAKE_START_SECTOR || sectors > 0xFFFFFFFFull || p.label.size() > 11)
        return FS_INVALID_PARAM;
    const uint32_t count = uint32_t(sectors - CARD_MAKE_START_SECTOR);
    std::vector<uint8_t> mbr(BLKDEV_SECTOR_SIZE);
    fs_partition_sector(CARD_MAKE_START_SECTOR, count, mbr.data());
    FILE *f = host_fopen(path.c_str(), "r+b");
    if (!f)
        return FS_DEVICE;
    const bool written = fwrite(mbr.data(), 1, mbr.size(), f) == mbr.size();
    if (fclose(f) != 0 || !written)
        return FS_DEVICE;

    fs_volume_info params{};
    params.sectors_per_cluster = p.sectors_per_cluster;
    params.clusters_per_group = p.clusters_per_group;
    strncpy(params.label, p.label.c_str(), sizeof params.label - 1);
    fs_result r = fs_format(path.c_str(), CARD_MAKE_START_SECTOR, count, &params, 0);
    if (r != FS_SUCCESS)
        return r;

    // Made on a normal mount, with the fixed 8-slot sets of such cards, so
    // that any later name fits a placeholder's set.
    fs_volume vol;
    if ((r = fs_mount(&vol, path.c_str(), CARD_MAKE_START_SECTOR, count, FS_MOUNT_FIXED_SETS)) != FS_SUCCESS)
        return r;
    r = card_make_detail::make_placeholders(&vol, p);
    const fs_result unmounted = fs_unmount(&vol);
    return r != FS_SUCCESS ? r : unmounted;
}
