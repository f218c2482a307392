// Alternate basis directories (--compare-dest, --copy-dest, --link-dest) and
// the fuzzy basis: where the generator looks for a better starting point than
// nothing when a destination item is missing or differs. The per-file
// decision that calls these stays in generator.cpp.
#pragma once

#include "common.h"

struct file_struct;
struct file_list;
struct stat_x;

// Results of try_dests_reg and try_dests_non besides a basis index k >= 0.
constexpr int ALTDEST_NOTHING = -1;
constexpr int ALTDEST_HANDLED = -2;

// Looks for a regular file of the same name in the basis directories. Returns
// ALTDEST_HANDLED when the destination is now up to date (skipped, linked or
// copied), ALTDEST_NOTHING, or the index k of the directory whose file is the
// delta basis: its name is then in `cmpbuf` (PATHBUF_LEN bytes) and its stat
// data in `sxp`. With `find_exact` (the destination exists) only an exact
// match is of interest and the destination's stat data is kept otherwise.
int try_dests_reg(file_struct *file, const char *fname, int ndx, char *cmpbuf, stat_x *sxp,
                  bool find_exact, int itemizing, int code);

// The same for a directory, symlink, device or special file: ALTDEST_HANDLED
// when an identical item was found (and linked with --link-dest),
// ALTDEST_NOTHING, or the index of a directory holding an item of that type.
int try_dests_non(file_struct *file, const char *fname, int ndx, char *cmpbuf, stat_x *sxp,
                  int itemizing, int code);

// Copies `src` into place as `dest` through a temporary file and gives it
// the entry's attributes. 0 or -1.
int copy_altdest_file(const char *src, const char *dest, file_struct *file);

// The most similar non-empty regular file of the scanned directory lists
// (index 0 the destination directory, i the same directory under basis
// directory i - 1), or null; `basis_type` gets BASIS_FUZZY + list index.
file_struct *find_fuzzy(file_struct *file, file_list *const *dirlists, uchar *basis_type);
