// File-system wrappers honouring dry-run and read-only modes, and the file
// operations built on them (copy, robust unlink and rename, times, children,
// record locks). Path arithmetic lives in util.cpp.
#include "util/syscall.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/exit.h"
#include "log/log.h"
#include "base/settings.h"
#include "util/confine.h"
#include "util/util.h"

int read_only;

// The number of fchmodat2 is shared by the architectures we build on.
#if !defined(SYS_fchmodat2) && (defined(__x86_64__) || defined(__aarch64__))
#define SYS_fchmodat2 452
#endif

namespace {

constexpr int COPY_BUF_SIZE = 8192;
// Bit of preserve_times asking for symlink times as well.
constexpr int LINK_TIMES_BIT = 4;

pid_t all_pids[MAX_CHILD_PIDS];
int num_pids;

// Counter for the names busy files are moved aside to; cycles 1..999.
int busy_rename_counter = 1;

bool refuse_change()
{
    if (read_only || opts.list_only) {
        errno = EROFS;
        return true;
    }
    return false;
}

// One read, repeated while interrupted.
ssize_t read_retry(int fd, char *buf, size_t len)
{
    if (!len)
        return 0;
    ssize_t n;
    do {
        n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reports a failed copy step and closes whatever is open, keeping errno.
int copy_failed(int ifd, int ofd, int code, const char *fmt, const char *name)
{
    int err = errno;
    rsyserr(code, err, fmt, full_fname(name));
    if (ifd >= 0)
        close(ifd);
    if (ofd >= 0)
        close(ofd);
    errno = err;
    return -1;
}

// Runs `op(dirfd, name)` on `path`, confined when confinement is armed. A
// call that makes something, failing with ENOENT, may have found the cached
// directory removed behind our back: the path is walked again once. A look-up
// does not pay for that check; only others remove what the wrappers cached.
enum { AT_LOOKUP, AT_MAKE };
template <class Op>
int at_path(const char *path, Op op, int kind = AT_MAKE)
{
    if (!confine_armed())
        return op(AT_FDCWD, path);
    confined_name cn;
    if (confine_resolve(path, 0, &cn) < 0)
        return -1;
    int ret = op(cn.dirfd, cn.base);
    if (ret < 0 && kind == AT_MAKE && errno == ENOENT && confine_stale(&cn) && confine_resolve(path, 0, &cn) == 0)
        ret = op(cn.dirfd, cn.base);
    return ret;
}

// The same for a call on two names; `forget` tells the cache that both
// names may have stopped naming what it holds.
template <class Op>
int at_paths(const char *from, const char *to, bool forget, Op op)
{
    if (!confine_armed())
        return op(AT_FDCWD, from, AT_FDCWD, to);
    confined_name a, b;
    if (confine_resolve_pair(from, to, &a, &b) < 0)
        return -1;
    int ret = op(a.dirfd, a.base, b.dirfd, b.base);
    if (ret < 0 && errno == ENOENT && (confine_stale(&a) || confine_stale(&b))) {
        confine_release(&a);
        if (confine_resolve_pair(from, to, &a, &b) < 0)
            return -1;
        ret = op(a.dirfd, a.base, b.dirfd, b.base);
    }
    int err = errno;
    if (forget && ret == 0) {
        confine_forget(&a);
        confine_forget(&b);
    }
    confine_release(&a);
    errno = err;
    return ret;
}

// AT_SYMLINK_NOFOLLOW for a change to a confined item's times or mode
// (a name that is not confined comes with AT_FDCWD), unless directory links
// are followed: they stand for their directory.
int nofollow_unless_dirlinks(int dfd)
{
    return dfd != AT_FDCWD && !confine_follows_dirs() ? AT_SYMLINK_NOFOLLOW : 0;
}

// fchmodat that does not follow a symlink costs the C library a few calls;
// the kernel's own form, where there is one, costs one.
int chmod_at(int dfd, const char *name, mode_t mode, int flags)
{
#ifdef SYS_fchmodat2
    static bool no_fchmodat2;
    if (flags && !no_fchmodat2) {
        long ret = syscall(SYS_fchmodat2, dfd, name, mode, flags);
        if (ret == 0 || errno != ENOSYS)
            return (int)ret;
        no_fchmodat2 = true;
    }
#endif
    return fchmodat(dfd, name, mode, flags);
}

// O_NOFOLLOW for a confined open, unless the options follow links.
int open_nofollow(int dfd)
{
    return dfd != AT_FDCWD && !confine_follows_files() ? O_NOFOLLOW : 0;
}

// Letters of the unique part of a temporary name.
constexpr char TMP_LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int TMP_TRIES = 100;
constexpr size_t TMP_X_LEN = 6;

void fill_unique(char *x)
{
    static uint64_t state;
    if (!state) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        state = (((uint64_t)getpid() << 32) ^ (uint64_t)ts.tv_nsec ^ (uint64_t)ts.tv_sec) | 1;
    }
    for (size_t i = 0; i < TMP_X_LEN; i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        x[i] = TMP_LETTERS[state % (sizeof TMP_LETTERS - 1)];
    }
}

} // namespace

int do_unlink(const char *path)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    return at_path(path, [](int dfd, const char *name) { return unlinkat(dfd, name, 0); });
}

