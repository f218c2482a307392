// A daemon as an administrator sets it up: module settings that must take
// effect (host names, log lines, compression, user rights, excludes, the
// default group), start-up failures that must be seen, and the daemon over
// IPv6. Each test writes its own configuration and runs
// `tovel --daemon --no-detach` in its own process group.
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e.h"

using namespace e2e;

namespace {

// A socket listening on the wildcard address of `family` at `port`, or -1.
int hold_port(int family, int port)
{
    int s = socket(family, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    if (family == AF_INET6) {
        int one = 1;
        // Without IPV6_V6ONLY a wildcard IPv6 socket can claim the IPv4 side of the port as well,
        // and would then collide with an AF_INET holder of the same number.
        // BusyPortFailsTheStartVisibly needs both at once.
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    sockaddr_storage a;
    socklen_t len = inet_address(a, family, port, true);
    // On success the descriptor belongs to the caller, and the port stays taken until the caller
    // closes it.
    if (bind(s, reinterpret_cast<sockaddr *>(&a), len) < 0 || listen(s, 1) < 0) {
        close(s);
        return -1;
    }
    return s;
}

// A host can know the IPv6 family and still have no loopback address, so creating a socket proves
// too little. The bind is the real test; port 0 lets the kernel pick any free port, and the socket
// is closed again at once.
bool have_ipv6_loopback()
{
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    sockaddr_storage a;
    socklen_t len = inet_address(a, AF_INET6, 0);
    bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), len) == 0;
    close(s);
    return ok;
}

// The number in a "--stats" line such as "Total bytes received: 1,234".
long long stat_number(const std::string &out, const std::string &label)
{
    size_t at = out.find(label);
    if (at == std::string::npos)
        return -1;
    long long n = 0;
    // Only digits count, so "1,234" builds up as 1, 12, 123, 1234. A decimal point is skipped in
    // the same way: "1.23K" would give 123. Stopping at the newline keeps the digits of the next
    // line out.
    for (size_t i = at + label.size(); i < out.size() && out[i] != '\n'; i++) {
        if (out[i] >= '0' && out[i] <= '9')
            n = n * 10 + (out[i] - '0');
    }
    return n;
}

class DaemonAdmin : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so d goes before tmp and the daemon object never
    // outlives the directory that holds its configuration and log.
    temp_dir tmp;
    daemon_proc d;

    std::string conf() const { return tmp / "toveld.conf"; }
    // Reads the file afresh on each call, which is what lets log_with() poll it for new lines.
    std::string log() const { return read_file(tmp / "toveld.log"); }
    std::string addr(const std::string &path) const { return "127.0.0.1::" + path; }

    void SetUp() override
    {
        // The two zeros files have the same content and differ only in suffix, so a difference in
        // how they travel can come only from their names.
        make_tree(tmp.path(), {{"pub/a.txt", "alpha\n"},
                               {"pub/secret/s.txt", "hidden\n"},
                               {"pub/zeros.gz", std::string(100000, '\0')},
                               {"pub/zeros.dat", std::string(100000, '\0')},
                               {"up", "", ENT_DIR, 0755},
                               {"locked", "", ENT_DIR, 0755}});
        write_file(tmp / "secrets", "reader:rpass\nwriter:wpass\n", 0600);
    }

    // The global lines every test shares; `ids` runs a root daemon's
    // sessions as root, so that the temporary tree can be read.
    std::string globals(bool ids = true) const
    {
        // The / binds tighter than the +, so each path is joined first and then becomes part of
        // the text.
        std::string g = "log file = " + tmp / "toveld.log" + "\n"
                        "pid file = " + tmp / "toveld.pid" + "\n"
                        "use chroot = no\n";
        // Only the super-user can switch to other ids, so a daemon run by an ordinary user gets no
        // such lines. RootDaemonWithoutGidFallsBackToNogroup passes false to leave the gid unset.
        if (ids && geteuid() == 0)
            g += "uid = 0\ngid = 0\n";
        return g;
    }

