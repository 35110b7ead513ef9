// Directory updates: creating entries (and a new directory's "." and ".."),
// finding room and growing a directory, naming and retiring placeholders,
// removing, renaming in place or by relocation, and taking over an entry
// from another directory. Every slot write covers whole entry sets and is
// one journaled write; the handle's cache is kept in step. Internal.
#pragma once
#include "fs/files/entry.h"
#include "fs/fs.h"

// Finds the entry; without it, creates it when mode has FS_OPEN_CREATE
// (from a placeholder on a pre-formatted volume). FILE_DUPLICATED for an
// existing name with FS_OPEN_EXCLUSIVE; the record is returned either way.
fs_result dir_lookup_or_create(fs_dir *dir, const char *name, uint32_t attributes, uint32_t mode, fs_dirent *out);
// A new entry; a directory gets its first group with "." and "..".
fs_result dir_create(fs_dir *dir, const char *name, uint32_t attributes, uint32_t hint, fs_dirent *out);
// A new file entry that names an existing chain and length from the start
// (a file whose content was written before it had a name).
fs_result dir_create_file(fs_dir *dir, const char *name, uint32_t attributes, uint32_t hint, uint32_t first,
                          uint32_t size, fs_dirent *out);
// The first free run of n slots aligned to its own size from hint on; none:
// the directory grows by one zero-filled group (NOSPACE past 2 MiB or on a
// pre-formatted volume) and the run starts at its old end.
fs_result dir_find_room(fs_dir *dir, uint32_t n, uint32_t hint, uint32_t *offset);
// Gives the first placeholder in directory order the name; NOSPACE when
// none is left or its set cannot take the name's set.
fs_result dir_take_placeholder(fs_dir *dir, const char *name, uint32_t attributes, fs_dirent *out);

// The set that gives the first placeholder a name, built but not written:
// its short entry is still the placeholder's (kept in placeholder_entry
// too), to be given the new file's fields.
struct dir_placeholder_plan {
    uint32_t index;  // the placeholder's record in the cache
    uint32_t base;   // directory offset of the new set
    uint32_t n;      // its slots
    uint8_t slots[ENTRY_SET_MAX_SLOTS * SLOT_SIZE];
    uint8_t placeholder_entry[SLOT_SIZE];
};
// The first placeholder in directory order whose set takes the name and
// whose groups hold min_bytes (0: any); NOSPACE when none does.
fs_result dir_placeholder_set(fs_dir *dir, const char *name, uint64_t min_bytes, dir_placeholder_plan *plan);
// The bytes the groups of the largest placeholder whose set takes the
// name hold; 0 when there is none. Reads only.
fs_result dir_placeholder_room(fs_dir *dir, const char *name, uint64_t *bytes);
// Writes the plan's set with the attributes, new dates and the length, one
// journaled write, and updates the cache.
fs_result dir_name_placeholder(fs_dir *dir, dir_placeholder_plan *plan, uint32_t attributes, uint32_t size,
                               fs_dirent *out);
// The cache after the plan's set was written.
fs_result dir_placeholder_taken(fs_dir *dir, const dir_placeholder_plan *plan, fs_dirent *out);
// A file's entry becomes a placeholder that keeps its name and groups.
fs_result dir_retire(fs_dir *dir, const char *name);
// A file, or a directory holding only "." and ".."; its groups are freed.
// On a pre-formatted volume: dir_retire.
fs_result dir_remove(fs_dir *dir, const char *name);
// Renames in place when the new set fits where the old one ends, else
// relocates it.
fs_result dir_rename(fs_dir *dir, const char *old_name, const char *new_name, fs_dirent *out);
// An entry in another directory, as a move takes it over.
struct dir_source {
    uint32_t entry_cluster; // its short entry
    uint32_t entry_offset;
    uint64_t set_pos;       // volume position of its set's first slot
    uint32_t set_slots;
};
// Moves the source entry here as new_name, as one change a cut cannot
// split: the new set carries everything of the source but its name, and the
// source's set is freed (or, on a pre-formatted volume, retired into a
// placeholder holding the groups of the placeholder the new name took), so
// no chain is ever named twice or by nobody. A moved directory's ".." names
// this directory. The source directory's cache is the caller's to drop. A
// directory is refused (INVALID_PARAM) when this directory is it or lies
// below it, and on a pre-formatted volume, before anything is written.
fs_result dir_move_in(fs_dir *dir, const dir_source *source, const char *new_name);

// Shared by the update files.
// Volume position of a directory offset (INTERNAL when it lies beyond the
// directory's groups), as the intent record names places.
fs_result dir_slot_pos(fs_dir *dir, uint32_t offset, uint64_t *pos);
// The ".." entry of a directory made in, or moved into, parent: a copy of
// the parent's own short entry, or a fresh directory entry for the root,
// which has none.
fs_result dir_dotdot_entry(fs_dir *parent, uint32_t ts, uint8_t *slot);
// Writes n slots at a directory offset as one journaled write.
fs_result dir_write_set(fs_dir *dir, uint32_t offset, const uint8_t *slots, uint32_t n);
// Overwrites n slots with zeros carrying 0xE5 in byte 0, one journaled write.
fs_result dir_free_set(fs_dir *dir, uint32_t offset, uint32_t n);
// True when the n slots at offset are free or never used; a read failure
// counts as in use.
bool dir_slots_free(fs_dir *dir, uint32_t offset, uint32_t n);
// Slots a new set for name16 takes on this volume; above 8 means the name
// cannot be stored.
uint32_t dir_set_slots(const fs_volume *vol, const uint16_t *name16);
// Finally closes the parked record of the entry, if any, so that nobody
// takes back a record of an entry that changed.
void dir_evict_parked(fs_volume *vol, uint32_t entry_cluster, uint32_t entry_offset);
// The short entry of a record.
fs_result dir_read_short_entry(fs_volume *vol, const fs_dirent *d, uint8_t *slot);
// "." and "..": entries of the directory structure, never removed or renamed.
bool dir_name_is_dot(const char *name);
