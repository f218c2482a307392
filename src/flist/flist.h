// The file list: entries, lists, their sort order and wire format, and the
// building (sending side) and reading (receiving side) of a list. Owns the
// entry layout and its memory; the generator and the transfer loops only read it.
#pragma once

#include <cstring>

#include "common.h"
#include "base/settings.h"
#include "util/sumlen.h"

struct alloc_pool;

// Entry flags (file_struct::flags). Several bits mean one thing for
// directories and another for other entries.
constexpr uint32 ENTRY_TOP_DIR = 0x0001;       // directory
constexpr uint32 ENTRY_OWNED_BY_US = 0x0001;   // generator's local entries
constexpr uint32 ENTRY_DIR_CREATED = 0x0002;   // directory
constexpr uint32 ENTRY_FILE_SENT = 0x0002;     // regular file
constexpr uint32 ENTRY_CONTENT_DIR = 0x0004;
constexpr uint32 ENTRY_MOUNT_POINT = 0x0008;   // directory
constexpr uint32 ENTRY_HLINK_SKIPPED = 0x0008; // hard-linked file
constexpr uint32 ENTRY_DUPLICATE = 0x0010;     // sending side
constexpr uint32 ENTRY_MISSING_DIR = 0x0010;   // generator
constexpr uint32 FLAG_HLINKED = 0x0020;
constexpr uint32 ENTRY_IMPLIED_DIR = 0x0040;   // directory
constexpr uint32 ENTRY_HLINK_FIRST = 0x0040;   // hard-linked file
constexpr uint32 ENTRY_HLINK_LAST = 0x0080;
constexpr uint32 ENTRY_HLINK_DONE = 0x0100;
constexpr uint32 ENTRY_LENGTH_HIGH = 0x0200;
constexpr uint32 ENTRY_SKIP_GROUP = 0x0400;
constexpr uint32 ENTRY_TIME_FAILED = 0x0800;
constexpr uint32 ENTRY_MTIME_NSEC = 0x1000;
// Taken by the entry builders only, never stored: put directories into the
// separate directory list.
constexpr uint32 ENTRY_DIVERT_DIRS = 0x10000;

// Transmit flags of one entry on the wire. Some bits have a meaning per
// protocol range or per file type.
constexpr int WIRE_TOP_DIR = 0x0001;
constexpr int WIRE_SAME_MODE = 0x0002;
constexpr int WIRE_EXTENDED = 0x0004;    // protocol 28 and later
constexpr int WIRE_SAME_RDEV = 0x0004;   // before protocol 28
constexpr int WIRE_SAME_UID = 0x0008;
constexpr int WIRE_SAME_GID = 0x0010;
constexpr int WIRE_SAME_NAME = 0x0020;
constexpr int WIRE_LONG_NAME = 0x0040;
constexpr int WIRE_SAME_MTIME = 0x0080;
constexpr int WIRE_SAME_MAJOR = 0x0100;  // devices and specials, 28 and later
constexpr int WIRE_NO_CONTENT = 0x0100;  // directories, 30 and later
constexpr int WIRE_HLINKED = 0x0200;
constexpr int WIRE_SAME_DEV = 0x0400;    // protocols 28-29
constexpr int WIRE_USER_NAME = 0x0400;   // 30 and later
constexpr int WIRE_MINOR_BYTE = 0x0800;  // protocols 28-29
constexpr int WIRE_GROUP_NAME = 0x0800;  // 30 and later
constexpr int WIRE_HLINK_FIRST = 0x1000; // 30 and later
constexpr int WIRE_ERROR_END = 0x1000;   // only inside the word 0x1004
constexpr int WIRE_MTIME_NSEC = 0x2000;  // protocol 31
constexpr int WIRE_UNUSED_BITS = 0xC000;

// flist_new flags
constexpr int FLIST_TEMP = 2;

// Filter levels passed to make_file.
constexpr int FILTER_NONE = 0;
constexpr int FILTER_DAEMON_ONLY = 1;
constexpr int FILTER_ALL = 2;

// Name types of a top-level argument.
constexpr int ARG_PLAIN = 0;
constexpr int ARG_TRAILING_SLASH = 1;
constexpr int ARG_DIR_CONTENTS = 2;
constexpr int ARG_MISSING = 3;

