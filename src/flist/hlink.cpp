// Hard links: the two-level device/inode table that finds the members of one
// inode (sending side, and the receiving side before protocol 30), and the
// receiving side's chaining of each group's members. Linking the members in
// place is the generator's (generator/hardlink.cpp).
#include "flist/hlink.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "base/exit.h"
#include "base/role.h"
#include "flist/flist.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "base/settings.h"
#include "util/hashtable.h"
#include "util/syscall.h"
#include "util/util.h"

static hashtable *dev_tbl;
static ht_int64_node *dev_node; // the last device looked up
hashtable *prior_hlinks;

void init_hard_links()
{
    if (session.am_sender || session.protocol_version < 30)
        dev_tbl = hashtable_create(16, 1);
    else if (session.inc_recurse)
        prior_hlinks = hashtable_create(1024, 0);
}

ht_int64_node *idev_find(int64 dev, int64 ino)
{
    // Devices are keyed by number + 1, since 0 marks an empty node; the sum
    // wraps rather than overflows for the largest device a peer can name.
    if (!dev_tbl)
        dev_tbl = hashtable_create(16, 1);
    int64 dev_key = (int64)((uint64)dev + 1);
    if (!dev_node || dev_node->key != dev_key)
        dev_node = (ht_int64_node *)hashtable_find(dev_tbl, dev_key, 1);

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

// ---------------------------------------------------------------------------
// Ordering the groups of a received list

static file_list *hlink_flist;

static int hlink_compare_gnum(const void *a, const void *b)
{
    int ndx1 = *(const int *)a, ndx2 = *(const int *)b;
    int32 gnum1 = f_hl_gnum(hlink_flist->sorted[ndx1]);
    int32 gnum2 = f_hl_gnum(hlink_flist->sorted[ndx2]);
    if (gnum1 != gnum2)
        return gnum1 > gnum2 ? 1 : -1;
    return ndx1 > ndx2 ? 1 : ndx1 < ndx2 ? -1 : 0;
}

static int32 wire_ndx_of(const file_struct *file, int sorted_pos)
{
    return unsort_ndx ? f_ndx(file) : sorted_pos + hlink_flist->ndx_start;
}

// The value kept per group across incremental lists: a 5-byte block whose
// first byte is 0 and whose next four hold the last member's index (little
// endian), or, once the leader is done, the leader's name.
static char *prior_block(int32 gnum)
{
    ht_int32_node *node = (ht_int32_node *)hashtable_find(prior_hlinks, gnum, 1);
    if (!node->data) {
        node->data = my_calloc(1, 5, "match_gnums");
        if (gnum < hlink_flist->ndx_start) {
            rprintf(OUT_ERROR, "hard-link group %d starts before its list (%d) [%s]\n", gnum,
                    hlink_flist->ndx_start, who_am_i());
            exit_cleanup(RERR_PROTOCOL);
        }
    }
    return (char *)node->data;
}

static void match_gnums(const int *ndx_list, int ndx_count)
{
    for (int from = 0; from < ndx_count; from++) {
        file_struct *file = hlink_flist->sorted[ndx_list[from]];
        int32 gnum = f_hl_gnum(file);
        int32 prev = -1;
        char *block = nullptr;

        if (session.inc_recurse) {
            bool is_new = !((ht_int32_node *)hashtable_find(prior_hlinks, gnum, 0));
            block = prior_block(gnum);
            if (is_new)
                file->flags |= ENTRY_HLINK_FIRST;
            else if (block[0] == '\0') {
                int32 last = (int32)((uchar)block[1] | (uchar)block[2] << 8 | (uchar)block[3] << 16
                                     | (uint32)(uchar)block[4] << 24);
                file_list *flist = flist_for_ndx(last, nullptr);
                if (flist) {
                    flist->files[last - flist->ndx_start]->flags &= ~ENTRY_HLINK_LAST;
                    prev = last;
                } else
                    file->flags |= ENTRY_HLINK_FIRST;
            } else
                file->flags &= ~ENTRY_HLINK_FIRST;
        } else
            file->flags |= ENTRY_HLINK_FIRST;

        while (from < ndx_count - 1 && gnum == f_hl_gnum(hlink_flist->sorted[ndx_list[from + 1]])) {
            f_hl_prev(file) = prev;
            prev = wire_ndx_of(file, ndx_list[from]);
            from++;
            file = hlink_flist->sorted[ndx_list[from]];
        }

        if (!session.inc_recurse && prev < 0) {
            // A group of one is an ordinary file; its slots stay.
            file->flags &= ~(FLAG_HLINKED | ENTRY_HLINK_FIRST);
            file->flags |= ENTRY_HLINK_DONE;
        } else {
            file->flags |= ENTRY_HLINK_LAST;
            f_hl_prev(file) = prev;
            if (session.inc_recurse && block[0] == '\0') {
                uint32 last = (uint32)wire_ndx_of(file, ndx_list[from]);
                block[1] = (char)(last & 0xFF);
                block[2] = (char)(last >> 8 & 0xFF);
                block[3] = (char)(last >> 16 & 0xFF);
                block[4] = (char)(last >> 24 & 0xFF);
            }
        }
    }
}

void match_hard_links(file_list *flist)
{
    if (opts.list_only || !flist->used)
        return;

    int *ndx_list = new_array(int, flist->used);
    int ndx_count = 0;
    for (int i = 0; i < flist->used; i++) {
        if (flist->sorted[i]->flags & FLAG_HLINKED)
            ndx_list[ndx_count++] = i;
    }
    hlink_flist = flist;
    if (ndx_count) {
        qsort(ndx_list, ndx_count, sizeof(int), hlink_compare_gnum);
        match_gnums(ndx_list, ndx_count);
    }
    free(ndx_list);
    if (session.protocol_version < 30)
        idev_destroy();
}
