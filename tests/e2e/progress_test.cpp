// The progress line: each transferred file ends with a complete line of its
// size, 100%, a rate, the elapsed time and the transfer and to-check
// counters, shown by the client only, whichever side sends.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"

using namespace e2e;

namespace {

struct final_line {
    std::string bytes;
    int percent, xfr, to_check, total;
};

// The completed lines ("... (xfr#N, to-chk=A/B)") among the carriage-return
// and newline separated pieces of the output.
std::vector<final_line> final_lines(const std::string &out, bool *junk)
{
    static const std::regex line(
        R"(^ +([0-9,]+) +([0-9]+)% +[0-9]+\.[0-9]{2}[kMG]B/s +[0-9]+:[0-9]{2}:[0-9]{2} \(xfr#([0-9]+), to-chk=([0-9]+)/([0-9]+)\) *$)");
    static const std::regex partial(
        R"(^ +[0-9,]+ +[0-9]+% +[0-9]+\.[0-9]{2}[kMG]B/s +([0-9]+:[0-9]{2}:[0-9]{2}|  \?\?:\?\?:\?\?)  $)");
    std::vector<final_line> v;
    size_t start = 0;
    *junk = false;
    while (start <= out.size()) {
        size_t end = out.find_first_of("\r\n", start);
        std::string piece = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::smatch m;
        if (std::regex_match(piece, m, line))
            v.push_back({m[1], std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])});
        else if (piece.find('%') != std::string::npos && !std::regex_match(piece, partial))
            *junk = true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return v;
}

class Progress : public ::testing::TestWithParam<transport> {};

INSTANTIATE_TEST_SUITE_P(All, Progress,
                         ::testing::Values(transport::local, transport::push, transport::pull),
                         [](const auto &info) { return std::string(transport_name(info.param)); });

TEST_P(Progress, EveryFileEndsWithItsCountersAndSize)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    write_file(src + "/a", random_bytes(3 * 1024 * 1024, 5));
    write_file(src + "/b", "ten bytes\n");
    write_file(src + "/c", "");

    run_result r = run_tovel(sync_args(GetParam(), {"-a", "--progress"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    bool junk;
    std::vector<final_line> lines = final_lines(r.out, &junk);
    EXPECT_FALSE(junk) << r.out;
    // ".", a, b and c are checked; the three files are sent, in list order,
    // each reported once (a server never shows progress).
    ASSERT_EQ(lines.size(), 3u) << r.out;
    const char *sizes[] = {"3,145,728", "10", "0"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(lines[i].bytes, sizes[i]);
        EXPECT_EQ(lines[i].percent, 100);
        EXPECT_EQ(lines[i].xfr, i + 1);
        EXPECT_EQ(lines[i].to_check, 2 - i);
        EXPECT_EQ(lines[i].total, 4);
    }
    EXPECT_EQ(read_file(dest + "/a"), read_file(src + "/a"));
}

// The whole-transfer form keeps one line for the run, ending with all bytes
// and nothing left to check.
TEST_P(Progress, WholeTransferLineCountsDownAcrossFiles)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    write_file(src + "/a", random_bytes(100000, 6));
    write_file(src + "/b", random_bytes(2345, 7));

    run_result r = run_tovel(sync_args(GetParam(), {"-a", "--info=progress2"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    bool junk;
    std::vector<final_line> lines = final_lines(r.out, &junk);
    EXPECT_FALSE(junk) << r.out;
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ(lines.back().bytes, "102,345");
    EXPECT_EQ(lines.back().percent, 100);
    EXPECT_EQ(lines.back().to_check, 0);
    EXPECT_EQ(lines.back().total, 3);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line for the run: " << r.out;
}

// An update that leaves most bytes where they are still ends the run at 100%,
// with one final line however many list and phase ends follow it.
TEST_P(Progress, WholeTransferLineEndsAtFullOnce)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src + "/sub");
    write_file(src + "/a", random_bytes(200000, 8));
    write_file(src + "/b", random_bytes(3000, 9));
    write_file(src + "/sub/c", random_bytes(50000, 10));
    ASSERT_EQ(run_tovel(sync_args(GetParam(), {"-a"}, src + "/", dest + "/")).exit_code, 0);
    write_file(src + "/b", random_bytes(1000, 11));

    run_result r = run_tovel(sync_args(GetParam(), {"-a", "--info=progress2"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    bool junk;
    std::vector<final_line> lines = final_lines(r.out, &junk);
    EXPECT_FALSE(junk) << r.out;
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ(lines.back().percent, 100) << r.out;
    EXPECT_EQ(lines.back().xfr, 1);
    EXPECT_EQ(lines.back().to_check, 0);
    int done_lines = 0;
    for (const final_line &l : lines)
        done_lines += l.to_check == 0;
    EXPECT_EQ(done_lines, 1) << r.out;
}

// The running count of a whole file list rewrites its own line on a terminal
// and stays out of output that is not a terminal; the total ends the line.
// (Incremental lists announce themselves instead and keep no count.)
TEST_P(Progress, FileListCounterRewritesItsLineOnlyOnATerminal)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    for (int i = 0; i < 250; i++)
        write_file(src + "/f" + std::to_string(i), "x");
    const std::string kind = GetParam() == transport::pull ? "receiving file list" : "building file list";

    run_result r = run_tovel(sync_args(GetParam(), {"-a", "--no-inc-recursive", "--info=flist2"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, kind + " ... 251 files to consider\n");

    if (run({"sh", "-c", "command -v script"}).exit_code != 0)
        GTEST_SKIP() << "no script(1) to give the program a terminal";
    std::string cmd = "'" + std::string(tovel_bin()) + "'";
    for (const std::string &a : sync_args(GetParam(), {"-a", "--no-inc-recursive", "--info=flist2"}, src + "/", tmp / "dest2/"))
        cmd += " '" + a + "'";
    r = run({"script", "-qec", cmd, "/dev/null"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    std::string want = kind + " ... ";
    if (GetParam() != transport::pull)
        want += "\r" + kind + " ... 0 files...";
    for (int n : {100, 200})
        want += "\r" + kind + " ... " + std::to_string(n) + " files...";
    want += "\r" + kind + " ... 251 files to consider\r\n";
    EXPECT_EQ(r.out, want);
}

} // namespace
