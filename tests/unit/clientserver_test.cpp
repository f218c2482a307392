/*
 * Exercises the daemon handshake from both ends, with the peer's half of each conversation written
 * out in advance. Code under test runs in a child process, so its changes to shared state such as
 * session, opts and gid_count do not carry over to the next row. talk_to_script supplies the
 * scripted peer and hands back what was printed and what was sent; serve_script adds a temporary
 * configuration on top of it and runs the daemon's side. The parsers for greeting and request
 * lines need no connection and are called directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "child_capture.h"
#include "daemon/clientserver.h"
#include "io/compat.h"
#include "io/io.h"
#include "options/options.h"

namespace {

// Runs `talk(fd)` in a child against a peer that has already said `script`
// and then hung up its sending side. Returns what the child printed, and in
// .peer what it sent to that peer.
template <class Talk>
child_result talk_to_script(const std::string &script, Talk talk)
{
    // The codes 99, 98 and 97 tell a broken setup (no socket pair, script not written, reply not
    // passed on) from a result of the code under test, which shows up as ret=N in the output.
    return run_in_child([&](int report_fd) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
            return 99;
        // The whole script is written before anything reads it, and by the same process, so it has
        // to fit in the socket's buffer or this write would block for good. What talk sends back
        // is bound in the same way, since it is read only after talk returns.
        if (write(sv[1], script.data(), script.size()) != (ssize_t)script.size())
            return 98;
        // Only the sending direction is closed: talk meets end of file after the script instead of
        // waiting for more, while sv[1] can still collect what talk sends.
        shutdown(sv[1], SHUT_WR);
        int ret = talk(sv[0]);
        printf("ret=%d\n", ret);
        fflush(stdout);
        // The loop below reads until end of file, and sv[0] is still open in this very process.
        // Without this shutdown the last read would never return.
        shutdown(sv[0], SHUT_WR);
        char buf[4096];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0) {
            if (write(report_fd, buf, (size_t)n) != n)
                return 97;
        }
        return 0;
    });
}

// Every word, the last one included, is followed by a NUL, so {"a", ""} gives the three bytes a,
// NUL, NUL. The character '\0' matters here: appending the string literal "\0" would add nothing.
std::string nul_joined(const std::vector<std::string> &words)
{
    std::string s;
    for (const std::string &w : words)
        s += w + '\0';
    return s;
}

} // namespace

TEST(DaemonGreeting, LineParsesToTheVersionBothSidesSpeak)
{
    // `ours` is the version passed in as our own and `speak` the one agreed on. `speak` is
    // compared only for GREETING_OK, while `remote` and `sub` are compared for GREETING_OLD_BETA
    // as well.
    struct row {
        const char *line;
        int ours;
        int verdict;
        int remote, sub, speak;
    };
    // The version spoken is the lower of the two, and a nonzero sub-version on a remote no newer
    // than ours costs one more: 31.1 gives 30 and 29.2 gives 28, yet 32.5 against 31 still gives
    // 31. A missing sub-version counts as 0 at 28 but marks an old beta at 30, reported as -1.
    // Numbers are held between 0 and 9999, so -7 becomes 0 and a twenty-digit value becomes 9999.
    const row rows[] = {
        {"@TOVELD: 31.0", 31, GREETING_OK, 31, 0, 31},
        {"@TOVELD: 31.1", 31, GREETING_OK, 31, 1, 30},
        {"@TOVELD: 29.0", 31, GREETING_OK, 29, 0, 29},
        {"@TOVELD: 29.2", 31, GREETING_OK, 29, 2, 28},
        {"@TOVELD: 32.5", 31, GREETING_OK, 32, 5, 31},
        {"@TOVELD: 31.0", 29, GREETING_OK, 31, 0, 29},
        {"@TOVELD: 28", 31, GREETING_OK, 28, 0, 28},
        {"@TOVELD: 28.x", 31, GREETING_OK, 28, 0, 28},
        {"@TOVELD:27.0 and more", 31, GREETING_OK, 27, 0, 27},
        {"@TOVELD: \t+26.-3", 31, GREETING_OK, 26, 0, 26},
        {"@TOVELD: 99999999999999999999.99999999999999999999", 31, GREETING_OK, 9999, 9999, 31},
        {"@TOVELD: -7.0", 31, GREETING_OK, 0, 0, 0},
        {"@TOVELD: 30", 31, GREETING_OLD_BETA, 30, -1, 0},
        {"@TOVELD: 30.", 31, GREETING_OLD_BETA, 30, -1, 0},
        {"@TOVELD: ", 31, GREETING_NONE, 0, 0, 0},
        {"@TOVELD: -", 31, GREETING_NONE, 0, 0, 0},
        {"@TOVELD", 31, GREETING_NONE, 0, 0, 0},
        {"@TOVELX: 31.0", 31, GREETING_NONE, 0, 0, 0},
        {"HTTP/1.0 200 OK", 31, GREETING_NONE, 0, 0, 0},
        {"", 31, GREETING_NONE, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        daemon_greeting g{};
        ASSERT_EQ(parse_daemon_greeting(r.line, r.ours, &g), r.verdict);
        // Without a greeting there are no numbers to compare, so the contents of g are left
        // unchecked.
        if (r.verdict == GREETING_NONE)
            continue;
        EXPECT_EQ(g.remote_protocol, r.remote);
        EXPECT_EQ(g.remote_sub, r.sub);
        if (r.verdict == GREETING_OK) {
            EXPECT_EQ(g.protocol, r.speak);
        }
    }
    // The line's length bounds the parse: no terminator is needed.
    daemon_greeting g{};
    // The array has 14 characters and a NUL, so sizeof cut - 2 is 13 and the view ends at "31.0".
    // A parser that read past the view would see "05" and report sub-version 5.
    const char cut[] = "@TOVELD: 31.05";
    ASSERT_EQ(parse_daemon_greeting(std::string_view(cut, sizeof cut - 2), 31, &g), GREETING_OK);
    EXPECT_EQ(g.remote_sub, 0);
    // Nine characters are just "@TOVELD: ", with the digits lying right behind the end of the
    // view.
    ASSERT_EQ(parse_daemon_greeting(std::string_view(cut, 9), 31, &g), GREETING_NONE);
}

TEST(DaemonGreeting, NegotiatesTheVersionTheClientCanSpeak)
{
    // `version` and `nulls` count only when `ret` is 0, and `err` is searched for only when it is
    // not; a successful row must leave stderr empty.
    struct row {
        const char *server_says;
        int ret;
        int version;
        int nulls;
        const char *err;
    };
    // rl_nulls is expected to be 1 from an agreed version of 30 upwards and 0 below, so "31.1",
    // which comes down to 30, still sets it. Versions 19 and 0 pass this stage with ret=0; the
    // refusal of a peer that is too old is tested on setup_protocol in compat_test.cpp.
    const row rows[] = {
        {"@TOVELD: 31.0\n", 0, 31, 1, ""},
        {"@TOVELD: 29.0\n", 0, 29, 0, ""},
        {"@TOVELD: 31.1\n", 0, 30, 1, ""},
        {"@TOVELD: 32.0\n", 0, 31, 1, ""},
        {"@TOVELD: 99999999999999999999.0\n", 0, 31, 1, ""},
        {"@TOVELD: -7.0\n", 0, 0, 0, ""},
        {"@TOVELD: 30\n", -1, 0, 0, "tovel: server is speaking an incompatible beta of protocol 30\n"},
        {"@TOVELD: 19.0\n", 0, 19, 0, ""},
        {"HTTP/1.0 200 OK\n", -1, 0, 0, "tovel: server sent \"HTTP/1.0 200 OK\" rather than greeting\n"},
        {"", -1, 0, 0, "tovel: did not see server greeting\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.server_says);
        child_result res = talk_to_script(r.server_says, [](int fd) {
            char buf[BIGPATHBUF_LEN];
            int ret = exchange_protocols(fd, fd, buf, sizeof buf, 1);
            // session and rl_nulls change only in the child's memory, so printing them is how the
            // parent gets to see them.
            printf("version=%d nulls=%d\n", session.protocol_version, rl_nulls);
            return ret;
        });
        EXPECT_EQ(res.status, 0) << res.err;
        // Our own greeting goes out in every row, even when the server says nothing or something
        // else entirely.
        EXPECT_EQ(res.peer, "@TOVELD: 31.0\n");
        EXPECT_NE(res.out.find("ret=" + std::to_string(r.ret) + "\n"), std::string::npos) << res.out;
        if (r.ret == 0) {
            EXPECT_NE(res.out.find("version=" + std::to_string(r.version) + " nulls=" +
                                   std::to_string(r.nulls)),
                      std::string::npos)
                << res.out;
            EXPECT_EQ(res.err, "");
        } else {
            EXPECT_NE(res.err.find(r.err), std::string::npos) << res.err;
        }
    }
}

TEST(DaemonClientHandshake, SendsTheModuleThenItsPathsAfterOk)
{
    // The line between the greeting and OK is neither a verdict nor an error, so the client is
    // expected to show it to the user and keep reading.
    child_result res = talk_to_script("@TOVELD: 31.0\nWelcome here\n@TOVELD: OK\n", [](int fd) {
        char a0[] = "mod", a1[] = "mod/sub", a2[] = "-odd";
        char *argv[] = {a0, a1, a2, nullptr};
        return start_inband_exchange(fd, fd, "someone", 3, argv);
    });
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("Welcome here\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("ret=0\n"), std::string::npos) << res.out;
    // The greeting and the module name are lines ending in a newline even at protocol 31; the
    // NUL-separated form begins with the arguments after them.
    const std::string head = "@TOVELD: 31.0\nmod\n";
    ASSERT_EQ(res.peer.compare(0, head.size(), head), 0) << res.peer;
    // The whole module is asked for with a trailing slash, a path that reads
    // like an option is made relative, and the list ends with an empty string.
    const std::string tail = nul_joined({".", "mod/", "mod/sub", "./-odd", ""});
    // Only the start and the end of the argument list are compared, which leaves the options in
    // between free to change. The size check comes first because the subtraction below would wrap
    // around on a shorter reply.
    ASSERT_GE(res.peer.size(), tail.size());
    EXPECT_EQ(res.peer.substr(res.peer.size() - tail.size()), tail);
    // Nine bytes are "--server" and its NUL, so this also shows that nothing comes between the
    // module line and the first argument.
    EXPECT_EQ(res.peer.substr(head.size(), 9), nul_joined({"--server"})) << res.peer;
}

TEST(DaemonClientHandshake, OldProtocolSendsArgumentsAsLines)
{
    // At 29 the same list is sent with a newline after each argument in place of a NUL.
    child_result res = talk_to_script("@TOVELD: 29.0\n@TOVELD: OK\n", [](int fd) {
        char a0[] = "mod/x";
        char *argv[] = {a0, nullptr};
        return start_inband_exchange(fd, fd, nullptr, 1, argv);
    });
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("ret=0\n"), std::string::npos) << res.out;
    // The 27 characters are 14 for the greeting line, 4 for "mod" and 9 for "--server", each with
    // its newline.
    EXPECT_EQ(res.peer.substr(0, 27), "@TOVELD: 31.0\nmod\n--server\n") << res.peer;
    // The leading newline proves that "." stands on a line of its own, and the empty line at the
    // end closes the list.
    const std::string tail = "\n.\nmod/x\n\n";
    EXPECT_EQ(res.peer.substr(res.peer.size() - tail.size()), tail) << res.peer;
}

TEST(DaemonClientHandshake, EndsOnTheServersVerdict)
{
    // `out` and `err` are looked for as parts of the output, but an empty `err` demands a silent
    // stderr. `status` is 0 even for refusals, because those come back as ret=-1 rather than
    // ending the process.
    struct row {
        const char *name;
        const char *script;
        const char *first_path;
        int status;
        const char *out;
        const char *err;
    };
    const row rows[] = {
        {"refusal", "@TOVELD: 31.0\n@ERROR: Unknown module 'nope'\n", "nope", 0, "ret=-1\n",
         "@ERROR: Unknown module 'nope'\n"},
        {"list complete", "@TOVELD: 31.0\npub            \tPublic files\n@TOVELD: EXIT\n", "", 0,
         "pub            \tPublic files\n", ""},
        {"hang-up", "@TOVELD: 31.0\n", "mod", 0, "ret=-1\n", "tovel: didn't get server startup line\n"},
        {"absolute path", "@TOVELD: 31.0\n", "/etc", 0, "ret=-1\n",
         "ERROR: The remote path must start with a module name\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = r.first_path;
        child_result res = talk_to_script(r.script, [&](int fd) {
            // argv takes a writable char pointer, hence the copy. An empty path still makes one
            // argument, an empty string, and that is what asks for the module list.
            std::string p = path;
            char *argv[] = {p.data(), nullptr};
            return start_inband_exchange(fd, fd, "u", 1, argv);
        });
        EXPECT_EQ(res.status, r.status) << res.err;
        EXPECT_NE(res.out.find(r.out), std::string::npos) << res.out;
        EXPECT_NE(res.err.find(r.err), std::string::npos) << res.err;
        if (!*r.err) {
            EXPECT_EQ(res.err, "");
        }
    }
}

TEST(PreXferRunner, GetsRequestAndArgumentsAndReportsItsFailure)
{
    struct row {
        const char *name;
        int exit_code;
        const char *output;
        bool with_early;
        const char *expect; // null: success
    };
    // The number in the message is the raw wait status, the exit code times 256: exit 1 reads as
    // 256 and exit 2 as 512. A carriage return in the runner's output is dropped, and output from
    // a runner that succeeds is not reported.
    const row rows[] = {
        {"success", 0, "ignored\n", false, nullptr},
        {"failure with output", 1, "no thanks\r\n", false,
         "pre-xfer exec returned failure (256):\nno thanks\n"},
        {"failure without output", 2, "", false, "pre-xfer exec returned failure (512)\n"},
        {"protected arguments", 1, "", true, "pre-xfer exec returned failure (256)\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        child_result res = run_in_child([&](int) {
            int to_runner[2], from_runner[2];
            if (pipe(to_runner) < 0 || pipe(from_runner) < 0)
                return 99;
            // The test forks the runner itself, so finish_pre_exec gets a real child of its own
            // process to talk to and wait for.
            pid_t pid = fork();
            if (pid == 0) {
                // If the runner kept its own copy of the write end, the pipe could never reach end
                // of file, and a list cut short would hang the test instead of ending it.
                close(to_runner[1]);
                close(from_runner[0]);
                std::string got;
                char buf[64];
                int len;
                // A positive length is an argument, 0 is the empty string that closes the list,
                // and a negative one is printed as BROKEN.
                while ((len = read_arg_from_pipe(to_runner[0], buf, sizeof buf)) > 0)
                    got += std::string(buf) + "|";
                got += len == 0 ? "END" : "BROKEN";
                // The arguments go to our own stdout; the output to the pipe.
                printf("runner got %s\n", got.c_str());
                // _exit does not flush stdio, so without this the "runner got" line would be lost.
                fflush(stdout);
                if (write(from_runner[1], r.output, strlen(r.output)) < 0)
                    _exit(99);
                _exit(r.exit_code);
            }
            // Both ends that belong to the runner are closed here; with from_runner[1] still open
            // in this process, a read for the end of the runner's output would never finish.
            close(to_runner[0]);
            close(from_runner[1]);
            char e0[] = "toveld", e1[] = "--server", e2[] = "-s", e3[] = ".";
            char *early[] = {e0, e1, e2, e3, nullptr};
            char a0[] = "tovel", a1[] = "--sender", a2[] = "mod/a";
            char *args[] = {a0, a1, a2, nullptr};
            // The request "mod/a" is sent first. With `early` its words follow, and then those of
            // args without args[0], which is why "tovel" is missing from the expected line in that
            // case.
            char *msg = finish_pre_exec(pid, to_runner[1], from_runner[0], "mod/a",
                                        r.with_early ? early : nullptr, args);
            printf("msg=[%s]\n", msg ? msg : "(null)");
            return 0;
        });
        ASSERT_EQ(res.status, 0) << res.err;
        // An empty string ends the list, so the runner sees END right after
        // the last argument.
        const std::string args_line = r.with_early ? "runner got mod/a|toveld|--server|-s|.|--sender|mod/a|END\n"
                                                   : "runner got mod/a|tovel|--sender|mod/a|END\n";
        EXPECT_NE(res.out.find(args_line), std::string::npos) << res.out;
        const std::string want = std::string("msg=[") + (r.expect ? r.expect : "(null)") + "]\n";
        EXPECT_NE(res.out.find(want), std::string::npos) << res.out;
    }
}

TEST(DaemonGroups, RefusesUnknownGroupsAndMoreThanTheLimit)
{
    child_result res = run_in_child([](int fd) {
        // The same group is added again and again, so reaching the limit also shows that
        // duplicates each take a slot.
        gid_count = 0;
        for (int i = 0; i < MAX_GID_LIST; i++) {
            if (add_a_group(fd, "0") != 0)
                return 1;
        }
        printf("33rd=%d\n", add_a_group(fd, "0"));
        // Emptied again so that the next call fails on the unknown name and not on the full list.
        // The count printed afterwards shows that a refused name takes no slot.
        gid_count = 0;
        printf("unknown=%d\n", add_a_group(fd, "no-such-group-here"));
        printf("count=%d\n", gid_count);
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("33rd=-1\nunknown=-1\ncount=0\n"), std::string::npos) << res.out;
    // The fd given to add_a_group is the child's report channel, so the errors meant for the
    // client arrive in .peer.
    EXPECT_EQ(res.peer, "@ERROR: too many groups\n@ERROR: invalid gid no-such-group-here\n");
}

namespace {

// The server's side of one connection, against a configuration written for
// the test, with the client's lines given in advance.
child_result serve_script(const std::string &conf_text, const std::string &client_says)
{
    // The process id keeps test programs running side by side apart. Calls within one process
    // reuse the name, which works because each call removes the directory at its end.
    const std::string dir = std::string(::testing::TempDir()) + "tovel_cs_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const std::string conf = dir + "/toveld.conf";
    FILE *f = fopen(conf.c_str(), "w");
    // These two settings go ahead of conf_text because that text opens [module] sections, and here
    // they belong to the daemon as a whole.
    fprintf(f, "log file = %s/log\nmotd file = %s/motd\n%s", dir.c_str(), dir.c_str(), conf_text.c_str());
    fclose(f);
    f = fopen((dir + "/motd").c_str(), "w");
    fputs("Welcome\n", f);
    fclose(f);
    child_result r = talk_to_script(client_says, [&](int fd) {
        opts.config_file = (char *)conf.c_str();
        session.am_daemon = 1;
        return start_daemon(fd, fd);
    });
    // The child has finished by now, and rmdir takes only an empty directory, so the files go
    // first. A log that was never created makes its unlink fail harmlessly.
    unlink((dir + "/motd").c_str());
    unlink((dir + "/log").c_str());
    unlink(conf.c_str());
    rmdir(dir.c_str());
    return r;
}

} // namespace

TEST(DaemonServerHandshake, AnswersEachRequestWithItsLine)
{
    // Each faulty module breaks one setting: badgroup and nopath have uid 0 so that the user
    // lookup passes and the later check is the one that answers. quiet is there to be missing from
    // the listing.
    const std::string conf = "use chroot = no\n"
                             "[pub]\npath = /tmp\ncomment = Public\n"
                             "[quiet]\npath = /tmp\nlist = no\n"
                             "[allgroups]\npath = /tmp\ngid = *, root\n"
                             "[baduser]\npath = /tmp\nuid = no-such-user-here\n"
                             "[badgroup]\npath = /tmp\nuid = 0\ngid = no-such-group-here\n"
                             "[nopath]\ncomment = nowhere\nuid = 0\ngid = 0\n";
    // The greeting, the message of the day and a blank line open every reply, even to a client
    // whose first line is no greeting.
    const std::string greet = "@TOVELD: 31.0\nWelcome\n\n";
    // Names are padded to 15 columns before the tab, and the modules keep the order of the
    // configuration.
    const std::string listing = "pub            \tPublic\n"
                                "allgroups      \t\n"
                                "baduser        \t\n"
                                "badgroup       \t\n"
                                "nopath         \tnowhere\n";
    struct row {
        const char *name;
        std::string client_says;
        std::string server_says;
    };
    // A client at 24 gets the bare listing without the EXIT line. The allgroups row is refused
    // because its gid setting names another group after "*".
    const std::vector<row> rows = {
        {"empty line lists", "@TOVELD: 31.0\n\n", greet + listing + "@TOVELD: EXIT\n"},
        {"#list lists", "@TOVELD: 31.0\n#list\n", greet + listing + "@TOVELD: EXIT\n"},
        {"old client gets no end line", "@TOVELD: 24.0\n#list\n", greet + listing},
        {"other commands", "@TOVELD: 31.0\n#shell\n", greet + "@ERROR: Unknown command '#shell'\n"},
        {"unknown module", "@TOVELD: 31.0\nnope\n", greet + "@ERROR: Unknown module 'nope'\n"},
        {"not a greeting", "GET / HTTP/1.0\n", greet + "@ERROR: protocol startup error\n"},
        {"beta protocol 30", "@TOVELD: 30\n",
         greet + "@ERROR: your client is speaking an incompatible beta of protocol 30\n"},
        {"groups after *", "@TOVELD: 31.0\nallgroups\n", greet + "@ERROR: invalid gid setting.\n"},
        {"unknown user", "@TOVELD: 31.0\nbaduser\n", greet + "@ERROR: invalid uid no-such-user-here\n"},
        {"unknown group", "@TOVELD: 31.0\nbadgroup\n", greet + "@ERROR: invalid gid no-such-group-here\n"},
        {"no path", "@TOVELD: 31.0\nnopath\n", greet + "@ERROR: no path setting.\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        child_result res = serve_script(conf, r.client_says);
        EXPECT_EQ(res.status, 0) << res.err;
        // The whole reply is compared, so an extra line would fail the row as surely as a missing
        // one.
        EXPECT_EQ(res.peer, r.server_says) << res.err;
        // No row gets as far as a transfer, and a finished listing also returns -1.
        EXPECT_NE(res.out.find("ret=-1\n"), std::string::npos) << res.out;
    }
}

TEST(ModuleRequest, LineNamesTheListACommandOrAModule)
{
    // "#list" must be the whole line: "#lists" is a command and "pub #list" names a module. The
    // longest line taken has MODULE_LINE_LEN - 2 characters before its newline; one more is
    // refused, not cut short. The row with a NUL gives its length, since a string built from the
    // bare literal would stop at "pub".
    struct {
        std::string input;
        int read;     // read_line_old's verdict
        int kind;     // when read
    } cases[] = {
        {"\n", 1, MODULE_REQ_LIST},
        {"#list\r\n", 1, MODULE_REQ_LIST},
        {"#lists\n", 1, MODULE_REQ_COMMAND},
        {"#\n", 1, MODULE_REQ_COMMAND},
        {"pub\n", 1, MODULE_REQ_MODULE},
        {"pub #list\n", 1, MODULE_REQ_MODULE},
        {"pub", 0, 0},                              // the connection ended first
        {std::string("pub\0x\n", 6), 0, 0},          // a NUL ends the reading
        {std::string(MODULE_LINE_LEN - 1, 'm') + "\n", 0, 0}, // too long
        {std::string(MODULE_LINE_LEN - 2, 'm') + "\n", 1, MODULE_REQ_MODULE},
    };
    for (const auto &c : cases) {
        std::string_view in(c.input);
        char line[MODULE_LINE_LEN];
        ASSERT_EQ(read_line_old_bytes(&in, line, sizeof line, 0), c.read) << c.input.substr(0, 16);
        // `line` is classified only after a successful read; a refused line has no kind to
        // compare.
        if (c.read) {
            EXPECT_EQ(module_request_kind(line), c.kind) << c.input.substr(0, 16);
        }
    }
}
