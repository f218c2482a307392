// Exit codes and the end of a run: the final error line, the code a failure
// leaves, and what an interrupted transfer leaves in the destination.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/e2e.h"

using namespace e2e;

namespace {

#define SKIP_IF_UNBUILT(r)                                                                       \
    do {                                                                                         \
        if (unbuilt(r))                                                                          \
            GTEST_SKIP() << "needs a part that is not built yet:\n" << (r).err;                  \
    } while (0)

// Names in `dir` that begin with `prefix`.
std::vector<std::string> entries_with_prefix(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *de = readdir(d)) {
            if (std::string(de->d_name).rfind(prefix, 0) == 0)
                names.push_back(de->d_name);
        }
        closedir(d);
    }
    return names;
}

struct interrupted_run {
    bool started = false; // the temporary file appeared before the interrupt
    int exit_code = -1;
};

// Starts a copy of `src` (with times) into `dst_dir` throttled to 10 KiB/s,
// waits until data reaches its temporary file, then interrupts the whole
// process group, as a Ctrl-C at a terminal does.
interrupted_run interrupt_copy(const std::string &src, const std::string &dst_dir,
                               const std::string &tmp_prefix, bool partial)
{
    interrupted_run ir;
    const std::string dest = dst_dir + "/";
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<const char *> argv = {tovel_bin(), "-t", "--bwlimit=10"};
        if (partial)
            argv.push_back("--partial");
        argv.push_back(src.c_str());
        argv.push_back(dest.c_str());
        argv.push_back(nullptr);
        execv(argv[0], (char **)argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    for (int i = 0; i < 200 && !ir.started; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ir.started = !entries_with_prefix(dst_dir, tmp_prefix).empty();
    }
    // The temporary file is opened before the first data arrives; give the
    // throttled sender time to deliver some.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    kill(-pid, SIGINT);
    int status = 0;
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ir.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ir.exit_code == -1) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Let the other processes of the group finish their clean-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return ir;
}

// Waits up to `timeout_ms` for process `pid` to end without reaping it, so
// that its id, and the id of its process group, stay taken while the test
// looks at what the run left behind.
bool await_exit(pid_t pid, int timeout_ms)
{
    for (int ms = 0; ms < timeout_ms; ms++) {
        siginfo_t info{};
        if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        usleep(1000);
    }
    return false;
}

// The processes of group `pgid` other than its leader.
std::vector<pid_t> others_in_group(pid_t pgid)
{
    std::vector<pid_t> found;
    if (DIR *d = opendir("/proc")) {
        while (dirent *de = readdir(d)) {
            pid_t p = (pid_t)atoi(de->d_name);
            if (p <= 0 || p == pgid)
                continue;
            std::string stat = read_file(std::string("/proc/") + de->d_name + "/stat");
            size_t close_paren = stat.rfind(')');
            char state = 0;
            int ppid = 0, pgrp = 0;
            if (close_paren != std::string::npos
                && sscanf(stat.c_str() + close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid)
                found.push_back(p);
        }
        closedir(d);
    }
    return found;
}

// Stops whatever is left of the run in group `pid` and reaps its leader;
// returns its wait status.
int finish_run(pid_t pid)
{
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::string big_contents()
{
    std::string s;
    for (int i = 0; s.size() < 300000; i++)
        s += std::to_string(i * 7919) + "\n";
    return s;
}

} // namespace

TEST(ExitCodes, MissingSourceEndsWith23AndTheFinalLine)
{
    temp_dir t;
    make_tree(t / "src", {{"ok", "fine"}});
    run_result r = run_tovel({"-r", t / "src/", t / "missing", t / "dst/"});
    SKIP_IF_UNBUILT(r);
    EXPECT_EQ(r.exit_code, 23) << describe(r);
    EXPECT_NE(r.err.find("tovel error: some files/attrs were not transferred (see previous "
                         "errors) (code 23) at "),
              std::string::npos)
        << describe(r);
    EXPECT_EQ(read_file(t / "dst/ok"), "fine");
}

TEST(ExitCodes, QuietKeepsErrorsButDropsInformation)
{
    temp_dir t;
    make_tree(t / "src", {{"ok", "fine"}});
    run_result r = run_tovel({"-r", "--stats", "--quiet", t / "src/", t / "missing", t / "dst/"});
    SKIP_IF_UNBUILT(r);
    EXPECT_EQ(r.exit_code, 23) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("(code 23)"), std::string::npos) << describe(r);
}

