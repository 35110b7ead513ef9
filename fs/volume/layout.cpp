// Reading and writing the boot sector and FSInfo sector, and the layout of
// the regions that follows from a boot sector.
#include "fs/volume/layout.h"
#include "fs/le.h"

#include <cstring>

namespace {

// Boot sector field offsets.
enum : uint32_t {
    // Byte offsets from the start of the sector. Several fields sit at odd offsets (11, 17, 19,
    // 67), so they are read and written through the le16 and le32 helpers and not through a
    // struct.
    BS_JUMP = 0,
    BS_OEM_NAME = 3,
    BS_BYTES_PER_SECTOR = 11,
    BS_SECTORS_PER_CLUSTER = 13,
    BS_RESERVED_SECTORS = 14,
    BS_FAT_COUNT = 16,
    BS_ROOT_ENTRIES = 17,
    BS_TOTAL_SECTORS_16 = 19,
    BS_MEDIA = 21,
    BS_FAT_SIZE_16 = 22,
    BS_SECTORS_PER_TRACK = 24,
    BS_HEADS = 26,
    BS_HIDDEN_SECTORS = 28,
    BS_TOTAL_SECTORS = 32,
    BS_FAT_SIZE = 36,
    BS_EXT_FLAGS = 40,
    BS_VERSION = 42,
    BS_ROOT_CLUSTER = 44,
    BS_FSINFO_SECTOR = 48,
    BS_BACKUP_BOOT = 50,
    // Lies in the twelve bytes, 52 to 63, that standard FAT32 reserves, so only a volume with this
    // system's OEM name gives it a meaning.
    BS_CLUSTERS_PER_GROUP = 62,
    BS_DRIVE_NUMBER = 64,
    BS_EXT_SIGNATURE = 66,
    BS_VOLUME_ID = 67,
    BS_LABEL = 71,
    BS_FS_TYPE = 82,
    BS_CREATOR_AREA = 96,
    BS_SIGNATURE = 510,
};

// FSInfo field offsets.
enum : uint32_t {
    FSI_LEAD = 0,
    FSI_STRUCT = 484,
    FSI_FREE_COUNT = 488,
    FSI_NEXT_FREE = 492,
    FSI_PREFORMAT = 504,
    FSI_TRAIL = 508,
};

// Copies a space-padded field into text, dropping the trailing spaces.
void field_to_text(const uint8_t *field, size_t width, char *text)
{
    memcpy(text, field, width);
    // The caller's buffer must hold width + 1 bytes: 9 for the OEM name, 12 for the label.
    text[width] = '\0';
    // Stops at the last character that is not a space, so spaces inside a name survive and an
    // all-space field becomes an empty string.
    for (size_t n = width; n > 0 && text[n - 1] == ' '; n--)
        text[n - 1] = '\0';
}

// The inverse of field_to_text: text longer than width is cut, and no terminator is stored. The
// field is filled with spaces first, so whatever the text does not cover is already padding.
void text_to_field(const char *text, uint8_t *field, size_t width)
{
    memset(field, ' ', width);
    size_t n = strnlen(text, width);
    memcpy(field, text, n);
}

} // namespace

