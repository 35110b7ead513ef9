// Pre-formatted card images, made the way a factory makes them: a first
// sector with one partition-table entry for a FAT32 partition (type 0x0C)
// from sector 2048 to the end, a FAT32-TAV volume formatted at sector 2048
// (OEM name "FAT32TAV"), a "SYSTEM" directory, and in it N placeholder
// entries of G groups each. The placeholders are made as files on a normal
// mount, given their groups, and retired. Shared by the file-system,
// installer and GUI tests; free of the test framework. The card itself is
// made by the product's card maker, tools/mkcard/mkcard.h.
#pragma once
#include "fs/fs.h"
#include "support/image.h"
#include "tools/mkcard/mkcard.h"

#include <cstdint>
#include <memory>
#include <string>

constexpr uint32_t PREFORMATTED_START_SECTOR = CARD_MAKE_START_SECTOR;
constexpr uint8_t PREFORMATTED_PARTITION_TYPE = CARD_MAKE_PARTITION_TYPE;
constexpr const char *PREFORMATTED_DIR = CARD_MAKE_DIR;

using PreformattedCardParams = CardMakeParams;

// The name of placeholder i as the factory leaves it ("PH0000", "PH0001", ...).
std::string preformatted_placeholder_name(uint32_t i);

// Writes the card into an existing image file of params.image_size bytes.
fs_result preformatted_card_make(const std::string &path, const PreformattedCardParams &params);

// A temporary image holding a pre-formatted card, and a volume record to
// mount it at sector 2048; unmounted when the object goes.
struct PreformattedCard {
    explicit PreformattedCard(const PreformattedCardParams &params = PreformattedCardParams{});
    ~PreformattedCard() { fs_unmount(&vol); }
    PreformattedCard(const PreformattedCard &) = delete;
    PreformattedCard &operator=(const PreformattedCard &) = delete;

    // The flags a card is used with: placeholders, creator and marker checked.
    static constexpr uint32_t CARD_FLAGS = FS_MOUNT_PREFORMATTED | FS_MOUNT_CHECK_CREATOR | FS_MOUNT_CHECK_PREFMT;
    fs_result mount(uint32_t flags = CARD_FLAGS)
    {
        return fs_mount(&vol, img.c_path(), PREFORMATTED_START_SECTOR, BLKDEV_ALL_SECTORS, flags);
    }
    fs_result unmount() { return fs_unmount(&vol); }
    uint64_t volume_pos() const { return uint64_t(PREFORMATTED_START_SECTOR) * BLKDEV_SECTOR_SIZE; }

    PreformattedCardParams params;
    TempImage img;
    fs_result made; // the result of making the card
    fs_volume vol;
};
