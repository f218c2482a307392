// A daemon module without chroot against a client that names directories
// outside it, stalls the handshake, opens too many connections or guesses
// passwords; and the errors that end such a server reaching the client.
// Each test starts `tovel --daemon --no-detach` on a free port of 127.0.0.1
// with its own configuration, in its own process group.
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e.h"

using namespace e2e;

namespace {

class ConfinedDaemon : public ::testing::Test {
protected:
    temp_dir tmp;
    daemon_proc d;

    std::string addr(const std::string &path) const { return "127.0.0.1::" + path; }

    void SetUp() override
    {
        make_tree(tmp.path(), {{"src/a.txt", "alpha\n"},
                               {"src/d/b.txt", "beta\n"},
                               {"up", "", ENT_DIR, 0755},
                               {"outside", "", ENT_DIR, 0755}});
        write_file(tmp / "secrets", "alice:goodpass\n", 0600);
    }

    // Starts the daemon with `globals` in the global section and the modules
    // "up" (writable, at tmp/up) and "sec" (password protected) after it.
    void start(const std::string &globals = "")
    {
        std::string ids = geteuid() == 0 ? "uid = 0\ngid = 0\n" : "";
        ASSERT_TRUE(d.start(tmp.path(), "log file = " + tmp / "toveld.log" + "\n"
                                        "use chroot = no\n" + ids + globals +
                                        "\n[up]\n"
                                        "path = " + tmp / "up" + "\n"
                                        "read only = no\n"
                                        "\n[sec]\n"
                                        "path = " + tmp / "up" + "\n"
                                        "auth users = alice\n"
                                        "secrets file = " + tmp / "secrets" + "\n"))
            << d.output();
    }

    // A raw connection to the daemon that has sent `text`.
    int connect_raw(const std::string &text) const
    {
        int s = connect_loopback(d.port());
        if (s < 0)
            return -1;
        if (!text.empty() && write(s, text.data(), text.size()) != (ssize_t)text.size()) {
            close(s);
            return -1;
        }
        return s;
    }

    // Reads from `s` until `want` has been seen, the peer closes, or
    // `secs` pass; returns what was read.
    static std::string read_until(int s, const std::string &want, int secs)
    {
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
        while (want.empty() || got.find(want) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, (int)left.count()) <= 0)
                break;
            char buf[512];
            ssize_t n = read(s, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
        return got;
    }

    // True when the peer closes `s` within `secs`.
    static bool closed_within(int s, int secs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, (int)left.count()) <= 0)
                return false;
            char buf[512];
            if (read(s, buf, sizeof buf) <= 0)
                return true;
        }
    }

    // The processes of the daemon's group other than the daemon itself.
    int connection_processes() const
    {
        int count = 0;
        DIR *proc = opendir("/proc");
        if (!proc)
            return -1;
        const pid_t group = d.pid();
        while (dirent *e = readdir(proc)) {
            pid_t p = (pid_t)atoi(e->d_name);
            if (p <= 0 || p == group)
                continue;
            std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
            // pid (comm) state ppid pgrp ...: the fields after the command.
            size_t close_paren = stat.rfind(')');
            if (close_paren == std::string::npos)
                continue;
            char state;
            int ppid, pgrp;
            if (sscanf(stat.c_str() + close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group
                && state != 'Z')
                count++;
        }
        closedir(proc);
        return count;
    }

    bool no_connection_process_within(int secs) const
    {
        for (int i = 0; i < secs * 20; i++) {
            if (connection_processes() == 0)
                return true;
            usleep(50 * 1000);
        }
        return false;
    }
};

