// Fixture library of the end-to-end tests; see e2e.h.
#include "support/e2e.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace e2e {

namespace {

// Takes the reason from errno, so call it straight after the call that failed, before anything
// else can change errno.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + strerror(errno));
}

// Milliseconds on the monotonic clock, so that setting the system's time cannot stretch or cut a
// deadline. 2 s and 500000000 ns give 2500. The value has meaning only as a difference from
// another one.
long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Whether the child has ended, leaving it unreaped.
bool exited(pid_t pid)
{
    // With WNOHANG, waitid also returns 0 when the child is still running; si_pid then stays 0,
    // which is why it is compared with pid.
    siginfo_t info{};
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Close-on-exec keeps commands started later from holding these pipe ends open, which would delay
// end of file for the other side. Non-blocking mode is what lets drain() read until nothing is
// left without getting stuck.
void set_cloexec_nonblock(int fd)
{
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is available on `fd` into `out`; closes it and sets it to -1 at EOF.
void drain(int &fd, std::string &out)
{
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, n);
            continue;
        }
        // Nothing more for now: the descriptor stays open and the caller tries again on its next
        // round. Any other error is handled below like end of file.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        close(fd);
        fd = -1;
        return;
    }
}

// Uses lstat, so a symlink is unlinked itself and the tree it points to is left alone. Failures
// are ignored, as the destructor of temp_dir relies on this not throwing an error for them.
void remove_tree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // A test may have left a directory without read, write or search permission; its owner
        // needs all three to list and empty it.
        chmod(path.c_str(), 0700);
        if (DIR *d = opendir(path.c_str())) {
            while (struct dirent *de = readdir(d)) {
                if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
                    remove_tree(path + "/" + de->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Gives the whole tree to one user and group. lstat and lchown act on a symlink itself, so nothing
// outside the tree changes owner through a link. Entries that cannot be read are passed over.
void chown_tree(const std::string &path, uid_t uid, gid_t gid)
{
    struct stat st;
    if (lstat(path.c_str(), &st) < 0)
        return;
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

// Records `rel` and, for a directory, everything below it. Keys are relative to the root so that
// two trees in different places can be compared: the root is ".", and its descendants are "a" and
// "a/b", without a leading "./".
void snapshot_into(tree &t, const std::string &root, const std::string &rel)
{
    std::string path = rel == "." ? root : root + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) < 0)
        return;
    entry_info e;
    e.mode = st.st_mode;
    // A directory's st_size depends on the file system and its history, not just on the entries,
    // so it is recorded as 0 to keep equal trees equal.
    e.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    e.mtime = st.st_mtime;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    if (S_ISREG(st.st_mode))
        e.content = read_file(path);
    else if (S_ISLNK(st.st_mode)) {
        // readlink adds no terminating null, so the target is taken by the length it returned.
        char buf[4096];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf);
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
                // The root's children take their bare names; deeper entries are joined to the
                // parent's key.
                snapshot_into(t, root, rel == "." ? de->d_name : rel + "/" + de->d_name);
            }
            closedir(d);
        }
    }
}

} // namespace

void set_wait_status(run_result &res, int status)
{
    // After a timeout the status describes the SIGKILL sent by run(), not something the command
    // did, so the exit code and signal keep their initial values.
    if (res.timed_out)
        return;
    if (WIFEXITED(status))
        res.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        res.term_signal = WTERMSIG(status);
}