int do_symlink(const char *target, const char *path)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    return at_path(path, [target](int dfd, const char *name) { return symlinkat(target, dfd, name); });
}

int do_link(const char *from, const char *to)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    return at_paths(from, to, false, [](int fd1, const char *n1, int fd2, const char *n2) {
        return linkat(fd1, n1, fd2, n2, 0);
    });
}

int do_lchown(const char *path, uid_t uid, gid_t gid)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    return at_path(path, [uid, gid](int dfd, const char *name) {
        return fchownat(dfd, name, uid, gid, AT_SYMLINK_NOFOLLOW);
    });
}

int do_mknod(const char *path, mode_t mode, dev_t dev)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    if (session.am_root < 0) {
        int fd = at_path(path, [](int dfd, const char *name) {
            return openat(dfd, name, O_WRONLY | O_CREAT | O_TRUNC | open_nofollow(dfd), 0600);
        });
        if (fd < 0 || close(fd) != 0)
            return -1;
        return 0;
    }
    return at_path(path, [mode, dev](int dfd, const char *name) { return mknodat(dfd, name, mode, dev); });
}

int do_rmdir(const char *path)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    if (!confine_armed())
        return rmdir(path);
    confined_name cn;
    if (confine_resolve(path, 0, &cn) < 0)
        return -1;
    int ret = unlinkat(cn.dirfd, cn.base, AT_REMOVEDIR);
    if (ret == 0)
        confine_forget(&cn);
    return ret;
}

int do_open(const char *path, int flags, mode_t mode)
{
    // A read-only open that may create or truncate is a change too.
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC))) {
        if (opts.dry_run) {
            errno = 0;
            return -1;
        }
        if (refuse_change())
            return -1;
    }
    return at_path(
        path, [flags, mode](int dfd, const char *name) { return openat(dfd, name, flags | open_nofollow(dfd), mode); },
        flags & O_CREAT ? AT_MAKE : AT_LOOKUP);
}

int do_chmod(const char *path, mode_t mode)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    int code;
    if (S_ISLNK(mode))
        code = 1;
    else
        code = at_path(path, [mode](int dfd, const char *name) {
            return chmod_at(dfd, name, mode & 07777, nofollow_unless_dirlinks(dfd));
        });
    if (code != 0 && (opts.preserve_perms || opts.preserve_executability))
        return code;
    return 0;
}

int do_rename(const char *from, const char *to)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    return at_paths(from, to, true, [](int fd1, const char *n1, int fd2, const char *n2) {
        return renameat(fd1, n1, fd2, n2);
    });
}

int do_ftruncate(int fd, OFF_T size)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    int ret;
    do {
        ret = ftruncate(fd, size);
    } while (ret < 0 && errno == EINTR);
    return ret;
}

int do_mkdir(char *path, mode_t mode)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/')
        path[--len] = '\0';
    return at_path(path, [mode](int dfd, const char *name) { return mkdirat(dfd, name, mode); });
}

