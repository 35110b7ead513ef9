// The drive's first sector while a card volume after it is open for
// writing. The medium holds zeros there for as long as we hold the drive,
// which keeps the host's own file system away from the card. A cut (power
// loss, a pulled card, a killed process) must not cost the card its
// partition table, so the sector is made durable on the card before the
// blanking: a copy goes to the last sector of reserved unit 3 of a FAT32-TAV
// volume (zero after format and read by nothing else) and is flushed. The
// next write open, in any process on any machine, puts it back when the
// first sector reads zero; a close erases the copy once the first sector is
// back, so a card at rest reads as format made it.
//
// A volume that is not FAT32-TAV has no such room: its first sector is kept
// in memory only, for the rest of the process (sector0_keep.h).
#include "fs/device/first_sector.h"
#include "fs/device/blkdev.h"
#include "fs/device/sector0_keep.h"

#include <cstring>

namespace {

constexpr uint32_t SECTOR = BLKDEV_SECTOR_SIZE;

// The boot-sector fields that place the reserved units of a FAT32-TAV volume.
constexpr uint32_t BOOT_OEM_NAME = 3;
constexpr uint32_t BOOT_BYTES_PER_SECTOR = 11;
constexpr uint32_t BOOT_SECTORS_PER_CLUSTER = 13;
constexpr uint32_t BOOT_RESERVED_SECTORS = 14;
constexpr uint32_t BOOT_TOTAL_SECTORS = 32;
constexpr uint32_t BOOT_CLUSTERS_PER_GROUP = 62;
constexpr uint32_t BOOT_SIGNATURE = 510;
constexpr uint32_t RESERVED_UNITS = 8;
constexpr uint32_t COPY_UNIT = 3;
constexpr uint64_t MAX_GROUP = uint64_t(1) << 31;

uint32_t get16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t get32(const uint8_t *p) { return get16(p) | get16(p + 2) << 16; }
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The card volume behind the drive: where its copy of the first sector
// lives (drive byte position; 0 when the volume is not FAT32-TAV or its
// reserved region has no unit 3), and its length in sectors.
struct card_volume {
    uint8_t boot[SECTOR] = {};
    uint64_t copy_pos = 0;
    uint32_t total_sectors = 0;
};

// False only when the volume's first sector cannot be read.
bool read_card_volume(blkdev *dev, card_volume *v)
{
    const uint64_t volume_pos = uint64_t(dev->start_sector) * SECTOR;
    if (!blkdev_drive_read(dev, volume_pos, v->boot))
        return false;
    const uint8_t *b = v->boot;
    const uint64_t bps = get16(b + BOOT_BYTES_PER_SECTOR);
    const uint64_t spc = b[BOOT_SECTORS_PER_CLUSTER];
    const uint64_t cpg = get16(b + BOOT_CLUSTERS_PER_GROUP) ? get16(b + BOOT_CLUSTERS_PER_GROUP) : 1;
    const uint64_t group = bps * spc * cpg;
    if (memcmp(b + BOOT_OEM_NAME, "FAT32TAV", 8) != 0 || get16(b + BOOT_SIGNATURE) != 0xAA55 ||
        !power_of_two(bps) || bps < SECTOR || !power_of_two(spc) || !power_of_two(cpg) || group > MAX_GROUP ||
        get16(b + BOOT_RESERVED_SECTORS) * bps < RESERVED_UNITS * group || get32(b + BOOT_TOTAL_SECTORS) == 0)
        return true;
    // The last sector of the unit: never the boot sector, FSInfo (unit 1)
    // or the backup boot sector (sector 6), whatever the group size.
    const uint64_t pos = volume_pos + (COPY_UNIT + 1) * group - SECTOR;
    if (pos + SECTOR > blkdev_size(dev))
        return true;
    v->copy_pos = pos;
    v->total_sectors = get32(b + BOOT_TOTAL_SECTORS);
    return true;
}

// Where the true first sector comes from when the drive holds zeros there.
enum class source { drive, card_copy, memory, factory, none };

// The drive's true first sector into truth, given what the drive holds
// (first) and the card's copy (copy, zeros when there is none).
source find_truth(blkdev *dev, const card_volume &v, const uint8_t *first, const uint8_t *copy, uint8_t *truth)
{
    if (!sector_all_zero(first)) {
        memcpy(truth, first, SECTOR);
        return source::drive;
    }
    if (!sector_all_zero(copy)) {
        memcpy(truth, copy, SECTOR);
        return source::card_copy;
    }
    // An earlier close in this process could not put it back (the copy is
    // tied to the volume it was taken with).
    if (sector0_kept(blkdev_drive_key(dev), v.boot, truth))
        return source::memory;
    sector0_forget(blkdev_drive_key(dev)); // kept for a volume no longer there
    if (v.copy_pos) {
        fs_partition_sector(dev->start_sector, v.total_sectors, truth);
        return source::factory;
    }
    memset(truth, 0, SECTOR);
    return source::none;
}

} // namespace

