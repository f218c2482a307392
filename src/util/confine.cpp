// Confinement of names to the destination or module tree: the walk from the
// root descriptor, the cache of the directory descriptors along the last
// path, and the report of a component that stopped being a directory. The
// wrappers that use the resolved names live in syscall.cpp.
#include "util/confine.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"
#include "util/util.h"

namespace {

// A root-relative path of PATHBUF_LEN bytes joined to a current directory of
// as many: at most one level per two bytes, plus the root.
constexpr size_t CONFINE_NAME_LEN = 2 * PATHBUF_LEN;
constexpr int CONFINE_MAX_LEVELS = PATHBUF_LEN + 1;
constexpr int DIR_OPEN_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

struct confine_state {
    bool armed;
    bool follow_dirs;
    bool follow_files;
    char root[PATHBUF_LEN];      // absolute path of the root
    size_t root_len;
    char cwd[PATHBUF_LEN];       // the current directory relative to the root
    size_t cwd_len;
    bool cwd_inside;             // false after entering a directory outside the tree
    bool entering;               // in confine_chdir, while curr_dir is half changed
    // The cached walk: fds[0] is the root; fds[k] is the directory whose
    // root-relative path is the first ends[k] bytes of `dir`.
    char dir[CONFINE_NAME_LEN];
    int fds[CONFINE_MAX_LEVELS];
    size_t ends[CONFINE_MAX_LEVELS];
    int depth;
    char names[2][CONFINE_NAME_LEN];
    char reported[CONFINE_NAME_LEN]; // the last component reported
};

confine_state cf = {};

void drop_levels(int keep)
{
    while (cf.depth > keep)
        close(cf.fds[cf.depth--]);
}

// The message form of the root-relative `rel`: relative to the current
// directory when it lies below it, else absolute (from the module's root in
// a daemon).
const char *shown_name(const char *rel, char *buf, size_t size)
{
    if (cf.entering) {
        const char *root = cf.root;
        if (module_dirlen && module_dirlen <= cf.root_len)
            root += module_dirlen;
        pathjoin(buf, size, root, rel);
        return buf;
    }
    if (cf.cwd_inside && !cf.cwd_len)
        return rel;
    if (cf.cwd_inside && strncmp(rel, cf.cwd, cf.cwd_len) == 0 && rel[cf.cwd_len] == '/')
        return rel + cf.cwd_len + 1;
    pathjoin(buf, size, cf.root, rel);
    return buf;
}

void report_symlink(const char *rel, size_t len)
{
    char name[CONFINE_NAME_LEN];
    memcpy(name, rel, len);
    name[len] = '\0';
    if (strcmp(name, cf.reported) == 0)
        return;
    memcpy(cf.reported, name, len + 1);
    char buf[CONFINE_NAME_LEN];
    rprintf(OUT_XFER_ERROR, "%s is no longer a directory\n", full_fname(shown_name(name, buf, sizeof buf)));
}

// Opens the component `name` of `parent`, whose root-relative path is the
// first `len` bytes of `rel`. A symlink is followed only when approved.
int open_component(int parent, const char *name, int flags, bool follow, const char *rel, size_t len)
{
    int fd = openat(parent, name, flags | O_NOFOLLOW);
    if (fd >= 0)
        return fd;
    int err = errno;
    struct stat st;
    if ((err == ENOTDIR || err == ELOOP) && fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISLNK(st.st_mode)) {
        if (follow) {
            fd = openat(parent, name, flags);
            if (fd >= 0)
                return fd;
            err = errno;
        } else {
            report_symlink(rel, len);
            err = ENOTDIR;
        }
    }
    errno = err;
    return -1;
}

// The descriptor of the root-relative directory `rel` (`len` bytes, no
// trailing slash, empty for the root), reusing the cached levels it shares.
int walk(const char *rel, size_t len)
{
    int k = 0;
    while (k < cf.depth) {
        size_t end = cf.ends[k + 1];
        if (end > len || memcmp(cf.dir, rel, end) != 0 || (end < len && rel[end] != '/'))
            break;
        k++;
    }
    drop_levels(k);
    size_t pos = k ? cf.ends[k] + 1 : 0;
    char name[PATHBUF_LEN];
    while (pos < len) {
        const char *slash = (const char *)memchr(rel + pos, '/', len - pos);
        size_t end = slash ? (size_t)(slash - rel) : len;
        if (end - pos >= sizeof name) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (cf.depth + 1 >= CONFINE_MAX_LEVELS) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(name, rel + pos, end - pos);
        name[end - pos] = '\0';
        int fd = open_component(cf.fds[cf.depth], name, DIR_OPEN_FLAGS, cf.follow_dirs, rel, end);
        if (fd < 0)
            return -1;
        memcpy(cf.dir + pos, rel + pos, end - pos);
        cf.dir[end] = '/';
        cf.fds[++cf.depth] = fd;
        cf.ends[cf.depth] = end;
        pos = end + 1;
    }
    return cf.fds[cf.depth];
}

// The root-relative, cleaned form of `path` in `buf`: 1, or 0 when the name
// lies outside the tree, -1 (ENAMETOOLONG) when it does not fit.
int root_relative(const char *path, char *buf, size_t *len_out)
{
    size_t len;
    if (*path == '/') {
        size_t rl = cf.root_len;
        if (rl == 1)
            rl = 0; // a root of "/" holds every absolute name
        if (strncmp(path, cf.root, rl) != 0 || (path[rl] != '/' && path[rl] != '\0'))
            return 0;
        len = strlcpy(buf, path + rl, CONFINE_NAME_LEN);
    } else {
        if (!cf.cwd_inside)
            return 0;
        len = cf.cwd_len ? stringjoin(buf, CONFINE_NAME_LEN, cf.cwd, "/", path, nullptr)
                         : strlcpy(buf, path, CONFINE_NAME_LEN);
    }
    if (len >= CONFINE_NAME_LEN) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Without a leading slash the cleaned name is relative to the root.
    const char *src = buf;
    while (*src == '/')
        src++;
    if (src != buf) {
        len -= src - buf;
        memmove(buf, src, len + 1);
    }
    len = clean_fname(buf, CLEAN_DROP_LAST_DOT | CLEAN_COLLAPSE_DOTDOT);
    if (buf[0] == '.' && buf[1] == '.' && (buf[2] == '/' || !buf[2]))
        return 0;
    *len_out = len;
    return 1;
}

// Splits the root-relative name in slot `slot`, walking to its directory.
int resolve_prepared(int slot, size_t len, confined_name *out)
{
    char *buf = cf.names[slot];
    char *slash = strrchr(buf, '/');
    size_t dir_len = slash ? (size_t)(slash - buf) : 0;
    int fd = walk(buf, dir_len);
    if (fd < 0)
        return -1;
    out->dirfd = fd;
    out->base = slash ? slash + 1 : buf;
    out->full = buf;
    out->full_len = len;
    return 0;
}

void not_confined(const char *path, confined_name *out)
{
    out->dirfd = AT_FDCWD;
    out->base = path;
    out->full = nullptr;
    out->full_len = 0;
}

} // namespace

