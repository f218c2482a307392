#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "util/hashtable.h"

namespace {

TEST(Hashtable, SizeRoundsUpToAPowerOfTwoOfAtLeastSixteen)
{
    const int rows[][2] = {{0, 16}, {1, 16}, {16, 16}, {17, 32}, {512, 512}, {1000, 1024}, {-5, 16}};
    for (const auto &r : rows) {
        for (int key64 : {0, 1}) {
            hashtable *tbl = hashtable_create(r[0], key64);
            EXPECT_EQ(tbl->slot_count, r[1]) << "requested " << r[0];
            EXPECT_EQ(tbl->used_count, 0);
            EXPECT_EQ(tbl->wide_keys, key64);
            hashtable_destroy(tbl);
        }
    }
}

TEST(Hashtable, GrowsOnlyPastThreeQuartersFull)
{
    hashtable *tbl = hashtable_create(16, 0);
    for (int k = 1; k <= 13; k++)
        ASSERT_NE(hashtable_find(tbl, k, 1), nullptr);
    EXPECT_EQ(tbl->used_count, 13);
    EXPECT_EQ(tbl->slot_count, 16);
    // A non-allocating lookup never grows the table.
    EXPECT_NE(hashtable_find(tbl, 5, 0), nullptr);
    EXPECT_EQ(tbl->slot_count, 16);
    // The next allocating lookup doubles it, even for a present key.
    auto *n = (ht_int32_node *)hashtable_find(tbl, 5, 1);
    EXPECT_EQ(n->key, 5);
    EXPECT_EQ(tbl->slot_count, 32);
    EXPECT_EQ(tbl->used_count, 13);
    hashtable_destroy(tbl);
}

// Values survive many doublings, absent keys stay absent, and a second
// allocating lookup of a key returns the same entry rather than a new one.
TEST(Hashtable, ManyKeysKeepTheirValuesAcrossGrowth)
{
    for (int key64 : {0, 1}) {
        hashtable *tbl = hashtable_create(16, key64);
        const int n = 20000;
        // An odd multiplier is a bijection, so the keys are distinct and non-zero.
        auto key_of = [&](int i) -> int64 {
            uint32 k = (uint32)(i + 1) * 2654435761u;
            return key64 ? (int64)k << 31 : (int32)k;
        };
        for (int i = 0; i < n; i++) {
            void *node = hashtable_find(tbl, key_of(i), 1);
            ASSERT_NE(node, nullptr);
            ASSERT_EQ(*(void **)node, nullptr);
            *(void **)node = (void *)(intptr_t)(i + 1);
        }
        EXPECT_EQ(tbl->used_count, n);
        EXPECT_EQ(tbl->slot_count, 32768);
        for (int i = 0; i < n; i++) {
            void *node = hashtable_find(tbl, key_of(i), 0);
            ASSERT_NE(node, nullptr);
            ASSERT_EQ((intptr_t) * (void **)node, i + 1);
        }
        for (int i = 0; i < n; i++)
            hashtable_find(tbl, key_of(i), 1);
        EXPECT_EQ(tbl->used_count, n);
        EXPECT_EQ(hashtable_find(tbl, key_of(n), 0), nullptr);
        hashtable_destroy(tbl);
    }
}

TEST(Hashtable, WideKeysDifferingOnlyInTheHighHalfAreDistinct)
{
    hashtable *tbl = hashtable_create(16, 1);
    int64 a = 42, b = 42 + (1LL << 32);
    *(void **)hashtable_find(tbl, a, 1) = (void *)1;
    *(void **)hashtable_find(tbl, b, 1) = (void *)2;
    EXPECT_EQ(*(void **)hashtable_find(tbl, a, 0), (void *)1);
    EXPECT_EQ(*(void **)hashtable_find(tbl, b, 0), (void *)2);
    EXPECT_EQ(tbl->used_count, 2);
    hashtable_destroy(tbl);
}

TEST(HashtableDeathTest, ZeroKeyEndsTheRun)
{
    hashtable *tbl = hashtable_create(16, 0);
    EXPECT_EXIT(hashtable_find(tbl, 0, 1), testing::ExitedWithCode(13), "illegal key supplied");
    // For 32-bit tables only the low half of the key counts.
    EXPECT_EXIT(hashtable_find(tbl, 1LL << 32, 0), testing::ExitedWithCode(13), "illegal key");
    hashtable_destroy(tbl);
}

} // namespace
