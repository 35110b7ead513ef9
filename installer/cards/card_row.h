// A card's row in a list of cards, as the window and "tavfs disks" show it:
// its label, then what tells it from the other cards (where it is, how large,
// where the host shows it), then what needs saying about it.
#pragma once
#include "installer/cards/card.h"

#include <cstdint>
#include <string>
#include <vector>

// A disk's listed size: gigabytes (2^30 bytes) with one decimal, or whole
// megabytes below one gigabyte ("7.4 GB", "512 MB").
std::string disk_size_text(uint32_t size_mib);

// Where a card is: a drive by its device path, an image file by its file
// name, or by its whole path when another image of listed has the same
// file name.
std::string card_place_text(const DiskEntry &disk, const std::vector<DiskEntry> &listed);

// What tells the card from the others listed with it: "KT4410 — /dev/sdb,
// 7.4 GB", with ", /media/x" when the host shows it somewhere; a card
// without a label as "(no label)", through the catalog.
std::string card_identity_text(const DiskEntry &disk, const DiskStatus &status,
                               const std::vector<DiskEntry> &listed);

// The identity, then " - partition table missing" when the drive's first
// sector is gone, then " - Firmware space: 8.0 KB" when the status was read.
std::string card_row_text(const DiskEntry &disk, const DiskStatus &status, const std::vector<DiskEntry> &listed);
