/*
 * Checks the file list from sort order to wire format. Hand-built entries drive sorting, lookup,
 * growth and index tests without a wire; other tests push entries through a socket pair or a byte
 * span and compare what the receiving code decodes. Almost everything works on process-wide state
 * (session, opts, the extra-slot counts, the wire state of the previous entry), so tests hold
 * guards, choose a protocol and a sender or receiver layout, and reset the wire state before the
 * first entry. Malformed input runs in death tests because the list reader ends the process, while
 * real trees are sent from a forked child so that each side keeps its own globals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/exit.h"
#include "base/numbers.h"
#include "flist/flist.h"
#include "flist/hlink.h"
#include "flist/uidlist.h"
#include "generator/generator.h"
#include "io/compat.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "lib/pool_alloc.h"
#include "log/log.h"
#include "options/options.h"
#include "base/role.h"
#include "util/util.h"

#include "io_test_util.h"
#include "support/settings_guard.h"

namespace {

// Entries built by hand, each its own allocation with room for four extra
// slots in front, so tests of the sort order need no list or wire.
struct entry_set {
    // Holds the starts of the allocations, not the entry pointers handed out: an entry begins four
    // slots into its block, so passing the entry itself to free would be wrong.
    std::vector<char *> blocks;
    std::vector<char *> dirs;

    // Splits the path at its last slash into dirname and basename. The returned entry belongs to
    // this set and dies with it, so lists and pointers built from it must not outlive the set.
    file_struct *add(const char *path, mode_t mode)
    {
        const char *slash = strrchr(path, '/');
        const char *base = slash ? slash + 1 : path;
        size_t extra = 4 * EXTRA_LEN;
        // The zero fill matters: an entry without a slash keeps a null dirname, and flags, length
        // and the extra slots all start at 0 unless a test sets them.
        char *bp = (char *)calloc(1, extra + FILE_STRUCT_LEN + strlen(base) + 1);
        blocks.push_back(bp);
        file_struct *f = (file_struct *)(bp + extra);
        strcpy(f->basename, base);
        f->mode = (uint16_t)mode;
        if (slash) {
            // Each entry gets its own copy of the directory text, so two entries of one directory
            // have different dirname pointers. For "/a" the slash is at offset 0 and the copy is
            // an empty string, which is not the same as the null dirname of a plain "a".
            char *d = strndup(path, slash - path);
            dirs.push_back(d);
            f->dirname = d;
        }
        return f;
    }

    ~entry_set()
    {
        for (char *b : blocks)
            free(b);
        for (char *d : dirs)
            free(d);
    }
};

constexpr mode_t DIR_MODE = S_IFDIR | 0755;
constexpr mode_t FILE_MODE = S_IFREG | 0644;

// Builds the path in a local buffer and copies it into the returned string, so the result stays
// valid afterwards. A null from f_name becomes a visible marker, which lets a comparison fail
// readably instead of constructing a string from null.
std::string full_name(const file_struct *f)
{
    char buf[PATHBUF_LEN];
    const char *n = f_name(f, buf);
    return n ? n : "<inactive>";
}

// The entries are listed in the order the sort must produce; the test scrambles them itself, so a
// new case needs no separate input order.
struct sort_case {
    int protocol;
    std::vector<std::pair<const char *, mode_t>> entries; // in the expected order
};

class SortOrder : public ::testing::TestWithParam<sort_case> {};

// Checks the sort and the comparison function against the same expected order, so the two cannot
// drift apart unnoticed.
TEST_P(SortOrder, FsortGivesTheCommonOrder)
{
    settings_guard settings;
    run_state_guard run_state;
    const sort_case &c = GetParam();
    session.protocol_version = c.protocol;
    entry_set set;
    std::vector<file_struct *> expected;
    for (auto &[path, mode] : c.entries)
        expected.push_back(set.add(path, mode));

    // Reversing and then rotating by a third gives a fixed scramble that is neither sorted nor
    // simply backwards. Eight entries, numbered 0 to 7 in expected order, go in as 5 4 3 2 1 0 7
    // 6; three go in as 1 0 2.
    std::vector<file_struct *> v(expected.rbegin(), expected.rend());
    std::rotate(v.begin(), v.begin() + v.size() / 3, v.end());
    fsort(v.data(), v.size());
    std::vector<std::string> got, want;
    for (auto *f : v)
        got.push_back(full_name(f));
    for (auto *f : expected)
        want.push_back(full_name(f));
    EXPECT_EQ(got, want);

    // Neighbours must compare strictly less, so a comparison that called two different entries
    // equal would fail here even if the sort happened to leave them in place.
    for (size_t i = 0; i + 1 < expected.size(); i++)
        EXPECT_LT(f_name_cmp(expected[i], expected[i + 1]), 0) << want[i] << " vs " << want[i + 1];
}

// The protocol selects the ordering rule. At 28 the bytes of the whole path decide, so "a-b",
// "a.b" and "a/c" follow each other because '-', '.' and '/' are consecutive characters; at 29 and
// 31 files come ahead of directories with the same parent.
INSTANTIATE_TEST_SUITE_P(
    Cases, SortOrder,
    ::testing::Values(
        // Files before directories of the same parent, a directory right
        // before its contents, "." first.
        sort_case{31, {{".", DIR_MODE}, {"b", FILE_MODE}, {"z", FILE_MODE}, {"a", DIR_MODE},
                       {"a/x", FILE_MODE}, {"a/sub", DIR_MODE}, {"a/sub/y", FILE_MODE}, {"c", DIR_MODE}}},
        // Directories compare as their name plus "/": "a-b/" < "a/" because
        // '-' < '/', and both come after the files of the same parent.
        sort_case{29, {{"a", FILE_MODE}, {"a.b", FILE_MODE}, {"a-b", DIR_MODE}, {"a", DIR_MODE},
                       {"a/c", FILE_MODE}}},
        // Protocol 28: plain byte order of the full path.
        sort_case{28, {{"a", DIR_MODE}, {"a/x", FILE_MODE}, {"b", FILE_MODE}}},
        sort_case{28, {{"a", FILE_MODE}, {"a-b", DIR_MODE}, {"a.b", FILE_MODE}, {"a/c", FILE_MODE}}},
        // Absolute names (sent under --relative) sort as the receiver sorts
        // them without their leading slash.
        sort_case{31, {{"/a", DIR_MODE}, {"/a/b", FILE_MODE}, {"/foo", DIR_MODE}, {"/foo/z", FILE_MODE}}},
        sort_case{31, {{"a", DIR_MODE}, {"a/b", FILE_MODE}, {"foo", DIR_MODE}, {"foo/z", FILE_MODE}}}));

// Compares entries whose directory text is equal but stored twice with entries that share one
// pointer. The result must depend on the text, whichever way the strings are stored.
TEST(SortOrder, EqualDirectoryTextComparesAsTheSharedString)
{
    settings_guard settings;
    run_state_guard run_state;
    session.protocol_version = 31;
    entry_set set;
    file_struct *a = set.add("d/sub/x", FILE_MODE);
    file_struct *b = set.add("d/sub/x", FILE_MODE); // a second copy of "d/sub"
    file_struct *c = set.add("d/sub/y", FILE_MODE);
    // Guards the premise of the test: if both entries shared one directory string, the comparison
    // below would say nothing about equal text at different addresses.
    ASSERT_NE(a->dirname, b->dirname);
    EXPECT_EQ(f_name_cmp(a, b), 0);
    // Now c shares its directory pointer with a but not with b. Comparing b and c in both
    // directions still has to be decided by "x" against "y", with opposite signs.
    c->dirname = a->dirname;
    EXPECT_LT(f_name_cmp(b, c), 0);
    EXPECT_GT(f_name_cmp(c, b), 0);
}

TEST(SortOrder, InactiveEntriesSortFirstAndPrefixesAreReported)
{
    settings_guard settings;
    run_state_guard run_state;
    session.protocol_version = 31;
    entry_set set;
    file_struct *dir = set.add("a", DIR_MODE);
    file_struct *inside = set.add("a/b", FILE_MODE);
    file_struct *gone = set.add("zzz", FILE_MODE);
    // An empty basename is what makes an entry inactive. The name was "zzz", so sorting ahead of
    // "a" can come from the inactive state alone and not from the text.
    gone->basename[0] = '\0';
    EXPECT_LT(f_name_cmp(gone, dir), 0);
    // An inactive entry and a null pointer count as equal, so code that compares against a missing
    // entry needs no separate case for a removed one.
    EXPECT_EQ(f_name_cmp(gone, nullptr), 0);
    EXPECT_TRUE(f_name_has_prefix(inside, dir));
    EXPECT_FALSE(f_name_has_prefix(dir, inside));
}

// A list over hand-built entries in sorted order.
struct fake_list {
    // The list's pointers refer to the array inside the vector below, so the vector must not grow
    // or be replaced after construction. The entries stay with the entry_set that made them, and
    // this list is not one to pass to flist_free.
    file_list list{};
    std::vector<file_struct *> v;
    explicit fake_list(std::vector<file_struct *> entries) : v(std::move(entries))
    {
        // Both views share one array, so the entries must already be in sorted order when they are
        // passed in; nothing here sorts them.
        list.files = list.sorted = v.data();
        list.used = (int)v.size();
        list.low = 0;
        list.high = list.used - 1;
    }
};

TEST(FlistFind, SkipsRemovedEntriesAndFindsTheRest)
{
    settings_guard settings;
    run_state_guard run_state;
    session.protocol_version = 31;
    // Reserves one extra slot per entry for the lookup's use. It must stay within the four slots
    // that entry_set places in front of each entry.
    file_extra_cnt = 1;
    entry_set set;
    std::vector<file_struct *> v;
    const char *names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
    for (const char *n : names)
        v.push_back(set.add(n, FILE_MODE));
    // The constructor takes the vector by value, so the list has its own array of pointers, but
    // both arrays point at the same entries. Clearing an entry through v therefore changes what
    // the list sees.
    fake_list fl(v);
    // Removes "c" to "g", leaving indices 0, 1, 7 and 8. The middle index of the nine, 4, lies
    // inside the removed run, so a search has to step over inactive entries in both directions.
    for (int i = 2; i <= 6; i++)
        clear_file(v[i]);

    // The entries searched for are separate allocations, so a match has to come from the name and
    // type and not from pointer identity.
    entry_set probes;
    for (int round = 0; round < 2; round++) { // the second round uses shortened skips
        for (int i = 0; i < 9; i++) {
            file_struct *want = probes.add(names[i], FILE_MODE);
            int expect = i >= 2 && i <= 6 ? -1 : i;
            EXPECT_EQ(flist_find(&fl.list, want), expect) << names[i];
        }
    }
    // The list holds "h" as a regular file. Searching for a directory of that name must fail,
    // while the variant that ignores the type must still arrive at index 7.
    file_struct *dir_h = probes.add("h", DIR_MODE);
    EXPECT_EQ(flist_find(&fl.list, dir_h), -1);
    EXPECT_EQ(flist_find_ignore_dirness(&fl.list, dir_h), 7);
}

// A list can be non-empty and yet hold nothing to find. The search must end with -1 instead of
// following the stored 7 out of a one-entry list.
TEST(FlistFind, ListWithNoActiveEntryFindsNothing)
{
    settings_guard settings;
    run_state_guard run_state;
    file_extra_cnt = 1;
    entry_set set;
    file_struct *f = set.add("x", FILE_MODE);
    f->basename[0] = '\0';
    f_depth(f) = 7; // arrived inactive: a depth, not a skip
    // Zero is already there from calloc; it is stated because this entry was made inactive by hand
    // and has not been through clear_file.
    f->len32 = 0;
    fake_list fl({f});
    fl.list.high = 0;
    entry_set probes;
    EXPECT_EQ(flist_find(&fl.list, probes.add("x", FILE_MODE)), -1);
}

TEST(FileList, ExpandGrowsInLargeSteps)
{
    // The second argument is how many more entries are needed beyond those used. The first
    // allocation is 32768 and a full list grows to 65536, but a request for 200000 exceeds that
    // step, so the size becomes exactly 65536 + 200000 = 265536. These figures go with inc_recurse
    // off; the next test shows the smaller start with it on.
    file_list fl{};
    flist_expand(&fl, 1);
    EXPECT_EQ(fl.malloced, 32768);
    fl.used = 32768;
    flist_expand(&fl, 1);
    EXPECT_EQ(fl.malloced, 65536);
    fl.used = fl.malloced;
    flist_expand(&fl, 200000);
    EXPECT_EQ(fl.malloced, 65536 + 200000);
    free(fl.files);
}

TEST(FileList, IncrementalListsStartSmallAndDouble)
{
    settings_guard settings;
    session.inc_recurse = 1;
    file_list fl{};
    const size_t steps[][2] = {{0, 64}, {64, 128}, {16384, 32768}, {32768, 65536}};
    for (const auto &s : steps) {
        fl.used = (int)s[0];
        // Marks the list as full at the given size without filling it. Only the growth arithmetic
        // is under test: no entry is stored, so the claimed size may run ahead of the array, as in
        // the jump from 128 to 16384.
        fl.malloced = (int)s[0];
        flist_expand(&fl, 1);
        EXPECT_EQ((size_t)fl.malloced, s[1]) << "from " << s[0];
    }
    free(fl.files);
}

// Wherever the current list is, an index finds the live list that holds it
// (a list also holds the index just below it, its parent directory); an
// index of a freed list, or outside them all, finds none that holds it.
TEST(FileList, IndexFindsItsListFromAnyCurrentList)
{
    settings_guard settings;
    run_state_guard run_state;
    session.inc_recurse = 1;
    file_list *lists[6];
    for (auto &l : lists) {
        l = flist_new(0, "test");
        // The next list's first index is derived from this list's count, so it must be set before
        // the next flist_new. With three entries each, the six lists start at 1, 5, 9, 13, 17 and
        // 21.
        l->used = 3;
    }
    flist_free(lists[0]);  // the oldest, finished
    flist_free(lists[3]);  // one in the middle
    // The survivors start at 5, 9, 17 and 21. Freeing the first and the fourth leaves holes at 0
    // to 3 and 12 to 15, counting each freed list's parent index.
    file_list *live[] = {lists[1], lists[2], lists[4], lists[5]};
    for (file_list *cur : live) {
        // The search takes the current list as its starting point, so every live list takes a turn
        // there and each index is approached from below, from above and from within.
        cur_flist = cur;
        // The live lists cover 4 to 11 and 16 to 23, so this range reaches past both ends as well
        // as through the hole in the middle.
        for (int ndx = -2; ndx <= 26; ndx++) {
            file_list *want = nullptr;
            for (file_list *l : live) {
                // A simple scan works out the expected answer: a list starting at 17 with three
                // entries holds 17, 18 and 19, plus 16 for its parent directory.
                if (ndx >= l->ndx_start - 1 && ndx < l->ndx_start + l->used)
                    want = l;
            }
            file_list *got = flist_for_ndx(ndx, nullptr);
            if (want)
                EXPECT_EQ(got, want) << "index " << ndx << " from list " << cur->ndx_start;
            else
                EXPECT_TRUE(!got || ndx < got->ndx_start - 1) << "index " << ndx << " from list " << cur->ndx_start;
        }
    }
    for (file_list *l : live)
        flist_free(l);
    EXPECT_EQ(first_flist, nullptr);
}

TEST(FileList, ChainedListsLeaveOneIndexBetweenThem)
{
    settings_guard settings;
    run_state_guard run_state;
    // The numbering starts at 0 without incremental recursion and at 1 with it, which leaves index
    // 0 free as the parent index of the first list.
    for (int inc : {0, 1}) {
        session.inc_recurse = inc;
        file_list *first = flist_new(0, "test");
        EXPECT_EQ(first->ndx_start, inc);
        first->used = 5;
        file_list *second = flist_new(0, "test");
        // Five entries and the gap put the second list at 6 when numbering starts at 0, and at 7
        // when it starts at 1. The skipped index, 5 or 6, is the one just below the second list.
        EXPECT_EQ(second->ndx_start, inc + 5 + 1);
        // The first list's prev leads to the newest one, so the tail can be reached from the head
        // without walking the chain.
        EXPECT_EQ(first_flist->prev, second);
        EXPECT_EQ(flist_cnt, 2);
        flist_free(first);
        // Freeing the oldest list has to move the head on to the next; freeing the last one has to
        // leave it null instead of pointing at released memory.
        EXPECT_EQ(first_flist, second);
        flist_free(second);
        EXPECT_EQ(first_flist, nullptr);
    }
}

// ---------------------------------------------------------------------------
// Wire round trips

struct wire_entry {
    // The full path, which sender_entry splits into directory and name. It also serves as the
    // lookup key after the round trip, so paths within one table must be unique.
    const char *path;
    mode_t mode;
    int64 size;
    int64 mtime;
    // Zero means no nanosecond part: the entry then gets neither the flag nor a value in the slot.
    uint32 nsec;
    uint32 uid, gid;
    uint32 rmajor, rminor;
    // The symlink target, or null for every other type; null also tells the sender helper to
    // reserve no room for one.
    const char *link;
    uint16_t flags;
};

// By convention here fd[0] is written and fd[1] is read. Tests that write a whole list before
// reading it in the same thread need lists small enough to wait in the socket.
struct sockets {
    int fd[2];
    sockets() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~sockets()
    {
        close(fd[0]);
        close(fd[1]);
    }
};

// Sets the global slot numbers by which owner and group are found in front of an entry. With both
// preserved the sender uses slots 3 and 4 and the receiver 2 and 3, so this must run after the
// preserve options are set and before entries of that side are built or read. A slot number of 0
// means the value is not stored.
void set_layout(bool sender)
{
    session.am_sender = sender;
    file_extra_cnt = sender ? 2 : 1;
    uid_ndx = opts.preserve_uid ? ++file_extra_cnt : 0;
    gid_ndx = opts.preserve_gid ? ++file_extra_cnt : 0;
}

// A sender-side entry laid out for the current settings.
file_struct *sender_entry(alloc_pool *pool, const wire_entry &w)
{
    // Lays out one block as slots, struct, basename and, for a symlink, the target. The memory
    // comes from the given pool, so nothing frees an entry by itself, and flags or sizes outside
    // the low 32 bits are turned into the optional slots they need.
    const char *slash = strrchr(w.path, '/');
    const char *base = slash ? slash + 1 : w.path;
    // Two slots beyond the fixed ones leave room for the nanoseconds and the high half of a
    // length, whether or not this entry uses them.
    int slots = file_extra_cnt + 2;
    // Rounds the number of slots up to an even count, so that the struct behind them keeps its
    // alignment: 3 slots become 4, while 6 stay 6.
    size_t extra = ((slots + 1) & ~1) * EXTRA_LEN;
    size_t linklen = w.link ? strlen(w.link) + 1 : 0;
    char *bp = (char *)pool_alloc(pool, extra + FILE_STRUCT_LEN + strlen(base) + 1 + linklen, "test");
    // Pool memory is cleared here for the slots and the struct only. The name, target and
    // directory bytes behind them are written in full, including their terminators.
    memset(bp, 0, extra + FILE_STRUCT_LEN);
    file_struct *f = (file_struct *)(bp + extra);
    strcpy(f->basename, base);
    // The target follows directly after the name's terminator, with no pointer to it. For a name
    // of four letters it begins at offset 5 of basename.
    if (w.link)
        strcpy(f->basename + strlen(base) + 1, w.link);
    if (slash) {
        size_t dl = slash - w.path;
        char *d = (char *)pool_alloc(pool, dl + 1, "test");
        memcpy(d, w.path, dl);
        d[dl] = '\0';
        f->dirname = d;
    }
    // The two added bits record which optional slots are in use, so they are set before those
    // slots are written. A size of 5 << 32 sets the high-length bit and is stored as 0 in len32
    // and 5 in the slot; 0xFFFFFFFF still fits without it.
    f->flags = w.flags | (w.nsec ? ENTRY_MTIME_NSEC : 0) | (w.size > 0xFFFFFFFFLL ? ENTRY_LENGTH_HIGH : 0);
    f->mode = (uint16_t)w.mode;
    f->modtime = w.mtime;
    f->len32 = (uint32)w.size;
    if (w.nsec)
        f_mod_nsec(f) = w.nsec;
    if (f->flags & ENTRY_LENGTH_HIGH)
        f_length_high(f) = (uint32)(w.size >> 32);
    if (uid_ndx)
        f_owner(f) = w.uid;
    if (gid_ndx)
        f_group(f) = w.gid;
    return f;
}

// Derives the checksum from the path length and byte position, so the receiving half can compute
// the expected bytes again without keeping them. For "dir/file1", nine characters long, the bytes
// run 63, 64, 65 and so on.
void sum_for(const wire_entry &w, char *sum)
{
    for (int i = 0; i < MAX_SUM_LEN; i++)
        sum[i] = (char)(strlen(w.path) * 7 + i);
}

// Sends `entries` as a list, reads it back with recv_file_list, and checks
// every attribute of every entry.
void round_trip(int protocol, const std::vector<wire_entry> &entries)
{
    SCOPED_TRACE("protocol " + std::to_string(protocol));
    session.protocol_version = protocol;
    // Before protocol 21 only two bytes of the checksum travel. The length is global and is used
    // by sending, receiving and the comparison below, so it must be set before any of them.
    checksum_len = protocol < 21 ? 2 : MAX_SUM_LEN;
    // Entries are encoded as differences from the previous one. Without this reset, the last entry
    // of an earlier test would take part in coding the first one here.
    reset_flist_wire_state();
    sockets s;

    set_layout(true);
    alloc_pool *pool = pool_create(0, 0, nullptr, POOL_HEADER_INSIDE);
    for (size_t i = 0; i < entries.size(); i++) {
        const wire_entry &w = entries[i];
        file_struct *f = sender_entry(pool, w);
        // Device, inode, device number and checksum reach send_file_entry through globals and not
        // through the entry, so they have to be set anew before each call. A device of -1 marks
        // the file as no hard-link candidate.
        tmp_dev = -1;
        tmp_rdev = makedev(w.rmajor, w.rminor);
        sum_for(w, tmp_sum);
        send_file_entry(s.fd[0], w.path, f, w.link, w.link ? (int)strlen(w.link) : 0, (int)i, 0);
    }
    // A zero flags byte ends the list. Below protocol 30 an integer with the sender's error state
    // follows, and leaving it out would keep the reader waiting.
    write_byte(s.fd[0], 0);
    if (protocol < 30)
        write_int(s.fd[0], 0);
    // The sent entries are gone before anything is received, so the checks below can only see what
    // came over the wire.
    pool_destroy(pool);

    // From here on the slot numbers are the receiver's; the reader stores owner and group by them,
    // and the accessors in the checks look them up by them.
    set_layout(false);
    file_list *flist = recv_file_list(s.fd[1], -1);
    ASSERT_EQ(flist->used, (int)entries.size());
    std::map<std::string, file_struct *> by_name;
    for (int i = 0; i < flist->used; i++)
        by_name[full_name(flist->files[i])] = flist->files[i];
    for (const wire_entry &w : entries) {
        SCOPED_TRACE(w.path);
        // Looking up by name keeps the checks independent of the received order. A missing name
        // makes the map insert a null pointer, which the next line turns into a failure.
        file_struct *f = by_name[w.path];
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->mode, w.mode);
        bool is_dev = S_ISCHR(w.mode) || S_ISBLK(w.mode);
        bool special = S_ISFIFO(w.mode) || S_ISSOCK(w.mode);
        EXPECT_EQ(f_length(f), is_dev || special ? 0 : w.size);
        EXPECT_EQ(f->modtime, w.mtime);
        // Nanoseconds travel from protocol 31 on; an older protocol must yield an entry without
        // the flag, which counts as 0 here.
        uint32 nsec = protocol >= 31 && w.nsec ? w.nsec : 0;
        EXPECT_EQ((f->flags & ENTRY_MTIME_NSEC) ? f_mod_nsec(f) : 0u, nsec);
        EXPECT_EQ(f_owner(f), w.uid);
        EXPECT_EQ(f_group(f), w.gid);
        if (is_dev) {
            EXPECT_EQ(f_rdev_major(f), w.rmajor);
            EXPECT_EQ(f_rdev_minor(f), w.rminor);
        }
        if (w.link) {
            EXPECT_STREQ(f_symlink(f), w.link);
        }
        // Only regular files carry a checksum, and only the first checksum_len bytes were sent, so
        // nothing beyond them may be compared.
        if (S_ISREG(w.mode)) {
            char sum[MAX_SUM_LEN];
            sum_for(w, sum);
            EXPECT_EQ(memcmp(f_sum(f), sum, checksum_len), 0);
        }
        // The distinction between top, content and implied directories is compared from protocol
        // 30 on; older protocols cannot carry it in full.
        if (S_ISDIR(w.mode) && protocol >= 30) {
            EXPECT_EQ(f->flags & (ENTRY_TOP_DIR | ENTRY_CONTENT_DIR | ENTRY_IMPLIED_DIR),
                      w.flags & (ENTRY_TOP_DIR | ENTRY_CONTENT_DIR | ENTRY_IMPLIED_DIR));
        }
    }
    flist_free(flist);
    // Returns with the sender's layout in force, so a caller that wants to read received entries
    // afterwards has to select the receiver's layout again.
    set_layout(true);
}

class WireRoundTrip : public ::testing::TestWithParam<int> {};

// One table runs through every protocol, so each field is exercised in all the encodings it has
// had.
TEST_P(WireRoundTrip, EveryFieldSurvives)
{
    settings_guard settings;
    run_state_guard run_state;
    int protocol = GetParam();
    session.am_root = 1;
    // Ids are taken as the numbers sent. Looking up names would make the result depend on the
    // accounts of the machine running the test.
    opts.numeric_ids = 1;
    opts.preserve_uid = opts.preserve_gid = 1;
    opts.preserve_devices = opts.preserve_specials = opts.preserve_links = 1;
    opts.always_checksum = 1;
    opts.relative_paths = 0;

    // 300 characters do not fit a one-byte length, so these names need the long form. The sibling
    // also shares all 300 with its predecessor, more than a one-byte prefix count can express.
    std::string long_name(300, 'L');
    std::string long_dir = "deep/" + std::string(400, 'd');
    // Fills the path to exactly 1023 characters: the directory takes 5 + 400 = 405, the slash 1
    // and the name 617. One more would be the length that the malformed-list cases expect to be
    // refused.
    std::string longest = long_dir + "/" + std::string(1023 - long_dir.size() - 1, 'n');
    std::string sibling = long_name + "-sibling";
    bool wide = protocol >= 30; // 64-bit times need the varlong form
    // 0x123456789 needs 33 bits, so it shows whether a time is cut to 32. Older protocols get a
    // value that fits their integer.
    int64 big_time = wide ? 0x123456789LL : 1700000000;
    int64 neg_time = -86400;
    // The order is part of the test, because an entry may omit whatever equals the one before it.
    // "dir/file2" repeats all of its predecessor's attributes, and the device rows follow each
    // other with the major number first kept and then changed. The long strings above must outlive
    // this table, which stores their pointers.
    const std::vector<wire_entry> entries = {
        {"zero-everything", S_IFREG | 0600, 0, 0, 0, 0, 0, 0, 0, nullptr, 0}, // may get SAME flags
        {"dir", S_IFDIR | 0755, 4096, 1000, 0, 10, 20, 0, 0, nullptr, ENTRY_TOP_DIR | ENTRY_CONTENT_DIR},
        {"dir/file1", S_IFREG | 0644, 12345, 1000, 0, 10, 20, 0, 0, nullptr, 0},
        {"dir/file2", S_IFREG | 0644, 12345, 1000, 0, 10, 20, 0, 0, nullptr, 0}, // all "same" bits
        {"dir/file20", S_IFREG | 0640, 5LL << 32, big_time, 999999999, 11, 21, 0, 0, nullptr, 0},
        {"dir/implied", S_IFDIR | 0700, 0, neg_time, 0, 0, 0, 0, 0, nullptr, ENTRY_IMPLIED_DIR},
        {"dir/nocontent", S_IFDIR | 0700, 0, 7, 0, 1, 1, 0, 0, nullptr, 0},
        {"dir/link", S_IFLNK | 0777, 11, 7, 0, 1, 1, 0, 0, "../target/x", 0},
        {"dir/chr", S_IFCHR | 0600, 0, 7, 0, 1, 1, 4, 64, nullptr, 0},
        {"dir/blk", S_IFBLK | 0600, 0, 7, 0, 1, 1, 4, 300, nullptr, 0}, // same major, wide minor
        {"dir/blk2", S_IFBLK | 0600, 0, 7, 0, 1, 1, 259, 1, nullptr, 0},
        {"dir/fifo", S_IFIFO | 0600, 0, 7, 0, 1, 1, 0, 0, nullptr, 0},
        {"dir/sock", S_IFSOCK | 0600, 0, 7, 0, 1, 1, 0, 0, nullptr, 0},
        {"dir/chr2", S_IFCHR | 0600, 0, 7, 0, 1, 1, 4, 65, nullptr, 0},
        {long_name.c_str(), S_IFREG | 0644, 1, 8, 0, 2, 2, 0, 0, nullptr, 0},
        {sibling.c_str(), S_IFREG | 0644, 1, 8, 0, 2, 2, 0, 0, nullptr, 0},
        {longest.c_str(), S_IFREG | 0644, 0x7FFFFFFFFFFFLL, 9, 0, 3, 3, 0, 0, nullptr, 0},
        {"top-file", S_IFREG | 0644, 1, 9, 0, 0xFFFFFFF0u, 0xFFFFFFF1u, 0, 0, nullptr, 0},
    };
    round_trip(protocol, entries);
}

// The values lie on both sides of the format changes checked here: nanoseconds at 31,
// variable-length numbers at 30 and two-byte checksums below 21.
INSTANTIATE_TEST_SUITE_P(Protocols, WireRoundTrip, ::testing::Values(31, 30, 29, 28, 27, 26, 20));

class HardLinks : public ::testing::TestWithParam<int> {};

// Three names of one inode, one inode with a single name in the list, and a
// plain file: the receiver chains the group and treats the lone one as an
// ordinary file. From protocol 30 the later members travel abbreviated and
// take the leader's attributes.
TEST_P(HardLinks, GroupsArriveChainedLeaderFirst)
{
    settings_guard settings;
    run_state_guard run_state;
    int protocol = GetParam();
    session.protocol_version = protocol;
    opts.preserve_hard_links = 1;
    opts.preserve_uid = opts.preserve_gid = 0;
    opts.always_checksum = 0;
    // Like the previous-entry state, the hard-link bookkeeping is set up after the protocol and
    // options, since candidates are treated differently from one protocol to another.
    reset_flist_wire_state();
    sockets s;

    struct member {
        const char *name;
        int64 ino; // 0: not a hard-link candidate
        // The second name of the group claims 999 where the others say 100. That makes it visible
        // whether its own attributes travelled or the leader's were taken.
        int64 size;
    } members[] = {{"a", 7, 100}, {"b", 7, 999}, {"c", 7, 100}, {"d", 9, 5}, {"e", 0, 6}};

    set_layout(true);
    init_hard_links();
    alloc_pool *pool = pool_create(0, 0, nullptr, POOL_HEADER_INSIDE);
    int ndx = 0;
    for (const member &m : members) {
        wire_entry w{m.name, S_IFREG | 0644, m.size, 50, 0, 0, 0, 0, 0, nullptr, 0};
        file_struct *f = sender_entry(pool, w);
        // Before protocol 28 every regular file is a candidate.
        int64 ino = m.ino || protocol >= 28 ? m.ino : 11;
        // Candidates share device 3 and are told apart by inode. Below protocol 28 the plain file
        // "e" gets inode 11, a number no other name uses, so it ends up as a group of one.
        tmp_dev = ino ? 3 : -1;
        tmp_ino = ino;
        send_file_entry(s.fd[0], m.name, f, nullptr, 0, ndx++, 0);
    }
    write_byte(s.fd[0], 0);
    if (protocol < 30)
        write_int(s.fd[0], 0);
    // Drops the sender's inode table before the same process turns receiver, so that the groups
    // below are formed from received data.
    idev_destroy();
    pool_destroy(pool);

    set_layout(false);
    file_list *flist = recv_file_list(s.fd[1], -1);
    // Receiving only records which group an entry belongs to. This step links the members and
    // settles the first, last and lone cases, so the flags below are meaningful only after it.
    match_hard_links(flist);
    ASSERT_EQ(flist->used, 5);
    file_struct *a = flist->sorted[0], *b = flist->sorted[1], *c = flist->sorted[2];
    file_struct *d = flist->sorted[3], *e = flist->sorted[4];
    EXPECT_EQ(full_name(b), "b");
    // The chain runs backwards through sorted indices: "a" is first and has -1, "b" points to 0,
    // and "c" points to 1 and carries the last mark.
    EXPECT_EQ(a->flags & (FLAG_HLINKED | ENTRY_HLINK_FIRST | ENTRY_HLINK_LAST), FLAG_HLINKED | ENTRY_HLINK_FIRST);
    EXPECT_EQ(f_hl_prev(a), -1);
    EXPECT_EQ(b->flags & (FLAG_HLINKED | ENTRY_HLINK_FIRST | ENTRY_HLINK_LAST), FLAG_HLINKED);
    EXPECT_EQ(f_hl_prev(b), 0);
    EXPECT_EQ(c->flags & (FLAG_HLINKED | ENTRY_HLINK_FIRST | ENTRY_HLINK_LAST), FLAG_HLINKED | ENTRY_HLINK_LAST);
    EXPECT_EQ(f_hl_prev(c), 1);
    // "d" arrived as a candidate but nothing else shares its inode, so it loses the hard-link flag
    // and is marked done.
    EXPECT_EQ(d->flags & (FLAG_HLINKED | ENTRY_HLINK_DONE), ENTRY_HLINK_DONE);
    // From protocol 28 "e" was never a candidate and has neither flag. Before that it went through
    // the same lone-group path as "d".
    EXPECT_EQ(e->flags & (FLAG_HLINKED | ENTRY_HLINK_DONE), protocol >= 28 ? 0 : ENTRY_HLINK_DONE);
    EXPECT_EQ(f_length(e), 6);
    // At 31 "b" travelled as a reference and shows the leader's 100; at 29 and 27 it was sent in
    // full and keeps its own 999.
    EXPECT_EQ(f_length(b), protocol >= 30 ? 100 : 999);
    flist_free(flist);
}

INSTANTIATE_TEST_SUITE_P(Protocols, HardLinks, ::testing::Values(31, 29, 27));

// ---------------------------------------------------------------------------
// Malformed lists from the peer

void feed_and_receive(int protocol, const std::function<void(int)> &write_list)
{
    // Runs inside the child of a death test, which is why it may change globals without a guard
    // and always leaves through an exit.
    session.protocol_version = protocol;
    reset_flist_wire_state();
    opts.preserve_links = 1;
    set_layout(false);
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
        _exit(99);
    write_list(fd[0]);
    // Closing the writing end turns missing bytes into an end of file. Without it, a list that
    // stops too early would leave the reader waiting for ever.
    close(fd[0]);
    recv_file_list(fd[1], -1);
    // Reached if the list was accepted. Status 0 differs from the error code each case expects, so
    // wrongly accepted input fails the test.
    _exit(0);
}

// Writes the short form: one length byte and the bytes, without a shared prefix. It fits entries
// whose flags ask for neither a long nor a partly repeated name, and lengths up to 255.
void write_name(int f, const char *name)
{
    write_byte(f, (uchar)strlen(name));
    write_buf(f, name, strlen(name));
}

// Completes an entry with size 1, time 5 and a regular-file mode. The time is in the
// variable-length form of protocol 30 and later, and no owner or group follows, so it suits
// settings that do not preserve them.
void write_plain_file_tail(int f)
{
    write_varlong30(f, 1, 3);
    write_varlong(f, 5, 4);
    write_int(f, S_IFREG | 0644);
}

// The message is a regular expression matched against the child's error output, so literal
// parentheses and dots in it need escaping. The writer is a plain function pointer, which the
// lambdas can become because they capture nothing.
struct bad_list_case {
    const char *what;
    int protocol;
    void (*write)(int f);
    int exit_code;
    const char *message;
};

class MalformedList : public ::testing::TestWithParam<bad_list_case> {};

TEST_P(MalformedList, EndsTheRunWithItsError)
{
    const bad_list_case &c = GetParam();
    // In this style the test binary is started again for the child instead of continuing after a
    // bare fork, so the statement does not inherit threads started by other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(feed_and_receive(c.protocol, c.write), ::testing::ExitedWithCode(c.exit_code), c.message)
        << c.what;
}

const bad_list_case bad_lists[] = {
        bad_list_case{"error end without the safe marker", 30,
                      [](int f) { write_shortint(f, 0x1004); }, RERR_PROTOCOL, "Invalid flist flag: 1004"},
        bad_list_case{"flag bits that are never sent", 31,
                      [](int f) { write_shortint(f, 0x4004); }, RERR_PROTOCOL, "Invalid flist flag: 4004"},
        bad_list_case{"name longer than a path buffer", 31,
                      [](int f) {
                          // The length alone must cause the refusal, as no name bytes follow. 1024
                          // is one more than the longest name the round trip accepts.
                          write_byte(f, WIRE_LONG_NAME);
                          write_varint(f, 1024);
                      },
                      RERR_MALLOC, "overflow: xflags=0x40 l1=0 l2=1024"},
        bad_list_case{"negative name length", 29,
                      [](int f) {
                          write_byte(f, WIRE_LONG_NAME);
                          write_int(f, -5);
                      },
                      RERR_MALLOC, "overflow: xflags=0x40 l1=0 l2=-5"},
        bad_list_case{"shared prefix longer than the previous name", 31,
                      [](int f) {
                          // Claims 10 characters from the previous name, but this is the first
                          // entry and the previous name is empty.
                          write_byte(f, WIRE_SAME_NAME);
                          write_byte(f, 10);
                          write_byte(f, 1);
                          write_buf(f, "x", 1);
                      },
                      RERR_MALLOC, "overflow: xflags=0x20 l1=10 l2=1"},
        bad_list_case{"entry cut short", 31,
                      [](int f) {
                          // Promises five name bytes and delivers two, so the reader meets the
                          // closed socket in the middle of the name. The flags byte is
                          // WIRE_TOP_DIR, even on plain files, because a zero byte would end the
                          // list.
                          write_byte(f, WIRE_TOP_DIR);
                          write_byte(f, 5);
                          write_buf(f, "ab", 2);
                      },
                      RERR_STREAMIO, "connection unexpectedly closed"},
        bad_list_case{"hard-link reference beyond the list", 31,
                      [](int f) {
                          // The hard-link bit lies in the second flags byte, so the extended bit
                          // and the two-byte form are needed. The reference names entry 5 while
                          // the list holds 0, the two numbers in the message.
                          write_shortint(f, WIRE_EXTENDED | WIRE_HLINKED);
                          write_name(f, "a");
                          write_varint(f, 5);
                      },
                      RERR_PROTOCOL, "hard-link reference out of range: 5 \\(0\\)"},
        bad_list_case{"negative file length", 31,
                      [](int f) {
                          write_byte(f, WIRE_TOP_DIR);
                          write_name(f, "a");
                          // Every other field of the entry is well-formed, so the run can end only
                          // because of the length.
                          write_varlong30(f, -1, 3);
                          write_varlong(f, 5, 4);
                          write_int(f, S_IFREG | 0644);
                      },
                      RERR_UNSUPPORTED, "Offset underflow: file-length is negative"},
        bad_list_case{"symlink target of 1024 bytes", 31,
                      [](int f) {
                          write_byte(f, WIRE_TOP_DIR);
                          write_name(f, "l");
                          write_varlong30(f, 0, 3);
                          write_varlong(f, 5, 4);
                          write_int(f, S_IFLNK | 0777);
                          // As with the long name, the announced length must be enough for the
                          // refusal: none of the 1024 target bytes is sent.
                          write_varint(f, 1024);
                      },
                      RERR_MALLOC, "overflow: linkname_len=1024"},
        bad_list_case{"absolute name", 31,
                      [](int f) {
                          // The entry is complete and valid apart from its name, which rules out
                          // an end of file or another field as the reason for the error.
                          write_byte(f, WIRE_TOP_DIR);
                          write_name(f, "/etc/passwd");
                          write_plain_file_tail(f);
                      },
                      RERR_PROTOCOL, "refusing unsafe file name from the peer: /etc/passwd"},
        bad_list_case{"name climbing out with ..", 31,
                      [](int f) {
                          write_byte(f, WIRE_TOP_DIR);
                          // One level down and two levels up ends outside the destination,
                          // although the path does not begin with "..".
                          write_name(f, "a/../../x");
                          write_plain_file_tail(f);
                      },
                      RERR_PROTOCOL, "refusing unsafe file name from the peer: a/../../x"},
        bad_list_case{"a bare ..", 28,
                      [](int f) {
                          write_byte(f, WIRE_TOP_DIR);
                          write_name(f, "..");
                          write_varlong30(f, 0, 3);
                          // Protocol 28 sends the time as a plain integer, so the common tail
                          // helper, which writes the newer form, cannot be used here.
                          write_int(f, 5);
                          write_int(f, S_IFDIR | 0755);
                      },
                      RERR_PROTOCOL, "refusing unsafe file name from the peer: \\.\\."},
        bad_list_case{"empty name", 31,
                      [](int f) {
                          write_byte(f, WIRE_TOP_DIR);
                          write_name(f, "");
                          write_plain_file_tail(f);
                      },
                      RERR_PROTOCOL, "refusing unsafe file name from the peer: \"\""},
};

INSTANTIATE_TEST_SUITE_P(Cases, MalformedList, ::testing::ValuesIn(bad_lists));

// ---------------------------------------------------------------------------
// Announcements of incremental lists

// A first list of one content directory "a" (directory 0), then `rest`;
// the receiving side reads the first list and then every announcement.
void receive_announced(void (*rest)(int f))
{
    session.protocol_version = 31;
    // With incremental recursion the first list is followed by announcements, each an index that
    // names the directory whose contents come next.
    session.inc_recurse = 1;
    reset_flist_wire_state();
    set_layout(false);
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
        _exit(99);
    write_byte(fd[0], WIRE_TOP_DIR);
    write_name(fd[0], "a");
    write_varlong30(fd[0], 4096, 3);
    write_varlong(fd[0], 5, 4);
    write_int(fd[0], S_IFDIR | 0755);
    write_byte(fd[0], 0);
    rest(fd[0]);
    close(fd[0]);
    recv_file_list(fd[1], -1);
    while (!flist_eof)
        recv_additional_file_list(fd[1]);
    // Reads once more after the end of lists. This is the call that must refuse a second end
    // marker or a list arriving too late; the loop above has already stopped by then.
    recv_additional_file_list(fd[1]);
    _exit(0);
}

struct bad_announcement {
    const char *what;
    void (*rest)(int f);
    const char *message;
};

class BadAnnouncement : public ::testing::TestWithParam<bad_announcement> {};

TEST_P(BadAnnouncement, EndsTheRunWithInvalidDirIndex)
{
    const bad_announcement &c = GetParam();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(receive_announced(c.rest), ::testing::ExitedWithCode(RERR_PROTOCOL), c.message) << c.what;
}

// A directory is announced as NDX_FLIST_OFFSET minus its number, so directory 0 is -101. It is the
// only directory known here, hence the range "-101 - -101" in every message, and -102 would be
// directory 1, which does not exist.
const bad_announcement bad_announcements[] = {
    {"an unknown directory", [](int f) { write_ndx(f, NDX_FLIST_OFFSET - 1); },
     "Invalid dir index: -102 \\(-101 - -101\\)"},
    {"a control index", [](int f) { write_ndx(f, -50); }, "Invalid dir index: -50 \\(-101 - -101\\)"},
    {"a second list for a directory",
     [](int f) {
         // The first announcement is valid and brings an empty list. Only the repetition is an
         // error, since a directory's contents may arrive once.
         write_ndx(f, NDX_FLIST_OFFSET);
         write_byte(f, 0);
         write_ndx(f, NDX_FLIST_OFFSET);
     },
     "Invalid dir index: -101 \\(-101 - -101\\)"},
    {"a second end of the lists",
     [](int f) {
         write_ndx(f, NDX_FLIST_EOF);
         write_ndx(f, NDX_FLIST_EOF);
     },
     "Invalid dir index: -2 \\(-101 - -101\\)"},
    {"a list after the end",
     [](int f) {
         write_ndx(f, NDX_FLIST_EOF);
         write_ndx(f, NDX_FLIST_OFFSET);
     },
     "Invalid dir index: -101 \\(-101 - -101\\)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadAnnouncement, ::testing::ValuesIn(bad_announcements));

// ---------------------------------------------------------------------------
// Entries decoded from bytes

// One entry as it follows its flags word, and what it must decode to.
struct entry_bytes {
    // Handed to the decoder as an argument and not part of the bytes, because the flags word is
    // read by a separate step.
    int xflags;
    const char *hex;
    wire_entry want;
    const char *sum;  // checksum_len bytes, null for none
    int32 hl_gnum;    // -1: not hard-linked
};

// The entries must be decoded in order and with one shared state, since later ones take their name
// prefix, owner, time or mode from those before them.
struct entry_stream {
    int protocol;
    std::vector<entry_bytes> entries;
};

// Protocol 31: a top directory; a file sharing the name's first byte with a
// high length, nanoseconds and a named group; a symlink; a device.
// Protocol 29: the fixed-int forms, two names of one inode, and a device
// whose minor travels as a byte.
const entry_stream entry_streams[] = {
    {31,
     {
         {WIRE_TOP_DIR, "01 64  00 00 00  00 e8 03 00  ed 41 00 00  0a  14",
          {"d", S_IFDIR | 0755, 0, 1000, 0, 10, 20, 0, 0, nullptr, ENTRY_TOP_DIR | ENTRY_CONTENT_DIR}, nullptr, -1},
         {WIRE_SAME_NAME | WIRE_SAME_UID | WIRE_MTIME_NSEC | WIRE_GROUP_NAME,
          "01 02 2f 66  e0 00 00 00 00 05  00 d0 07 00  81 f4  a0 81 00 00  1e 0d"
          " 6e 6f 2d 73 75 63 68 2d 67 72 6f 75 70  61 62",
          {"d/f", S_IFREG | 0640, 5LL << 32, 2000, 500, 10, 30, 0, 0, nullptr, 0}, "ab", -1},
         {WIRE_SAME_NAME | WIRE_SAME_UID | WIRE_SAME_GID | WIRE_SAME_MTIME,
          "02 01 6c  00 03 00  ff a1 00 00  03  61 62 63",
          {"d/l", S_IFLNK | 0777, 3, 2000, 0, 10, 30, 0, 0, "abc", 0}, nullptr, -1},
         {WIRE_SAME_NAME | WIRE_SAME_UID | WIRE_SAME_GID | WIRE_SAME_MTIME,
          "02 01 63  00 00 00  80 21 00 00  04  81 2c",
          {"d/c", S_IFCHR | 0600, 0, 2000, 0, 10, 30, 4, 300, nullptr, 0}, nullptr, -1},
     }},
    {29,
     {
         {WIRE_HLINKED, "01 61  07 00 00 00  e8 03 00 00  a4 81 00 00  0a 00 00 00  14 00 00 00"
                        "  04 00 00 00  09 00 00 00  78 79",
          {"a", S_IFREG | 0644, 7, 1000, 0, 10, 20, 0, 0, nullptr, 0}, "xy", 0},
         {WIRE_HLINKED | WIRE_SAME_DEV | WIRE_SAME_UID | WIRE_SAME_GID | WIRE_SAME_MTIME | WIRE_SAME_MODE,
          "01 62  07 00 00 00  09 00 00 00  78 79",
          {"b", S_IFREG | 0644, 7, 1000, 0, 10, 20, 0, 0, nullptr, 0}, "xy", 0},
         {WIRE_MINOR_BYTE | WIRE_SAME_UID | WIRE_SAME_GID | WIRE_SAME_MTIME,
          "01 63  00 00 00 00  80 61 00 00  08 00 00 00  05",
          {"c", S_IFBLK | 0600, 0, 1000, 0, 10, 20, 8, 5, nullptr, 0}, nullptr, -1},
     }},
};

// Settings for the byte streams above: owners, devices, links, hard links
// and two-byte checksums, names mapped as root would.
struct entry_decoding {
    // Declared first and destroyed last: the guards save the settings before the constructor
    // changes them, and restore them after the destructor has released the tables those settings
    // describe.
    settings_guard settings;
    run_state_guard run_state;

    entry_decoding()
    {
        session.am_root = 1;
        // Names are looked up here, unlike in the round trips. The group name in the first stream
        // must leave the sent number 30 in place, as the expected entry shows.
        opts.numeric_ids = 0;
        opts.preserve_uid = opts.preserve_gid = 1;
        opts.preserve_devices = opts.preserve_specials = opts.preserve_links = 1;
        opts.preserve_hard_links = 1;
        opts.always_checksum = 1;
        checksum_len = 2;
        opts.relative_paths = 0;
        // Must follow the preserve options, because the owner and group slots are assigned from
        // them.
        set_layout(false);
        reset_id_lists();
        init_hard_links();
    }
    ~entry_decoding()
    {
        idev_destroy();
        reset_id_lists();
    }
};

// Decodes the entries of `bytes` into `flist` with a fresh state, as the
// list reader would; returns the status of the first failure or WIRE_OK.
int decode_entries(const entry_stream &s, std::span<const uchar> bytes, file_list *flist)
{
    // Holds what later entries refer back to. Starting from zero for each stream means that the
    // first entry has no previous name, time or owner to share.
    flist_recv_state st = {};
    wire_reader r;
    wire_init_bytes(&r, bytes, s.protocol);
    for (const entry_bytes &e : s.entries) {
        file_struct *file = nullptr;
        // A failed entry is not appended, so on an error the list holds exactly the entries
        // decoded before it.
        if (int rc = get_file_entry(&r, &st, flist, e.xflags, &file))
            return rc;
        flist_expand(flist, 1);
        flist->files[flist->used++] = file;
    }
    // Success also requires that every byte was used. An entry that read too little would
    // otherwise go unnoticed at the end of the stream.
    return wire_left(&r) == 0 ? WIRE_OK : WIRE_ERR_BAD;
}

std::string stream_bytes(const entry_stream &s)
{
    std::string out;
    for (const entry_bytes &e : s.entries)
        out += from_hex(e.hex);
    return out;
}

TEST(EntryDecoder, EveryFieldIsDecodedFromBytes)
{
    for (const entry_stream &s : entry_streams) {
        SCOPED_TRACE("protocol " + std::to_string(s.protocol));
        entry_decoding save;
        std::string in = stream_bytes(s);
        file_list *flist = flist_new(0, "test");
        ASSERT_EQ(decode_entries(s, std::span<const uchar>((const uchar *)in.data(), in.size()), flist), WIRE_OK);
        for (int i = 0; i < flist->used; i++) {
            const entry_bytes &e = s.entries[i];
            const wire_entry &w = e.want;
            const file_struct *f = flist->files[i];
            SCOPED_TRACE(w.path);
            EXPECT_EQ(full_name(f), w.path);
            EXPECT_EQ(f->mode, w.mode);
            EXPECT_EQ(f_length(f), w.size);
            EXPECT_EQ(f->modtime, w.mtime);
            EXPECT_EQ((f->flags & ENTRY_MTIME_NSEC) ? f_mod_nsec(f) : 0u, w.nsec);
            EXPECT_EQ(f_owner(f), w.uid);
            EXPECT_EQ(f_group(f), w.gid);
            EXPECT_EQ(f->flags & (ENTRY_TOP_DIR | ENTRY_CONTENT_DIR), w.flags);
            // Depth is one more than the number of slashes: "d" has 1 and "d/f" has 2.
            EXPECT_EQ(f_depth(f), (int32)std::count(w.path, w.path + strlen(w.path), '/') + 1);
            if (S_ISCHR(w.mode) || S_ISBLK(w.mode)) {
                EXPECT_EQ(f_rdev_major(f), w.rmajor);
                EXPECT_EQ(f_rdev_minor(f), w.rminor);
            }
            if (w.link) {
                EXPECT_STREQ(f_symlink(f), w.link);
            }
            if (e.sum) {
                EXPECT_EQ(std::string(f_sum(f), checksum_len), e.sum);
            }
            // Group number 0 is valid and belongs to the first linked entry, so the absence of a
            // group is -1 and the test is for 0 or more.
            EXPECT_EQ((f->flags & FLAG_HLINKED) != 0, e.hl_gnum >= 0);
            if (e.hl_gnum >= 0) {
                EXPECT_EQ(f_hl_gnum(f), e.hl_gnum);
            }
        }
        flist_free(flist);
    }
}

TEST(EntryDecoder, TruncatedEntriesFailShortAtEveryCut)
{
    for (const entry_stream &s : entry_streams) {
        std::string in = stream_bytes(s);
        // Cuts at every length short of the whole, including zero. Even a cut exactly between two
        // entries must fail, because decode_entries goes on to the next entry and finds no bytes.
        for (size_t cut = 0; cut < in.size(); cut++) {
            // Created anew for each cut, so that ids and hard-link groups recorded by a partly
            // decoded stream do not reach the next attempt.
            entry_decoding save;
            file_list *flist = flist_new(0, "test");
            EXPECT_EQ(decode_entries(s, std::span<const uchar>((const uchar *)in.data(), cut), flist),
                      WIRE_ERR_SHORT)
                << "protocol " << s.protocol << " cut at " << cut;
            flist_free(flist);
        }
    }
}

TEST(EntryDecoder, OutOfRangeValuesRecordTheMessageTheRunEndsWith)
{
    // The role suffix depends on the current process state, so it is composed at run time instead
    // of being written into each expected message.
    const std::string who = std::string(" [") + who_am_i() + "]\n";
    const std::string overflow = "ERROR: buffer overflow in recv_file_entry" + who;
    struct {
        const char *what;
        int protocol;
        int xflags;
        const char *hex;
        // Some failures produce two messages. The first is the specific one; the second, empty if
        // there is none, is the general overflow error.
        std::string msg, more;
        int code;
    } cases[] = {
        {"name longer than a path buffer", 31, WIRE_LONG_NAME, "84 00",
         "overflow: xflags=0x40 l1=0 l2=1024 lastname=" + who, overflow, RERR_MALLOC},
        {"negative name length in the int form", 29, WIRE_LONG_NAME, "fb ff ff ff",
         "overflow: xflags=0x40 l1=0 l2=-5 lastname=" + who, overflow, RERR_MALLOC},
        {"shared prefix longer than the previous name", 31, WIRE_SAME_NAME, "0a 01 78",
         "overflow: xflags=0x20 l1=10 l2=1 lastname=" + who, overflow, RERR_MALLOC},
        {"hard-link reference beyond the list", 31, WIRE_EXTENDED | WIRE_HLINKED, "01 61 05",
         "hard-link reference out of range: 5 (0)\n", "", RERR_PROTOCOL},
        {"hard-link inode 0 before protocol 30", 29, WIRE_HLINKED,
         "01 61  07 00 00 00  e8 03 00 00  a4 81 00 00  04 00 00 00  00 00 00 00",
         "invalid hard-link device 4 inode 0" + who, "", RERR_PROTOCOL},
        {"negative file length", 31, WIRE_TOP_DIR, "01 61  fc ff ff ff ff ff ff ff ff  00 05 00 00  a4 81 00 00",
         "Offset underflow: file-length is negative\n", "", RERR_UNSUPPORTED},
        {"symlink target of 1024 bytes", 31, WIRE_SAME_UID | WIRE_SAME_GID,
         "01 6c  00 00 00  00 05 00 00  ff a1 00 00  84 00", "overflow: linkname_len=1024\n", overflow,
         RERR_MALLOC},
        {"absolute name", 31, WIRE_TOP_DIR, "0b 2f 65 74 63 2f 70 61 73 73 77 64",
         "ERROR: refusing unsafe file name from the peer: /etc/passwd" + who, "", RERR_PROTOCOL},
        {"name climbing out with ..", 31, WIRE_TOP_DIR, "09 61 2f 2e 2e 2f 2e 2e 2f 78",
         "ERROR: refusing unsafe file name from the peer: a/../../x" + who, "", RERR_PROTOCOL},
        {"empty name", 31, WIRE_TOP_DIR, "00  00 00 00  00 05 00 00  a4 81 00 00",
         "ERROR: refusing unsafe file name from the peer: \"\"" + who, "", RERR_PROTOCOL},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        entry_decoding save;
        // The rows contain no owner or group bytes, so the setting made by entry_decoding has to
        // be turned off again before decoding.
        opts.preserve_uid = opts.preserve_gid = 0;
        std::string in = from_hex(c.hex);
        file_list *flist = flist_new(0, "test");
        flist_recv_state st = {};
        wire_reader r;
        wire_init_bytes(&r, std::span<const uchar>((const uchar *)in.data(), in.size()), c.protocol);
        file_struct *file = nullptr;
        EXPECT_EQ(get_file_entry(&r, &st, flist, c.xflags, &file), WIRE_ERR_BAD);
        EXPECT_EQ(r.msg, c.msg);
        // Both messages share one buffer and r.more is the offset of the second. Zero means there
        // is none, as the first message always occupies offset 0.
        EXPECT_EQ(r.more ? std::string(r.msg + r.more) : std::string(), c.more);
        EXPECT_EQ(r.exit_code, c.code);
        flist_free(flist);
    }
}

TEST(ReceivedNames, RelativeListsLoseTheirLeadingSlash)
{
    settings_guard settings;
    run_state_guard run_state;
    // This option changes the fate of an absolute name: the malformed-list case without it is
    // refused, while here the leading slash is removed and the entry kept.
    opts.relative_paths = 1;
    session.protocol_version = 31;
    reset_flist_wire_state();
    set_layout(false);
    sockets s;
    write_byte(s.fd[0], WIRE_TOP_DIR);
    write_name(s.fd[0], "/srv/data/f");
    write_plain_file_tail(s.fd[0]);
    write_byte(s.fd[0], 0);
    file_list *flist = recv_file_list(s.fd[1], -1);
    ASSERT_EQ(flist->used, 1);
    EXPECT_EQ(full_name(flist->files[0]), "srv/data/f");
    // The depth is counted on the shortened name: "srv/data/f" has two slashes and therefore depth
    // 3.
    EXPECT_EQ(f_depth(flist->files[0]), 3);
    flist_free(flist);
}

TEST(ReceivedList, SafeErrorEndCarriesIoError)
{
    settings_guard settings;
    run_state_guard run_state;
    session.protocol_version = 31;
    // Allows the flags value 0x1004 to end the list with an error. With the setting off, the same
    // two bytes are an invalid flag.
    session.use_safe_inc_flist = 1;
    // Starting from zero makes certain that the value checked below came from the list.
    io_error = 0;
    reset_flist_wire_state();
    set_layout(false);
    sockets s;
    write_shortint(s.fd[0], 0x1004);
    write_varint(s.fd[0], IOERR_VANISHED);
    file_list *flist = recv_file_list(s.fd[1], -1);
    EXPECT_EQ(flist->used, 0);
    EXPECT_EQ(io_error, IOERR_VANISHED);
    flist_free(flist);
}

// ---------------------------------------------------------------------------
// Cleaning a received list

struct recv_item {
    const char *path;
    mode_t mode;
    uint16_t flags;
};

// Builds a received list (entries with their depth) without the wire.
file_list *received_list(const std::vector<recv_item> &items)
{
    // Produces a list as it stands before sorting: the bounds low and high are still to be set by
    // flist_sort_and_clean, which the callers run next.
    set_layout(false);
    file_list *flist = flist_new(0, "test");
    for (const recv_item &it : items) {
        wire_entry w{it.path, it.mode, 0, 0, 0, 0, 0, 0, 0, nullptr, it.flags};
        // Taking the memory from the list's own pool means that flist_free releases the entries
        // together with the list.
        file_struct *f = sender_entry(flist->file_pool, w);
        int depth = 1;
        for (const char *p = it.path; *p; p++)
            depth += *p == '/';
        // The "." directory stands above all other names and has depth 0, where counting slashes
        // alone would give 1.
        if (S_ISDIR(it.mode) && !strcmp(f->basename, "."))
            depth--;
        f_depth(f) = depth;
        flist_expand(flist, 1);
        flist->files[flist->used++] = f;
    }
    // Done after the loop because flist_expand may move the array; a pointer taken earlier could
    // refer to the old one.
    flist->sorted = flist->files;
    return flist;
}

// Collects the names that survive between the list's bounds. A slash is appended to directories so
// that a file and a directory of the same name can be told apart in the result.
std::vector<std::string> active_names(file_list *flist)
{
    std::vector<std::string> out;
    for (int i = flist->low; i <= flist->high; i++) {
        if (f_is_active(flist->sorted[i]))
            out.push_back(full_name(flist->sorted[i]) + (S_ISDIR(flist->sorted[i]->mode) ? "/" : ""));
    }
    return out;
}

TEST(CleanList, DirectoryWinsOverFileOfTheSameName)
{
    settings_guard settings;
    run_state_guard run_state;
    session.protocol_version = 31;
    // Tries both arrival orders, so the outcome cannot depend on which duplicate came first. "x.c"
    // sorts between the file "x" and the directory "x", so the two duplicates are not neighbours.
    for (bool file_first : {true, false}) {
        std::vector<recv_item> items = {{"x", FILE_MODE, 0}, {"x.c", FILE_MODE, 0}, {"x", DIR_MODE, 0}};
        if (!file_first)
            std::swap(items[0], items[2]);
        file_list *flist = received_list(items);
        flist_sort_and_clean(flist, 0);
        EXPECT_EQ(active_names(flist), (std::vector<std::string>{"x.c", "x/"})) << file_first;
        flist_free(flist);
    }
}

TEST(CleanList, DuplicateDirectoriesMergeTheirFlags)
{
    settings_guard settings;
    run_state_guard run_state;
    session.protocol_version = 31;
    file_list *flist = received_list({{"d", DIR_MODE, ENTRY_IMPLIED_DIR},
                                      {"d", DIR_MODE, ENTRY_TOP_DIR | ENTRY_CONTENT_DIR},
                                      {"d/f", FILE_MODE, 0}});
    flist_sort_and_clean(flist, 0);
    EXPECT_EQ(active_names(flist), (std::vector<std::string>{"d/", "d/f"}));
    file_struct *d = flist->sorted[flist->low];
    // Top and content marks are kept from whichever copy had them. The implied mark goes, because
    // the other copy was named in its own right.
    EXPECT_EQ(d->flags & (ENTRY_TOP_DIR | ENTRY_CONTENT_DIR | ENTRY_IMPLIED_DIR), ENTRY_TOP_DIR | ENTRY_CONTENT_DIR);
    flist_free(flist);
}

TEST(CleanList, PruningKeepsOnlyDirectoriesLeadingToFiles)
{
    settings_guard settings;
    run_state_guard run_state;
    session.protocol_version = 31;
    opts.prune_empty_dirs = 1;
    file_list *flist = received_list({{"a", DIR_MODE, 0},
                                      {"a/b", DIR_MODE, 0},
                                      {"a/b/c", DIR_MODE, 0},
                                      {"a/b/c/file", FILE_MODE, 0},
                                      {"e", DIR_MODE, 0},
                                      {"e/f", DIR_MODE, 0},
                                      {"e/g", DIR_MODE, 0},
                                      {"e/g/h", DIR_MODE, 0},
                                      {"top", FILE_MODE, 0}});
    // The single file under "a/b/c" keeps its three parents. Nothing below "e" is a file, so that
    // branch goes entirely, including "e/g", whose only content is another empty directory.
    flist_sort_and_clean(flist, 0);
    EXPECT_EQ(active_names(flist), (std::vector<std::string>{"top", "a/", "a/b/", "a/b/c/", "a/b/c/file"}));
    flist_free(flist);

    flist = received_list({{"only", DIR_MODE, 0}, {"only/empty", DIR_MODE, 0}});
    flist_sort_and_clean(flist, 0);
    // With everything pruned the bounds cross. A loop from low to high then does nothing, which is
    // how an empty result is recognised.
    EXPECT_GT(flist->low, flist->high);
    flist_free(flist);
}

} // namespace

// ---------------------------------------------------------------------------
// Building a list from a real tree

namespace {

TEST(BuildList, TreeSentByOneSideIsListedByTheOther)
{
    settings_guard settings;
    run_state_guard run_state;
    char tmpl[] = "/tmp/flist-build-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    std::string tree = root + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
    FILE *fp = fopen((tree + "/a.txt").c_str(), "w");
    fputs("hello\n", fp);
    fclose(fp);
    ASSERT_EQ(truncate((tree + "/a.txt").c_str(), 6), 0);
    fp = fopen((tree + "/sub/big").c_str(), "w");
    fclose(fp);
    ASSERT_EQ(truncate((tree + "/sub/big").c_str(), 1234567), 0);
    ASSERT_EQ(symlink("a.txt", (tree + "/link").c_str()), 0);
    // This is 2020-01-02 03:04:05 UTC, the time in the expected listing.
    struct timeval tv[2] = {{1577934245, 0}, {1577934245, 0}};
    // All files exist by now, since creating one would change its directory's time again. lutimes
    // sets the time of the symlink itself and not that of its target.
    for (const char *p : {"/a.txt", "/sub/big", "/link", "/sub", ""})
        ASSERT_EQ(lutimes((tree + p).c_str(), tv), 0);
    // The mode that fopen gives depends on the umask of the test run; setting it explicitly makes
    // the listing predictable.
    chmod((tree + "/a.txt").c_str(), 0644);
    chmod((tree + "/sub/big").c_str(), 0600);

    session.protocol_version = 31;
    session.use_safe_inc_flist = 1;
    opts.recurse = 1;
    opts.xfer_dirs = 1;
    opts.preserve_links = 1;
    opts.preserve_uid = opts.preserve_gid = 0;
    opts.always_checksum = 0;
    opts.relative_paths = 0;
    reset_flist_wire_state();

    sockets s;
    // Sender and receiver use different slot layouts in the same globals, so one of them needs a
    // process of its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        set_layout(true);
        change_dir(root.c_str(), CHDIR_REAL);
        char arg[] = "tree/";
        char *argv[] = {arg, nullptr};
        file_list *sent = send_file_list(s.fd[0], 1, argv);
        // A failed expectation in the child would not reach the parent's test result, so the
        // verdict travels as exit status. The five entries are ".", "a.txt", "link", "sub" and
        // "sub/big".
        _exit(sent->used == 5 && io_error == 0 ? 0 : 1);
    }
    set_layout(false);
    // Read before waiting for the child: a child blocked on a full socket would never exit if the
    // parent waited first.
    file_list *flist = recv_file_list(s.fd[1], -1);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The listing prints local time, so the zone is fixed before the first entry is formatted.
    setenv("TZ", "UTC", 1);
    tzset();
    testing::internal::CaptureStdout();
    for (int i = flist->low; i <= flist->high; i++)
        list_file_entry(flist->sorted[i]);
    std::string out = testing::internal::GetCapturedStdout();
    // Directory sizes vary with the file system, so they are read from disk. The other sizes are
    // known, such as 5 for the link, the length of "a.txt".
    struct stat st_top, st_sub;
    ASSERT_EQ(stat(tree.c_str(), &st_top), 0);
    ASSERT_EQ(stat((tree + "/sub").c_str(), &st_sub), 0);
    char expect[1024];
    snprintf(expect, sizeof expect,
             "drwxr-xr-x %14s 2020/01/02 03:04:05 .\n"
             "-rw-r--r--              6 2020/01/02 03:04:05 a.txt\n"
             "lrwxrwxrwx              5 2020/01/02 03:04:05 link -> a.txt\n"
             "drwx------ %14s 2020/01/02 03:04:05 sub\n"
             "-rw-------      1,234,567 2020/01/02 03:04:05 sub/big\n",
             comma_num(st_top.st_size), comma_num(st_sub.st_size));
    EXPECT_EQ(out, expect);
    EXPECT_TRUE(flist->sorted[flist->low]->flags & ENTRY_TOP_DIR);
    flist_free(flist);

    std::string cleanup = "rm -rf '" + root + "'";
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

} // namespace

namespace {

TEST(DirList, ScanIsSortedAndSkipsNamesThatDoNotFit)
{
    settings_guard settings;
    run_state_guard run_state;
    session.protocol_version = 31;
    opts.preserve_uid = opts.preserve_gid = 0;
    opts.always_checksum = 0;
    set_layout(false);
    char tmpl[] = "/tmp/flist-scan-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // Four components of 200 characters, each within the usual limit for one name, take the
    // 22-character base to 22 + 4 * 201 = 826 characters. That leaves little room below the path
    // limit.
    for (char c : {'a', 'b', 'c', 'd'}) {
        dir += "/" + std::string(200, c);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    // "zfile" still fits below the long directory, while 250 more characters do not.
    for (const std::string &name : {std::string("zfile"), std::string(250, 'x')}) {
        FILE *fp = fopen((dir + "/" + name).c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fclose(fp);
    }

    io_error = 0;
    testing::internal::CaptureStderr();
    file_list *list = get_dirlist((char *)dir.c_str(), -1, 0);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    for (int i = list->low; i <= list->high; i++)
        names.push_back(list->sorted[i]->basename);
    // The file precedes the directory although "sub" is alphabetically earlier, and the name that
    // did not fit is absent while the rest of the scan is kept.
    EXPECT_EQ(names, (std::vector<std::string>{"zfile", "sub"}));
    EXPECT_EQ(list->sorted[list->low]->dirname, std::string(dir));
    char over[64];
    // With a directory of 826 characters, 1022 - 826 = 196 remain for the name, so 250 exceeds the
    // limit by 54.
    snprintf(over, sizeof over, "filename overflows max-path len by %d: ", 250 - (1022 - (int)dir.size()));
    EXPECT_NE(err.find(over), std::string::npos) << err;
    // Leaving a name out must be recorded as an error, not only printed, so that the run does not
    // count as complete.
    EXPECT_TRUE(io_error & IOERR_GENERAL);
    flist_free(list);

    std::string cleanup = std::string("rm -rf '") + tmpl + "'";
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

} // namespace

namespace {

// Sends `args` (relative to `cwd`) from a child process and returns the list
// as this process receives it.
file_list *list_sent_from_child(const std::string &cwd, std::vector<std::string> args)
{
    // Done before the fork, so both processes start from the same empty previous entry. The
    // returned list belongs to the caller.
    reset_flist_wire_state();
    sockets s;
    pid_t pid = fork();
    if (pid == 0) {
        set_layout(true);
        change_dir(cwd.c_str(), CHDIR_REAL);
        std::vector<char *> argv;
        // The argument array points into the strings of args, which live until the child exits,
        // and ends with a null as argv does.
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        send_file_list(s.fd[0], (int)args.size(), argv.data());
        _exit(0);
    }
    set_layout(false);
    file_list *flist = recv_file_list(s.fd[1], -1);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return flist;
}

TEST(BuildList, RelativeNamesBringTheirParentsAlongOnce)
{
    settings_guard settings;
    run_state_guard run_state;
    session.protocol_version = 31;
    session.use_safe_inc_flist = 1;
    opts.preserve_uid = opts.preserve_gid = 0;
    opts.always_checksum = 0;
    opts.recurse = 0;
    opts.xfer_dirs = 1;
    opts.relative_paths = 1;
    opts.implied_dirs = 1;
    char tmpl[] = "/tmp/flist-rel-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    ASSERT_EQ(system(("mkdir -p " + root + "/top/x/y && touch " + root + "/top/x/y/f1 " + root + "/top/x/y/f2").c_str()), 0);

    // The "/./" marks where the sent name begins: "top" is only the place to look, and "x/y/f1" is
    // what travels.
    file_list *flist = list_sent_from_child(root, {"top/./x/y/f1", "top/./x/y/f2"});
    std::vector<std::string> got;
    for (int i = flist->low; i <= flist->high; i++) {
        file_struct *f = flist->sorted[i];
        got.push_back(full_name(f) + (f->flags & ENTRY_IMPLIED_DIR ? " (implied)" : ""));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"x (implied)", "x/y (implied)", "x/y/f1", "x/y/f2"}));
    // used also counts entries that were removed as duplicates on arrival, so it reveals a parent
    // sent twice, which the list of names above could hide.
    EXPECT_EQ(flist->used, 4); // the parents travel once
    flist_free(flist);

    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

TEST(BuildList, TrailingSlashSendsTheContentsNotTheDirectory)
{
    settings_guard settings;
    run_state_guard run_state;
    session.protocol_version = 31;
    session.use_safe_inc_flist = 1;
    opts.preserve_uid = opts.preserve_gid = 0;
    opts.always_checksum = 0;
    opts.recurse = 1;
    opts.xfer_dirs = 1;
    opts.relative_paths = 0;
    char tmpl[] = "/tmp/flist-slash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    ASSERT_EQ(system(("mkdir -p " + root + "/d/e && touch " + root + "/d/f " + root + "/d/e/g").c_str()), 0);

    // Naming the directory keeps "d" as a prefix. A trailing slash, or a path ending in "..",
    // stands for the contents, so "." takes its place and the names start below it.
    struct {
        const char *arg;
        std::vector<std::string> names;
    } cases[] = {
        {"d", {"d", "d/f", "d/e", "d/e/g"}},
        {"d/", {".", "f", "e", "e/g"}},
        {"d/e/..", {".", "f", "e", "e/g"}},
    };
    for (auto &c : cases) {
        file_list *flist = list_sent_from_child(root, {c.arg});
        std::vector<std::string> got;
        for (int i = flist->low; i <= flist->high; i++)
            got.push_back(full_name(flist->sorted[i]));
        EXPECT_EQ(got, c.names) << c.arg;
        flist_free(flist);
    }

    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

} // namespace

namespace {

TEST(BuildList, FilesFromNamesAreReadLineByLineOrNulSeparated)
{
    settings_guard settings;
    run_state_guard run_state;
    session.protocol_version = 31;
    session.use_safe_inc_flist = 1;
    opts.preserve_uid = opts.preserve_gid = 0;
    opts.always_checksum = 0;
    opts.recurse = 0;
    opts.xfer_dirs = 1;
    opts.relative_paths = 1;
    opts.implied_dirs = 1;
    char tmpl[] = "/tmp/flist-from-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    ASSERT_EQ(system(("mkdir -p " + root + "/src/sub && touch " + root + "/src/f1 " + root + "/src/sub/f2").c_str()), 0);

    // Both inputs name the same two files. In line mode empty lines and those starting with '#' or
    // ';' are skipped; the other mode takes names ending in a zero byte.
    struct {
        int nulls;
        std::string text;
    } cases[] = {
        {0, "f1\n# a comment\n\n;another\nsub/f2\n"},
        {1, std::string("f1\0sub/f2\0", 10)},
    };
    for (auto &c : cases) {
        std::string list_file = root + "/names";
        FILE *fp = fopen(list_file.c_str(), "w");
        fwrite(c.text.data(), 1, c.text.size(), fp);
        fclose(fp);
        // Opened before the child is forked, which inherits the descriptor and reads the names
        // from it. It is reopened for each case because reading moves the position.
        opts.filesfrom_fd = open(list_file.c_str(), O_RDONLY);
        opts.eol_nulls = c.nulls;
        file_list *flist = list_sent_from_child(root, {root + "/src"});
        close(opts.filesfrom_fd);
        std::vector<std::string> got;
        for (int i = flist->low; i <= flist->high; i++)
            got.push_back(full_name(flist->sorted[i]));
        // "sub" appears in neither input; it arrives as the parent of "sub/f2".
        EXPECT_EQ(got, (std::vector<std::string>{"f1", "sub", "sub/f2"})) << "nulls=" << c.nulls;
        flist_free(flist);
    }

    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

} // namespace

namespace {

// A received symlink entry makes writes below it refused while it is still a
// link on disk; a directory that replaced it, a link the list never named
// and --keep-dirlinks leave the path alone.
TEST(ReceivedSymlinks, PathsThroughThemAreRecognised)
{
    settings_guard settings;
    run_state_guard run_state;
    session.am_root = 1;
    opts.numeric_ids = 1;
    opts.preserve_uid = opts.preserve_gid = 1;
    opts.preserve_links = 1;
    opts.always_checksum = 0;
    opts.relative_paths = 0;
    // Used here for its side effect: receiving the three links in this process records their
    // paths, and that record remains after round_trip has freed the list.
    round_trip(31, {
                       {"listed", S_IFLNK | 0777, 5, 1000, 0, 0, 0, 0, 0, "/tmp", 0},
                       {"replaced", S_IFLNK | 0777, 5, 1000, 0, 0, 0, 0, 0, "/tmp", 0},
                       {"sub/deeper", S_IFLNK | 0777, 5, 1000, 0, 0, 0, 0, 0, "/tmp", 0},
                   });

    char tmpl[] = "/tmp/flist-symlinks-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The paths under test are relative, so the process has to stand in the temporary directory,
    // and it must return before that directory is deleted.
    char cwd[PATHBUF_LEN];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    ASSERT_EQ(symlink("/tmp", "listed"), 0);
    // The list named this path as a symlink but the disk now has a directory, so the check has to
    // look at the disk as well as at what was received.
    ASSERT_EQ(mkdir("replaced", 0755), 0);
    ASSERT_EQ(symlink("/tmp", "unlisted"), 0);
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(symlink("/tmp", "sub/deeper"), 0);

    // Only leading components count, so "listed" itself is not a path through a link while
    // "listed/x" is. "unlisted" is a link on disk that the list never named, and the last row
    // repeats the first with keep_dirlinks on.
    struct {
        const char *path;
        int keep_dirlinks;
        bool through_link;
    } cases[] = {
        {"listed/x", 0, true},
        {"listed/a/b", 0, true},
        {"sub/deeper/x", 0, true},
        {"listed", 0, false},
        {"replaced/x", 0, false},
        {"unlisted/x", 0, false},
        {"sub/x", 0, false},
        {"listed/x", 1, false},
    };
    for (const auto &c : cases) {
        opts.keep_dirlinks = c.keep_dirlinks;
        EXPECT_EQ(path_uses_received_symlink(c.path), c.through_link) << c.path << " -K " << c.keep_dirlinks;
    }

    ASSERT_EQ(chdir(cwd), 0);
    std::string rm = std::string("rm -rf ") + tmpl;
    EXPECT_EQ(system(rm.c_str()), 0);
}

} // namespace

TEST(EntryDecoder, LeadingFlagsEndTheListOrAreChecked)
{
    struct row {
        // The bytes of the flags word, low byte first: 04 01 gives 0x0104. The bit 0x04 announces
        // the second byte, except before protocol 28, where it stands alone.
        std::vector<uchar> in;
        int protocol, safe;
        // Flags of 0 with success mean the end of the list; end_err then holds the error sent
        // along, 5 in the error-end row and 0 otherwise.
        int rc, flags, end_err;
        const char *msg;
    } rows[] = {
        {{0x00}, 31, 0, WIRE_OK, 0, 0, ""},
        {{0x02}, 31, 0, WIRE_OK, 0x02, 0, ""},
        {{0x04, 0x01}, 31, 0, WIRE_OK, 0x0104, 0, ""},
        {{0x04}, 27, 0, WIRE_OK, 0x04, 0, ""},                       // no second byte before 28
        {{0x04, 0x10, 0x05}, 31, 1, WIRE_OK, 0, 5, ""},             // error end carries io_error
        {{0x04, 0x10, 0x05}, 31, 0, WIRE_ERR_BAD, 0, 0, "Invalid flist flag: 1004\n"},
        {{0x04, 0x40}, 31, 0, WIRE_ERR_BAD, 0, 0, "Invalid flist flag: 4004\n"},
        {{0x04}, 31, 0, WIRE_ERR_SHORT, 0, 0, ""},
        {{0x04, 0x10}, 31, 1, WIRE_ERR_SHORT, 0, 0, ""},
    };
    for (const row &c : rows) {
        wire_reader r;
        wire_init_bytes(&r, c.in, c.protocol);
        // Values that no row expects, so an output left unset on success shows up as a failure.
        int flags = -1, end_err = -1;
        int rc = get_entry_flags(&r, c.safe, &flags, &end_err);
        EXPECT_EQ(rc, c.rc) << c.msg;
        if (rc == WIRE_OK) {
            EXPECT_EQ(flags, c.flags);
            EXPECT_EQ(end_err, c.end_err);
            // Nothing may be left over, which shows that the second flags byte and the error
            // number were read exactly when they belong to the form.
            EXPECT_EQ(wire_left(&r), 0u);
        }
        // Checked for every row: running out of bytes leaves the message empty, while an invalid
        // flag must name its value.
        EXPECT_STREQ(r.msg, c.msg);
    }
}
