// Small utilities: the growable item list, a sparse bit set for large index
// ranges, a FIFO of file-list indexes, the fuzzy-name edit distance, a
// millisecond sleep, the time comparison that honours the modification-time
// window, and the printer of a child command line. The allocation helpers
// and xbuf functions are declared in common.h.
#pragma once

#include <ctime>

#include "common.h"

// A growable array; the element size is given on each call.
struct item_list {
    void *items;
    size_t count;    // items in use
    size_t malloced; // capacity in items
};

// Grows `list` when full (by |incr| for a negative incr, to incr while the
// capacity is below it, else doubling) and returns the new last element,
// not cleared.
void *expand_item_list(item_list *list, size_t item_size, const char *desc, int incr);
#define EXPAND_ITEM_LIST(lp, type, incr) ((type *)expand_item_list((lp), sizeof(type), #type, (incr)))

// A bit set over [0, max_ndx) whose storage is allocated per 131072 indexes
// on first use.
struct bitbag {
    uint32 **bits;
    int slot_cnt;
};
bitbag *bitbag_create(int max_ndx);
void bitbag_destroy(bitbag *bb);
void bitbag_set_bit(bitbag *bb, int ndx);
// The lowest set index greater than `after`, or -1.
int bitbag_next_bit(bitbag *bb, int after);

// A FIFO of file-list indexes; empty when head is null.
struct flist_ndx_item {
    flist_ndx_item *next;
    int ndx;
};
struct flist_ndx_list {
    flist_ndx_item *head, *tail;
};
void flist_ndx_push(flist_ndx_list *lp, int ndx);
// The oldest index, or -1 when empty.
int flist_ndx_pop(flist_ndx_list *lp);

// Weighted edit distance in units of 65536 per edit, plus the byte values
// involved so that ties break toward smaller character differences.
uint32 fuzzy_distance(const char *s1, unsigned len1, const char *s2, unsigned len2);

// Sleeps `ms` milliseconds of wall-clock time; returns true.
int msleep(int ms);

// Waits for a child to end (the SIGCHLD handler reaps it) while keeping
// output moving: each call sleeps at most the next step of 1, 2, 4 ... up to
// 20 ms (`step` holds the caller's state, start it at 0), and a signal cuts
// the sleep short, so an ending child is noticed at once.
void child_wait_nap(int *step);

// 0 when the times differ by no more than modify_window, else -1 when t1 is
// earlier and 1 when it is later.
int cmp_time(time_t t1, time_t t2);

// Prints `prefix` and the command line, quoting arguments with characters
// outside a safe set, at the client-only level.
void print_child_argv(const char *prefix, char **cmd);

// The first checksum_len bytes of a whole-file checksum as lower-case hex,
// in a static buffer.
const char *sum_as_hex(const char *sum);