int do_mkstemp(char *tmpl, mode_t perms)
{
    if (opts.dry_run) {
        errno = 0;
        return -1;
    }
    if (read_only) {
        errno = EROFS;
        return -1;
    }
    size_t len = strlen(tmpl);
    if (len < TMP_X_LEN || strcmp(tmpl + len - TMP_X_LEN, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    confined_name cn;
    cn.owned_fd = -1;
    if (confine_resolve(tmpl, 0, &cn) < 0)
        return -1;
    // The file is made with the wanted mode when the umask leaves all of its
    // bits, saving the mode change. A default ACL may still take some away:
    // the attributes set before the rename look at the file again, so only a
    // fake super-user, whose temporary file keeps its mode, always changes it.
    mode_t want = (perms | S_IWUSR) & 07777;
    bool exact = !(want & ~(mode_t)0777) && !(want & session.orig_umask) && session.am_root >= 0;
    // The unique letters are chosen in the resolved name and copied back.
    char *x = (char *)cn.base + strlen(cn.base) - TMP_X_LEN;
    int fd = -1;
    for (int tries = 0; tries < TMP_TRIES && fd < 0; tries++) {
        fill_unique(x);
        fd = openat(cn.dirfd, cn.base, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, exact ? want : S_IRUSR | S_IWUSR);
        if (fd < 0 && errno != EEXIST)
            return -1;
    }
    if (fd < 0)
        return -1;
    memmove(tmpl + len - TMP_X_LEN, x, TMP_X_LEN);
    if (!exact && fchmod(fd, want) != 0 && opts.preserve_perms) {
        int err = errno;
        close(fd);
        unlinkat(cn.dirfd, cn.base, 0);
        errno = err;
        return -1;
    }
    return fd;
}

namespace {

int set_times_at(const char *path, time_t modtime, uint32 nsec, int at_flags)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    // The nanoseconds come from the peer: out of range, they would also
    // collide with the UTIME_NOW and UTIME_OMIT markers.
    if (nsec >= 1000000000) {
        errno = EINVAL;
        return -1;
    }
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_NOW;
    ts[1].tv_sec = modtime;
    ts[1].tv_nsec = (long)nsec;
    return at_path(path, [&ts, at_flags](int dfd, const char *name) {
        // A link's own times, or (confined) the item itself unless it is a
        // directory link that -K approves.
        int flags = at_flags & AT_SYMLINK_NOFOLLOW ? AT_SYMLINK_NOFOLLOW : nofollow_unless_dirlinks(dfd);
        return utimensat(dfd, name, ts, flags);
    });
}

} // namespace

int do_utimes(const char *path, time_t modtime, uint32 nsec)
{
    return set_times_at(path, modtime, nsec, 0);
}

int do_lutimes(const char *path, time_t modtime, uint32 nsec)
{
    return set_times_at(path, modtime, nsec, AT_SYMLINK_NOFOLLOW);
}

int do_stat(const char *path, struct stat *st)
{
    return at_path(path, [st](int dfd, const char *name) { return fstatat(dfd, name, st, 0); }, AT_LOOKUP);
}

int do_lstat(const char *path, struct stat *st)
{
    return at_path(
        path, [st](int dfd, const char *name) { return fstatat(dfd, name, st, AT_SYMLINK_NOFOLLOW); }, AT_LOOKUP);
}

ssize_t do_readlink(const char *path, char *buf, size_t size)
{
    confined_name cn;
    if (confine_resolve(path, 0, &cn) < 0)
        return -1;
    return readlinkat(cn.dirfd, cn.base, buf, size);
}

DIR *do_opendir(const char *path)
{
    if (!confine_armed())
        return opendir(path);
    int fd = confine_open_dir(path);
    if (fd < 0)
        return nullptr;
    DIR *d = fdopendir(fd);
    if (!d) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return d;
}

int do_fstat(int fd, struct stat *st)
{
    return fstat(fd, st);
}

OFF_T do_lseek(int fd, OFF_T offset, int whence)
{
    return lseek(fd, offset, whence);
}

void install_signal_handler(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | (sig == SIGCHLD ? SA_NOCLDSTOP : 0);
    sigaction(sig, &sa, nullptr);
}

void set_nonblocking(int fd)
{
    int val = fcntl(fd, F_GETFL);
    if (val == -1 || (val & O_NONBLOCK))
        return;
    fcntl(fd, F_SETFL, val | O_NONBLOCK);
}

void set_blocking(int fd)
{
    int val = fcntl(fd, F_GETFL);
    if (val == -1 || !(val & O_NONBLOCK))
        return;
    fcntl(fd, F_SETFL, val & ~O_NONBLOCK);
}

int fd_pair(int fd[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
        return -1;
    // A bigger send buffer lets a bulk transfer hand over more per wake-up;
    // the kernel may grant less, which only costs speed.
    int sz = 1 << 20;
    setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    set_nonblocking(fd[0]);
    set_nonblocking(fd[1]);
    return 0;
}

ssize_t full_write(int fd, const char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += n;
    }
    return done;
}

int copy_file(const char *source, const char *dest, int ofd, mode_t mode)
{
    int ifd = do_open(source, O_RDONLY, 0);
    if (ifd < 0)
        return copy_failed(-1, -1, OUT_XFER_ERROR, "open %s", source);

    if (ofd < 0) {
        if (robust_unlink(dest) != 0 && errno != ENOENT)
            return copy_failed(ifd, -1, OUT_XFER_ERROR, "unlink %s", dest);
        ofd = do_open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, mode & S_IRWXU);
        if (ofd < 0)
            return copy_failed(ifd, -1, OUT_XFER_ERROR, "open %s", dest);
    }

    char buf[COPY_BUF_SIZE];
    for (;;) {
        ssize_t len = read_retry(ifd, buf, sizeof buf);
        if (len < 0)
            return copy_failed(ifd, ofd, OUT_XFER_ERROR, "read %s", source);
        if (len == 0)
            break;
        if (full_write(ofd, buf, len) < 0)
            return copy_failed(ifd, ofd, OUT_XFER_ERROR, "write %s", dest);
    }

    if (close(ifd) != 0) {
        int err = errno;
        rsyserr(OUT_WARNING, err, "close failed on %s", full_fname(source));
    }
    if (close(ofd) != 0)
        return copy_failed(-1, -1, OUT_XFER_ERROR, "close failed on %s", dest);
    return 0;
}

