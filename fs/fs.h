// Holvik FAT32-TAV file-system library: the one public header.
//
// The library is procedural: plain records passed by pointer, every volume
// and file operation returning an fs_result. Records live in the caller's
// memory; the mount context fs_volume embeds the raw device and the sector
// cache, so a pointer to a volume is also a pointer to its device record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// ---------------------------------------------------------------------------
// Result codes
// ---------------------------------------------------------------------------

enum fs_result : int {
    FS_SUCCESS = 0,
    FS_INTERNAL = 1,
    FS_INVALID_PARAM = 2,
    FS_NOMEM = 3,
    FS_NOSPACE = 4,
    FS_DEVICE = 5,
    FS_ALLREADY_MOUNTED = 6,
    FS_NOT_MOUNTED = 7,
    FS_NOT_FAT32 = 8,
    FS_INVALID_FS_FORMAT = 9,
    FS_NOT_THIS_CREATOR = 10,
    FS_PREFMT_DIRTY = 11,
    FS_NON_GROUPED_CLUSTER = 12,
    FS_BUSY = 13,
    FS_INVALID_NAME = 14,
    FS_READONLY = 15,
    FS_FILE_NOT_OPENED = 16,
    FS_FILE_NOT_FOUND = 17,
    FS_FILE_DUPLICATED = 18,
    FS_NOT_DIR = 19,
    FS_NOT_FILE = 20,
    FS_DIR_NOT_EMPTY = 21,
    FS_EOF = 22,
};

// The untranslated name of a result code ("SUCCESS", "NOSPACE", ...);
// "UNKNOWN" for any value outside 0..22.
const char *fs_result_text(int code);

// ---------------------------------------------------------------------------
// Block device layer
// ---------------------------------------------------------------------------

constexpr uint32_t BLKDEV_SECTOR_SIZE = 512;
constexpr uint32_t BLKDEV_ALL_SECTORS = 0xFFFFFFFFu;

// The raw device: an image file or a whole-disk block device, addressed in
// bytes from a start sector.
struct blkdev {
    int handle = -1;                 // open file descriptor; -1 when closed
    uint32_t start_sector = 0;       // every position is relative to start_sector * 512
    uint32_t sector_count = 0;       // sectors available from start_sector
    uint8_t saved_sector0[512] = {}; // the drive's first sector, taken at open
    bool sector0_blanked = false;    // the medium holds zeros there until close
    uint32_t last_error = 0;         // errno of the last failure
    char reason[128] = {};           // text of the last failure; empty when none
};

struct bcache;

// One cache buffer: an aligned unit of the device.
struct bcache_buf {
    bcache_buf *next = nullptr;
    bcache_buf *prev = nullptr;
    bcache *cache = nullptr;
    int32_t refs = 0;
    uint64_t offset = ~uint64_t(0); // unit held; all ones = empty
    uint8_t *data = nullptr;
    uint32_t size = 0;
    bool dirty = false;
    std::recursive_mutex lock;
};

// The sector cache: a fixed set of equal buffers on one LRU list.
struct bcache {
    uint32_t unit_size = 0;
    uint32_t buf_count = 0;
    uint32_t lazy_threshold = 0;
    void *memory = nullptr;          // one heap block: records, then data areas
    std::recursive_mutex lock;       // the list and the choice of a buffer
    bcache_buf *list_next = nullptr; // sentinel links: next = most recently used
    bcache_buf *list_prev = nullptr; //                 prev = least recently used
    std::atomic<int32_t> dirty_count{0};
    std::recursive_mutex dev_lock;   // held around every device transfer
    blkdev *device = nullptr;
    uint32_t last_write_tick = 0;
};

// ---------------------------------------------------------------------------
// Volume
// ---------------------------------------------------------------------------

// Mount flags.
constexpr uint32_t FS_MOUNT_READONLY = 0x001;
constexpr uint32_t FS_MOUNT_DISCARD_FREED = 0x002;
constexpr uint32_t FS_MOUNT_NO_FLUSH = 0x004;
constexpr uint32_t FS_MOUNT_NO_JOURNAL = 0x008;
constexpr uint32_t FS_MOUNT_PREFORMATTED = 0x010;
constexpr uint32_t FS_MOUNT_FIXED_SETS = 0x020;
constexpr uint32_t FS_MOUNT_CHECK_CREATOR = 0x040;
constexpr uint32_t FS_MOUNT_NOCASE = 0x080;
constexpr uint32_t FS_MOUNT_LOCALTIME = 0x100;
constexpr uint32_t FS_MOUNT_IGNORE_RDONLY_ATTR = 0x200;
constexpr uint32_t FS_MOUNT_CREATE_RDONLY = 0x400;
constexpr uint32_t FS_MOUNT_CHECK_PREFMT = 0x800;

