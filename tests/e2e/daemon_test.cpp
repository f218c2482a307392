// Transfers through a real daemon on 127.0.0.1: the test writes a small
// configuration, starts `tovel --daemon --no-detach` on a free port in its own
// process group and stops it at the end of every test.
#include <ctime>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e.h"

using namespace e2e;

namespace {

// Checks what a client sees of a daemon: exit codes, messages and the files each run leaves. SetUp
// lays out a small tree under tmp and starts d with one module per behaviour under test. The test
// bodies build addresses with addr or url, run a client, and compare its result with the files on
// disk. Several modules share the directories pub and up, so a push through one module can be
// checked in the directory of another. GoogleTest builds a new fixture for each test, so no test
// depends on the files or the daemon of another.
class Daemon : public ::testing::Test {
protected:
    // Must stay declared before d: members are destroyed in reverse order, so d goes first, while
    // tmp still exists.
    temp_dir tmp;
    daemon_proc d;

    std::string addr(const std::string &path) const { return "127.0.0.1::" + path; }
    // Asks d for its port at the moment of the call, so it belongs in test bodies, which run after
    // SetUp has started the daemon.
    std::string url(const std::string &path) const
    {
        return "tovel://127.0.0.1:" + std::to_string(d.port()) + "/" + path;
    }

    void SetUp() override
    {
        // secret.txt lies beside the module directories, one ".." above the files of pub, and is
        // the target of the tests that try to climb out. The directory up starts empty, so a test
        // can account for everything found there later.
        make_tree(tmp.path(), {{"pub/a.txt", "alpha\n"},
                               {"pub/d/b.txt", "beta\n"},
                               {"up", "", ENT_DIR, 0755},
                               {"secret.txt", "outside every module\n"}});
        write_file(tmp / "secrets", "alice:goodpass\n", 0600);
        // Only a run as root adds these two lines. They are placed before the first section
        // header, with the settings that belong to no single module.
        std::string ids = geteuid() == 0 ? "uid = 0\ngid = 0\n" : "";
        // Adjacent literals are joined at compile time and / binds tighter than +, so each tmp /
        // "name" is a complete path before it is appended. A failure here is fatal, so GoogleTest
        // skips the test body and prints the daemon's output. A new module needs "list = no"
        // unless the exact listing expected by the first test is changed too.
        ASSERT_TRUE(d.start(tmp.path(), "log file = " + tmp / "toveld.log" + "\n"
                                        "pid file = " + tmp / "toveld.pid" + "\n"
                                        "use chroot = no\n" + ids +
                                        "\n[pub]\n"
                                        "path = " + tmp / "pub" + "\n"
                                        "comment = Public files\n"
                                        "\n[up]\n"
                                        "path = " + tmp / "up" + "\n"
                                        "read only = no\n"
                                        "\n[sec]\n"
                                        "path = " + tmp / "pub" + "\n"
                                        "comment = Members only\n"
                                        "auth users = alice\n"
                                        "secrets file = " + tmp / "secrets" + "\n"
                                        "\n[shut]\n"
                                        "path = " + tmp / "pub" + "\n"
                                        "hosts deny = 127.0.0.1\n"
                                        "\n[hidden]\n"
                                        "path = " + tmp / "pub" + "\n"
                                        "list = no\n"
                                        "hosts deny = 127.0.0.1\n"
                                        "\n[pre]\n"
                                        "path = " + tmp / "pub" + "\n"
                                        "list = no\n"
                                        "pre-xfer exec = echo no thanks; exit 1\n"
                                        "\n[inbox]\n"
                                        "path = " + tmp / "up" + "\n"
                                        "list = no\n"
                                        "read only = no\n"
                                        "incoming chmod = Fgo-rwx\n"
                                        "\n[outbox]\n"
                                        "path = " + tmp / "pub" + "\n"
                                        "list = no\n"
                                        "outgoing chmod = Fa+x\n"
                                        "\n[lim]\n"
                                        "path = " + tmp / "pub" + "\n"
                                        "list = no\n"
                                        "max connections = 1\n"
                                        "lock file = " + tmp / "toveld.lock" + "\n"
                                        "\n[jail]\n"
                                        "path = " + tmp.path() + "/./pub\n"
                                        "list = no\n"
                                        "use chroot = yes\n"
                                        "\n[priv]\n"
                                        "path = " + tmp / "pub" + "\n"
                                        "list = no\n"
                                        "exclude = a.txt\n"
                                        "\n[post]\n"
                                        "path = " + tmp / "pub" + "\n"
                                        "list = no\n"
                                        "post-xfer exec = echo \"$TOVEL_MODULE_NAME $TOVEL_EXIT_STATUS\" > " +
                                            tmp / "post.out" + "\n"))
            << d.output();
    }
};

TEST_F(Daemon, ListsTheListedModulesAndWritesItsPidFile)
{
    run_result r = d.client({addr("")});
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    // Names are padded to 15 columns before the tab, and a module without a comment still gets the
    // tab. shut appears although it denies this host, because the list follows the "list" setting
    // and not the access rules.
    EXPECT_EQ(r.out, "pub            \tPublic files\n"
                     "up             \t\n"
                     "sec            \tMembers only\n"
                     "shut           \t\n");
    // With --no-detach the started process stays the daemon, so the id known to the test must
    // equal the one in the file.
    EXPECT_EQ(read_file(tmp / "toveld.pid"), std::to_string(d.pid()) + "\n");
}

TEST_F(Daemon, PullsAndPushesWithBothAddressForms)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::string from, to;
    };
    // from and to are relative to tmp and name the trees to compare. Each row has a destination of
    // its own, so a copy left by an earlier row cannot make a later one pass. The second row
    // expects the files directly in pulled2, with no extra pub level.
    const std::vector<row> rows = {
        {"pull host::module/path", {"-a", addr("pub/"), tmp / "pulled1/"}, "pub", "pulled1"},
        {"pull the whole module", {"-a", addr("pub"), tmp / "pulled2/"}, "pub", "pulled2"},
        {"pull by url", {"-a", url("pub/d/"), tmp / "pulled3/"}, "pub/d", "pulled3"},
        {"push by url", {"-a", tmp / "pub/", url("up/by-url/")}, "pub", "up/by-url"},
        {"push host::module/path", {"-a", tmp / "pub/", addr("up/by-colons")}, "pub", "up/by-colons"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        run_result res = d.client(r.args);
        ASSERT_FALSE(res.timed_out) << describe(res);
        EXPECT_EQ(res.exit_code, 0) << describe(res);
        EXPECT_EQ(tree_diff(tmp / r.from, tmp / r.to), "");
    }
    // "by-colons" without a slash names the copy of the source directory's contents.
    EXPECT_EQ(read_file(tmp / "up/by-colons/a.txt"), "alpha\n");
}

