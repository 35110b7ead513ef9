// Open files, internal side: opening a handle on a directory entry, loading
// its chain of groups, writing its length and first cluster back to the
// entry, resizing, and the final close. Used by directory code and the path
// operations. Internal.
#pragma once
#include "fs/fs.h"

struct fs_file_slot;

// Opens on the entry at (entry_cluster, entry_offset); entry_cluster 0 opens
// the root directory. A record parked for that entry is taken back without
// any device access. The record is reset first and stays closed on failure.
fs_result file_open_entry(fs_file *file, fs_volume *vol, uint32_t entry_cluster, uint32_t entry_offset,
                          uint32_t mode);
// The last step of every open of a filled-in record: with load, the chain
// now (a failure leaves the record closed); then the handle counts as a
// user of the volume and is open.
fs_result file_make_open(fs_file *file, bool load);
// Reads the 32-byte short entry at a location: DEVICE when fewer bytes
// come, INVALID_PARAM when the slot is free, ends the directory or is a
// long-name slot.
fs_result file_read_short_entry(fs_volume *vol, uint32_t entry_cluster, uint32_t entry_offset, uint8_t *slot);
// Walks the chain the first time data or the length is needed, and settles
// the length against the groups found.
fs_result file_load_chain(fs_file *file);
// Puts a first cluster and size into the short entry through the journal;
// nothing is written when the entry already holds them. A directory's size
// is never written.
fs_result file_write_entry(fs_volume *vol, uint32_t entry_cluster, uint32_t entry_offset,
                           uint32_t first_cluster, uint32_t size, bool is_dir);
// Makes the file's data durable, then writes its entry back.
fs_result file_sync(fs_file *file);
// Frees the groups beyond length (never on a pre-formatted volume) and sets
// the length.
fs_result file_trim(fs_file *file, uint32_t length);
// A handle on content that no entry names yet: new groups taken as it is
// written (first 0), or a placeholder's chain from first, written in place
// and never grown. Nothing is written back; whoever publishes it names
// first cluster and size in an entry after file_commit_unnamed.
fs_result file_open_unnamed(fs_file *file, fs_volume *vol, uint32_t first);
// Makes the content durable and tells what an entry must name.
fs_result file_commit_unnamed(fs_file *file, uint32_t *first, uint32_t *size);
// Ends the handle: published, its groups now belong to an entry; dropped,
// the groups it took are given back; uncertain (a publication failed
// part-way), they stay for the next mount's walk to judge.
enum unnamed_end { UNNAMED_PUBLISHED, UNNAMED_DROPPED, UNNAMED_UNCERTAIN };
fs_result file_end_unnamed(fs_file *file, unnamed_end how);
// Gives up the handle's scan hold, if it has one (see fat_scan_release).
fs_result file_release_scan(fs_file *file, fs_result outcome);
// Gives the file groups for length bytes without changing its length.
fs_result file_reserve(fs_file *file, uint32_t length);
// The group and offset within it of a position; false when the chain cannot
// be loaded or the position lies beyond the last group.
bool file_locate(fs_file *file, uint32_t position, uint32_t *cluster, uint32_t *offset);
// Loads the chain and marks the entry for write-back whatever that gives;
// directory code calls it after writing slots.
fs_result file_touch(fs_file *file);
// Ends the handle for good: trims a changed file to its length, writes it
// back, releases its place in the volume's count of users and its groups.
fs_result file_final_close(fs_file *file);
// The pool's on_evict hook: the final close of the record parked in a slot.
void file_evict(fs_file_slot *slot);
