/*
 * Exercises the pool allocator through its calls and by reading the pool's own fields. A pool cuts
 * blocks, rounded up to its quantum, from extents that are listed newest first. The tests follow
 * the `unused` and `lost` bytes of an extent as blocks come and go, and check when it is reset,
 * closed or released. They also cover the boundary marks used to free older blocks, the fail
 * handler and the statistics text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/pool_alloc.h"

namespace {

// The handler gets nothing but a message, so what it saw is kept in these globals. A test that
// counts failures has to zero the counter first.
int failures;
std::string last_fail_msg;
void record_failure(const char *msg)
{
    failures++;
    last_fail_msg = msg;
}

int extent_count(const alloc_pool *pool)
{
    int n = 0;
    for (const pool_extent *e = pool->extent_list; e; e = e->next)
        n++;
    return n;
}

TEST(PoolAlloc, CreateSettlesSizesAndFlags)
{
    // Sizes round up to a multiple of the quantum: 1001 with 8 gives 1008, and 100 with 12 gives
    // 108 without the power-of-two flag. Quantum 1 or POOL_EXACT_SIZES keeps 1001 as it is. A
    // header inside the extent takes its share of the size, so 4096 leaves 4064, and the smallest
    // result here is one quantum.
    struct row {
        size_t size, quantum;
        int flags;
        size_t want_size, want_quantum;
        int want_flags;
    } rows[] = {
        {0, 0, 0, 0x8000, 8, POOL_POW2_QUANTUM},
        {1000, 8, 0, 1000, 8, POOL_POW2_QUANTUM},
        {1001, 8, 0, 1008, 8, POOL_POW2_QUANTUM},
        {100, 12, 0, 108, 12, 0},
        {1001, 1, 0, 1001, 1, POOL_EXACT_SIZES},
        {1001, 8, POOL_EXACT_SIZES, 1001, 8, POOL_EXACT_SIZES},
        {4096, 8, POOL_HEADER_INSIDE, 4064, 8, POOL_HEADER_INSIDE | POOL_HEADER_FIRST | POOL_POW2_QUANTUM},
        {32, 16, POOL_HEADER_INSIDE, 16, 16, POOL_HEADER_INSIDE | POOL_HEADER_FIRST | POOL_POW2_QUANTUM},
    };
    for (const row &r : rows) {
        alloc_pool *pool = pool_create(r.size, r.quantum, nullptr, r.flags);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->extent_size, r.want_size) << r.size << "/" << r.quantum;
        EXPECT_EQ(pool->quantum, r.want_quantum);
        EXPECT_EQ(pool->flags, r.want_flags) << r.size << "/" << r.quantum;
        // Creating a pool allocates no extent; the first pool_alloc does.
        EXPECT_EQ(pool->extent_list, nullptr);
        pool_destroy(pool);
    }
}

TEST(PoolAlloc, LengthsRoundToTheQuantum)
{
    struct row {
        size_t quantum, len, used;
    } rows[] = {
        {8, 1, 8}, {8, 0, 8}, {8, 8, 8}, {8, 9, 16}, {1, 1, 1}, {1, 0, 1}, {12, 13, 24},
    };
    for (const row &r : rows) {
        // 480 is a multiple of 1, 8 and 12, so the extent size itself is not rounded. With a
        // single block, the size less `unused` is exactly what that block took; a zero length
        // still takes one quantum.
        alloc_pool *pool = pool_create(480, r.quantum, nullptr, 0);
        ASSERT_NE(pool_alloc(pool, r.len, "test"), nullptr);
        EXPECT_EQ(pool->extent_size - pool->extent_list->unused, r.used)
            << "quantum " << r.quantum << " len " << r.len;
        pool_destroy(pool);
    }
}

// Blocks never overlap, stay inside their extent and are aligned; writing
// every byte of every block is what AddressSanitizer checks.
TEST(PoolAlloc, ManyBlocksAcrossExtentsAreDistinct)
{
    for (int flags : {0, POOL_HEADER_INSIDE, POOL_ZERO}) {
        alloc_pool *pool = pool_create(1024, 8, nullptr, flags);
        std::vector<std::pair<unsigned char *, size_t>> blocks;
        for (int i = 0; i < 2000; i++) {
            // 37 and 200 share no factor, so the lengths run through every value from 1 to 200
            // once in each 200 steps.
            size_t len = 1 + (i * 37) % 200;
            auto *p = (unsigned char *)pool_alloc(pool, len, "test");
            ASSERT_NE(p, nullptr);
            EXPECT_EQ((uintptr_t)p % 8, 0u);
            if (flags & POOL_ZERO) {
                for (size_t j = 0; j < len; j++)
                    ASSERT_EQ(p[j], 0);
            }
            // Each block gets its own byte value, repeating after 256 blocks, and nothing is
            // compared until all are written. A block that overlapped a neighbour would then show
            // the wrong value.
            memset(p, i & 0xff, len);
            blocks.emplace_back(p, len);
        }
        for (size_t i = 0; i < blocks.size(); i++) {
            for (size_t j = 0; j < blocks[i].second; j++)
                ASSERT_EQ(blocks[i].first[j], (unsigned char)(i & 0xff)) << "block " << i;
        }
        // Rounded to 8, the lengths average 104 bytes, or 208000 for 2000 blocks, so extents of at
        // most 1024 bytes number more than 200.
        EXPECT_GT(pool->extents_created, 100);
        EXPECT_EQ(pool->alloc_count, 2000.0);
        pool_destroy(pool);
    }
}

TEST(PoolAlloc, OversizedRequestCallsTheFailHandler)
{
    failures = 0;
    alloc_pool *pool = pool_create(256, 8, record_failure, 0);
    EXPECT_EQ(pool_alloc(pool, 257, "big block"), nullptr);
    // Rounding this length up to the quantum would wrap around to a tiny number, so it has to be
    // refused and not served as a small block.
    EXPECT_EQ(pool_alloc(pool, (size_t)-1, "huge block"), nullptr);
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(last_fail_msg, "huge block");
    EXPECT_NE(pool_alloc(pool, 256, "exact fit"), nullptr);
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(pool_alloc(nullptr, 8, "no pool"), nullptr);
    pool_destroy(pool);
}

TEST(PoolAlloc, FreeReusesTheLatestBlockAndReleasesEmptyExtents)
{
    alloc_pool *pool = pool_create(64, 8, nullptr, POOL_ZERO);
    char *a = (char *)pool_alloc(pool, 16, "a");
    char *b = (char *)pool_alloc(pool, 16, "b");
    memset(b, 'x', 16);
    pool_free(pool, 16, b); // the most recent block goes back to `unused`
    // 64 less two blocks of 16 leaves 32, and the returned block makes it 48.
    EXPECT_EQ(pool->extent_list->unused, 48u);
    char *b2 = (char *)pool_alloc(pool, 16, "b2");
    EXPECT_EQ(b2, b);
    EXPECT_EQ(b2[0], 0); // zeroed when given back
    pool_free(pool, 16, a); // not the latest: lost
    EXPECT_EQ(pool->extent_list->lost, 16u);
    // The 32 unused, the 16 lost and these 16 add up to the whole 64 bytes, which triggers the
    // reset.
    pool_free(pool, 16, b2); // now all free: reset
    EXPECT_EQ(pool->extent_list->unused, 64u);
    EXPECT_EQ(pool->extent_list->lost, 0u);

    // An older extent that becomes entirely free is released.
    char *old1 = (char *)pool_alloc(pool, 32, "old1");
    char *old2 = (char *)pool_alloc(pool, 32, "old2");
    pool_alloc(pool, 8, "new"); // opens a second extent
    ASSERT_EQ(extent_count(pool), 2);
    pool_free(pool, 32, old1);
    EXPECT_EQ(extent_count(pool), 2);
    // Both halves are now free. The extent is no longer the newest, so it is released where the
    // newest one would be reset.
    pool_free(pool, 32, old2);
    EXPECT_EQ(extent_count(pool), 1);
    EXPECT_EQ(pool->extents_freed, 1);
    // The five frees are b, a, b2, old1 and old2.
    EXPECT_EQ(pool->free_count, 5.0);
    pool_destroy(pool);
}

TEST(PoolAlloc, FreeWithNullAddressClosesTheNewestExtent)
{
    alloc_pool *pool = pool_create(128, 8, nullptr, 0);
    pool_free(pool, 0, nullptr); // no extent yet: nothing to do
    pool_alloc(pool, 8, "a");
    // The 120 bytes left after one block of 8 move from `unused` to `lost`, so the next allocation
    // has to open a new extent.
    pool_free(pool, 0, nullptr);
    EXPECT_EQ(pool->extent_list->unused, 0u);
    EXPECT_EQ(pool->extent_list->lost, 120u);
    pool_alloc(pool, 8, "b");
    EXPECT_EQ(extent_count(pool), 2);
    pool_free(pool, 0, nullptr);
    // Closing an extent that is already closed must not count its bytes as lost twice.
    pool_free(pool, 0, nullptr);
    EXPECT_EQ(pool->extent_list->lost, 120u);
    pool_destroy(pool);
}

TEST(PoolAlloc, BoundaryWithTooLittleRoomStartsANewExtent)
{
    alloc_pool *pool = pool_create(8192, 4, nullptr, 0);
    EXPECT_EQ(pool_boundary(pool, 8), nullptr);
    // 8092 is a multiple of 4, so exactly 100 bytes stay free; a quantum of 8 would round it to
    // 8096 and leave 96.
    pool_alloc(pool, 8192 - 100, "fill");
    pool_extent *first = pool->extent_list;
    ASSERT_EQ(first->unused, 100u);
    // Only 100 bytes remain for the 8192 asked for, so the extent is closed and the mark falls on
    // its base.
    void *mark = pool_boundary(pool, 8192);
    EXPECT_EQ(mark, first->base);
    EXPECT_EQ(first->unused, 0u);
    EXPECT_EQ(first->lost, 100u);
    pool_alloc(pool, 8, "after");
    EXPECT_EQ(extent_count(pool), 2);
    EXPECT_NE(pool->extent_list, first);
    pool_free_old(pool, mark); // the closed extent held only older blocks
    EXPECT_EQ(extent_count(pool), 1);
    EXPECT_NE(pool->extent_list, first);
    pool_destroy(pool);
}

TEST(PoolAlloc, FreeOldKeepsAnExtentANewerListStillUses)
{
    alloc_pool *pool = pool_create(1024, 8, nullptr, 0);
    pool_alloc(pool, 1000, "oldest"); // extent 1
    // The 24 bytes left in extent 1 cannot hold 512, so this block opens extent 2. The mark and
    // the newer block then fall in that same extent.
    pool_alloc(pool, 512, "old list"); // extent 2
    void *mark = pool_boundary(pool, 8);
    char *newer = (char *)pool_alloc(pool, 64, "new list");
    ASSERT_EQ(extent_count(pool), 2);
    pool_free_old(pool, mark);
    ASSERT_EQ(extent_count(pool), 1);
    memset(newer, 1, 64); // still valid memory
    pool_destroy(pool);
}

TEST(PoolAlloc, FreeOldWithNothingAfterResetsTheNewestExtent)
{
    alloc_pool *pool = pool_create(1024, 8, nullptr, POOL_ZERO);
    pool_alloc(pool, 1000, "oldest");
    char *blk = (char *)pool_alloc(pool, 512, "old list");
    memset(blk, 'x', 512);
    void *mark = pool_boundary(pool, 8);
    // Nothing was allocated after the mark, so both extents hold only older blocks. The first is
    // freed, while the newest is kept and reset, which is why `blk` may still be read and shows
    // zeros.
    pool_free_old(pool, mark);
    ASSERT_EQ(extent_count(pool), 1);
    EXPECT_EQ(pool->extent_list->unused, 1024u);
    EXPECT_EQ(blk[0], 0);
    EXPECT_EQ(pool->extents_freed, 1);

    // A fresh extent's boundary is its top end and is still found.
    mark = pool_boundary(pool, 8);
    pool_alloc(pool, 8, "x");
    // No block is older than this mark, so the 8 bytes stay in use and 1024 less 8 remains.
    pool_free_old(pool, mark);
    EXPECT_EQ(extent_count(pool), 1);
    EXPECT_EQ(pool->extent_list->unused, 1016u);

    int dummy;
    pool_free_old(pool, &dummy); // in no extent: ignored
    pool_free_old(pool, nullptr);
    pool_free_old(nullptr, mark);
    EXPECT_EQ(extent_count(pool), 1);
    pool_destroy(pool);
}

TEST(PoolAlloc, StatsListTotalsAndExtents)
{
    alloc_pool *pool = pool_create(64, 8, nullptr, 0);
    // 20 rounds to 24 and 60 to 64, together the 88 bytes reported. The 40 bytes left in the first
    // extent cannot take the second block, so the list shows the full newer extent before the one
    // with 40 unused.
    pool_alloc(pool, 20, "a");
    pool_alloc(pool, 60, "b");
    char path[] = "/tmp/pool_stats_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pool_stats(pool, fd, 0), 0);
    char buf[1024];
    // Reads from offset 0 whatever the current file position is, which the writes have moved to
    // the end.
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    ASSERT_GT(n, 0);
    buf[n] = '\0';
    EXPECT_STREQ(buf,
                 "  Extent size:                 64\n"
                 "  Alloc quantum:                8\n"
                 "  Extents created:              2\n"
                 "  Extents freed:                0\n"
                 "  Alloc count:                  2\n"
                 "  Free Count:                   0\n"
                 "  Bytes allocated:             88\n"
                 "  Bytes freed:                  0\n"
                 "\n"
                 "             0      0\n"
                 "            40      0\n");
    close(fd);
    unlink(path);
    EXPECT_EQ(pool_stats(pool, -1, 1), -1);
    EXPECT_EQ(pool_stats(nullptr, -1, 0), 0);
    pool_destroy(pool);
}

} // namespace
