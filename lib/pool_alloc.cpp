// Extent allocator with bulk release. Owns the extents and their accounting;
// what the blocks hold is the caller's business.
#include "lib/pool_alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Hands out blocks from large extents kept in a linked list, carving only from the head extent and
// adding a new head when it runs short. Each extent counts its unused and lost bytes, and the rest
// of its size is still in use; freeing relies on that to tell when an extent is empty. Callers
// pass the length again when freeing, since blocks carry no header. The slot checked here sits in
// front of the data when header and data share one heap block.
static_assert(sizeof(pool_extent) <= POOL_EXTENT_HEADER, "extent header must fit its slot");

namespace {

size_t round_len(const alloc_pool *pool, size_t len)
{
    // A zero length still takes a full quantum, so two such blocks get different addresses.
    if (len == 0)
        return pool->quantum;
    if (pool->flags & POOL_EXACT_SIZES)
        return len;
    size_t q = pool->quantum;
    // The mask needs q to be a power of two: 13 with q = 8 gives 20 & ~7 = 16. The division below
    // serves other quanta: 13 with q = 12 gives 24.
    if (pool->flags & POOL_POW2_QUANTUM)
        return (len + q - 1) & ~(q - 1);
    return (len + q - 1) / q * q;
}

bool all_free(const alloc_pool *pool, const pool_extent *ext)
{
    return ext->unused + ext->lost >= pool->extent_size;
}

void reset_extent(alloc_pool *pool, pool_extent *ext)
{
    ext->unused = pool->extent_size;
    ext->lost = 0;
    if (pool->flags & POOL_ZERO)
        memset(ext->base, 0, pool->extent_size);
}

void free_extent(alloc_pool *pool, pool_extent *ext)
{
    // With the header in front, base points into the same heap block as ext, so freeing ext
    // releases both.
    if (!(pool->flags & POOL_HEADER_FIRST))
        free(ext->base);
    free(ext);
    pool->extents_freed++;
}

void free_extent_chain(alloc_pool *pool, pool_extent *ext)
{
    while (ext) {
        pool_extent *next = ext->next;
        free_extent(pool, ext);
        ext = next;
    }
}

pool_extent *new_extent(alloc_pool *pool)
{
    size_t size = pool->extent_size;
    bool zero = pool->flags & POOL_ZERO;
    pool_extent *ext;
    if (pool->flags & POOL_HEADER_FIRST) {
        size_t total = POOL_EXTENT_HEADER + size;
        char *block = (char *)(zero ? calloc(1, total) : malloc(total));
        if (!block)
            return nullptr;
        ext = (pool_extent *)block;
        ext->base = block + POOL_EXTENT_HEADER;
    } else {
        ext = (pool_extent *)malloc(sizeof(pool_extent));
        if (!ext)
            return nullptr;
        ext->base = (char *)(zero ? calloc(1, size) : malloc(size));
        if (!ext->base) {
            free(ext);
            return nullptr;
        }
    }
    ext->unused = size;
    ext->lost = 0;
    ext->next = pool->extent_list;
    pool->extent_list = ext;
    pool->extents_created++;
    return ext;
}

// The extent whose memory holds `addr`; the end point counts as inside so
// that a boundary taken at a fresh extent's top is found. `prev` gets the
// extent before it in the list.
pool_extent *find_extent(alloc_pool *pool, const char *addr, pool_extent **prev)
{
    *prev = nullptr;
    for (pool_extent *ext = pool->extent_list; ext; *prev = ext, ext = ext->next) {
        if (addr >= ext->base && addr <= ext->base + pool->extent_size)
            return ext;
    }
    return nullptr;
}

} // namespace

alloc_pool *pool_create(size_t size, size_t quantum, void (*bomb)(const char *), int flags)
{
    alloc_pool *pool = (alloc_pool *)calloc(1, sizeof(alloc_pool));
    if (!pool)
        return nullptr;
    if (!size)
        size = POOL_DEF_EXTENT;
    if (!quantum)
        quantum = POOL_DEF_QUANTUM;
    if (flags & POOL_HEADER_INSIDE) {
        flags |= POOL_HEADER_FIRST;
        // The header comes out of the requested size, so 0x8000 leaves 32736 bytes for data; a
        // size that cannot hold more than the header falls back to one quantum.
        size = size > POOL_EXTENT_HEADER ? size - POOL_EXTENT_HEADER : quantum;
    }
    if (quantum == 1) {
        flags |= POOL_EXACT_SIZES;
    } else if (!(flags & POOL_EXACT_SIZES)) {
        // With the extent a multiple of the quantum, rounding up a length that fits never carries
        // it past the extent's size.
        size = (size + quantum - 1) / quantum * quantum;
        if ((quantum & (quantum - 1)) == 0)
            flags |= POOL_POW2_QUANTUM;
    }
    pool->extent_size = size;
    pool->quantum = quantum;
    pool->fail_handler = bomb;
    pool->flags = flags;
    return pool;
}

void pool_destroy(alloc_pool *pool)
{
    if (!pool)
        return;
    free_extent_chain(pool, pool->extent_list);
    free(pool);
}

