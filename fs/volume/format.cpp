// Writing a new, empty FAT32-TAV volume.
#include "fs/device/vol_io.h"
#include "fs/files/entry.h"
#include "fs/files/short_entry.h"
#include "fs/files/timestamp.h"
#include "fs/le.h"
#include "fs/volume/layout.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Turns a sector count and optional caller parameters into an empty volume. Planning comes first
// and touches no device: defaults are filled in, the layout is computed from them, and the pair is
// checked. fs_format_plan stops there, while fs_format opens the device and carries on through
// format_steps with the same planner, so both accept or refuse by the same rules. The writing
// steps share one fs_volume and its cache, go from the reserved area through the FAT copies to the
// root directory, and end with a sync that decides whether success may be reported.
constexpr uint32_t FORMAT_CACHE_BUFFERS = 96;
constexpr uint8_t DEFAULT_MEDIA = 0xF8;
constexpr uint32_t DEFAULT_FAT_COUNT = 2;
constexpr uint32_t DEFAULT_BYTES_PER_SECTOR = 512;
constexpr uint32_t LABEL_SET_SLOTS = 8;

// The parameters with every default and fixed field applied, in an order
// where each default sees the final values it depends on.
fs_volume_info complete_params(const fs_volume_info *given, uint64_t available_bytes, uint32_t io_unit)
{
    fs_volume_info p = given ? *given : fs_volume_info{};
    if (p.bytes_per_sector == 0)
        p.bytes_per_sector = DEFAULT_BYTES_PER_SECTOR;
    if (p.sectors_per_cluster == 0)
        p.sectors_per_cluster = 1;
    // Both factors are nonzero by now, so the divisions by bpc and by the sector size below cannot
    // divide by zero.
    const uint64_t bpc = uint64_t(p.bytes_per_sector) * p.sectors_per_cluster;
    // Rounds up to cover one I/O unit: a unit of 32768 bytes with 12288-byte clusters would give
    // 3, which check_params then refuses because it is not a power of two.
    if (p.clusters_per_group == 0)
        p.clusters_per_group = uint32_t((io_unit + bpc - 1) / bpc);
    if (p.total_sectors == 0)
        p.total_sectors = uint32_t(available_bytes / p.bytes_per_sector);
    if (p.fat_count == 0)
        p.fat_count = DEFAULT_FAT_COUNT;
    // A product above 65535 is cut by the cast; check_params compares it with the full 64-bit
    // product and refuses the format.
    if (p.reserved_sectors == 0)
        p.reserved_sectors = uint16_t(RESERVED_UNITS * p.clusters_per_group * p.sectors_per_cluster);
    if (p.media == 0)
        p.media = DEFAULT_MEDIA;
    if (p.volume_id == 0)
        p.volume_id = fat_timestamp(false);
    if (p.label[0] == '\0' || p.label[0] == ' ')
        strcpy(p.label, NO_LABEL);
    // A caller's label may fill all 11 characters without a terminator, and the later strcmp needs
    // one.
    p.label[11] = '\0';
    p.backup_boot_sector = BOOT_BACKUP_SECTOR;
    // This is the number of sectors in one group, so FSInfo starts at the second group: 32 sectors
    // per cluster and 2 clusters per group give sector 64.
    p.fsinfo_sector = uint32_t(bpc * p.clusters_per_group / p.bytes_per_sector);
    strcpy(p.oem_name, FS_OEM_NAME);
    p.root_cluster = ROOT_CLUSTER;
    // Computed last because it depends on the final geometry, total and reserved sectors; a
    // caller's own value is overwritten.
    p.fat_sectors = uint32_t(fat_compute_fat_bytes(p.bytes_per_sector, p.sectors_per_cluster,
                                                   p.clusters_per_group, p.total_sectors,
                                                   p.reserved_sectors) /
                             p.bytes_per_sector);
    return p;
}

