// The pool of parked records: slot order, lookup by key, eviction of the
// oldest, trimming and closing everything, with a hook that records what it
// evicted.
#include "fs/files/file_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Each payload carries a tag; the hook records the tags it evicts.
std::vector<uint32_t> evicted;

// Reads the tag out of the payload itself, so the hook has to run while the evicted record's bytes
// are still in the slot.
void record_eviction(fs_file_slot *slot)
{
    uint32_t tag;
    memcpy(&tag, file_pool_payload(slot), sizeof tag);
    evicted.push_back(tag);
}

struct Pool {
    fs_file_pool pool;
    // The list of evicted tags is shared by all tests, so it is emptied here; two pools alive at
    // once would mix their evictions in it.
    explicit Pool(uint32_t count)
    {
        evicted.clear();
        file_pool_init(&pool);
        EXPECT_TRUE(file_pool_setup(&pool, sizeof(uint32_t), count, record_eviction));
    }
    ~Pool() { file_pool_destroy(&pool); }
    // Takes a slot, tags it and parks it under (tag, tag + 1).
    fs_file_slot *park(uint32_t tag)
    {
        // On a full pool this call evicts a record, and the hook runs before the new tag is copied
        // in.
        fs_file_slot *slot = file_pool_take(&pool);
        EXPECT_NE(slot, nullptr);
        memcpy(file_pool_payload(slot), &tag, sizeof tag);
        // The slot counts as used only from here on. The second key word differs from the first,
        // so a lookup can miss on it alone.
        file_pool_park(&pool, slot, tag, tag + 1);
        return slot;
    }
};

TEST(FilePool, SetupRefusesEmptyPayloadOrCount)
{
    fs_file_pool pool;
    file_pool_init(&pool);
    EXPECT_FALSE(file_pool_ready(&pool));
    // A refused setup leaves the pool not ready but still usable: the same object is set up
    // successfully below.
    EXPECT_FALSE(file_pool_setup(&pool, 0, 4, record_eviction));
    EXPECT_FALSE(file_pool_setup(&pool, 8, 0, record_eviction));
    EXPECT_FALSE(file_pool_ready(&pool));
    ASSERT_TRUE(file_pool_setup(&pool, 8, 4, record_eviction));
    EXPECT_TRUE(file_pool_ready(&pool));
    EXPECT_EQ(pool.free_count, 4u);
    file_pool_destroy(&pool);
    EXPECT_FALSE(file_pool_ready(&pool));
}

TEST(FilePool, FreeSlotsComeInStorageOrderThenFirstFreedFirst)
{
    Pool p(4);
    fs_file_slot *a = p.park(1);
    fs_file_slot *b = p.park(2);
    fs_file_slot *c = p.park(3);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c) << "slots are handed out in storage order";
    EXPECT_EQ(p.pool.free_count, 1u);
    // Freed slots join the end of the line and are taken from its front. After these two releases
    // the line is fourth slot, b, a, which is the order the next three parks get them in.
    file_pool_release(&p.pool, b);
    file_pool_release(&p.pool, a);
    EXPECT_EQ(evicted, (std::vector<uint32_t>{2, 1}));
    // The never-used fourth slot was freed before b and a.
    fs_file_slot *d = p.park(4);
    EXPECT_GT(d, c);
    EXPECT_EQ(p.park(5), b) << "b was freed before a";
    EXPECT_EQ(p.park(6), a);
}

TEST(FilePool, FindReturnsTheMostRecentlyParkedMatch)
{
    Pool p(4);
    fs_file_slot *older = p.park(7);
    fs_file_slot *other = p.park(8);
    fs_file_slot *newer = p.park(7);
    // Parking under a key already in use replaces nothing: both records for (7, 8) stay, and the
    // older one shows again once the newer is released.
    EXPECT_EQ(file_pool_find(&p.pool, 7, 8), newer);
    EXPECT_EQ(file_pool_find(&p.pool, 8, 9), other);
    EXPECT_EQ(file_pool_find(&p.pool, 7, 9), nullptr) << "both key words must match";
    file_pool_release(&p.pool, newer);
    EXPECT_EQ(file_pool_find(&p.pool, 7, 8), older);
}

TEST(FilePool, TakeOnAFullPoolEvictsTheOldest)
{
    Pool p(3);
    p.park(1);
    p.park(2);
    p.park(3);
    EXPECT_TRUE(evicted.empty());
    p.park(4);
    EXPECT_EQ(evicted, (std::vector<uint32_t>{1}));
    EXPECT_EQ(file_pool_find(&p.pool, 1, 2), nullptr);
    EXPECT_NE(file_pool_find(&p.pool, 2, 3), nullptr);
}

TEST(FilePool, ReleasingAFreeSlotDoesNothing)
{
    Pool p(2);
    fs_file_slot *free_slot = file_pool_take(&p.pool); // not parked: still free
    // Were the slot treated as parked, the hook would record a tag nobody wrote and the free count
    // would go wrong.
    file_pool_release(&p.pool, free_slot);
    EXPECT_TRUE(evicted.empty());
    EXPECT_EQ(p.pool.free_count, 2u);
}

TEST(FilePool, TrimAndCloseAllEvictOldestFirst)
{
    struct Case {
        // The number of slots that should be free afterwards, not the number to evict. With 4 of 5
        // parked, one is free already: 2 evicts one record, 4 evicts three, and 100 stops when all
        // four are gone.
        uint32_t trim_to;
        std::vector<uint32_t> evicted;
    };
    const Case cases[] = {
        {0, {}}, {1, {}}, {2, {1}}, {4, {1, 2, 3}}, {100, {1, 2, 3, 4}},
    };
    for (const Case &c : cases) {
        Pool p(5);
        for (uint32_t tag = 1; tag <= 4; tag++)
            p.park(tag);
        file_pool_trim(&p.pool, c.trim_to);
        EXPECT_EQ(evicted, c.evicted) << "trim to " << c.trim_to;
        file_pool_close_all(&p.pool);
        // The list still holds what the trim evicted, so this shows that each record reaches the
        // hook exactly once over both calls.
        EXPECT_EQ(evicted, (std::vector<uint32_t>{1, 2, 3, 4})) << "close all after trim to " << c.trim_to;
        EXPECT_EQ(p.pool.free_count, 5u);
    }
}

} // namespace
