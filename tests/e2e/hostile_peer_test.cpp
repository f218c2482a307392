// A peer that lies in its file list must not make the receiving side write
// outside the destination. The stand-in remote shell here rewrites one name
// in the stream both ways, so that a list holding the symlink "d" and the
// file "dQzyxwvu" arrives as "d" and "d/zyxwvu": a file below a symlink the
// transfer itself creates, pointing outside the destination.
#include <gtest/gtest.h>

#include "support/e2e.h"

using namespace e2e;

namespace {

// Same-length substitution, so the multiplexed frames stay intact.
const char *REWRITE =
    "perl -e '$| = 1; while (sysread(STDIN, $b, 65536)) { $b =~ s/Qzyxwvu/\\/zyxwvu/g; "
    "syswrite(STDOUT, $b); }'";

// Pulling rewrites what the far side sends; pushing rewrites what it reads,
// through a FIFO so that the rewriter can be stopped when the far side ends.
std::string rewriting_rsh(const temp_dir &tmp, bool pull, const char *rewrite = REWRITE)
{
    std::string body =
        "while [ $# -gt 0 ]; do\n"
        "    case \"$1\" in -l) shift 2 ;; -*) shift ;; *) break ;; esac\n"
        "done\n"
        "shift\n";
    if (pull)
        body += "sh -c \"$*\" | " + std::string(rewrite) + "\n";
    else
        body += "fifo=" + tmp / "in" + "\nrm -f \"$fifo\"; mkfifo \"$fifo\"\nexec 3<&0\n" + rewrite +
                " <&3 > \"$fifo\" &\nrw=$!\nsh -c \"$*\" < \"$fifo\"\nrc=$?\nkill $rw\nexit $rc\n";
    return e2e::write_script(tmp / "rewriting-rsh", body);
}

class HostilePeer : public ::testing::TestWithParam<transport> {};

TEST_P(HostilePeer, FileBelowListedSymlinkIsNotWrittenThroughIt)
{
    temp_dir tmp;
    const std::string src = tmp / "src", dest = tmp / "dest", outside = tmp / "outside";
    make_dirs(src);
    make_dirs(dest);
    make_dirs(outside);
    ASSERT_EQ(symlink(outside.c_str(), (src + "/d").c_str()), 0);
    write_file(src + "/dQzyxwvu", "payload\n");

    bool pull = GetParam() == transport::pull;
    std::vector<std::string> args = {"-a", "--checksum-seed=1", "-e", rewriting_rsh(tmp, pull),
                                     "--tovel-path", TOVEL_BIN};
    args.push_back(pull ? "localhost:" + src + "/" : src + "/");
    args.push_back(pull ? dest : "localhost:" + dest);
    run_result r = run_tovel(args);

    EXPECT_FALSE(exists(outside + "/zyxwvu")) << e2e::describe(r);
    EXPECT_EQ(r.exit_code, 23) << e2e::describe(r);
    EXPECT_NE(r.err.find("a parent directory is a symlink from the file list"), std::string::npos)
        << e2e::describe(r);
    struct stat st;
    ASSERT_EQ(lstat((dest + "/d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Transports, HostilePeer, ::testing::Values(transport::pull, transport::push),
                         [](const auto &info) { return std::string(transport_name(info.param)); });

// The same names from an honest sender: a directory "d" from a second source
// wins over the symlink "d" from the first, and its file arrives inside it.
TEST(HonestPeer, DirectoryReplacingListedSymlinkStillReceivesItsFiles)
{
    temp_dir tmp;
    const std::string a = tmp / "a", b = tmp / "b", dest = tmp / "dest", outside = tmp / "outside";
    make_dirs(a);
    make_dirs(b + "/d");
    make_dirs(outside);
    ASSERT_EQ(symlink(outside.c_str(), (a + "/d").c_str()), 0);
    write_file(b + "/d/x", "inside\n");

    run_result r = run_tovel({"-a", a + "/", b + "/", dest});

    EXPECT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_EQ(read_file(dest + "/d/x"), "inside\n");
    EXPECT_FALSE(exists(outside + "/x"));
}

// The length byte before the name "EMPTYNAMEMARK" (13) turned into 0: an
// entry with an empty name, followed by bytes the receiver never gets to.
const char *EMPTY_NAME =
    "perl -e '$| = 1; while (sysread(STDIN, $b, 65536)) { $b =~ s/\\x0dEMPTYNAMEMARK/\\x00EMPTYNAMEMARK/g; "
    "syswrite(STDOUT, $b); }'";

TEST_P(HostilePeer, EntryWithAnEmptyNameIsRefused)
{
    temp_dir tmp;
    const std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(dest);
    make_tree(src, {{"EMPTYNAMEMARK", "payload\n"}});

    bool pull = GetParam() == transport::pull;
    std::vector<std::string> args = {"-r", "-e", rewriting_rsh(tmp, pull, EMPTY_NAME), "--tovel-path", TOVEL_BIN};
    args.push_back(pull ? "localhost:" + src + "/" : src + "/");
    args.push_back(pull ? dest : "localhost:" + dest);
    run_result r = run_tovel(args);

    EXPECT_EQ(r.exit_code, 2) << e2e::describe(r);
    EXPECT_NE(r.err.find("ERROR: refusing unsafe file name from the peer: \"\""), std::string::npos)
        << e2e::describe(r);
}

} // namespace