TEST_F(Daemon, ReadOnlyModuleRefusesAPush)
{
    // The section [pub] says nothing about "read only", so this also checks that a module refuses
    // writes by default.
    run_result r = d.client({"-a", tmp / "up/", addr("pub/new/")});
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("ERROR: module is read only\n"), std::string::npos) << describe(r);
    EXPECT_FALSE(exists(tmp / "pub/new"));
}

TEST_F(Daemon, AuthenticationTakesOnlyTheRightPassword)
{
    run_opts bad;
    bad.env = {{"TOVEL_PASSWORD", "wrong"}};
    run_result r = d.client({"-a", "alice@127.0.0.1::sec/", tmp / "got/"}, bad);
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_code, 5) << describe(r);
    EXPECT_NE(r.err.find("@ERROR: auth failed on module sec\n"), std::string::npos) << describe(r);
    EXPECT_FALSE(exists(tmp / "got/a.txt"));

    run_opts good;
    good.env = {{"TOVEL_PASSWORD", "goodpass"}};
    // Address and destination are the same as before and only the password differs, so success
    // here shows that the password caused the earlier refusal.
    r = d.client({"-a", "alice@127.0.0.1::sec/", tmp / "got/"}, good);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(tree_diff(tmp / "pub", tmp / "got"), "");
}

TEST_F(Daemon, DeniedHostIsToldOnlyWhatTheListShows)
{
    // A listed module admits it exists; an unlisted one answers exactly as a
    // module that is not there at all.
    run_result listed = d.client({addr("shut/a.txt"), tmp / "x"});
    EXPECT_EQ(listed.exit_code, 5) << describe(listed);
    // The text is compared only up to "from ", since what follows depends on how the client's host
    // is reported.
    EXPECT_NE(listed.err.find("@ERROR: access denied to shut from "), std::string::npos) << describe(listed);

    run_result hidden = d.client({addr("hidden/a.txt"), tmp / "x"});
    run_result missing = d.client({addr("nosuch/a.txt"), tmp / "x"});
    EXPECT_EQ(hidden.exit_code, 5) << describe(hidden);
    EXPECT_NE(hidden.err.find("@ERROR: Unknown module 'hidden'\n"), std::string::npos) << describe(hidden);
    EXPECT_NE(missing.err.find("@ERROR: Unknown module 'nosuch'\n"), std::string::npos) << describe(missing);
    // All three runs were given the same destination, so this one check covers them together.
    EXPECT_FALSE(exists(tmp / "x"));
}

