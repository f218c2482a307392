// Path names and directories. Owns the record of the current directory and
// the daemon-module path state; file-system changes go through syscall.cpp.
#include "util/util.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "base/exit.h"
#include "base/role.h"
#include "lib/wildmatch.h"
#include "log/log.h"
#include "base/settings.h"
#include "util/confine.h"

// Works on path names as text and keeps curr_dir as the program's own idea of where it is.
// clean_fname does the lexical cleaning that change_dir and normalize_path rely on, while
// sanitize_path applies a stricter form that limits "..". change_dir fills curr_dir on its first
// call, and normalize_path triggers that call itself when it needs the record. Wildcard expansion
// recurses between glob_match and call_glob_match over one shared state, which glob_expand loads
// from the caller's array and stores back. Several results live in static buffers or globals, so a
// later call overwrites them.
char curr_dir[PATHBUF_LEN];
unsigned int curr_dir_len;
int curr_dir_depth;
char *module_dir;
unsigned int module_dirlen;
int module_id = -1;
const char *curr_module_name;
char partial_fname[PATHBUF_LEN];
bool (*daemon_filter_excludes)(const char *name, int is_dir);

namespace {

// The last change_dir only recorded the directory without entering it.
bool skipped_chdir;
// Set by the first change_dir call; until then curr_dir is empty and must not be used to build a
// path.
bool curr_dir_initialised;

// Matches ".." only as a whole element, so a name such as "..a" is treated as ordinary.
inline bool is_dotdot_elem(const char *s)
{
    return s[0] == '.' && s[1] == '.' && (s[2] == '/' || s[2] == '\0');
}

// Finds the start of the last element in [floor, end) that is not a "./"
// element; each element there ends in a slash. Null when there is none, so
// a ".." never cancels a "." in place of the real element before it.
char *last_real_element(char *floor, char *end)
{
    // For "a/./" the first pass finds "./" and steps over it, and the second returns the start of
    // "a/".
    while (end > floor) {
        char *s = end - 1;
        while (s > floor && s[-1] != '/')
            s--;
        if (!(end - s == 2 && s[0] == '.'))
            return s;
        end = s;
    }
    return nullptr;
}

// Copies one element (and the slash that ends it) from *fp to *tp.
inline void copy_element(const char **fp, char **tp)
{
    // Source and destination may share one buffer. That works because the callers' write position
    // never gets ahead of their read position.
    const char *f = *fp;
    char *t = *tp;
    while (*f && *f != '/')
        *t++ = *f++;
    if (*f == '/')
        *t++ = *f++;
    *fp = f;
    *tp = t;
}

} // namespace

// Rewrites the name in one forward pass with a read pointer `f` and a write pointer `t` that never
// overtakes it. The work is purely textual: with CLEAN_COLLAPSE_DOTDOT "a/b/../c" becomes "a/c"
// without looking at the disk, so a symlink at "b" is not taken into account.
int clean_fname(char *name, int flags)
{
    if (!name)
        return 0;
    const char *f = name;
    char *t = name;
    bool anchored = *f == '/';
    if (anchored) {
        *t++ = *f++;
    } else if ((flags & CLEAN_KEEP_DOTS) && f[0] == '.' && f[1] == '/') {
        *t++ = *f++;
        *t++ = *f++;
    }
    // Output before `floor` is never removed by a "..".
    char *floor = anchored ? name + 1 : name;

    while (*f) {
        if (*f == '/') {
            f++;
            continue;
        }
        if (f[0] == '.') {
            if (f[1] == '/' && !(flags & CLEAN_KEEP_DOTS)) {
                f += 2;
                continue;
            }
            // Stopping here leaves "a/." as "a/", and the trailing slash is then removed below
            // unless the flags keep it.
            if (f[1] == '\0' && (flags & CLEAN_DROP_LAST_DOT))
                break;
            if ((flags & CLEAN_COLLAPSE_DOTDOT) && is_dotdot_elem(f)) {
                char *prev = last_real_element(floor, t);
                // Cancel the previous element; at the root, the parent of
                // the root is the root.
                if (prev || anchored) {
                    // With nothing to cancel in an absolute name the ".." is simply dropped, so
                    // "/../a" gives "/a".
                    if (prev)
                        t = prev;
                    f += 2;
                    continue;
                }
                // Nothing left to cancel: the ".." stays and protects
                // everything before it.
                copy_element(&f, &t);
                // Raising the floor keeps a later ".." from cancelling this one: "a/../../../b"
                // becomes "../../b", not "b".
                floor = t;
                continue;
            }
        }
        copy_element(&f, &t);
    }
    // The length test spares the single slash of the root directory.
    if (!(flags & CLEAN_KEEP_SLASH) && t - name > 1 && t[-1] == '/')
        t--;
    // Everything cancelled, as in "x/..", so the result names the current directory instead of
    // being empty.
    if (t == name)
        *t++ = '.';
    *t = '\0';
    return t - name;
}

