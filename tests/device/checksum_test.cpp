// Check values of the journal CRC and the short-name hashes.
#include "fs/device/checksum.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

struct HashCase {
    const char *input;
    uint32_t length;
    uint32_t crc;
    uint32_t jenkins;
    uint32_t murmur;
};

TEST(Checksum, KnownValues)
{
    // The CRC is not zlib's: 123456789 would give 0xCBF43926 there.
    const HashCase cases[] = {
        {"", 0, 0, 0, 0},
        {"\0", 1, 0xFA60FB57, 0, 0x514E28B7},
        {"a", 1, 0xF9B2971A, 0xCA2E9442, 0x3C2569B2},
        {"hello", 5, 0xF8EF5E54, 0xC8FD181B, 0x248BFA47},
        {"123456789", 9, 0xFC4F2BE9, 0xC66B58C5, 0xB4FEF382},
        {"abc", 3, 0xFAD63FD4, 0xED131F5B, 0xB3DD93FA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(crc32(c.input, c.length), c.crc);
        EXPECT_EQ(jenkins_oaat(c.input, c.length), c.jenkins);
        EXPECT_EQ(murmur3_32(c.input, c.length, 0), c.murmur);
    }
}

TEST(Checksum, HighBytesAreUnsigned)
{
    // A signed read of 0xFF would differ from the value of byte 255.
    const unsigned char high[] = {0xFF, 0x80, 0xC3};
    const unsigned char low[] = {0x7F, 0x00, 0x43};
    EXPECT_NE(crc32(high, 3), crc32(low, 3));
    EXPECT_EQ(crc32(high, 1), 0xFF000000u);
    EXPECT_EQ(jenkins_oaat(high, 1), 0xC7B20F1Du);
    EXPECT_EQ(murmur3_32(high, 1, 0), 0xFD6CF10Du);
}

} // namespace
