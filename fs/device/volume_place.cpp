// Where a device's FAT volume begins, so that a card (its volume after a
// partition table) is found without the user knowing its start sector.
// Only the first sector's four primary entries are read: the cards this
// system serves carry one FAT32 partition, and a table of any other shape is
// reported as such rather than guessed at.
#include "fs/device/blkdev.h"
#include "fs/device/first_sector.h"
#include "fs/le.h"
#include "fs/volume/layout.h"

namespace {

constexpr uint32_t SECTOR = BLKDEV_SECTOR_SIZE;
constexpr uint32_t TABLE = 446; // four 16-byte primary entries
constexpr uint32_t ENTRY_SIZE = 16;
constexpr uint32_t ENTRY_STATUS = 0;
constexpr uint32_t ENTRY_TYPE = 4;
constexpr uint32_t ENTRY_FIRST = 8;
constexpr uint32_t ENTRY_COUNT = 12;

// A FAT boot sector of any width: a volume begins right at sector 0. Its
// boot code fills the bytes where a partition table would be, so this is
// asked first.
bool looks_like_boot_sector(const uint8_t *s)
{
    const bool jump = (s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9;
    const uint32_t bps = le16_get(s + 11);
    return jump && is_power_of_two(bps) && bps >= 512 && bps <= 4096 && is_power_of_two(s[13]) &&
           le16_get(s + 14) != 0 && s[16] != 0;
}

bool is_fat32_type(uint8_t type)
{
    return type == 0x0B || type == 0x0C || type == 0x1B || type == 0x1C; // CHS, LBA, and their hidden forms
}

struct table_reading {
    bool valid = false; // a signature and four entries that a partitioner would write
    int fat32 = 0;
    uint32_t first = 0, count = 0; // of the first FAT32 entry
};

table_reading read_table(const uint8_t *s)
{
    table_reading t;
    if (le16_get(s + 510) != 0xAA55)
        return t;
    int used = 0;
    for (uint32_t i = 0; i < 4; i++) {
        const uint8_t *e = s + TABLE + i * ENTRY_SIZE;
        if ((e[ENTRY_STATUS] & 0x7F) != 0)
            return t;
        if (e[ENTRY_TYPE] == 0)
            continue;
        if (le32_get(e + ENTRY_FIRST) == 0 || le32_get(e + ENTRY_COUNT) == 0)
            return t;
        used++;
        if (is_fat32_type(e[ENTRY_TYPE]) && t.fat32++ == 0) {
            t.first = le32_get(e + ENTRY_FIRST);
            t.count = le32_get(e + ENTRY_COUNT);
        }
    }
    t.valid = used > 0;
    return t;
}

} // namespace

fs_result fs_find_volume(const char *path, uint32_t *start, uint32_t *count, fs_volume_place *place)
{
    if (!path || !start || !count || !place)
        return FS_INVALID_PARAM;
    *start = 0;
    *count = BLKDEV_ALL_SECTORS;
    *place = FS_PLACE_WHOLE;
    blkdev dev;
    blkdev_init(&dev);
    if (!blkdev_open(&dev, path, 0, BLKDEV_ALL_SECTORS, true))
        return FS_DEVICE;
    const uint64_t size = blkdev_size(&dev);
    uint8_t first[SECTOR], card[SECTOR];
    fs_result r = FS_SUCCESS;
    if (size < SECTOR) {
        // An empty image: nothing to find, a format begins at sector 0.
    } else if (!blkdev_drive_read(&dev, 0, first)) {
        r = FS_DEVICE;
    } else if (looks_like_boot_sector(first)) {
        // A volume without a partition table.
    } else if (sector_all_zero(first)) {
        // A cut while a card was open for writing leaves its first sector
        // blank until the next write open puts it back (first_sector.h).
        const uint64_t card_pos = uint64_t(FS_CARD_START_SECTOR) * SECTOR;
        fs_volume_info info{};
        if (size >= card_pos + SECTOR && blkdev_drive_read(&dev, card_pos, card) &&
            boot_sector_parse(card, size - card_pos, &info) == FS_SUCCESS) {
            *start = FS_CARD_START_SECTOR;
            *place = FS_PLACE_BLANKED;
        }
    } else {
        const table_reading t = read_table(first);
        if (t.valid) {
            *place = t.fat32 == 0 ? FS_PLACE_NONE_FITS : t.fat32 == 1 ? FS_PLACE_PARTITION : FS_PLACE_SEVERAL;
            *start = t.first;
            *count = t.fat32 ? t.count : BLKDEV_ALL_SECTORS;
        }
    }
    blkdev_close(&dev);
    return r;
}