// Unlike clean_fname, this drops a ".." that has nothing to cancel once `depth` is used up. With
// depth 1, "../../a" becomes "../a"; with depth 0 it becomes "a".
char *sanitize_path(char *dest, const char *p, const char *rootdir, int depth, int flags)
{
    bool drop_dot_dirs = !(opts.relative_paths > 0) || !(flags & SANITIZE_KEEP_DOTS);
    size_t rlen = 0;
    // When cleaning in place no root is put in front; a leading slash is skipped by the loop,
    // which leaves a relative name.
    if (dest != p) {
        size_t plen = strlen(p);
        if (*p == '/') {
            if (!rootdir)
                rootdir = module_dir ? module_dir : "";
            rlen = strlen(rootdir);
            // An absolute name starts at the root, so no leading ".." may climb out of it,
            // whatever depth the caller passed.
            depth = 0;
            p++;
        }
        if (dest) {
            if (rlen + plen + 1 > PATHBUF_LEN - 1)
                return nullptr;
        } else {
            dest = new_array(char, rlen + plen + 2);
        }
        if (rlen)
            memcpy(dest, rootdir, rlen);
        // A root of "/" already ends in a slash, and an empty root must add none, or the result
        // would turn absolute.
        if (rlen > 1)
            dest[rlen++] = '/';
    }

    // Nothing before `start` is ever removed; it moves past each ".." that
    // the depth allows to stay.
    char *start = dest + rlen;
    char *t = start;
    const char *f = p;
    while (*f) {
        if (*f == '/') {
            f++;
            continue;
        }
        if (drop_dot_dirs && f[0] == '.' && (f[1] == '/' || f[1] == '\0')) {
            f++;
            continue;
        }
        if (is_dotdot_elem(f)) {
            char *prev = last_real_element(start, t);
            // A ".." that is allowed to stay uses up one level and moves `start` behind it, so
            // later ".." elements cannot remove it.
            if (!prev && depth > 0) {
                depth--;
                copy_element(&f, &t);
                start = t;
                continue;
            }
            f += 2;
            if (prev)
                t = prev;
            continue;
        }
        copy_element(&f, &t);
    }
    if (t == dest)
        *t++ = '.';
    *t = '\0';
    return dest;
}

// chdir to the absolute `path`, through the confined walk while it is armed.
static int enter_dir(const char *path)
{
    // The path is cleaned in a copy because clean_fname writes in place and `path` may be curr_dir
    // itself. A result of zero or less from confine_chdir is final; a positive one falls through
    // to the plain chdir.
    if (confine_armed()) {
        char buf[PATHBUF_LEN];
        if (strlcpy(buf, path, sizeof buf) >= sizeof buf) {
            errno = ENAMETOOLONG;
            return -1;
        }
        clean_fname(buf, CLEAN_DROP_LAST_DOT | CLEAN_COLLAPSE_DOTDOT);
        int ret = confine_chdir(buf);
        if (ret <= 0)
            return ret;
    }
    return chdir(path);
}

