// Names confined to a directory tree. While armed, a relative name (or an
// absolute one inside the tree) is resolved from a descriptor of the tree's
// root one directory at a time with O_NOFOLLOW, so a directory swapped for a
// symlink during the run is refused, never followed; the final operation is
// then made relative to the descriptor of the name's directory. The
// descriptors along the directory path last resolved are kept, so walking a
// tree in order costs about one open per directory, not per file. Names
// outside the tree (an absolute option path elsewhere, a relative one that
// climbs above the root) are left to the plain system calls.
// Used by the file-system wrappers of syscall.cpp and by change_dir.
#pragma once

#include "common.h"

// A resolved name: the directory descriptor to pass to an *at() call (the
// current directory's AT_FDCWD when the name is not confined) and the name
// relative to it.
struct confined_name {
    int dirfd;
    const char *base;
    const char *full;    // the root-relative form, null when not confined
    size_t full_len;
    int owned_fd;        // a descriptor this name holds; -1 for a cached one
};

// Arms confinement at curr_dir, the destination or module root. A symlink
// in a directory component is followed only with `follow_dirs`, one in the
// final component of an open only with `follow_files` (what the options
// asked to follow). False, leaving it disarmed, when the root cannot be
// opened.
bool confine_arm(bool follow_dirs, bool follow_files);
void confine_disarm();
bool confine_armed();
// Whether the final component of an open, or of a time, mode or owner
// change, may be followed.
bool confine_follows_files();
bool confine_follows_dirs();

// Resolves `path` into `out` (slot 0 or 1: each slot has its own buffer,
// so two names may be held at once). 0, or -1 with errno set when a
// directory component cannot be used; a component that is a symlink is
// reported once as no longer a directory and fails with ENOTDIR.
int confine_resolve(const char *path, int slot, confined_name *out);
// Resolves two names for a two-name call; the first keeps a descriptor of
// its own when the second's walk would drop the cached one.
int confine_resolve_pair(const char *from, const char *to, confined_name *a, confined_name *b);
void confine_release(confined_name *cn);
// After an operation on `cn` failed with ENOENT: true, the cache being
// dropped, when its directory was removed since it was opened (the caller
// resolves again); errno is kept.
bool confine_stale(const confined_name *cn);
// After `cn` was removed or renamed: forgets descriptors at or below it.
void confine_forget(const confined_name *cn);
// Opens the directory `path` for reading, its own name not followed unless
// directory links are approved; -1 with errno set.
int confine_open_dir(const char *path);

// For change_dir: enters the absolute, cleaned `dir`. 1 when it is outside
// the tree (the caller makes the plain chdir), 0 when entered, -1 with
// errno set on failure.
int confine_chdir(const char *dir);