    std::string module(const std::string &name, const std::string &dir, const std::string &lines = "") const
    {
        // What follows a header belongs to that module, so globals() has to come before the first
        // module() in the text. The leading newline puts the header on a line of its own whatever
        // precedes it.
        return "\n[" + name + "]\npath = " + tmp / dir + "\n" + lines;
    }

    // Starts the daemon and waits until it accepts on `family`.
    void start(const std::string &text, const std::vector<std::string> &extra = {}, int family = AF_INET)
    {
        // A failed ASSERT returns from this function only: the failure is recorded with the
        // daemon's output, and control goes back to the test body.
        ASSERT_TRUE(d.start(tmp.path(), text, {extra, family, {}})) << d.output();
    }

    // The log once the line with `text` has been written (the session's
    // last lines may follow the client's exit).
    std::string log_with(const std::string &text)
    {
        // Polls 100 times at 50 ms, about 5 seconds at most. When the text never comes, the log is
        // returned as it stands, so the caller's own check fails and can print it.
        for (int i = 0; i < 100 && log().find(text) == std::string::npos; i++)
            usleep(50 * 1000);
        return log();
    }
};

TEST_F(DaemonAdmin, ForwardLookupThatAdmitsAHostNamesIt)
{
    // The global lookup is off, so only the allow list's forward lookup of
    // "localhost" can name the client; the name must stick for the session.
    start(globals() + "reverse lookup = no\n" +
          module("fwd", "pub",
                 "hosts allow = localhost\n"
                 "post-xfer exec = echo \"$TOVEL_HOST_NAME\" > " + tmp / "post.out" + "\n"));
    run_result r = d.client({addr("fwd/a.txt"), tmp / "got.txt"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    // The wait is for the part before the host name and the check is for the whole line. A wrong
    // name therefore fails at once with the log shown, instead of using up the whole wait.
    EXPECT_NE(log_with("tovel on fwd/a.txt").find("tovel on fwd/a.txt from localhost (127.0.0.1)\n"),
              std::string::npos)
        << log();
    // The command is run on the daemon's side and may finish after the client has exited. The
    // shell creates the output file before echo writes to it, so the loop waits for content and
    // not for mere existence.
    for (int i = 0; i < 100 && read_file(tmp / "post.out").empty(); i++)
        usleep(50 * 1000);
    EXPECT_EQ(read_file(tmp / "post.out"), "localhost\n");
}

TEST_F(DaemonAdmin, ModuleLookupNamesAClientTheGlobalSettingLeftUnnamed)
{
    start(globals() + "reverse lookup = no\n" +
          module("named", "pub",
                 "reverse lookup = yes\n"
                 "post-xfer exec = echo \"$TOVEL_HOST_NAME\" > " + tmp / "post.out" + "\n") +
          module("anon", "pub"));
    run_result r = d.client({addr("named/a.txt"), tmp / "got.txt"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    r = d.client({addr("anon/a.txt"), tmp / "got2.txt"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    std::string l = log_with("tovel on anon/a.txt");
    // The connection line is expected without a name even though one of the two modules turns the
    // lookup on: it reflects the global setting, while the transfer lines below reflect the
    // module's.
    EXPECT_NE(l.find("connect from UNDETERMINED (127.0.0.1)\n"), std::string::npos) << l;
    EXPECT_NE(l.find("tovel on named/a.txt from localhost (127.0.0.1)\n"), std::string::npos) << l;
    // A module inherits the global setting unless it says otherwise.
    EXPECT_NE(l.find("tovel on anon/a.txt from UNDETERMINED (127.0.0.1)\n"), std::string::npos) << l;
    for (int i = 0; i < 100 && read_file(tmp / "post.out").empty(); i++)
        usleep(50 * 1000);
    EXPECT_EQ(read_file(tmp / "post.out"), "localhost\n");
}

TEST_F(DaemonAdmin, TransferLogLinesExpandTheDaemonEscapes)
{
    // The lookup is off globally and on in the module, so the name expected for %h below can come
    // only from the module's setting.
    start(globals() + "reverse lookup = no\n" +
          module("fmt", "pub",
                 "reverse lookup = yes\n"
                 "transfer logging = yes\n"
                 "log format = <%o|%m|%f|%l|%a|%h|%P|%u>\n"
                 "auth users = reader\n"
                 "secrets file = " + tmp / "secrets" + "\n"));
    run_opts o;
    o.env = {{"TOVEL_PASSWORD", "rpass"}};
    run_result r = d.client({"reader@127.0.0.1::fmt/a.txt", tmp / "got.txt"}, o);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    // The fields follow the order of the log format. The operation is "send" because a pull makes
    // the daemon the sender, and 6 is the size of "alpha\n": five letters and the newline.
    const std::string want = "<send|fmt|a.txt|6|127.0.0.1|localhost|" + tmp / "pub" + "|reader>\n";
    EXPECT_NE(log_with("<send|").find(want), std::string::npos) << log();
}

TEST_F(DaemonAdmin, DontCompressListsDecideWhatTravelsCompressed)
{
    // All three modules serve the same directory, so the only thing that differs between them is
    // the list.
    start(globals() + module("deflt", "pub") + module("own", "pub", "dont compress = *.dat\n") +
          module("none", "pub", "dont compress = *\n"));
    struct row {
        const char *file;
        bool compressed;
    };
    const std::vector<row> rows = {
        {"deflt/zeros.gz", false}, // the built-in list names *.gz
        {"deflt/zeros.dat", true},
        {"own/zeros.gz", true}, // a module's own list replaces the built-in one
        {"own/zeros.dat", false},
        {"none/zeros.gz", false},
        {"none/zeros.dat", false},
    };
    int n = 0;
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.file);
        // A fresh copy each time: a basis would turn the data into matches.
        const std::string dest = tmp / ("got" + std::to_string(n++));
        run_result r = d.client({"-z", "--stats", addr(rw.file), dest});
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        long long received = stat_number(r.out, "Total bytes received: ");
        // The bounds lie far apart on purpose. 100000 equal bytes compress to a small fraction of
        // 10000, while sent plainly the data alone is 100000 bytes and the protocol's own bytes
        // push the total above that.
        if (rw.compressed)
            EXPECT_LT(received, 10000) << r.out;
        else
            EXPECT_GT(received, 100000) << r.out;
        // Checked for both kinds of row, so a small byte count cannot pass when the data did not
        // arrive whole.
        EXPECT_EQ(read_file(dest), std::string(100000, '\0'));
    }
}

TEST_F(DaemonAdmin, AuthUsersRightsOverrideTheModuleReadOnlySetting)
{
    const std::string auth = "secrets file = " + tmp / "secrets" + "\n";
    // In "open" the :ro suffix takes away a right the module grants, and in "locked" the :rw
    // suffix grants one the module withholds. The reader in "locked" has no suffix and so falls
    // under the module's own setting.
    start(globals() + module("open", "up", "read only = no\nauth users = reader:ro, writer:rw\n" + auth) +
          module("locked", "locked", "read only = yes\nauth users = reader, writer:rw\n" + auth));
    struct row {
        const char *user, *pass, *module;
        bool allowed;
    };
    const std::vector<row> rows = {
        {"reader", "rpass", "open", false},
        {"writer", "wpass", "open", true},
        {"reader", "rpass", "locked", false},
        {"writer", "wpass", "locked", true},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(std::string(rw.user) + " to " + rw.module);
        run_opts o;
        o.env = {{"TOVEL_PASSWORD", rw.pass}};
        // Each user pushes into a directory of its own name, so a file left by one row cannot be
        // taken for the result of another.
        const std::string dest = std::string(rw.user) + "@127.0.0.1::" + rw.module + "/" + rw.user + "/";
        run_result r = d.client({"-r", tmp / "pub/", dest}, o);
        // Module "open" lives in the directory "up", while "locked" has the same name as its
        // directory. For the writer in "open" this gives up/writer/a.txt under the temporary tree.
        // One side is made a std::string so that the comparison is of text and not of pointers.
        const std::string copy = tmp / (std::string(rw.module == std::string("open") ? "up" : "locked") + "/" +
                                        rw.user + "/a.txt");
        if (rw.allowed) {
            EXPECT_EQ(r.exit_code, 0) << describe(r);
            EXPECT_EQ(read_file(copy), "alpha\n");
        } else {
            EXPECT_EQ(r.exit_code, 1) << describe(r);
            EXPECT_NE(r.err.find("ERROR: module is read only\n"), std::string::npos) << describe(r);
            // The refusal must come from the module's rule, not from an attempted write that the
            // system turned down.
            EXPECT_EQ(r.err.find("Read-only file system"), std::string::npos) << describe(r);
            EXPECT_FALSE(exists(copy));
        }
    }
}

TEST_F(DaemonAdmin, NamingADaemonExcludedFileIsATransferError)
{
    start(globals() + module("ex", "pub", "exclude = secret/\n"));
    // The first element is spelled out as a vector because the type of the braced list is deduced
    // from it; the nested braces after it say nothing about their type.
    for (const std::vector<std::string> &opts : {std::vector<std::string>{}, {"-a"}, {"-R"}}) {
        std::vector<std::string> args = opts;
        args.push_back(addr("ex/secret/s.txt"));
        args.push_back(tmp / "got/");
        run_result r = d.client(args);
        // The excluded file is reported as if it did not exist, and the run still fails, so the
        // user learns that a file named on the command line was not copied.
        EXPECT_EQ(r.exit_code, 23) << describe(r);
        EXPECT_NE(r.err.find("secret"), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find(" failed: No such file or directory"), std::string::npos) << describe(r);
        EXPECT_FALSE(exists(tmp / "got/s.txt"));
        // With -R the path given by the client is kept below the destination, so a leaked file
        // would land here and not directly in got/.
        EXPECT_FALSE(exists(tmp / "got/secret/s.txt"));
    }
}

TEST_F(DaemonAdmin, RootDaemonWithoutGidFallsBackToNogroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the default group applies to a daemon run by the super-user";
    // The fallback shows only where "nobody" is missing and "nogroup" exists. On a host with a
    // "nobody" group the first name would be found and no note would be written.
    if (getgrnam("nobody") || !getgrnam("nogroup"))
        GTEST_SKIP() << "needs a system whose unprivileged group is \"nogroup\", not \"nobody\"";
    // The sessions keep the super-user's uid so that the temporary tree can
    // be read; only the group is left to the default.
    start(globals(false) + "uid = 0\n" + module("pub", "pub"));
    // Two sessions are needed to tell a note written once by the daemon from one repeated for each
    // connection.
    for (int i = 0; i < 2; i++) {
        run_result r = d.client({addr("pub/a.txt"), tmp / "got.txt"});
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(read_file(tmp / "got.txt"), "alpha\n");
    }
    std::string l = log();
    const std::string note = "no group \"nobody\": using \"nogroup\"";
    size_t at = l.find(note);
    EXPECT_NE(at, std::string::npos) << l;
    // The search resumes one past the first hit. If there was no hit, npos + 1 wraps to 0 and the
    // whole log is searched again, so only the check above fails.
    EXPECT_EQ(l.find(note, at + 1), std::string::npos) << "said more than once:\n" << l;
}

// Start-up runs that must fail where the administrator sees it.
class DaemonStartup : public DaemonAdmin {
protected:
    int port = -1;

    void SetUp() override
    {
        // The base class has to run first, since it creates the tree and the secrets file the
        // configurations refer to.
        DaemonAdmin::SetUp();
        port = free_port();
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // positive port.
        ASSERT_GT(port, 0);
    }

    // Runs the daemon as an ordinary command and collects its exit code and stderr. It suits
    // starts that are expected to end by themselves; a daemon that has to stay up goes through
    // start() instead.
    run_result start_daemon(const std::vector<std::string> &extra, bool detach = false)
    {
        std::vector<std::string> args = {"--daemon", "--port=" + std::to_string(port)};
        if (!detach)
            args.push_back("--no-detach");
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tovel(args, 20);
    }
};

TEST_F(DaemonStartup, UnreadableConfigurationIsReportedOnStderr)
{
    run_result r = start_daemon({"--config=" + tmp / "missing.conf"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("Failed to parse config file: " + tmp / "missing.conf" + "\n"), std::string::npos)
        << describe(r);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << describe(r);

    // This file exists and can be read, but its line has no name before the equals sign, so the
    // failure now comes from parsing and not from opening.
    write_file(conf(), "= no name\n");
    r = start_daemon({"--config=" + conf()});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("Failed to parse config file: " + conf() + "\n"), std::string::npos) << describe(r);
}

TEST_F(DaemonStartup, DefaultConfigurationPathIsNamed)
{
    const std::string def = "/usr/local/etc/toveld.conf";
    // If the host has such a file, the daemon would read it and the outcome would depend on its
    // content.
    if (exists(def))
        GTEST_SKIP() << def << " exists on this host";
    run_result r = start_daemon({});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("Failed to parse config file: " + def + "\n"), std::string::npos) << describe(r);
}

TEST_F(DaemonStartup, BusyPortFailsTheStartVisibly)
{
    write_file(conf(), globals() + module("pub", "pub"));
    int v4 = hold_port(AF_INET, port);
    ASSERT_GE(v4, 0);
    // The daemon serves every family by default, so a port still free on IPv6 would let it start.
    // Where there is no IPv6 loopback, holding IPv4 is taken to be enough.
    int v6 = have_ipv6_loopback() ? hold_port(AF_INET6, port) : -1;
    // Detaching must not hide the failure: the process the administrator launched has to give the
    // same exit code and the same messages in both modes.
    for (bool detach : {false, true}) {
        SCOPED_TRACE(detach ? "detached" : "--no-detach");
        run_result r = start_daemon({"--config=" + conf()}, detach);
        EXPECT_EQ(r.exit_code, 10) << describe(r);
        EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find("unable to bind any inbound sockets on port " + std::to_string(port) + "\n"),
                  std::string::npos)
            << describe(r);
        // A failed start must neither claim in the log to be listening nor leave a pid file
        // behind.
        EXPECT_EQ(log().find("listening on port"), std::string::npos) << log();
        EXPECT_FALSE(exists(tmp / "toveld.pid"));
    }
    // The sockets are held until both runs are over; closing them earlier would free the port for
    // the second one.
    close(v4);
    if (v6 >= 0)
        close(v6);
}

TEST_F(DaemonStartup, PidFileThatCannotBeCreatedFailsTheStart)
{
    // globals() is not used here because it names a pid file that can be created. This one lies in
    // a directory that does not exist.
    write_file(conf(), "pid file = " + tmp / "no/such/dir/toveld.pid" + "\n" + "log file = " + tmp / "toveld.log" +
                           "\n" + module("pub", "pub"));
    for (bool detach : {false, true}) {
        SCOPED_TRACE(detach ? "detached" : "--no-detach");
        run_result r = start_daemon({"--config=" + conf()}, detach);
        EXPECT_EQ(r.exit_code, 11) << describe(r);
        // The text is matched only up to the colon, so the system's reason after it is left open.
        EXPECT_NE(r.err.find("failed to create pid file " + tmp / "no/such/dir/toveld.pid" + ": "),
                  std::string::npos)
            << describe(r);
        // The exit code speaks only for the launched process. The closed port shows that no
        // detached daemon stayed behind to serve without a pid file.
        EXPECT_FALSE(port_open(port, AF_INET));
    }
}

TEST_F(DaemonAdmin, StalePidFileOfADeadDaemonIsReplaced)
{
    // The pid of a process that has ended and been reaped.
    pid_t dead = fork();
    // _exit skips the exit handlers and stream buffers inherited from the test process, which
    // would otherwise run or be flushed twice.
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    // Until it is reaped, an ended child keeps its entry in the process table and its pid still
    // counts as in use, so the file would not be stale yet.
    waitpid(dead, nullptr, 0);
    write_file(tmp / "toveld.pid", std::to_string(dead) + "\n");

    start(globals() + module("pub", "pub"));
    // With --no-detach the launched process is the daemon itself, so the pid known to the test is
    // the one the file must hold.
    EXPECT_EQ(read_file(tmp / "toveld.pid"), std::to_string(d.pid()) + "\n");
    EXPECT_NE(log_with("listening on port").find("listening on port " + std::to_string(d.port()) + "\n"),
              std::string::npos)
        << log();
}

TEST_F(DaemonAdmin, LivePidFileStillBlocksASecondDaemon)
{
    start(globals() + module("pub", "pub"));
    // The second daemon gets another port but the same configuration, so the two can collide only
    // over the pid file.
    run_result r = run_tovel({"--daemon", "--no-detach", "--port=" + std::to_string(free_port()),
                              "--config=" + conf()},
                             20);
    EXPECT_EQ(r.exit_code, 11) << describe(r);
    EXPECT_NE(r.err.find("failed to create pid file"), std::string::npos) << describe(r);
    // The refused daemon must leave the file as it is, still naming the first one.
    EXPECT_EQ(read_file(tmp / "toveld.pid"), std::to_string(d.pid()) + "\n");
}

// The daemon over IPv6 loopback.
class DaemonIpv6 : public DaemonAdmin {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also skips the test body, so the tests of this class can assume that
        // ::1 works.
        if (!have_ipv6_loopback())
            GTEST_SKIP() << "this host has no IPv6 loopback address (::1)";
        DaemonAdmin::SetUp();
    }
    // The brackets keep the colons of the address apart from the double colon that introduces the
    // module name.
    std::string addr6(const std::string &path) const { return "[::1]::" + path; }
    std::string url6(const std::string &path) const
    {
        // The port is part of the URL and is taken from the daemon, so this is of use only after
        // start().
        return "tovel://[::1]:" + std::to_string(d.port()) + "/" + path;
    }
    std::string standard() const
    {
        return globals() + module("pub", "pub", "comment = Public files\n") +
               module("up", "up", "read only = no\n");
    }
};

TEST_F(DaemonIpv6, ListsPullsAndPushesOverIpv6)
{
    // No option restricts the daemon here. AF_INET6 only says on which family start() waits for it
    // to accept.
    start(standard(), {}, AF_INET6);
    // By default every family is served.
    EXPECT_TRUE(port_open(d.port(), AF_INET));

    run_result list = d.client({addr6("")});
    EXPECT_EQ(list.exit_code, 0) << describe(list);
    // Names are padded to 15 columns before the tab, so "pub" is followed by 12 spaces and "up" by
    // 13. A module without a comment still gets its tab.
    EXPECT_EQ(list.out, "pub            \tPublic files\nup             \t\n");

    run_result pull = d.client({"-a", addr6("pub/"), tmp / "pulled/"});
    EXPECT_EQ(pull.exit_code, 0) << describe(pull);
    EXPECT_EQ(tree_diff(tmp / "pub", tmp / "pulled"), "");

    // The push uses the URL form and the pull above the double-colon form, so both ways of writing
    // an IPv6 address are covered.
    run_result push = d.client({"-a", tmp / "pub/", url6("up/pushed/")});
    EXPECT_EQ(push.exit_code, 0) << describe(push);
    EXPECT_EQ(tree_diff(tmp / "pub", tmp / "up/pushed"), "");

    std::string l = log_with("tovel to up/pushed/");
    EXPECT_NE(l.find("connect from UNKNOWN (::1)\n"), std::string::npos) << l;
}

TEST_F(DaemonIpv6, HostListsMatchIpv6AddressesAndPrefixes)
{
    // ::1/128 covers exactly one address and ::/0 covers every IPv6 address. 2001:db8::/32 does
    // not contain ::1, so "other" refuses the client because nothing in its allow list matches,
    // while "net" admits it through its first entry.
    start(globals() +
              module("mine", "pub",
                     "hosts allow = ::1\n"
                     "post-xfer exec = echo \"$TOVEL_HOST_ADDR\" > " + tmp / "post.out" + "\n") +
              module("net", "pub", "hosts allow = ::1/128, 2001:db8::/32\n") +
              module("other", "pub", "hosts allow = 2001:db8::/32\n") +
              module("v4only", "pub", "hosts allow = 127.0.0.0/8\n") +
              module("denied", "pub", "hosts deny = ::/0\n"),
          {}, AF_INET6);
    struct row {
        const char *module;
        bool allowed;
    };
    const std::vector<row> rows = {
        {"mine", true}, {"net", true}, {"other", false}, {"v4only", false}, {"denied", false},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.module);
        const std::string dest = tmp / (std::string(rw.module) + ".txt");
        run_result r = d.client({addr6(std::string(rw.module) + "/a.txt"), dest});
        if (rw.allowed) {
            EXPECT_EQ(r.exit_code, 0) << describe(r);
            EXPECT_EQ(read_file(dest), "alpha\n");
        } else {
            EXPECT_EQ(r.exit_code, 5) << describe(r);
            EXPECT_NE(r.err.find("@ERROR: access denied to " + std::string(rw.module) + " from UNKNOWN (::1)\n"),
                      std::string::npos)
                << describe(r);
        }
    }
    // An IPv4 client still matches the IPv4 entry.
    run_result v4 = d.client({addr("v4only/a.txt"), tmp / "v4.txt"});
    EXPECT_EQ(v4.exit_code, 0) << describe(v4);
    // The file is written for the "mine" session, the first row above, and the address is expected
    // without brackets.
    for (int i = 0; i < 100 && read_file(tmp / "post.out").empty(); i++)
        usleep(50 * 1000);
    EXPECT_EQ(read_file(tmp / "post.out"), "::1\n");
}