int robust_unlink(const char *path)
{
    int rc = do_unlink(path);
    if (rc == 0 || errno != ETXTBSY)
        return rc;

    // The new name is ".tovel" plus three digits in the file's directory.
    static const char busy_prefix[] = ".tovel";
    const char *slash = strrchr(path, '/');
    size_t pos = slash ? (size_t)(slash - path) + 1 : 0;
    if (pos + sizeof busy_prefix + 3 > PATHBUF_LEN) {
        errno = ETXTBSY;
        return -1;
    }
    char path2[PATHBUF_LEN];
    memcpy(path2, path, pos);
    bool found = false;
    for (int tries = 0; tries < 999 && !found; tries++) {
        snprintf(path2 + pos, sizeof path2 - pos, "%s%03d", busy_prefix, busy_rename_counter);
        if (++busy_rename_counter > 999)
            busy_rename_counter = 1;
        struct stat st;
        found = do_lstat(path2, &st) != 0 && errno == ENOENT;
    }
    // With every name taken, renaming would replace an earlier one.
    if (!found) {
        errno = ETXTBSY;
        return -1;
    }
    if (INFO_GTE(MISC, 1))
        rprintf(OUT_WARNING, "renaming %s to %s because of text busy\n", path, path2);
    if (do_rename(path, path2) != 0) {
        errno = ETXTBSY;
        return -1;
    }
    return 0;
}

int robust_rename(const char *from, const char *to, const char *partial, mode_t mode)
{
    for (int tries = 4; tries-- > 0;) {
        if (do_rename(from, to) == 0)
            return 0;
        switch (errno) {
        case ETXTBSY:
            if (robust_unlink(to) != 0) {
                errno = ETXTBSY;
                return -1;
            }
            errno = ETXTBSY;
            break;
        case EXDEV:
            if (partial) {
                if (!handle_partial_dir(partial, PDIR_CREATE))
                    return -2;
                to = partial;
            }
            if (copy_file(from, to, -1, mode) != 0)
                return -2;
            do_unlink(from);
            return 1;
        default:
            return -1;
        }
    }
    return -1;
}

int set_modtime(const char *path, time_t modtime, uint32 nsec, mode_t mode)
{
    if (DEBUG_GTE(TIME, 1)) {
        time_t t = modtime;
        const struct tm *tm = localtime(&t);
        const char *when = tm ? asctime(tm) : "(bad time)\n";
        rprintf(OUT_INFO, "set modtime of %s to (%ld) %s", path, (long)modtime, when ? when : "\n");
    }
    if (S_ISLNK(mode)) {
        if (do_lutimes(path, modtime, nsec) == 0)
            return 0;
        if (errno != ENOSYS && errno != EOPNOTSUPP)
            return -1;
        // The system cannot set a link's own time: stop asking for it.
        opts.preserve_times &= ~LINK_TIMES_BIT;
        return 1;
    }
    return do_utimes(path, modtime, nsec) == 0 ? 0 : -1;
}

pid_t do_fork()
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // A child does not outlive its parent: the parent's death stops it
        // as the parent's own stop request would (the remote shell after its
        // exec too), so a receiving child removes its temporary file as on
        // any abort. A parent already gone before that was set is seen here.
#ifdef __linux__
        prctl(PR_SET_PDEATHSIG, SIGUSR1);
#endif
        if (getppid() != parent)
            _exit(RERR_SIGNAL1);
    }
    if (pid > 0 && num_pids < MAX_CHILD_PIDS)
        all_pids[num_pids++] = pid;
    return pid;
}

void kill_all(int sig)
{
    pid_t me = getpid();
    for (int i = 0; i < num_pids; i++) {
        pid_t p = all_pids[i];
        if (p <= 0 || p == me)
            continue;
        // Only a process that is still our child: a reaped child's id may
        // already belong to an unrelated process, and ids inherited from
        // the parent name our siblings. The probe does not reap.
        siginfo_t info;
        if (waitid(P_PID, p, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            continue;
        kill(p, sig);
    }
}

bool lock_range(int fd, int offset, int len)
{
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = len;
    lock.l_pid = 0;
    return fcntl(fd, F_SETLK, &lock) == 0;
}