TEST_F(Daemon, PathsCannotLeaveTheModule)
{
    // Taken literally, the two ".." would lead from up to the parent of tmp. The daemon drops the
    // steps above the module's root, so the file lands as up/escaped.txt. The module runs with
    // "use chroot = no", so the path handling alone has to achieve this.
    run_result push = d.client({tmp / "pub/a.txt", addr("up/../../escaped.txt")});
    EXPECT_EQ(push.exit_code, 0) << describe(push);
    EXPECT_FALSE(exists(tmp / "escaped.txt"));
    EXPECT_FALSE(exists(tmp.path() + "/../escaped.txt"));
    EXPECT_EQ(read_file(tmp / "up/escaped.txt"), "alpha\n");

    // Taken literally, this names tmp/secret.txt, which does exist, so the failure cannot come
    // from a missing target outside the module.
    run_result pull = d.client({addr("pub/../secret.txt"), tmp / "stolen.txt"});
    EXPECT_NE(pull.exit_code, 0) << describe(pull);
    EXPECT_FALSE(exists(tmp / "stolen.txt"));
}

// An absolute backup directory is taken inside the module, and nothing else
// of its path appears there.
TEST_F(Daemon, AbsoluteBackupDirStaysInsideTheModule)
{
    // The old file differs from the source in both size and time (4 bytes against 6), so the push
    // has to replace it and thereby make a backup.
    write_file(tmp / "up/a.txt", "old\n");
    set_mtime(tmp / "up/a.txt", 1500000000);
    run_result r = d.client({"-a", "-b", "--backup-dir=/bk", tmp / "pub/a.txt", addr("up/")});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(read_file(tmp / "up/bk/a.txt"), "old\n");
    tree got = snapshot(tmp / "up");
    std::string names;
    for (const auto &[name, info] : got)
        names += name + "\n";
    // The whole listing is compared, so a single stray entry fails the test; "." is the directory
    // up itself.
    EXPECT_EQ(names, ".\na.txt\nbk\nbk/a.txt\n");
}

TEST_F(Daemon, ModuleExcludesHideMatchesOfAWildcard)
{
    // The only match is excluded, so the pattern is left as a missing name.
    run_result pull = d.client({addr("priv/*.txt"), tmp / "got/"});
    EXPECT_EQ(pull.exit_code, 23) << describe(pull);
    // The message quotes the pattern and not a.txt, so the client does not learn the excluded
    // name.
    EXPECT_NE(pull.err.find("link_stat \"*.txt\" (in priv) failed"), std::string::npos) << describe(pull);
    EXPECT_FALSE(exists(tmp / "got/a.txt"));
}

TEST_F(Daemon, PreAndPostTransferCommands)
{
    run_result pre = d.client({addr("pre/a.txt"), tmp / "x"});
    EXPECT_EQ(pre.exit_code, 4) << describe(pre);
    // 256 is the raw wait status of a command that exited with 1, as the exit code sits in the
    // second byte: 1 * 256. The command's own output follows the message.
    EXPECT_NE(pre.err.find("pre-xfer exec returned failure (256):\nno thanks\n"), std::string::npos)
        << describe(pre);
    EXPECT_FALSE(exists(tmp / "x"));

    run_result post = d.client({addr("post/a.txt"), tmp / "y"});
    EXPECT_EQ(post.exit_code, 0) << describe(post);
    EXPECT_EQ(read_file(tmp / "y"), "alpha\n");
    // The waiter runs the command after the transfer process has ended.
    for (int i = 0; i < 100 && read_file(tmp / "post.out").empty(); i++)
        usleep(50 * 1000);
    // The shell creates post.out before echo writes to it, so the loop waits for contents and not
    // just for the file. It gives up after 100 waits of 50 ms, about 5 seconds, and a command that
    // never ran then shows as a mismatch here.
    EXPECT_EQ(read_file(tmp / "post.out"), "post 0\n");
}