bool confine_arm(bool follow_dirs, bool follow_files)
{
    confine_disarm();
    change_dir(nullptr, CHDIR_PATH_ONLY);
    int fd = open(curr_dir, DIR_OPEN_FLAGS);
    if (fd < 0)
        return false;
    cf.armed = true;
    cf.follow_dirs = follow_dirs;
    cf.follow_files = follow_files;
    cf.root_len = strlcpy(cf.root, curr_dir, sizeof cf.root);
    cf.cwd_len = 0;
    cf.cwd[0] = '\0';
    cf.cwd_inside = true;
    cf.fds[0] = fd;
    cf.ends[0] = 0;
    cf.depth = 0;
    cf.reported[0] = '\0';
    return true;
}

void confine_disarm()
{
    if (!cf.armed)
        return;
    drop_levels(0);
    close(cf.fds[0]);
    cf.armed = false;
}

bool confine_armed()
{
    return cf.armed;
}

bool confine_follows_files()
{
    return cf.follow_files;
}

bool confine_follows_dirs()
{
    return cf.follow_dirs;
}

int confine_resolve(const char *path, int slot, confined_name *out)
{
    out->owned_fd = -1;
    size_t len;
    int inside = cf.armed ? root_relative(path, cf.names[slot], &len) : 0;
    if (inside <= 0) {
        not_confined(path, out);
        return inside;
    }
    return resolve_prepared(slot, len, out);
}

