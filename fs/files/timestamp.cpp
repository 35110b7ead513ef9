#include "fs/files/timestamp.h"

uint32_t fat_timestamp_pack(const struct tm *tm)
{
    // The year field has 7 bits; it wraps modulo 128 rather than running
    // into the month bits.
    uint32_t year = static_cast<uint32_t>(tm->tm_year - 80) & 0x7F;
    uint32_t month = static_cast<uint32_t>(tm->tm_mon + 1);
    uint32_t date = year * 512 + month * 32 + static_cast<uint32_t>(tm->tm_mday);
    uint32_t time = static_cast<uint32_t>(tm->tm_hour) * 2048 + static_cast<uint32_t>(tm->tm_min) * 32 +
                    static_cast<uint32_t>(tm->tm_sec) / 2;
    return (date & 0xFFFF) << 16 | (time & 0xFFFF);
}

uint32_t fat_timestamp(bool local)
{
    // The full time_t is broken down, so the clock keeps working past 2038;
    // only the 7-bit year field limits the range.
    time_t now = time(nullptr);
    struct tm broken {};
    struct tm *ok = local ? localtime_r(&now, &broken) : gmtime_r(&now, &broken);
    return ok ? fat_timestamp_pack(&broken) : 0;
}