TEST(InterruptedTransfer, PartialKeepsReceivedDataWithTimeZero)
{
    temp_dir t;
    write_file(t / "small", "s");
    run_result probe = run_tovel({t / "small", t / "probe/"});
    SKIP_IF_UNBUILT(probe);
    const std::string data = big_contents();
    write_file(t / "big", data);
    mkdir((t / "dst").c_str(), 0755);
    interrupted_run ir = interrupt_copy(t / "big", t / "dst", ".big.", true);
    if (!ir.started)
        GTEST_SKIP() << "the transfer never started writing (a part may not be built yet)";
    EXPECT_EQ(ir.exit_code, 20);
    struct stat st;
    ASSERT_EQ(stat((t / "dst/big").c_str(), &st), 0) << "partial data was not kept";
    EXPECT_GT(st.st_size, 0);
    EXPECT_LT(st.st_size, (off_t)data.size());
    EXPECT_EQ(st.st_mtime, 0);
    EXPECT_EQ(data.compare(0, st.st_size, read_file(t / "dst/big")), 0);
    EXPECT_TRUE(entries_with_prefix(t / "dst", ".big.").empty());
}

TEST(InterruptedTransfer, WithoutPartialNothingIsLeft)
{
    temp_dir t;
    write_file(t / "small", "s");
    run_result probe = run_tovel({t / "small", t / "probe/"});
    SKIP_IF_UNBUILT(probe);
    write_file(t / "big", big_contents());
    mkdir((t / "dst").c_str(), 0755);
    interrupted_run ir = interrupt_copy(t / "big", t / "dst", ".big.", false);
    if (!ir.started)
        GTEST_SKIP() << "the transfer never started writing (a part may not be built yet)";
    EXPECT_EQ(ir.exit_code, 20);
    EXPECT_FALSE(exists(t / "dst/big"));
    EXPECT_TRUE(entries_with_prefix(t / "dst", ".big.").empty());
}

