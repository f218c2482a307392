// File-system wrappers and file operations. Every change the program makes to
// the file system goes through the do_ wrappers, which give the process-wide
// switches one meaning everywhere:
//   dry_run              changes nothing and reports success;
//   read_only, list_only refuse every change with -1 and errno EROFS.
// Reads (stat, lstat, fstat, lseek, read-only opens) always proceed. The
// wrappers return the system call's result and leave errno for the caller.
// While confinement is armed (confine.h) they resolve names without following
// a symlink in a directory component, and changes to an item's times, mode
// or owner, and opens, do not follow a symlink in its last component either,
// except what the options approved.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "common.h"

// Set for a read-only daemon module.
extern int read_only;

int do_unlink(const char *path);
int do_symlink(const char *target, const char *path);
int do_link(const char *from, const char *to);
int do_lchown(const char *path, uid_t uid, gid_t gid);
// In fake super-user mode an empty regular file (mode 0600) stands in for
// the device or special file.
int do_mknod(const char *path, mode_t mode, dev_t dev);
int do_rmdir(const char *path);
// Under a dry run only read-only opens that neither create nor truncate
// proceed; others fail with errno 0 so
// callers can tell them apart from real errors.
int do_open(const char *path, int flags, mode_t mode);
// A symlink mode cannot be changed (result 1). Failures are returned only
// when permissions or executability are preserved; otherwise the result is 0.
int do_chmod(const char *path, mode_t mode);
int do_rename(const char *from, const char *to);
int do_ftruncate(int fd, OFF_T size);
// Trailing slashes of `path` are removed in place before the mkdir.
int do_mkdir(char *path, mode_t mode);
// A unique file from `tmpl` with mode `perms` plus owner write. -1 with
// errno 0 under a dry run.
int do_mkstemp(char *tmpl, mode_t perms);
// Access time now, modification time `modtime` + `nsec` nanoseconds (below
// one second, else EINVAL); do_utimes follows symlinks outside a confined
// tree, do_lutimes sets the link's own times.
int do_utimes(const char *path, time_t modtime, uint32 nsec);
int do_lutimes(const char *path, time_t modtime, uint32 nsec);
int do_stat(const char *path, struct stat *st);
int do_lstat(const char *path, struct stat *st);
int do_fstat(int fd, struct stat *st);
ssize_t do_readlink(const char *path, char *buf, size_t size);
DIR *do_opendir(const char *path);
OFF_T do_lseek(int fd, OFF_T offset, int whence);

void set_nonblocking(int fd);

// Installs `handler` for `sig`, restarting interrupted calls; for SIGCHLD
// only ended children are reported, not stopped ones.
void install_signal_handler(int sig, void (*handler)(int));
void set_blocking(int fd);
// A connected pair of local stream sockets, both non-blocking. 0 or -1.
int fd_pair(int fd[2]);

// Writes all of `buf`, retrying after interruptions; -1 on any other error.
ssize_t full_write(int fd, const char *buf, size_t len);

// Copies `source` to `dest` (or into the open `ofd` when it is not negative).
// A destination opened here replaces any old file and gets only the owner
// bits of `mode`. Failures are reported as transfer errors; 0 or -1.
int copy_file(const char *source, const char *dest, int ofd, mode_t mode);
// Unlinks `path`; a busy executable is renamed aside to ".tovelNNN" in its
// own directory instead. 0 or -1.
int robust_unlink(const char *path);
// Renames with fallbacks: 0 renamed; 1 copied across file systems (into
// `partial` when given) and the source removed; -1 failed; -2 the copy or
// the partial directory failed.
int robust_rename(const char *from, const char *to, const char *partial, mode_t mode);
// 0 set, 1 not possible (a symlink on a system that cannot set its times),
// -1 failed.
int set_modtime(const char *path, time_t modtime, uint32 nsec, mode_t mode);

// Child processes recorded for kill_all, which signals those that are still
// children of this process. A child made by do_fork gets SIGUSR1 when its
// parent dies (Linux), and ends at once if the parent died before that.
constexpr int MAX_CHILD_PIDS = 10;
pid_t do_fork();
void kill_all(int sig);

// A non-blocking exclusive record lock on `len` bytes at `offset`.
bool lock_range(int fd, int offset, int len);