// curr_dir is changed for good only after the directory was entered, or at once for
// CHDIR_PATH_ONLY. A null `dir` just makes sure the record is initialised, and returns 0 although
// nothing failed.
int change_dir(const char *dir, int mode)
{
    bool path_only = mode == CHDIR_PATH_ONLY;
    if (!curr_dir_initialised) {
        curr_dir_initialised = true;
        if (!getcwd(curr_dir, sizeof curr_dir - 1)) {
            rsyserr(OUT_ERROR, errno, "getcwd()");
            exit_cleanup(RERR_FILESELECT);
        }
        curr_dir_len = strlen(curr_dir);
    }
    if (!dir)
        return 0;

    size_t len = strlen(dir);
    // "." is normally a no-op. After a path-only change, though, a real "." has to go on and enter
    // the recorded directory, because the process is still somewhere else.
    if (len == 1 && *dir == '.' && (!skipped_chdir || path_only))
        return 1;

    if (*dir == '/') {
        if (len >= PATHBUF_LEN) {
            errno = ENAMETOOLONG;
            return 0;
        }
        if (!path_only && enter_dir(dir) != 0)
            return 0;
        memcpy(curr_dir, dir, len + 1);
    } else {
        unsigned int save_len = curr_dir_len;
        if (curr_dir_len + 1 + len >= PATHBUF_LEN) {
            errno = ENAMETOOLONG;
            return 0;
        }
        // Avoids a double slash when curr_dir is "/". The terminator overwritten here is put back
        // by the copy below, which includes the one of `dir`.
        if (!(curr_dir_len && curr_dir[curr_dir_len - 1] == '/'))
            curr_dir[curr_dir_len++] = '/';
        memcpy(curr_dir + curr_dir_len, dir, len + 1);
        if (!path_only && enter_dir(curr_dir) != 0) {
            // Only bytes from the old end onwards were touched, so cutting at the saved length
            // restores the old record.
            int err = errno;
            curr_dir_len = save_len;
            curr_dir[curr_dir_len] = '\0';
            errno = err;
            return 0;
        }
    }
    skipped_chdir = path_only;
    // This also sets curr_dir_len for the absolute case, where it still holds the old length.
    curr_dir_len = clean_fname(curr_dir, CLEAN_DROP_LAST_DOT | CLEAN_COLLAPSE_DOTDOT);
    if (opts.sanitize_paths) {
        // Keeps curr_dir + module_dirlen inside the string. With curr_dir "/srv/mod/a/b" and a
        // module_dirlen of 8, the count runs over "/a/b" and gives 2.
        if (module_dirlen > curr_dir_len)
            module_dirlen = curr_dir_len;
        curr_dir_depth = count_dir_elements(curr_dir + module_dirlen);
    }
    if (!path_only && DEBUG_GTE(CHDIR, 1))
        rprintf(OUT_INFO, "[%s] change_dir(%s)\n", who_am_i(), curr_dir);
    return 1;
}

// The caller can compare the result with `path` to learn whether it received a new string that it
// has to free.
char *normalize_path(char *path, bool force_newbuf, unsigned int *len_ptr)
{
    char *buf;
    if (*path != '/') {
        if (!curr_dir_initialised)
            change_dir(nullptr, CHDIR_PATH_ONLY);
        size_t plen = strlen(path);
        if (curr_dir_len + 1 + plen >= PATHBUF_LEN)
            return nullptr;
        size_t size = curr_dir_len + 1 + plen + 1;
        buf = (char *)my_alloc(nullptr, size, 1, "normalize_path");
        memcpy(buf, curr_dir, curr_dir_len);
        // If curr_dir is "/" this yields a double slash, which clean_fname removes below.
        buf[curr_dir_len] = '/';
        memcpy(buf + curr_dir_len + 1, path, plen + 1);
    } else if (force_newbuf) {
        buf = my_strdup(path, "normalize_path");
    } else {
        buf = path;
    }
    unsigned int len = clean_fname(buf, CLEAN_DROP_LAST_DOT | CLEAN_COLLAPSE_DOTDOT);
    if (len_ptr)
        *len_ptr = len;
    return buf;
}

// Counts the places where an element begins, so repeated slashes do not matter. A "." counts only
// as the very first element: "./a" gives 2 and "a/./b" also gives 2. A ".." counts like a name.
int count_dir_elements(const char *p)
{
    int cnt = 0;
    for (const char *s = p; *s; s++) {
        if (*s == '/' || (s != p && s[-1] != '/'))
            continue;
        if (s != p && s[0] == '.' && (s[1] == '/' || s[1] == '\0'))
            continue;
        cnt++;
    }
    return cnt;
}