// One list entry. The allocation holds, in address order: the extra slots
// (32-bit words counted backwards from the fixed part, slot 1 nearest), the
// fixed part below, the basename with its NUL, and for a symlink its target.
struct file_struct {
    const char *dirname; // shared between consecutive entries of one directory
    int64 modtime;
    uint32 len32;        // low word of the length; a back-skip on removed entries
    uint16_t mode;
    uint16_t flags;
    char basename[];     // empty: the entry was removed
};

constexpr size_t FILE_STRUCT_LEN = offsetof(file_struct, basename);
constexpr size_t EXTRA_LEN = 4;

union file_extras {
    int32 num;
    uint32 unum;
};

// One file list; see flist_new for how lists are chained.
struct file_list {
    file_list *next, *prev;
    file_struct **files, **sorted;
    alloc_pool *file_pool;
    void *pool_boundary;
    int used, malloced;
    int low, high;
    int ndx_start;
    int flist_num;
    int parent_ndx;
    int in_progress, to_redo;
    unsigned int gen; // tells lists apart for the directory-name cache
};

// Process-wide list state.
extern file_list *cur_flist, *first_flist, *dir_flist;
extern int flist_cnt, file_total, file_old_total;
extern int sender_keeps_checksum;
extern int non_perishable_cnt;
extern dev_t filesystem_dev;
extern char *orig_dir;
extern int flist_count_offset; // added to the progress counts of local scans

// What make_file learnt about the entry it made last, for send_file_entry:
// hard-link candidate (tmp_dev -1 when none), device number, checksum.
extern int64 tmp_dev, tmp_ino;
extern dev_t tmp_rdev;
extern char tmp_sum[MAX_SUM_LEN];
// The whole-file checksum of a local file, for --checksum lists; the checksum
// unit's file_checksum, installed at start-up.
extern void (*file_checksum_hook)(const char *fname, char *sum, OFF_T size);


// --- extra-slot accessors -------------------------------------------------

extern int file_extra_cnt, uid_ndx, gid_ndx, acls_ndx;

inline file_extras *f_extra(const file_struct *f, int slot)
{
    return (file_extras *)((char *)f - slot * EXTRA_LEN);
}

// Slot 1 on the receiving side: directory depth (or a skip distance on a
// removed entry, or the slot count of an entry made outside a list).
inline int32 &f_depth(const file_struct *f)
{
    return f_extra(f, 1)->num;
}

// Slots 1-2 on the sending side: the top-level directory the entry was made in.
inline const char *f_root_path(const file_struct *f)
{
    const char *p;
    memcpy(&p, f_extra(f, 2), sizeof p);
    return p;
}
inline void f_set_root_path(file_struct *f, const char *p)
{
    memcpy(f_extra(f, 2), &p, sizeof p);
}

inline uint32 &f_owner(const file_struct *f) { return f_extra(f, uid_ndx)->unum; }
inline uint32 &f_group(const file_struct *f) { return f_extra(f, gid_ndx)->unum; }
inline int32 &f_acl(const file_struct *f) { return f_extra(f, acls_ndx)->num; }

extern int unsort_ndx;
inline int32 &f_ndx(const file_struct *f) { return f_extra(f, unsort_ndx)->num; }

inline int f_nsec_slots(const file_struct *f) { return (f->flags & ENTRY_MTIME_NSEC) ? 1 : 0; }
inline int f_high_slots(const file_struct *f) { return (f->flags & ENTRY_LENGTH_HIGH) ? 1 : 0; }
inline int f_hlink_slots(const file_struct *f)
{
    return (f->flags & (FLAG_HLINKED | ENTRY_HLINK_DONE)) ? 1 + (session.inc_recurse ? 1 : 0) : 0;
}
// Slot number just before the per-entry variable items 3 and 4.
inline int f_var_base(const file_struct *f)
{
    return file_extra_cnt + f_nsec_slots(f) + f_high_slots(f);
}

inline uint32 &f_mod_nsec(const file_struct *f) { return f_extra(f, file_extra_cnt + 1)->unum; }
inline uint32 &f_length_high(const file_struct *f)
{
    return f_extra(f, file_extra_cnt + f_nsec_slots(f) + 1)->unum;
}
inline int64 f_length(const file_struct *f)
{
    return (int64)f->len32 + ((f->flags & ENTRY_LENGTH_HIGH) ? (int64)f_length_high(f) << 32 : 0);
}

