// FAT timestamps: packing a broken-down time, and the clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "fs/files/timestamp.h"
#include "support/environment.h"

namespace {

struct tm make_tm(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

struct TimePackCase {
    int year, month, day, hour, minute, second;
    uint16_t date, time;
};

TEST(FatTimestampPack, DateHighTimeLow)
{
    const TimePackCase cases[] = {
        {2024, 3, 5, 14, 7, 9, 0x5865, 0x70E4},
        {2024, 3, 5, 14, 7, 8, 0x5865, 0x70E4}, // two-second resolution
        {1980, 1, 1, 0, 0, 0, 0x0021, 0x0000},
        {2107, 12, 31, 23, 59, 59, 0xFF9F, 0xBF7D},
        // Only 7 bits of the year survive.
        {2108, 1, 1, 0, 0, 0, 0x0021, 0x0000},
        {1979, 12, 31, 0, 0, 1, 0xFF9F, 0x0000},
        {2000, 2, 29, 12, 30, 0, 0x285D, 0x63C0},
    };
    for (const auto &c : cases) {
        struct tm t = make_tm(c.year, c.month, c.day, c.hour, c.minute, c.second);
        uint32_t ts = fat_timestamp_pack(&t);
        EXPECT_EQ(ts >> 16, c.date) << c.year << "-" << c.month << "-" << c.day;
        EXPECT_EQ(ts & 0xFFFF, c.time) << c.hour << ":" << c.minute << ":" << c.second;
    }
}

// The timestamp of now, broken down the given way, taken twice around the
// call so that a second boundary between them cannot fail the test.
bool matches_clock(uint32_t (*take)(), struct tm *(*breakdown)(const time_t *, struct tm *))
{
    time_t before = time(nullptr);
    uint32_t ts = take();
    time_t after = time(nullptr);
    for (time_t t = before; t <= after; t++) {
        struct tm b {};
        if (breakdown(&t, &b) && fat_timestamp_pack(&b) == ts)
            return true;
    }
    return false;
}

class FatTimestampClock : public ::testing::Test {
protected:
    // A zone five hours east of UTC, so local time and UTC always differ.
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_)
            old_tz_ = tz;
        set_environment("TZ", "HVK-5");
        tzset();
    }
    void TearDown() override
    {
        if (had_tz_)
            set_environment("TZ", old_tz_.c_str());
        else
            set_environment("TZ", nullptr);
        tzset();
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(FatTimestampClock, UtcAndLocalFollowTheirBreakdowns)
{
    EXPECT_TRUE(matches_clock([] { return fat_timestamp(false); }, gmtime_r));
    EXPECT_TRUE(matches_clock([] { return fat_timestamp(true); }, localtime_r));
    EXPECT_FALSE(matches_clock([] { return fat_timestamp(true); }, gmtime_r));
}

} // namespace
