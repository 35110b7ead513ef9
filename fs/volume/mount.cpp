// Mounting and unmounting a volume, and the questions a mounted volume answers.
#include "fs/device/bcache.h"
#include "fs/device/vol_io.h"
#include "fs/files/dircache.h"
#include "fs/files/file_pool.h"
#include "fs/volume/fat.h"
#include "fs/volume/intent.h"
#include "fs/volume/journal.h"
#include "fs/volume/layout.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t MOUNT_CACHE_BUFFERS = 96;

// Every field back to its unmounted value. The record holds locks and
// atomics, so it is reset field by field, never by memset.
void volume_reset(fs_volume *vol)
{
    vol_init(vol);
    vol->flag_readonly = vol->flag_discard_freed = vol->flag_no_flush = false;
    vol->flag_no_journal = vol->flag_preformatted = vol->flag_fixed_sets = false;
    vol->flag_nocase = vol->flag_localtime = false;
    vol->flag_ignore_rdonly_attr = vol->flag_create_rdonly = false;
    vol->info = fs_volume_info{};
    vol->layout = fs_layout{};
    vol->fsinfo = fs_fsinfo{};
    vol->users.store(0);
    file_pool_init(&vol->file_pool);
    dircache_pool_init(&vol->dircache_pool);
    vol->bytes_per_cluster = vol->bytes_per_group = vol->cluster_count = 0;
    vol->fat_bytes = vol->free_bytes = 0;
    vol->group_buf = nullptr;
    vol->foreign = false;
    vol->scan_holds = 0;
    vol->scan_owed = false;
    vol->intent_stuck = false;
    vol->journal_left = 0;
}

void volume_teardown(fs_volume *vol)
{
    {
        std::lock_guard<std::recursive_mutex> hold(vol->file_pool_lock);
        file_pool_destroy(&vol->file_pool);
    }
    // After the file pool: closing a parked directory record gives its
    // cache back to this pool.
    {
        std::lock_guard<std::recursive_mutex> hold(vol->dircache_pool_lock);
        dircache_pool_destroy(&vol->dircache_pool);
    }
    free(vol->group_buf);
    vol->group_buf = nullptr;
    vol_destroy(vol);
    volume_reset(vol);
}

// The device layer's word on a failure (its code and reason text), kept
// across a teardown that resets the record: the caller of a failed mount or
// unmount still learns why ("Read-only file system" from a locked card).
struct device_failure {
    uint32_t code = 0;
    bool system = false;
    char reason[sizeof blkdev::reason] = {};
};

device_failure device_failure_of(const blkdev &dev)
{
    device_failure kept;
    kept.code = dev.last_error;
    kept.system = dev.last_error_system;
    memcpy(kept.reason, dev.reason, sizeof kept.reason);
    return kept;
}

void device_failure_put(blkdev *dev, const device_failure &kept)
{
    dev->last_error = kept.code;
    dev->last_error_system = kept.system;
    memcpy(dev->reason, kept.reason, sizeof kept.reason);
}

void store_flags(fs_volume *vol, uint32_t flags)
{
    vol->flag_readonly = flags & FS_MOUNT_READONLY;
    vol->flag_discard_freed = flags & FS_MOUNT_DISCARD_FREED;
    vol->flag_no_flush = flags & FS_MOUNT_NO_FLUSH;
    vol->flag_no_journal = flags & FS_MOUNT_NO_JOURNAL;
    vol->flag_preformatted = flags & FS_MOUNT_PREFORMATTED;
    vol->flag_fixed_sets = flags & (FS_MOUNT_PREFORMATTED | FS_MOUNT_FIXED_SETS);
    vol->flag_nocase = flags & FS_MOUNT_NOCASE;
    vol->flag_localtime = flags & FS_MOUNT_LOCALTIME;
    vol->flag_ignore_rdonly_attr = flags & FS_MOUNT_IGNORE_RDONLY_ATTR;
    vol->flag_create_rdonly = flags & FS_MOUNT_CREATE_RDONLY;
}

