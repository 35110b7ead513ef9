/*
 * Reduces a byte range to 32 bits in three independent ways, one CRC and two hashes. The CRC looks
 * its steps up in a table computed at compile time, and no call leaves state behind. Input is read
 * byte by byte, so neither alignment nor host byte order changes a result.
 */
#include "fs/device/checksum.h"

#include <array>

namespace {

// Table of the reflected CRC driven by 0x04C11DB7 as given, not by its bit
// reversal 0xEDB88320: T[1] = 0x06233697, T[128] = 0x04C11DB7.
constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        // For i = 128, seven shifts bring the single set bit down to 1, and the eighth step turns
        // it into the polynomial.
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0x04C11DB7u : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

// r must lie in 1 to 31: at 0 the right shift would be by 32, which is undefined.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

} // namespace

uint32_t crc32(const void *bytes, uint32_t length)
{
    // The loop would give 0 too, as both inversions cancel.
    if (length == 0)
        return 0;
    const auto *p = static_cast<const uint8_t *>(bytes);
    uint32_t c = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; i++)
        c = (c >> 8) ^ crc_table[(c ^ p[i]) & 0xFF];
    return c ^ 0xFFFFFFFFu;
}

uint32_t jenkins_oaat(const void *bytes, uint32_t length)
{
    const auto *p = static_cast<const uint8_t *>(bytes);
    uint32_t h = 0;
    for (uint32_t i = 0; i < length; i++) {
        h += p[i];
        h += h << 10;
        h ^= h >> 6;
    }
    if (length == 0)
        return 0;
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

uint32_t murmur3_32(const void *bytes, uint32_t length, uint32_t seed)
{
    const auto *p = static_cast<const uint8_t *>(bytes);
    const uint32_t c1 = 0xCC9E2D51u, c2 = 0x1B873593u;
    uint32_t h = seed;
    uint32_t blocks = length / 4;
    for (uint32_t i = 0; i < blocks; i++) {
        const uint8_t *b = p + 4 * i;
        // First byte lowest: 01 02 03 04 gives 0x04030201.
        uint32_t k = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
        h = rotl32(h, 13);
        h = h * 5 + 0xE6546B64u;
    }
    const uint8_t *tail = p + 4 * blocks;
    uint32_t k = 0;
    // Length 7 leaves three bytes after one block; a multiple of 4 leaves h untouched here.
    switch (length & 3) {
    case 3:
        k ^= uint32_t(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k ^= uint32_t(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k ^= tail[0];
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
    }
    // Zero tail bytes do not change k, so only the length separates "a" from "a\0".
    h ^= length;
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}