size_t pathjoin(char *dest, size_t destsize, const char *p1, const char *p2)
{
    if (destsize == 0)
        return strlen(p1) + strlen(p2) + 1;
    size_t len = strlcpy(dest, p1, destsize);
    // There is no room left for the slash and a terminator. The returned length counts a slash, so
    // it is at least destsize and the caller sees the cut.
    if (len >= destsize - 1)
        return len + strlen(p2) + 1;
    // An empty `p1` also gets the slash, so joining "" and "a" gives "/a".
    if (len == 0 || dest[len - 1] != '/') {
        dest[len++] = '/';
        dest[len] = '\0';
    }
    return len + strlcpy(dest + len, p2, destsize - len);
}

// The arguments must end with a null pointer. Once the buffer is full, the loop goes on just to
// add up the length the full result needs.
size_t stringjoin(char *dest, size_t destsize, ...)
{
    size_t total = 0;
    size_t room = destsize ? destsize - 1 : 0;
    char *d = dest;
    va_list ap;
    va_start(ap, destsize);
    for (const char *s; (s = va_arg(ap, const char *)) != nullptr;) {
        size_t len = strlen(s);
        total += len;
        size_t n = len < room ? len : room;
        memcpy(d, s, n);
        d += n;
        room -= n;
    }
    va_end(ap);
    if (destsize)
        *d = '\0';
    return total;
}

const char *module_relative(const char *path)
{
    if (!module_dirlen || !module_dir || strncmp(path, module_dir, module_dirlen) != 0)
        return path;
    // The prefix must end at an element boundary. With the root "/srv/mod", "/srv/mod/x" gives
    // "/x" and "/srv/mod" gives "/", while "/srv/module/x" is returned unchanged.
    const char *rest = path + module_dirlen;
    if (*rest == '/')
        return rest;
    return *rest ? path : "/";
}

char *full_fname(const char *fn)
{
    static char *result;
    // The previous result is freed before `fn` is read, so `fn` must not point into it.
    free(result);
    result = nullptr;
    if (!fn)
        fn = "";

    const char *dir = "", *sep = "";
    if (*fn == '/') {
        fn = module_relative(fn);
    } else {
        // Shows the current directory from the module root: with curr_dir "/srv/mod/sub", a
        // module_dirlen of 8 and the name "f", the quoted part is "/sub/f". The smaller length
        // keeps the start inside curr_dir.
        unsigned int skip = module_dirlen <= curr_dir_len ? module_dirlen : curr_dir_len;
        dir = curr_dir + skip;
        const char *s = dir;
        while (*s == '/')
            s++;
        if (*s)
            sep = "/";
    }
    const char *m1 = "", *m2 = "", *m3 = "";
    if (module_id >= 0) {
        m1 = " (in ";
        m2 = curr_module_name ? curr_module_name : "";
        m3 = ")";
    }
    int len = snprintf(nullptr, 0, "\"%s%s%s\"%s%s%s", dir, sep, fn, m1, m2, m3);
    if (len < 0)
        len = 0;
    result = (char *)my_alloc(nullptr, len + 1, 1, "full_fname");
    snprintf(result, len + 1, "\"%s%s%s\"%s%s%s", dir, sep, fn, m1, m2, m3);
    return result;
}

int handle_partial_dir(const char *fname, int create)
{
    // Compares the pointer, not the text: only the partial_fname buffer itself qualifies, and an
    // equal string elsewhere counts as nothing to do, which is a success.
    if (fname != partial_fname)
        return 1;
    if (!create && opts.partial_dir && *opts.partial_dir == '/')
        return 1;
    const char *slash = strrchr(fname, '/');
    if (!slash)
        return 1;
    // Work on a copy of the directory part so partial_fname stays whole.
    char dir[PATHBUF_LEN];
    size_t len = slash - fname;
    memcpy(dir, fname, len);
    dir[len] = '\0';
    if (!len)
        return 1;

    if (create) {
        struct stat st;
        // lstat does not follow links, so a symlink to a directory counts as an obstacle and is
        // replaced by a real directory.
        bool exists = do_lstat(dir, &st) == 0;
        if (exists && !S_ISDIR(st.st_mode)) {
            if (do_unlink(dir) < 0)
                return 0;
            exists = false;
        }
        if (!exists && do_mkdir(dir, 0700) < 0)
            return 0;
    } else {
        // The result is ignored on purpose: a directory that still holds other partial files
        // cannot be removed and simply stays.
        do_rmdir(dir);
    }
    return 1;
}

