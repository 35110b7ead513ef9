// The scratch block pool: sizes, exhaustion and reuse.
#include "fs/device/pool.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace {

// POOL_BLOCK_SIZE is the largest size granted: zero bytes or one byte more gives null. Growing
// from 8 bytes to the full block returns the same pointer, so callers holding p need not update
// it.
TEST(Pool, SizesUpToOneBlockNeverMoveTheData)
{
    EXPECT_EQ(pool_realloc(nullptr, 0), nullptr);
    EXPECT_EQ(pool_realloc(nullptr, POOL_BLOCK_SIZE + 1), nullptr);
    void *p = pool_realloc(nullptr, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool_realloc(p, POOL_BLOCK_SIZE), p);
    EXPECT_EQ(pool_realloc(p, POOL_BLOCK_SIZE + 1), nullptr);
    // The failed growth left p handed out: it is still writable and ours.
    memset(p, 0xAB, POOL_BLOCK_SIZE);
    pool_free(p);
}

TEST(Pool, ExhaustionAndReuse)
{
    std::vector<void *> blocks;
    for (uint32_t i = 0; i < POOL_BLOCK_COUNT; i++) {
        void *p = pool_realloc(nullptr, 16);
        ASSERT_NE(p, nullptr) << "block " << i;
        blocks.push_back(p);
    }
    // A set keeps one copy of equal pointers, so its size reaches POOL_BLOCK_COUNT only if no
    // block was handed out twice.
    EXPECT_EQ(std::set<void *>(blocks.begin(), blocks.end()).size(), POOL_BLOCK_COUNT);
    EXPECT_EQ(pool_realloc(nullptr, 16), nullptr);

    void *freed = blocks[137];
    pool_free(freed);
    void *again = pool_realloc(nullptr, 16);
    EXPECT_EQ(again, freed); // the only free block
    EXPECT_EQ(pool_realloc(nullptr, 16), nullptr);
    for (void *p : blocks)
        pool_free(p);
}

TEST(Pool, ConcurrentCallersNeverShareABlock)
{
    // All 400 blocks are held at once, so the pool needs at least that many free when this test
    // starts.
    constexpr int threads = 4, per_thread = 100;
    std::vector<std::vector<void *>> got(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            // Each worker appends only to its own got[t], and the outer vector is sized
            // beforehand, so the pool is the only state the threads contend for.
            for (int i = 0; i < per_thread; i++)
                got[t].push_back(pool_realloc(nullptr, 64));
        });
    for (auto &w : workers)
        w.join();
    std::set<void *> all;
    for (auto &v : got)
        for (void *p : v) {
            ASSERT_NE(p, nullptr);
            all.insert(p);
        }
    EXPECT_EQ(all.size(), size_t(threads * per_thread));
    for (void *p : all)
        pool_free(p);
}

} // namespace
