// The volume checker of `tavfs check`: reads a FAT32 volume byte by byte,
// without the file-system library, so that a fault in the library cannot hide
// itself, and lists every broken invariant with where it is. A volume whose
// OEM name is "FAT32TAV" is held to the variant's rules (groups, the free
// chain, the reserved units, placeholders); any other is checked as plain
// FAT32 (free clusters are entries of 0, chains exactly as long as their
// files need). Never writes: the device is opened read-only. Its memory is
// bounded whatever the volume holds or claims (CHECK_MEMORY_BOUND,
// check_memory.h), and so are its reads of the FAT (fat_table.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct CheckFinding {
    std::string where; // "boot sector", "FAT copy 1", "group 12", "/SYSTEM/PH0001", ...
    std::string what;
};

// On a plain FAT32 volume a group is one cluster.
struct CheckReport {
    bool read = false;    // the device opened and the geometry could be taken
    std::vector<CheckFinding> findings;
    uint32_t files = 0;
    uint32_t directories = 0; // the root included
    uint32_t placeholders = 0;
    uint32_t groups = 0;      // whole groups of the data region
    uint32_t groups_free = 0; // on the free chain; plain FAT32: entries of 0
    uint32_t groups_used = 0; // in the chains of entries and the root
    bool variant = false;     // FAT32-TAV's rules applied, not plain FAT32's
};

// Checks the volume that begins at 512-byte sector start_sector of path.
CheckReport check_volume(const std::string &path, uint32_t start_sector);
// The findings on one line, "where: what; ..."; "not read; " first when the
// volume could not be read.
std::string check_findings_text(const CheckReport &report);

// The journal unit as it lies on the volume.
struct JournalState {
    bool erased = false;  // all zero: nothing pending
    bool pending = false; // a record with the magic and the active flag
    uint64_t target = 0;  // the group a pending record rolls back, volume-relative
};
// False when the boot sector cannot be read or gives no usable group size.
bool read_journal_state(const std::string &path, uint32_t start_sector, JournalState *state);
