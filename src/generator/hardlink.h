// The generator's linking of hard-link group members to their leader.
#pragma once

#include <sys/stat.h>

#include "common.h"

struct file_list;
struct file_struct;
struct stat_x;

// The generator's decision for a member that is not its group's leader:
// 0 = transfer it normally (it becomes the leader), 1 = handled (linked now
// or waiting for a leader still in transfer), -1 = error.
int hard_link_check(file_struct *file, int ndx, char *fname, int statret, stat_x *sxp,
                    int itemizing, int code);
// The leader `file` (index `fin_ndx`, at `fname`) is complete: links every
// member waiting on it. `st` is its stat data or null; `alt_dest` is the
// basis directory it was found in, or -1.
void finish_hard_link(file_struct *file, const char *fname, int fin_ndx, struct stat *st,
                      int itemizing, int code, int alt_dest);
// Marks a member as skipped; returns the index of a member that must now be
// transferred in its place (a member that waited on it, or the previous one
// when it was the group's last) and sets *flist_p to its list, or -1.
int skip_hard_link(file_struct *file, file_list **flist_p);
// Makes `fname` a new hard link to `oldname`. 1 on success; a failure is
// reported (with `terse`, only as information and only at info NAME >= 1).
int hard_link_one(file_struct *file, const char *fname, const char *oldname, int terse);
