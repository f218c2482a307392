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
         {"host", bin, "--server", "-logDtpre.is", ".", "dst/"}},
        {"receiving client",
         {"-a", "host:src/", "dst/"},
         {"host", bin, "--server", "--sender", "-logDtpre.is", ".", "src/"}},
        {"user before the host",
         {"-r", "src/", "someone@host:dst/"},
         {"host", "-l", "someone", bin, "--server", "-re.is", ".", "dst/"}},
        {"path starting with a dash",
         {"-r", "host:-odd", "dst/"},
         {"host", bin, "--server", "--sender", "-re.is", ".", "./-odd"}},
        {"empty remote path",
         {"-r", "src/", "host:"},
         {"host", bin, "--server", "-re.is", ".", "."}},
        {"protected arguments travel on the stream",
         {"-s", "-r", "src/", "host:dst/"},
         {"host", bin, "--server", "-sre.is"}},
        {"several remote sources",
         {"-r", "host:a", ":b", "host:c", "dst/"},
         {"host", bin, "--server", "--sender", "-re.is", ".", "a", "b", "c"}},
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
        EXPECT_EQ(lines_of(read_file(log)), c.words) << describe(r);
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

} // namespace