// A relative partial directory is placed beside the file: "a/b/f" with ".p" gives "a/b/.p/f". An
// absolute one, such as "/tmp/p", takes only the base name and gives "/tmp/p/f".
char *partial_dir_fname(const char *fname)
{
    if (!opts.partial_dir)
        return nullptr;
    char *t = partial_fname;
    size_t room = sizeof partial_fname;
    const char *base = strrchr(fname, '/');
    if (base) {
        base++;
        if (*opts.partial_dir != '/') {
            size_t dirlen = base - fname;
            if (dirlen >= room)
                return nullptr;
            memcpy(t, fname, dirlen);
            t += dirlen;
            room -= dirlen;
        }
    } else {
        base = fname;
    }
    if (pathjoin(t, room, opts.partial_dir, base) >= room)
        return nullptr;
    if (daemon_filter_excludes) {
        // pathjoin puts a slash before the base name, so this search finds one. The directory is
        // tested first, then the whole name, and excluding either one rejects the name.
        char *slash = strrchr(partial_fname, '/');
        *slash = '\0';
        bool dir_excluded = daemon_filter_excludes(partial_fname, 1);
        *slash = '/';
        if (dir_excluded || daemon_filter_excludes(partial_fname, 0))
            return nullptr;
    }
    return partial_fname;
}