// Everything a mount reads and checks before it repairs anything.
fs_result mount_read_volume(fs_volume *vol, const char *path, uint32_t start_sector, uint32_t sector_count,
                            uint32_t flags)
{
    store_flags(vol, flags);
    if (!vol_open(vol, path, start_sector, sector_count, flags & FS_MOUNT_READONLY))
        return FS_DEVICE;

    uint8_t sector[BOOT_SECTOR_SIZE];
    if (vol_read(vol, 0, sector, BOOT_SECTOR_SIZE) != BOOT_SECTOR_SIZE)
        return FS_DEVICE;
    // Only the sectors from the start sector on belong to the volume.
    const uint64_t available = uint64_t(vol->dev.sector_count) * BLKDEV_SECTOR_SIZE;
    fs_result r = boot_sector_parse(sector, available, &vol->info);
    if (r != FS_SUCCESS)
        return r;
    if (fat_compute_layout(&vol->info, &vol->layout) != FS_SUCCESS)
        return FS_INVALID_PARAM;

    r = fat_read_fsinfo(vol, vol->layout.fsinfo_pos, &vol->fsinfo);
    if (r != FS_SUCCESS)
        return r;
    if ((flags & FS_MOUNT_CHECK_PREFMT) && vol->fsinfo.preformat_marker != 0)
        return FS_PREFMT_DIRTY;
    if ((flags & FS_MOUNT_CHECK_CREATOR) && strcmp(vol->info.oem_name, FS_OEM_NAME) != 0)
        return FS_NOT_THIS_CREATOR;

    vol->foreign = strcmp(vol->info.oem_name, FS_OEM_NAME) != 0;
    vol->bytes_per_cluster = vol->info.bytes_per_sector * vol->info.sectors_per_cluster;
    vol->bytes_per_group = vol->bytes_per_cluster * vol->info.clusters_per_group;
    vol->cluster_count = uint32_t((vol->layout.data_end - vol->layout.data_pos) / vol->bytes_per_cluster);
    vol->fat_bytes = uint64_t(vol->info.bytes_per_sector) * vol->info.fat_sectors;
    vol->free_bytes = uint64_t(vol->bytes_per_cluster) * vol->fsinfo.free_clusters;

    vol->group_buf = static_cast<uint8_t *>(malloc(vol->bytes_per_group));
    if (!vol->group_buf)
        return FS_NOMEM;
    return vol_set_cache(vol, vol->bytes_per_group, MOUNT_CACHE_BUFFERS);
}

fs_result mount_steps(fs_volume *vol, const char *path, uint32_t start_sector, uint32_t sector_count,
                      uint32_t flags)
{
    fs_result r = mount_read_volume(vol, path, start_sector, sector_count, flags);
    if (r != FS_SUCCESS || vol->foreign)
        return r; // a foreign volume has none of the records below
    r = fat_recover(vol);
    if (r != FS_SUCCESS)
        return r;
    if ((r = fat_journal_replay(vol)) != FS_SUCCESS)
        return r;
    bool found = false, scan = false;
    if ((r = fat_intent_recover(vol, &found, &scan)) != FS_SUCCESS)
        return r;
    if (!found || vol->read_only || vol->flag_readonly)
        return FS_SUCCESS;
    // The record is erased only after the walk: a mount cut off during it,
    // or failed by the device while it gives groups back, walks again. A
    // tree the walk cannot vouch for keeps its groups; the checker names
    // them.
    if (scan && (r = fs_reclaim(vol, nullptr)) != FS_SUCCESS && r != FS_INVALID_FS_FORMAT)
        return r;
    return fat_intent_clear(vol);
}

// Before a write mount opens the device for writing: a volume this system
// did not format, or whose free chain does not hold up, is refused while
// nothing has been written - not even the blanking of the drive's first
// sector. Allocation would take the free chain's head on trust.
fs_result mount_check_writable(const char *path, uint32_t start_sector, uint32_t sector_count, uint32_t flags,
                               device_failure *failure)
{
    fs_volume probe;
    volume_reset(&probe);
    fs_result r = mount_read_volume(&probe, path, start_sector, sector_count, flags | FS_MOUNT_READONLY);
    if (r == FS_SUCCESS && probe.foreign)
        r = FS_NOT_THIS_CREATOR;
    // FAT copies that a cut left inconsistent are rebuilt by the repair
    // with their FSInfo: the chain is judged by what it will be.
    bool repair = false;
    if (r == FS_SUCCESS)
        r = fat_recover_pending(&probe, &repair);
    if (r == FS_SUCCESS && !repair)
        r = fat_check_free_chain(&probe);
    *failure = device_failure_of(probe.dev);
    volume_teardown(&probe);
    return r;
}

} // namespace