namespace {

// Many short transfers with deletion and backups, run in parallel so that
// the processes of each run compete for the machine: right after each exit
// the destination must be complete, every deleted or replaced file must be
// in the backup directory, and nothing of the run may still be working. The
// harness kills a run's whole process group as soon as its client has
// exited, so work left to a child that outlived the client is lost and seen.
TEST(EndOfRun, ClientReturnsOnlyAfterItsReceivingSideIsDone)
{
    constexpr int WORKERS = 8;
    constexpr int ROUNDS = 6;
    const transport transports[] = {transport::local, transport::push, transport::pull};
    std::vector<std::string> failures(WORKERS);

    auto worker = [&](int w) {
        temp_dir tmp;
        const std::string src = tmp / "src", dest = tmp / "dest", bk = tmp / "bk";
        for (int round = 0; round < ROUNDS; round++) {
            for (transport t : transports) {
                const std::string tag = std::string(transport_name(t)) + " round " + std::to_string(round);
                if (system(("rm -rf '" + src + "' '" + dest + "' '" + bk + "'").c_str()) != 0) {
                    failures[w] += tag + ": cannot clean up\n";
                    return;
                }
                make_dirs(src + "/d");
                make_dirs(dest + "/d/gone");
                for (const char *f : {"a", "d/b"}) {
                    write_file(src + "/" + f, tag + " new " + f);
                    write_file(dest + "/" + f, "old");
                    set_mtime(dest + "/" + f, 1500000000);
                }
                for (const char *f : {"x", "y", "d/z", "d/gone/w"})
                    write_file(dest + "/" + f, "extra");

                // Output goes to files, so that no pipe keeps us waiting
                // for a child that outlived the client.
                pid_t pid = spawn_tovel(
                    sync_args(t, {"-a", "-b", "--backup-dir=" + bk, "--delete"}, src + "/", dest + "/"),
                    tmp / "out", tmp / "err");
                setpgid(pid, pid);
                bool ended = await_exit(pid, 60000);
                // The tree and the processes as the client left them; then
                // whatever is left of the run is stopped.
                std::string diff = tree_diff(src, dest);
                bool backed_up = exists(bk + "/x") && exists(bk + "/d/z") && exists(bk + "/d/gone/w")
                                 && exists(bk + "/a") && exists(bk + "/d/b");
                size_t left = ended ? others_in_group(pid).size() : 0;
                int status = finish_run(pid);
                bool ok = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
                if (!ok || !diff.empty() || !backed_up || left)
                    failures[w] += tag + ": status " + std::to_string(status) + "\n" + diff +
                                   read_file(tmp / "err") + (backed_up ? "" : "backups missing\n") +
                                   (left ? std::to_string(left) + " processes still running\n" : "");
            }
        }
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < WORKERS; w++)
        threads.emplace_back(worker, w);
    for (std::thread &th : threads)
        th.join();
    for (int w = 0; w < WORKERS; w++)
        EXPECT_EQ(failures[w], "") << "worker " << w;
}

// SIGUSR2 is the generator's word to its own receiver that the run is over.
// Sent to a client (or a generator) from outside, it must not end the run: the
// transfer completes and the client returns after its children.
class StraySignal : public ::testing::TestWithParam<transport> {};

TEST_P(StraySignal, SigUsr2DoesNotEndTheRunEarly)
{
    temp_dir t;
    make_dirs(t / "src");
    make_dirs(t / "dst");
    write_file(t / "src/big", big_contents().substr(0, 150000));
    write_file(t / "dst/extra", "x");
    pid_t pid = spawn_tovel(sync_args(GetParam(), {"-a", "--delete", "--bwlimit=100"}, t / "src/", t / "dst/"),
                            t / "out", t / "err");
    setpgid(pid, pid);
    bool started = false;
    for (int i = 0; i < 200 && !started; i++) {
        usleep(20000);
        started = !entries_with_prefix(t / "dst", ".big.").empty();
    }
    kill(pid, SIGUSR2);
    bool ended = await_exit(pid, 60000);
    std::string diff = tree_diff(t / "src", t / "dst");
    size_t left = ended ? others_in_group(pid).size() : 0;
    int status = finish_run(pid);
    ASSERT_TRUE(started) << read_file(t / "err");
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_file(t / "err");
    EXPECT_EQ(diff, "");
    EXPECT_EQ(left, 0u);
}

INSTANTIATE_TEST_SUITE_P(All, StraySignal, ::testing::Values(transport::local, transport::push, transport::pull),
                         [](const auto &info) { return std::string(transport_name(info.param)); });

// Over a remote shell the client returns only once the shell has ended, also
// when the pull found nothing to transfer.
TEST(EndOfRun, ClientReturnsAfterItsRemoteShell)
{
    temp_dir t;
    make_dirs(t / "src");
    write_file(t / "src/f", "f");
    const std::string done = t / "shell-done";
    // A remote shell that lingers after the remote command, then says so.
    const std::string rsh = write_script(t / "rsh", "'" + std::string(test_rsh()) + "' \"$@\"\nrc=$?\nsleep 0.3\n"
                                                         "echo done > '" + done + "'\nexit $rc\n");
    const struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"push", {"-a", t / "src/", "localhost:" + t / "pushed/"}},
        {"pull", {"-a", "localhost:" + t / "src/", t / "pulled/"}},
        {"pull of nothing", {"--exclude=f", "localhost:" + t / "src/f", t / "none/"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(done.c_str());
        std::vector<std::string> args = {"-e", rsh, "--tovel-path", tovel_bin()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        pid_t pid = spawn_tovel(args, t / "out", t / "err");
        setpgid(pid, pid);
        bool ended = await_exit(pid, 60000);
        bool shell_done = exists(done);
        int status = finish_run(pid);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_file(t / "err");
        EXPECT_TRUE(shell_done) << "the client returned before its remote shell ended";
    }
}

// The output read by a reader that stops early (`tovel -v ... | head -1`):
// the run ends with the closed-output code, and no process adds an error
// line or a line of its own about being stopped.
class ClosedOutput : public ::testing::TestWithParam<transport> {};

TEST_P(ClosedOutput, EndsQuietlyWithTheClosedOutputCode)
{
    temp_dir t;
    make_dirs(t / "src");
    const std::string name(40, 'n');
    for (int i = 0; i < 2000; i++)
        write_file(t / ("src/" + name + std::to_string(i)), "x");
    // A remote server's own stderr reaches the user only while the remote
    // shell lives; the client kills it on its way out, so keep it aside.
    std::string rsh = write_script(t / "rsh", "exec '" + std::string(test_rsh()) + "' \"$@\" 2>>'" + t / "remote-err" + "'\n");
    std::vector<std::string> args = sync_args(GetParam(), {"-avv"}, t / "src/", t / "dst/");
    for (size_t i = 0; i + 1 < args.size(); i++) {
        if (args[i] == "-e")
            args[i + 1] = rsh;
    }
    std::string cmd = "'" + std::string(tovel_bin()) + "'";
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    run_result r = run({"sh", "-c", "{ " + cmd + "; echo $? > '" + t / "rc" + "'; } | head -n 1"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(t / "rc"), "13\n");
}

INSTANTIATE_TEST_SUITE_P(All, ClosedOutput,
                         ::testing::Values(transport::local, transport::push, transport::pull),
                         [](const auto &info) { return std::string(transport_name(info.param)); });

} // namespace
