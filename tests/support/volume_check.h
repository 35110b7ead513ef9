// Checking a card image from outside the library: its geometry read straight
// from the boot sector, the FAT and FSInfo state that an update changes, and
// the invariants that every card must satisfy once a mount has repaired it.
// Used after power cuts, so it never trusts the library's own structures.
#pragma once
#include "fs/device/blkdev_seam.h"
#include "fs/fs.h"
#include "support/image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Positions are bytes of the image; volume_pos is where the volume starts.
struct CardGeometry {
    uint64_t volume_pos = 0;
    uint32_t bytes_per_sector = 0;
    uint32_t sectors_per_cluster = 0;
    uint32_t clusters_per_group = 0;
    uint32_t fat_count = 0;
    uint32_t bytes_per_cluster = 0;
    uint32_t bytes_per_group = 0;
    uint32_t cluster_count = 0;
    uint32_t whole_groups = 0;
    uint64_t fat_pos = 0;
    uint64_t fat_bytes = 0;
    uint64_t data_pos = 0;
    uint64_t fsinfo_pos = 0;
    uint64_t fsinfo_copy_pos = 0;
    uint64_t journal_backup_pos = 0;
    uint64_t journal_pos = 0;
    // The card's copy of the drive's first sector while the drive is open
    // for writing: the last sector of reserved unit 3.
    uint64_t first_sector_copy_pos = 0;

    uint64_t entry_pos(uint32_t copy, uint32_t cluster) const
    {
        return fat_pos + copy * fat_bytes + 4 * uint64_t(cluster);
    }
    uint64_t group_pos(uint32_t first_cluster) const
    {
        return data_pos + uint64_t((first_cluster - 2) / clusters_per_group) * bytes_per_group;
    }
};

// Reads the geometry from the boot sector at volume_pos.
::testing::AssertionResult card_geometry(const TempImage &img, CardGeometry *geo,
                                         uint64_t volume_pos = 0);

// Raw FAT entries and FSInfo values, read from and planted into the image.
uint32_t card_entry(const TempImage &img, const CardGeometry &geo, uint32_t copy, uint32_t cluster);
void card_set_entry(const TempImage &img, const CardGeometry &geo, uint32_t copy, uint32_t cluster,
                    uint32_t value);
// Every copy at once, as a consistent update would leave them.
void card_set_entry_all(const TempImage &img, const CardGeometry &geo, uint32_t cluster,
                        uint32_t value);

struct CardFsinfo {
    uint32_t free_clusters;
    uint32_t next_free;
    uint32_t preformat_marker;
};
CardFsinfo card_fsinfo(const TempImage &img, const CardGeometry &geo, uint64_t pos);

// What a FAT update changes: FAT copy 0 and the primary FSInfo sector.
struct CardState {
    std::vector<uint8_t> fat;
    std::vector<uint8_t> fsinfo;
    bool operator==(const CardState &o) const { return fat == o.fat && fsinfo == o.fsinfo; }
};
CardState card_state(const TempImage &img, const CardGeometry &geo);

// The first cluster of each group of the chain that starts at first, walked
// in the image; stops at the end, at a broken group or after a loop.
std::vector<uint32_t> card_chain_groups(const TempImage &img, const CardGeometry &geo,
                                        uint32_t first);

// The invariants of a repaired card: all FAT copies byte-identical, the
// consistent bit in entry 1 of each, both FSInfo copies identical with valid
// signatures, the journal unit erased, every whole group either linked
// cluster to cluster with its last entry ending the chain or naming the first
// cluster of another group, no group reached from two places, and the free
// count equal to the clusters on the free chain.
::testing::AssertionResult card_consistent(const TempImage &img, uint64_t volume_pos = 0);

// A card formatted with the given parameters (null: every default) and a
// volume record to mount it with; unmounted when the object goes.
struct FormattedCard {
    explicit FormattedCard(uint64_t size, const fs_volume_info *params = nullptr);
    ~FormattedCard() { fs_unmount(&vol); }
    FormattedCard(const FormattedCard &) = delete;
    FormattedCard &operator=(const FormattedCard &) = delete;

    fs_result mount(uint32_t flags = 0) { return fs_mount(&vol, img.c_path(), 0, BLKDEV_ALL_SECTORS, flags); }
    fs_result unmount() { return fs_unmount(&vol); }

    TempImage img;
    CardGeometry geo;
    fs_volume vol;
};

// The region of the card that an image byte belongs to: "boot", "fsinfo",
// "fsinfo_copy", "backup" (journal backup area), "record" (journal unit),
// "reserved", "fat0", "fat1", ..., "data".
std::string card_region(const CardGeometry &geo, uint64_t pos);

// A device seam that records every write that reaches the medium (position
// and bytes) and counts flushes, for tests of the order of writes. Installed
// for its lifetime; do not combine with FaultDevice.
class WriteLog : public blkdev_seam {
public:
    WriteLog();
    ~WriteLog();
    WriteLog(const WriteLog &) = delete;
    WriteLog &operator=(const WriteLog &) = delete;

    struct Write {
        uint64_t pos;
        std::vector<uint8_t> bytes;
    };
    std::vector<Write> writes;
    uint64_t flushes = 0;

    // The region of each write, in order.
    std::vector<std::string> regions(const CardGeometry &geo) const;

private:
    static blkdev_io do_read(blkdev_seam *, intptr_t, void *, size_t, uint64_t);
    static blkdev_io do_write(blkdev_seam *, intptr_t, const void *, size_t, uint64_t);
    static blkdev_error do_flush(blkdev_seam *, intptr_t);
};
