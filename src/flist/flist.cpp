// The file list: entry and list memory, the common sort order and search, the
// wire codec of one entry, building and sending a list from the local tree,
// and reading, sorting and cleaning a received one. Owns the compression state
// of the codec; filters, checksums and id names are asked of their own units.
#include "flist/flist.h"

#include <cerrno>
#include <string>
#include <unordered_set>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/exit.h"
#include "base/iconv.h"
#include "base/numbers.h"
#include "base/role.h"
#include "flist/hlink.h"
#include "flist/uidlist.h"
#include "generator/chmod.h"
#include "io/compat.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "lib/compat.h"
#include "lib/pool_alloc.h"
#include "log/log.h"
#include "base/settings.h"
#include "filter/exclude.h"
#include "util/acls.h"
#include "util/hashtable.h"
#include "util/syscall.h"
#include "util/util.h"
#include "util/util2.h"

// Lists that are not temporary form a chain in index order. next is null at the newest list, while
// first_flist->prev points back at that newest list, so appending needs no walk. dir_flist gathers
// the directories of the chained lists under incremental recursion and is then a temporary list
// outside the chain; otherwise it is simply the one list itself.
file_list *cur_flist, *first_flist, *dir_flist;
// flist_cnt counts the chained lists and file_total their entries; flist_free takes a released
// list's entries off again. The difference between file_total and file_old_total is what
// send_extra_file_list compares with the amount it was asked to have ready.
int flist_cnt, file_total, file_old_total;
// When set, make_file reserves four more slots in a regular file's entry and copies the checksum
// there. When clear, the checksum lives only in tmp_sum, where the next make_file call may
// overwrite it.
int sender_keeps_checksum;
int non_perishable_cnt;
// Device of the source argument or directory being expanded. It must be set before that directory
// is read, because make_file compares each subdirectory's device with it to recognise a mount
// point.
dev_t filesystem_dev;
// Set once by send_file_list, after any change into the directory that goes with a list of names.
// change_pathname returns here before it resolves a relative directory, so arguments do not pile
// up on each other.
char *orig_dir;

// The sender's walk under incremental recursion: the directory to expand
// next (an index into dir_flist, -1 when none waits), its depth in the tree,
// and the number of directories put into lists so far (their arrival order
// on the receiving side).
static int send_dir_ndx = -1, send_dir_depth;
static int dirs_sent;

constexpr size_t NORMAL_EXTENT = 256 * 1024;
constexpr size_t SMALL_EXTENT = 128 * 1024;
// This and the two limits below count pointers, not bytes: 32 * 1024 pointers of 8 bytes make an
// array of 256 KiB.
constexpr size_t FLIST_START = 32 * 1024;
constexpr size_t FLIST_INC_START = 64;
constexpr size_t FLIST_LINEAR = 16 * 1024 * 1024;
constexpr size_t POOL_MIN_LEFT = 8 * 1024;

static const char MUNGE_PREFIX[] = "/toveld-munged/";
// sizeof counts the terminating NUL, so the length used for copying and comparing is one less, 15
// bytes.
constexpr int MUNGE_PREFIX_LEN = sizeof MUNGE_PREFIX - 1;

// Wall-clock time in milliseconds. The clock can be set back while a list is being built, and a
// short build can take less than a millisecond, so send_file_list records a build time of at least
// 1.
static int64 msec_now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

static bool is_device(mode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode);
}

static bool is_special(mode_t mode)
{
    return S_ISSOCK(mode) || S_ISFIFO(mode);
}

// ---------------------------------------------------------------------------
// Lists and entries

void init_flist()
{
    if (DEBUG_GTE(FLIST, 4))
        rprintf(OUT_INFO, "FILE_STRUCT_LEN=%d, EXTRA_LEN=%d\n", (int)FILE_STRUCT_LEN, (int)EXTRA_LEN);
    // The number of checksum bytes that travel with an entry. send_file_entry writes and
    // get_entry_sum reads exactly this many, so both ends must derive it from the same negotiated
    // protocol, and it must be set before the first entry.
    checksum_len = session.protocol_version < 21 ? 2 : MAX_SUM_LEN;
}

// Gives each list a number of its own. The directory name caches compare it as well as the list's
// address, because a new list may be allocated where a freed one was, and the cached name would
// then point into released pool memory.
static unsigned int flist_generation;

static void flist_pool_bomb(const char *msg)
{
    out_of_memory(msg);
}

// Incremental lists come and go by the thousand, each with a pointer array
// and pool extents of a few hundred KiB. glibc raises its mmap threshold
// past such a size once one is freed, after which they come from the heap,
// where the small blocks that outlive them (directory entries) pin the
// freed space: memory then grows with the tree. A fixed threshold keeps
// them mapped, so a freed list goes back to the system.
static void keep_big_blocks_mapped()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

// Creates one of three kinds of list. A temporary list has its own pool and a null prev, which is
// how flist_free recognises it. The first chained list creates the shared pool and points prev at
// itself. Later ones go to the end of the chain. In each case files and sorted start null and the
// first flist_expand allocates them.
file_list *flist_new(int flags, const char *msg)
{
    file_list *flist = (file_list *)my_calloc(1, sizeof(file_list), msg);

    if (flags & FLIST_TEMP) {
        flist->file_pool = pool_create(SMALL_EXTENT, 0, flist_pool_bomb, POOL_HEADER_INSIDE);
        if (!flist->file_pool)
            out_of_memory(msg);
    } else if (!first_flist) {
        // This has to come before the first chained pool and its arrays are allocated, since the
        // threshold applies only to allocations made after it is set.
        if (session.inc_recurse)
            keep_big_blocks_mapped();
        flist->file_pool = pool_create(NORMAL_EXTENT, 0, flist_pool_bomb, POOL_HEADER_INSIDE);
        if (!flist->file_pool)
            out_of_memory(msg);
        flist->ndx_start = flist->flist_num = session.inc_recurse ? 1 : 0;
        first_flist = cur_flist = flist->prev = flist;
        flist_cnt = 1;
    } else {
        file_list *last = first_flist->prev;
        // Chained lists allocate from one pool, so freeing a list cannot simply destroy it; see
        // the boundary handling in flist_free.
        flist->file_pool = first_flist->file_pool;
        // One index is left free between two lists. If the last list starts at 1 and holds 5
        // entries (1 to 5), the new one starts at 7, and index 6 resolves to the new list in
        // flist_for_ndx.
        flist->ndx_start = last->ndx_start + last->used + 1;
        flist->flist_num = last->flist_num + 1;
        flist->prev = last;
        last->next = flist;
        first_flist->prev = flist;
        // Marks the pool position at which this list begins. flist_done_allocating replaces it
        // with the position at which the list ends.
        flist->pool_boundary = pool_boundary(flist->file_pool, 0);
        flist_cnt++;
    }
    flist->gen = ++flist_generation;
    return flist;
}

// Must be called before an entry is stored at files[used], as nothing else grows the array. A
// pointer into files taken before the call may be stale afterwards.
void flist_expand(file_list *flist, int extra)
{
    if ((size_t)flist->used + extra <= (size_t)flist->malloced)
        return;

    // Incremental lists, by the thousand and mostly a directory's worth
    // each, start small and double: a full-sized array for each would be
    // a mapping of its own, with its page faults and its unmapping.
    size_t new_cap;
    if (session.inc_recurse && (size_t)flist->malloced < FLIST_START)
        new_cap = flist->malloced ? (size_t)flist->malloced * 2 : FLIST_INC_START;
    else if ((size_t)flist->malloced < FLIST_START)
        new_cap = FLIST_START;
    else if ((size_t)flist->malloced >= FLIST_LINEAR)
        new_cap = flist->malloced + FLIST_LINEAR;
    else
        new_cap = (size_t)flist->malloced * 2;
    // The extra entries asked for may exceed one growth step: with 64 in use and 1000 more wanted,
    // doubling gives 128, and the capacity becomes 1064 instead.
    if (new_cap < (size_t)flist->used + extra)
        new_cap = (size_t)flist->used + extra;
    // used, malloced and the wire indexes are int, so a capacity beyond that range ends the run
    // instead of wrapping.
    if (new_cap > (size_t)INT32_MAX)
        out_of_memory("flist_expand");

    file_struct **old = flist->files;
    // When sorted is only another name for files it must follow the array as it moves. In a new
    // list both are null and so compare equal, which makes the first expansion set the alias. The
    // sender reads dir_flist->sorted on the strength of this, without ever assigning it. A
    // separately allocated sorted array is left as it is.
    bool shared_sorted = flist->sorted == flist->files;
    flist->files = (file_struct **)my_alloc(flist->files, new_cap, sizeof(file_struct *), "flist_expand");
    if (shared_sorted)
        flist->sorted = flist->files;

    if (DEBUG_GTE(FLIST, 1) && new_cap > FLIST_START) {
        rprintf(OUT_CLIENT_INFO, "[%s] expand file_list pointer array to %s bytes, did%s move\n",
                who_am_i(), big_num((int64)sizeof(file_struct *) * new_cap),
                old == flist->files ? " not" : "");
    }
    flist->malloced = (int)new_cap;
}

// Call once when a list has received its last entry. The boundary then covers everything allocated
// up to here, so that flist_free can release it. It becomes null if the pool position has not
// moved since the list began, meaning that the list has nothing of its own to give back.
void flist_done_allocating(file_list *flist)
{
    void *ptr = pool_boundary(flist->file_pool, POOL_MIN_LEFT);
    flist->pool_boundary = ptr == flist->pool_boundary ? nullptr : ptr;
}

// Unlinks the list, then releases its pool memory, then its arrays. Entries and names in the pool
// are gone afterwards, so no pointer to them may be kept. Directory entries survive under
// incremental recursion because they were allocated from dir_flist's pool instead.
void flist_free(file_list *flist)
{
    if (flist->prev) {
        if (flist == first_flist && !flist->next) {
            first_flist = cur_flist = nullptr;
            file_total = 0;
            flist_cnt = 0;
        } else {
            // If the newest list is freed, next is null and cur_flist becomes null too;
            // flist_for_ndx then starts from first_flist.
            if (flist == cur_flist)
                cur_flist = flist->next;
            if (flist == first_flist)
                first_flist = first_flist->next;
            else {
                // When the last list goes, its next is pointed at the first list for a moment, so
                // that the common statement below sets first_flist->prev to the new last list.
                flist->prev->next = flist->next;
                if (!flist->next)
                    flist->next = first_flist;
            }
            flist->next->prev = flist->prev;
            file_total -= flist->used;
            flist_cnt--;
        }
    }

    // Temporary lists own their pool, and the last chained list leaves no other user of the shared
    // one, so in both cases the whole pool goes. Otherwise only the memory up to this list's
    // boundary is released, as later lists still live in the same pool.
    if (!flist->prev || !flist_cnt)
        pool_destroy(flist->file_pool);
    else
        pool_free_old(flist->file_pool, flist->pool_boundary);

    if (flist->sorted && flist->sorted != flist->files)
        free(flist->sorted);
    free(flist->files);
    free(flist);
}

// Only for entries that make_file built without a list, outside the sender. For these f_depth
// holds the number of slots in front of the struct instead of a depth, and going back over that
// many slots gives the address malloc returned.
void unmake_file(file_struct *file)
{
    free((char *)file - (size_t)f_depth(file) * EXTRA_LEN);
}

// Removes an entry without moving its neighbours, so the indexes of the others stay valid. The
// byte zeroed beyond the fixed part is the first of the basename, and an empty basename is what
// makes an entry inactive.
void clear_file(file_struct *file)
{
    // The fixed part is zeroed; slot 1 and len32 become the forward and
    // backward skip distances that flist_find follows and shortens.
    memset((char *)file, 0, FILE_STRUCT_LEN + 1);
    f_depth(file) = 1;
    file->len32 = 1;
}

