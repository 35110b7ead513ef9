// The group the volume tests' cards have: 8 clusters of 512 bytes.
#pragma once

#include <cstdint>

constexpr uint32_t CPG = 8;    // clusters per group
constexpr uint32_t G = 4096;   // bytes per group
