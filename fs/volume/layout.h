// The FAT32-TAV on-disk format: constants of the boot sector, FSInfo, FAT
// entries and journal record, and the layout derived from a boot sector.
// Internal.
#pragma once
#include "fs/fs.h"

// Boot sector.
constexpr uint32_t BOOT_SECTOR_SIZE = 512;
constexpr char FS_OEM_NAME[] = "FAT32TAV";
constexpr uint8_t BOOT_EXT_SIGNATURE = 0x29;
constexpr uint16_t BOOT_SIGNATURE = 0xAA55;
constexpr uint32_t BOOT_BACKUP_SECTOR = 6;
constexpr uint32_t ROOT_CLUSTER = 2;
constexpr char NO_LABEL[] = "NO NAME";
// Reserved-region units, in group sizes: FSInfo copy, journal backup, record.
constexpr uint32_t RESERVED_UNITS = 8;
constexpr uint32_t UNIT_FSINFO_COPY = 2;
constexpr uint32_t UNIT_JOURNAL_BACKUP = 4;
constexpr uint32_t UNIT_JOURNAL_RECORD = 5;
// Unit 7 never holds the backup boot sector, whatever the group size (unit 6
// does when a group is one sector): it carries the intent record.
constexpr uint32_t UNIT_INTENT = 7;

// FSInfo sector.
constexpr uint32_t FSINFO_SIZE = 512;
constexpr uint32_t FSINFO_LEAD_SIGNATURE = 0x41615252;
constexpr uint32_t FSINFO_STRUCT_SIGNATURE = 0x61417272;
constexpr uint32_t FSINFO_TRAIL_SIGNATURE = 0xAA550000;
constexpr uint32_t FSINFO_NO_NEXT = 0xFFFFFFFF;
constexpr uint32_t PREFORMAT_DIRTY = 0xFFFFFFFF;

// FAT entries: the low 28 bits carry the value, the top 4 are preserved.
constexpr uint32_t FAT_VALUE_MASK = 0x0FFFFFFF;
constexpr uint32_t FAT_EOC = 0x0FFFFFFF;
constexpr uint32_t FAT_LINK_MAX = 0x0FFFFFF5;
constexpr uint32_t FAT_UNREADABLE = 0x0FFFFFF7; // what a failed entry read yields
constexpr uint32_t FAT_CONSISTENT_BIT = 0x08000000; // in entry 1 of each copy

inline bool fat_is_link(uint32_t value)
{
    value &= FAT_VALUE_MASK;
    return value >= 2 && value <= FAT_LINK_MAX;
}
// This system writes 0x0FFFFFFF; other systems end chains with any value
// from 0x0FFFFFF8 on (mkfs.fat ends the root's chain with 0x0FFFFFF8), and
// their volumes must read.
constexpr uint32_t FAT_EOC_MIN = 0x0FFFFFF8;
inline bool fat_is_eoc(uint32_t value) { return (value & FAT_VALUE_MASK) >= FAT_EOC_MIN; }

// Journal record.
constexpr uint32_t JOURNAL_MAGIC = 0x83249A48;
constexpr uint32_t JOURNAL_RECORD_SIZE = 24;

// Largest group a volume may have: one cache unit, one 32-bit transfer.
constexpr uint64_t MAX_GROUP_BYTES = uint64_t(1) << 31;

inline bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Positions of the regions from the geometry in info; INVALID_PARAM when
// the geometry leaves no room for them.
fs_result fat_compute_layout(const fs_volume_info *info, fs_layout *layout);
// Bytes of one FAT copy for a new volume: a whole number of groups that
// covers every cluster after the reserved region; 0 when impossible.
uint64_t fat_compute_fat_bytes(uint32_t bytes_per_sector, uint32_t sectors_per_cluster,
                               uint32_t clusters_per_group, uint32_t total_sectors,
                               uint32_t reserved_sectors);

// Reads a boot sector into info, testing the fields in mount's order;
// device_size bounds the total sectors.
fs_result boot_sector_parse(const uint8_t *sector, uint64_t device_size, fs_volume_info *info);
// Writes a boot sector for info (whose fields are final) into 512 bytes.
void boot_sector_build(const fs_volume_info *info, uint8_t *sector);

// FSInfo sector bytes.
bool fsinfo_decode(const uint8_t *sector, fs_fsinfo *out); // false: a signature is wrong
void fsinfo_encode(const fs_fsinfo *in, uint8_t *sector);