namespace {

// Wildcard expansion state: the path built so far, the same path without
// "./" elements for filter checks (in use once a "./" was seen), and the
// caller's output array.
struct glob_state {
    // The buffers can move when they grow, so the recursion passes offsets (ab_len, fb_len) and
    // not pointers into them.
    char *arg_buf;
    size_t absize;
    char *filt_buf;
    size_t fbsize;
    // Belongs to the caller; it is held here only while glob_expand runs, then handed back,
    // perhaps at a new address.
    char **argv;
    int argc;
    int maxargs;
} glob;

constexpr size_t GLOB_MIN_BUF = 1024;
constexpr int GLOB_MIN_ARGS = 100;

void ensure_room(char **buf, size_t *size, size_t need, const char *who)
{
    if (need <= *size)
        return;
    size_t n = *size * 2 > need ? *size * 2 : need;
    *buf = (char *)my_alloc(*buf, n, 1, who);
    *size = n;
}

void ensure_args(int need, const char *who)
{
    if (need <= glob.maxargs)
        return;
    int n = glob.maxargs * 2 > need ? glob.maxargs * 2 : need;
    glob.argv = (char **)my_alloc(glob.argv, n, sizeof(char *), who);
    glob.maxargs = n;
}

void glob_match(char *pattern, size_t ab_len, long fb_len);

// Appends `name` to the path; checks it when it came from a wildcard or a
// directory is needed; then recurses on the rest or records the result.
void call_glob_match(const char *name, size_t len, bool from_wildcard, char *rest, size_t ab_len, long fb_len)
{
    // The two extra bytes are for the slash that may follow and the terminator.
    ensure_room(&glob.arg_buf, &glob.absize, ab_len + len + 2, "glob_expand");
    memcpy(glob.arg_buf + ab_len, name, len);
    ab_len += len;
    glob.arg_buf[ab_len] = '\0';
    if (fb_len >= 0) {
        ensure_room(&glob.filt_buf, &glob.fbsize, fb_len + len + 2, "glob_expand");
        memcpy(glob.filt_buf + fb_len, name, len);
        fb_len += len;
        glob.filt_buf[fb_len] = '\0';
    }

    // A literal last element is recorded without a check, so a missing file still reaches the
    // caller. The test of `len` skips the empty element that a leading slash produces.
    if (from_wildcard || (rest && len)) {
        struct stat st;
        if (do_stat(glob.arg_buf, &st) != 0)
            return;
        // do_stat follows symlinks, so a link to a directory can be descended into.
        bool is_dir = S_ISDIR(st.st_mode);
        if (rest && !is_dir)
            return;
        if (daemon_filter_excludes && daemon_filter_excludes(fb_len >= 0 ? glob.filt_buf : glob.arg_buf, is_dir))
            return;
    }

    if (rest) {
        glob.arg_buf[ab_len++] = '/';
        glob.arg_buf[ab_len] = '\0';
        if (fb_len >= 0) {
            glob.filt_buf[fb_len++] = '/';
            glob.filt_buf[fb_len] = '\0';
        }
        glob_match(rest, ab_len, fb_len);
    } else {
        ensure_args(glob.argc + 2, "glob_match");
        // A copy is needed because the next match overwrites arg_buf from its own offset.
        glob.argv[glob.argc++] = my_strdup(glob.arg_buf, "glob_match");
        glob.argv[glob.argc] = nullptr;
    }
}

// Expands the first element of `pattern` in the directory built so far.
void glob_match(char *pattern, size_t ab_len, long fb_len)
{
    while (pattern[0] == '.' && pattern[1] == '/') {
        // The first "./" starts the filter copy from the path built so far. From here on "./" goes
        // into arg_buf alone, so "a/./b" is opened as written but filtered as "a/b".
        if (fb_len < 0) {
            fb_len = ab_len;
            ensure_room(&glob.filt_buf, &glob.fbsize, fb_len + 1, "glob_expand");
            memcpy(glob.filt_buf, glob.arg_buf, fb_len);
            glob.filt_buf[fb_len] = '\0';
        }
        ensure_room(&glob.arg_buf, &glob.absize, ab_len + 3, "glob_expand");
        glob.arg_buf[ab_len++] = '.';
        glob.arg_buf[ab_len++] = '/';
        glob.arg_buf[ab_len] = '\0';
        pattern += 2;
    }

    char *slash = strchr(pattern, '/');
    // The pattern is cut in place and mended at the end. Each sibling match reuses the same
    // `rest`, and glob_expand may hand out the whole string when nothing matched.
    if (slash)
        *slash = '\0';
    char *rest = slash ? slash + 1 : nullptr;
    if (strpbrk(pattern, "*?[")) {
        // A directory that cannot be opened just yields no matches. Matches are appended in the
        // order readdir delivers them, unsorted.
        DIR *d = opendir(ab_len ? glob.arg_buf : ".");
        if (d) {
            for (struct dirent *di; (di = readdir(d)) != nullptr;) {
                const char *name = di->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                if (!wildmatch(pattern, name))
                    continue;
                call_glob_match(name, strlen(name), true, rest, ab_len, fb_len);
            }
            closedir(d);
        }
    } else {
        call_glob_match(pattern, strlen(pattern), false, rest, ab_len, fb_len);
    }
    if (slash)
        *slash = '/';
}

} // namespace

int glob_expand(const char *arg, char ***argv_p, int *argc_p, int *maxargs_p)
{
    if (!arg) {
        free(glob.arg_buf);
        free(glob.filt_buf);
        // The argument array is not freed, since it belongs to the caller. Zeroed sizes let the
        // next call allocate afresh.
        memset(&glob, 0, sizeof glob);
        return -1;
    }

    char *s;
    if (opts.sanitize_paths) {
        // The empty root turns an absolute argument into a relative one, and depth 0 leaves no
        // "..": "/../a" becomes "a".
        s = sanitize_path(nullptr, arg, "", 0, SANITIZE_KEEP_DOTS);
    } else {
        s = my_strdup(arg, "glob_expand");
        clean_fname(s, CLEAN_KEEP_DOTS | CLEAN_KEEP_SLASH | CLEAN_COLLAPSE_DOTDOT);
    }

    if (glob.absize < GLOB_MIN_BUF)
        ensure_room(&glob.arg_buf, &glob.absize, GLOB_MIN_BUF, "glob_expand");
    glob.arg_buf[0] = '\0';
    glob.argv = *argv_p;
    glob.argc = *argc_p;
    glob.maxargs = *maxargs_p;
    if (glob.maxargs < GLOB_MIN_ARGS)
        ensure_args(GLOB_MIN_ARGS, "glob_expand");

    int save_argc = glob.argc;
    glob_match(s, 0, -1);
    int ret;
    // An unchanged count means nothing matched. The array then takes ownership of `s`, which is
    // why only the other branch frees it.
    if (glob.argc == save_argc) {
        ensure_args(glob.argc + 2, "glob_expand");
        glob.argv[glob.argc++] = s;
        glob.argv[glob.argc] = nullptr;
        ret = 0;
    } else {
        free(s);
        ret = 1;
    }
    *argv_p = glob.argv;
    *argc_p = glob.argc;
    *maxargs_p = glob.maxargs;
    return ret;
}

