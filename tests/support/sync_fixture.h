// Helpers of the synchronisation tests on top of the e2e fixture library:
// trees with chosen times, the three ways of reaching the far side, and a
// tree comparison that includes modification times and devices.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/e2e.h"

namespace tst {

using e2e::exists;
using e2e::read_file;
using e2e::run_result;
using e2e::temp_dir;
using e2e::write_file;

void make_dirs(const std::string &path, mode_t mode = 0755);
// `size` pseudo-random bytes from `seed`, the same for the same seed.
std::string random_bytes(size_t size, uint32_t seed);
void set_mtime(const std::string &path, time_t t);
ino_t inode_of(const std::string &path);

// Runs the binary with `args`, at most `timeout_s` seconds.
run_result run_tovel(const std::vector<std::string> &args, int timeout_s = 120);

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

}  // namespace tst
