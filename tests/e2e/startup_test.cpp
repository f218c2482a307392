// Start-up of both peers: the remote-shell command line the server gets,
// protocol negotiation, the local child of a local copy, and how a broken
// shell or a dying peer ends the client.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/e2e.h"

using namespace e2e;

namespace {

// Parts of the program that are still being built report themselves so;
// behaviour beyond that point cannot be checked yet.
#define SKIP_IF_UNBUILT(r)                                                                       \
    do {                                                                                         \
        if (unbuilt(r))                                                                          \
            GTEST_SKIP() << "needs a part that is not built yet:\n" << (r).err;                  \
    } while (0)

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// The capability letters after "e." in the combined single-letter argument
// depend on what this build offers (incremental recursion); the order of the
// command vector does not.
std::vector<std::string> without_capabilities(std::vector<std::string> words)
{
    static const std::regex caps("^(-[A-Za-z]*e\\.)i?(Ls)$");
    for (std::string &w : words)
        w = std::regex_replace(w, caps, "$1$2");
    return words;
}

// A remote shell that records the words it is given, one per line, and then
// behaves like the stand-in remote shell.
std::string logging_rsh(const temp_dir &tmp, const std::string &log)
{
    return write_script(tmp / "logging-rsh",
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log + "'\n"
                        "exec '" + std::string(test_rsh()) + "' \"$@\"\n");
}

class StartupTest : public ::testing::Test {
protected:
    temp_dir tmp;

    void SetUp() override
    {
        make_tree(tmp / "src", {{"a.txt", "alpha\n"}, {"sub/b.txt", "beta\n"}});
    }