int confine_resolve_pair(const char *from, const char *to, confined_name *a, confined_name *b)
{
    if (confine_resolve(from, 0, a) < 0)
        return -1;
    b->owned_fd = -1;
    size_t len;
    int inside = cf.armed ? root_relative(to, cf.names[1], &len) : 0;
    if (inside <= 0) {
        not_confined(to, b);
        if (inside < 0)
            confine_release(a);
        return inside;
    }
    // The second walk keeps the first's directory only when it passes
    // through it.
    if (a->full) {
        size_t a_dir = (size_t)(a->base - a->full);
        a_dir = a_dir ? a_dir - 1 : 0;
        if (a_dir && (a_dir > len || memcmp(a->full, cf.names[1], a_dir) != 0 || cf.names[1][a_dir] != '/')) {
            a->owned_fd = fcntl(a->dirfd, F_DUPFD_CLOEXEC, 0);
            if (a->owned_fd < 0)
                return -1;
            a->dirfd = a->owned_fd;
        }
    }
    if (resolve_prepared(1, len, b) < 0) {
        int err = errno;
        confine_release(a);
        errno = err;
        return -1;
    }
    return 0;
}

void confine_release(confined_name *cn)
{
    if (cn->owned_fd >= 0) {
        close(cn->owned_fd);
        cn->owned_fd = -1;
    }
}

bool confine_stale(const confined_name *cn)
{
    if (!cn->full || cn->dirfd == cf.fds[0])
        return false;
    int err = errno;
    struct stat st;
    bool stale = fstat(cn->dirfd, &st) == 0 && st.st_nlink == 0;
    if (stale)
        drop_levels(0);
    errno = err;
    return stale;
}

void confine_forget(const confined_name *cn)
{
    if (!cn->full || !cf.depth)
        return;
    size_t len = cn->full_len;
    size_t cached = cf.ends[cf.depth];
    if (len > cached || memcmp(cf.dir, cn->full, len) != 0 || (len < cached && cf.dir[len] != '/'))
        return;
    int keep = cf.depth;
    while (keep > 0 && cf.ends[keep] >= len)
        keep--;
    drop_levels(keep);
}

int confine_open_dir(const char *path)
{
    confined_name cn;
    if (confine_resolve(path, 0, &cn) < 0)
        return -1;
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!cn.full)
        return open(path, flags);
    return open_component(cn.dirfd, cn.base, flags, cf.follow_dirs, cn.full, cn.full_len);
}

int confine_chdir(const char *dir)
{
    if (!cf.armed)
        return 1;
    char *buf = cf.names[0];
    size_t len;
    int inside = root_relative(dir, buf, &len);
    if (inside < 0)
        return -1;
    if (!inside) {
        cf.cwd_inside = false;
        return 1;
    }
    if (len == 1 && buf[0] == '.')
        len = 0;
    cf.entering = true;
    int fd = walk(buf, len);
    cf.entering = false;
    if (fd < 0 || fchdir(fd) != 0)
        return -1;
    memcpy(cf.cwd, buf, len);
    cf.cwd[len] = '\0';
    cf.cwd_len = len;
    cf.cwd_inside = true;
    return 0;
}
