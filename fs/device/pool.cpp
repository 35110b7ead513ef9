#include "fs/device/pool.h"

#include <atomic>

namespace {

alignas(64) uint8_t pool_blocks[POOL_BLOCK_COUNT][POOL_BLOCK_SIZE];
std::atomic<uint8_t> pool_in_use[POOL_BLOCK_COUNT];
std::atomic<uint32_t> pool_next{0};

} // namespace

void *pool_realloc(void *p, size_t size)
{
    if (size == 0 || size > POOL_BLOCK_SIZE)
        return nullptr;
    if (p)
        return p; // every block already has the largest size: growth never moves data
    for (uint32_t probe = 0; probe < POOL_BLOCK_COUNT; probe++) {
        uint32_t i = pool_next.fetch_add(1) & (POOL_BLOCK_COUNT - 1);
        if (pool_in_use[i].exchange(1) == 0)
            return pool_blocks[i];
    }
    return nullptr;
}

void pool_free(void *p)
{
    uintptr_t base = reinterpret_cast<uintptr_t>(&pool_blocks[0][0]);
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    // A pointer outside the block area is a caller's bug; ignoring it keeps
    // the flags of other blocks intact.
    if (at < base)
        return;
    uintptr_t index = (at - base) / POOL_BLOCK_SIZE;
    if (index >= POOL_BLOCK_COUNT)
        return;
    pool_in_use[index].exchange(0);
}
