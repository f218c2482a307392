// Helpers of the synchronisation tests: trees with chosen times, transports,
// tree snapshots and their comparison.
#include "support/sync_fixture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tst {

// Each pass ends the prefix at the next slash and creates it, parents before children: for
// "/tmp/x" it makes "/tmp", then finds no further slash, so substr takes the whole path and the
// loop ends. The results of mkdir are ignored, which lets prefixes that already exist pass.
void make_dirs(const std::string &path, mode_t mode)
{
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        mkdir(path.substr(0, pos).c_str(), mode);
    }
}


std::string random_bytes(size_t size, uint32_t seed)
{
    std::string s(size, '\0');
    // The + 1 makes seed 0 start from 1; a state of zero would stay zero through the shifts and
    // xors below and yield only zero bytes.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = (char)(x >> 24);
    }
    return s;
}


void set_mtime(const std::string &path, time_t t)
{
    // Access and modification time both become `t` with zero nanoseconds. AT_SYMLINK_NOFOLLOW
    // stamps a symbolic link itself, not its target.
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}


ino_t inode_of(const std::string &path)
{
    struct stat st;
    // A link gives its own inode, not its target's. A failed lstat gives 0, so two missing paths
    // compare equal.
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The result borrows the strings of `args`, which must stay alive and unchanged until the exec.
// The closing null pointer is what execv needs to find the end.
static std::vector<char *> make_argv(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    argv.push_back((char *)TOVEL_BIN);
    for (const auto &a : args)
        argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    return argv;
}

// Returns without waiting, so the caller has to reap the child; the result is -1 when fork fails.
pid_t spawn_tovel(const std::vector<std::string> &args, const std::string &out_file,
                  const std::string &err_file)
{
    std::vector<char *> argv = make_argv(args);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = open("/dev/null", O_RDONLY);
        dup2(n, 0);
        dup2(o, 1);
        dup2(e, 2);
        // The group id becomes the child's pid, so a signal sent to -pid also reaches the helpers
        // it starts.
        setpgid(0, 0);
        execv(TOVEL_BIN, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process, which would otherwise run or be flushed twice.
        _exit(127);
    }
    return pid;
}

run_result run_tovel(const std::vector<std::string> &args, int timeout_s)
{
    e2e::run_opts opts;
    opts.timeout_sec = timeout_s;
    return e2e::run_tovel(args, opts);
}

static void chown_tree(const std::string &path, uid_t uid, gid_t gid)
{
    struct stat st;
    if (lstat(path.c_str(), &st) < 0)
        return;
    // lchown, like the lstat above, acts on a link itself, so nothing outside the tree changes
    // owner through a link.
    lchown(path.c_str(), uid, gid);
    if (!S_ISDIR(st.st_mode))
        return;
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *de = readdir(d)) {
            if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
                chown_tree(path + "/" + de->d_name, uid, gid);
        }
        closedir(d);
    }
}

run_result run_tovel_unprivileged(const std::string &root, const std::vector<std::string> &args)
{
    if (geteuid() != 0)
        return run_tovel(args);
    constexpr uid_t NOBODY = 65534;
    // The build tree may sit below a directory only root can enter: the
    // ordinary user runs copies of the binary and the stand-in remote shell
    // placed in the test's own tree.
    const std::string bin = root + "/tovel-bin", rsh = root + "/fake-rsh";
    write_file(bin, read_file(TOVEL_BIN), 0755);
    write_file(rsh, read_file(TOVEL_TEST_RSH), 0755);
    // Must follow the two writes, so that the copies change owner too. They stay in `root`
    // afterwards, where a snapshot of it would list them.
    chown_tree(root, NOBODY, NOBODY);
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     bin};
    // Only arguments exactly equal to one of the two paths are redirected to the copies, which
    // fits sync_args, where each is an argument of its own.
    for (const std::string &a : args)
        argv.push_back(a == TOVEL_BIN ? bin : a == TOVEL_TEST_RSH ? rsh : a);
    e2e::run_opts opts;
    opts.timeout_sec = 120;
    return e2e::run(argv, opts);
}

const char *transport_name(transport t)
{
    switch (t) {
    case transport::local:
        return "local";
    case transport::push:
        return "push";
    case transport::pull:
        return "pull";
    }
    return "?";
}