// Runs a command to its end with its three standard streams on pipes. One loop feeds stdin and
// collects both outputs together, since a command blocked on a full pipe would never finish if the
// streams were served one after another. It throws if a pipe or the fork fails; a command that
// cannot be started shows up as exit code 127.
run_result run(const std::vector<std::string> &argv, const run_opts &opts)
{
    run_result res;
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) || pipe(err_pipe) || pipe(in_pipe))
        fail("pipe");
    // Writing to a command that has closed its stdin must return EPIPE, handled in the loop below,
    // instead of killing the test process. The setting stays in force after run() returns.
    signal(SIGPIPE, SIG_IGN);

    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // A process group of its own lets the kill at the end reach the command's descendants as
        // well.
        setpgid(0, 0);
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must drop its copy of the stdin pipe's write end, or it would never see end of
        // file on its own input.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        // An ignored signal stays ignored across exec, so the command would otherwise inherit the
        // parent's setting.
        signal(SIGPIPE, SIG_DFL);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
            _exit(127);
        // Removals come first, so a name given in both lists ends up set. Both come before execvp,
        // which therefore searches the PATH the test asked for.
        for (const auto &name : opts.unset_env)
            unsetenv(name.c_str());
        for (const auto &[name, value] : opts.env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and buffered output copied from the parent by fork.
        _exit(127);
    }
    // Also set here, so the group exists before we might signal it.
    setpgid(pid, pid);

    // The parent's copies of the child's ends must go: while a write end is open here, the output
    // pipes never reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int out_fd = out_pipe[0], err_fd = err_pipe[0], in_fd = in_pipe[1];
    set_cloexec_nonblock(out_fd);
    set_cloexec_nonblock(err_fd);
    set_cloexec_nonblock(in_fd);
    size_t in_pos = 0;
    // With nothing to send, the command sees end of file on stdin at once.
    if (opts.stdin_data.empty()) {
        close(in_fd);
        in_fd = -1;
    }

    long long deadline = now_ms() + opts.timeout_sec * 1000LL;
    long long exited_at = -1;
    int status = 0;
    bool ended = false;

    // Normally ends when both outputs have reached end of file and the command has exited; neither
    // implies the other, as a command may close its outputs early or leave them to a descendant.
    while (out_fd >= 0 || err_fd >= 0 || !ended) {
        long long now = now_ms();
        if (now >= deadline) {
            res.timed_out = true;
            break;
        }
        // Descendants may keep the pipes open after the command itself has
        // ended; give them a moment, then stop waiting.
        if (ended && now - exited_at > 2000)
            break;

        struct pollfd pfds[3];
        int n = 0;
        if (out_fd >= 0)
            pfds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0)
            pfds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0)
            pfds[n++] = {in_fd, POLLOUT, 0};
        // The command's exit does not wake poll, so the wait is capped at 50 ms to notice it soon.
        // The result is not needed: the descriptors are non-blocking, and each open one is simply
        // tried below.
        poll(pfds, n, 50);

        if (out_fd >= 0)
            drain(out_fd, res.out);
        if (err_fd >= 0)
            drain(err_fd, res.err);
        if (in_fd >= 0) {
            // A pipe may take only part of the data; in_pos keeps the place where the next round
            // goes on.
            ssize_t w = write(in_fd, opts.stdin_data.data() + in_pos, opts.stdin_data.size() - in_pos);
            if (w > 0)
                in_pos += w;
            // Closing after the last byte is what tells the command its input is complete. An
            // error such as EPIPE also closes it, since the rest can no longer be delivered.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_pos == opts.stdin_data.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        // Seen ended but not reaped: its id stays taken, so the group kill
        // below cannot reach a later process that was given the same id.
        if (!ended && exited(pid)) {
            ended = true;
            exited_at = now_ms();
        }
    }

    // Stop everything the command started, finished or not, then reap it.
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    for (int fd : {out_fd, err_fd, in_fd}) {
        if (fd >= 0)
            close(fd);
    }

    // The loop is left without a timeout only once the command has ended, and a later SIGKILL does
    // not alter the status of an ended process. So the status read here is the command's own
    // unless timed_out is set.
    set_wait_status(res, status);
    return res;
}

