// Sizes the tests spell out images and transfers in.
#pragma once

#include <cstdint>

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// mtools reads FAT32 only from 65525 clusters on: 64 MiB of 512-byte
// clusters is the smallest card it lists and copies from.
constexpr uint64_t MTOOLS_CARD_BYTES = 64 * MiB;
