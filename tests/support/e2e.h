// Fixture library of the end-to-end tests: temporary directories, small file
// trees, running a command with a time-out while capturing its output, and
// comparing trees. Every process a test starts runs in its own process group,
// which is killed when the command ends or times out, so nothing outlives it.
#pragma once

#include <string>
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
    int timeout_sec = 30;
};

// Runs argv[0] (searched in PATH) with the arguments that follow it.
run_result run(const std::vector<std::string> &argv, const run_opts &opts = {});
// Runs the program under test with `args`.
run_result run_tovel(const std::vector<std::string> &args, const run_opts &opts = {});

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
void write_file(const std::string &path, const std::string &contents, mode_t mode = 0644);
std::string read_file(const std::string &path);
bool exists(const std::string &path);
// Writes an executable shell script and returns its path.
std::string write_script(const std::string &path, const std::string &body);

// Differences between two trees (type, permission bits, contents, link
// targets), one line each; empty when they match.
std::string tree_diff(const std::string &a, const std::string &b);

// True when the run stopped at a part of the program that is not built yet
// (it says so on stderr); what lies beyond cannot be checked then.
bool unbuilt(const run_result &r);

// A readable summary of a result for assertion messages.
std::string describe(const run_result &r);

// A TCP port on 127.0.0.1 that nothing listens on right now (-1 if none).
int free_port();
// True when something accepts connections on 127.0.0.1:port.
bool port_open(int port);

} // namespace e2e
