/*
 * Checks that a buffer starts empty and that freeing it clears its fields.
 */
#include <gtest/gtest.h>

#include "common.h"

TEST(Xbuf, AllocAndFreeResetFields)
{
    xbuf xb;
    alloc_xbuf(&xb, 256);
    EXPECT_EQ(xb.size, 256u);
    EXPECT_EQ(xb.len, 0u);
    free_xbuf(&xb);
    EXPECT_EQ(xb.buf, nullptr);
    EXPECT_EQ(xb.size, 0u);
}
