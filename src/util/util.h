// Path names and directories: cleaning and confinement of path names, the
// program's record of its current directory, joining, the quoted form of a
// name in messages, partial-directory names, symlink safety, creation of
// missing parents and wildcard expansion of received arguments.
// Also pulls in the rest of the support library (file operations, small
// utilities, number formatting).
#pragma once

#include <ctime>

#include "common.h"
#include "lib/compat.h"
#include "lib/permstring.h"
#include "util/syscall.h"
#include "util/util2.h"

// clean_fname flags.
constexpr int CLEAN_KEEP_DOTS = 1;       // keep "." elements (and a leading "./")
constexpr int CLEAN_KEEP_SLASH = 2;      // keep a trailing slash
constexpr int CLEAN_DROP_LAST_DOT = 4;   // a final "." ends the name
constexpr int CLEAN_COLLAPSE_DOTDOT = 8; // "x/.." elements cancel out

// sanitize_path flags.
constexpr int SP_DEFAULT = 0;
constexpr int SANITIZE_KEEP_DOTS = 1; // honoured only with relative paths

// change_dir modes.
constexpr int CHDIR_REAL = 0;      // enter the directory and record it
constexpr int CHDIR_PATH_ONLY = 1; // only record it

// make_path flags.
constexpr int MKPATH_DROP_NAME = 1;  // the last element is a file name
constexpr int MKPATH_SKIP_SLASH = 2; // leading slashes are ignored

// handle_partial_dir modes.
constexpr int PDIR_DELETE = 0;
constexpr int PDIR_CREATE = 1;

// The directory the program considers current: absolute and cleaned.
extern char curr_dir[PATHBUF_LEN];
extern unsigned int curr_dir_len;
// Elements of curr_dir below the module root; kept while sanitize_paths is on.
extern int curr_dir_depth;
// The daemon module in use, set by the daemon session: its root, the length
// of curr_dir's prefix that is the root, its index (negative outside a
// daemon) and its name for messages.
extern char *module_dir;
extern unsigned int module_dirlen;
extern int module_id;
extern const char *curr_module_name;
// Holds the last name built by partial_dir_fname.
extern char partial_fname[PATHBUF_LEN];

// Cleans `name` in place; returns the new length (0 for a null name).
int clean_fname(char *name, int flags);
// Writes the confined form of `p` into `dest` (a PATHBUF_LEN buffer, which
// may be `p` itself, or null for a new allocation). Nothing in the result
// can name anything above the module root: at most `depth` leading ".."
// elements stay. An absolute `p` gets `rootdir` (null: module_dir) in front.
// Null when `dest` was given and the result might not fit.
char *sanitize_path(char *dest, const char *p, const char *rootdir, int depth, int flags);
// 1 on success, 0 on failure with errno set (ENAMETOOLONG for an over-long
// result; curr_dir is then unchanged).
int change_dir(const char *dir, int mode);
// `path` made absolute against curr_dir and cleaned; a relative path gives a
// new string, an absolute one is cleaned in place unless `force_newbuf`.
// Null when the result would be too long.
char *normalize_path(char *path, bool force_newbuf, unsigned int *len_ptr);
int count_dir_elements(const char *p);
// Both return the length the full result needs; >= destsize means it was cut.
size_t pathjoin(char *dest, size_t destsize, const char *p1, const char *p2);
size_t stringjoin(char *dest, size_t destsize, ...) __attribute__((sentinel));
// The quoted message form of a name; valid until the next call.
char *full_fname(const char *fn);
// `path` as the client of a daemon module knows it: an absolute path inside
// the module root is shown from the root ("/sub/file"); any other path is
// returned unchanged. For messages only.
const char *module_relative(const char *path);
// True when the daemon's module rules exclude `name`; installed at start-up by
// the filter unit (install_filter_hooks). Null means nothing is excluded.
extern bool (*daemon_filter_excludes)(const char *name, int is_dir);
// The name of `fname` inside the partial directory, built in partial_fname;
// null when it does not fit or the daemon's rules exclude it.
char *partial_dir_fname(const char *fname);
// Creates (mode 0700) or removes the directory part of a name that
// partial_dir_fname built; other names are left alone. A shared absolute
// partial directory is never removed.
int handle_partial_dir(const char *fname, int create);
// True when a symlink holding `target`, stored at `linkpath` below the top
// of the transfer, may point outside the transfer.
int unsafe_symlink(const char *target, const char *linkpath);
// Creates the missing directories of `fname`: the number made, or
// -(1 + number made) on failure.
int make_path(char *fname, int flags);
// Expands the wildcards of an argument received from the client, after
// making it safe, appending the matches to the caller's array (taken over
// and grown as needed, kept null-terminated). Without matches the cleaned
// argument itself is appended and the result is 0; 1 otherwise. A null
// `arg` releases the expansion buffers (result -1).
int glob_expand(const char *arg, char ***argv_p, int *argc_p, int *maxargs_p);
// The same for a daemon module: the leading module name is removed and an
// argument holding several " MODULE/" paths is split into them.
void glob_expand_module(char *base1, char *arg, char ***argv_p, int *argc_p, int *maxargs_p);
const char *find_filename_suffix(const char *fn, int fn_len, int *len_ptr);
char *strlower(char *s);
char *timestring(time_t t);

// The name of `fname` inside the partial directory (in partial_fname), or
// null when it would not fit.
char *partial_dir_fname(const char *fname);
