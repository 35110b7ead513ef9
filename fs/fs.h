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
#include <type_traits>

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

// A buffer that transfers to and from the device may use directly: aligned
// as unbuffered access needs on every platform. Null when memory is short;
// released only with fs_buffer_free.
void *fs_buffer_alloc(size_t bytes);
void fs_buffer_free(void *buffer);

// The raw device: an image file or a whole-disk block device, addressed in
// bytes from a start sector.
struct blkdev_platform; // what a platform keeps of an open device beside its handle
struct blkdev {
    intptr_t handle = -1;            // the system's handle (POSIX: a descriptor, Windows: a HANDLE); -1 when closed
    uint32_t start_sector = 0;       // every position is relative to start_sector * 512
    uint32_t sector_count = 0;       // sectors available from start_sector
    uint8_t saved_sector0[512] = {}; // the drive's first sector, taken at open
    bool sector0_blanked = false;    // the medium holds zeros there until close
    bool read_only = false;          // opened for reading: nothing of ours to flush
    bool unflushed = false;          // a write went out since the last flush that succeeded
    uint32_t last_error = 0;         // errno of the last failure; on Windows the system's code when it refused
    bool last_error_system = false;  // last_error is the system's code (on Windows not an errno)
    char reason[256] = {};           // text of the last failure; empty when none
    blkdev_platform *platform = nullptr; // the platform's own state while open (Windows: the disk, its locked volumes)
};

// What a drive holds in its first sector (its partition table) when a card
// volume starts after it. A cut while the drive was open for writing can
// leave zeros there; the next write open repairs that.
enum fs_first_sector : int {
    FS_FIRST_SECTOR_PRESENT = 0, // it holds data, or the volume starts at sector 0
    FS_FIRST_SECTOR_SAVED = 1,   // zeros; the copy the card keeps goes back at the next write open
    FS_FIRST_SECTOR_FACTORY = 2, // zeros and no copy; the next write open writes a partition table for the volume
    FS_FIRST_SECTOR_LOST = 3,    // zeros, and the volume is not one this system can describe
};
// Looks at the first sector of the drive at path for a volume at start_sector,
// reading only. DEVICE when the drive cannot be opened or read.
fs_result fs_first_sector_state(const char *path, uint32_t start_sector, fs_first_sector *state);
// The partition table a factory card carries: one primary entry, type 0x0C
// (FAT32, LBA), for count sectors from sector first, the signature 0xAA55,
// and zeros elsewhere. Writes 512 bytes.
void fs_partition_sector(uint32_t first, uint32_t count, uint8_t *sector);

// Where a device's FAT volume begins, found from its first sector.
enum fs_volume_place : int {
    FS_PLACE_WHOLE = 0,     // no partition table: the volume (if any) begins at sector 0
    FS_PLACE_PARTITION = 1, // the table's one FAT32 partition
    FS_PLACE_BLANKED = 2,   // the first sector reads zero and a FAT32 volume lies where a card's begins
    FS_PLACE_SEVERAL = 3,   // the table has more than one FAT32 partition
    FS_PLACE_NONE_FITS = 4, // the table has partitions, none of them FAT32
};
// Reads the first sector of the device at path (and, when it reads zero,
// the sector where a factory card's volume begins) and says where the FAT
// volume lies: *start and *count (sectors; BLKDEV_ALL_SECTORS when the
// volume reaches to the end) for WHOLE, PARTITION and BLANKED, the first
// FAT32 partition for SEVERAL. DEVICE when the device cannot be opened or
// read.
fs_result fs_find_volume(const char *path, uint32_t *start, uint32_t *count, fs_volume_place *place);
constexpr uint32_t FS_CARD_START_SECTOR = 2048;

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
    uint32_t dirty_from = 0; // while dirty: the changed bytes lie in [dirty_from, dirty_to)
    uint32_t dirty_to = 0;
    uint32_t valid_from = 0; // the bytes that hold the unit's content: [valid_from, valid_to),
    uint32_t valid_to = 0;   // whole blocks; they include the dirty bytes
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
    uint8_t *staging = nullptr;      // runs of units gathered for one transfer; under the lock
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
    uint64_t intent_pos; // the intent record of a change that spans more than one group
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
// Parked file records, keyed by the location of their directory entry. Both
// lists are rings linked through their slots; a head's prev is the list's
// tail. Parked: head = most recently parked. Free: head = freed longest ago.
struct fs_file_pool {
    void *storage = nullptr;          // one heap block of every slot; null until first needed
    fs_file_slot *free_head = nullptr;
    fs_file_slot *parked_head = nullptr;
    uint32_t free_count = 0;
    void (*on_evict)(fs_file_slot *slot) = nullptr;
};

