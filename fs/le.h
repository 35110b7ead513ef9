// Little-endian field access for on-disk structures. Internal.
#pragma once
#include <cstdint>

// Builds and splits integers byte by byte, lowest first, so neither the host's byte order nor the
// pointer's alignment matters.
inline uint16_t le16_get(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t le32_get(const uint8_t *p)
{
    // Widened before shifting: a promoted int cannot hold 0x80 << 24.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t le64_get(const uint8_t *p) { return uint64_t(le32_get(p)) | uint64_t(le32_get(p + 4)) << 32; }
inline void le16_put(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void le32_put(uint8_t *p, uint32_t v)
{
    // 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
inline void le64_put(uint8_t *p, uint64_t v)
{
    le32_put(p, uint32_t(v));
    le32_put(p + 4, uint32_t(v >> 32));
}