bool sector_all_zero(const uint8_t *bytes)
{
    for (uint32_t i = 0; i < SECTOR; i++)
        if (bytes[i])
            return false;
    return true;
}

void fs_partition_sector(uint32_t first, uint32_t count, uint8_t *sector)
{
    memset(sector, 0, SECTOR);
    uint8_t *e = sector + 446;
    e[0] = 0x00;                           // not bootable
    e[1] = 0xFE; e[2] = 0xFF; e[3] = 0xFF; // CHS beyond reach: the LBA fields count
    e[4] = 0x0C;                           // FAT32 with LBA addressing
    e[5] = 0xFE; e[6] = 0xFF; e[7] = 0xFF;
    put32(e + 8, first);
    put32(e + 12, count);
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

bool first_sector_take(blkdev *dev)
{
    uint8_t first[SECTOR], copy[SECTOR] = {};
    card_volume v;
    if (!blkdev_drive_read(dev, 0, first) || !read_card_volume(dev, &v) ||
        (v.copy_pos && !blkdev_drive_read(dev, v.copy_pos, copy)))
        return false;
    uint8_t truth[SECTOR];
    find_truth(dev, v, first, copy, truth);
    // Durable before the blanking: a cut from here on finds the copy.
    if (v.copy_pos && !sector_all_zero(truth) && memcmp(copy, truth, SECTOR) != 0 &&
        !(blkdev_drive_write(dev, v.copy_pos, truth, BLKDEV_WRITE_ATTEMPTS) && blkdev_flush(dev)))
        return false;
    if (!sector_all_zero(first)) {
        // Not retried: a drive that refuses it is left as it was.
        const uint8_t zeros[SECTOR] = {};
        if (!blkdev_drive_write(dev, 0, zeros, 1))
            return false;
        blkdev_flush(dev);
    }
    memcpy(dev->saved_sector0, truth, SECTOR);
    dev->sector0_blanked = true;
    return true;
}

bool first_sector_give_back(blkdev *dev)
{
    if (!dev->sector0_blanked)
        return true;
    dev->sector0_blanked = false;
    // Gets the same retries as every other write: a card left without its
    // first sector is what all of this is for.
    card_volume v;
    if (!blkdev_drive_write(dev, 0, dev->saved_sector0, BLKDEV_WRITE_ATTEMPTS) || !blkdev_flush(dev)) {
        // The card's copy, where there is one, is still in place; the
        // process keeps one as well, tied to the volume on the drive.
        if (read_card_volume(dev, &v))
            sector0_keep(blkdev_drive_key(dev), dev->saved_sector0, v.boot);
        return false;
    }
    sector0_forget(blkdev_drive_key(dev));
    if (sector_all_zero(dev->saved_sector0))
        return true;
    // The copy is erased only where the volume as it is now places it and
    // only when it is ours: a format while the drive was open may have moved
    // the reserved units or cleared them already.
    uint8_t copy[SECTOR];
    if (!read_card_volume(dev, &v) || (v.copy_pos && !blkdev_drive_read(dev, v.copy_pos, copy)))
        return false;
    if (!v.copy_pos || memcmp(copy, dev->saved_sector0, SECTOR) != 0)
        return true;
    const uint8_t zeros[SECTOR] = {};
    return blkdev_drive_write(dev, v.copy_pos, zeros, BLKDEV_WRITE_ATTEMPTS) && blkdev_flush(dev);
}

fs_result fs_first_sector_state(const char *path, uint32_t start_sector, fs_first_sector *state)
{
    if (!path || !state)
        return FS_INVALID_PARAM;
    *state = FS_FIRST_SECTOR_PRESENT;
    blkdev dev;
    blkdev_init(&dev);
    if (!blkdev_open(&dev, path, start_sector, BLKDEV_ALL_SECTORS, true))
        return FS_DEVICE;
    uint8_t first[SECTOR], copy[SECTOR] = {}, truth[SECTOR];
    card_volume v;
    fs_result r = FS_SUCCESS;
    if (start_sector == 0) {
        // Nothing before the volume to lose.
    } else if (!blkdev_drive_read(&dev, 0, first)) {
        r = FS_DEVICE;
    } else if (sector_all_zero(first)) {
        *state = FS_FIRST_SECTOR_LOST;
        if (read_card_volume(&dev, &v) && (!v.copy_pos || blkdev_drive_read(&dev, v.copy_pos, copy))) {
            // The same choice the next write open makes, without its writes.
            const source from = find_truth(&dev, v, first, copy, truth);
            if (from == source::card_copy || from == source::memory)
                *state = FS_FIRST_SECTOR_SAVED;
            else if (from == source::factory)
                *state = FS_FIRST_SECTOR_FACTORY;
        }
    }
    blkdev_close(&dev);
    return r;
}