TEST_F(DaemonIpv6, FamilyOptionsChooseTheAddressFamily)
{
    start(standard(), {}, AF_INET6);
    struct row {
        std::vector<std::string> args;
        bool ok;
    };
    // The daemon serves both families, so the two failing rows can fail only in the client: the
    // literal address does not belong to the family asked for, and the lookup rejects it before
    // any connection is made.
    const std::vector<row> rows = {
        {{"-6", addr6("")}, true},
        {{"-4", "127.0.0.1::"}, true},
        {{"-6", "127.0.0.1::"}, false},
        {{"-4", addr6("")}, false},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.args[0] + " " + rw.args[1]);
        run_result r = d.client(rw.args);
        if (rw.ok) {
            EXPECT_EQ(r.exit_code, 0) << describe(r);
        } else {
            EXPECT_EQ(r.exit_code, 10) << describe(r);
            EXPECT_NE(r.err.find("getaddrinfo"), std::string::npos) << describe(r);
        }
    }
}

TEST_F(DaemonIpv6, DaemonListensOnTheFamilyItIsGiven)
{
    struct row {
        std::vector<std::string> args;
        int family, other;
    };
    const std::vector<row> rows = {
        {{"-4"}, AF_INET, AF_INET6},
        {{"-6"}, AF_INET6, AF_INET},
        {{"--address=::1"}, AF_INET6, AF_INET},
        {{"--address=127.0.0.1"}, AF_INET, AF_INET6},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.args[0]);
        start(standard(), rw.args, rw.family);
        // start() has already waited until the chosen family accepts, so a closed port here means
        // the other family is not served, not that the daemon is still starting.
        EXPECT_FALSE(port_open(d.port(), rw.other));
        // The rows share one directory and one pid file, and a live daemon's pid file blocks the
        // next, so each has to end before the following start.
        d.stop();
    }
}

TEST(DaemonVersion, VersionTextOffersIpv6)
{
    run_result r = run_tovel({"--version"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find(" IPv6, "), std::string::npos) << r.out;
    // The text "no IPv6, " would satisfy the check above as well, so the negative form has to be
    // ruled out separately.
    EXPECT_EQ(r.out.find("no IPv6"), std::string::npos) << r.out;
}

} // namespace
