// The geometry a volume maker chooses when the user gives none: the cluster
// size FAT32 makers use for a volume of that size, and placeholders that a
// firmware of about an eighth of the card fits in. The library's own
// defaults (fs_format with zero fields) stay as they are; only the makers
// (tavfs mkcard and format, the demo card tool) ask here.
//
// Header-only, as tools/mkcard/mkcard.h: the demo card tool builds it without
// linking anything beyond the file-system library. Uses the public header only.
#pragma once
#include "fs/fs.h"

#include <cstdint>

// Other systems take a FAT volume as FAT32 only from this many clusters on;
// below it they read the FAT as 16-bit entries.
constexpr uint64_t FAT32_MIN_CLUSTERS = 65525;
// The highest cluster number, count + 1, must still be a link value
// (0x0FFFFFF5); the values above it mark bad clusters and chain ends.
constexpr uint64_t FAT32_MAX_CLUSTERS = 0x0FFFFFF5 - 1;
// A card's sectors are counted in 32 bits, the first sector included.
constexpr uint64_t CARD_MAX_BYTES = uint64_t(UINT32_MAX) * BLKDEV_SECTOR_SIZE;

enum class ClusterCountFit { FITS, TOO_FEW, TOO_MANY };

inline ClusterCountFit fat32_cluster_fit(uint64_t clusters)
{
    return clusters < FAT32_MIN_CLUSTERS   ? ClusterCountFit::TOO_FEW
           : clusters > FAT32_MAX_CLUSTERS ? ClusterCountFit::TOO_MANY
                                           : ClusterCountFit::FITS;
}

// The usual FAT32 table, by the volume's size: up to 8 GiB 4 KiB clusters,
// up to 16 GiB 8 KiB, up to 32 GiB 16 KiB, above 32 KiB.
inline uint32_t fat32_table_cluster_bytes(uint64_t volume_bytes)
{
    constexpr uint64_t GIB = uint64_t(1) << 30;
    return volume_bytes <= 8 * GIB ? 4096 : volume_bytes <= 16 * GIB ? 8192 : volume_bytes <= 32 * GIB ? 16384 : 32768;
}

// Sectors per cluster for a volume of volume_sectors, the other fields of
// given (clusters_per_group among them) as the user chose them. The table's
// size, or on a small volume the largest smaller one that still leaves the
// 65525 clusters other systems need to see FAT32 (a 64 MiB card at 4 KiB
// clusters has about 16,000, and mtools would read it as FAT16); down to
// one sector, which a volume too small for FAT32 keeps.
inline uint32_t card_cluster_sectors_for(uint32_t volume_sectors, const fs_volume_info &given)
{
    const uint32_t sector_bytes = given.bytes_per_sector ? given.bytes_per_sector : BLKDEV_SECTOR_SIZE;
    uint32_t sectors = fat32_table_cluster_bytes(uint64_t(volume_sectors) * BLKDEV_SECTOR_SIZE) / sector_bytes;
    for (; sectors > 1; sectors /= 2) {
        fs_volume_info trial = given;
        trial.sectors_per_cluster = sectors;
        fs_volume_info planned;
        uint32_t clusters = 0;
        if (fs_format_plan(volume_sectors, &trial, &planned, &clusters) == FS_SUCCESS &&
            clusters >= FAT32_MIN_CLUSTERS)
            break;
    }
    return sectors ? sectors : 1;
}

inline uint32_t card_group_bytes(const fs_volume_info &v)
{
    return v.bytes_per_sector * v.sectors_per_cluster * v.clusters_per_group;
}

// Groups per placeholder when the user gives none: together they take about
// half of the volume, so the largest firmware is about an eighth of a card
// with four and the old image stays beside the new one while it is written.
// Each holds at most what a FAT32 file can (4 GiB less one byte); at least
// one group.
inline uint32_t card_placeholder_groups_for(uint64_t volume_bytes, uint32_t group_bytes, uint32_t placeholders)
{
    if (group_bytes == 0 || placeholders == 0)
        return 1;
    uint64_t groups = volume_bytes / 2 / placeholders / group_bytes;
    const uint64_t file_groups = UINT32_MAX / group_bytes;
    if (groups > file_groups)
        groups = file_groups;
    return groups ? uint32_t(groups) : 1;
}
