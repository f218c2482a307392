// The generator: the receiving side's walk over the file lists, deciding per
// entry what the destination needs, asking the sender for changed files, and
// stepping through the end-of-list phases with the sender and the receiver.
#pragma once

#include <sys/types.h>

#include "common.h"

struct file_struct;
struct stat_x;

// The walk over all file lists, the redo pass and the phases; `local_name`
// is the single destination name of the whole transfer, or null.
void generate_files(int f_out, const char *local_name);

// The decision for one entry. `f_out` is the stream to the sender, or -1
// when only local work is wanted (a directory handled ahead of its list).
void recv_generator(char *fname, file_struct *file, int ndx, int itemizing, int code, int f_out);

// Regenerates files the receiver asked to redo (with `take_redos`) and
// retires finished lists under incremental recursion.
void check_for_finished_files(int itemizing, int code, int take_redos);

// The quick check: 1 when the item at `fn` needs no transfer.
int unchanged_file(const char *fn, file_struct *file, struct stat *st);

// The attribute comparisons behind the quick check and the basis
// directories: each is 1 when the item `sxp` differs from its entry.
int time_differs(file_struct *file, stat_x *sxp);
int perms_differ(file_struct *file, stat_x *sxp);
int ownership_differs(file_struct *file, stat_x *sxp);
// 1 when time (not for symlinks), permissions (not for symlinks) and
// ownership of the item all match the entry.
int unchanged_attrs(const char *fname, file_struct *file, stat_x *sxp);

// True when `path` is a symlink whose target is exactly `target`.
bool symlink_points_to(const char *path, const char *target);

// Creates a symlink (`slnk`), a hard link to `slnk` (for a non-symlink
// entry, or with `hard_link`), device or special file for the entry under a
// temporary name and renames it over `fname`, so that the old item stays
// until the new one exists. `del_for` is non-zero when something is in the
// way. Returns 1 on success.
int atomic_create(file_struct *file, char *fname, const char *slnk, dev_t rdev, stat_x *sxp,
                  int del_for, bool hard_link = false);

// One --list-only line for an entry.
void list_file_entry(file_struct *f);

extern int dir_tweaking;
// ATTRS_REPORT when up-to-date items are reported by set_file_attrs rather
// than through item output; 0 otherwise.
extern int maybe_ATTRS_REPORT;