fs_result fs_mount(fs_volume *vol, const char *path, uint32_t start_sector, uint32_t sector_count,
                   uint32_t mount_flags)
{
    if (!vol || !path)
        return FS_INVALID_PARAM;
    // A constructed record is always in a known state, so a second mount of
    // a mounted record is caught instead of losing its device and buffers.
    if (fs_is_mounted(vol))
        return FS_ALLREADY_MOUNTED;
    // A failed mount leaves the record reset but for the device's reason.
    device_failure failure;
    if (!(mount_flags & FS_MOUNT_READONLY)) {
        const fs_result r = mount_check_writable(path, start_sector, sector_count, mount_flags, &failure);
        if (r != FS_SUCCESS) {
            volume_reset(vol);
            device_failure_put(&vol->dev, failure);
            return r;
        }
    }
    volume_reset(vol);
    fs_result r = mount_steps(vol, path, start_sector, sector_count, mount_flags);
    if (r != FS_SUCCESS) {
        failure = device_failure_of(vol->dev);
        volume_teardown(vol);
        device_failure_put(&vol->dev, failure);
    }
    return r;
}

fs_result fs_probe(const char *path, uint32_t start_sector, uint32_t sector_count, uint32_t mount_flags,
                   bool *repair_pending)
{
    if (repair_pending)
        *repair_pending = false;
    if (!path)
        return FS_INVALID_PARAM;
    fs_volume vol;
    volume_reset(&vol);
    fs_result r = mount_read_volume(&vol, path, start_sector, sector_count, mount_flags | FS_MOUNT_READONLY);
    bool fat_pending = false, journal_pending = false;
    if (r == FS_SUCCESS && !vol.foreign)
        r = fat_recover_pending(&vol, &fat_pending);
    if (r == FS_SUCCESS && !vol.foreign)
        r = fat_journal_pending(&vol, &journal_pending);
    bool intent_pending = false;
    if (r == FS_SUCCESS && !vol.foreign)
        r = fat_intent_pending(&vol, &intent_pending);
    volume_teardown(&vol); // closes the device; nothing was written
    if (r == FS_SUCCESS && repair_pending)
        *repair_pending = fat_pending || journal_pending || intent_pending;
    return r;
}

fs_result fs_unmount(fs_volume *vol)
{
    if (!fs_is_mounted(vol))
        return FS_SUCCESS;
    // Parked records are closed for good first: only handles still open
    // keep the volume busy.
    {
        std::lock_guard<std::recursive_mutex> hold(vol->file_pool_lock);
        file_pool_close_all(&vol->file_pool);
    }
    if (vol->users.load() > 0)
        return FS_BUSY;
    // What did not reach the medium, or a first sector that could not be put
    // back, must not read as a clean unmount. The volume is released either
    // way; the reason text stays for the caller.
    const bool writable = !vol->read_only;
    bool ok = vol_sync(vol);
    ok = vol_close(vol) && ok;
    const device_failure failure = device_failure_of(vol->dev);
    volume_teardown(vol);
    if (ok || !writable)
        return FS_SUCCESS;
    device_failure_put(&vol->dev, failure);
    return FS_DEVICE;
}

fs_result fs_sync(fs_volume *vol)
{
    if (!fs_is_mounted(vol))
        return FS_NOT_MOUNTED;
    return vol_sync(vol) ? FS_SUCCESS : FS_DEVICE;
}

bool fs_is_mounted(const fs_volume *vol) { return vol && vol_is_open(vol); }

bool fs_is_readonly(const fs_volume *vol) { return fs_is_mounted(vol) && vol->flag_readonly; }

bool fs_names_nocase(const fs_volume *vol) { return fs_is_mounted(vol) && vol->flag_nocase; }

const fs_volume_info *fs_get_volume_info(const fs_volume *vol)
{
    return fs_is_mounted(vol) ? &vol->info : nullptr;
}

uint64_t fs_free_bytes(const fs_volume *vol)
{
    if (!fs_is_mounted(vol))
        return 0;
    // Other systems write 0xFFFFFFFF when they do not keep the count.
    if (vol->fsinfo.free_clusters > vol->cluster_count)
        return FS_FREE_BYTES_UNKNOWN;
    return vol->free_bytes;
}

fs_result fs_write_back(fs_volume *vol, uint32_t count)
{
    if (vol && vol->flag_no_flush)
        return FS_SUCCESS;
    if (!fs_is_mounted(vol))
        return FS_NOT_MOUNTED;
    vol_write_back(vol, count); // writes nothing on a read-only device
    return FS_SUCCESS;
}

fs_result fs_reserve_files(fs_volume *vol, uint32_t count)
{
    if (!fs_is_mounted(vol))
        return FS_NOT_MOUNTED;
    std::lock_guard<std::recursive_mutex> hold(vol->file_pool_lock);
    file_pool_trim(&vol->file_pool, count);
    return FS_SUCCESS;
}
