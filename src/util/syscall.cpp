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
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/exit.h"
#include "log/log.h"
#include "base/settings.h"
#include "util/util.h"

int read_only;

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

} // namespace

int do_unlink(const char *path)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    return unlink(path);
}

int do_symlink(const char *target, const char *path)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    return symlink(target, path);
}

int do_link(const char *from, const char *to)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    return link(from, to);
}

int do_lchown(const char *path, uid_t uid, gid_t gid)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    return lchown(path, uid, gid);
}

int do_mknod(const char *path, mode_t mode, dev_t dev)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    if (session.am_root < 0) {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || close(fd) != 0)
            return -1;
        return 0;
    }
    return mknod(path, mode, dev);
}

int do_rmdir(const char *path)
{
    if (opts.dry_run)
        return 0;
    if (refuse_change())
        return -1;
    return rmdir(path);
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
    return open(path, flags, mode);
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
        code = chmod(path, mode & 07777);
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
    return rename(from, to);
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
    return mkdir(path, mode);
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
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return -1;
    if (fchmod(fd, (perms | S_IWUSR) & 07777) != 0 && opts.preserve_perms) {
        int err = errno;
        close(fd);
        unlink(tmpl);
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
    return utimensat(AT_FDCWD, path, ts, at_flags);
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
    return stat(path, st);
}

int do_lstat(const char *path, struct stat *st)
{
    return lstat(path, st);
}

int do_fstat(int fd, struct stat *st)
{
    return fstat(fd, st);
}

OFF_T do_lseek(int fd, OFF_T offset, int whence)
{
    return lseek(fd, offset, whence);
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
        found = lstat(path2, &st) != 0 && errno == ENOENT;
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