run_result run_tovel(const std::vector<std::string> &args, const run_opts &opts)
{
    std::vector<std::string> argv{tovel_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
}

run_result run_tovel(const std::vector<std::string> &args, int timeout_sec)
{
    run_opts opts;
    opts.timeout_sec = timeout_sec;
    return run_tovel(args, opts);
}

// Runs as an ordinary user even when the suite runs as root, for cases where root's rights would
// hide a permission error. Without root it is a plain run_tovel(). With root it changes the owner
// of everything under `root`, including what the test put there before the call.
run_result run_tovel_unprivileged(const std::string &root, const std::vector<std::string> &args)
{
    if (geteuid() != 0)
        return run_tovel(args);
    constexpr uid_t NOBODY = 65534;
    // The build tree may sit below a directory only root can enter: the
    // ordinary user runs copies of the binary and the stand-in remote shell
    // placed in the test's own tree.
    const std::string bin = root + "/tovel-bin", rsh = root + "/fake-rsh";
    write_file(bin, read_file(tovel_bin()), 0755);
    write_file(rsh, read_file(test_rsh()), 0755);
    // Must follow the two copies, so that they too belong to the user who runs them.
    chown_tree(root, NOBODY, NOBODY);
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     bin};
    // Only an argument equal to one of the two paths is replaced, which fits sync_args(), where
    // each is an argument by itself. A path inside a longer argument stays as it is.
    for (const std::string &a : args)
        argv.push_back(a == tovel_bin() ? bin : a == test_rsh() ? rsh : a);
    return run(argv);
}

// Starts the program and returns at once, for tests that act while it runs. Output goes to files,
// so nobody has to empty a pipe meanwhile. The caller must wait for the returned id; a failed fork
// is returned as -1.
pid_t spawn_tovel(const std::vector<std::string> &args, const std::string &out_file,
                  const std::string &err_file)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(tovel_bin()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = open("/dev/null", O_RDONLY);
        dup2(n, 0);
        dup2(o, 1);
        dup2(e, 2);
        setpgid(0, 0);
        execv(tovel_bin(), argv.data());
        _exit(127);
    }
    return pid;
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

// Builds the arguments for one copy over the chosen transport. At most one side gets the
// "localhost:" prefix: for /a and /b, a push gives "/a localhost:/b", a pull "localhost:/a /b",
// and a local copy leaves both bare. The remote shell and program path are added only when a side
// is remote.
std::vector<std::string> sync_args(transport t, const std::vector<std::string> &opts,
                                   const std::string &src, const std::string &dest)
{
    std::vector<std::string> a = opts;
    if (t != transport::local) {
        a.push_back("-e");
        a.push_back(test_rsh());
        a.push_back("--tovel-path");
        a.push_back(tovel_bin());
    }
    a.push_back(t == transport::pull ? "localhost:" + src : src);
    a.push_back(t == transport::push ? "localhost:" + dest : dest);
    return a;
}

temp_dir::temp_dir()
{
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be made directly under "/".
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovel-e2e-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
    // template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        fail("mkdtemp");
    path_ = buf.data();
}

temp_dir::~temp_dir()
{
    remove_tree(path_);
}

// Creates or overwrites the file and throws on failure to open or write. The loop is needed
// because write may take fewer bytes than it was given.
void write_file(const std::string &path, const std::string &contents, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        fail("open " + path);
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0)
            fail("write " + path);
        done += n;
    }
    close(fd);
    // The mode given to open is reduced by the umask and ignored for a file that already exists.
    // With umask 022, 0666 would become 0644; chmod sets it exactly.
    chmod(path.c_str(), mode);
}

// Returns an empty string for a file that cannot be opened, the same as for an empty one; use
// exists() where the difference matters.
std::string read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(fd);
    return out;
}

// Looks at the entry itself, so a symlink whose target is missing still exists.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void make_tree(const std::string &root, const std::vector<entry> &entries)
{
    mkdir(root.c_str(), 0755);
    for (const entry &e : entries) {
        std::string full = root + "/" + e.path;
        // Parents first, so entries may come in any order.
        size_t slash = full.rfind('/');
        make_dirs(full.substr(0, slash));
        switch (e.type) {
        case ENT_FILE:
            write_file(full, e.contents, e.mode);
            break;
        case ENT_DIR:
            // The directory may already be there as the parent of an earlier entry: "a/b" listed
            // before "a" creates "a" first. That is accepted, and chmod then gives it the mode its
            // own entry asks for.
            if (mkdir(full.c_str(), e.mode) != 0 && errno != EEXIST)
                fail("mkdir " + full);
            chmod(full.c_str(), e.mode);
            break;
        case ENT_SYMLINK:
            // The contents are the link's target, stored as written; the target need not exist.
            if (symlink(e.contents.c_str(), full.c_str()) != 0)
                fail("symlink " + full);
            break;
        }
    }
}