fs_result fat_compute_layout(const fs_volume_info *info, fs_layout *layout)
{
    // 64-bit from here on, so that the products below do not wrap as 32-bit ones would on a volume
    // of 4 GiB or more.
    const uint64_t bps = info->bytes_per_sector;
    const uint64_t bpc = bps * info->sectors_per_cluster;
    const uint64_t g = bpc * info->clusters_per_group;
    const uint64_t v = bps * info->total_sectors;
    const uint64_t r = bps * info->reserved_sectors;
    const uint64_t f = bps * info->fat_sectors * info->fat_count;
    // The order matters: r and r + f are compared with v before v - r - f is formed, because the
    // unsigned difference would wrap to a huge value. A nonzero g also means a nonzero bpc, which
    // the division below needs. At least one whole cluster must remain for data.
    if (g == 0 || v == 0 || r == 0 || r >= v || f == 0 || r + f > v || v - r - f < bpc)
        return FS_INVALID_PARAM;
    layout->boot_pos = 0;
    layout->backup_boot_pos = bps * info->backup_boot_sector;
    layout->fsinfo_pos = bps * info->fsinfo_sector;
    // Unit positions count in groups: with 32768-byte groups the FSInfo copy is at 65536 and the
    // journal record at 163840. They are filled in for a foreign volume too, whose reserved region
    // may be too small to contain them, so they may be used only on this system's volumes.
    layout->fsinfo_copy_pos = UNIT_FSINFO_COPY * g;
    layout->journal_backup_pos = UNIT_JOURNAL_BACKUP * g;
    layout->journal_pos = UNIT_JOURNAL_RECORD * g;
    layout->intent_pos = UNIT_INTENT * g;
    layout->fat_pos = r;
    layout->data_pos = r + f;
    // A partial cluster at the end is left out: 10000 bytes after the FATs with 4096-byte clusters
    // give two clusters, 8192 bytes.
    layout->data_end = r + f + bpc * ((v - r - f) / bpc);
    return FS_SUCCESS;
}

uint64_t fat_compute_fat_bytes(uint32_t bytes_per_sector, uint32_t sectors_per_cluster,
                               uint32_t clusters_per_group, uint32_t total_sectors,
                               uint32_t reserved_sectors)
{
    const uint64_t bpc = uint64_t(bytes_per_sector) * sectors_per_cluster;
    const uint64_t g = bpc * clusters_per_group;
    const uint64_t v = uint64_t(bytes_per_sector) * total_sectors;
    const uint64_t r = uint64_t(bytes_per_sector) * reserved_sectors;
    // Unlike fat_compute_layout, this demands room for all eight reserved units, since the result
    // is meant for a volume in this system's own format.
    if (g == 0 || v == 0 || r == 0 || r >= v || r < RESERVED_UNITS * g || v - r < bpc)
        return 0;
    // Counts every cluster after the reserved region as if the FATs took no
    // room: a little more FAT than needed, in whole groups.
    const uint64_t need = 4 * ((v - r) / bpc);
    // Rounds up to whole groups: 10000 clusters need 40000 bytes, which become 65536 with
    // 32768-byte groups.
    return (need + g - 1) / g * g;
}

