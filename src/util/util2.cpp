// Allocation helpers, growable byte buffers and the small utilities of
// util2.h. Number formatting lives in lib/compat.
#include "util/util2.h"

#include <cstdlib>
#include <cstring>
#include <sys/select.h>
#include <sys/time.h>

#include "base/exit.h"
#include "base/role.h"
#include "lib/compat.h"
#include "log/log.h"
#include "base/settings.h"
#include "util/sumlen.h"

// Hands out memory or ends the process, and builds a growable list, a sparse bit set and an index
// queue on that rule. Heap blocks come from my_alloc or my_calloc, which end in out_of_memory on
// failure, so the code here uses their results without a null test. A list that cannot grow or a
// bit index outside its bag ends in overflow_exit instead. The remaining helpers stand apart: a
// name distance, two waits built on select, a time comparison, and printers for a command line and
// a checksum. Of these, cmp_time depends on opts.modify_window and sum_as_hex on checksum_len.
void out_of_memory(const char *who)
{
    rprintf(OUT_ERROR, "ERROR: out of memory in %s [%s]\n", who, who_am_i());
    exit_cleanup(RERR_MALLOC);
}

// Shares the RERR_MALLOC exit code with out_of_memory, so only the message tells the two apart.
// Callers carry on as if it never returns.
void overflow_exit(const char *who)
{
    rprintf(OUT_ERROR, "ERROR: buffer overflow in %s [%s]\n", who, who_am_i());
    exit_cleanup(RERR_MALLOC);
}