// Hard-link slots: group number, then (with incremental recursion) previous member.
inline int32 &f_hl_gnum(const file_struct *f) { return f_extra(f, f_var_base(f) + 1)->num; }
inline int32 &f_hl_prev(const file_struct *f)
{
    return f_extra(f, f_var_base(f) + (session.inc_recurse ? 2 : 1))->num;
}

// Directory-tree links of a directory in the sender's directory list.
inline int32 &f_dir_node_next(const file_struct *f) { return f_extra(f, f_var_base(f) + 1)->num; }
inline int32 &f_dir_node_child(const file_struct *f) { return f_extra(f, f_var_base(f) + 2)->num; }
inline int32 &f_dir_node_parent(const file_struct *f) { return f_extra(f, f_var_base(f) + 3)->num; }
// Under --relative, two more slots hold the directory's cache of names
// below it still to be sent with its list (an item_list *, or null).
struct item_list;
inline item_list *f_dir_relnames(const file_struct *f)
{
    item_list *p;
    memcpy(&p, f_extra(f, f_var_base(f) + 5), sizeof p);
    return p;
}
inline void f_set_dir_relnames(file_struct *f, item_list *p)
{
    memcpy(f_extra(f, f_var_base(f) + 5), &p, sizeof p);
}

inline int32 &f_dir_def_acl(const file_struct *f) { return f_extra(f, f_var_base(f) + 1)->num; }

// Device number of a device entry: minor nearer, major farther.
inline uint32 &f_rdev_minor(const file_struct *f) { return f_extra(f, f_var_base(f) + f_hlink_slots(f) + 1)->unum; }
inline uint32 &f_rdev_major(const file_struct *f) { return f_extra(f, f_var_base(f) + f_hlink_slots(f) + 2)->unum; }

// Kept whole-file checksum of a regular file: 16 bytes upward from the farthest slot.
inline char *f_sum(const file_struct *f) { return (char *)f_extra(f, f_var_base(f) + f_hlink_slots(f) + 4); }

// Device of a directory (receiving side, incremental recursion, -x).
inline int f_dirdev_base(const file_struct *f) { return f_var_base(f) + (opts.preserve_acls && !session.am_sender ? 1 : 0); }
inline uint32 &f_dirdev_minor(const file_struct *f) { return f_extra(f, f_dirdev_base(f) + 1)->unum; }
inline uint32 &f_dirdev_major(const file_struct *f) { return f_extra(f, f_dirdev_base(f) + 2)->unum; }

// Symlink target, stored after the basename.
inline const char *f_symlink(const file_struct *f) { return f->basename + strlen(f->basename) + 1; }

inline bool f_is_active(const file_struct *f) { return f && f->basename[0] != '\0'; }

// --- lists ----------------------------------------------------------------

void init_flist();
file_list *flist_new(int flags, const char *msg);
void flist_expand(file_list *flist, int extra);
void flist_done_allocating(file_list *flist);
void flist_free(file_list *flist);
void unmake_file(file_struct *file);
void clear_file(file_struct *file);
file_list *flist_for_ndx(int ndx, const char *fatal_error_loc);

char *f_name(const file_struct *f, char *fbuf);
int f_name_cmp(const file_struct *f1, const file_struct *f2);
int f_name_has_prefix(const file_struct *f1, const file_struct *f2);
int flist_find(file_list *flist, file_struct *f);
int flist_find_ignore_dirness(file_list *flist, file_struct *f);
int file_compare(const void *file1, const void *file2);
void fsort(file_struct **fp, size_t num);
file_list *get_dirlist(char *dirname, int dirlen, int flags);

// --- wire format ----------------------------------------------------------

struct wire_reader;

// The previous entry's values on each side; a field equal to the previous
// one is left out and flagged. Sender and receiver update them identically.
struct wire_state {
    char lastname[PATHBUF_LEN];
    int64 modtime;
    mode_t mode;
    dev_t rdev;
    uint32 rdev_major;
    uid_t uid;
    gid_t gid;
    uint32 gid_flags;
    int64 dev; // hard-link device, before protocol 30
};

