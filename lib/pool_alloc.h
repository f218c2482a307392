// An extent allocator: many small blocks carved from large extents, with no
// per-block header, released in bulk. pool_boundary/pool_free_old let one
// owner drop everything allocated before a point without touching later
// blocks.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int POOL_ZERO = 1;          // memory handed out is zeroed
constexpr int POOL_EXACT_SIZES = 2;   // sizes are not rounded to the quantum
constexpr int POOL_HEADER_INSIDE = 4; // extent header lives in the extent's memory
// Derived internally:
constexpr int POOL_HEADER_FIRST = 8;
constexpr int POOL_POW2_QUANTUM = 0x10000;

constexpr size_t POOL_DEF_EXTENT = 0x8000;
constexpr size_t POOL_DEF_QUANTUM = 8;
constexpr size_t POOL_EXTENT_HEADER = 32;

// Blocks are carved from the top downward: the next block ends at
// base + unused.
struct pool_extent {
    pool_extent *next;
    char *base;
    size_t unused; // bytes not yet handed out
    size_t lost;   // bytes given back or abandoned, not reusable
};

struct alloc_pool {
    size_t extent_size;
    size_t quantum;
    pool_extent *extent_list; // newest first
    void (*fail_handler)(const char *msg);
    int flags;
    long extents_created;
    long extents_freed;
    double alloc_count;
    double free_count;
    double bytes_allocated;
    double bytes_freed;
};

// size 0 and quantum 0 take the defaults; `bomb` is called with the caller's
// message when an allocation cannot be satisfied. Null if the record itself
// cannot be allocated.
alloc_pool *pool_create(size_t size, size_t quantum, void (*bomb)(const char *), int flags);
void pool_destroy(alloc_pool *pool);
void *pool_alloc(alloc_pool *pool, size_t len, const char *msg);
// A null `addr` closes the newest extent for further allocation.
void pool_free(alloc_pool *pool, size_t len, void *addr);
// Releases every extent whose contents all lie before `addr`, a point that
// pool_boundary returned earlier.
void pool_free_old(alloc_pool *pool, void *addr);
// The current allocation point; the newest extent is closed first when it
// has fewer than `len` bytes left, so the point cleanly separates the blocks
// allocated before from those allocated after.
void *pool_boundary(alloc_pool *pool, size_t len);
// Writes the pool's statistics to `fd`; -1 if a write was short.
int pool_stats(alloc_pool *pool, int fd, int summarize);

#define pool_talloc(pool, type, count, msg) ((type *)pool_alloc((pool), sizeof(type) * (count), (msg)))
#define pool_tfree(pool, type, count, addr) (pool_free((pool), sizeof(type) * (count), (addr)))