TEST_F(Daemon, ModuleChmodRulesApplyBothWays)
{
    run_result push = d.client({"-p", tmp / "pub/a.txt", addr("inbox/in.txt")});
    EXPECT_EQ(push.exit_code, 0) << describe(push);
    struct stat st;
    // inbox and up share one directory, so the file pushed to inbox is found under up.
    ASSERT_EQ(stat((tmp / "up/in.txt").c_str(), &st), 0);
    // The mask removes the file type bits. "Fgo-rwx" takes all group and other permissions from
    // files, so 0644 becomes 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    run_result pull = d.client({"-p", addr("outbox/a.txt"), tmp / "out.txt"});
    EXPECT_EQ(pull.exit_code, 0) << describe(pull);
    ASSERT_EQ(stat((tmp / "out.txt").c_str(), &st), 0);
    // "Fa+x" adds execute permission for everyone: 0644 | 0111 is 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Daemon, ConnectionLimitTurnsAwayTheNextClient)
{
    // Hold the only slot with a session that has been let in and not ended.
    int s = connect_loopback(d.port());
    ASSERT_GE(s, 0);
    // A read that gets no data for 10 seconds fails, which ends the loop below and fails the
    // comparison after it, so a silent daemon cannot hang the test.
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The greeting and the module name go out together, without waiting for the daemon's greeting.
    const std::string hello = "@TOVELD: 31.0\nlim\n";
    ASSERT_EQ(write(s, hello.data(), hello.size()), (ssize_t)hello.size());
    std::string got;
    char ch;
    while (got.find("@TOVELD: OK\n") == std::string::npos && read(s, &ch, 1) == 1)
        got += ch;
    // Seeing the OK before the client starts is what guarantees that the slot is already taken.
    ASSERT_EQ(got, "@TOVELD: 31.0\n@TOVELD: OK\n");

    run_result r = d.client({addr("lim/a.txt"), tmp / "x"});
    EXPECT_EQ(r.exit_code, 5) << describe(r);
    EXPECT_NE(r.err.find("@ERROR: max connections (1) reached -- try again later\n"), std::string::npos)
        << describe(r);
    // Must come after the client's run, because closing the socket ends the session that holds the
    // slot.
    close(s);
}

TEST_F(Daemon, ChrootedModuleIsEnteredBelowTheDotElement)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "chroot needs the super-user";
    // "ROOT/./pub": the process chroots to ROOT, works in /pub and keeps
    // paths inside it.
    run_result pull = d.client({"-a", addr("jail/"), tmp / "jailed/"});
    EXPECT_EQ(pull.exit_code, 0) << describe(pull);
    EXPECT_EQ(tree_diff(tmp / "pub", tmp / "jailed"), "");

    // Inside the chroot, /pub/../secret.txt is an existing file, since ROOT is the parent of pub.
    // The chroot alone would therefore not stop this pull; the limit to /pub has to.
    run_result escape = d.client({addr("jail/../secret.txt"), tmp / "stolen.txt"});
    EXPECT_EQ(escape.exit_code, 23) << describe(escape);
    EXPECT_FALSE(exists(tmp / "stolen.txt"));
}

TEST_F(Daemon, ServesOverARemoteShell)
{
    // The far side is started by the shell in daemon-server mode; it reads
    // the same configuration but no daemon process is involved.
    const std::string path = std::string("--tovel-path=") + tovel_bin() + " --config=" + d.conf();
    run_result list = run_tovel({"-e", test_rsh(), path, "somehost::"});
    EXPECT_EQ(list.exit_code, 0) << describe(list);
    EXPECT_NE(list.out.find("pub            \tPublic files\n"), std::string::npos) << describe(list);

    run_result pull = run_tovel({"-a", "-e", test_rsh(), path, "somehost::pub/", tmp / "via-shell/"});
    EXPECT_EQ(pull.exit_code, 0) << describe(pull);
    EXPECT_EQ(tree_diff(tmp / "pub", tmp / "via-shell"), "");

    // The refusal must match the one given over a socket: same code, same message.
    run_result push = run_tovel({"-a", "-e", test_rsh(), path, tmp / "pub/", "somehost::pub/new/"});
    EXPECT_EQ(push.exit_code, 1) << describe(push);
    EXPECT_NE(push.err.find("ERROR: module is read only\n"), std::string::npos) << describe(push);
}

} // namespace