struct fs_dircache;
// The volume's directory caches: at most 32 of 1.3 MB each, each allocated
// when a directory first needs one that was never used, so that a volume
// reading a few directories holds a few. Both lists are rings linked
// through the caches; a head's prev is the list's tail. Free: head =
// released longest ago.
struct fs_dircache_pool {
    uint32_t allocated = 0; // caches on either ring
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
    // A FAT32 volume this system did not format: it mounts for reading only,
    // by the rules reading needs (every cluster its own group, no journal,
    // no repair).
    bool foreign = false;
    uint32_t bytes_per_cluster = 0;
    uint32_t bytes_per_group = 0;
    uint32_t cluster_count = 0;
    uint64_t fat_bytes = 0;
    uint64_t free_bytes = 0;
    uint8_t *group_buf = nullptr;
    // Changes in flight that may hold groups no entry owns yet: while one is,
    // the intent record tells the next mount to look for such groups.
    uint32_t scan_holds = 0;
    // A change that held groups failed part-way: the record keeps asking the
    // next mount for the walk, whatever ends after it.
    bool scan_owed = false;
    // A multi-group change failed half-way: its record stays for the next
    // mount to finish, and no other such change may replace it meanwhile.
    bool intent_stuck = false;
    // A journaled write failed with its record perhaps on the medium, still
    // naming its group and the backup behind it (JOURNAL_LEFT_* in
    // fs/volume/journal.h).
    uint8_t journal_left = 0;
};

// ---------------------------------------------------------------------------
// Open files
// ---------------------------------------------------------------------------

// Open modes (fs_open and file_open_entry).
constexpr uint32_t FS_OPEN_READONLY = 0x1;  // the handle may not change the file
constexpr uint32_t FS_OPEN_CREATE = 0x2;    // create when missing; truncate to 0 when present
constexpr uint32_t FS_OPEN_EXCLUSIVE = 0x4; // with CREATE: an existing name is FILE_DUPLICATED
constexpr uint32_t FS_OPEN_APPEND = 0x8;    // the position starts at the end
// Reads come from the medium itself, never from the cache, so that they
// show what a write really left there (the device is opened without the
// host's caching too). A unit the cache holds newer than the medium makes
// the read fail with DEVICE.
constexpr uint32_t FS_OPEN_UNCACHED = 0x10;

// First cluster of each group of a file, in chain order, in one block of the
// scratch pool: at most 2048 entries, so a file has at most 2048 groups.
struct group_list {
    uint32_t *items = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;
};

// An open handle on one directory entry (a file, a directory, or the root).
// A plain record: closing copies it into the volume's pool of parked records,
// so it must stay trivially copyable (no locks, no atomics, no owners).
struct fs_file {
    fs_volume *volume = nullptr; // null when closed
    uint32_t entry_cluster = 0;  // first cluster of the group holding the short entry; 0: root
    uint32_t entry_offset = 0;   // byte offset of the short entry within that group
    uint8_t attr = 0;
    uint32_t size = 0;           // length; for a directory its allocated length
    uint32_t entry_size = 0;     // the length the entry records on the medium, as this handle left it
    bool read_only = false;
    bool is_dir = false;         // new groups are zero-filled; the size never reaches the entry
    bool no_grow = false;        // pre-formatted volume: the groups never change
    bool open = false;
    bool dirty = false;          // size or first cluster still to be written to the entry
    bool io_error = false;       // a data transfer failed; sticky until fs_rewind
    uint32_t pending_first = 0;  // first cluster of a chain not loaded yet
    bool truncate_pending = false;
    bool append = false;
    // No entry names the groups yet (a copy or a replacement being written):
    // nothing is written back, and whoever publishes the file names them.
    bool unnamed = false;
    bool holds_scan = false;     // a scan hold is taken for groups no entry names
    bool uncached = false;       // FS_OPEN_UNCACHED
    group_list groups;
    // groups.count x bytes_per_group. 64-bit: 2048 groups of the largest size
    // hold more than 2^32 bytes, although a length never exceeds 2^32 - 1.
    uint64_t allocated = 0;
    uint32_t position = 0;
    fs_dircache *dircache = nullptr;           // travels with a parked directory record
    void (*on_close)(fs_file *file) = nullptr; // run at the final close
};
static_assert(std::is_trivially_copyable<fs_file>::value, "parking copies fs_file bytewise");

