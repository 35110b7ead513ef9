// The group list: how its capacity grows, one scratch-pool block up to 2048
// entries and the heap beyond, up to the most groups a file can have.
#include "fs/files/group_list.h"

#include <gtest/gtest.h>

namespace {

TEST(GroupList, PushGrowsToThePowerOfTwoOfTwiceTheCount)
{
    group_list list;
    // Capacity seen right after each push; growth happens only when full.
    struct Step {
        uint32_t pushes;
        uint32_t capacity;
    };
    const Step steps[] = {{1, 8},       {8, 8},       {9, 16},      {16, 16},    {17, 32},
                          {33, 64},     {1025, 2048}, {2048, 2048}, {2049, 4096}, {9000, 16384}};
    uint32_t pushed = 0;
    for (const Step &s : steps) {
        while (pushed < s.pushes) {
            ASSERT_EQ(group_list_push(&list, 100 + pushed), FS_SUCCESS) << "push " << pushed + 1;
            pushed++;
        }
        EXPECT_EQ(list.capacity, s.capacity) << "after " << s.pushes << " pushes";
        EXPECT_EQ(list.count, s.pushes);
    }
    for (uint32_t i = 0; i < list.count; i++)
        ASSERT_EQ(list.items[i], 100 + i) << "entry " << i << " kept its place through the growth";
    group_list_clear(&list);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.capacity, 0u);
}

TEST(GroupList, ReserveRaisesToAPowerOfTwoAndNeverLowers)
{
    struct Case {
        uint32_t before; // capacity reached by an earlier reserve; 0: none
        uint32_t n;
        fs_result result;
        uint32_t capacity;
    };
    const Case cases[] = {
        {0, 0, FS_SUCCESS, 8},        {0, 3, FS_SUCCESS, 4},     {0, 9, FS_SUCCESS, 16},
        {0, 2048, FS_SUCCESS, 2048},  {0, 2049, FS_SUCCESS, 4096}, {64, 5, FS_SUCCESS, 64},
        {64, 65, FS_SUCCESS, 128},    {512, 4096, FS_SUCCESS, 4096},
        {0, GROUP_LIST_MAX, FS_SUCCESS, GROUP_LIST_MAX}, {8, GROUP_LIST_MAX + 1, FS_NOMEM, 8},
    };
    for (const Case &c : cases) {
        group_list list;
        if (c.before) {
            ASSERT_EQ(group_list_reserve(&list, c.before), FS_SUCCESS);
        }
        EXPECT_EQ(group_list_reserve(&list, c.n), c.result) << "reserve " << c.n << " after " << c.before;
        EXPECT_EQ(list.capacity, c.capacity) << "reserve " << c.n << " after " << c.before;
        group_list_clear(&list);
    }
}

TEST(GroupList, ClearGivesTheBlockBack)
{
    // The pool has 512 blocks: far more lists than that come and go only if
    // each clear returns its block.
    for (int round = 0; round < 2000; round++) {
        group_list list;
        ASSERT_EQ(group_list_push(&list, 7), FS_SUCCESS) << "round " << round;
        group_list_clear(&list);
    }
    // A list that went to the heap gives that back too (the sanitizer build
    // would report a leak or a wrong free).
    group_list list;
    ASSERT_EQ(group_list_reserve(&list, 3000), FS_SUCCESS);
    group_list_clear(&list);
}

} // namespace
