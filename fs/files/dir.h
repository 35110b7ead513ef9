// Directory handles, internal side: opening a directory, loading its cache
// of entries, measuring and decoding entry sets, and lookup. Internal.
#pragma once
#include "fs/fs.h"

// A directory is never grown once it is longer than DIR_GROW_LIMIT bytes,
// so none made here exceeds DIR_MAX_BYTES (65536 slots); every walk over a
// directory's bytes stops there.
constexpr uint32_t DIR_GROW_LIMIT = 0x1FFFFF;
constexpr uint32_t DIR_MAX_BYTES = 0x200000;
// The longest set a reader accepts: 20 long-name slots (255 characters, as
// other systems write them) and the short entry. Sets made here have at most 8.
constexpr uint32_t DIR_SET_MAX_SLOTS = 21;

// Opens the directory whose entry is at (entry_cluster, entry_offset); 0
// opens the root. mode is 0 or FS_OPEN_READONLY. A parked record brings its
// cache back. NOT_DIR for an entry that is not a directory.
fs_result dir_open(fs_dir *dir, fs_volume *vol, uint32_t entry_cluster, uint32_t entry_offset, uint32_t mode);
// Fills the handle's cache from the directory's bytes, taking a cache from
// the pool first when the handle has none. On failure the cache is dropped.
fs_result dir_load(fs_dir *dir);
// The slots of the set at offset: 0 for a free slot or a broken set, EOF at
// the slot that ends the directory (or at its length).
fs_result dir_measure_set(fs_file *file, uint32_t offset, uint32_t *count);
// The slots of a set that a lookup found at offset: a set that no longer
// measures as one is INVALID_FS_FORMAT.
fs_result dir_measure_found_set(fs_file *file, uint32_t offset, uint32_t *count);
// The record of a set of count slots read from set_offset; leading deleted
// slots are not part of the record's set_offset.
fs_result dirent_from_slots(fs_dirent *out, fs_file *file, uint32_t set_offset, const uint8_t *slots,
                            uint32_t count);
// Gives the handle's cache back to the pool.
void dircache_drop(fs_dir *dir);
// Lookup by long name: the entry spelled exactly so when there is one, else
// on a volume mounted with FS_MOUNT_NOCASE the first that matches ignoring
// case. index is the record's place in the cache (may be null).
fs_result dir_find(fs_dir *dir, const char *name, fs_dirent *out, uint32_t *index);
// dir_find passing over the record at index skip: whether a name belongs to
// an entry other than that one.
fs_result dir_find_except(fs_dir *dir, const char *name, uint32_t skip, fs_dirent *out, uint32_t *index);
// The on_close hook of a directory's record: its cache goes back to the pool.
void dir_release_cache(fs_file *record);
// Reads n slots at a directory offset: EOF at the directory's end, DEVICE
// for a short read.
fs_result dir_read_slots(fs_file *file, uint32_t offset, uint8_t *slots, uint32_t n);