fs_result fs_read(fs_file *file, void *buffer, uint32_t length, uint32_t *bytes_read);
// SUCCESS means every byte was written.
fs_result fs_write(fs_file *file, const void *buffer, uint32_t length);
// Absolute positions only; never past the end, so files have no holes.
fs_result fs_seek(fs_file *file, uint32_t position);
uint32_t fs_tell(fs_file *file); // 0 when not open or the chain cannot be loaded
fs_result fs_rewind(fs_file *file); // position 0, io_error cleared
fs_result fs_flush(fs_file *file);
fs_result fs_ftruncate(fs_file *file, uint32_t length);
// Gives the file groups for length bytes without writing them; its length
// stays, so nothing of what the groups held before can be read through it.
// Placeholders are made this way: a chain of many GiB costs FAT entries
// only. On a pre-formatted volume NOSPACE beyond the groups the file owns.
fs_result fs_fallocate(fs_file *file, uint32_t length);
bool fs_eof(const fs_file *file);
bool fs_error(const fs_file *file);
uint32_t fs_file_size(const fs_file *file);
uint8_t fs_file_attr(const fs_file *file);
bool fs_file_is_readonly(const fs_file *file);
bool fs_file_is_open(const fs_file *file);
// Writes the entry back and parks the record for a cheap re-open.
fs_result fs_close(fs_file *file);

// ---------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------

// The most UTF-16 units a name made or looked up here may have.
constexpr size_t FS_NAME_MAX_UNITS = 90;
// Bytes of a long name as fs_dirent holds it: UTF-8 of at most 90 UTF-16
// units, each taking at most three bytes (a surrogate pair takes four for
// its two), and the NUL.
constexpr size_t FS_LONG_NAME_SIZE = FS_NAME_MAX_UNITS * 3 + 1;

// One entry of a directory, as lookup, listing and creation give it.
// (entry_cluster, entry_offset) is the key of the entry's parked record and
// what opening the entry takes; the record carries no first cluster and no
// dates, opening the entry reads them.
struct fs_dirent {
    uint32_t set_offset;    // directory offset of the set's first in-use slot
    uint32_t entry_cluster; // first cluster of the group holding the short entry
    uint32_t entry_offset;  // byte offset of the short entry in that group
    uint32_t attr;          // attribute byte; 0 in a cache: removed since it was loaded
    char short_name[16];    // short-name text as stored (bytes 0x80..0xFF in the writer's code page)
    uint32_t size;          // size field of the short entry
    char long_name[FS_LONG_NAME_SIZE]; // long name in UTF-8 (at most 90 UTF-16 units), or the short name shown
};

// A directory handle: the directory's own file and its cache of entries. A
// zero-filled record is a valid closed handle.
struct fs_dir {
    fs_volume *volume = nullptr;
    fs_file file;
    uint32_t cursor = 0;              // listing position: an index into the cache
    fs_dircache *dircache = nullptr;  // null until the first lookup or listing
};

// The entry whose long name matches the UTF-8 name (exactly, or ignoring
// the case of Latin, Greek and Cyrillic letters on a volume mounted with
// FS_MOUNT_NOCASE); FILE_NOT_FOUND when none does. An entry spelled exactly
// so wins over one that only matches ignoring case, wherever each stands.
fs_result fs_dir_find(fs_dir *dir, const char *name, fs_dirent *out);
// The next entry at the cursor; EOF after the last. Placeholders and
// removed entries are never listed.
fs_result fs_readdir(fs_dir *dir, fs_dirent *out);
uint32_t fs_telldir(const fs_dir *dir);
void fs_seekdir(fs_dir *dir, uint32_t index);
void fs_rewinddir(fs_dir *dir);
// Parks the directory's record together with its cache, so that the next
// open of the same directory lists and looks up without device reads.
fs_result fs_closedir(fs_dir *dir);
bool fs_dir_is_open(const fs_dir *dir);
bool fs_dir_is_readonly(const fs_dir *dir);
// The number of placeholder entries of the directory (entries that own
// groups but carry no file), loading the directory first when needed. The
// count goes to *count only on SUCCESS; a directory that cannot be loaded
// gives the load's code, so a failure is never mistaken for a count.
fs_result fs_dir_free_slots(fs_dir *dir, uint32_t *count);

