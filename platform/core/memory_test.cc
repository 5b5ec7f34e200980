#include "vo/core/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vo;

TEST(Memory, SizeOfAllocatedMem) {
    void* p = malloc(100);
    EXPECT_GE(sizeOfAllocatedMem(p), 100u);
    void* q = realloc(p, 5000);
    EXPECT_GE(sizeOfAllocatedMem(q), 5000u);
    free(q);
    EXPECT_EQ(sizeOfAllocatedMem(nullptr), 0u);
}
