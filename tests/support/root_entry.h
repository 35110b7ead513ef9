// Named entries in the root directory, made the way directory code will make
// them (an entry set written through the journal), for tests and benchmarks
// that need files before directories exist. Free of the test framework, so
// benchmarks can link it too.
#pragma once
#include "fs/fs.h"

#include <cstdint>

// Where an entry's short entry lives, as file_open_entry takes it.
struct RootEntry {
    uint32_t cluster = 0;       // first cluster of the group holding the short entry
    uint32_t offset = 0;        // byte offset of the short entry in that group
    uint32_t first_cluster = 0; // first cluster of the groups it was given; 0 for none
};

// Writes an entry set for name into the first free, aligned run of slots in
// the root directory's first group. With groups > 0 the entry is given that
// many new groups (fat_allocate) as first cluster, and size as its length.
// Mount without FS_MOUNT_PREFORMATTED to give groups; re-mount with it after.
fs_result root_entry_make(fs_volume *vol, const char *name, uint8_t attributes, uint32_t groups,
                          uint32_t size, RootEntry *out);
