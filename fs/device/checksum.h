// Checksums and hashes. crc32 guards the journal record on the card; the two
// string hashes make hashed short names. Internal.
#pragma once
#include <cstdint>

// Reflected CRC whose table is built from 0x04C11DB7 itself (not the
// reversed polynomial of zlib's CRC-32): records on cards carry exactly this.
uint32_t crc32(const void *bytes, uint32_t length);
uint32_t jenkins_oaat(const void *bytes, uint32_t length);
uint32_t murmur3_32(const void *bytes, uint32_t length, uint32_t seed);
