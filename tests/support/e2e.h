// Fixture library of the end-to-end tests: temporary directories, small file
// trees (with chosen times), running the program with a time-out while
// capturing its output, the three ways of reaching the far side, and tree
// snapshots with their comparison. Every process a test runs lives in its own
// process group, which is killed when the command ends or times out, so
// nothing outlives it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace e2e {

// The program under test and the stand-in remote shell.
inline const char *tovel_bin() { return TOVEL_BIN; }
inline const char *test_rsh() { return TOVEL_TEST_RSH; }

struct run_result {
    int exit_code = -1;    // -1 when the process did not exit normally
    int term_signal = 0;   // the signal that ended it, if any
    bool timed_out = false;
    std::string out, err;
};

struct run_opts {
    std::string cwd;                                      // empty: the current directory
    std::vector<std::pair<std::string, std::string>> env; // added to (or replacing in) the environment
    std::vector<std::string> unset_env;
    std::string stdin_data;                               // written to the command's stdin, then closed
    int timeout_sec = 120;
};

// Runs argv[0] (searched in PATH) with the arguments that follow it.
run_result run(const std::vector<std::string> &argv, const run_opts &opts = {});
// Fills exit_code or term_signal from a wait status (unless the run timed out).
void set_wait_status(run_result &res, int status);
// Runs the program under test with `args`.
run_result run_tovel(const std::vector<std::string> &args, const run_opts &opts = {});
// The same with only the time-out changed.
run_result run_tovel(const std::vector<std::string> &args, int timeout_sec);

// Runs the binary as an ordinary user: as root, the tree under `root` is
// given to "nobody" and the binary runs with that user's ids, so that
// permission checks apply.
run_result run_tovel_unprivileged(const std::string &root, const std::vector<std::string> &args);

// Starts the binary without waiting, in its own process group; output goes
// to the given files.
pid_t spawn_tovel(const std::vector<std::string> &args, const std::string &out_file,
                  const std::string &err_file);

// How a test reaches the far side: a local copy, or push and pull over the
// stand-in remote shell.
enum class transport { local, push, pull };
const char *transport_name(transport t);
// Arguments copying directory `src` into `dest` (both absolute) with `opts`.
std::vector<std::string> sync_args(transport t, const std::vector<std::string> &opts,
                                   const std::string &src, const std::string &dest);

// A directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// One entry of a tree to build: a file with its contents, a directory, or a
// symbolic link whose target is `contents`.
enum entry_type { ENT_FILE, ENT_DIR, ENT_SYMLINK };
struct entry {
    std::string path;
    std::string contents;
    entry_type type = ENT_FILE;
    mode_t mode = 0644;
};

void make_tree(const std::string &root, const std::vector<entry> &entries);
// Creates `path` and its missing parents.
void make_dirs(const std::string &path, mode_t mode = 0755);
void write_file(const std::string &path, const std::string &contents, mode_t mode = 0644);
std::string read_file(const std::string &path);
bool exists(const std::string &path);
// Writes an executable shell script and returns its path.
std::string write_script(const std::string &path, const std::string &body);
// `size` pseudo-random bytes from `seed`, the same for the same seed.
std::string random_bytes(size_t size, uint32_t seed);
void set_mtime(const std::string &path, time_t t);
ino_t inode_of(const std::string &path);

// One entry of a tree, as the comparison sees it.
struct entry_info {
    mode_t mode = 0;       // type and permission bits
    int64_t size = 0;
    int64_t mtime = 0;     // seconds
    std::string content;   // file contents, or symlink target
    dev_t rdev = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
using tree = std::map<std::string, entry_info>;

// Snapshot of everything below `root` (the root itself as ".").
tree snapshot(const std::string &root);

struct compare_opts {
    bool times = true;
    bool dir_times = true;
    bool perms = true;
    bool owners = true;
};
// Differences between two snapshots, one line each; empty when they match.
std::string diff_trees(const tree &want, const tree &got, compare_opts opts = {});

// Differences between the contents of two directories (type, permission
// bits, contents, link targets, devices; not the roots themselves, times or
// owners), one line each; empty when they match.
std::string tree_diff(const std::string &a, const std::string &b);

// True when the run stopped at a part of the program that is not built yet
// (it says so on stderr); what lies beyond cannot be checked then.
bool unbuilt(const run_result &r);

// A readable summary of a result for assertion messages.
std::string describe(const run_result &r);

// A TCP port on 127.0.0.1 that nothing listens on right now (-1 if none).
int free_port();
// Fills `out` with the loopback address of `family` (AF_INET or AF_INET6) at
// `port`, or with its wildcard address; returns the address's length.
socklen_t inet_address(sockaddr_storage &out, int family, int port, bool wildcard = false);
// A socket connected to the loopback address of `family` (AF_INET:
// 127.0.0.1, AF_INET6: ::1) at `port`, or -1.
int connect_loopback(int port, int family = AF_INET);
// True when something accepts connections there.
bool port_open(int port, int family = AF_INET);

// How a test daemon is started besides its configuration.
struct daemon_opts {
    std::vector<std::string> args;                        // more daemon options ("-6", "--address=::1")
    int family = AF_INET;                                 // the loopback family it must accept on
    std::vector<std::pair<std::string, std::string>> env; // added to its environment
};

// `tovel --daemon --no-detach` on a free port, in its own process group.
// The whole group is stopped on destruction: SIGTERM, then SIGKILL when the
// daemon has not ended within a few seconds.
class daemon_proc {
public:
    daemon_proc() = default;
    ~daemon_proc() { stop(); }
    daemon_proc(const daemon_proc &) = delete;
    daemon_proc &operator=(const daemon_proc &) = delete;

    // Writes `conf_text` to `dir`/toveld.conf and starts the daemon with it
    // (stopping one started before); true once it accepts connections. Its
    // stdout and stderr go to `dir`/daemon.out, which output() returns.
    bool start(const std::string &dir, const std::string &conf_text, const daemon_opts &opts = {});
    void stop();

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string conf() const { return dir_ + "/toveld.conf"; }
    // What the daemon has written so far, for assertion messages.
    std::string output() const;

    // Runs the client with --port=port() before `args` and a 30 s time-out.
    run_result client(std::vector<std::string> args, run_opts opts = {}) const;

private:
    std::string dir_;
    int port_ = -1;
    pid_t pid_ = -1;
};

} // namespace e2e