// Creates each level of the path in turn: "/a/b" makes "/a", then "/a/b" when find returns npos
// and substr takes the whole string. Results are ignored because the upper levels usually exist; a
// real failure appears when the caller uses the directory.
void make_dirs(const std::string &path, mode_t mode)
{
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        mkdir(path.substr(0, pos).c_str(), mode);
    }
}

// Returns the path so that the call can stand where the script's name is needed.
std::string write_script(const std::string &path, const std::string &body)
{
    write_file(path, "#!/bin/sh\n" + body, 0755);
    return path;
}

// A xorshift generator: the same seed gives the same bytes in every run, and a shorter result is
// the start of a longer one. The + 1 matters for seed 0, as a zero state would yield zeros
// forever; with it the state goes from 1 to 0x40822041, and the first byte is 0x40.
std::string random_bytes(size_t size, uint32_t seed)
{
    std::string s(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = (char)(x >> 24);
    }
    return s;
}

// Sets access and modification time to a whole second, on a symlink itself rather than its target.
void set_mtime(const std::string &path, time_t t)
{
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// 0 stands for an entry that could not be examined, so check for it before comparing two results.
ino_t inode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

tree snapshot(const std::string &root)
{
    tree t;
    snapshot_into(t, root, ".");
    return t;
}

// Compares two snapshots and returns one line for each difference found, or an empty string when
// they match under the options. Content, size and device number are compared whatever the options
// say. A missing entry or a different type is reported alone, since comparing the rest would add
// only noise.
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
            continue;
        }
        bool is_link = S_ISLNK(w.mode), is_dir = S_ISDIR(w.mode);
        // The mask keeps the permission bits with setuid, setgid and sticky: 0100644 gives 0644.
        // Symlink modes are left out, as Linux does not let them be chosen.
        if (opts.perms && !is_link && (w.mode & 07777) != (g.mode & 07777)) {
            snprintf(buf, sizeof buf, "mode differs: %s %o != %o\n", name.c_str(),
                     (unsigned)(w.mode & 07777), (unsigned)(g.mode & 07777));
            out += buf;
        }
        // For a symlink the content is its target, so a link pointing elsewhere is reported here.
        if (w.content != g.content || w.size != g.size)
            out += "content differs: " + name + "\n";
        if (w.rdev != g.rdev)
            out += "device differs: " + name + "\n";
        if (opts.owners && (w.uid != g.uid || w.gid != g.gid)) {
            snprintf(buf, sizeof buf, "owner differs: %s %u:%u != %u:%u\n", name.c_str(),
                     (unsigned)w.uid, (unsigned)w.gid, (unsigned)g.uid, (unsigned)g.gid);
            out += buf;
        }
        // A directory's time changes whenever an entry is added or removed, so it is compared only
        // if both times and dir_times are set.
        bool check_time = opts.times && !is_link && (!is_dir || opts.dir_times);
        if (check_time && w.mtime != g.mtime) {
            snprintf(buf, sizeof buf, "mtime differs: %s %lld != %lld\n", name.c_str(),
                     (long long)w.mtime, (long long)g.mtime);
            out += buf;
        }
    }
    // The first loop walks only the wanted names; this one finds what exists in the result alone.
    for (const auto &kv : got)
        if (!want.count(kv.first))
            out += "extra: " + kv.first + "\n";
    return out;
}

// Compares names, types, contents and permissions of what lies below two directories. The "."
// entries are erased so that the two top directories may differ.
std::string tree_diff(const std::string &a, const std::string &b)
{
    tree ta = snapshot(a), tb = snapshot(b);
    ta.erase(".");
    tb.erase(".");
    return diff_trees(ta, tb, {.times = false, .dir_times = false, .perms = true, .owners = false});
}

bool unbuilt(const run_result &r)
{
    return r.err.find("is not available in this build yet") != std::string::npos;
}