// ---------------------------------------------------------------------------
// Path operations
// ---------------------------------------------------------------------------
// Paths: UTF-8, slash or backslash separated, one leading separator
// skipped, a trailing one ignored; the empty path is the root. A component
// longer than FS_NAME_MAX_UNITS UTF-16 units is INVALID_NAME, never
// shortened: cut, two long names would be one file. No intermediate
// directory is ever created. A name given to a new entry must be valid
// UTF-8; one that is not is INVALID_NAME.

// Where the first component of a path that is longer than a name may be
// begins (its byte offset), with its length in bytes and in UTF-16 units in
// *bytes and *units (either may be null); -1 when every component fits.
long fs_path_overlong_at(const char *path, size_t *bytes, size_t *units);

// Where text stops being UTF-8: the offset of its first byte that starts no
// valid character (an overlong form, a surrogate, a code point above
// U+10FFFF, a cut sequence, a stray byte), or -1 when all of it is valid.
// A path that is not UTF-8 names nothing on a volume.
long fs_utf8_invalid_at(const char *text);

fs_result fs_stat(fs_volume *vol, const char *path, fs_dirent *out);
// Finds the last component, or with FS_OPEN_CREATE in mode creates it with
// the attributes.
fs_result fs_lookup(fs_volume *vol, const char *path, uint32_t attributes, uint32_t mode, fs_dirent *out);
// Opens a file (FS_OPEN_CREATE: creates or truncates it). A null handle
// opens and closes again: a presence test, or a creation.
fs_result fs_open(fs_volume *vol, const char *path, uint32_t mode, fs_file *file);
// Creates an empty file or truncates an existing one to length 0.
fs_result fs_create(fs_volume *vol, const char *path);
// Opens a directory (FS_OPEN_CREATE: creates it when missing); a null
// handle opens and closes again.
fs_result fs_opendir(fs_volume *vol, const char *path, uint32_t mode, fs_dir *dir);
// FILE_DUPLICATED when the name exists.
fs_result fs_mkdir(fs_volume *vol, const char *path);
// A file or an empty directory; on a pre-formatted volume a file's entry
// becomes a placeholder that keeps its groups.
fs_result fs_remove(fs_volume *vol, const char *path);
// Turns a file's entry into a placeholder that keeps its groups.
fs_result fs_retire(fs_volume *vol, const char *path);
fs_result fs_truncate(fs_volume *vol, const char *path, uint32_t length);
// Supplies a file's content piece by piece: at most length bytes into
// buffer, *got 0 at the end. A failure ends the write with that code.
typedef fs_result (*fs_source)(void *context, void *buffer, uint32_t length, uint32_t *got);
// Writes a whole file from source and only then names it under path, in one
// step that a cut cannot split: the volume shows the file as it was (or no
// file) until the new content is complete on the medium, then the new
// content whole. attributes apply to a new file (0: archive); an existing
// file keeps its own. FS_OPEN_EXCLUSIVE in mode: an existing name is
// FILE_DUPLICATED. length is the content's expected length (0: unknown). On
// a pre-formatted volume the content goes into the first placeholder whose
// groups hold length bytes, which then takes the name; an existing file
// there becomes a placeholder keeping its groups. Where no such placeholder
// is left, an existing file is rewritten in place as before, and *in_place
// (when given) says so.
fs_result fs_put(fs_volume *vol, const char *path, uint32_t attributes, uint32_t mode, uint32_t length,
                 fs_source source, void *context, bool *in_place);