// Consecutive entries of one directory share one copy of its name, made in
// the pool of the list being filled; a cache is only reused for that list.
struct dir_intern {
    const file_list *flist;
    unsigned int gen;
    char *name;
    int len;
    int depth;
};

// What the receiving side carries from one entry to the next; all zero at
// the start of a run.
struct flist_recv_state {
    wire_state prev;
    dir_intern dir;
    dir_intern dirs_dir;   // the same for directories kept in the directory list
    int hlink_counter;     // inode groups numbered so far, before protocol 30
    int in_del_hier;       // inside a top directory's tree, before protocol 30
    int del_hier_name_len; // length of that top directory's name
};

void send_file_entry(int f, const char *fname, file_struct *file, const char *symlink_name,
                     int symlink_len, int ndx, int first_ndx);
// Decodes the entry whose flags word `xflags` was read already and sets
// *filep to it, made in the pool of `flist` (or of the directory list);
// returns the reader's status. The entry is not added to the list.
// The flags that lead an entry: one byte, and from protocol 28 a second when
// WIRE_EXTENDED is set; 0 ends the list. An error end (allowed only in a safe
// list) also ends it and carries the sender's io_error in *end_errp.
int get_entry_flags(wire_reader *r, int safe_flist, int *flagsp, int *end_errp);
int get_file_entry(wire_reader *r, flist_recv_state *st, file_list *flist, int xflags, file_struct **filep);
// The same from a descriptor with the run's state; ends the run on bad data.
file_struct *recv_file_entry(int f, file_list *flist, int xflags);
void reset_flist_wire_state();

// --- building and sending -------------------------------------------------

file_list *send_file_list(int f, int argc, char *argv[]);
file_struct *make_file(const char *fname, file_list *flist, struct stat *st, int flags,
                       int filter_level);
file_struct *send_file_name(int f, file_list *flist, const char *fname, struct stat *st,
                            int flags, int filter_level);
void send_directory(int f, file_list *flist, char *fbuf, int len, int flags);
void send_if_directory(int f, file_list *flist, file_struct *file, char *fbuf, unsigned int ol,
                       int flags);
int readlink_stat(const char *path, struct stat *st, char *linkbuf);
int link_stat(const char *path, struct stat *st, int follow_dirlinks);
int is_daemon_excluded(const char *fname, int is_dir);
int path_is_daemon_excluded(char *path, int ignore_filename);
int is_excluded(const char *fname, int is_dir, int filter_level);
int change_pathname(file_struct *file, const char *dir, int dirlen);
void interpret_stat_error(const char *fname, int is_dir);
[[noreturn]] void fatal_unsafe_io_error();

int show_filelist_p();
void start_filelist_progress(const char *kind);
void maybe_emit_filelist_progress(int count);
void emit_filelist_progress(int count);
void finish_filelist_progress(const file_list *flist);

// --- receiving ------------------------------------------------------------

file_list *recv_file_list(int f, int dir_ndx);

// --- incremental recursion -------------------------------------------------
// The sender expands each content directory into a list of its own, in
// depth-first order of the directory tree, while the transfer runs. On the
// wire a list for directory d is announced by the index -101 - d, and the
// index -2 says that no more lists follow.

// Appends the first `count` directories of `flist` (sorted order) to the
// directory list, as children of directory `parent` (-1: top level).
void add_dirs_to_tree(int parent, file_list *flist, int count);
// Sends further lists until `at_least` entries lie in lists not yet finished,
// or the tree is walked; a negative `at_least` asks for one more non-empty list.
void send_extra_file_list(int f, int at_least);
// Reads an announcement index and either ends the lists or reads the list.
void recv_additional_file_list(int f);
// Whether a list may arrive for directory `dir_ndx` of the directory list
// (an active directory that has had none); records that it has one now.
bool claim_dir_list(int dir_ndx);
// True when a directory component of `fname` is, on disk, a symlink that a
// received list named as a symlink entry: such a link may have been made by
// this very transfer, and writing through it could leave the destination.
// Always false with --keep-dirlinks, which asks for links to be followed.
bool path_uses_received_symlink(const char *fname);
void flist_sort_and_clean(file_list *flist, int strip_root);
void output_flist(file_list *flist);
void show_flist_stats();
