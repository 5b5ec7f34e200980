/*
 * Tests the order in which ids are handed out, refusal of taken or outside ids, and ranges at the
 * limits of 32 bits.
 */
#include "vo/core/allocator.h"

#include <gtest/gtest.h>

using namespace vo;

TEST(Allocator, SmallestFreeAndExhaustion) {
    Allocator a(10, 13);
    EXPECT_EQ(a.freeCount(), 4u);
    EXPECT_EQ(a.smallest(), 0xffffffffu);
    EXPECT_EQ(a.allocate(), 10u);
    EXPECT_TRUE(a.allocate(12));
    // 12 was taken by name, so the search gives 11 and then steps over 12 to 13.
    EXPECT_EQ(a.allocate(), 11u);
    EXPECT_EQ(a.allocate(), 13u);
    EXPECT_EQ(a.allocate(), 0xffffffffu);  // full
    EXPECT_EQ(a.freeCount(), 0u);
    EXPECT_TRUE(a.free(11));
    EXPECT_FALSE(a.free(11));
    // Freeing 11 moved the search start back, so it is found again although 13 was the last id
    // given.
    EXPECT_EQ(a.allocate(), 11u);
    EXPECT_EQ(a.smallest(), 10u);
    EXPECT_EQ(a.largest(), 13u);
    std::vector<u32> ids(a.begin(), a.end());
    EXPECT_EQ(ids, (std::vector<u32>{10, 11, 12, 13}));
    a.clear();
    EXPECT_EQ(a.allocate(), 10u);
}

TEST(Allocator, TakenAndOutOfRange) {
    Allocator a(1, 100);
    EXPECT_TRUE(a.allocate(50));
    EXPECT_FALSE(a.allocate(50));  // taken
    EXPECT_FALSE(a.allocate(0));   // below
    EXPECT_FALSE(a.allocate(101)); // above
    EXPECT_EQ(a.size(), 1u);
    EXPECT_TRUE(a.isAllocated(50));
    EXPECT_FALSE(a.free(101));
    EXPECT_EQ(a.freeCount(), 99u);
}

TEST(Allocator, RangeToTheTop) {
    Allocator a(0xfffffffd, 0xfffffffe);
    EXPECT_EQ(a.allocate(), 0xfffffffdu);
    EXPECT_EQ(a.allocate(), 0xfffffffeu);
    EXPECT_EQ(a.allocate(), 0xffffffffu);
    Allocator whole(0, 0xffffffff);
    // The full range has 2^32 ids, one more than 32 bits can count.
    EXPECT_EQ(whole.freeCount(), 0x100000000ull);
    // With first above last the range is empty, not wrapped around.
    Allocator none(5, 4);
    EXPECT_EQ(none.allocate(), 0xffffffffu);
    EXPECT_EQ(none.freeCount(), 0u);
}