// Whether fs_put of length bytes under path would rewrite the existing file
// in place now (no spare placeholder holds it), so that a caller can tell
// beforehand that such a write has no point before which it can still be
// abandoned. Reads only.
fs_result fs_put_in_place(fs_volume *vol, const char *path, uint32_t length, bool *in_place);
// The longest content fs_put can write under path now, in bytes: on a
// pre-formatted volume the groups of the largest placeholder that can take
// the name, or an existing file's own groups when they hold more; elsewhere
// the free space and the existing file's groups. Reads only, so a
// read-only mount answers too.
fs_result fs_put_room(fs_volume *vol, const char *path, uint64_t *bytes);
// Copies a file to a new name on the same volume, as fs_put writes;
// FILE_DUPLICATED when the destination exists.
fs_result fs_copy(fs_volume *vol, const char *source, const char *destination);
// Renames in place, or moves into another directory. A directory cannot be
// moved into itself or below itself, and on a pre-formatted volume not into
// another directory at all: both are INVALID_PARAM, refused before anything
// is written.
fs_result fs_rename(fs_volume *vol, const char *old_path, const char *new_path);

// ---------------------------------------------------------------------------
// Volume operations
// ---------------------------------------------------------------------------

// A failed mount leaves the record unmounted, keeping only what the device
// layer said of the failure (vol->dev's reason text and code, empty when it
// said nothing).
fs_result fs_mount(fs_volume *vol, const char *path, uint32_t start_sector, uint32_t sector_count,
                   uint32_t mount_flags);
// BUSY while a handle is open. Otherwise the volume is always released;
// DEVICE when a writable volume's last write-back or flush failed or the
// drive's first sector could not be put back (the reason text stays in
// vol->dev; the first sector is put back by the next write mount of the
// drive in this process).
fs_result fs_unmount(fs_volume *vol);
// The trial mount: mounts the volume read-only with mount_flags (the
// read-only flag is added), runs every check fs_mount runs, and unmounts
// again. A repair that a write mount would make first - FAT copies marked
// inconsistent by a cut update, or a pending journal record - is neither
// made nor a failure: SUCCESS with *repair_pending true. A read-only
// fs_mount of such a volume stays DEVICE, since it cannot repair it and must
// not show a half-written state. repair_pending may be null.
fs_result fs_probe(const char *path, uint32_t start_sector, uint32_t sector_count, uint32_t mount_flags,
                   bool *repair_pending);
fs_result fs_sync(fs_volume *vol);
// Gives back to the free chain every whole group that neither the free
// chain nor any entry's chain holds, once a complete walk of the tree has
// proved it; a walk that meets anything uncertain (a broken, looping or
// shared chain, an unreadable directory) gives nothing back and returns
// INVALID_FS_FORMAT. BUSY while a change holds groups that no entry names
// yet. A write mount runs it by itself after a change was cut off; a
// failure other than INVALID_FS_FORMAT (the device failing while groups go
// back) fails the mount, and the next one walks again.
fs_result fs_reclaim(fs_volume *vol, uint32_t *groups_reclaimed);
bool fs_is_mounted(const fs_volume *vol);
bool fs_is_readonly(const fs_volume *vol);
bool fs_names_nocase(const fs_volume *vol);
const fs_volume_info *fs_get_volume_info(const fs_volume *vol);
// The label as other systems show it into label (12 bytes, terminated; empty
// when none): the boot sector's, or the root's volume-label entry when the
// boot sector has none.
fs_result fs_volume_label(fs_volume *vol, char *label);
// FS_FREE_BYTES_UNKNOWN when FSInfo does not know (0xFFFFFFFF, or a count
// larger than the volume).
constexpr uint64_t FS_FREE_BYTES_UNKNOWN = UINT64_MAX;
uint64_t fs_free_bytes(const fs_volume *vol);
fs_result fs_write_back(fs_volume *vol, uint32_t count);
fs_result fs_reserve_files(fs_volume *vol, uint32_t count);
fs_result fs_set_preformat_dirty(fs_volume *vol);
fs_result fs_clear_preformat_dirty(fs_volume *vol);

// Writes a new, empty volume. params null selects every default; a zero
// field of params selects that field's default.
fs_result fs_format(const char *path, uint32_t start_sector, uint32_t sector_count,
                    const fs_volume_info *params, uint32_t preformat_marker);
// The parameters fs_format would write on a device of sector_count sectors,
// every default applied, and the clusters the volume would have; nothing is
// read or written. INVALID_PARAM where fs_format would refuse them.
fs_result fs_format_plan(uint32_t sector_count, const fs_volume_info *params, fs_volume_info *planned,
                         uint32_t *cluster_count);
