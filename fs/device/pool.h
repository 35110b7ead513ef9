// The scratch block pool: 512 static blocks of 8192 bytes behind the
// library's small growable arrays. Lock-free. Internal.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t POOL_BLOCK_SIZE = 8192;
constexpr uint32_t POOL_BLOCK_COUNT = 512;

// Null for size 0 or above POOL_BLOCK_SIZE, or when every block is taken.
// A block passed in is returned as it is: it already holds the largest size.
void *pool_realloc(void *p, size_t size);
void pool_free(void *p);