// Fields are stored as they are tested, so after a failure info is partly filled and must not be
// used. Later tests rely on earlier ones: the group size needs the sector and cluster sizes, and
// the reserved-region test needs the group size. The sector must hold 512 bytes.
fs_result boot_sector_parse(const uint8_t *s, uint64_t device_size, fs_volume_info *info)
{
    // FAT12 and FAT16 volumes use the 16-bit root entry count and FAT size, which are zero on
    // FAT32. A mismatch here means another kind of volume, hence a different code from the damaged
    // geometry below.
    if (s[BS_EXT_SIGNATURE] != BOOT_EXT_SIGNATURE || le16_get(s + BS_SIGNATURE) != BOOT_SIGNATURE ||
        le16_get(s + BS_VERSION) != 0 || le16_get(s + BS_ROOT_ENTRIES) != 0 ||
        le16_get(s + BS_TOTAL_SECTORS_16) != 0 || le16_get(s + BS_FAT_SIZE_16) != 0)
        return FS_NOT_FAT32;
    // Nonzero flags can turn off mirroring and name a single active FAT copy; only volumes that
    // mirror all copies are accepted.
    if (le16_get(s + BS_EXT_FLAGS) != 0)
        return FS_INVALID_FS_FORMAT;

    info->bytes_per_sector = le16_get(s + BS_BYTES_PER_SECTOR);
    // Also turns away zero, which is_power_of_two does not count as a power.
    if (!is_power_of_two(info->bytes_per_sector))
        return FS_INVALID_FS_FORMAT;
    info->sectors_per_cluster = s[BS_SECTORS_PER_CLUSTER];
    if (!is_power_of_two(info->sectors_per_cluster))
        return FS_INVALID_FS_FORMAT;
    // Only this system's volumes own clusters in groups; on any other FAT32
    // volume the field is reserved, and every cluster stands alone.
    const bool variant = memcmp(s + BS_OEM_NAME, FS_OEM_NAME, 8) == 0;
    info->clusters_per_group = variant ? le16_get(s + BS_CLUSTERS_PER_GROUP) : 1;
    if (info->clusters_per_group == 0)
        info->clusters_per_group = 1;
    // The cache, allocation sizes and FAT copy all shift and mask by groups.
    if (!is_power_of_two(info->clusters_per_group))
        return FS_INVALID_FS_FORMAT;
    // Widened before multiplying: the largest fields that pass, 32768 * 128 * 32768, make 2^37,
    // which would wrap to 0 in 32 bits and slip under the limit.
    const uint64_t group_bytes =
        uint64_t(info->bytes_per_sector) * info->sectors_per_cluster * info->clusters_per_group;
    // A group is one cache unit and one transfer: it must fit a 32-bit length.
    if (group_bytes > MAX_GROUP_BYTES)
        return FS_INVALID_FS_FORMAT;
    // With 512-byte sectors and 32768-byte groups, a volume of this system needs at least 512
    // reserved sectors.
    info->reserved_sectors = le16_get(s + BS_RESERVED_SECTORS);
    // The journal, the FSInfo copy and the intent record live in the
    // reserved units of this system's volumes; others need only the boot
    // sector and FSInfo there.
    if (variant ? uint64_t(info->reserved_sectors) * info->bytes_per_sector < RESERVED_UNITS * group_bytes
                : info->reserved_sectors < 2)
        return FS_INVALID_FS_FORMAT;
    info->fat_count = s[BS_FAT_COUNT];
    if (info->fat_count == 0)
        return FS_INVALID_FS_FORMAT;
    info->total_sectors = le32_get(s + BS_TOTAL_SECTORS);
    // The volume may be smaller than the device but never larger, so positions derived from
    // total_sectors stay within it.
    if (info->total_sectors == 0 ||
        uint64_t(info->total_sectors) * info->bytes_per_sector > device_size)
        return FS_INVALID_FS_FORMAT;
    info->fat_sectors = le32_get(s + BS_FAT_SIZE);
    if (info->fat_sectors == 0)
        return FS_INVALID_FS_FORMAT;
    info->root_cluster = le32_get(s + BS_ROOT_CLUSTER);
    if (info->root_cluster == 0)
        return FS_INVALID_FS_FORMAT;
    info->fsinfo_sector = le16_get(s + BS_FSINFO_SECTOR);
    // Sector 0 is the boot sector itself, so it cannot be FSInfo as well.
    if (info->fsinfo_sector == 0 || (!variant && info->fsinfo_sector >= info->reserved_sectors))
        return FS_INVALID_FS_FORMAT;
    info->backup_boot_sector = le16_get(s + BS_BACKUP_BOOT);
    // Other systems may keep the backup elsewhere (0xFFFF: none); it is
    // never read.
    if (variant && info->backup_boot_sector != 0 && info->backup_boot_sector != BOOT_BACKUP_SECTOR)
        return FS_INVALID_FS_FORMAT;
    info->volume_id = le32_get(s + BS_VOLUME_ID);
    if (info->volume_id == 0)
        return FS_INVALID_FS_FORMAT;

    info->media = s[BS_MEDIA];
    info->hidden_sectors = le32_get(s + BS_HIDDEN_SECTORS);
    info->drive_number = s[BS_DRIVE_NUMBER];
    field_to_text(s + BS_OEM_NAME, 8, info->oem_name);
    field_to_text(s + BS_LABEL, 11, info->label);
    // The placeholder for an unnamed volume is reported as no label. This works only after the
    // trimming above, since the field on disk is padded to 11 bytes.
    if (strcmp(info->label, NO_LABEL) == 0)
        info->label[0] = '\0';
    memcpy(info->creator_area, s + BS_CREATOR_AREA, sizeof info->creator_area);
    return FS_SUCCESS;
}

