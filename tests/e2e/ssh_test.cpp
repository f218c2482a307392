// Push and pull through a real OpenSSH server on 127.0.0.1, started by the
// test on a free port with throwaway host and user keys, stopped afterwards.
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/e2e.h"

using namespace e2e;

namespace {

constexpr const char *SSHD = "/usr/sbin/sshd";

bool run_quiet(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Names that a POSIX shell would split, expand, redirect or cut short; "~"
// and "#" act only at the start of a word, where these names stand.
const char *const AWKWARD_NAMES[] = {
    "sp ace",  "tab\there", "new\nline", "q'uo\"tes", "back\\slash", "$HOME`id`", "a;b&c|d",
    "<in>out", "(sub)",      "*?[ab]",    "{x,y}",      "~tilde",      "#hash",     "bang!",
};

// Pushes and pulls a directory of each name through the remote shell named
// in `rsh_args`, with and without protected arguments: the names arrive as
// given and nothing lands anywhere else. Remote paths are relative (the
// stand-in shell starts in the test directory), or absolute for a shell
// that starts elsewhere.
void check_awkward_names(const std::vector<std::string> &rsh_args, const std::string &host,
                         const std::vector<std::string> &names, bool absolute_remote)
{
    temp_dir tmp;
    run_opts o;
    o.cwd = tmp.path();
    o.timeout_sec = 30;
    const std::string remote_dir = absolute_remote ? tmp.path() + "/" : "";
    for (const char *protect : {"--no-protect-args", "--protect-args"}) {
        for (const std::string &name : names) {
            SCOPED_TRACE(std::string(protect) + " " + name);
            const std::string src = tmp / "src", pushed = tmp / name, pulled = tmp / "pulled";
            make_dirs(src);
            write_file(src + "/f", name);

            std::vector<std::string> args = rsh_args;
            args.insert(args.end(), {"-a", protect, "src/", host + ":" + remote_dir + name});
            run_result r = run_tovel(args, o);
            ASSERT_EQ(r.exit_code, 0) << describe(r);
            EXPECT_EQ(read_file(pushed + "/f"), name);

            args = rsh_args;
            args.insert(args.end(), {"-a", protect, host + ":" + remote_dir + name + "/", "pulled"});
            r = run_tovel(args, o);
            ASSERT_EQ(r.exit_code, 0) << describe(r);
            EXPECT_EQ(read_file(pulled + "/f"), name);

            std::set<std::string> left;
            for (const auto &[path, info] : snapshot(tmp.path()))
                left.insert(path);
            EXPECT_EQ(left, (std::set<std::string>{".", name, name + "/f", "pulled", "pulled/f", "src", "src/f"}));
            ASSERT_EQ(system(("rm -rf '" + tmp.path() + "'/*").c_str()), 0);
        }
    }
}

TEST(RemoteShellArguments, NamesWithShellCharactersArriveAsGiven)
{
    check_awkward_names({"-e", test_rsh(), "--tovel-path", TOVEL_BIN}, "localhost",
                        {std::begin(AWKWARD_NAMES), std::end(AWKWARD_NAMES)}, false);
}

// sshd hands its sessions a clean environment: a sanitizer build's settings
// are passed on so the far side runs under the same rules.
std::string sanitizer_env()
{
    std::string lines;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char *v = getenv(name))
            lines += std::string("SetEnv ") + name + "=" + v + "\n";
    }
    return lines;
}

class RealSsh : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(SSHD, X_OK) != 0)
            GTEST_SKIP() << "skipped: " << SSHD << " is not installed";
        dir_ = tmp_ / "ssh";
        make_dirs(dir_, 0700);
        if (!run_quiet("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/host")
            || !run_quiet("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/id"))
            GTEST_SKIP() << "skipped: ssh-keygen failed";
        write_file(dir_ + "/authorized_keys", read_file(dir_ + "/id.pub"), 0600);
        port_ = free_port();
        if (port_ <= 0)
            GTEST_SKIP() << "skipped: no free port on 127.0.0.1";
        write_file(dir_ + "/sshd_config",
                   "Port " + std::to_string(port_) + "\n"
                   "ListenAddress 127.0.0.1\n"
                   "HostKey " + dir_ + "/host\n"
                   "AuthorizedKeysFile " + dir_ + "/authorized_keys\n"
                   "PidFile " + dir_ + "/sshd.pid\n"
                   "PasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\n"
                   "PubkeyAuthentication yes\n"
                   "PermitRootLogin yes\n"
                   "StrictModes no\n"
                   "UsePAM no\n" + sanitizer_env(),
                   0600);
        if (geteuid() == 0)
            mkdir("/run/sshd", 0755);  // privilege-separation directory

        pid_ = fork();
        if (pid_ == 0) {
            freopen((dir_ + "/sshd.log").c_str(), "w", stderr);
            execl(SSHD, SSHD, "-D", "-e", "-f", (dir_ + "/sshd_config").c_str(), (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100 && !port_open(port_); i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(50000);
        }
        if (pid_ < 0 || !port_open(port_))
            GTEST_SKIP() << "skipped: sshd could not run: " << read_file(dir_ + "/sshd.log");
        rsh_ = "ssh -p " + std::to_string(port_) + " -i " + dir_ + "/id"
               + " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
               + " -o LogLevel=ERROR";
        if (!run_quiet(rsh_ + " 127.0.0.1 true"))
            GTEST_SKIP() << "skipped: cannot log in through sshd: " << read_file(dir_ + "/sshd.log");
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    temp_dir tmp_;
    std::string dir_, rsh_;
    int port_ = -1;
    pid_t pid_ = -1;
};

TEST_F(RealSsh, PushAndPullCopyTheTree)
{
    std::string src = tmp_ / "src";
    make_dirs(src + "/sub");
    write_file(src + "/a", random_bytes(100000, 9));
    write_file(src + "/sub/b", "b\n", 0600);
    ASSERT_EQ(symlink("a", (src + "/l").c_str()), 0);
    set_mtime(src + "/a", 1600000000);

    run_result r = run_tovel({"-a", "-e", rsh_, "--tovel-path", TOVEL_BIN, src + "/",
                              "127.0.0.1:" + tmp_ / "pushed/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(diff_trees(snapshot(src), snapshot(tmp_ / "pushed")), "");

    r = run_tovel({"-a", "-e", rsh_, "--tovel-path", TOVEL_BIN, "127.0.0.1:" + src + "/",
                   tmp_ / "pulled/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(diff_trees(snapshot(src), snapshot(tmp_ / "pulled")), "");
}

TEST_F(RealSsh, NamesWithShellCharactersArriveAsGiven)
{
    // One name holding every character: each run through sshd is slow.
    std::string all;
    for (const char *name : AWKWARD_NAMES)
        all += name;
    check_awkward_names({"-e", rsh_, "--tovel-path", TOVEL_BIN}, "127.0.0.1", {all}, true);
}

}  // namespace