// Geometry and names read from the boot sector; also format's parameters.
struct fs_volume_info {
    uint32_t bytes_per_sector;
    uint32_t sectors_per_cluster;
    uint32_t clusters_per_group;
    uint32_t total_sectors;
    uint32_t fat_sectors;
    uint32_t fat_count;
    uint16_t reserved_sectors;
    uint32_t hidden_sectors;
    uint32_t backup_boot_sector;
    uint32_t fsinfo_sector;
    uint8_t drive_number;
    uint8_t media;
    uint32_t volume_id;
    char label[12];
    char oem_name[12];
    uint32_t root_cluster;
    uint8_t creator_area[64];
};

// Byte positions of the volume's regions, relative to its first byte.
struct fs_layout {
    uint64_t boot_pos;
    uint64_t backup_boot_pos;
    uint64_t fsinfo_pos;
    uint64_t fsinfo_copy_pos;
    uint64_t journal_backup_pos;
    uint64_t journal_pos;
    uint64_t fat_pos;
    uint64_t data_pos;
    uint64_t data_end;
};

// The FSInfo values; authoritative in this format, not hints.
struct fs_fsinfo {
    uint32_t free_clusters;
    uint32_t next_free;
    uint32_t preformat_marker;
};

struct fs_file_slot;
// Parked file records, keyed by the location of their directory entry.
struct fs_file_pool {
    void *storage = nullptr;
    fs_file_slot *free_head = nullptr;
    fs_file_slot *parked_head = nullptr;
    uint32_t free_count = 0;
    void (*on_evict)(fs_file_slot *slot) = nullptr;
};

struct fs_dircache;
// The volume's directory caches.
struct fs_dircache_pool {
    void *storage = nullptr;
    fs_dircache *free_head = nullptr;
    fs_dircache *used_head = nullptr;
};

// The mount context. dev comes first: a volume pointer is a device pointer.
struct fs_volume {
    blkdev dev;
    bcache cache;
    bool read_only = false; // the device refuses writes
    bool flag_readonly = false;
    bool flag_discard_freed = false;
    bool flag_no_flush = false;
    bool flag_no_journal = false;
    bool flag_preformatted = false;
    bool flag_fixed_sets = false;
    bool flag_nocase = false;
    bool flag_localtime = false;
    bool flag_ignore_rdonly_attr = false;
    bool flag_create_rdonly = false;
    fs_volume_info info{};
    fs_layout layout{};
    fs_fsinfo fsinfo{};
    std::atomic<int32_t> users{0};
    fs_file_pool file_pool;
    std::recursive_mutex file_pool_lock;
    fs_dircache_pool dircache_pool;
    std::recursive_mutex dircache_pool_lock;
    uint32_t bytes_per_cluster = 0;
    uint32_t bytes_per_group = 0;
    uint32_t cluster_count = 0;
    uint64_t fat_bytes = 0;
    uint64_t free_bytes = 0;
    uint8_t *group_buf = nullptr;
};

// ---------------------------------------------------------------------------
// Volume operations
// ---------------------------------------------------------------------------

fs_result fs_mount(fs_volume *vol, const char *path, uint32_t start_sector, uint32_t sector_count,
                   uint32_t mount_flags);
fs_result fs_unmount(fs_volume *vol);
fs_result fs_sync(fs_volume *vol);
bool fs_is_mounted(const fs_volume *vol);
bool fs_is_readonly(const fs_volume *vol);
bool fs_names_nocase(const fs_volume *vol);
const fs_volume_info *fs_get_volume_info(const fs_volume *vol);
uint64_t fs_free_bytes(const fs_volume *vol);
fs_result fs_write_back(fs_volume *vol, uint32_t count);
fs_result fs_reserve_files(fs_volume *vol, uint32_t count);
fs_result fs_set_preformat_dirty(fs_volume *vol);
fs_result fs_clear_preformat_dirty(fs_volume *vol);

// Writes a new, empty volume. params null selects every default; a zero
// field of params selects that field's default.
fs_result fs_format(const char *path, uint32_t start_sector, uint32_t sector_count,
                    const fs_volume_info *params, uint32_t preformat_marker);
