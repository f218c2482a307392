// Hard links: the two-level device/inode table that finds the members of one
// inode (sending side, and the receiving side before protocol 30). The
// generator's linking decisions live with the generator's callers.
#include "flist/hlink.h"

#include <cinttypes>

#include "io/compat.h"
#include "log/log.h"
#include "options/options.h"
#include "process/main.h"
#include "util/hashtable.h"

static hashtable *dev_tbl;
static ht_int64_node *dev_node; // the last device looked up
static hashtable *prior_hlinks;

void init_hard_links()
{
    if (am_sender || protocol_version < 30)
        dev_tbl = hashtable_create(16, 1);
    else if (inc_recurse)
        prior_hlinks = hashtable_create(1024, 0);
}

ht_int64_node *idev_find(int64 dev, int64 ino)
{
    // Devices are keyed by number + 1, since 0 marks an empty node.
    if (!dev_tbl)
        dev_tbl = hashtable_create(16, 1);
    if (!dev_node || dev_node->key != dev + 1)
        dev_node = (ht_int64_node *)hashtable_find(dev_tbl, dev + 1, 1);

    hashtable *tbl = (hashtable *)dev_node->data;
    if (!tbl) {
        tbl = hashtable_create(512, 1);
        dev_node->data = tbl;
        if (DEBUG_GTE(HLINK, 3))
            rprintf(OUT_INFO, "[%s] created hashtable for dev %" PRId64 "\n", who_am_i(), dev);
    }
    return (ht_int64_node *)hashtable_find(tbl, ino, 1);
}

void idev_destroy()
{
    if (!dev_tbl)
        return;
    ht_int64_node *nodes = (ht_int64_node *)dev_tbl->slots;
    for (int32 i = 0; i < dev_tbl->slot_count; i++) {
        if (nodes[i].key && nodes[i].data)
            hashtable_destroy((hashtable *)nodes[i].data);
    }
    hashtable_destroy(dev_tbl);
    dev_tbl = nullptr;
    dev_node = nullptr;
}