std::vector<std::string> sync_args(transport t, const std::vector<std::string> &opts,
                                   const std::string &src, const std::string &dest)
{
    // With `opts` {"-a"}, a push gives: -a -e RSH --tovel-path BIN src localhost:dest. A pull puts
    // the prefix on `src` instead, and a local copy has neither prefix nor shell options.
    std::vector<std::string> a = opts;
    if (t != transport::local) {
        a.push_back("-e");
        a.push_back(TOVEL_TEST_RSH);
        a.push_back("--tovel-path");
        a.push_back(TOVEL_BIN);
    }
    a.push_back(t == transport::pull ? "localhost:" + src : src);
    a.push_back(t == transport::push ? "localhost:" + dest : dest);
    return a;
}

// Records one entry under its path relative to `root`, then recurses into directories, giving keys
// such as ".", "a" and "a/b". An entry that lstat cannot read is left out.
static void snapshot_into(tree &t, const std::string &root, const std::string &rel)
{
    std::string path = rel == "." ? root : root + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) < 0)
        return;
    entry_info e;
    e.mode = st.st_mode;
    // A directory's own size depends on the file system and its history, so it is stored as 0 to
    // keep equal trees equal.
    e.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    e.mtime = st.st_mtime;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    if (S_ISREG(st.st_mode))
        e.content = read_file(path);
    else if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf);
        // readlink adds no terminating null, so the length has to come from `n`.
        if (n > 0)
            e.content.assign(buf, n);
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        e.rdev = st.st_rdev;
    t[rel] = e;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = opendir(path.c_str())) {
            while (struct dirent *de = readdir(d)) {
                if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
                    continue;
                snapshot_into(t, root, rel == "." ? de->d_name : rel + "/" + de->d_name);
            }
            closedir(d);
        }
    }
}

tree snapshot(const std::string &root)
{
    tree t;
    snapshot_into(t, root, ".");
    return t;
}

// The first pass looks up each wanted entry in `got`; the second finds names that only `got` has.
// The roots are compared as well, under ".".
std::string diff_trees(const tree &want, const tree &got, compare_opts opts)
{
    std::string out;
    char buf[256];
    for (const auto &[name, w] : want) {
        auto it = got.find(name);
        if (it == got.end()) {
            out += "missing: " + name + "\n";
            continue;
        }
        const entry_info &g = it->second;
        if ((w.mode & S_IFMT) != (g.mode & S_IFMT)) {
            out += "type differs: " + name + "\n";
            // With different types the remaining comparisons would only add noise, so one line is
            // enough.
            continue;
        }
        bool is_link = S_ISLNK(w.mode), is_dir = S_ISDIR(w.mode);
        if (opts.perms && !is_link && (w.mode & 07777) != (g.mode & 07777)) {
            snprintf(buf, sizeof buf, "mode differs: %s %o != %o\n", name.c_str(),
                     (unsigned)(w.mode & 07777), (unsigned)(g.mode & 07777));
            out += buf;
        }
        if (w.content != g.content || w.size != g.size)
            out += "content differs: " + name + "\n";
        if (w.rdev != g.rdev)
            out += "device differs: " + name + "\n";
        if (opts.owners && (w.uid != g.uid || w.gid != g.gid)) {
            snprintf(buf, sizeof buf, "owner differs: %s %u:%u != %u:%u\n", name.c_str(),
                     (unsigned)w.uid, (unsigned)w.gid, (unsigned)g.uid, (unsigned)g.gid);
            out += buf;
        }
        // Link times are never compared. With `times` set and `dir_times` cleared, files are still
        // checked but directories are not; with `times` cleared, `dir_times` has no effect.
        bool check_time = opts.times && !is_link && (!is_dir || opts.dir_times);
        if (check_time && w.mtime != g.mtime) {
            snprintf(buf, sizeof buf, "mtime differs: %s %lld != %lld\n", name.c_str(),
                     (long long)w.mtime, (long long)g.mtime);
            out += buf;
        }
    }
    for (const auto &kv : got)
        if (!want.count(kv.first))
            out += "extra: " + kv.first + "\n";
    return out;
}

}  // namespace tst