// Checks nothing: values too wide for their field are cut by the casts, so 256 sectors per cluster
// would be stored as 0. The caller must pass geometry that boot_sector_parse accepts.
void boot_sector_build(const fs_volume_info *info, uint8_t *s)
{
    // Clearing first also sets the version, the extension flags and the 16-bit counts to the zeros
    // boot_sector_parse insists on.
    memset(s, 0, BOOT_SECTOR_SIZE);
    // An x86 short jump and a NOP: 2 + 0x58 leads to offset 90, just past the file system type
    // field.
    s[BS_JUMP] = 0xEB;
    s[BS_JUMP + 1] = 0x58;
    s[BS_JUMP + 2] = 0x90;
    text_to_field(info->oem_name, s + BS_OEM_NAME, 8);
    le16_put(s + BS_BYTES_PER_SECTOR, uint16_t(info->bytes_per_sector));
    s[BS_SECTORS_PER_CLUSTER] = uint8_t(info->sectors_per_cluster);
    le16_put(s + BS_RESERVED_SECTORS, info->reserved_sectors);
    s[BS_FAT_COUNT] = uint8_t(info->fat_count);
    s[BS_MEDIA] = info->media;
    // Fixed nominal geometry; boot_sector_parse never reads it or the type string below.
    le16_put(s + BS_SECTORS_PER_TRACK, 32);
    le16_put(s + BS_HEADS, 64);
    le32_put(s + BS_HIDDEN_SECTORS, info->hidden_sectors);
    le32_put(s + BS_TOTAL_SECTORS, info->total_sectors);
    le32_put(s + BS_FAT_SIZE, info->fat_sectors);
    le32_put(s + BS_ROOT_CLUSTER, info->root_cluster);
    le16_put(s + BS_FSINFO_SECTOR, uint16_t(info->fsinfo_sector));
    le16_put(s + BS_BACKUP_BOOT, uint16_t(info->backup_boot_sector));
    le16_put(s + BS_CLUSTERS_PER_GROUP, uint16_t(info->clusters_per_group));
    s[BS_DRIVE_NUMBER] = info->drive_number;
    s[BS_EXT_SIGNATURE] = BOOT_EXT_SIGNATURE;
    le32_put(s + BS_VOLUME_ID, info->volume_id);
    // An empty label is written as 11 spaces, not as the placeholder; boot_sector_parse turns both
    // into an empty label.
    text_to_field(info->label, s + BS_LABEL, 11);
    text_to_field("FAT32", s + BS_FS_TYPE, 8);
    memcpy(s + BS_CREATOR_AREA, info->creator_area, sizeof info->creator_area);
    le16_put(s + BS_SIGNATURE, BOOT_SIGNATURE);
}

// All three signatures must match before out is touched, so on false it keeps its old contents.
// The counts are passed on unchecked: free_clusters may be 0xFFFFFFFF for unknown, and
// fs_free_bytes compares it with the cluster count for that reason.
bool fsinfo_decode(const uint8_t *s, fs_fsinfo *out)
{
    if (le32_get(s + FSI_LEAD) != FSINFO_LEAD_SIGNATURE ||
        le32_get(s + FSI_STRUCT) != FSINFO_STRUCT_SIGNATURE ||
        le32_get(s + FSI_TRAIL) != FSINFO_TRAIL_SIGNATURE)
        return false;
    out->free_clusters = le32_get(s + FSI_FREE_COUNT);
    out->next_free = le32_get(s + FSI_NEXT_FREE);
    out->preformat_marker = le32_get(s + FSI_PREFORMAT);
    return true;
}

// Replaces all 512 bytes, so anything else the sector held is lost and the reserved areas become
// zero.
void fsinfo_encode(const fs_fsinfo *in, uint8_t *s)
{
    memset(s, 0, FSINFO_SIZE);
    le32_put(s + FSI_LEAD, FSINFO_LEAD_SIGNATURE);
    le32_put(s + FSI_STRUCT, FSINFO_STRUCT_SIGNATURE);
    le32_put(s + FSI_FREE_COUNT, in->free_clusters);
    le32_put(s + FSI_NEXT_FREE, in->next_free);
    le32_put(s + FSI_PREFORMAT, in->preformat_marker);
    le32_put(s + FSI_TRAIL, FSINFO_TRAIL_SIGNATURE);
}
