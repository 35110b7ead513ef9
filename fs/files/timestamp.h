// FAT timestamps: the FAT date in the high 16 bits, the FAT time in the low
// 16, as short entries store them (time first on the card). Internal.
#pragma once

#include <cstdint>
#include <ctime>

// Packs a broken-down time: date = (year - 1980) * 512 + month * 32 + day,
// keeping only 7 bits of the year field (so years outside 1980..2107 wrap);
// time = hour * 2048 + minute * 32 + second / 2.
uint32_t fat_timestamp_pack(const struct tm *tm);

// The current time packed, broken down in local time when local is set (the
// volume's FS_MOUNT_LOCALTIME) and in UTC otherwise; 0 when the breakdown
// fails.
uint32_t fat_timestamp(bool local);