void *my_alloc(void *ptr, size_t num, size_t size, const char *who)
{
    // Dividing the limit instead of multiplying the operands keeps the test itself from
    // overflowing, so the product below cannot wrap. A zero size is divided as 1.
    if (num >= MALLOC_MAX / (size ? size : 1))
        out_of_memory(who);
    size_t bytes = num * size;
    // Zero bytes are requested as one, because malloc(0) may return null and realloc to 0 may free
    // the block; a null result therefore means failure.
    void *p = ptr ? realloc(ptr, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
    if (!p)
        out_of_memory(who);
    return p;
}

void *my_calloc(size_t num, size_t size, const char *who)
{
    if (num >= MALLOC_MAX / (size ? size : 1))
        out_of_memory(who);
    // Zero counts and sizes become 1 for the same reason as in my_alloc, so an empty table still
    // gets a pointer that can be freed.
    void *p = calloc(num ? num : 1, size ? size : 1);
    if (!p)
        out_of_memory(who);
    return p;
}

char *my_strdup(const char *str, const char *who)
{
    size_t len = strlen(str) + 1;
    char *p = (char *)my_alloc(nullptr, len, 1, who);
    memcpy(p, str, len);
    return p;
}

// Overwrites buf without freeing it, so the xbuf must not own a buffer yet.
void alloc_xbuf(xbuf *xb, size_t sz)
{
    xb->buf = (char *)my_alloc(nullptr, sz, 1, "alloc_xbuf");
    xb->size = sz;
    xb->len = xb->pos = 0;
}

// Keeps len and pos, so a caller that shrinks the buffer must keep sz at or above both. The block
// may move, which invalidates pointers into the old one.
void realloc_xbuf(xbuf *xb, size_t sz)
{
    xb->buf = (char *)my_alloc(xb->buf, sz, 1, "realloc_xbuf");
    xb->size = sz;
}

void free_xbuf(xbuf *xb)
{
    free(xb->buf);
    // With the fields cleared, a second free_xbuf does nothing and realloc_xbuf can start the
    // buffer afresh.
    xb->buf = nullptr;
    xb->pos = xb->len = xb->size = 0;
}

void *expand_item_list(item_list *list, size_t item_size, const char *desc, int incr)
{
    if (list->count >= list->malloced) {
        size_t new_size;
        // With incr 32 an empty list grows to 32, then 64, then 128; with incr -32 it grows to 32,
        // 64, 96. Widening to int64 before negating keeps the most negative int valid.
        if (incr < 0)
            new_size = list->malloced + (size_t)-(int64)incr;
        else if (list->malloced < (size_t)incr)
            new_size = list->malloced + incr;
        else
            new_size = list->malloced * 2;
        // Catches a size that wrapped around, and also an incr of 0 on an empty list, where
        // doubling 0 gives 0.
        if (new_size <= list->malloced)
            overflow_exit("expand_item_list");
        void *old = list->items;
        void *items = my_alloc(list->items, new_size, item_size, "expand_item_list");
        if (DEBUG_GTE(FLIST, 3)) {
            rprintf(OUT_INFO, "[%s] expand %s to %s bytes, did%s move\n", who_am_i(), desc,
                    big_num((int64)(new_size * item_size)), items == old ? " not" : "");
        }
        list->items = items;
        list->malloced = new_size;
    }
    // The count goes up before the caller fills the element. A later call may move the array, so
    // the returned pointer holds only until the next growth.
    return (char *)list->items + item_size * list->count++;
}

namespace {
constexpr int BB_SLOT_SIZE = 0x20000;            // indexes per slot
constexpr int BB_PER_SLOT_INTS = BB_SLOT_SIZE / 32; // 4096 words
} // namespace

bitbag *bitbag_create(int max_ndx)
{
    auto *bb = (bitbag *)my_alloc(nullptr, 1, sizeof(bitbag), "bitbag_create");
    if (max_ndx < 0)
        max_ndx = 0;
    // Rounds up, in 64 bits so that a max_ndx near the int limit does not overflow: 131072 gives 1
    // slot, 131073 gives 2, and 0 gives none.
    bb->slot_cnt = (int)(((int64)max_ndx + BB_SLOT_SIZE - 1) / BB_SLOT_SIZE);
    // The zeroed table matters: a null slot means that none of its indexes is set, which the other
    // bitbag functions test for.
    bb->bits = (uint32 **)my_calloc(bb->slot_cnt, sizeof(uint32 *), "bitbag_create");
    return bb;
}

void bitbag_destroy(bitbag *bb)
{
    if (!bb)
        return;
    for (int i = 0; i < bb->slot_cnt; i++)
        free(bb->bits[i]);
    free(bb->bits);
    free(bb);
}

void bitbag_set_bit(bitbag *bb, int ndx)
{
    int slot = ndx / BB_SLOT_SIZE;
    // An index outside the bag would write past its slot table.
    if (ndx < 0 || slot >= bb->slot_cnt)
        overflow_exit("bitbag_set_bit");
    if (!bb->bits[slot])
        bb->bits[slot] = (uint32 *)my_calloc(BB_PER_SLOT_INTS, sizeof(uint32), "bitbag_set_bit");
    // Index 131112 lies in slot 1 at bit 40, which is bit 8 of word 1.
    int bit = ndx % BB_SLOT_SIZE;
    bb->bits[slot][bit / 32] |= 1u << (bit % 32);
}

int bitbag_next_bit(bitbag *bb, int after)
{
    // Widened before adding 1, so the largest int does not overflow. A negative `after` starts the
    // search at index 0.
    int64 ndx = after < 0 ? 0 : (int64)after + 1;
    // The step also moves ndx to the start of the next slot, so only the first slot visited is
    // entered partway through.
    for (int64 slot = ndx / BB_SLOT_SIZE; slot < bb->slot_cnt; slot++, ndx = slot * BB_SLOT_SIZE) {
        const uint32 *words = bb->bits[slot];
        if (!words)
            continue;
        int bit = (int)(ndx % BB_SLOT_SIZE);
        for (int w = bit / 32; w < BB_PER_SLOT_INTS; w++) {
            uint32 bits = words[w];
            // Hides the bits below the starting point in the first word. After index 36 the search
            // starts at 37, so bits 0 to 4 of word 1 are masked off.
            if (w == bit / 32)
                bits &= ~0u << (bit % 32);
            if (bits)
                return (int)(slot * BB_SLOT_SIZE + w * 32 + __builtin_ctz(bits));
        }
    }
    return -1;
}

void flist_ndx_push(flist_ndx_list *lp, int ndx)
{
    auto *item = (flist_ndx_item *)my_alloc(nullptr, 1, sizeof(flist_ndx_item), "flist_ndx_push");
    item->next = nullptr;
    item->ndx = ndx;
    if (lp->tail)
        lp->tail->next = item;
    else
        lp->head = item;
    lp->tail = item;
}

int flist_ndx_pop(flist_ndx_list *lp)
{
    flist_ndx_item *item = lp->head;
    if (!item)
        return -1;
    int ndx = item->ndx;
    lp->head = item->next;
    // Without this reset, the next push would link its item to the freed one.
    if (!lp->head)
        lp->tail = nullptr;
    free(item);
    return ndx;
}

uint32 fuzzy_distance(const char *s1, unsigned len1, const char *s2, unsigned len2)
{
    constexpr uint32 UNIT = 0x10000;
    // With one side empty, each byte of the other costs a unit plus its value, so "a" against ""
    // gives 65536 + 97 = 65633. Two empty names give 0.
    if (!len1 || !len2) {
        const char *s = len1 ? s1 : s2;
        unsigned len = len1 ? len1 : len2;
        uint32 cost = UNIT * len;
        for (unsigned i = 0; i < len; i++)
            cost += (signed char)s[i];
        return cost;
    }
    // One row of the distance matrix; names are short, long ones go to the heap.
    uint32 row_buf[1024];
    uint32 *a = len2 <= 1024 ? row_buf : (uint32 *)my_alloc(nullptr, len2, sizeof(uint32), "fuzzy_distance");
    for (unsigned j = 0; j < len2; j++)
        a[j] = (j + 1) * UNIT;
    const uchar *u1 = (const uchar *)s1, *u2 = (const uchar *)s2;
    for (unsigned i = 0; i < len1; i++) {
        // `diag` and `above` start as the column before the first byte of s2, where i or i + 1
        // bytes of s1 have been dropped.
        uint32 diag = i * UNIT;
        uint32 above = (i + 1) * UNIT;
        for (unsigned j = 0; j < len2; j++) {
            // a[j] still holds the previous row here. It is kept in `left` because it becomes the
            // diagonal of the next column after a[j] is overwritten.
            uint32 left = a[j];
            uint32 cost = u1[i] == u2[j] ? 0 : UNIT + (uint32)abs((int)u1[i] - (int)u2[j]);
            // Extends the cheaper neighbour by one skipped byte, from s1 for `left` and from s2
            // for `above`. For "a" against "b" this gives 131170, while substitution costs 65537
            // and wins.
            uint32 cand = left < above ? left + UNIT + u1[i] : above + UNIT + u2[j];
            uint32 sub = diag + cost;
            a[j] = above = cand < sub ? cand : sub;
            diag = left;
        }
    }
    uint32 result = a[len2 - 1];
    if (a != row_buf)
        free(a);
    return result;
}

int msleep(int ms)
{
    struct timeval start, now;
    gettimeofday(&start, nullptr);
    int64 elapsed = 0;
    // A signal can end select early, so the remaining time is worked out from the clock on each
    // pass. A zero or negative ms returns at once.
    while (elapsed < ms) {
        int64 left = ms - elapsed;
        struct timeval tv;
        tv.tv_sec = left / 1000;
        tv.tv_usec = (left % 1000) * 1000;
        select(0, nullptr, nullptr, nullptr, &tv);
        gettimeofday(&now, nullptr);
        // Restarting from the new time makes the full wait begin again, rather than stretching it
        // by the size of the clock jump.
        if (timercmp(&now, &start, <))
            start = now; // the clock went backwards
        elapsed = (int64)(now.tv_sec - start.tv_sec) * 1000 + (now.tv_usec - start.tv_usec) / 1000;
    }
    return 1;
}

// From 0 the stored step runs 1, 2, 4, 8, 16, 20 and then stays at 20.
void child_wait_nap(int *step)
{
    *step = *step <= 0 ? 1 : *step * 2 > 20 ? 20 : *step * 2;
    struct timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = *step * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

int cmp_time(time_t t1, time_t t2)
{
    // A negative modify_window counts as 0. With a window of 2, times 100 and 102 are equal, while
    // 100 and 103 give -1.
    uint64 window = opts.modify_window > 0 ? (uint64)opts.modify_window : 0;
    if (t2 > t1)
        return (uint64)t2 - (uint64)t1 > window ? -1 : 0;
    if (t1 > t2)
        return (uint64)t1 - (uint64)t2 > window ? 1 : 0;
    return 0;
}

void print_child_argv(const char *prefix, char **cmd)
{
    static const char safe_chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,.-_=+@/";
    int cnt = 0;
    rprintf(OUT_CLIENT_INFO, "%s ", prefix);
    // `cmd` must end with a null pointer, which also makes cnt the argument count.
    for (; cmd[cnt]; cnt++) {
        const char *arg = cmd[cnt];
        if (strspn(arg, safe_chars) == strlen(arg))
            rprintf(OUT_CLIENT_INFO, "%s ", arg);
        else
            rprintf(OUT_CLIENT_INFO, "\"%s\" ", arg);
    }
    rprintf(OUT_CLIENT_INFO, " (%d args)\n", cnt);
}

// Number of checksum bytes that sum_as_hex reads, so its argument must hold at least that many.
int checksum_len = MAX_SUM_LEN;

const char *sum_as_hex(const char *sum)
{
    static char buf[MAX_SUM_LEN * 2 + 1];
    static const char hexd[] = "0123456789abcdef";
    // The buffer fits two digits for each of MAX_SUM_LEN bytes plus the terminator, so a length
    // outside this range must stop here.
    if (checksum_len < 0 || checksum_len > MAX_SUM_LEN) {
        rprintf(OUT_ERROR, "tovel: internal error: c - buf < (int)sizeof buf [%s]\n", who_am_i());
        exit_cleanup(RERR_UNSUPPORTED);
    }
    char *c = buf;
    for (int i = 0; i < checksum_len; i++) {
        // The unsigned byte keeps the table index within 0 to 15 for values of 0x80 and up: 0xa7
        // becomes "a7".
        uchar b = (uchar)sum[i];
        *c++ = hexd[b >> 4];
        *c++ = hexd[b & 0xf];
    }
    *c = '\0';
    // The next call overwrites this text, so a caller that needs two sums at once must copy the
    // first.
    return buf;
}