void glob_expand_module(char *base1, char *arg, char ***argv_p, int *argc_p, int *maxargs_p)
{
    if (!arg || !*arg)
        return;
    size_t base_len = strlen(base1);
    // Only the module name goes and the slash after it stays: "mod/a" becomes "/a".
    if (strncmp(arg, base1, base_len) == 0)
        arg += base_len;
    if (opts.protect_args > 0) {
        glob_expand(arg, argv_p, argc_p, maxargs_p);
        return;
    }

    // Several paths may arrive in one argument, each starting with the
    // module name after a blank: " mod/...".
    char *needle = (char *)my_alloc(nullptr, base_len + 3, 1, "glob_expand_module");
    needle[0] = ' ';
    memcpy(needle + 1, base1, base_len);
    needle[base_len + 1] = '/';
    needle[base_len + 2] = '\0';
    char *s = my_strdup(arg, "glob_expand_module");
    char *p = s;
    // For the module "mod", "/a mod/b" is cut at the blank; "/a" is expanded and `p` moves to
    // "/b". The search needs the blank, the name and the slash together, so other blanks remain
    // part of a path.
    for (char *q; (q = strstr(p, needle)) != nullptr; p = q + 1 + base_len) {
        *q = '\0';
        glob_expand(p, argv_p, argc_p, maxargs_p);
    }
    glob_expand(p, argv_p, argc_p, maxargs_p);
    free(s);
    free(needle);
}

// Compares depths as text, without looking at the disk. For a link at "a/b/l" the depth is 2, so
// "../../x" is accepted and "../../../x" is not.
int unsafe_symlink(const char *target, const char *linkpath)
{
    if (!target || !*target || *target == '/')
        return 1;

    // Depth of the link's directory below the top of the transfer.
    int depth = 0;
    const char *p = linkpath;
    for (;;) {
        while (*p == '/')
            p++;
        const char *slash = strchr(p, '/');
        if (!slash)
            break;
        size_t n = slash - p;
        // A ".." in the link's own path makes its depth uncertain, so counting restarts at 0, the
        // stricter assumption.
        if (n == 2 && p[0] == '.' && p[1] == '.')
            depth = 0;
        else if (!(n == 1 && p[0] == '.'))
            depth++;
        p = slash + 1;
    }
    if (strcmp(p, "..") == 0)
        depth = 0;

    p = target;
    for (;;) {
        while (*p == '/')
            p++;
        const char *slash = strchr(p, '/');
        if (!slash)
            break;
        size_t n = slash - p;
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            // Tested at each step, so a target that leaves the tree and comes back in is still
            // refused.
            if (--depth < 0)
                return 1;
        } else if (!(n == 1 && p[0] == '.')) {
            depth++;
        }
        p = slash + 1;
    }
    // The loop handles only elements followed by a slash, so a final ".." is counted here.
    if (strcmp(p, "..") == 0)
        depth--;
    return depth < 0;
}