// Every refusal is decided here, before anything is written, so that a
// refused format leaves the old volume as it was.
fs_result check_params(const fs_volume_info &p, const fs_layout &layout, uint64_t available_bytes,
                       uint32_t *cluster_count)
{
    const uint64_t sectors_per_group = uint64_t(p.sectors_per_cluster) * p.clusters_per_group;
    if (!is_power_of_two(p.bytes_per_sector) || !is_power_of_two(p.sectors_per_cluster) ||
        p.reserved_sectors < RESERVED_UNITS * sectors_per_group || p.fat_count == 0 || p.media == 0 ||
        !is_power_of_two(p.clusters_per_group) || (sectors_per_group != 1 && sectors_per_group < 8))
        return FS_INVALID_PARAM;
    // The product is bounded in 64 bits here because format_steps later multiplies the same
    // factors in 32 bits.
    if (sectors_per_group * p.bytes_per_sector > MAX_GROUP_BYTES || p.bytes_per_sector > 0xFFFF ||
        p.sectors_per_cluster > 0xFF || p.clusters_per_group > 0xFFFF)
        return FS_INVALID_PARAM;
    // A volume larger than the device would not mount.
    if (uint64_t(p.total_sectors) * p.bytes_per_sector > available_bytes)
        return FS_INVALID_PARAM;
    const uint64_t bpc = uint64_t(p.bytes_per_sector) * p.sectors_per_cluster;
    const uint64_t clusters = (layout.data_end - layout.data_pos) / bpc;
    // The root directory takes one whole group, so at least one more must remain for files.
    if (clusters / p.clusters_per_group < 2)
        return FS_INVALID_PARAM;
    // Each FAT entry is 4 bytes and entries 0 and 1 describe no cluster, hence the 2 added below:
    // a 65536-byte FAT has 16384 entries and can serve at most 16382 clusters.
    const uint64_t entries = (layout.data_pos - layout.fat_pos) / p.fat_count / 4;
    if (entries < clusters + 2)
        return FS_INVALID_PARAM;
    *cluster_count = uint32_t(clusters);
    return FS_SUCCESS;
}

// FAT copy 0: the root directory owns group 0, every later cluster links to
// its successor (the free chain), and entries past the last cluster are 0.
// Built a group at a time so each cache unit is written once.
bool write_fat(fs_volume *vol, const fs_volume_info &p, const fs_layout &layout, uint32_t cluster_count,
               uint32_t group_bytes)
{
    const uint64_t fat_bytes = uint64_t(p.fat_sectors) * p.bytes_per_sector;
    const uint32_t cpg = p.clusters_per_group;
    // Cluster numbers start at 2, so 100 clusters are numbered 2 to 101 and the last is the count
    // plus 1.
    const uint64_t last = uint64_t(cluster_count) + 1;
    std::vector<uint8_t> chunk(group_bytes);
    for (uint64_t at = 0; at < fat_bytes; at += group_bytes) {
        const uint32_t length = uint32_t(std::min<uint64_t>(group_bytes, fat_bytes - at));
        for (uint32_t i = 0; i < length / 4; i++) {
            const uint64_t n = at / 4 + i;
            uint32_t value;
            // The order of these tests matters, since both chain ends also satisfy n <= last. With
            // 4 clusters per group, entries 2 to 4 link onward, entry 5 ends the root chain, and
            // entry 6 starts the free chain that runs to last.
            if (n == 0)
                value = 0x0FFFFF00u | p.media;
            else if (n == 1)
                value = 0xFFFFFFFFu;
            else if (n == cpg + 1 || n == last)
                value = FAT_EOC;
            else if (n <= last)
                value = uint32_t(n + 1);
            else
                value = 0;
            le32_put(chunk.data() + 4 * i, value);
        }
        if (vol_write(vol, layout.fat_pos + at, chunk.data(), length) != length)
            return false;
    }
    return true;
}

// What a format of sector_count sectors would write, decided without the
// device: the one place where defaults, layout and refusals meet.
fs_result plan_format(uint32_t sector_count, const fs_volume_info *params, fs_volume_info *p, fs_layout *layout,
                      uint32_t *cluster_count)
{
    const uint64_t available = uint64_t(sector_count) * BLKDEV_SECTOR_SIZE;
    *p = complete_params(params, available, vol_io_unit());
    if (fat_compute_layout(p, layout) != FS_SUCCESS)
        return FS_INVALID_PARAM;
    return check_params(*p, *layout, available, cluster_count);
}

