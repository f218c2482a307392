// Integer-keyed hash table. Owns its node array; the values are the caller's.
#include "util/hashtable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exit.h"
#include "base/role.h"
#include "log/log.h"

namespace {

// Table sizes start here and only ever double, so every slot count is a power of two, which the
// index mask in probe() depends on.
constexpr int HT_MIN_SLOTS = 16;
// Above this many nodes the request is refused as out of memory.
constexpr int HT_MAX_SLOTS = 1 << 26;

// k has to stay within 1 to 31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit value.
inline uint32 rot32(uint32 x, int k)
{
    return (x << k) | (x >> (32 - k));
}

// One-at-a-time hash over the key's four bytes, least significant first.
uint32 hash32(uint32 key)
{
    uint32 h = 0;
    for (int i = 0; i < 4; i++) {
        h += (key >> (8 * i)) & 0xff;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

// Final mixing step of the lookup3 hash over the key's two halves.
uint32 hash64(uint64 key)
{
    uint32 a = 0xdeadbf0f + (uint32)key;
    uint32 b = 0xdeadbf0f + (uint32)(key >> 32);
    uint32 c = 0xdeadbf0f;
    c ^= b; c -= rot32(b, 14);
    a ^= c; a -= rot32(c, 11);
    b ^= a; b -= rot32(a, 25);
    c ^= b; c -= rot32(b, 16);
    a ^= c; a -= rot32(c, 4);
    b ^= a; b -= rot32(a, 14);
    c ^= b; c -= rot32(b, 24);
    return c;
}

// Probes for `key` in `slots` of `count` nodes; returns the node holding it
// or the empty node where it belongs (the table always has an empty node).
void *probe(const hashtable *tbl, void *slots, int32 count, int64 key)
{
    // With 16 nodes the mask is 15, so a probe that starts at index 15 goes on to index 0.
    uint32 mask = (uint32)count - 1;
    if (tbl->wide_keys) {
        auto *nodes = (ht_int64_node *)slots;
        for (uint32 i = hash64((uint64)key) & mask;; i = (i + 1) & mask) {
            // Stopping at an empty node is sound because no function here removes a single key, so
            // no hole can open up in the middle of a probe run.
            if (nodes[i].key == key || nodes[i].key == 0)
                return &nodes[i];
        }
    }
    auto *nodes = (ht_int32_node *)slots;
    int32 k = (int32)key;
    for (uint32 i = hash32((uint32)k) & mask;; i = (i + 1) & mask) {
        if (nodes[i].key == k || nodes[i].key == 0)
            return &nodes[i];
    }
}

void grow(hashtable *tbl)
{
    int32 old_count = tbl->slot_count;
    if (old_count >= HT_MAX_SLOTS)
        out_of_memory("hashtable_node");
    char *old = (char *)tbl->slots;
    int32 count = old_count * 2;
    void *slots = my_calloc(count, tbl->slot_size, "hashtable_node");
    // Counted afresh as the nodes are moved over.
    tbl->used_count = 0;
    for (int32 i = old_count; i-- > 0;) {
        char *node = old + (size_t)i * tbl->slot_size;
        int64 key = tbl->wide_keys ? ((ht_int64_node *)node)->key : ((ht_int32_node *)node)->key;
        if (key == 0)
            continue;
        // A key's index depends on the slot count, so each one is probed again. The new array is
        // passed explicitly because tbl->slots still points at the old one, and as keys are unique
        // the result is an empty node.
        void *dst = probe(tbl, slots, count, key);
        memcpy(dst, node, tbl->slot_size);
        tbl->used_count++;
    }
    free(old);
    tbl->slots = slots;
    tbl->slot_count = count;
    if (DEBUG_GTE(HASH, 1)) {
        rprintf(OUT_INFO, "[%s] growing hashtable %lx (size: %d, keys: %d-bit)\n", who_am_i(),
                (unsigned long)tbl, (int)tbl->slot_count, tbl->wide_keys ? 64 : 32);
    }
}

} // namespace

hashtable *hashtable_create(int size, int key64)
{
    int req = size;
    // Refusing large sizes first also keeps the doubling below from overflowing an int. A size of
    // 100 gives 128; zero or a negative size gives 16.
    if (size > HT_MAX_SLOTS)
        out_of_memory("hashtable_create");
    int count = HT_MIN_SLOTS;
    while (count < size)
        count *= 2;
    auto *tbl = (hashtable *)my_alloc(nullptr, 1, sizeof(hashtable), "hashtable_create");
    tbl->slot_size = key64 ? sizeof(ht_int64_node) : sizeof(ht_int32_node);
    // The nodes have to start zeroed, since a zero key is what marks a node as empty.
    tbl->slots = my_calloc(count, tbl->slot_size, "hashtable_create");
    tbl->slot_count = count;
    tbl->used_count = 0;
    tbl->wide_keys = key64 ? 1 : 0;
    if (DEBUG_GTE(HASH, 1)) {
        char buf[32];
        if (req != count)
            snprintf(buf, sizeof buf, "req: %d, ", req);
        else
            buf[0] = '\0';
        rprintf(OUT_INFO, "[%s] created hashtable %lx (%ssize: %d, keys: %d-bit)\n", who_am_i(),
                (unsigned long)tbl, buf, count, key64 ? 64 : 32);
    }
    return tbl;
}

void hashtable_destroy(hashtable *tbl)
{
    if (!tbl)
        return;
    if (DEBUG_GTE(HASH, 1)) {
        rprintf(OUT_INFO, "[%s] destroyed hashtable %lx (size: %d, keys: %d-bit)\n", who_am_i(),
                (unsigned long)tbl, (int)tbl->slot_count, tbl->wide_keys ? 64 : 32);
    }
    free(tbl->slots);
    free(tbl);
}

void *hashtable_find(hashtable *tbl, int64 key, int allocate)
{
    // Narrowed before the zero test: in a 32-bit table the key 0x100000000 becomes 0 and would
    // otherwise pass for the empty marker. Keys with the same low 32 bits share one node.
    if (!tbl->wide_keys)
        key = (int32)key;
    if (key == 0) {
        rprintf(OUT_ERROR, "Internal hashtable error: illegal key supplied!\n");
        exit_cleanup(RERR_MESSAGEIO);
    }
    // Growing comes before the probe so that the returned node lies in the new array. With 16
    // slots the limit is 12, so an allocating lookup that finds 13 in use doubles the table, even
    // if its key is already present. The spare nodes also guarantee that probe() ends.
    if (allocate && tbl->used_count > tbl->slot_count / 4 * 3)
        grow(tbl);
    void *node = probe(tbl, tbl->slots, tbl->slot_count, key);
    if (tbl->wide_keys) {
        auto *n = (ht_int64_node *)node;
        if (n->key == 0) {
            if (!allocate)
                return nullptr;
            // Storing the key claims the node; its value is still null from the zeroed array, for
            // the caller to fill in.
            n->key = key;
            tbl->used_count++;
        }
    } else {
        auto *n = (ht_int32_node *)node;
        if (n->key == 0) {
            if (!allocate)
                return nullptr;
            n->key = (int32)key;
            tbl->used_count++;
        }
    }
    return node;
}