void *pool_alloc(alloc_pool *pool, size_t len, const char *msg)
{
    if (!pool)
        return nullptr;
    // Tested before rounding so that a huge length cannot wrap around to a small one.
    if (len > pool->extent_size)
        goto fail;
    len = round_len(pool, len);
    // Still needed with exact sizes, where a zero length becomes a whole quantum and the extent
    // may be smaller than that.
    if (len > pool->extent_size)
        goto fail;
    {
        // The braces end ext's scope before the fail label, since C++ does not let a goto jump
        // over an initialization into its scope.
        pool_extent *ext = pool->extent_list;
        if (!ext || ext->unused < len) {
            if (!(ext = new_extent(pool)))
                goto fail;
        }
        ext->unused -= len;
        pool->alloc_count++;
        pool->bytes_allocated += len;
        return ext->base + ext->unused;
    }
fail:
    if (pool->fail_handler)
        pool->fail_handler(msg);
    return nullptr;
}

void pool_free(alloc_pool *pool, size_t len, void *addr)
{
    if (!pool)
        return;
    pool_extent *ext = pool->extent_list;
    if (!addr) {
        if (ext && ext->unused != pool->extent_size) {
            // The leftover bytes move to lost, so the next allocation opens a new extent while the
            // extent's totals still add up.
            ext->lost += ext->unused;
            ext->unused = 0;
        }
        return;
    }
    len = round_len(pool, len);
    pool_extent *prev;
    char *p = (char *)addr;
    // The end point matches in the search, but no block can start there, so it is ignored here.
    if (!(ext = find_extent(pool, p, &prev)) || p == ext->base + pool->extent_size)
        return;
    pool->free_count++;
    pool->bytes_freed += len;
    // A length running past the extent's blocks still in use is taken as
    // freeing all of them, so the accounting never exceeds the extent.
    size_t in_use = pool->extent_size - ext->unused - ext->lost;
    if (len > in_use)
        len = in_use;

    if (ext == pool->extent_list) {
        if (len == in_use) {
            reset_extent(pool, ext);
        } else if (p == ext->base + ext->unused) {
            // p is the lowest block in use, the last one carved. Its bytes will be handed out
            // again, so a zeroing pool must clear them now.
            if (pool->flags & POOL_ZERO)
                memset(p, 0, len);
            ext->unused += len;
        } else {
            ext->lost += len;
        }
        return;
    }
    // Only the head is carved from, so bytes given back to another extent are not reused; they
    // count as lost until the whole extent is free.
    ext->lost += len;
    if (all_free(pool, ext)) {
        prev->next = ext->next;
        free_extent(pool, ext);
    } else if (prev != pool->extent_list) {
        // Recently freed-into extents are likely to see more frees soon.
        prev->next = ext->next;
        ext->next = pool->extent_list->next;
        pool->extent_list->next = ext;
    }
}

void pool_free_old(alloc_pool *pool, void *addr)
{
    if (!pool || !addr)
        return;
    pool_extent *prev;
    char *p = (char *)addr;
    pool_extent *ext = find_extent(pool, p, &prev);
    if (!ext)
        return;
    pool_extent *doomed;
    if (ext->base + ext->unused < p) {
        // Blocks were allocated here after the boundary: keep this extent.
        doomed = ext->next;
        ext->next = nullptr;
    } else if (ext == pool->extent_list) {
        // No block in use lies below the boundary, so all contents here are older. The head is
        // emptied and kept for the next allocation instead of being freed.
        reset_extent(pool, ext);
        doomed = ext->next;
        ext->next = nullptr;
    } else {
        prev->next = nullptr;
        doomed = ext;
    }
    free_extent_chain(pool, doomed);
}

void *pool_boundary(alloc_pool *pool, size_t len)
{
    if (!pool || !pool->extent_list)
        return nullptr;
    pool_extent *ext = pool->extent_list;
    // With 24 bytes unused and len 100, the 24 become lost and the point returned is base itself;
    // the next nonempty block then comes from a new extent.
    if (ext->unused < len) {
        ext->lost += ext->unused;
        ext->unused = 0;
    }
    return ext->base + ext->unused;
}

int pool_stats(alloc_pool *pool, int fd, int summarize)
{
    if (!pool)
        return 0;
    char buf[128];
    int ret = 0;
    auto out = [&](int len) {
        // A line that was cut off by the buffer is not written and counts as a failure. Later
        // lines are still tried, but ret stays -1.
        if (len < 0 || (size_t)len >= sizeof buf || write(fd, buf, len) != len)
            ret = -1;
    };
    out(snprintf(buf, sizeof buf, "  Extent size:       %12ld\n", (long)pool->extent_size));
    out(snprintf(buf, sizeof buf, "  Alloc quantum:     %12ld\n", (long)pool->quantum));
    out(snprintf(buf, sizeof buf, "  Extents created:   %12ld\n", pool->extents_created));
    out(snprintf(buf, sizeof buf, "  Extents freed:     %12ld\n", pool->extents_freed));
    out(snprintf(buf, sizeof buf, "  Alloc count:       %12.0f\n", pool->alloc_count));
    out(snprintf(buf, sizeof buf, "  Free Count:        %12.0f\n", pool->free_count));
    out(snprintf(buf, sizeof buf, "  Bytes allocated:   %12.0f\n", pool->bytes_allocated));
    out(snprintf(buf, sizeof buf, "  Bytes freed:       %12.0f\n", pool->bytes_freed));
    if (summarize)
        return ret;
    out(snprintf(buf, sizeof buf, "\n"));
    for (pool_extent *ext = pool->extent_list; ext; ext = ext->next)
        out(snprintf(buf, sizeof buf, "  %12ld  %5ld\n", (long)ext->unused, (long)ext->lost));
    return ret;
}