fs_result format_steps(fs_volume *vol, const fs_volume_info *params, uint32_t marker)
{
    fs_volume_info p;
    fs_layout layout{};
    uint32_t cluster_count = 0;
    fs_result r = plan_format(vol->dev.sector_count, params, &p, &layout, &cluster_count);
    if (r != FS_SUCCESS)
        return r;

    const uint32_t bpc = p.bytes_per_sector * p.sectors_per_cluster;
    const uint32_t group_bytes = bpc * p.clusters_per_group;
    // The re-shaped cache starts empty: nothing stale of the old volume remains.
    if ((r = vol_set_cache(vol, group_bytes, FORMAT_CACHE_BUFFERS)) != FS_SUCCESS)
        return r;
    // Must precede the boot sector and FSInfo writes, which land in this same range. It also wipes
    // any journal or intent record of the old volume, which a later mount could otherwise apply to
    // the new one.
    if (!vol_zero(vol, 0, uint32_t(layout.fat_pos)))
        return FS_DEVICE;

    uint8_t sector[BOOT_SECTOR_SIZE];
    boot_sector_build(&p, sector);
    if (vol_write(vol, 0, sector, BOOT_SECTOR_SIZE) != BOOT_SECTOR_SIZE ||
        vol_write(vol, uint64_t(BOOT_BACKUP_SECTOR) * p.bytes_per_sector, sector, BOOT_SECTOR_SIZE) !=
            BOOT_SECTOR_SIZE)
        return FS_DEVICE;

    const uint32_t groups = cluster_count / p.clusters_per_group;
    // Only whole groups count as free, and the first free cluster follows the root's group: 1001
    // clusters in groups of 4 make 250 groups, 996 free clusters and a first free cluster of 6.
    const fs_fsinfo fsinfo{(groups - 1) * p.clusters_per_group, p.clusters_per_group + 2, marker};
    fsinfo_encode(&fsinfo, sector);
    if (vol_write(vol, layout.fsinfo_pos, sector, FSINFO_SIZE) != FSINFO_SIZE ||
        vol_write(vol, layout.fsinfo_copy_pos, sector, FSINFO_SIZE) != FSINFO_SIZE)
        return FS_DEVICE;

    if (!write_fat(vol, p, layout, cluster_count, group_bytes))
        return FS_DEVICE;
    const uint64_t fat_bytes = uint64_t(p.fat_sectors) * p.bytes_per_sector;
    for (uint32_t k = 1; k < p.fat_count; k++)
        for (uint64_t at = 0; at < fat_bytes; at += group_bytes) {
            const uint32_t length = uint32_t(std::min<uint64_t>(group_bytes, fat_bytes - at));
            // The further copies are duplicated from copy 0, each starting fat_bytes after the one
            // before.
            if (!vol_copy(vol, layout.fat_pos + at, layout.fat_pos + k * fat_bytes + at, length))
                return FS_DEVICE;
        }

    // A zero first byte ends a FAT directory, so a zeroed group reads as an empty root.
    if (!vol_zero(vol, layout.data_pos, group_bytes))
        return FS_DEVICE;
    if (strcmp(p.label, NO_LABEL) != 0) {
        uint8_t slots[LABEL_SET_SLOTS * SLOT_SIZE] = {};
        // Slots after the label are marked free rather than left zero, so a directory scan passes
        // over them instead of ending there. The label entry then replaces the mark in slot 0.
        for (uint32_t i = 0; i < LABEL_SET_SLOTS; i++)
            slots[i * SLOT_SIZE] = SLOT_FREE;
        short_entry_init(slots, p.label, ATTR_VOLUME_LABEL, fat_timestamp(false));
        // A failure is kept in r instead of returned, so the sync below still runs and the caller
        // still gets FS_DEVICE.
        if (vol_write(vol, layout.data_pos, slots, sizeof slots) != sizeof slots)
            r = FS_DEVICE;
    }
    // Everything so far sits in the cache: a format whose bytes never reach
    // the medium must not report success.
    if (!vol_sync(vol))
        return FS_DEVICE;
    return r;
}

} // namespace

fs_result fs_format(const char *path, uint32_t start_sector, uint32_t sector_count,
                    const fs_volume_info *params, uint32_t preformat_marker)
{
    if (!path)
        return FS_INVALID_PARAM;
    fs_volume vol;
    vol_init(&vol);
    if (!vol_open(&vol, path, start_sector, sector_count, false))
        return FS_DEVICE;
    fs_result r = format_steps(&vol, params, preformat_marker);
    vol_destroy(&vol);
    return r;
}

// Params may be null for all defaults. On a refusal by the planner, planned already holds the
// completed parameters, but cluster_count is left unset. A default volume id is taken afresh on
// each call, so a later format may get a different one unless planned is passed back as its
// params.
fs_result fs_format_plan(uint32_t sector_count, const fs_volume_info *params, fs_volume_info *planned,
                         uint32_t *cluster_count)
{
    if (!planned || !cluster_count)
        return FS_INVALID_PARAM;
    fs_layout layout{};
    return plan_format(sector_count, params, planned, &layout, cluster_count);
}