std::string describe(const run_result &r)
{
    std::string s = "exit=" + std::to_string(r.exit_code);
    if (r.term_signal)
        s += " signal=" + std::to_string(r.term_signal);
    if (r.timed_out)
        s += " TIMED OUT";
    return s + "\n--- stdout ---\n" + r.out + "--- stderr ---\n" + r.err;
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reports. The
// socket is closed again, so the number is not reserved for the caller. Returns -1 on failure.
int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// Fills in a loopback or wildcard address and returns the length that bind or connect needs with
// it. Any family but AF_INET6 is treated as IPv4.
socklen_t inet_address(sockaddr_storage &out, int family, int port, bool wildcard)
{
    out = {};
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        a->sin6_addr = wildcard ? in6addr_any : in6addr_loopback;
        return sizeof *a;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons((uint16_t)port);
    a->sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
    return sizeof *a;
}

// Returns a connected socket that the caller must close, or -1 if nothing accepts there.
int connect_loopback(int port, int family)
{
    int s = socket(family, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    sockaddr_storage a;
    socklen_t len = inet_address(a, family, port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Makes a real connection and drops it, so the daemon under test sees one more client for each
// successful probe.
bool port_open(int port, int family)
{
    int s = connect_loopback(port, family);
    if (s < 0)
        return false;
    close(s);
    return true;
}

// Stops any earlier daemon, then starts one on a fresh port and returns true once that port
// accepts a connection. `dir` must exist, as the configuration and the output file are written
// before and after the fork.
bool daemon_proc::start(const std::string &dir, const std::string &conf_text, const daemon_opts &opts)
{
    stop();
    dir_ = dir;
    write_file(conf(), conf_text);
    port_ = free_port();
    if (port_ < 0)
        return false;
    std::vector<std::string> args = {tovel_bin(), "--daemon", "--no-detach", "--port=" + std::to_string(port_),
                                     "--config=" + conf()};
    args.insert(args.end(), opts.args.begin(), opts.args.end());
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out = dir_ + "/daemon.out";

    pid_ = fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        setpgid(0, 0);
        int n = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (n >= 0)
            dup2(n, 0);
        if (o >= 0) {
            dup2(o, 1);
            dup2(o, 2);
        }
        for (const auto &[name, value] : opts.env)
            setenv(name.c_str(), value.c_str(), 1);
        execv(tovel_bin(), argv.data());
        _exit(127);
    }
    // Set on both sides so that the group exists whichever runs first.
    setpgid(pid_, pid_);
    // Up to 100 probes with 50 ms between them, about 5 s in all.
    for (int i = 0; i < 100; i++) {
        if (port_open(port_, opts.family))
            return true;
        int status;
        // The daemon ended before it listened. waitpid has reaped it, so its id is forgotten at
        // once, and stop() cannot signal a process that gets the same id later.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        usleep(50 * 1000);
    }
    // On failure here pid_ stays set, so a later stop() still ends the process.
    return port_open(port_, opts.family);
}

void daemon_proc::stop()
{
    // More than a shortcut: with pid_ at 0 the kill below would signal the test's own process
    // group, and with -1 it would signal process 1. It also makes a second call harmless.
    if (pid_ <= 0)
        return;
    kill(-pid_, SIGTERM);
    // Allows about 3 s (60 waits of 50 ms) for an orderly end before the group is killed.
    for (int i = 0; i < 60 && !exited(pid_); i++)
        usleep(50 * 1000);
    // Also ends connection processes that outlived the daemon; the daemon
    // is reaped only after, so that its group id is still its own.
    kill(-pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string daemon_proc::output() const
{
    return "--- daemon output ---\n" + read_file(dir_ + "/daemon.out");
}

// Runs the program against this daemon's port. The time limit is set to 30 s whatever the caller
// put in `opts`; its other fields are passed on.
run_result daemon_proc::client(std::vector<std::string> args, run_opts opts) const
{
    args.insert(args.begin(), "--port=" + std::to_string(port_));
    opts.timeout_sec = 30;
    return run_tovel(args, opts);
}

} // namespace e2e
