// Per-file services of the updating side: attributes, putting a
// received file into place, the index-and-attributes requests that the
// generator, sender and receiver exchange. Owns none of the three loops; the
// character-set converters are in base/iconv.h.
#pragma once

#include "common.h"
#include "delta/request.h"
#include "flist/itemflags.h"

struct file_struct;
struct file_list;

// set_file_attrs flags.
constexpr int ATTRS_REPORT = 1;
constexpr int ATTRS_NO_MTIME = 2;

// Brings the item's time, owner, group and permissions in line with its
// entry. `sx` is its current stat data or null (then it is stat-ed here).
// Returns 1 when something changed.
int set_file_attrs(const char *fname, file_struct *file, struct stat_x *sx, const char *basis_name,
                   int flags);

// The permission bits a received item gets when permissions are not kept.
mode_t dest_mode(mode_t list_mode, mode_t existing_mode, int default_perms, int exists);

// Puts a received file into place.
//
// The new contents are written under a temporary name in the destination's
// own directory (see get_tmpname); this call gives the temporary file its
// attributes and then renames it over `fname` in one step. A reader sees the
// old file or the new one, never a mix. If the rename fails the data goes to
// `partial_name` when one is given, otherwise the temporary file is removed.
// A process that dies before this point removes (or, with --partial, keeps)
// the temporary file through the registration in process/cleanup.h, which the
// receiver makes with cleanup_set() before the first byte is written.
//
// Returns 1 on success, 0 on failure (reported).
int finish_transfer(const char *fname, const char *fnametmp, const char *basis_name,
                    const char *partial_name, file_struct *file, int ok_to_set_time,
                    int overwriting_basis);

// Computes the attribute flags of an item against its entry and emits it:
// on the socket to the sender (protocol 29 and newer) or to the log.
void itemize(const char *fnamecmp, file_struct *file, int32 ndx, int statret, struct stat_x *sxp,
             int32 iflags, uchar fnamecmp_type, const char *xname);

// Item flags for a symlink whose time could not be set.
extern int symlink_timeset_failed_flags;