// Every option that names a directory or file on the receiving side is taken
// inside the module when it is absolute, or refused; nothing appears at the
// absolute place outside.
TEST_F(ConfinedDaemon, AbsoluteDirectoriesOfThePushStayInsideTheModule)
{
    start();
    const std::string out = tmp / "outside";
    // The same absolute name seen from inside the module.
    const std::string inside = tmp / "up" + out;
    make_dirs(out + "/basis");
    write_file(out + "/basis/a.txt", "alpha\n");
    set_mtime(out + "/basis/a.txt", 1000000000);
    set_mtime(tmp / "src/a.txt", 1000000000);

    struct row {
        const char *name;
        std::vector<std::string> opts;
        std::function<void()> prepare;
        int exit_code;
        std::function<void(const run_result &)> check;
    };
    const std::vector<row> rows = {
        {"partial dir with delayed updates", {"--delay-updates", "--partial-dir=" + out + "/pd"},
         [&] { make_dirs(inside); }, 0,
         [&](const run_result &) {
             EXPECT_EQ(read_file(tmp / "up/dest/a.txt"), "alpha\n");
             EXPECT_TRUE(exists(inside + "/pd"));
         }},
        {"temp dir", {"--temp-dir=" + out + "/tmp"}, [&] { make_dirs(inside + "/tmp"); }, 0,
         [&](const run_result &) { EXPECT_EQ(read_file(tmp / "up/dest/a.txt"), "alpha\n"); }},
        {"backup dir", {"-b", "--backup-dir=" + out + "/bak"},
         [&] { write_file(tmp / "up/dest/a.txt", "old\n"); }, 0,
         [&](const run_result &r) {
             EXPECT_EQ(read_file(inside + "/bak/a.txt"), "old\n");
             // Named as the client gave it, from the module root.
             EXPECT_NE(r.out.find("Created backup_dir " + out + "/bak/\n"), std::string::npos) << describe(r);
         }},
        {"compare dest", {"--compare-dest=" + out + "/basis"}, [] {}, 0,
         [&](const run_result &) { EXPECT_EQ(read_file(tmp / "up/dest/a.txt"), "alpha\n"); }},
        {"link dest", {"--link-dest=" + out + "/basis"},
         [&] {
             make_dirs(inside + "/basis");
             write_file(inside + "/basis/a.txt", "alpha\n");
             set_mtime(inside + "/basis/a.txt", 1000000000);
         },
         0,
         [&](const run_result &) {
             EXPECT_EQ(inode_of(tmp / "up/dest/a.txt"), inode_of(inside + "/basis/a.txt"));
             EXPECT_NE(inode_of(tmp / "up/dest/a.txt"), inode_of(out + "/basis/a.txt"));
         }},
        {"log file", {"-M--log-file=" + out + "/log"}, [] {}, 4,
         [&](const run_result &r) {
             EXPECT_NE(r.err.find("The server is configured to refuse --log-file"), std::string::npos)
                 << describe(r);
         }},
        {"write batch", {"-M--write-batch=" + out + "/batch"}, [] {}, 0, [](const run_result &) {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        run({"rm", "-rf", tmp / "up/dest", inside + "/tmp", inside + "/bak", inside + "/pd"});
        make_dirs(tmp / "up/dest");
        r.prepare();
        std::vector<std::string> args = {"-rt"};
        args.insert(args.end(), r.opts.begin(), r.opts.end());
        args.push_back(tmp / "src/");
        args.push_back(addr("up/dest/"));
        run_result res = d.client(args);
        ASSERT_FALSE(res.timed_out) << describe(res);
        EXPECT_EQ(res.exit_code, r.exit_code) << describe(res);
        r.check(res);
        std::string names;
        for (const auto &[name, info] : snapshot(out))
            names += name + " ";
        EXPECT_EQ(names, ". basis basis/a.txt ");
    }
}

// The handshake is bounded by the timeout: a client that stops at any step
// is disconnected and leaves no process behind.
TEST_F(ConfinedDaemon, StalledHandshakeIsDisconnected)
{
    start("timeout = 2\n");
    struct row {
        const char *name;
        std::string sent;
    };
    const std::vector<row> rows = {
        {"nothing sent", ""},
        {"greeting only", "@TOVELD: 31.0\n"},
        {"half a module name", "@TOVELD: 31.0\nu"},
        {"no arguments after the module name", "@TOVELD: 31.0\nup\n"},
        {"no answer to the challenge", "@TOVELD: 31.0\nsec\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(no_connection_process_within(5));
        int s = connect_raw(r.sent);
        ASSERT_GE(s, 0);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(closed_within(s, 8));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
        close(s);
        EXPECT_TRUE(no_connection_process_within(3));
    }
}

TEST_F(ConfinedDaemon, GlobalConnectionLimitTurnsAwayTheNextClient)
{
    start("max connections = 2\n");
    write_file(tmp / "up/a.txt", "alpha\n");
    // The probes of start() may still hold their processes for a moment.
    std::vector<int> held;
    for (int tries = 0; held.size() < 2 && tries < 50; tries++) {
        int s = connect_raw("");
        ASSERT_GE(s, 0);
        if (read_until(s, "\n", 5) == "@TOVELD: 31.0\n") {
            held.push_back(s);
            continue;
        }
        close(s);
        usleep(100 * 1000);
    }
    ASSERT_EQ(held.size(), 2u);
    run_result r = d.client({addr("up/a.txt"), tmp / "x"});
    EXPECT_EQ(r.exit_code, 5) << describe(r);
    EXPECT_NE(r.err.find("@ERROR: max connections (2) reached -- try again later\n"), std::string::npos)
        << describe(r);
    EXPECT_EQ(r.err.find("Connection reset"), std::string::npos) << describe(r);

    // A freed slot lets the next client in.
    close(held.back());
    held.pop_back();
    run_result ok;
    for (int i = 0; i < 40; i++) {
        ok = d.client({addr("up/a.txt"), tmp / "x"});
        if (ok.exit_code == 0)
            break;
        usleep(100 * 1000);
    }
    EXPECT_EQ(ok.exit_code, 0) << describe(ok);
    for (int s : held)
        close(s);
}

TEST_F(ConfinedDaemon, WrongPasswordsAreAnsweredSlowly)
{
    start();
    run_opts bad;
    bad.env = {{"TOVEL_PASSWORD", "wrong"}};
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; i++) {
        run_result r = d.client({"alice@127.0.0.1::sec/", tmp / "got/"}, bad);
        EXPECT_EQ(r.exit_code, 5) << describe(r);
        EXPECT_NE(r.err.find("@ERROR: auth failed on module sec\n"), std::string::npos) << describe(r);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

// A server that fails while it takes its arguments tells the client why, with
// its exit code, and shows names relative to the module.
TEST_F(ConfinedDaemon, ServerErrorsReachTheClient)
{
    start();
    struct row {
        const char *name;
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    };
    const std::vector<row> rows = {
        {"pull with a missing exclude file", {"-r", "-M--exclude-from=/nonexistent", addr("up/"), tmp / "d/"}, 11,
         "failed to open exclude file /nonexistent: No such file or directory (2)\n"},
        {"push with a missing exclude file", {"-r", "-M--exclude-from=/nonexistent", tmp / "src/", addr("up/")}, 11,
         "failed to open exclude file /nonexistent: No such file or directory (2)\n"},
        {"pull with a missing files-from file", {"-r", "--files-from=:/nolist", addr("up/"), tmp / "d/"}, 4,
         "failed to open files-from file /nolist: No such file or directory\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        run_result res = d.client(r.args);
        ASSERT_FALSE(res.timed_out) << describe(res);
        EXPECT_EQ(res.exit_code, r.exit_code) << describe(res);
        EXPECT_NE(res.err.find(r.message), std::string::npos) << describe(res);
        EXPECT_EQ(res.err.find(tmp.path()), std::string::npos) << describe(res);
        EXPECT_EQ(res.err.find("connection unexpectedly closed"), std::string::npos) << describe(res);
        EXPECT_EQ(res.err.find("Connection reset"), std::string::npos) << describe(res);
    }
}

} // namespace