// Finds the list that covers an index, starting from cur_flist. A list also answers for the index
// just before its first entry, the one flist_new leaves free. With a fatal_error_loc an unknown
// index ends the run with a protocol error; with null the caller gets null and must check for it.
file_list *flist_for_ndx(int ndx, const char *fatal_error_loc)
{
    file_list *flist = cur_flist;

    if (!flist && !(flist = first_flist))
        goto not_found;

    if (ndx < flist->ndx_start - 1) {
        // For example, lists start at 1, 7 and 20 and the third is current. Index 8 is 7 away from
        // the first start and 12 from the current one, so the search goes forward from the first
        // list and stops at the second.
        if (ndx < first_flist->ndx_start - 1)
            goto not_found;
        // The generator works lists ahead of the receiver's reports, which
        // name the oldest lists: walk from whichever end is nearer.
        if (ndx - first_flist->ndx_start < flist->ndx_start - ndx)
            flist = first_flist;
        else {
            while (ndx < flist->ndx_start - 1)
                flist = flist->prev;
        }
    }
    // An index equal to ndx_start + used is the gap after this list, so the walk goes on and the
    // next list claims it.
    while (ndx >= flist->ndx_start + flist->used) {
        if (!(flist = flist->next))
            goto not_found;
    }
    return flist;

not_found:
    if (fatal_error_loc) {
        int first, last;
        if (first_flist) {
            first = first_flist->ndx_start - 1;
            last = first_flist->prev->ndx_start + first_flist->prev->used - 1;
        } else {
            first = 0;
            last = -1;
        }
        rprintf(OUT_ERROR, "File-list index %d not in %d - %d (%s) [%s]\n", ndx, first, last,
                fatal_error_loc, who_am_i());
        exit_cleanup(RERR_PROTOCOL);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Names, the sort order and searching

char *f_name(const file_struct *f, char *fbuf)
{
    // Callers that pass no buffer share five that are used in turn. A returned name therefore
    // holds until the fifth further call without a buffer, which is enough for several names in
    // one message but not for keeping one.
    static char names[5][PATHBUF_LEN];
    static unsigned int n;

    // An inactive entry has no name. Callers that may meet one must handle the null result.
    if (!f || !f_is_active(f))
        return nullptr;
    if (!fbuf)
        fbuf = names[n++ % 5];

    if (f->dirname) {
        int len = (int)strlen(f->dirname);
        // Leaves room for the slash and the terminating NUL even if the directory part alone would
        // fill the buffer.
        if (len > PATHBUF_LEN - 2)
            len = PATHBUF_LEN - 2;
        memcpy(fbuf, f->dirname, len);
        fbuf[len] = '/';
        strlcpy(fbuf + len + 1, f->basename, PATHBUF_LEN - (len + 1));
    } else
        strlcpy(fbuf, f->basename, PATHBUF_LEN);
    return fbuf;
}

// The comparison walks both names as segments (directory, "/", basename,
// tail). From protocol 29 a directory compares as its name plus "/", and a
// non-directory sorts before a directory of the same parent, so every
// directory's contents follow it directly; "." sorts first.
enum fnc_state { S_DIR, S_SLASH, S_BASE, S_TAIL };
// K_PATH marks a directory or a directory part still to be walked, K_ITEM a plain name. When the
// kinds differ the item sorts first. Before protocol 29 f_name_cmp uses K_ITEM for both, so
// directories and files mix by name alone.
enum fnc_kind { K_PATH, K_ITEM };

// Set by f_name_cmp when the second name runs out without a difference, so the second is a prefix
// of the first. Comparing "a/b" with directory "a" from protocol 29: both give "a", then "/" from
// the separator on one side and the directory's tail on the other; the second name is then used up
// and the result is positive, so "a" sorts before its contents.
static int found_prefix;

static void fnc_start_base(const file_struct *f, fnc_kind k_path, const uchar *&c, fnc_state &state,
                           fnc_kind &kind)
{
    kind = S_ISDIR(f->mode) ? k_path : K_ITEM;
    c = (const uchar *)f->basename;
    // The directory "." gets an empty text and counts as an item, so that it comes before the
    // files and directories beside it.
    if (kind == K_PATH && c[0] == '.' && c[1] == '\0') {
        kind = K_ITEM;
        state = S_TAIL;
        c = (const uchar *)"";
    } else
        state = S_BASE;
}

// Both ends must sort alike, since entries are later named by their position. Inactive entries
// sort before active ones and equal to each other, which gathers them at the front of a sorted
// list.
int f_name_cmp(const file_struct *f1, const file_struct *f2)
{
    if (!f_is_active(f1))
        return f_is_active(f2) ? -1 : 0;
    if (!f_is_active(f2))
        return 1;

    const fnc_kind k_path = session.protocol_version >= 29 ? K_PATH : K_ITEM;
    const uchar *c1, *c2;
    fnc_state state1, state2;
    fnc_kind kind1, kind2;

    // Entries of one directory usually share the same interned string, so equal pointers let both
    // names start at the basename. If only the text is equal the directory parts are compared byte
    // by byte with the same outcome.
    if (f1->dirname == f2->dirname || !f1->dirname)
        fnc_start_base(f1, k_path, c1, state1, kind1);
    else {
        c1 = (const uchar *)f1->dirname;
        state1 = S_DIR;
        kind1 = k_path;
    }
    if (f1->dirname == f2->dirname || !f2->dirname)
        fnc_start_base(f2, k_path, c2, state2, kind2);
    else {
        c2 = (const uchar *)f2->dirname;
        state2 = S_DIR;
        kind2 = k_path;
    }
    // Decides between a name at this level and something inside or named as a directory before
    // looking at the text: from protocol 29 the file "z" sorts before "a/x", although "a" is the
    // smaller letter.
    if (kind1 != kind2)
        return kind1 == K_PATH ? 1 : -1;

    for (;;) {
        if (!*c1) {
            switch (state1) {
            case S_DIR:
                state1 = S_SLASH;
                c1 = (const uchar *)"/";
                break;
            case S_SLASH:
                fnc_start_base(f1, k_path, c1, state1, kind1);
                break;
            case S_BASE:
                state1 = S_TAIL;
                if (kind1 == K_PATH) {
                    c1 = (const uchar *)"/";
                    break;
                }
                [[fallthrough]];
            case S_TAIL:
                kind1 = K_ITEM;
                break;
            }
            // The kinds are compared only while the second name still has text. If it has run out
            // as well, its state must first advance below; comparing now would set a new kind
            // against an old one.
            if (*c2 && kind1 != kind2)
                return kind1 == K_PATH ? 1 : -1;
        }
        if (!*c2) {
            switch (state2) {
            case S_DIR:
                state2 = S_SLASH;
                c2 = (const uchar *)"/";
                break;
            case S_SLASH:
                fnc_start_base(f2, k_path, c2, state2, kind2);
                break;
            case S_BASE:
                state2 = S_TAIL;
                if (kind2 == K_PATH) {
                    c2 = (const uchar *)"/";
                    break;
                }
                [[fallthrough]];
            case S_TAIL:
                found_prefix = 1;
                if (!*c1)
                    return 0;
                kind2 = K_ITEM;
                break;
            }
            if (kind1 != kind2)
                return kind1 == K_PATH ? 1 : -1;
        }
        // Both segments empty can only come from malformed names; never
        // step past the terminators.
        if (!*c1 && !*c2)
            return 0;
        int dif = (int)*c1++ - (int)*c2++;
        if (dif)
            return dif;
    }
}

int f_name_has_prefix(const file_struct *f1, const file_struct *f2)
{
    // f_name_cmp sets the mark but does not clear it, so a previous comparison would otherwise
    // show through.
    found_prefix = 0;
    f_name_cmp(f1, f2);
    return found_prefix;
}

int file_compare(const void *file1, const void *file2)
{
    return f_name_cmp(*(file_struct *const *)file1, *(file_struct *const *)file2);
}

// Stable merge sort: ties keep their order, which duplicate removal relies on.
static void fsort_tmp(file_struct **fp, size_t num, file_struct **tmp)
{
    if (num <= 1)
        return;
    // The first half takes the odd entry, so at no level does it exceed half the size rounded up,
    // which is the size fsort gives tmp. Five entries split into 3 and 2, with room for 3 in tmp.
    size_t high_cnt = num / 2, low_cnt = num - high_cnt;
    file_struct **high = fp + low_cnt;
    if (low_cnt > 1)
        fsort_tmp(fp, low_cnt, tmp);
    if (high_cnt > 1)
        fsort_tmp(high, high_cnt, tmp);

    // Skip the leading entries of the first half that are already in place.
    file_struct **lo = fp;
    while (low_cnt && f_name_cmp(*lo, *high) <= 0) {
        lo++;
        low_cnt--;
    }
    if (!low_cnt)
        return;

    // Only the first half is moved aside. The output is written from lo onwards and cannot
    // overtake the unread part of the second half, because the gap between them is exactly the
    // number of entries still waiting in tmp.
    memcpy(tmp, lo, low_cnt * sizeof *tmp);
    file_struct **t = tmp, **out = lo;
    while (low_cnt && high_cnt) {
        // The second half wins only when strictly smaller. On a tie the entry from the first half
        // goes first, which is what keeps the sort stable.
        if (f_name_cmp(*t, *high) > 0) {
            *out++ = *high++;
            high_cnt--;
        } else {
            *out++ = *t++;
            low_cnt--;
        }
    }
    // Entries left over from the second half need no copying, as they already stand in their final
    // places.
    if (low_cnt)
        memcpy(out, t, low_cnt * sizeof *tmp);
}

void fsort(file_struct **fp, size_t num)
{
    if (num <= 1)
        return;
    if (opts.use_qsort) {
        qsort(fp, num, sizeof fp[0], file_compare);
        return;
    }
    file_struct **tmp = new_array(file_struct *, (num + 1) / 2);
    fsort_tmp(fp, num, tmp);
    free(tmp);
}

// Binary search between low and high of a sorted list that may contain removed entries. mid_up is
// the active entry actually compared for the middle position. Returns an index into sorted, not
// the wire index, or -1 when there is no match.
int flist_find(file_list *flist, file_struct *f)
{
    int low = flist->low, high = flist->high;
    int diff, mid, mid_up;

    while (low <= high) {
        mid = (low + high) / 2;
        if (f_is_active(flist->sorted[mid]))
            mid_up = mid;
        else {
            // Follow the forward skips of removed entries, shortening the chain.
            file_struct *mf = flist->sorted[mid];
            // A skip distance is only followed if it lands at most one place past the list's end.
            // Distances come from clear_file, which starts each at 1.
            if (f_depth(mf) < 1 || f_depth(mf) > flist->high - mid + 1) {
                // An entry that arrived inactive holds no skip distances.
                return -1;
            }
            mid_up = mid + f_depth(mf);
            while (mid_up <= high && !f_is_active(flist->sorted[mid_up])) {
                file_struct *uf = flist->sorted[mid_up];
                if (f_depth(uf) < 1)
                    return -1;
                mid_up += f_depth(uf);
            }
            // Remembers the whole run so that the next search crosses it in one step. If positions
            // 4, 5 and 6 are removed and 7 is active, the entry at 4 now holds a distance of 3.
            if (mid_up - mid > 1 && mid_up <= flist->high)
                f_depth(mf) = mid_up - mid;
            if (mid_up > high) {
                // Nothing active above: move high down past the removed run.
                int mid_down = mid - (int)mf->len32;
                while (mid_down >= low && !f_is_active(flist->sorted[mid_down])) {
                    file_struct *df = flist->sorted[mid_down];
                    if (df->len32 < 1)
                        return -1;
                    mid_down -= (int)df->len32;
                }
                // The same shortening for the way down; len32 serves for it because a removed
                // entry no longer needs its length.
                if (mid - mid_down > 1 && mid_down >= flist->low)
                    mf->len32 = (uint32)(mid - mid_down);
                high = mid_down;
                continue;
            }
        }
        diff = f_name_cmp(flist->sorted[mid_up], f);
        if (diff == 0) {
            // Before protocol 29 a file and a directory of the same name compare equal, so the
            // type is checked here, and a difference in type counts as not found.
            if (session.protocol_version < 29 && S_ISDIR(flist->sorted[mid_up]->mode) != S_ISDIR(f->mode))
                return -1;
            return mid_up;
        }
        // If the entry is too large, the search continues below mid rather than below mid_up,
        // because everything between the two is removed and cannot match.
        if (diff < 0)
            low = mid_up + 1;
        else
            high = mid - 1;
    }
    return -1;
}

// Finds an entry by name whether it is a file or a directory. The entry's mode is changed for the
// second search and put back afterwards, so f must be writable and not in use elsewhere during the
// call.
int flist_find_ignore_dirness(file_list *flist, file_struct *f)
{
    int ndx = flist_find(flist, f);
    if (ndx >= 0)
        return ndx;
    mode_t save_mode = f->mode;
    f->mode = S_ISDIR(f->mode) ? (S_IFREG | (f->mode & 07777)) : (S_IFDIR | (f->mode & 07777));
    ndx = flist_find(flist, f);
    f->mode = (uint16_t)save_mode;
    return ndx;
}

// ---------------------------------------------------------------------------
// Directory names shared between consecutive entries

static const char *intern_dirname(dir_intern &cache, file_list *flist, const char *dir, int len)
{
    // Remembers just the last directory, which suffices because the entries of a directory mostly
    // arrive together. Sharing the string saves memory and gives f_name_cmp its pointer shortcut.
    // The text passed in need not end at len; the copy gets its own NUL.
    if (cache.name && cache.flist == flist && cache.gen == flist->gen && cache.len == len
        && memcmp(cache.name, dir, len) == 0)
        return cache.name;
    cache.name = (char *)pool_alloc(flist->file_pool, len + 1, "intern_dirname");
    memcpy(cache.name, dir, len);
    cache.name[len] = '\0';
    cache.len = len;
    cache.flist = flist;
    cache.gen = flist->gen;
    cache.depth = count_dir_elements(cache.name);
    return cache.name;
}

// Rounds up to an even number of slots: 3 becomes 4 and 4 stays 4.
static int extra_slots_for(int slots)
{
    return (slots + 1) & ~1; // keeps the fixed part 64-bit aligned
}

// ---------------------------------------------------------------------------
// Wire format of one entry

int64 tmp_dev = -1, tmp_ino;
// make_file leaves what the entry itself has no room for in these tmp_ variables: the device and
// inode for hard links, the device number and the checksum. send_file_entry reads them for the
// same file, so no other make_file call may come between the two.
dev_t tmp_rdev;
char tmp_sum[MAX_SUM_LEN];
// Must be set before a sender builds a list with always_checksum. make_file calls it to fill
// tmp_sum for each regular file.
void (*file_checksum_hook)(const char *fname, char *sum, OFF_T size);

static const char empty_sum[MAX_SUM_LEN] = {};

static wire_state snd;
static flist_recv_state rcv;

// An entry travels as its differences from the one before, so sender and receiver must start from
// the same remembered state. Zeroing also empties lastname, which marks that no entry has gone
// before.
void reset_flist_wire_state()
{
    memset(&snd, 0, sizeof snd);
    memset(&rcv, 0, sizeof rcv);
}

// Regular files have no counter of their own here. Slot 0, the total of entries, is added by the
// list functions after a whole list, so the number of regular files is what remains after the
// other four.
static void count_entry_type(mode_t mode)
{
    if (S_ISDIR(mode))
        stats.file_counts[1]++;
    else if (S_ISLNK(mode))
        stats.file_counts[2]++;
    else if (is_device(mode))
        stats.file_counts[3]++;
    else if (!S_ISREG(mode))
        stats.file_counts[4]++;
}

// Writes one entry in the exact order in which get_file_entry reads it: flags, name, hard-link
// reference, size, times, mode, owner, group, device number, symlink target, hard-link data,
// checksum. The flags are worked out first, updating snd on the way, because they say which later
// fields are left out. ndx is the entry's position in its list and first_ndx the index at which
// the list starts.
void send_file_entry(int f, const char *fname, file_struct *file, const char *symlink_name,
                     int symlink_len, int ndx, int first_ndx)
{
    int xflags = 0;
    int first_hlink_ndx = -1;
    const char *user_name = nullptr, *group_name = nullptr;
    uid_t uid = opts.preserve_uid ? f_owner(file) : 0;
    gid_t gid = opts.preserve_gid ? f_group(file) : 0;

    // From protocol 30 two flags express four cases: none is a directory with contents,
    // WIRE_TOP_DIR alone a top directory, WIRE_NO_CONTENT alone a directory without contents, and
    // both together an implied parent. set_dir_flags decodes the same table.
    if (S_ISDIR(file->mode)) {
        if (session.protocol_version >= 30) {
            if (file->flags & ENTRY_CONTENT_DIR) {
                if (file->flags & ENTRY_TOP_DIR)
                    xflags |= WIRE_TOP_DIR;
            } else {
                xflags |= WIRE_NO_CONTENT;
                if (file->flags & ENTRY_IMPLIED_DIR)
                    xflags |= WIRE_TOP_DIR;
            }
        } else if (file->flags & ENTRY_TOP_DIR)
            xflags |= WIRE_TOP_DIR;
    }
    count_entry_type(file->mode);

    if (file->mode == snd.mode)
        xflags |= WIRE_SAME_MODE;
    else
        snd.mode = file->mode;

    if (opts.preserve_devices && is_device(file->mode)) {
        if (session.protocol_version < 28) {
            if (tmp_rdev == snd.rdev)
                xflags |= WIRE_SAME_RDEV;
            else
                snd.rdev = tmp_rdev;
        } else {
            snd.rdev = tmp_rdev;
            if ((uint32)major(snd.rdev) == snd.rdev_major)
                xflags |= WIRE_SAME_MAJOR;
            else
                snd.rdev_major = (uint32)major(snd.rdev);
            // Only protocols 28 and 29 need to be told that the minor number fits in one byte;
            // later ones send it as a variable-length number.
            if (session.protocol_version < 30 && (uint32)minor(snd.rdev) <= 0xFFu)
                xflags |= WIRE_MINOR_BYTE;
        }
    } else if (opts.preserve_specials && is_special(file->mode) && session.protocol_version < 31) {
        if (session.protocol_version < 28)
            xflags |= WIRE_SAME_RDEV;
        else {
            // A special file has no meaningful device number, yet these protocols expect one.
            // Reusing the previous major and a zero minor makes it as short as possible and leaves
            // the remembered major unchanged for the next device.
            snd.rdev = makedev(snd.rdev_major, 0);
            xflags |= WIRE_SAME_MAJOR;
            if (session.protocol_version < 30)
                xflags |= WIRE_MINOR_BYTE;
        }
    } else if (session.protocol_version < 28)
        snd.rdev = makedev(0, 0);

    // The test of lastname forces the owner out with the first entry. Without it an owner of 0
    // would look the same as the zeroed state and be flagged as repeated although none was sent.
    // The group below works the same way.
    if (!opts.preserve_uid || (uid == snd.uid && *snd.lastname))
        xflags |= WIRE_SAME_UID;
    else {
        snd.uid = uid;
        if (opts.preserve_uid && !opts.numeric_ids) {
            user_name = add_uid(uid);
            // The name goes with the entry only under incremental recursion, since
            // write_list_trailer sends no table of names in that mode. An id without a name
            // travels alone.
            if (session.inc_recurse && user_name)
                xflags |= WIRE_USER_NAME;
        }
    }
    if (!opts.preserve_gid || (gid == snd.gid && *snd.lastname))
        xflags |= WIRE_SAME_GID;
    else {
        snd.gid = gid;
        if (opts.preserve_gid && !opts.numeric_ids) {
            group_name = add_gid(gid);
            if (session.inc_recurse && group_name)
                xflags |= WIRE_GROUP_NAME;
        }
    }

    if (file->modtime == snd.modtime)
        xflags |= WIRE_SAME_MTIME;
    else
        snd.modtime = file->modtime;
    if (session.protocol_version >= 31 && (file->flags & ENTRY_MTIME_NSEC))
        xflags |= WIRE_MTIME_NSEC;

    if (opts.preserve_hard_links && tmp_dev != -1) {
        if (session.protocol_version >= 30) {
            // The table keeps the wire index + 1 of the first entry of each inode.
            ht_int64_node *np = idev_find(tmp_dev, tmp_ino);
            first_hlink_ndx = (int)(intptr_t)np->data - 1;
            if (first_hlink_ndx < 0) {
                // The stored value is one more than the index so that null can mean not seen yet.
                // The third entry of a list starting at 7 has index 9 and is stored as 10; a later
                // link to the same inode reads 10 and refers to 9.
                np->data = (void *)(intptr_t)(first_ndx + ndx + 1);
                xflags |= WIRE_HLINK_FIRST;
                if (DEBUG_GTE(HLINK, 3))
                    rprintf(OUT_INFO, "[%s] dev:inode for #%d is %s:%s\n", who_am_i(), first_ndx + ndx,
                            big_num(tmp_dev), big_num(tmp_ino));
            } else if (DEBUG_GTE(HLINK, 1)) {
                rprintf(OUT_INFO, "[%s] #%d hard-links #%d (%sabbrev)\n", who_am_i(), first_ndx + ndx,
                        first_hlink_ndx, first_hlink_ndx < first_ndx ? "un" : "");
            }
        } else {
            if (tmp_dev == snd.dev) {
                if (session.protocol_version >= 28)
                    xflags |= WIRE_SAME_DEV;
            } else
                snd.dev = tmp_dev;
        }
        xflags |= WIRE_HLINKED;
    }

    // The count of shared bytes travels in one byte and so stops at 255. After "src/a.c" the name
    // "src/ab.c" shares the 5 bytes "src/a" and sends only the 3 bytes "b.c".
    int l1 = 0;
    while (fname[l1] && fname[l1] == snd.lastname[l1] && l1 < 255)
        l1++;
    int l2 = (int)strlen(fname + l1);
    if (l1 > 0)
        xflags |= WIRE_SAME_NAME;
    if (l2 > 255)
        xflags |= WIRE_LONG_NAME;

    // The flag word is never zero: a zero non-directory gets WIRE_TOP_DIR, a
    // zero directory the extended form (the word 0x0004).
    if (session.protocol_version >= 28) {
        if (!xflags && !S_ISDIR(file->mode))
            xflags |= WIRE_TOP_DIR;
        if ((xflags & 0xFF00) || !xflags) {
            xflags |= WIRE_EXTENDED;
            write_shortint(f, (unsigned short)xflags);
        } else
            write_byte(f, (uchar)xflags);
    } else {
        // This form has a single flag byte, and a zero byte would end the list. A file can carry
        // WIRE_TOP_DIR harmlessly; a directory cannot, so it gets WIRE_LONG_NAME, which changes
        // only how the length of the name is written.
        if (!(xflags & 0xFF))
            xflags |= S_ISDIR(file->mode) ? WIRE_LONG_NAME : WIRE_TOP_DIR;
        write_byte(f, (uchar)xflags);
    }
    if (xflags & WIRE_SAME_NAME)
        write_byte(f, (uchar)l1);
    if (xflags & WIRE_LONG_NAME)
        write_varint30(f, l2);
    else
        write_byte(f, (uchar)l2);
    write_buf(f, fname + l1, l2);

    if (first_hlink_ndx >= 0) {
        write_varint(f, first_hlink_ndx);
        // If the group's first entry is in this same list, the receiver copies its attributes and
        // nothing more is sent. get_hlink_ref also loads them into the receiver's remembered
        // state, matching the updates made to snd above. If the first entry is in an earlier list,
        // the attributes follow in full.
        if (first_hlink_ndx >= first_ndx)
            goto done;
    }

    // The 3 here and the 4 for the time below are part of the format: the reader has to pass the
    // same minimum widths to decode the value.
    write_varlong30(f, f_length(file), 3);
    if (!(xflags & WIRE_SAME_MTIME)) {
        if (session.protocol_version >= 30)
            write_varlong(f, file->modtime, 4);
        else
            write_int(f, (int32)file->modtime);
    }
    if (xflags & WIRE_MTIME_NSEC)
        write_varint(f, (int32)f_mod_nsec(file));
    if (!(xflags & WIRE_SAME_MODE))
        write_int(f, (int32)file->mode);
    if (opts.preserve_uid && !(xflags & WIRE_SAME_UID)) {
        if (session.protocol_version < 30)
            write_int(f, (int32)uid);
        else {
            write_varint(f, (int32)uid);
            if (xflags & WIRE_USER_NAME) {
                int len = (int)strlen(user_name);
                // The length of the name travels in a single byte, followed by the name without a
                // NUL.
                write_byte(f, (uchar)len);
                write_buf(f, user_name, len);
            }
        }
    }
    if (opts.preserve_gid && !(xflags & WIRE_SAME_GID)) {
        if (session.protocol_version < 30)
            write_int(f, (int32)gid);
        else {
            write_varint(f, (int32)gid);
            if (xflags & WIRE_GROUP_NAME) {
                int len = (int)strlen(group_name);
                write_byte(f, (uchar)len);
                write_buf(f, group_name, len);
            }
        }
    }
    if ((opts.preserve_devices && is_device(file->mode))
        || (opts.preserve_specials && is_special(file->mode) && session.protocol_version < 31)) {
        if (session.protocol_version < 28) {
            if (!(xflags & WIRE_SAME_RDEV))
                write_int(f, (int32)snd.rdev);
        } else {
            if (!(xflags & WIRE_SAME_MAJOR))
                write_varint30(f, (int32)major(snd.rdev));
            if (session.protocol_version >= 30)
                write_varint(f, (int32)minor(snd.rdev));
            else if (xflags & WIRE_MINOR_BYTE)
                write_byte(f, (uchar)minor(snd.rdev));
            else
                write_int(f, (int32)minor(snd.rdev));
        }
    }
    if (opts.preserve_links && S_ISLNK(file->mode)) {
        write_varint30(f, symlink_len);
        write_buf(f, symlink_name, symlink_len);
    }
    if (opts.preserve_hard_links && tmp_dev != -1 && session.protocol_version < 30) {
        // The device goes out as device + 1, so a device number of 0 is sent as 1. Before protocol
        // 26 both numbers are cut to 32 bits.
        if (session.protocol_version < 26) {
            write_int(f, (int32)(tmp_dev + 1));
            write_int(f, (int32)tmp_ino);
        } else {
            if (!(xflags & WIRE_SAME_DEV))
                write_longint(f, tmp_dev + 1);
            write_longint(f, tmp_ino);
        }
    }
    // Before protocol 28 the receiver expects a checksum with every entry, so entries that are not
    // regular files get zero bytes as filler.
    if (opts.always_checksum && (S_ISREG(file->mode) || session.protocol_version < 28)) {
        const char *sum;
        if (!S_ISREG(file->mode))
            sum = empty_sum;
        else if (sender_keeps_checksum)
            sum = f_sum(file);
        else
            sum = tmp_sum;
        write_buf(f, sum, checksum_len);
    }

done:
    // Also reached for an abbreviated hard link, because the receiver remembers that name too and
    // the next entry's shared bytes are counted against it. The name stored is the one sent, after
    // any conversion.
    strlcpy(snd.lastname, fname, sizeof snd.lastname);
    if (S_ISREG(file->mode) || S_ISLNK(file->mode))
        stats.total_size += f_length(file);
}

// Looks for ".." as a whole path element: "..", "a/.." and "a/../b" match, while "..a" and "a..b"
// are ordinary names.
static bool has_dotdot_element(const char *name)
{
    for (const char *p = name; *p;) {
        if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0'))
            return true;
        const char *slash = strchr(p, '/');
        if (!slash)
            break;
        p = slash + 1;
    }
    return false;
}

// A name from the peer must stay inside the destination: after cleaning it
// may be neither absolute nor climb with "..", whatever the mode. Under
// --relative leading slashes are dropped here, as the list cleaning would.
static int confine_received_name(wire_reader *r, char *name)
{
    if (opts.relative_paths > 0 && name[0] == '/') {
        char *p = name;
        while (*p == '/')
            p++;
        memmove(name, p, strlen(p) + 1);
    }
    if (name[0] == '/' || has_dotdot_element(name))
        return wire_fail(r, RERR_PROTOCOL, "ERROR: refusing unsafe file name from the peer: %s [%s]\n", name,
                         who_am_i());
    return WIRE_OK;
}

// Converts `len` bytes of `src` into `dst` (room for `size` bytes with the
// terminating NUL); `src` and `dst` may be the same buffer. Returns false
// with errno set when the text does not convert or does not fit.
static bool convert_name(iconv_t ic, const char *src, size_t len, char *dst, size_t size)
{
    // The result is built aside because the conversion cannot run in place, and dst is written
    // only on success. After a failure the caller's buffer still holds the original text, which
    // get_entry_name uses for its message.
    char tmp[PATHBUF_LEN * 2];
    xbuf in = {(char *)src, 0, len, len};
    xbuf out = {tmp, 0, 0, size < sizeof tmp ? size : sizeof tmp};
    if (iconvbufs(ic, &in, &out, ICONV_RESET) < 0)
        return false;
    memcpy(dst, tmp, out.len);
    dst[out.len] = '\0';
    return true;
}

// One entry being decoded: what the name and attribute readers found, for
// the building of the entry and the reading of its trailing data.
struct entry_in {
    char name[PATHBUF_LEN];
    int l1, l2; // bytes shared with the previous name, bytes sent
    const char *dirname;
    // Points into name above, so an entry_in must be passed by pointer and not copied.
    const char *basename;
    int basename_len; // with its NUL
    int depth;
    int64 file_length;
    uint32 modtime_nsec;
    int linkname_len; // room kept for the symlink target, 0 for none
    int link_wire_len;
    int first_hlink_ndx; // an abbreviated hard link: its group's first entry
    file_struct *first;  // that entry when it is in this list
};

// A length that cannot fit ends the run as a buffer overflow, after the
// message that shows the values.
static int fail_overflow(wire_reader *r)
{
    return wire_fail_more(r, "ERROR: buffer overflow in recv_file_entry [%s]\n", who_am_i());
}

// The name: under WIRE_SAME_NAME a byte counting the bytes shared with the
// previous name, then the length of the rest (a byte, or the 30-form under
// WIRE_LONG_NAME) and the rest. Then converted, cleaned and confined, and
// split into the shared directory part and the basename.
static int get_entry_name(wire_reader *r, flist_recv_state *st, file_list *flist, int xflags, entry_in *e)
{
    char *lastname = st->prev.lastname;
    uchar b;
    int32 l1 = 0, l2;
    if (xflags & WIRE_SAME_NAME) {
        if (int rc = get_byte(r, &b))
            return rc;
        l1 = b;
    }
    if (xflags & WIRE_LONG_NAME) {
        if (int rc = get_varint30(r, &l2))
            return rc;
    } else {
        if (int rc = get_byte(r, &b))
            return rc;
        l2 = b;
    }

    // The shared prefix must exist in the previous name and the whole name
    // must fit a path buffer.
    int lastname_len = (int)strlen(lastname);
    // The shared count is at most 255, so subtracting it from the buffer size is exact, and
    // testing l2 against the remainder avoids adding two values taken from the wire.
    if (l2 < 0 || l2 >= PATHBUF_LEN - l1 || l1 > lastname_len) {
        wire_fail(r, RERR_MALLOC, "overflow: xflags=0x%x l1=%d l2=%d lastname=%s [%s]\n", xflags, l1, l2,
                  lastname, who_am_i());
        return fail_overflow(r);
    }
    // No entry is sent without a name (the top directory is "."); an empty
    // one would leave nothing to create or open.
    if (l1 + l2 == 0)
        return wire_fail(r, RERR_PROTOCOL, "ERROR: refusing unsafe file name from the peer: \"\" [%s]\n",
                         who_am_i());
    char *name = e->name;
    memcpy(name, lastname, l1);
    if (int rc = get_sbuf(r, name + l1, l2, PATHBUF_LEN - l1))
        return rc;
    // Stored before any cleaning, since the next entry counts shared bytes in the name as it was
    // sent. If "./a" is cleaned to "a", the next count still refers to "./a".
    memcpy(lastname, name, l1 + l2 + 1);
    e->l1 = l1;
    e->l2 = l2;

    // The remembered name stays in the sender's form; a name that does not
    // convert becomes empty, which leaves the entry inactive.
    if (ic_recv != NO_ICONV && !convert_name(ic_recv, name, (size_t)l1 + (size_t)l2, name, PATHBUF_LEN)) {
        int err = errno;
        io_error |= IOERR_GENERAL;
        rprintf(OUT_WIRE_ERROR, "[%s] cannot convert filename: %s (%s)\n", who_am_i(), name, strerror(err));
        *name = '\0';
    }

    // A name emptied by a failed conversion skips these steps and stays empty. The rest of the
    // entry is still read, to keep the stream in step.
    if (*name) {
        clean_fname(name, 0);
        if (opts.sanitize_paths)
            sanitize_path(name, name, "", 0, 0);
        if (int rc = confine_received_name(r, name))
            return rc;
    }

    e->dirname = nullptr;
    e->basename = name;
    e->depth = 1;
    // A name without a slash has depth 1, others one more than the depth kept with their directory
    // part. make_received_entry takes one off again for ".".
    if (char *slash = strrchr(name, '/')) {
        e->basename = slash + 1;
        e->dirname = intern_dirname(st->dir, flist, name, (int)(slash - name));
        e->depth = st->dir.depth + 1;
    }
    e->basename_len = (int)strlen(e->basename) + 1;
    return WIRE_OK;
}

// From protocol 30 a later member of a hard-link group carries the index of
// its group's first entry. When that entry is in this list the member takes
// its attributes and none of them travel; e->first is then set.
static int get_hlink_ref(wire_reader *r, flist_recv_state *st, file_list *flist, entry_in *e)
{
    int32 ndx;
    if (int rc = get_varint(r, &ndx))
        return rc;
    // Only entries already received may be named. With a list starting at 7 that holds 3 entries,
    // the indexes 0 to 9 are accepted: 7 to 9 are in this list, and smaller ones are taken as
    // belonging to earlier lists.
    int limit = flist->ndx_start + flist->used;
    if (ndx < 0 || ndx >= limit)
        return wire_fail(r, RERR_PROTOCOL, "hard-link reference out of range: %d (%d)\n", ndx, limit);
    e->first_hlink_ndx = ndx;
    if (DEBUG_GTE(HLINK, 1)) {
        rprintf(OUT_INFO, "[%s] #%d hard-links #%d (%sabbrev)\n", who_am_i(), limit, ndx,
                ndx >= flist->ndx_start ? "" : "un");
    }
    if (ndx < flist->ndx_start)
        return WIRE_OK;

    // The remembered state takes the first entry's attributes as if they had been read, because
    // the sender's state has moved on in the same way. Without this the next entry's "same as
    // before" flags would refer to different values on the two ends.
    wire_state &prev = st->prev;
    file_struct *first = flist->files[ndx - flist->ndx_start];
    e->first = first;
    e->file_length = f_length(first);
    prev.modtime = first->modtime;
    e->modtime_nsec = (first->flags & ENTRY_MTIME_NSEC) ? f_mod_nsec(first) : 0;
    prev.mode = first->mode;
    if (opts.preserve_uid)
        prev.uid = f_owner(first);
    if (opts.preserve_gid) {
        prev.gid = f_group(first);
        prev.gid_flags = first->flags & ENTRY_SKIP_GROUP;
    }
    if (opts.preserve_devices && is_device(prev.mode)) {
        prev.rdev_major = f_rdev_major(first);
        prev.rdev = makedev(prev.rdev_major, f_rdev_minor(first));
    }
    if (opts.preserve_links && S_ISLNK(prev.mode))
        e->linkname_len = (int)strlen(f_symlink(first)) + 1;
    return WIRE_OK;
}

// Size, time and mode: the length, the time unless the same as before (a
// varlong from protocol 30, an int before), its nanoseconds when flagged,
// the mode unless the same.
static int get_entry_attrs(wire_reader *r, wire_state &prev, int xflags, entry_in *e)
{
    if (int rc = get_varlong30(r, 3, &e->file_length))
        return rc;
    if (!(xflags & WIRE_SAME_MTIME)) {
        if (r->protocol >= 30) {
            if (int rc = get_varlong(r, 4, &prev.modtime))
                return rc;
        } else {
            int32 t;
            if (int rc = get_int(r, &t))
                return rc;
            prev.modtime = t;
        }
    }
    if (xflags & WIRE_MTIME_NSEC) {
        int32 nsec;
        if (int rc = get_varint(r, &nsec))
            return rc;
        e->modtime_nsec = (uint32)nsec;
    }
    if (!(xflags & WIRE_SAME_MODE)) {
        int32 mode;
        if (int rc = get_int(r, &mode))
            return rc;
        // An entry keeps its mode in 16 bits, so the higher bits of the received number are
        // dropped here, before anything tests the file type.
        prev.mode = (mode_t)((uint32)mode & 0xFFFF);
    }
    if (chmod_modes && !S_ISLNK(prev.mode) && prev.mode)
        prev.mode = tweak_mode(prev.mode, chmod_modes) & 0xFFFF;
    return WIRE_OK;
}

// Owner and group unless the same as before: the id (an int before protocol
// 30), from 30 followed by its name when flagged; an id without a name is
// mapped at once under incremental recursion.
static int get_entry_owner(wire_reader *r, wire_state &prev, int xflags)
{
    int32 id;
    if (opts.preserve_uid && !(xflags & WIRE_SAME_UID)) {
        if (int rc = r->protocol < 30 ? get_int(r, &id) : get_varint(r, &id))
            return rc;
        // The remembered id may be replaced below by the local one. An entry flagged WIRE_SAME_UID
        // then reuses the mapped value without another lookup.
        prev.uid = (uid_t)id;
        if (r->protocol >= 30) {
            if (xflags & WIRE_USER_NAME) {
                if (int rc = get_user_name(r, prev.uid, &prev.uid))
                    return rc;
            } else if (session.inc_recurse && session.am_root && (!opts.numeric_ids || opts.usermap))
                prev.uid = match_uid(prev.uid);
        }
    }
    if (opts.preserve_gid && !(xflags & WIRE_SAME_GID)) {
        if (int rc = r->protocol < 30 ? get_int(r, &id) : get_varint(r, &id))
            return rc;
        prev.gid = (gid_t)id;
        if (r->protocol >= 30) {
            // Belongs to the group just read. Cleared first so that a mark left by the previous
            // group cannot carry over; it stays in force for later entries with the same group.
            prev.gid_flags = 0;
            if (xflags & WIRE_GROUP_NAME) {
                if (int rc = get_group_name(r, prev.gid, &prev.gid_flags, &prev.gid))
                    return rc;
            } else if (session.inc_recurse && (!session.am_root || !opts.numeric_ids || opts.groupmap))
                prev.gid = match_gid(prev.gid, &prev.gid_flags);
        }
    }
    return WIRE_OK;
}

// A device's number, and before protocol 31 a special file's: one int before
// protocol 28 unless the same; from 28 the major unless the same, then the
// minor (a varint from 30, before that a byte when flagged or an int).
static int get_entry_rdev(wire_reader *r, wire_state &prev, int xflags)
{
    // The conditions must equal those in send_file_entry, or the two ends disagree on whether a
    // number follows. Before protocol 28 any other entry resets the remembered number, as the
    // sender does, so that a later "same device" flag is taken against the same value.
    if ((opts.preserve_devices && is_device(prev.mode))
        || (opts.preserve_specials && is_special(prev.mode) && r->protocol < 31)) {
        int32 v;
        if (r->protocol < 28) {
            if (!(xflags & WIRE_SAME_RDEV)) {
                if (int rc = get_int(r, &v))
                    return rc;
                prev.rdev = (dev_t)(uint32)v;
            }
            return WIRE_OK;
        }
        if (!(xflags & WIRE_SAME_MAJOR)) {
            if (int rc = get_varint30(r, &v))
                return rc;
            prev.rdev_major = (uint32)v;
        }
        uint32 rdev_minor;
        if (r->protocol >= 30 || !(xflags & WIRE_MINOR_BYTE)) {
            if (int rc = r->protocol >= 30 ? get_varint(r, &v) : get_int(r, &v))
                return rc;
            rdev_minor = (uint32)v;
        } else {
            uchar b;
            if (int rc = get_byte(r, &b))
                return rc;
            rdev_minor = b;
        }
        prev.rdev = makedev(prev.rdev_major, rdev_minor);
    } else if (r->protocol < 28)
        prev.rdev = makedev(0, 0);
    return WIRE_OK;
}

// A symlink's target length (the target itself follows the other
// attributes); room is kept for a conversion and the munge prefix.
static int get_link_len(wire_reader *r, entry_in *e)
{
    int32 len;
    if (int rc = get_varint30(r, &len))
        return rc;
    if (len < 0 || len >= PATHBUF_LEN) {
        wire_fail(r, RERR_MALLOC, "overflow: linkname_len=%d\n", len);
        return fail_overflow(r);
    }
    e->link_wire_len = len;
    e->linkname_len = len + 1;
    // A converted target may grow up to twice its wire length.
    if (session.sender_symlink_iconv)
        e->linkname_len *= 2;
    // For a 10-byte target linkname_len is 11 with its NUL, 22 when a conversion is expected, and
    // 37 with the 15-byte prefix added. get_link_target subtracts the prefix again to get the room
    // for the target itself.
    if (opts.munge_symlinks)
        e->linkname_len += MUNGE_PREFIX_LEN;
    return WIRE_OK;
}

// The directory flags: from protocol 30 WIRE_NO_CONTENT and WIRE_TOP_DIR say
// it directly; before, a top directory starts a tree whose directories are
// content directories, which the state follows from entry to entry.
static void set_dir_flags(flist_recv_state *st, file_struct *file, int xflags, const entry_in *e, int protocol)
{
    if (protocol >= 30) {
        if (!(xflags & WIRE_NO_CONTENT)) {
            if (xflags & WIRE_TOP_DIR)
                file->flags |= ENTRY_TOP_DIR;
            file->flags |= ENTRY_CONTENT_DIR;
        } else if (xflags & WIRE_TOP_DIR)
            file->flags |= ENTRY_IMPLIED_DIR;
        return;
    }
    // Already the name of the entry at hand, since get_entry_name stores it before this runs; l1
    // still tells how much of it is shared with the previous one.
    const char *lastname = st->prev.lastname;
    if (xflags & WIRE_TOP_DIR) {
        st->in_del_hier = opts.recurse;
        int len = e->depth == 0 ? 0 : e->l1 + e->l2;
        // Drops the "/." of a name such as "dir/." so that the remembered length covers "dir" and
        // matches names below it.
        if (opts.relative_paths > 0 && len > 2 && lastname[len - 1] == '.' && lastname[len - 2] == '/')
            len -= 2;
        st->del_hier_name_len = len;
        file->flags |= ENTRY_TOP_DIR | ENTRY_CONTENT_DIR;
    } else if (st->in_del_hier) {
        int len = st->del_hier_name_len;
        // With the top directory "src" (length 3), "src/a" shares at least 3 bytes and has a slash
        // at position 3, so it lies inside. "srcx" shares 3 bytes but has an "x" there, which ends
        // the tree. Without --relative, or for a top directory ".", every following directory
        // counts as inside.
        if (opts.relative_paths <= 0 || !len || (e->l1 >= len && lastname[len] == '/'))
            file->flags |= ENTRY_CONTENT_DIR;
        else
            st->in_del_hier = 0;
    }
}

// Allocates the entry with the slots its attributes need and fills in what
// was decoded so far.
static file_struct *make_received_entry(flist_recv_state *st, file_list *flist, int xflags, entry_in *e,
                                        int protocol)
{
    wire_state &prev = st->prev;
    mode_t mode = prev.mode;
    uint32 fflags = 0;
    // The block holds the slots first, then the fixed struct, the basename and the symlink target.
    // Each optional slot is counted under the same condition as the data later stored in it; a
    // mismatch would make a write land outside the slots reserved.
    int slots = file_extra_cnt;
    if (e->modtime_nsec) {
        fflags |= ENTRY_MTIME_NSEC;
        slots++;
    }
    if (e->file_length > 0xFFFFFFFFLL) {
        fflags |= ENTRY_LENGTH_HIGH;
        slots++;
    }
    if (opts.preserve_hard_links && (xflags & WIRE_HLINKED)) {
        fflags |= FLAG_HLINKED;
        slots += session.inc_recurse ? 2 : 1;
    } else if (S_ISDIR(mode) && opts.preserve_acls)
        slots++;
    bool has_rdev = opts.preserve_devices && is_device(mode);
    if (has_rdev)
        slots += 2;
    if (opts.always_checksum && S_ISREG(mode))
        slots += 4;
    if (session.inc_recurse && opts.one_file_system && S_ISDIR(mode))
        slots += 2;
    size_t extra_len = extra_slots_for(slots) * EXTRA_LEN;

    // Under incremental recursion a directory is needed after its list has been freed, to attach
    // its own list and as a parent, so its entry comes from the directory list's pool.
    alloc_pool *pool = session.inc_recurse && S_ISDIR(mode) && dir_flist ? dir_flist->file_pool : flist->file_pool;
    char *bp = (char *)pool_alloc(pool, extra_len + FILE_STRUCT_LEN + e->basename_len + e->linkname_len,
                                  "recv_file_entry");
    // Only the slots and the fixed part are cleared. The basename is copied in next, and the room
    // for the target stays unset until get_link_target fills it.
    memset(bp, 0, extra_len + FILE_STRUCT_LEN);
    file_struct *file = (file_struct *)(bp + extra_len);
    memcpy(file->basename, e->basename, e->basename_len);

    uint32 entry_gid_flags;
    if (opts.preserve_gid && (fflags & FLAG_HLINKED) && e->first)
        entry_gid_flags = e->first->flags & ENTRY_SKIP_GROUP;
    else
        entry_gid_flags = prev.gid_flags;
    if (opts.preserve_gid)
        fflags |= entry_gid_flags;
    file->flags = (uint16_t)fflags;
    file->modtime = prev.modtime;
    if (fflags & ENTRY_MTIME_NSEC)
        f_mod_nsec(file) = e->modtime_nsec;
    file->len32 = (uint32)e->file_length;
    if (fflags & ENTRY_LENGTH_HIGH)
        f_length_high(file) = (uint32)(e->file_length >> 32);
    file->mode = (uint16_t)mode;
    if (opts.preserve_uid)
        f_owner(file) = prev.uid;
    if (opts.preserve_gid)
        f_group(file) = prev.gid;
    // used has not been raised yet, so this is the index at which the entry is about to be stored,
    // and it survives the later sorting.
    if (unsort_ndx)
        f_ndx(file) = flist->used + flist->ndx_start;
    file->dirname = e->dirname;
    // A directory outlives its list in the directory list: so must its name.
    if (e->dirname && pool != flist->file_pool)
        file->dirname = intern_dirname(st->dirs_dir, dir_flist, e->dirname, (int)strlen(e->dirname));

    if (S_ISDIR(mode)) {
        // The length of 2 includes the NUL. For a bare "." the depth drops to 0, which
        // prune_empty_directories and set_dir_flags take as the root of the transfer.
        if (e->basename_len == 2 && e->basename[0] == '.')
            e->depth--;
        set_dir_flags(st, file, xflags, e, protocol);
    }
    f_depth(file) = e->depth;

    if (has_rdev) {
        f_rdev_major(file) = (uint32)major(prev.rdev);
        f_rdev_minor(file) = (uint32)minor(prev.rdev);
        if (protocol >= 28)
            prev.rdev_major = (uint32)major(prev.rdev);
    }
    return file;
}

// The symlink target after the basename: the group's first entry's for an
// abbreviated hard link, else read, converted, munged or sanitized.
static int get_link_target(wire_reader *r, const entry_in *e, file_struct *file)
{
    char *lp = file->basename + e->basename_len;
    // The first entry's target has already been converted, munged or sanitized, so it is copied as
    // it stands, NUL included.
    if (e->first) {
        memcpy(lp, f_symlink(e->first), e->linkname_len);
        return WIRE_OK;
    }
    int room = e->linkname_len;
    if (opts.munge_symlinks) {
        memcpy(lp, MUNGE_PREFIX, MUNGE_PREFIX_LEN);
        lp += MUNGE_PREFIX_LEN;
        room -= MUNGE_PREFIX_LEN;
    }
    if (session.sender_symlink_iconv && ic_recv != NO_ICONV) {
        char raw[PATHBUF_LEN];
        if (int rc = get_sbuf(r, raw, e->link_wire_len, sizeof raw))
            return rc;
        if (!convert_name(ic_recv, raw, (size_t)e->link_wire_len, lp, (size_t)room)) {
            int err = errno;
            io_error |= IOERR_GENERAL;
            rprintf(OUT_XFER_ERROR, "[%s] cannot convert symlink data for: %s (%s)\n", who_am_i(),
                    full_fname(e->name), strerror(err));
            *lp = '\0';
            // Emptying the basename makes the entry inactive. It still takes its place in the
            // list, so the indexes after it agree with the sender's.
            file->basename[0] = '\0';
        }
    } else if (int rc = get_sbuf(r, lp, e->link_wire_len, room))
        return rc;
    if (opts.sanitize_paths && !opts.munge_symlinks && *lp)
        sanitize_path(lp, lp, "", e->depth - 1, 0);
    return WIRE_OK;
}

// The hard-link group: from protocol 30 the index of the group's first
// entry (this one when it is the first); before, the device (unless the
// same as before, from 26) and inode, which number the groups in order of
// appearance.
static int get_hlink_data(wire_reader *r, flist_recv_state *st, file_list *flist, int xflags,
                          const entry_in *e, file_struct *file)
{
    if (r->protocol >= 30) {
        f_hl_gnum(file) = (xflags & WIRE_HLINK_FIRST) ? flist->ndx_start + flist->used : e->first_hlink_ndx;
        return WIRE_OK;
    }
    int64 ino;
    if (r->protocol < 26) {
        int32 dev, ino32;
        if (int rc = get_int(r, &dev))
            return rc;
        if (int rc = get_int(r, &ino32))
            return rc;
        st->prev.dev = dev;
        ino = ino32;
    } else {
        if (!(xflags & WIRE_SAME_DEV)) {
            if (int rc = get_longint(r, &st->prev.dev))
                return rc;
        }
        if (int rc = get_longint(r, &ino))
            return rc;
    }
    // The tables keyed by device + 1 and by inode keep key 0 for an empty
    // node: no file has device -1 or inode 0.
    if (st->prev.dev == -1 || ino == 0)
        return wire_fail(r, RERR_PROTOCOL, "invalid hard-link device %lld inode %lld [%s]\n",
                         (long long)st->prev.dev, (long long)ino, who_am_i());
    ht_int64_node *np = idev_find(st->prev.dev, ino);
    // Groups are numbered from 0 in order of appearance: the first inode seen raises the counter
    // to 1, stores 1 and gets group 0. The stored value is never 0, so an empty node can be told
    // from a known one.
    if (!np->data)
        np->data = (void *)(intptr_t)++st->hlink_counter;
    f_hl_gnum(file) = (int32)(intptr_t)np->data - 1;
    return WIRE_OK;
}

// The whole-file checksum of a regular file (before protocol 28 of every
// entry, unused for the others); an abbreviated hard link takes its group's.
static int get_entry_sum(wire_reader *r, const entry_in *e, file_struct *file, mode_t mode)
{
    // Before protocol 28 checksum bytes also come with entries that have no slot for them. They
    // must be read all the same to stay in step with the stream, so they go to a buffer that is
    // thrown away.
    char scratch[MAX_SUM_LEN];
    char *sum = S_ISREG(mode) ? f_sum(file) : scratch;
    if (e->first) {
        memcpy(sum, S_ISREG(mode) ? f_sum(e->first) : empty_sum, checksum_len);
        return WIRE_OK;
    }
    return get_bytes(r, sum, checksum_len);
}

// Decodes one entry after its flags. The readers run in the sender's order, and the order cannot
// change: later ones depend on the mode, lengths and hard-link reference found by earlier ones. On
// failure the status of the reader is returned and *filep is not set; on success the caller has to
// store the entry in the list.
int get_file_entry(wire_reader *r, flist_recv_state *st, file_list *flist, int xflags, file_struct **filep)
{
    wire_state &prev = st->prev;
    entry_in e;
    e.file_length = 0;
    e.modtime_nsec = 0;
    e.linkname_len = e.link_wire_len = 0;
    e.first_hlink_ndx = -1;
    e.first = nullptr;

    if (int rc = get_entry_name(r, st, flist, xflags, &e))
        return rc;
    if (r->protocol >= 30 && (xflags & WIRE_HLINKED) && !(xflags & WIRE_HLINK_FIRST)) {
        if (int rc = get_hlink_ref(r, st, flist, &e))
            return rc;
    }
    // With e.first set, the attributes were taken from that entry and none are on the wire.
    // Everything read in this block is also what send_file_entry skips for an abbreviated hard
    // link.
    if (!e.first) {
        if (int rc = get_entry_attrs(r, prev, xflags, &e))
            return rc;
        if (int rc = get_entry_owner(r, prev, xflags))
            return rc;
        if (int rc = get_entry_rdev(r, prev, xflags))
            return rc;
        if (opts.preserve_links && S_ISLNK(prev.mode)) {
            if (int rc = get_link_len(r, &e))
                return rc;
        }
        if (e.file_length < 0)
            return wire_fail(r, RERR_UNSUPPORTED, "Offset underflow: file-length is negative\n");
    }

    mode_t mode = prev.mode;
    // A device or special file carries no data, so whatever length was sent is ignored. This also
    // keeps make_received_entry from reserving a slot for a large length.
    if (is_device(mode) || is_special(mode))
        e.file_length = 0;
    // These protocols send device and inode for every regular file, not only for those with
    // several links, so each one must be treated as a possible hard link for the bytes to be read.
    if (r->protocol < 28 && S_ISREG(mode))
        xflags |= WIRE_HLINKED;

    // The entry must exist before the remaining data is read, because the target, hard-link group,
    // checksum and ACLs are stored straight into it.
    file_struct *file = make_received_entry(st, flist, xflags, &e, r->protocol);
    if (e.linkname_len) {
        if (int rc = get_link_target(r, &e, file))
            return rc;
    }
    if (opts.preserve_hard_links && (xflags & WIRE_HLINKED)) {
        if (int rc = get_hlink_data(r, st, flist, xflags, &e, file))
            return rc;
    }
    if (opts.always_checksum && (S_ISREG(mode) || r->protocol < 28)) {
        if (int rc = get_entry_sum(r, &e, file, mode))
            return rc;
    }

    // A peer's lengths can add up past the counter's range: it stops at the top.
    if (S_ISREG(mode) || S_ISLNK(mode))
        stats.total_size = e.file_length > INT64_MAX - stats.total_size ? INT64_MAX : stats.total_size + e.file_length;
    if (opts.preserve_acls && !S_ISLNK(mode)) {
        if (int rc = get_file_acls(r, file))
            return rc;
    }
    *filep = file;
    return WIRE_OK;
}

// Reads an entry for the run's main stream, with the state kept in rcv. It does not return on a
// bad entry but ends the run, so the result needs no check.
file_struct *recv_file_entry(int f, file_list *flist, int xflags)
{
    wire_reader r;
    wire_init_fd(&r, f);
    file_struct *file = nullptr;
    if (get_file_entry(&r, &rcv, flist, xflags, &file))
        wire_exit(&r);
    return file;
}

// ---------------------------------------------------------------------------
// Receiving, sorting and cleaning

// Lists sent directory by directory are not built yet; a run that negotiated
// them stops here rather than waiting for lists that never come.
int get_entry_flags(wire_reader *r, int safe_flist, int *flagsp, int *end_errp)
{
    uchar b;
    *end_errp = 0;
    if (get_byte(r, &b))
        return r->status;
    int flags = b;
    // The low byte comes first: bytes 04 and 10 (hex) give the word 0x1004. Before protocol 28
    // there is no second byte, and the same bit has no such meaning.
    if (flags && r->protocol >= 28 && (flags & WIRE_EXTENDED)) {
        if (get_byte(r, &b))
            return r->status;
        flags |= b << 8;
    }
    // This word ends the list and brings the sender's error bits. The caller sees flags of 0, as
    // with a plain end marker, and the bits in *end_errp. It is valid only if that form was
    // negotiated.
    if (flags == (WIRE_EXTENDED | WIRE_ERROR_END)) {
        if (!safe_flist)
            return wire_fail(r, RERR_PROTOCOL, "Invalid flist flag: %x\n", flags);
        int32 err;
        if (get_varint(r, &err))
            return r->status;
        *flagsp = 0;
        *end_errp = err;
        return WIRE_OK;
    }
    if (flags & WIRE_UNUSED_BITS)
        return wire_fail(r, RERR_PROTOCOL, "Invalid flist flag: %x\n", flags);
    *flagsp = flags;
    return WIRE_OK;
}

// Full names of the symlink entries received in this run's lists.
static std::unordered_set<std::string> received_symlinks;

// Tells whether some directory above the name is a symlink that came with this run. For "a/b/c" it
// looks at "a" and "a/b" but not at the last element. The set lookup comes first because it is
// cheap; the disk is asked only on a hit, since something else may stand there by now. Under
// keep_dirlinks such paths are allowed, so the answer is no.
bool path_uses_received_symlink(const char *fname)
{
    if (opts.keep_dirlinks || received_symlinks.empty() || !fname)
        return false;
    std::string prefix;
    for (const char *slash = strchr(fname, '/'); slash; slash = strchr(slash + 1, '/')) {
        if (slash == fname)
            continue;
        prefix.assign(fname, slash - fname);
        if (!received_symlinks.count(prefix))
            continue;
        struct stat st;
        if (do_lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return true;
    }
    return false;
}

// Gives the list its sorted array: its own entries, or a copy of them when
// names travel unsorted, so that the order sent is kept beside the sorted one.
static void keep_sent_order(file_list *flist)
{
    if (opts.need_unsorted_flist) {
        // Sized by capacity, not by use, and at least 1, so that an empty list still gets a real
        // array.
        flist->sorted = new_array(file_struct *, flist->malloced ? flist->malloced : 1);
        if (flist->used)
            memcpy(flist->sorted, flist->files, flist->used * sizeof(file_struct *));
    } else
        flist->sorted = flist->files;
}

// Receives one whole list, sorts and cleans it and returns it as the newest in the chain. dir_ndx
// names the directory whose contents it holds, or is negative for the first list. The steps after
// the entries follow the sender's trailer: first the id names, then the error bits.
file_list *recv_file_list(int f, int dir_ndx)
{
    if (!first_flist) {
        if (show_filelist_p())
            start_filelist_progress("receiving file list");
        else if (session.inc_recurse && INFO_GTE(FLIST, 1) && !session.am_server)
            rprintf(OUT_CLIENT_INFO, "receiving incremental file list\n");
        rprintf(OUT_LOG_ONLY, "receiving file list\n");
        if (opts.usermap)
            parse_name_map(opts.usermap, 1);
        if (opts.groupmap)
            parse_name_map(opts.groupmap, 0);
        if (opts.preserve_hard_links)
            init_hard_links();
    }

    int64 start_read = total_data_read;
    file_list *flist = flist_new(0, "recv_file_list");
    int dstart = 0;
    if (session.inc_recurse) {
        // The first list under incremental recursion starts at 1, and with it the directory list
        // is created. Later lists append to the same one, and dstart marks where their directories
        // begin.
        if (flist->ndx_start == 1)
            dir_flist = flist_new(FLIST_TEMP, "recv_file_list");
        dstart = dir_flist->used;
    } else
        dir_flist = flist;

    for (;;) {
        wire_reader r;
        wire_init_fd(&r, f);
        int flags, end_err;
        if (get_entry_flags(&r, session.use_safe_inc_flist, &flags, &end_err))
            wire_exit(&r);
        if (!flags) {
            // The bits of an end marker are merged into this side's own io_error, as though the
            // errors had happened here.
            if (end_err && !opts.ignore_errors)
                io_error |= end_err;
            break;
        }

        // Makes room before the entry is decoded. Until it is stored below, used is the index of
        // the entry being read, and the decoder relies on that for hard links and f_ndx.
        flist_expand(flist, 1);
        file_struct *file = recv_file_entry(f, flist, flags);
        count_entry_type(file->mode);
        if (S_ISLNK(file->mode) && f_is_active(file))
            received_symlinks.insert(f_name(file, nullptr));
        // A directory is entered in both lists, as the same object. Its position in dir_flist is
        // its arrival order, the number by which the sender later announces its contents.
        if (session.inc_recurse && S_ISDIR(file->mode) && dir_flist != flist) {
            flist_expand(dir_flist, 1);
            dir_flist->files[dir_flist->used++] = file;
        }
        flist->files[flist->used++] = file;
        maybe_emit_filelist_progress(flist->used);
        if (DEBUG_GTE(FLIST, 2)) {
            char *name = f_name(file, nullptr);
            rprintf(OUT_INFO, "recv_file_name(%s)\n", name ? name : "<NULL>");
        }
    }
    file_total += flist->used;

    if (DEBUG_GTE(FLIST, 2))
        rprintf(OUT_INFO, "received %d names\n", flist->used);
    if (show_filelist_p())
        finish_filelist_progress(flist);

    keep_sent_order(flist);

    if (session.inc_recurse && dir_flist != flist && dir_flist->used > dstart) {
        // The directory list's sorted array is a run of separately sorted
        // pieces, one per received list.
        if (opts.need_unsorted_flist) {
            // The alias must not reach realloc_array, which would free the files array under the
            // name of sorted. With null a fresh array is allocated instead.
            if (dir_flist->sorted == dir_flist->files)
                dir_flist->sorted = nullptr;
            dir_flist->sorted = realloc_array(dir_flist->sorted, file_struct *, dir_flist->malloced);
            memcpy(dir_flist->sorted + dstart, dir_flist->files + dstart,
                   (dir_flist->used - dstart) * sizeof(file_struct *));
        } else
            dir_flist->sorted = dir_flist->files;
        // Only the new piece is sorted. Moving earlier entries would change positions that are
        // already in use as parent indexes.
        fsort(dir_flist->sorted + dstart, dir_flist->used - dstart);
    }

    if (!session.inc_recurse) {
        if (f >= 0) {
            // The table of names follows only in this mode; with incremental recursion the names
            // came along with the entries. A negative f means there is no stream to read it from.
            recv_id_list(f, flist);
            flist_eof = 1;
            if (DEBUG_GTE(FLIST, 3))
                rprintf(OUT_INFO, "[%s] flist_eof=1\n", who_am_i());
        }
    } else
        flist_done_allocating(flist);

    flist_sort_and_clean(flist, opts.relative_paths > 0);

    if (session.protocol_version < 30) {
        int err = read_int(f);
        if (!opts.ignore_errors)
            io_error |= err;
    } else if (session.inc_recurse && flist->ndx_start == 1) {
        // Only a "." at the head of the first list can act as the parent of the other entries;
        // without it the list has none. The range is tested before sorted[low] is read, since an
        // empty list has nothing there.
        if (!file_total || flist->low > flist->high || strcmp(flist->sorted[flist->low]->basename, ".") != 0)
            flist->parent_ndx = -1;
    }
    if (dir_ndx >= 0)
        flist->parent_ndx = dir_ndx;

    if (DEBUG_GTE(FLIST, 3))
        output_flist(flist);
    if (DEBUG_GTE(FLIST, 2))
        rprintf(OUT_INFO, "recv_file_list done\n");

    stats.flist_bytes += total_data_read - start_read;
    stats.file_counts[0] += flist->used;
    return flist;
}

// Empty-directory pruning. A directory stays pending until something kept is
// found inside it; pending directories form a chain (each to the previous
// directory seen) so that they can be kept or removed together.
static void prune_empty_directories(file_list *flist)
{
    constexpr int KEPT = -2;
    // For each directory, the index of the pending directory before it, -1 at the end of a chain,
    // or KEPT. For a, a/b and a/b/f the chain is a: -1 and b: 0; the file f then turns both into
    // KEPT. If a directory c at depth 1 follows a/b instead, both a/b and a are removed on
    // reaching it.
    int *chain = new_array(int, flist->used);
    int last_dir = -1; // most recent directory seen
    char fbuf[PATHBUF_LEN];

    auto keep_chain = [&](int j) {
        // Stops at the first kept directory, because those before it in the chain were marked when
        // it was.
        while (j >= 0 && chain[j] != KEPT) {
            int next = chain[j];
            chain[j] = KEPT;
            j = next;
        }
    };

    for (int i = flist->low; i <= flist->high; i++) {
        file_struct *fp = flist->sorted[i];
        if (!f_is_active(fp))
            continue;
        // The root "." has depth 0 and goes the other way, so it is never pending and cannot be
        // removed.
        if (S_ISDIR(fp->mode) && f_depth(fp) > 0) {
            int depth = f_depth(fp);
            // Stepping out of pending directories at this depth or deeper:
            // nothing was found in them.
            while (last_dir >= 0 && chain[last_dir] != KEPT && f_depth(flist->sorted[last_dir]) >= depth) {
                int next = chain[last_dir];
                clear_file(flist->sorted[last_dir]);
                last_dir = next;
            }
            // A directory that the rules exclude counts as content: it is kept and so are the
            // pending directories leading to it.
            if (is_excluded(f_name(fp, fbuf), 1, FILTER_ALL)) {
                chain[i] = KEPT;
                keep_chain(last_dir);
            } else
                chain[i] = last_dir;
            last_dir = i;
        } else
            keep_chain(last_dir);
    }
    // Directories still pending at the end have had nothing found in them after the last entry
    // either.
    while (last_dir >= 0 && chain[last_dir] != KEPT) {
        int next = chain[last_dir];
        clear_file(flist->sorted[last_dir]);
        last_dir = next;
    }
    free(chain);

    // The ends of the range must again be active entries, as later loops and searches start from
    // low and high.
    while (flist->low <= flist->high && !f_is_active(flist->sorted[flist->low]))
        flist->low++;
    while (flist->high >= flist->low && !f_is_active(flist->sorted[flist->high]))
        flist->high--;
}

// Sorts the list and sets low and high to its first and last usable entries. On the receiving side
// duplicates are also removed, in place, so positions keep matching the sender's. sorted must have
// been set beforehand. strip_root drops leading slashes from directory parts.
void flist_sort_and_clean(file_list *flist, int strip_root)
{
    if (!flist)
        return;
    if (flist->used == 0) {
        // An empty list gets high below low, so every loop over the range runs zero times.
        flist->high = -1;
        flist->low = 0;
        return;
    }

    fsort(flist->sorted, flist->used);

    // A plain sender leaves duplicates alone and uses the whole list; the receiver decides which
    // to drop. Under incremental recursion the sender also goes through the loop below, to mark
    // duplicate directories.
    if (session.am_sender && !session.inc_recurse) {
        flist->low = 0;
        flist->high = flist->used - 1;
    } else {
        int prev_i = -1;
        int i;
        // Inactive entries sort to the front, so the first active one starts the range. If there
        // is none, prev_i stays -1, the next loop does not run and high ends at -1.
        for (i = 0; i < flist->used; i++) {
            if (f_is_active(flist->sorted[i])) {
                prev_i = i;
                break;
            }
        }
        flist->low = prev_i < 0 ? 0 : prev_i;
        for (i = prev_i + 1; prev_i >= 0 && i < flist->used; i++) {
            file_struct *file = flist->sorted[i];
            if (!f_is_active(file))
                continue;
            int j;
            // Sorted duplicates stand next to each other, so comparing with the last entry kept is
            // enough except for the case below.
            if (f_name_cmp(file, flist->sorted[prev_i]) == 0)
                j = prev_i;
            else if (session.protocol_version >= 29 && S_ISDIR(file->mode)) {
                // A directory may duplicate an earlier file of the same name,
                // which sorts apart from it.
                uint16_t save_mode = file->mode;
                int save_high = flist->high;
                file->mode = (uint16_t)(S_IFREG | (file->mode & 07777));
                // The search runs over the part already cleaned only, with the directory posing as
                // a file for its duration. Both the list's high and the entry's mode are restored
                // right after it.
                flist->high = prev_i;
                j = flist_find(flist, file);
                flist->high = save_high;
                file->mode = save_mode;
            } else
                j = -1;
            if (j < 0) {
                prev_i = i;
                continue;
            }

            file_struct *fp = flist->sorted[j];
            int keep, drop;
            // Of two equal names the first in the order given wins, which relies on the stable
            // sort. The exception is a directory against a file: the directory stays, because its
            // contents are in the list and need it.
            if (!S_ISDIR(file->mode)) {
                keep = j;
                drop = i;
            } else if (S_ISDIR(fp->mode)) {
                keep = j;
                drop = i;
                // The sender keeps both entries and only marks the later one. send_extra_file_list
                // uses the mark to put the contents of both directories into one list.
                if (session.am_sender)
                    file->flags |= ENTRY_DUPLICATE;
                else {
                    // The surviving entry takes over what the dropped one knew: a directory also
                    // named outright is no longer merely implied, and it is a top or content
                    // directory if either of the two was.
                    if ((fp->flags & ENTRY_IMPLIED_DIR) && !(file->flags & ENTRY_IMPLIED_DIR))
                        fp->flags &= ~ENTRY_IMPLIED_DIR;
                    fp->flags |= file->flags & (ENTRY_TOP_DIR | ENTRY_CONTENT_DIR);
                }
            } else {
                keep = i;
                drop = j;
            }

            if (!session.am_sender) {
                if (DEBUG_GTE(DUP, 1)) {
                    rprintf(OUT_INFO, "removing duplicate name %s from file list (%d)\n",
                            f_name(flist->sorted[drop], nullptr), drop + flist->ndx_start);
                }
                clear_file(flist->sorted[drop]);
            }

            if (keep == i) {
                // The dropped file was the start of the range, so low moves on to the next active
                // entry, at the latest the directory that replaced it.
                if (flist->low == drop) {
                    int k;
                    for (k = drop + 1; k < i && !f_is_active(flist->sorted[k]); k++) {}
                    flist->low = k;
                }
                prev_i = i;
            }
        }
        flist->high = prev_i;
    }

    if (strip_root) {
        for (int i = flist->low; i <= flist->high; i++) {
            file_struct *file = flist->sorted[i];
            if (!file->dirname)
                continue;
            // Only this entry's pointer moves; the string itself may be shared with others. When
            // nothing but slashes was there, the directory part disappears, so "/x" becomes "x".
            while (*file->dirname == '/')
                file->dirname++;
            if (!*file->dirname)
                file->dirname = nullptr;
        }
    }

    if (opts.prune_empty_dirs && !session.am_sender && flist->low <= flist->high)
        prune_empty_directories(flist);
}

void output_flist(file_list *flist)
{
    char uidbuf[16], gidbuf[16], depthbuf[16];
    const char *who = who_am_i();

    rprintf(OUT_INFO, "[%s] flist start=%d, used=%d, low=%d, high=%d\n", who, flist->ndx_start,
            flist->used, flist->low, flist->high);
    // Lists the entries in the files array, which is the order sent if a separate sorted array is
    // kept and the sorted order otherwise. Inactive entries are shown with blank names so that the
    // numbering has no gaps.
    for (int i = 0; i < flist->used; i++) {
        file_struct *file = flist->files[i];
        if ((session.am_root || session.am_sender) && uid_ndx)
            snprintf(uidbuf, sizeof uidbuf, " uid=%u", f_owner(file));
        else
            *uidbuf = '\0';
        if (gid_ndx) {
            bool skip = file->flags & ENTRY_SKIP_GROUP;
            snprintf(gidbuf, sizeof gidbuf, " gid=%s%u%s", skip ? "(" : "", f_group(file), skip ? ")" : "");
        } else
            *gidbuf = '\0';
        const char *root;
        if (session.am_sender) {
            root = f_root_path(file);
            if (!root)
                root = "<NULL>";
        } else {
            snprintf(depthbuf, sizeof depthbuf, "%d", f_depth(file));
            root = depthbuf;
        }
        if (f_is_active(file)) {
            rprintf(OUT_INFO, "[%s] i=%d %s %s%s%s%s mode=0%o len=%s%s%s flags=%x\n", who,
                    i + flist->ndx_start, root, file->dirname ? file->dirname : "",
                    file->dirname ? "/" : "", file->basename, S_ISDIR(file->mode) ? "/" : "",
                    (int)file->mode, comma_num(f_length(file)), uidbuf, gidbuf, file->flags);
        } else {
            rprintf(OUT_INFO, "[%s] i=%d %s %s%s%s%s mode=0%o len=%s%s%s flags=%x\n", who,
                    i + flist->ndx_start, "", "", "", "", "", (int)file->mode, comma_num(f_length(file)),
                    uidbuf, gidbuf, file->flags);
        }
    }
}

void show_flist_stats()
{
}

// ---------------------------------------------------------------------------
// Building and sending

static const char *pathname; // top-level directory we are in, null for orig_dir
// Goes with pathname. enter_source_dir keeps both from the last argument to recognise the same
// directory in the next one.
static int pathname_len;
static dir_intern send_dir;
// Added to the count shown while a list is read. get_dirlist raises it by the size of each
// directory it has read, so the displayed number keeps growing over many small lists.
int flist_count_offset;

int show_filelist_p()
{
    return INFO_GTE(FLIST, 1) && opts.xfer_dirs && !session.am_server && !session.inc_recurse;
}

// The running count of the list rewrites its line on a terminal and is left
// out of output that goes to a file or pipe, where it would only pile up.
static const char *filelist_progress_kind = "";
static int filelist_progress_shown;

static bool messages_on_terminal()
{
    return isatty(msgs2stderr ? STDERR_FILENO : STDOUT_FILENO) != 0;
}

void start_filelist_progress(const char *kind)
{
    filelist_progress_kind = kind;
    filelist_progress_shown = 0;
    rprintf(OUT_CLIENT_INFO, "%s ... ", kind);
    // Stays set while the progress line is unfinished. The functions below clear it before
    // rewriting or completing that line and set it again if they leave it open.
    output_needs_newline = 1;
    rflush(OUT_INFO);
}

void emit_filelist_progress(int count)
{
    if (!messages_on_terminal())
        return;
    output_needs_newline = 0;
    rprintf(OUT_CLIENT_INFO, "\r%s ... %d files...", filelist_progress_kind, count);
    output_needs_newline = 1;
    filelist_progress_shown = 1;
    rflush(OUT_INFO);
}

void maybe_emit_filelist_progress(int count)
{
    if (INFO_GTE(FLIST, 2) && show_filelist_p() && count % 100 == 0)
        emit_filelist_progress(count);
}

void finish_filelist_progress(const file_list *flist)
{
    if (INFO_GTE(FLIST, 2)) {
        output_needs_newline = 0;
        if (filelist_progress_shown)
            rprintf(OUT_CLIENT_INFO, "\r%s ... ", filelist_progress_kind);
        rprintf(OUT_CLIENT_INFO, "%d file%sto consider\n", flist->used, flist->used == 1 ? " " : "s ");
    } else {
        output_needs_newline = 0;
        rprintf(OUT_CLIENT_INFO, "done\n");
    }
}

// Returns 1 with errno set to ENOENT if the daemon's own rules hide the name, so a caller that
// reports errno treats it as a file that does not exist.
int is_daemon_excluded(const char *fname, int is_dir)
{
    if (daemon_filter_list.head && check_filter(&daemon_filter_list, OUT_LOG_ONLY, fname, is_dir) < 0) {
        errno = ENOENT;
        return 1;
    }
    return 0;
}

// Tests every directory above the name, as the daemon's rules may hide a parent without matching
// the name itself. For "a/b/c" it asks about "a" and "a/b", and about the whole path unless
// ignore_filename is set. The path is cut at each slash for the test and mended again, so it must
// be writable.
int path_is_daemon_excluded(char *path, int ignore_filename)
{
    if (!daemon_filter_list.head)
        return 0;
    for (char *slash = path; (slash = strchr(slash + 1, '/')) != nullptr;) {
        *slash = '\0';
        int ret = check_filter(&daemon_filter_list, OUT_LOG_ONLY, path, 1);
        *slash = '/';
        if (ret < 0) {
            errno = ENOENT;
            return 1;
        }
    }
    if (!ignore_filename && check_filter(&daemon_filter_list, OUT_LOG_ONLY, path, 1) < 0) {
        errno = ENOENT;
        return 1;
    }
    return 0;
}

// The daemon's rules apply at whatever level is passed; the user's rules are consulted only for
// FILTER_ALL.
int is_excluded(const char *fname, int is_dir, int filter_level)
{
    if (is_daemon_excluded(fname, is_dir))
        return 1;
    if (filter_level != FILTER_ALL)
        return 0;
    return filter_list.head && check_filter(&filter_list, OUT_INFO, fname, is_dir) < 0;
}

int link_stat(const char *path, struct stat *stp, int follow_dirlinks)
{
    if (opts.copy_links)
        return do_stat(path, stp);
    if (do_lstat(path, stp) < 0)
        return -1;
    // The link's data is replaced only when it leads to a directory. A link to a file, or one that
    // leads nowhere, is still reported as a link.
    if (follow_dirlinks && S_ISLNK(stp->st_mode)) {
        struct stat st;
        if (do_stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            *stp = st;
    }
    return 0;
}

// `linkbuf` holds PATHBUF_LEN bytes; a target that does not fit is an error,
// never a silently shortened link.
int readlink_stat(const char *path, struct stat *stp, char *linkbuf)
{
    if (link_stat(path, stp, opts.copy_dirlinks) < 0)
        return -1;
    if (!S_ISLNK(stp->st_mode))
        return 0;
    ssize_t llen = do_readlink(path, linkbuf, PATHBUF_LEN);
    if (llen < 0)
        return -1;
    // readlink adds no NUL and cuts silently at the size given, so a completely full buffer may
    // hold only part of the target. It would also leave no room for the NUL.
    if (llen >= PATHBUF_LEN) {
        errno = ENAMETOOLONG;
        return -1;
    }
    linkbuf[llen] = '\0';
    if (opts.copy_unsafe_links && unsafe_symlink(linkbuf, path)) {
        if (INFO_GTE(SYMSAFE, 1))
            rprintf(OUT_INFO, "copying unsafe symlink \"%s\" -> \"%s\"\n", path, linkbuf);
        // The file behind the link is sent in its place, so stp now describes that file. linkbuf
        // keeps the old target, which make_file ignores because the mode is no longer a link's.
        return do_stat(path, stp);
    }
    // The sender takes off a prefix that an earlier run put on. The length test makes sure a
    // target remains after it, and the extra 1 moves the NUL along.
    if (opts.munge_symlinks && session.am_sender && llen > MUNGE_PREFIX_LEN
        && strncmp(linkbuf, MUNGE_PREFIX, MUNGE_PREFIX_LEN) == 0)
        memmove(linkbuf, linkbuf + MUNGE_PREFIX_LEN, llen - MUNGE_PREFIX_LEN + 1);
    return 0;
}

// Reads errno, so it must come directly after the failed call. A file that has gone since it was
// listed counts as vanished, anything else as a general error.
void interpret_stat_error(const char *fname, int is_dir)
{
    if (errno == ENOENT) {
        io_error |= IOERR_VANISHED;
        rprintf(OUT_WARNING, "%s has vanished: %s\n", is_dir ? "directory" : "file", full_fname(fname));
    } else {
        int err = errno;
        io_error |= IOERR_GENERAL;
        rsyserr(OUT_XFER_ERROR, err, "link_stat %s failed", full_fname(fname));
    }
}

// Reached when errors occurred but the receiver cannot be told inside the list. It might then
// delete files that are missing from the list only because they could not be read, so the run ends
// instead.
void fatal_unsafe_io_error()
{
    rprintf(OUT_XFER_ERROR, "FATAL I/O ERROR: dying to avoid a --delete-%s issue with a pre-3.0.7 receiver.\n",
            opts.delete_during == 2 ? "delay" : "during");
    exit_cleanup(RERR_UNSUPPORTED);
}

// Makes a directory the base for the names that follow, in one of three ways: dirlen below zero
// gives a new directory of that length, a file switches to the root stored in its entry, and a
// null dir means orig_dir. Returns 0, with pathname reset and the error reported, if that fails.
int change_pathname(file_struct *file, const char *dir, int dirlen)
{
    if (dirlen < 0) {
        // A new top-level directory; entries keep pointing at this copy.
        char *cpy = my_strdup(dir, "change_pathname");
        if (*dir != '/')
            change_dir(orig_dir, CHDIR_PATH_ONLY);
        dir = cpy;
        dirlen = -dirlen;
        // The check leaves ENOENT in errno, so the error path reports a hidden directory as one
        // that does not exist.
        if (path_is_daemon_excluded(cpy, 0))
            goto chdir_error;
    } else {
        if (file)
            dir = f_root_path(file);
        // Roots are compared by address, since entries hold the pointer itself. That is why the
        // copy made above is not freed when another directory is entered.
        if (dir == pathname)
            return 1;
        if (dir && *dir != '/')
            change_dir(orig_dir, CHDIR_PATH_ONLY);
    }

    pathname = dir;
    pathname_len = dirlen;
    if (!dir)
        dir = orig_dir;
    if (!change_dir(dir, CHDIR_REAL)) {
    chdir_error:
        int err = errno;
        io_error |= IOERR_GENERAL;
        rsyserr(OUT_XFER_ERROR, err, "change_dir %s failed", full_fname(dir));
        if (dir != orig_dir)
            change_dir(orig_dir, CHDIR_REAL);
        pathname = nullptr;
        pathname_len = 0;
        return 0;
    }
    return 1;
}

// Builds the entry for a local path, or returns null if it is to be skipped, with any error
// reported and noted in io_error. With a list the memory comes from a pool, but the caller stores
// the entry. Without one it is a block of its own, directory name included, to be released with
// unmake_file.
file_struct *make_file(const char *fname, file_list *flist, struct stat *stp, int flags, int filter_level)
{
    char thisname[PATHBUF_LEN];
    char linkname[PATHBUF_LEN];
    struct stat st;

    if (strlcpy(thisname, fname, sizeof thisname) >= sizeof thisname) {
        io_error |= IOERR_GENERAL;
        rprintf(OUT_XFER_ERROR, "skipping overly long name: %s\n", fname);
        return nullptr;
    }
    clean_fname(thisname, 0);
    if (opts.sanitize_paths)
        sanitize_path(thisname, thisname, "", 0, 0);

    *linkname = '\0';
    // Data passed in is used only for directories and for a mode of 0, which stands for a missing
    // argument. Anything else is examined again, since a symlink's target must be read anyway.
    if (stp && (S_ISDIR(stp->st_mode) || stp->st_mode == 0))
        st = *stp;
    else if (readlink_stat(thisname, &st, linkname) != 0) {
        // The filter checks may change errno, so it is saved first. A name that the rules exclude
        // causes no error even if it cannot be read; as its type is unknown, it is tried both as a
        // file and as a directory.
        int save_errno = errno;
        if (filter_level != FILTER_NONE
            && (is_excluded(thisname, 0, filter_level) || is_excluded(thisname, 1, filter_level)))
            return nullptr;
        if (save_errno == ENOENT) {
            struct stat lst;
            // With links being followed, ENOENT may mean that the link exists and its target does
            // not. That is a general error rather than a file that vanished.
            if ((opts.copy_links || opts.copy_unsafe_links || opts.copy_dirlinks) && do_lstat(thisname, &lst) == 0
                && S_ISLNK(lst.st_mode)) {
                io_error |= IOERR_GENERAL;
                rprintf(OUT_XFER_ERROR, "symlink has no referent: %s\n", full_fname(thisname));
            } else {
                io_error |= IOERR_VANISHED;
                rprintf(session.am_daemon && session.protocol_version < 28 ? OUT_ERROR : OUT_WARNING,
                        "file has vanished: %s\n", full_fname(thisname));
            }
        } else {
            io_error |= IOERR_GENERAL;
            rsyserr(OUT_XFER_ERROR, save_errno, "readlink_stat(%s) failed", full_fname(thisname));
        }
        return nullptr;
    } else if (st.st_mode == 0) {
        io_error |= IOERR_GENERAL;
        rprintf(OUT_INFO, "skipping file with bogus (zero) st_mode: %s\n", full_fname(thisname));
        return nullptr;
    }

    if (filter_level != FILTER_NONE) {
        if (S_ISDIR(st.st_mode) && !opts.xfer_dirs) {
            rprintf(OUT_INFO, "skipping directory %s\n", thisname);
            return nullptr;
        }
        // Only directories met on the way down are tested, not the top one named by the user. At
        // level 1 the directory itself is still sent, but without contents, and the mark keeps
        // send_if_directory from entering it; at higher levels it is left out altogether.
        if (S_ISDIR(st.st_mode) && opts.one_file_system && st.st_dev != filesystem_dev
            && (flags & ENTRY_CONTENT_DIR) && !(flags & ENTRY_TOP_DIR)) {
            if (opts.one_file_system > 1) {
                if (INFO_GTE(MOUNT, 1))
                    rprintf(OUT_INFO, "[%s] skipping mount-point dir %s\n", who_am_i(), thisname);
                return nullptr;
            }
            flags &= ~ENTRY_CONTENT_DIR;
            flags |= ENTRY_MOUNT_POINT;
        }
        if (is_excluded(thisname, S_ISDIR(st.st_mode) != 0, filter_level))
            return nullptr;
    }
    if (!S_ISDIR(st.st_mode))
        flags &= ~ENTRY_CONTENT_DIR;

    if (DEBUG_GTE(FLIST, 2))
        rprintf(OUT_INFO, "[%s] make_file(%s,*,%d)\n", who_am_i(), thisname, filter_level);

    const char *basename = thisname;
    int dirlen = -1;
    if (char *slash = strrchr(thisname, '/')) {
        // A top-level absolute name keeps an empty directory part, so that
        // it compares like every other name: directory, "/", basename.
        dirlen = (int)(slash - thisname);
        basename = slash + 1;
    }
    int basename_len = (int)strlen(basename) + 1;
    if (basename_len == 1)
        return nullptr; // the name ended in "/"
    int linkname_len = S_ISLNK(st.st_mode) ? (int)strlen(linkname) + 1 : 0;

    int64 file_length = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) ? st.st_size : 0;
    // An entry stores 16 flag bits; bits beyond these only steer how the entry is built.
    uint32 fflags = flags & 0xFFFF;
    int slots = file_extra_cnt;
    if (session.protocol_version >= 31 && st.st_mtim.tv_nsec) {
        fflags |= ENTRY_MTIME_NSEC;
        slots++;
    }
    if (file_length > 0xFFFFFFFFLL) {
        fflags |= ENTRY_LENGTH_HIGH;
        slots++;
    }

    file_list *target = flist;
    if (!flist) {
        if (S_ISDIR(st.st_mode) && opts.preserve_acls)
            slots++;
        // Such an entry needs at least one slot, because the number of slots is stored in one, for
        // unmake_file to find the start of the block.
        if (slots < 1)
            slots = 1;
    } else if ((flags & ENTRY_DIVERT_DIRS) && S_ISDIR(st.st_mode) && flist->prev && dir_flist) {
        // Under incremental recursion directories live in the directory list's pool, as they are
        // needed after their list is gone. They get three more slots for the tree links and, with
        // --relative, two for the pointer to the names waiting below them.
        target = dir_flist;
        slots += 3 + (opts.relative_paths > 0 ? 2 : 0);
    }

    // From protocol 28 only files with more than one link take part; before that every regular
    // file does. The -1 set otherwise tells send_file_entry that there is nothing to link.
    if (opts.preserve_hard_links && flist && flist->prev
        && (session.protocol_version < 28 ? S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode) && st.st_nlink > 1)) {
        tmp_dev = (int64)st.st_dev;
        tmp_ino = (int64)st.st_ino;
    } else
        tmp_dev = -1;

    if (opts.always_checksum && session.am_sender && S_ISREG(st.st_mode)) {
        file_checksum_hook(thisname, tmp_sum, st.st_size);
        if (sender_keeps_checksum)
            slots += 4;
    }
    if (is_device(st.st_mode))
        tmp_rdev = st.st_rdev;

    size_t extra_len = extra_slots_for(slots) * EXTRA_LEN;
    size_t alloc_len = extra_len + FILE_STRUCT_LEN + basename_len + linkname_len;
    char *bp;
    if (!flist)
        bp = (char *)my_alloc(nullptr, alloc_len + (dirlen >= 0 ? dirlen + 1 : 0), 1, "make_file");
    else
        bp = (char *)pool_alloc(target->file_pool, alloc_len, "make_file");
    memset(bp, 0, extra_len + FILE_STRUCT_LEN);
    file_struct *file = (file_struct *)(bp + extra_len);
    memcpy(file->basename, basename, basename_len);
    if (linkname_len)
        memcpy(file->basename + basename_len, linkname, linkname_len);

    if (dirlen >= 0) {
        // Without a list there is no pool to share names in, so the directory part is placed
        // behind the entry in the same block and goes away with it.
        if (!flist) {
            char *d = bp + alloc_len;
            memcpy(d, thisname, dirlen);
            d[dirlen] = '\0';
            file->dirname = d;
        } else
            file->dirname = intern_dirname(send_dir, target, thisname, dirlen);
    }

    file->flags = (uint16_t)fflags;
    file->modtime = st.st_mtime;
    if (fflags & ENTRY_MTIME_NSEC)
        f_mod_nsec(file) = (uint32)st.st_mtim.tv_nsec;
    file->len32 = (uint32)file_length;
    if (fflags & ENTRY_LENGTH_HIGH)
        f_length_high(file) = (uint32)(file_length >> 32);
    file->mode = (uint16_t)st.st_mode;
    if (opts.preserve_uid)
        f_owner(file) = st.st_uid;
    if (opts.preserve_gid)
        f_group(file) = st.st_gid;
    if (session.am_generator && st.st_uid == session.our_uid)
        file->flags |= ENTRY_OWNED_BY_US;

    if (session.am_sender) {
        // The root pointer takes two slots, present only if the fixed slot count allows for them.
        // It records the directory the name is relative to, for change_pathname to return to.
        if (file_extra_cnt >= 2)
            f_set_root_path(file, pathname);
    } else if (!flist)
        f_depth(file) = (int32)(extra_len / EXTRA_LEN);

    if (sender_keeps_checksum && session.am_sender && S_ISREG(st.st_mode))
        memcpy(f_sum(file), tmp_sum, MAX_SUM_LEN);
    // Under incremental recursion this is the number of directories sent so far. For a directory
    // it is therefore its own arrival order on the other side, since send_file_name counts it only
    // after this.
    if (unsort_ndx)
        f_ndx(file) = session.inc_recurse ? dirs_sent : dir_flist ? dir_flist->used : 0;
    return file;
}

// The entry's full name as it travels: its directory part and its basename
// converted separately, the directory leaving room for the "/" and at least
// one byte of the basename.
static bool convert_wire_name(const file_struct *file, char *buf)
{
    size_t used = 0;
    if (file->dirname) {
        if (!convert_name(ic_send, file->dirname, strlen(file->dirname), buf, PATHBUF_LEN - 2))
            return false;
        used = strlen(buf);
        buf[used++] = '/';
    }
    return convert_name(ic_send, file->basename, strlen(file->basename), buf + used, PATHBUF_LEN - used);
}

// Builds an entry, sends it if f is not negative, and appends it to the list. With a negative f
// the list is only built locally, as get_dirlist does. Returns null if nothing was added;
// everything that can fail is done before the first byte of the entry is written.
file_struct *send_file_name(int f, file_list *flist, const char *fname, struct stat *stp, int flags,
                            int filter_level)
{
    file_struct *file = make_file(fname, flist, stp, flags, filter_level);
    if (!file)
        return nullptr;
    // Done before sending, so the receiver, the ACL data and the local list agree on the changed
    // mode.
    if (chmod_modes && !S_ISLNK(file->mode) && file->mode)
        file->mode = (uint16_t)tweak_mode(file->mode, chmod_modes);
    // A daemon module's "outgoing chmod" rules.
    if (daemon_chmod_modes && !S_ISLNK(file->mode) && file->mode)
        file->mode = (uint16_t)tweak_mode(file->mode, daemon_chmod_modes);

    if (f >= 0) {
        char fbuf[PATHBUF_LEN];
        const char *symlink_name = nullptr;
        int symlink_len = 0;
        if (opts.preserve_links && S_ISLNK(file->mode)) {
            symlink_name = f_symlink(file);
            symlink_len = (int)strlen(symlink_name);
            if (symlink_len == 0) {
                io_error |= IOERR_GENERAL;
                rprintf(OUT_XFER_ERROR, "skipping symlink with 0-length value: %s\n", full_fname(fname));
                return nullptr;
            }
        }
        const char *wire_name = f_name(file, fbuf);
        char conv_name[PATHBUF_LEN], conv_link[PATHBUF_LEN];
        if (ic_send != NO_ICONV) {
            if (!convert_wire_name(file, conv_name)) {
                int err = errno;
                io_error |= IOERR_GENERAL;
                rprintf(OUT_XFER_ERROR, "[%s] cannot convert filename: %s (%s)\n", who_am_i(), wire_name,
                        strerror(err));
                return nullptr;
            }
            wire_name = conv_name;
            if (symlink_name && session.sender_symlink_iconv) {
                if (!convert_name(ic_send, symlink_name, (size_t)symlink_len, conv_link, sizeof conv_link)) {
                    int err = errno;
                    io_error |= IOERR_GENERAL;
                    rprintf(OUT_XFER_ERROR, "[%s] cannot convert symlink data for: %s (%s)\n", who_am_i(),
                            full_fname(fbuf), strerror(err));
                    return nullptr;
                }
                symlink_name = conv_link;
                symlink_len = (int)strlen(conv_link);
            }
        }
        stat_x sx;
        sx.acc_acl = sx.def_acl = nullptr;
        if (opts.preserve_acls && !S_ISLNK(file->mode)) {
            sx.st.st_mode = file->mode;
            // Fetched ahead of the entry, because once the entry is written it cannot be withdrawn
            // and the receiver would wait for the ACL.
            if (get_acl(fname, &sx) < 0) {
                io_error |= IOERR_GENERAL;
                return nullptr;
            }
        }
        send_file_entry(f, wire_name, file, symlink_name, symlink_len, flist->used, flist->ndx_start);
        if (opts.preserve_acls && !S_ISLNK(file->mode)) {
            send_acl(f, &sx);
            free_acl(&sx);
        }
    }

    maybe_emit_filelist_progress(flist->used + flist_count_offset);
    flist_expand(flist, 1);
    flist->files[flist->used++] = file;
    // Counts just what the receiver will put in its own directory list, in the same order, so that
    // f_ndx names the same directory on both ends.
    if ((flags & ENTRY_DIVERT_DIRS) && S_ISDIR(file->mode) && flist->prev)
        dirs_sent++;
    return file;
}

// Adds the entries of one directory to the list. fbuf must be a writable buffer of PATHBUF_LEN
// bytes holding the directory's name, len bytes long; names are built behind it and it is cut back
// to len at the end. An f of -1 or -2 sends nothing, and -2 also limits filtering to the daemon's
// rules.
void send_directory(int f, file_list *flist, char *fbuf, int len, int flags)
{
    DIR *d = do_opendir(fbuf);
    if (!d) {
        // A directory that is missing is worth a message only on the sender. On the other side it
        // just yields an empty list.
        if (errno == ENOENT) {
            if (session.am_sender)
                interpret_stat_error(fbuf, 1);
            return;
        }
        int err = errno;
        io_error |= IOERR_GENERAL;
        rsyserr(OUT_XFER_ERROR, err, "opendir %s failed", full_fname(fbuf));
        return;
    }

    int start = flist->used;
    char *p = fbuf + len;
    unsigned int room;
    // The root already ends in a slash, so none is added. room is the longest name that fits with
    // its NUL: the buffer less 2 for "/" and NUL, and less len for other directories.
    if (len == 1 && *fbuf == '/')
        room = PATHBUF_LEN - 2;
    else if (len < PATHBUF_LEN - 1) {
        *p++ = '/';
        *p = '\0';
        room = PATHBUF_LEN - 2 - len;
    } else
        room = 0;

    struct dirent *di;
    int filter_level = f == -2 ? FILTER_DAEMON_ONLY : FILTER_ALL;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // must be zero before each call, as sending an entry may have set it.
    for (errno = 0; (di = readdir(d)) != nullptr; errno = 0) {
        const char *dname = di->d_name;
        if (dname[0] == '.' && (dname[1] == '\0' || (dname[1] == '.' && dname[2] == '\0')))
            continue;
        unsigned int name_len = (unsigned int)strlen(dname);
        if (name_len > room) {
            io_error |= IOERR_GENERAL;
            // Cuts off the slash so the message shows the bare directory, then puts it back for
            // the names still to come. For the root, p equals fbuf + len and there is no added
            // slash to restore.
            fbuf[len] = '\0';
            rprintf(OUT_XFER_ERROR, "filename overflows max-path len by %u: %s/%s\n", name_len - room, fbuf, dname);
            if (p != fbuf + len)
                fbuf[len] = '/';
            continue;
        }
        if (name_len == 0) {
            io_error |= IOERR_GENERAL;
            fbuf[len] = '\0';
            rprintf(OUT_XFER_ERROR, "cannot send file with empty name in %s\n", full_fname(fbuf));
            if (p != fbuf + len)
                fbuf[len] = '/';
            continue;
        }
        memcpy(p, dname, name_len + 1);
        send_file_name(f, flist, fbuf, nullptr, flags, filter_level);
    }
    // Saved at once, since closing the directory or printing a message could change it.
    int read_errno = errno;
    fbuf[len] = '\0';
    if (read_errno) {
        io_error |= IOERR_GENERAL;
        rsyserr(OUT_XFER_ERROR, read_errno, "readdir(%s)", full_fname(fbuf));
    }
    closedir(d);

    if (f >= 0 && opts.recurse && !(flags & ENTRY_DIVERT_DIRS)) {
        // Subdirectories are entered only after the directory has been read and closed, so one
        // directory is open at a time however deep the tree. The end is fixed beforehand because
        // each call appends more entries, and files is read anew each time as it may have moved.
        int end = flist->used;
        for (int i = start; i < end; i++)
            send_if_directory(f, flist, flist->files[i], fbuf, len, flags);
    }
}

void send_if_directory(int f, file_list *flist, file_struct *file, char *fbuf, unsigned int ol, int flags)
{
    if (!S_ISDIR(file->mode) || (file->flags & ENTRY_MOUNT_POINT))
        return;
    // f_name overwrites fbuf. Normally a child's name begins with its parent's, so cutting at ol
    // restores it. Below "." it does not: the child "sub" replaces the dot, and after cutting to
    // one character the "s" must be turned back into a dot.
    bool is_dot_dir = ol && fbuf[ol - 1] == '.' && (ol == 1 || fbuf[ol - 2] == '/');
    if (!f_name(file, fbuf))
        return;
    unsigned int len = (unsigned int)strlen(fbuf);
    if (len > 1 && fbuf[len - 1] == '/')
        fbuf[--len] = '\0';
    // Merge files found in this directory apply only below it; the matching call afterwards must
    // run before its siblings are read.
    void *save_filters = push_local_filters(fbuf, len);
    send_directory(f, flist, fbuf, (int)len, flags);
    pop_local_filters(save_filters);
    fbuf[ol] = '\0';
    if (is_dot_dir)
        fbuf[ol - 1] = '.';
}

// The last implied path sent under --relative, and with incremental
// recursion the directory entry it ended at.
static char implied_lastpath[PATHBUF_LEN];
static int implied_lastpath_len;
static file_struct *implied_lastdir;

// Sends the directories of `fname` after `start` up to `limit` (which
// points at a "/") and returns the last entry sent, or null.
static file_struct *send_implied_path(int f, file_list *flist, char *fname, char *start, char *limit,
                                      int flags)
{
    const int len = (int)(limit - fname);
    // Parents must be sent even if the user's rules would exclude them, so the user's list is set
    // aside. The two options make a symlinked parent travel as a directory and keep make_file from
    // skipping directories. All three are put back before returning.
    filter_rule_list save_filters = filter_list;
    filter_list.head = filter_list.tail = nullptr;
    int save_copy_links = opts.copy_links, save_xfer_dirs = opts.xfer_dirs;
    opts.copy_links = opts.xfer_dirs = 1;
    flags = (flags & ~(ENTRY_TOP_DIR | ENTRY_CONTENT_DIR)) | ENTRY_IMPLIED_DIR;

    *limit = '\0';
    char *p = start == fname ? fname : start + 1;
    if (*p == '/')
        p++;
    // Each implied directory's merge files apply to the names below it.
    int depth = 0;
    for (const char *q = fname; q < p; q++)
        depth += *q == '/';
    file_struct *file;
    // For "a/b/c" with the limit at the second slash, the name is cut there first. The loop then
    // sends "a", finds no further slash, and "a/b" is sent after it. A start at the first slash
    // skips "a", which has already gone.
    for (; (p = strchr(p, '/')) != nullptr; p++) {
        *p = '\0';
        file = send_file_name(f, flist, fname, nullptr, flags, FILTER_ALL);
        if (file && !session.inc_recurse)
            change_local_filter_dir(fname, (int)(p - fname), depth);
        depth++;
        *p = '/';
    }
    file = send_file_name(f, flist, fname, nullptr, flags, FILTER_ALL);
    if (file && !session.inc_recurse)
        change_local_filter_dir(fname, len, depth);
    *limit = '/';

    opts.copy_links = save_copy_links;
    opts.xfer_dirs = save_xfer_dirs;
    filter_list = save_filters;

    memcpy(implied_lastpath, fname, len);
    implied_lastpath[len] = '\0';
    implied_lastpath_len = len;
    return file;
}

// Parent directories of a name sent under --relative. The last implied path
// is remembered so that siblings do not send their parents again. With
// incremental recursion only the directories up to `limit` are sent now; the
// rest of the name waits in the cache of the directory at `limit` (one
// name-type byte, then the path below it) and travels with its own list.
static void send_implied_dirs(int f, file_list *flist, char *fname, char *start, char *limit, int flags,
                              int name_type)
{
    const int len = (int)(limit - fname);
    if (!session.inc_recurse) {
        char *p;
        // Finds the last slash shared with the previous path. After "a/b", the parents of "a/c/x"
        // share "a", so only "a/c" is sent. If the whole parent path was part of the previous one,
        // nothing is.
        for (p = fname; p < limit && (p - fname) < implied_lastpath_len && *p == implied_lastpath[p - fname]; p++) {
            if (*p == '/')
                start = p;
        }
        if (p == limit && (implied_lastpath_len == len || implied_lastpath[len] == '/'))
            return;
        send_implied_path(f, flist, fname, start, limit, flags);
        return;
    }

    // The remembered directory may be used again only for the same path under the same source
    // root; the same name below another root is a different directory.
    if (!implied_lastdir || f_root_path(implied_lastdir) != pathname || implied_lastpath_len != len
        || memcmp(implied_lastpath, fname, len) != 0) {
        file_struct *file = send_implied_path(f, flist, fname, start, limit, flags);
        implied_lastdir = file && S_ISDIR(file->mode) ? file : nullptr;
    }
    // The parent could not be sent, so names below it have nowhere to wait and are left out.
    if (!implied_lastdir)
        return;
    item_list *relnames = f_dir_relnames(implied_lastdir);
    if (!relnames) {
        relnames = new_array0(item_list, 1);
        f_set_dir_relnames(implied_lastdir, relnames);
    }
    char **slot = (char **)expand_item_list(relnames, sizeof(char *), "relnamecache *", -32);
    size_t rest = strlen(limit + 1);
    // One byte for the type, then the rest of the path with its NUL. The item stays allocated
    // until send1extra has sent it.
    char *item = new_array(char, rest + 2);
    item[0] = (char)name_type;
    memcpy(item + 1, limit + 1, rest + 1);
    *slot = item;
}

// Splits the source argument in fbuf, in place, into the directory to
// change into (nullptr for none) and the name to send, and returns what the
// argument stands for (ARG_PLAIN, ARG_TRAILING_SLASH, ARG_DIR_CONTENTS).
// Under --relative, "dir/./name" sends "name" from "dir".
static int split_source_arg(char (&fbuf)[PATHBUF_LEN], char **dir_p, char **fn_p, bool *implied_dot_p)
{
    // fbuf is changed in place, and both results point into it, except that the directory may be
    // the constant "/". Without --relative "a/b" gives "a" and "b", "src/" gives "src" and ".",
    // and ".." gives ".." and ".". With it "src/./a/b/" gives "src" and "a/b" with a trailing
    // slash noted.
    char *fn, *dir;
    int name_type;
    int len = (int)strlen(fbuf);
    *implied_dot_p = false;
    if (opts.relative_paths > 0) {
        char *p = strstr(fbuf, "/./");
        if (p) {
            *p = '\0';
            if (p == fbuf)
                dir = (char *)"/";
            else {
                dir = fbuf;
                clean_fname(dir, 0);
            }
            fn = p + 3;
            while (*fn == '/')
                fn++;
        } else {
            dir = nullptr;
            fn = fbuf;
        }
        // A name that begins with "./" has the current directory sent as well, once, before the
        // first such name.
        if (fn[0] == '.' && fn[1] == '/' && fn[2])
            *implied_dot_p = true;
        len = clean_fname(fn, CLEAN_KEEP_SLASH | CLEAN_DROP_LAST_DOT);
        if (len == 1 && fn[0] == '/') {
            if (fn + 2 >= fbuf + sizeof fbuf)
                overflow_exit("send_file_list");
            fn[1] = '.';
            fn[2] = '\0';
            len = 2;
            name_type = ARG_DIR_CONTENTS;
        } else if (len == 1 && fn[0] == '.')
            name_type = ARG_DIR_CONTENTS;
        else if (len > 0 && fn[len - 1] == '/') {
            fn[--len] = '\0';
            name_type = len == 1 && *fn == '.' ? ARG_DIR_CONTENTS : ARG_TRAILING_SLASH;
        } else
            name_type = ARG_PLAIN;
        // Checked after cleaning. Under --relative the name is recreated on the other side, where
        // ".." would lead out of the destination.
        if (has_dotdot_element(fn)) {
            rprintf(OUT_ERROR, "found \"..\" dir in relative path: %s\n", fn);
            exit_cleanup(RERR_SYNTAX);
        }
    } else {
        if (len == 0 || fbuf[len - 1] == '/') {
            // "./" is shortened to "." rather than extended to "./.", which saves splitting it
            // again below.
            if (len == 2 && fbuf[0] == '.') {
                fbuf[1] = '\0';
                len = 1;
            } else {
                if (len + 1 >= PATHBUF_LEN)
                    overflow_exit("send_file_list");
                fbuf[len++] = '.';
                fbuf[len] = '\0';
            }
            name_type = ARG_DIR_CONTENTS;
        } else if ((len == 2 && fbuf[0] == '.' && fbuf[1] == '.')
                   || (len > 2 && strcmp(fbuf + len - 3, "/..") == 0)) {
            // ".." as the last element names a directory, not an entry to create, so it is turned
            // into its contents by adding "/.".
            if (len + 2 >= PATHBUF_LEN)
                overflow_exit("send_file_list");
            fbuf[len++] = '/';
            fbuf[len++] = '.';
            fbuf[len] = '\0';
            name_type = ARG_DIR_CONTENTS;
        } else if (fbuf[len - 1] == '.' && (len == 1 || fbuf[len - 2] == '/'))
            name_type = ARG_DIR_CONTENTS;
        else
            name_type = ARG_PLAIN;

        char *slash = strrchr(fbuf, '/');
        if (slash) {
            if (slash == fbuf)
                dir = (char *)"/";
            else {
                *slash = '\0';
                dir = fbuf;
            }
            fn = slash + 1;
        } else {
            dir = nullptr;
            fn = fbuf;
        }
    }
    // Nothing remains of the name, for example after "dir/./", so the contents of the directory
    // itself are meant.
    if (!*fn) {
        if (fn + 1 >= fbuf + sizeof fbuf)
            overflow_exit("send_file_list");
        fn[0] = '.';
        fn[1] = '\0';
        name_type = ARG_DIR_CONTENTS;
    }
    *dir_p = dir;
    *fn_p = fn;
    return name_type;
}

// Makes the argument's directory the base of the names sent; an argument
// from the same directory as the one before reuses its resolved path.
// Returns false, the problem reported, when the directory cannot be used.
static bool enter_source_dir(const char *dir)
{
    static const char *lastdir;
    static int lastdir_len = -1;

    if (dir && *dir) {
        int dir_len = (int)strlen(dir);
        if (!lastdir || dir_len != lastdir_len || memcmp(lastdir, dir, dir_len) != 0) {
            // The negative length tells change_pathname to make a lasting copy. Taking pathname
            // afterwards, not dir, matters because dir points into a buffer that the next argument
            // overwrites.
            if (!change_pathname(nullptr, dir, -dir_len))
                return false;
            lastdir = pathname;
            // Passing the stored pointer lets change_pathname return at once if it is still
            // current. It also gives the entries of both arguments the same root pointer, which
            // send_implied_dirs compares by address.
            lastdir_len = pathname_len;
        } else if (!change_pathname(nullptr, lastdir, lastdir_len))
            return false;
    } else {
        if (!change_pathname(nullptr, nullptr, 0))
            return false;
        lastdir = nullptr;
        lastdir_len = -1;
    }
    return true;
}

// Sends the entries one source argument names: its implied parents, the
// item itself and, for a directory sent whole, what lies below it.
static void send_source_arg(int f, file_list *flist, char (&fbuf)[PATHBUF_LEN], int flags)
{
    static bool implied_dot_sent;

    char *fn, *dir;
    bool implied_dot;
    const int name_type = split_source_arg(fbuf, &dir, &fn, &implied_dot);
    if (!enter_source_dir(dir))
        return;

    if (implied_dot && !implied_dot_sent) {
        send_file_name(f, flist, ".", nullptr, (flags | ENTRY_IMPLIED_DIR) & ~ENTRY_CONTENT_DIR, FILTER_ALL);
        implied_dot_sent = true;
    }

    struct stat st;
    // Any of the three tests may fail, and each leaves errno set: a name hidden by the daemon
    // looks like a missing one.
    if (link_stat(fn, &st, opts.copy_dirlinks || name_type != ARG_PLAIN) != 0
        || (name_type != ARG_DIR_CONTENTS && is_daemon_excluded(fn, S_ISDIR(st.st_mode)))
        || (opts.relative_paths > 0 && path_is_daemon_excluded(fn, 1))) {
        int err = errno;
        if (err != ENOENT || opts.missing_args == 0) {
            if (err != ENOENT)
                io_error |= IOERR_GENERAL;
            rsyserr(OUT_XFER_ERROR, err, "link_stat %s failed", full_fname(fn));
            return;
        }
        if (opts.missing_args == 1)
            return;
        // A missing argument is sent on as an entry whose mode is 0. make_file accepts that only
        // because the data is passed in, and the code below tests st_mode to tell it from a real
        // file.
        memset(&st, 0, sizeof st);
    }

    // The item itself is tested here, as it is sent below without filtering. Contents of a
    // directory ("dir/") are not subject to a rule that names the directory.
    if (name_type != ARG_DIR_CONTENTS && st.st_mode && is_excluded(fn, S_ISDIR(st.st_mode) != 0, FILTER_ALL))
        return;
    if (S_ISDIR(st.st_mode) && !opts.xfer_dirs) {
        rprintf(OUT_INFO, "skipping directory %s\n", fn);
        return;
    }

    if (session.inc_recurse && opts.relative_paths > 0 && *fn) {
        // The first directory of the path now; the rest with its own list.
        const bool dot_prefix = fn[0] == '.' && fn[1] == '/';
        char *from = dot_prefix && strchr(fn + 2, '/') ? fn + 2 : fn;
        char *slash = strchr(from + 1, '/');
        if (slash) {
            // For "a/b/c" the directory "a" goes into this list, and "b/c" waits in its cache
            // until that directory is expanded. A name without any slash has no parents and is
            // sent directly below.
            send_implied_dirs(f, flist, fn, fn, slash, flags, st.st_mode ? name_type : ARG_MISSING);
            if (!dot_prefix || from != fn)
                return;
        }
    } else if (opts.implied_dirs && opts.relative_paths > 0) {
        char *slash = strrchr(fn, '/');
        if (slash && slash != fn)
            send_implied_dirs(f, flist, fn, fn, slash, flags, 0);
    }

    // Set from the argument itself, so that staying on one file system is judged from where the
    // user started.
    if (opts.one_file_system)
        filesystem_dev = st.st_dev;

    if (!opts.recurse && (!opts.xfer_dirs || name_type == ARG_PLAIN))
        send_file_name(f, flist, fn, &st, flags, FILTER_NONE);
    else {
        file_struct *file = send_file_name(f, flist, fn, &st, flags | ENTRY_TOP_DIR | ENTRY_CONTENT_DIR,
                                           FILTER_NONE);
        if (file && !session.inc_recurse) {
            char dbuf[PATHBUF_LEN];
            unsigned int dlen = (unsigned int)strlcpy(dbuf, fn, sizeof dbuf);
            send_if_directory(f, flist, file, dbuf, dlen, flags);
        } else if (file && name_type == ARG_DIR_CONTENTS && S_ISDIR(file->mode)) {
            // The contents of "dir/" belong to the first list; every other
            // directory is expanded later, in its own list.
            static bool depth0_filters_set;
            char dbuf[PATHBUF_LEN];
            int dlen = (int)strlcpy(dbuf, fn, sizeof dbuf);
            if (!depth0_filters_set) {
                change_local_filter_dir(dbuf, dlen, 0);
                depth0_filters_set = true;
            }
            send_directory(f, flist, dbuf, dlen, flags);
        }
    }
}

// The end marker is a zero byte, or with the safe form the word 0x1004
// followed by the accumulated io_error bits.
static void write_end_of_list(int f)
{
    // Takes the short form if there is nothing to report or errors are to be ignored, so the
    // receiver learns of errors only when they should hold back deletions.
    if (io_error == 0 || opts.ignore_errors)
        write_byte(f, 0);
    else if (session.use_safe_inc_flist) {
        write_shortint(f, WIRE_EXTENDED | WIRE_ERROR_END);
        write_varint(f, io_error);
    } else {
        if (opts.delete_during && session.inc_recurse)
            fatal_unsafe_io_error();
        write_byte(f, 0);
    }
}

// Sorts a sent list as the receiver will.
static void sort_as_received(file_list *flist)
{
    // The copy has to be made before sorting, or the order sent would be lost when both are
    // needed.
    keep_sent_order(flist);
    flist_sort_and_clean(flist, 0);
}

// The first list, sorted and counted.
static void sort_sent_list(file_list *flist)
{
    sort_as_received(flist);
    file_total += flist->used;
    // Raised together with file_total, so the first list does not count as read ahead and
    // extra_flist_lookahead starts at 0.
    file_old_total += flist->used;
}

// After the list: the user and group names, then the io_error bits, as an
// int before protocol 30 and as a message later unless the end marker
// carried them.
static void write_list_trailer(int f)
{
    if (opts.numeric_ids <= 0 && !session.inc_recurse)
        send_id_list(f);

    if (session.protocol_version < 30)
        write_int(f, opts.ignore_errors ? 0 : io_error);
    else if (!session.use_safe_inc_flist && io_error && !opts.ignore_errors)
        send_msg_int(MSG_IO_ERROR, io_error);
}

static int count_dirs(const file_list *flist)
{
    int n = 0;
    for (int i = 0; i < flist->used; i++)
        n += S_ISDIR(flist->files[i]->mode) ? 1 : 0;
    return n;
}

// Entries of the lists sent in advance and not yet counted as old. It is offered through
// extra_flist_hooks, for the caller to judge whether more lists are wanted.
static int extra_flist_lookahead()
{
    return file_total - file_old_total;
}

// Builds and sends the first list, or the only one without incremental recursion. Names come from
// argv or from the descriptor given for them. Then follow the end marker, the sorting and the
// trailer with id names and error bits, the order recv_file_list expects. Under incremental
// recursion the found directories are queued for later lists.
file_list *send_file_list(int f, int argc, char *argv[])
{
    int flags = opts.recurse ? ENTRY_CONTENT_DIR : 0;
    // Names from the peer (a remote list, or a server's "-") end at NULs
    // and an empty one ends the list, so none may be skipped.
    const bool list_from_peer = opts.filesfrom_host || (session.am_server && opts.files_from && strcmp(opts.files_from, "-") == 0);
    int rl_flags = (opts.eol_nulls || list_from_peer) ? RL_EOL_NULLS : 0;
    if (!list_from_peer)
        rl_flags |= RL_DUMP_COMMENTS;
    if (session.filesfrom_convert)
        rl_flags |= RL_CONVERT;

    rprintf(OUT_LOG_ONLY, "building file list\n");
    if (show_filelist_p())
        start_filelist_progress("building file list");
    else if (session.inc_recurse && INFO_GTE(FLIST, 1) && !session.am_server)
        rprintf(OUT_CLIENT_INFO, "sending incremental file list\n");
    int64 start_write = total_data_written;
    int64 start_ms = msec_now();

    if (opts.relative_paths > 0 && session.protocol_version >= 30)
        opts.implied_dirs = 1;
    // Must run before cur_flist is set below, as a null value there is what shows that the table
    // of inodes does not exist yet.
    if (opts.preserve_hard_links && session.protocol_version >= 30 && !cur_flist)
        init_hard_links();

    file_list *flist = flist_new(0, "send_file_list");
    cur_flist = flist;
    if (session.inc_recurse) {
        dir_flist = flist_new(FLIST_TEMP, "send_file_list");
        flags |= ENTRY_DIVERT_DIRS;
    } else
        dir_flist = flist;
    int disable_buffering = io_start_buffering_out(f);

    bool use_ff_fd = false;
    int reenable_multiplex = -1;
    if (opts.filesfrom_fd >= 0) {
        // With a list of names, the first argument is the directory they are relative to. Without
        // it no name could be resolved, so failure ends the run.
        if (argc > 0 && argv[0] && !change_dir(argv[0], CHDIR_REAL)) {
            int err = errno;
            rsyserr(OUT_XFER_ERROR, err, "change_dir %s failed", full_fname(argv[0]));
            exit_cleanup(RERR_FILESELECT);
        }
        // Before protocol 31 the names arrive outside the multiplexed stream. It is switched off
        // while they are read and switched on again after the loop, before anything else is read.
        if (session.protocol_version < 31)
            reenable_multiplex = io_end_multiplex_in(IOBUF_SWITCHING);
        use_ff_fd = true;
    }
    // Taken after the change of directory above, so relative arguments are resolved from there.
    if (!orig_dir)
        orig_dir = my_strdup(curr_dir, "send_file_list");

    for (;;) {
        char fbuf[PATHBUF_LEN];
        if (use_ff_fd) {
            if (read_line(opts.filesfrom_fd, fbuf, sizeof fbuf, rl_flags) == 0)
                break;
            sanitize_path(fbuf, fbuf, "", 0, SANITIZE_KEEP_DOTS);
        } else {
            if (argc-- <= 0)
                break;
            strlcpy(fbuf, *argv++, sizeof fbuf);
            if (opts.sanitize_paths)
                sanitize_path(fbuf, fbuf, "", 0, SANITIZE_KEEP_DOTS);
        }
        send_source_arg(f, flist, fbuf, flags);
    }

    change_local_filter_dir(nullptr, 0, 0);
    if (reenable_multiplex >= 0)
        io_start_multiplex_in(reenable_multiplex);
    int64 build_ms = msec_now() - start_ms;
    stats.flist_build_ms = build_ms > 0 ? build_ms : 1;

    write_end_of_list(f);

    // Without incremental recursion this was the only list, so the inode table has done its work.
    // Otherwise later lists may still link to entries of this one.
    if (opts.preserve_hard_links && session.protocol_version >= 30 && !session.inc_recurse)
        idev_destroy();
    if (show_filelist_p())
        finish_filelist_progress(flist);
    stats.flist_xfer_ms = msec_now() - start_ms - build_ms;

    sort_sent_list(flist);
    write_list_trailer(f);

    if (disable_buffering)
        io_end_buffering_out(IOBUF_FREE_BUFS);

    stats.flist_bytes += total_data_written - start_write;
    stats.file_counts[0] += flist->used;

    if (DEBUG_GTE(FLIST, 3))
        output_flist(flist);
    if (DEBUG_GTE(FLIST, 2))
        rprintf(OUT_INFO, "send_file_list done\n");

    if (session.inc_recurse) {
        send_dir_depth = 1;
        // Must come after the sorting, because the directories are queued in the sorted order of
        // the list. It sets send_dir_ndx if there is any directory to expand, which the test below
        // relies on.
        add_dirs_to_tree(-1, flist, count_dirs(flist));
        if (!file_total || flist->low > flist->high || strcmp(flist->sorted[flist->low]->basename, ".") != 0)
            flist->parent_ndx = -1;
        flist_done_allocating(flist);
        extra_flist_hooks.lookahead = extra_flist_lookahead;
        extra_flist_hooks.send = send_extra_file_list;
        // No directory waits to be expanded, so the end of all lists is announced at once and the
        // receiver does not wait for more.
        if (send_dir_ndx < 0) {
            write_ndx(f, NDX_FLIST_EOF);
            flist_eof = 1;
            if (DEBUG_GTE(FLIST, 3))
                rprintf(OUT_INFO, "[%s] flist_eof=1\n", who_am_i());
        } else if (flist->used == 1)
            send_extra_file_list(f, 1);
    } else {
        flist_eof = 1;
        if (DEBUG_GTE(FLIST, 3))
            rprintf(OUT_INFO, "[%s] flist_eof=1\n", who_am_i());
    }
    return flist;
}

// --- incremental recursion --------------------------------------------------

void add_dirs_to_tree(int parent, file_list *flist, int count)
{
    int prev = -1;
    // Makes room for all of them at once, so that files does not move while entries are being
    // linked.
    flist_expand(dir_flist, count);
    for (int i = 0; count > 0 && i < flist->used; i++) {
        file_struct *file = flist->sorted[i];
        if (!S_ISDIR(file->mode))
            continue;
        count--;
        int ndx = dir_flist->used++;
        dir_flist->files[ndx] = file;
        // "." of a "dir/" argument had its contents sent with the first list.
        if (strcmp(file->basename, ".") == 0)
            continue;
        // Links the directories of a list as siblings below their parent. If directory 3 has
        // subdirectories a and b and the next free index is 10, its child becomes 10, 10 points on
        // to 11 and 11 to -1, and both name 3 as parent. A parent without subdirectories keeps the
        // child of -1 it was given when added.
        if (prev >= 0)
            f_dir_node_next(dir_flist->files[prev]) = ndx;
        else if (parent >= 0)
            f_dir_node_child(dir_flist->files[parent]) = ndx;
        else
            send_dir_ndx = ndx;
        f_dir_node_parent(file) = parent;
        f_dir_node_child(file) = -1;
        prev = ndx;
    }
    if (prev >= 0)
        f_dir_node_next(dir_flist->files[prev]) = -1;
}

// Sends one name kept in a directory's cache under --relative: `fbuf`
// holds the directory's name and `dlen` its length.
static void send_cached_relname(int f, file_list *flist, char *fbuf, int dlen, const char *item)
{
    const int name_type = (uchar)item[0];
    const char *rest = item + 1;
    size_t rest_len = strlen(rest);
    if ((size_t)dlen + 1 + rest_len >= PATHBUF_LEN)
        return;
    fbuf[dlen] = '/';
    memcpy(fbuf + dlen + 1, rest, rest_len + 1);
    const int flags = ENTRY_DIVERT_DIRS | ENTRY_CONTENT_DIR;
    // If more than one element remains, only the next directory is sent and the rest waits in its
    // cache. Expanding "a" with "b/c" cached sends "a/b" and leaves "c" to the list of "a/b".
    if (char *slash = strchr(fbuf + dlen + 1, '/')) {
        send_implied_dirs(f, flist, fbuf, fbuf + dlen, slash, flags, name_type);
    } else {
        struct stat st;
        struct stat *stp = &st;
        // A plain name is left to make_file to examine. A missing argument gets its zero mode
        // again, and a name with a trailing slash is examined here because a link to a directory
        // has to be followed.
        if (name_type == ARG_PLAIN)
            stp = nullptr;
        else if (name_type == ARG_MISSING)
            memset(&st, 0, sizeof st);
        else if (link_stat(fbuf, &st, 1) != 0) {
            interpret_stat_error(fbuf, 1);
            fbuf[dlen] = '\0';
            return;
        }
        send_file_name(f, flist, fbuf, stp, flags | ENTRY_TOP_DIR, FILTER_ALL);
    }
    fbuf[dlen] = '\0';
}

// Adds the contents of directory `dir` (and the names cached below it under
// --relative) to `flist`; subdirectories go to the directory list.
static void send1extra(int f, file_struct *dir, file_list *flist)
{
    char fbuf[PATHBUF_LEN];
    if (!f_name(dir, fbuf))
        return;
    int dlen = (int)strlen(fbuf);
    // The directory's names are relative to the root of its argument, which may differ from that
    // of the directory expanded before. Without it nothing further can be read, so the run ends.
    if (!change_pathname(dir, nullptr, 0))
        exit_cleanup(RERR_FILESELECT);
    change_local_filter_dir(fbuf, dlen, send_dir_depth);

    if (dir->flags & ENTRY_CONTENT_DIR) {
        bool readable = true;
        // Each directory is its own reference, since the walk may have moved between arguments on
        // different file systems since the last one.
        if (opts.one_file_system) {
            struct stat st;
            if (link_stat(fbuf, &st, opts.copy_dirlinks) != 0) {
                interpret_stat_error(fbuf, 1);
                readable = false;
            } else
                filesystem_dev = st.st_dev;
        }
        if (!readable)
            return;
        send_directory(f, flist, fbuf, dlen, ENTRY_DIVERT_DIRS | ENTRY_CONTENT_DIR);
        fbuf[dlen] = '\0';
    }

    if (opts.relative_paths <= 0)
        return;
    item_list *relnames = f_dir_relnames(dir);
    if (!relnames)
        return;
    // The cache is taken off the entry before it is worked through and freed, so the entry does
    // not keep a pointer to released memory.
    f_set_dir_relnames(dir, nullptr);
    char **items = (char **)relnames->items;
    for (size_t j = 0; j < relnames->count; j++) {
        send_cached_relname(f, flist, fbuf, dlen, items[j]);
        free(items[j]);
    }
    free(relnames->items);
    free(relnames);
}

// The list's end marker, carrying the io_error bits that arose since
// `save_io_error` when the receiver can take them there.
static void write_extra_end_of_list(int f, int save_io_error)
{
    if (io_error == save_io_error || opts.ignore_errors)
        write_byte(f, 0);
    else if (session.use_safe_inc_flist) {
        write_shortint(f, WIRE_EXTENDED | WIRE_ERROR_END);
        write_varint(f, io_error);
    } else {
        if (opts.delete_during)
            fatal_unsafe_io_error();
        write_byte(f, 0);
    }
}

static bool same_root(const file_struct *a, const file_struct *b)
{
    // The common case is the same pointer; equal text covers two arguments that named the
    // directory separately.
    const char *ra = f_root_path(a), *rb = f_root_path(b);
    return ra == rb || (ra && rb && strcmp(ra, rb) == 0);
}

// Sends lists for waiting directories until at least the requested number of entries is ahead. A
// negative number asks for just one more entry than now, and since an empty directory adds none,
// several lists may go out for it. After the last directory the end is announced and further calls
// do nothing.
void send_extra_file_list(int f, int at_least)
{
    if (flist_eof)
        return;
    if (at_least < 0)
        at_least = file_total - file_old_total + 1;
    const int save_io_error = io_error;

    while (file_total - file_old_total < at_least) {
        int64 start_write = total_data_written;
        file_struct *dir = dir_flist->sorted[send_dir_ndx];
        file_list *flist = flist_new(0, "send_extra_file_list");
        const int dir_ndx = unsort_ndx ? f_ndx(dir) : send_dir_ndx;
        // A list for directory d is announced by the index -101 - d.
        write_ndx(f, NDX_FLIST_OFFSET - dir_ndx);
        // The sender finds the parent entry in its own directory list,
        // whose order is the walk's; the wire index is the arrival order.
        flist->parent_ndx = send_dir_ndx;
        const int dirs_before = dirs_sent;

        send1extra(f, dir, flist);
        // Same-named directories of other arguments share this list.
        file_struct *last = dir;
        for (int next; (next = f_dir_node_next(last)) >= 0;) {
            file_struct *dup = dir_flist->sorted[next];
            if (!(dup->flags & ENTRY_DUPLICATE))
                break;
            // The walk moves on to the duplicate. The subdirectories found in all of them are
            // attached to the last one, and the search for the next directory continues from
            // there.
            send_dir_ndx = next;
            // The same directory was named twice; its contents are already in this list and must
            // not be read again. Names cached for it under --relative are still sent.
            if (same_root(dup, dir) && (last->flags & ENTRY_CONTENT_DIR))
                dup->flags &= ~ENTRY_CONTENT_DIR;
            send1extra(f, dup, flist);
            last = dup;
        }
        write_extra_end_of_list(f, save_io_error);

        // The sorting has to come first, as add_dirs_to_tree queues the directories in sorted
        // order. It passes the number of directories sent since the list began, which lets it stop
        // at the last one.
        sort_as_received(flist);
        add_dirs_to_tree(send_dir_ndx, flist, dirs_sent - dirs_before);
        flist_done_allocating(flist);
        file_total += flist->used;
        stats.flist_bytes += total_data_written - start_write;
        stats.file_counts[0] += flist->used;
        if (DEBUG_GTE(FLIST, 3))
            output_flist(flist);

        // Depth first: the first child, else the next sibling of the
        // nearest directory on the way up that has one.
        if (f_dir_node_child(last) >= 0) {
            send_dir_ndx = f_dir_node_child(last);
            send_dir_depth++;
            continue;
        }
        // Going up reduces the depth used for the merge files of the next directory. Reaching a
        // directory without a parent that also has no sibling means the whole tree has been sent.
        while (f_dir_node_next(last) < 0) {
            int parent = f_dir_node_parent(last);
            if (parent < 0) {
                write_ndx(f, NDX_FLIST_EOF);
                flist_eof = 1;
                if (DEBUG_GTE(FLIST, 3))
                    rprintf(OUT_INFO, "[%s] flist_eof=1\n", who_am_i());
                change_local_filter_dir(nullptr, 0, 0);
                goto finished;
            }
            send_dir_depth--;
            last = dir_flist->sorted[parent];
        }
        send_dir_ndx = f_dir_node_next(last);
    }

finished:
    if (session.protocol_version == 30 && io_error != save_io_error && !opts.ignore_errors)
        send_msg_int(MSG_IO_ERROR, io_error);
}

// Directories whose list has been received; a directory gets one list.
static std::vector<bool> dir_listed;

// Accepts a directory index only if it exists, is still active and has not been used before, and
// marks it as used. The record grows with the directory list, new places starting as unused.
bool claim_dir_list(int dir_ndx)
{
    if (dir_ndx < 0 || !dir_flist || dir_ndx >= dir_flist->used || !f_is_active(dir_flist->files[dir_ndx]))
        return false;
    if ((size_t)dir_ndx >= dir_listed.size())
        dir_listed.resize((size_t)dir_flist->used);
    if (dir_listed[dir_ndx])
        return false;
    dir_listed[dir_ndx] = true;
    return true;
}

void recv_additional_file_list(int f)
{
    // The index announces what follows. The end marker finishes the exchange; any other valid
    // value names a directory by its arrival order: with -101 as the offset, -104 stands for
    // directory 3, whose list is read next.
    int32 ndx = read_ndx(f);
    if (ndx == NDX_FLIST_EOF && !flist_eof) {
        flist_eof = 1;
        if (DEBUG_GTE(FLIST, 3))
            rprintf(OUT_INFO, "[%s] flist_eof=1\n", who_am_i());
        change_local_filter_dir(nullptr, 0, 0);
        return;
    }
    int used = dir_flist ? dir_flist->used : 0;
    int dir_ndx = NDX_FLIST_OFFSET - ndx;
    // Nothing may follow the end of the lists; a directory has one list.
    if (flist_eof || ndx > NDX_FLIST_OFFSET || dir_ndx >= used || !claim_dir_list(dir_ndx)) {
        rprintf(OUT_ERROR, "[%s] Invalid dir index: %d (%d - %d)\n", who_am_i(), ndx, NDX_FLIST_OFFSET,
                NDX_FLIST_OFFSET - used + 1);
        exit_cleanup(RERR_PROTOCOL);
    }
    if (DEBUG_GTE(FLIST, 3))
        rprintf(OUT_INFO, "[%s] receiving flist for dir %d\n", who_am_i(), dir_ndx);
    file_list *flist = recv_file_list(f, dir_ndx);
    flist->parent_ndx = dir_ndx;
}

// Reads one local directory into a temporary list, sorted and cleaned, without sending anything.
// Bit 1 of flags limits filtering to the daemon's rules. With a dirlen of 0 or more, dirname must
// be a writable buffer of PATHBUF_LEN bytes, as names are built in it. A name too long for the
// local copy gives null; the caller frees the list.
file_list *get_dirlist(char *dirname, int dirlen, int flags)
{
    char dirbuf[PATHBUF_LEN];
    if (dirlen < 0) {
        dirlen = (int)strlcpy(dirbuf, dirname, sizeof dirbuf);
        if (dirlen >= PATHBUF_LEN)
            return nullptr;
        dirname = dirbuf;
    }

    file_list *dirlist = flist_new(FLIST_TEMP, "get_dirlist");
    // The list functions take these options from the global settings. For one directory they must
    // not descend but must include subdirectories, so the values are changed for the call and then
    // restored.
    int save_recurse = opts.recurse, save_xfer_dirs = opts.xfer_dirs, save_prune = opts.prune_empty_dirs;
    opts.recurse = 0;
    opts.xfer_dirs = 1;
    send_directory((flags & 1) ? -2 : -1, dirlist, dirname, dirlen, ENTRY_CONTENT_DIR);
    opts.xfer_dirs = save_xfer_dirs;
    opts.recurse = save_recurse;
    if (INFO_GTE(PROGRESS, 1))
        flist_count_offset += dirlist->used;

    // With pruning on, the subdirectories would be removed as empty, because their contents are
    // not part of this list.
    opts.prune_empty_dirs = 0;
    dirlist->sorted = dirlist->files;
    flist_sort_and_clean(dirlist, 0);
    opts.prune_empty_dirs = save_prune;

    if (DEBUG_GTE(FLIST, 3))
        output_flist(dirlist);
    return dirlist;
}
