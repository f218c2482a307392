// A map from non-zero integer keys (32-bit or 64-bit) to one pointer-sized
// value, with open addressing and linear probing. Key 0 marks an empty node.
#pragma once

#include "common.h"

// Both node layouts start with the value, so a caller may read or set
// `data` through either type.
struct ht_int32_node {
    void *data;
    int32 key;
};
struct ht_int64_node {
    void *data;
    int64 key;
};

struct hashtable {
    void *slots;       // array of ht_int32_node or ht_int64_node
    int32 slot_count;  // a power of two, at least 16
    int32 used_count;
    uint32 slot_size;  // bytes per node
    int wide_keys;     // keys are 64-bit
};

// A table of at least `size` nodes (rounded up to a power of two, at least 16).
hashtable *hashtable_create(int size, int key64);
void hashtable_destroy(hashtable *tbl);
// The node holding `key`. When absent: with `allocate` a new node with that
// key and a null value, else null. A zero key ends the run. The pointer is
// valid until the next allocating lookup, which may grow the table.
void *hashtable_find(hashtable *tbl, int64 key, int allocate);