// `fname` is cut and mended in place, so it must be writable, but it is whole again on return.
// With only "a" present, "a/b/c" fails with ENOENT, "a/b" is made, then "a/b/c", and the result is
// 2. Under a dry run the first mkdir reports success, so the result is 1 however many levels are
// missing.
int make_path(char *fname, int flags)
{
    char *start = fname;
    if (flags & MKPATH_SKIP_SLASH) {
        while (*start == '/')
            start++;
    }
    while (start[0] == '.' && start[1] == '/') {
        start += 2;
        while (*start == '/')
            start++;
    }

    // `end` is where the directory path stops: before the name, or before
    // any trailing slashes. The byte there is restored on return.
    char *end;
    if (flags & MKPATH_DROP_NAME) {
        end = strrchr(start, '/');
        if (!end)
            return 0;
    } else {
        end = start + strlen(start);
    }
    while (end > start && end[-1] == '/')
        end--;
    if (end == start)
        return 0;
    char saved = *end;
    *end = '\0';

    // Bottom-up: try the full path, then shorter prefixes until one exists
    // or can be made.
    int ret = 0;
    for (;;) {
        if (do_mkdir(start, ACCESSPERMS) == 0) {
            ret = 1;
            break;
        }
        // ENOENT means a parent is missing and a shorter prefix is worth trying. EEXIST ends the
        // search with nothing made yet, and any other error is final.
        if (errno != ENOENT) {
            ret = errno == EEXIST ? 0 : -1;
            break;
        }
        char *slash = strrchr(start, '/');
        // Cuts at the first of several slashes, so the shorter prefix has no trailing slash.
        while (slash && slash > start && slash[-1] == '/')
            slash--;
        if (!slash || slash == start) {
            ret = -1;
            break;
        }
        *slash = '\0';
    }

    // Put the cut slashes back one by one, creating each longer prefix.
    for (char *p = start + strlen(start); p < end; p += strlen(p)) {
        *p = '/';
        while (p[1] == '/')
            p++;
        // After a failure the loop goes on only to restore the remaining slashes.
        if (ret < 0)
            continue;
        // A failure turns the count into -(made + 1): two directories made and then an error give
        // -3.
        if (do_mkdir(start, ACCESSPERMS) == 0)
            ret++;
        else
            ret = -ret - 1;
    }
    *end = saved;
    return ret;
}

// The result points into `fn` and is not terminated at the suffix's end, so callers must use
// *len_ptr. Leading dots are not a suffix, and a name without one gives "" and length 0.
const char *find_filename_suffix(const char *fn, int fn_len, int *len_ptr)
{
    while (fn_len > 0 && *fn == '.') {
        fn++;
        fn_len--;
    }
    bool had_tilde = false;
    if (fn_len > 1 && fn[fn_len - 1] == '~') {
        fn_len--;
        had_tilde = true;
    }
    *len_ptr = 0;
    const char *suf = "";
    const char *end = fn + fn_len;
    const char *s = end;
    while (end - fn > 1) {
        while (s > fn && *--s != '.') {
        }
        if (s == fn)
            break;
        int clen = end - s;
        // Backup endings are stepped over to reach the real suffix. For "f.c.~1~" the last tilde
        // is already gone, ".~1" is recognised here, and the result is ".c".
        bool backup = (clen == 4 && (memcmp(s, ".bak", 4) == 0 || memcmp(s, ".old", 4) == 0))
                      || (clen == 5 && memcmp(s, ".orig", 5) == 0)
                      || (had_tilde && clen > 2 && s[1] == '~' && isdigit((uchar)s[2]));
        if (backup) {
            end = s;
            continue;
        }
        suf = s;
        *len_ptr = clen;
        if (clen == 1)
            return suf;
        // An all-digit suffix is remembered while an earlier one is looked for: "libc.so.6" gives
        // ".so", but "foo.1" gives ".1".
        for (const char *d = s + 1; d < end; d++) {
            if (!isdigit((uchar)*d))
                return suf;
        }
        end = s;
    }
    return suf;
}

// Changes ASCII letters only, in place and regardless of the locale; other bytes stay as they are.
char *strlower(char *s)
{
    for (char *p = s; *p; p++) {
        if (*p >= 'A' && *p <= 'Z')
            *p += 'a' - 'A';
    }
    return s;
}

// Local time in a static buffer that the next call overwrites; a time that cannot be converted
// gives an empty string.
char *timestring(time_t t)
{
    static char buf[200];
    const struct tm *tm = localtime(&t);
    if (!tm || strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", tm) == 0)
        buf[0] = '\0';
    char *nl = strchr(buf, '\n');
    if (nl)
        *nl = '\0';
    return buf;
}