    run_opts in_tmp(int timeout = 30) const
    {
        run_opts o;
        o.cwd = tmp.path();
        o.timeout_sec = timeout;
        o.unset_env = {"TOVEL_RSH", "TOVEL_PROTECT_ARGS", "TOVEL_ICONV", "TOVEL_PARTIAL_DIR"};
        return o;
    }
};

TEST_F(StartupTest, RemoteShellRunsTheServerWithItsArgumentList)
{
    const std::string bin = tovel_bin();
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> words; // what the remote shell must be given
    } cases[] = {
        {"sending client",
         {"-a", "src/", "host:dst/"},
         {"host", bin, "--server", "-logDtpre.iLs", ".", "dst/"}},
        {"receiving client",
         {"-a", "host:src/", "dst/"},
         {"host", bin, "--server", "--sender", "-logDtpre.iLs", ".", "src/"}},
        {"user before the host",
         {"-r", "src/", "someone@host:dst/"},
         {"host", "-l", "someone", bin, "--server", "-re.iLs", ".", "dst/"}},
        {"path starting with a dash",
         {"-r", "host:-odd", "dst/"},
         {"host", bin, "--server", "--sender", "-re.iLs", ".", "./-odd"}},
        {"empty remote path",
         {"-r", "src/", "host:"},
         {"host", bin, "--server", "-re.iLs", ".", "."}},
        {"protected arguments travel on the stream",
         {"-s", "-r", "src/", "host:dst/"},
         {"host", bin, "--server", "-sre.iLs"}},
        {"several remote sources",
         {"-r", "host:a", ":b", "host:c", "dst/"},
         {"host", bin, "--server", "--sender", "-re.iLs", ".", "a", "b", "c"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string log = tmp / "rsh.log";
        unlink(log.c_str());
        std::vector<std::string> args{"-e", logging_rsh(tmp, log), "--tovel-path", bin};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = run_tovel(args, in_tmp());
        ASSERT_FALSE(r.timed_out) << describe(r);
        if (!exists(log))
            SKIP_IF_UNBUILT(r);
        EXPECT_EQ(without_capabilities(lines_of(read_file(log))), without_capabilities(c.words))
            << describe(r);
    }
}

TEST_F(StartupTest, RemoteShellWordsComeFromOptionThenEnvironment)
{
    // Extra shell words, quoted the way a user would, reach the shell as words.
    std::string log = tmp / "rsh.log";
    std::string rsh = logging_rsh(tmp, log);
    run_result r = run_tovel({"-e", rsh + " -o 'opt with spaces'", "--tovel-path", tovel_bin(), "-r",
                              "src/", "host:dst/"},
                             in_tmp());
    ASSERT_FALSE(r.timed_out) << describe(r);
    if (!exists(log))
        SKIP_IF_UNBUILT(r);
    std::vector<std::string> got = lines_of(read_file(log));
    ASSERT_GE(got.size(), 3u) << describe(r);
    EXPECT_EQ(got[0], "-o");
    EXPECT_EQ(got[1], "opt with spaces");
    EXPECT_EQ(got[2], "host");

    // Without -e the shell comes from TOVEL_RSH.
    unlink(log.c_str());
    run_opts o = in_tmp();
    o.env = {{"TOVEL_RSH", rsh}};
    o.unset_env = {};
    r = run_tovel({"--tovel-path", tovel_bin(), "-r", "src/", "host:dst/"}, o);
    ASSERT_FALSE(r.timed_out) << describe(r);
    got = lines_of(read_file(log));
    ASSERT_FALSE(got.empty()) << describe(r);
    EXPECT_EQ(got[0], "host");
}

TEST_F(StartupTest, BothPeersNegotiateTheProtocol)
{
    const struct {
        std::vector<std::string> extra;
        int version;
    } cases[] = {
        {{}, 31},
        {{"--protocol=30"}, 30},
        {{"--protocol=29"}, 29},
        // The server reads its real arguments from the stream first.
        {{"--protect-args"}, 31},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        std::vector<std::string> args{"-e", test_rsh(), "--tovel-path", tovel_bin(), "--debug=PROTO"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {"-r", "src/", "host:dst/"});
        run_result r = run_tovel(args, in_tmp());
        ASSERT_FALSE(r.timed_out) << describe(r);
        if (!contains(r.out + r.err, "Protocol versions"))
            SKIP_IF_UNBUILT(r);
        std::string all = r.out + r.err;
        std::string v = std::to_string(c.version);
        EXPECT_TRUE(contains(all, "(Client) Protocol versions: remote=31, negotiated=" + v + "\n"))
            << describe(r);
        EXPECT_TRUE(contains(all, "(Server) Protocol versions: remote=" + v + ", negotiated=" + v + "\n"))
            << describe(r);
    }
}

TEST_F(StartupTest, ShellThatPrintsBeforeTheProgramIsAProtocolMismatch)
{
    std::string rsh = write_script(tmp / "chatty-rsh",
                                   "echo 'Welcome to the far side'\n"
                                   "exec '" + std::string(test_rsh()) + "' \"$@\"\n");
    run_result r = run_tovel({"-e", rsh, "--tovel-path", tovel_bin(), "-r", "src/", "host:dst/"},
                             in_tmp());
    ASSERT_FALSE(r.timed_out) << describe(r);
    SKIP_IF_UNBUILT(r);
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_TRUE(contains(r.err, "protocol version mismatch -- is your shell clean?\n"
                                "(see the tovel man page for an explanation)\n"))
        << describe(r);
}

// The exit code is 127 only when the shell has ended by the time the client
// checks; the hint does not depend on that.
TEST_F(StartupTest, RemoteProgramNotFoundEndsWithAHint)
{
    run_result r = run_tovel({"-e", test_rsh(), "--tovel-path", "no-such-tovel", "-r", "src/", "host:dst/"},
                             in_tmp());
    ASSERT_FALSE(r.timed_out) << describe(r);
    SKIP_IF_UNBUILT(r);
    EXPECT_TRUE(r.exit_code == 127 || r.exit_code == 12) << describe(r);
    EXPECT_TRUE(contains(r.err, "tovel: connection unexpectedly closed (0 bytes received so far) [sender]\n"
                                "tovel: the remote side never started: if its shell found no \"no-such-tovel\", "
                                "install tovel in a\ndirectory on the remote PATH, or name the remote program "
                                "with --tovel-path=PROGRAM\n"))
        << describe(r);

    // A peer that closes after sending its version gets no such hint.
    std::string rsh = write_script(tmp / "closing-rsh", "printf '\\037\\000\\000\\000'\n");
    r = run_tovel({"-e", rsh, "-r", "src/", "host:dst/"}, in_tmp());
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_FALSE(contains(r.err, "--tovel-path")) << describe(r);
}

TEST_F(StartupTest, LocalCopyStartsItsChildAsTheReceivingServer)
{
    run_result r = run_tovel({"-a", "--debug=CMD2,PROTO", "src/", "dst/"}, in_tmp());
    ASSERT_FALSE(r.timed_out) << describe(r);
    if (!contains(r.out + r.err, "Protocol versions"))
        SKIP_IF_UNBUILT(r);
    std::string all = r.out + r.err;
    // No shell words, only the server's working directory and the destination.
    EXPECT_TRUE(contains(all, "cmd[0]=. cmd[1]=dst/ \n")) << describe(r);
    EXPECT_TRUE(contains(all, "(Client) Protocol versions: remote=31, negotiated=31\n")) << describe(r);
    EXPECT_TRUE(contains(all, "(Server) Protocol versions: remote=31, negotiated=31\n")) << describe(r);

    SKIP_IF_UNBUILT(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(tree_diff(tmp / "src", tmp / "dst"), "");
}

// A peer that answers the handshake and then goes away.
TEST_F(StartupTest, PeerThatDiesMidStreamEndsTheClient)
{
    // Protocol 31, no compatibility flags, seed 1, then the peer's output closes
    // while its input is still read, so only the closed input can end the client.
    std::string rsh = write_script(tmp / "dying-rsh",
                                   "printf '\\037\\000\\000\\000\\000\\001\\000\\000\\000'\n"
                                   "exec 1>&-\n"
                                   "exec cat > /dev/null\n");
    run_result r = run_tovel({"-e", rsh, "-r", "host:src/", "dst/"}, in_tmp(60));
    ASSERT_FALSE(r.timed_out) << describe(r);
    SKIP_IF_UNBUILT(r);
    EXPECT_EQ(r.exit_code, 12) << describe(r);
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("tovel: connection unexpectedly closed \\([0-9]+ bytes received so far\\) \\[Receiver\\]\n")))
        << describe(r);
}

TEST_F(StartupTest, ServerKilledDuringTransferEndsTheClientWithoutHanging)
{
    // The shell runs the real server, then kills it shortly after it started.
    std::string rsh = write_script(tmp / "killing-rsh",
                                   "'" + std::string(test_rsh()) + "' \"$@\" &\n"
                                   "sleep 1\n"
                                   "kill -9 $! 2>/dev/null\n"
                                   "wait\n"
                                   "exit 0\n");
    // A slow source keeps the transfer running long enough to be cut off.
    make_tree(tmp / "big", {{"f", std::string(8 << 20, 'x')}});
    run_result r = run_tovel({"-e", rsh, "--tovel-path", tovel_bin(), "--bwlimit=1000", "-r", "big/",
                              "host:dst/"},
                             in_tmp(60));
    ASSERT_FALSE(r.timed_out) << describe(r);
    SKIP_IF_UNBUILT(r);
    // Depending on which the client notices first: the failed write or the
    // closed input.
    if (r.exit_code == 10)
        EXPECT_TRUE(contains(r.err, "write error")) << describe(r);
    else
        EXPECT_EQ(r.exit_code, 12) << describe(r);
}

// Where the receiving side puts what it gets, by the shape of the destination.
TEST_F(StartupTest, DestinationDecidesBetweenNameAndDirectory)
{
    make_tree(tmp.path(), {{"out/keep", "k"}, {"plain", "p"}});
    const struct {
        const char *name;
        std::vector<std::string> args;
        int code;
        const char *err_part; // empty: no error expected
        std::vector<std::pair<std::string, std::string>> files; // path, contents afterwards
        std::vector<std::string> absent;
    } cases[] = {
        {"single file to a new name", {"src/a.txt", "out/new.txt"}, 0, "",
         {{"out/new.txt", "alpha\n"}}, {"out/a.txt"}},
        {"single file into an existing directory", {"src/a.txt", "out"}, 0, "",
         {{"out/a.txt", "alpha\n"}}, {}},
        {"single file into a directory to create", {"src/a.txt", "out/newsub/"}, 0, "",
         {{"out/newsub/a.txt", "alpha\n"}}, {}},
        {"tree into a directory to create", {"-r", "src/", "fresh"}, 0, "",
         {{"fresh/a.txt", "alpha\n"}, {"fresh/sub/b.txt", "beta\n"}}, {}},
        {"several files onto a file", {"src/a.txt", "src/sub/b.txt", "plain"}, 3,
         "ERROR: destination must be a directory when copying more than 1 file\n", {{"plain", "p"}}, {}},
        {"directory onto a file", {"-d", "src/sub", "plain"}, 3,
         "ERROR: cannot overwrite non-directory with a directory\n", {{"plain", "p"}}, {}},
        {"dry run creates nothing", {"-rn", "src/", "never/"}, 0, "", {}, {"never"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_tovel(c.args, in_tmp());
        ASSERT_FALSE(r.timed_out) << describe(r);
        SKIP_IF_UNBUILT(r);
        EXPECT_EQ(r.exit_code, c.code) << describe(r);
        if (*c.err_part)
            EXPECT_TRUE(contains(r.err, c.err_part)) << describe(r);
        else
            EXPECT_EQ(r.err, "") << describe(r);
        for (const auto &[path, contents] : c.files)
            EXPECT_EQ(read_file(tmp / path), contents) << path;
        for (const auto &path : c.absent)
            EXPECT_FALSE(exists(tmp / path)) << path;
    }
    EXPECT_EQ(read_file(tmp / "out/keep"), "k");
}

TEST_F(StartupTest, NewDestinationDirectoryIsReported)
{
    run_result r = run_tovel({"-rv", "src/", "made"}, in_tmp());
    ASSERT_FALSE(r.timed_out) << describe(r);
    SKIP_IF_UNBUILT(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "created directory made\n")) << describe(r);
    EXPECT_EQ(tree_diff(tmp / "src", tmp / "made"), "");
}

// The remote shell's own exit status counts when it is the larger code.
TEST_F(StartupTest, RemoteShellStatusRaisesTheExitCode)
{
    std::string rsh = write_script(tmp / "status-rsh",
                                   "'" + std::string(test_rsh()) + "' \"$@\"\n"
                                   "exit 7\n");
    const struct {
        const char *name;
        std::vector<std::string> paths;
        std::string copy;
    } cases[] = {
        {"sending", {"src/", "host:pushed/"}, "pushed"},
        {"receiving", {"host:src/", "pulled/"}, "pulled"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-e", rsh, "--tovel-path", tovel_bin(), "-r"};
        args.insert(args.end(), c.paths.begin(), c.paths.end());
        run_result r = run_tovel(args, in_tmp());
        ASSERT_FALSE(r.timed_out) << describe(r);
        SKIP_IF_UNBUILT(r);
        EXPECT_EQ(r.exit_code, 7) << describe(r);
        EXPECT_EQ(tree_diff(tmp / "src", tmp / c.copy), "");
    }
}

// The summary the client prints once the statistics have come to it.
TEST_F(StartupTest, SummaryComesInTheFormAskedFor)
{
    make_tree(tmp / "three", {{"x", "12345"}, {"y", "12345"}, {"z", "12345"}});
    const std::string rsh = test_rsh(), bin = tovel_bin();
    const std::regex short_form("\nsent [0-9,]+ bytes  received [0-9,]+ bytes  [0-9,.]+ bytes/sec\n"
                                "total size is 15  speedup is [0-9,.]+(.*)\n$");
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool long_form;
        const char *suffix;
    } cases[] = {
        {"stats, local", {"-r", "--stats", "three/", "d1/"}, true, ""},
        {"stats, pushed", {"-e", rsh, "--tovel-path", bin, "-r", "--stats", "three/", "host:d2/"}, true, ""},
        {"stats, pulled", {"-e", rsh, "--tovel-path", bin, "-r", "--stats", "host:three/", "d3/"}, true, ""},
        {"verbose", {"-rv", "three/", "d4/"}, false, ""},
        {"dry run", {"-rvn", "three/", "d5/"}, false, " (DRY RUN)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_tovel(c.args, in_tmp());
        ASSERT_FALSE(r.timed_out) << describe(r);
        SKIP_IF_UNBUILT(r);
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, short_form)) << describe(r);
        EXPECT_EQ(m[1].str(), c.suffix);
        if (c.long_form) {
            EXPECT_TRUE(contains(r.out, "\nNumber of files: 4 (reg: 3, dir: 1)\n"
                                        "Number of created files: 4 (reg: 3, dir: 1)\n"
                                        "Number of deleted files: 0\n"
                                        "Number of regular files transferred: 3\n"
                                        "Total file size: 15 bytes\n"
                                        "Total transferred file size: 15 bytes\n"))
                << describe(r);
        } else {
            EXPECT_FALSE(contains(r.out, "Number of files")) << describe(r);
        }
    }
}

// A last argument that starts with ":" is one more remote source: with no
// local destination left, the sources are listed.
TEST_F(StartupTest, RemoteSourcesWithoutDestinationAreListed)
{
    run_result r = run_tovel({"-e", test_rsh(), "--tovel-path", tovel_bin(), "host:src/a.txt", ":src/sub/b.txt"},
                             in_tmp());
    ASSERT_FALSE(r.timed_out) << describe(r);
    SKIP_IF_UNBUILT(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << describe(r);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("-rw.* 6 .* a\\.txt"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("-rw.* 5 .* b\\.txt"))) << lines[1];
}

} // namespace
