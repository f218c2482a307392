// Batch files: recording a transfer while it runs (or instead of running
// it), replaying the recording onto another copy of the old destination,
// the replay script, and what a damaged or mismatched batch does.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"

using namespace e2e;

namespace {

constexpr time_t T0 = 1600000000;

// The old destination shares a big file with the source (sent as a delta),
// holds a stale file and lacks a directory.
void build_source(const std::string &root)
{
    make_dirs(root + "/sub");
    write_file(root + "/big", random_bytes(200000, 7) + "tail");
    write_file(root + "/stale", "new contents\n");
    write_file(root + "/sub/fresh", "fresh\n", 0600);
    set_mtime(root + "/big", T0 + 1);
    set_mtime(root + "/stale", T0 + 2);
    set_mtime(root + "/sub/fresh", T0 + 3);
    set_mtime(root + "/sub", T0 + 4);
    set_mtime(root, T0 + 5);
}

void build_old_dest(const std::string &root)
{
    make_dirs(root);
    write_file(root + "/big", random_bytes(200000, 7));
    write_file(root + "/stale", "old\n");
    set_mtime(root + "/big", T0 - 10);
    set_mtime(root + "/stale", T0 - 10);
}

struct batch_fixture {
    temp_dir tmp;
    std::string src = tmp / "src", dst = tmp / "dst", copy = tmp / "copy", batch = tmp / "b";

    batch_fixture()
    {
        build_source(src);
        build_old_dest(dst);
        build_old_dest(copy);
    }
};

// The stream flags, protocol and seed at the head of a batch, then `rest`.
std::string batch_header(int32_t flags, int32_t protocol, const std::string &rest = "")
{
    std::string s;
    for (int32_t v : {flags, protocol}) {
        for (int i = 0; i < 4; i++)
            s += (char)((uint32_t)v >> (8 * i) & 0xff);
    }
    return s + rest;
}

} // namespace

class BatchOverTransport : public ::testing::TestWithParam<transport> {};

INSTANTIATE_TEST_SUITE_P(All, BatchOverTransport,
                         ::testing::Values(transport::local, transport::push, transport::pull),
                         [](const auto &info) { return std::string(transport_name(info.param)); });

TEST_P(BatchOverTransport, ReplayOntoTheOldTreeGivesTheSameResult)
{
    batch_fixture f;
    run_result w = run_tovel(sync_args(GetParam(), {"-a", "--write-batch=" + f.batch}, f.src + "/", f.dst + "/"));
    ASSERT_EQ(w.exit_code, 0) << e2e::describe(w);
    EXPECT_EQ(diff_trees(snapshot(f.src), snapshot(f.dst)), "");

    run_result r = run_tovel({"-a", "--read-batch=" + f.batch, f.copy + "/"});
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_EQ(diff_trees(snapshot(f.dst), snapshot(f.copy)), "");
}

TEST_P(BatchOverTransport, OnlyWriteBatchLeavesTheDestinationAlone)
{
    batch_fixture f;
    const tree before = snapshot(f.dst);
    run_result w = run_tovel(
        sync_args(GetParam(), {"-a", "--only-write-batch=" + f.batch}, f.src + "/", f.dst + "/"));
    ASSERT_EQ(w.exit_code, 0) << e2e::describe(w);
    EXPECT_EQ(diff_trees(before, snapshot(f.dst)), "");
    EXPECT_FALSE(exists(f.dst + "/sub"));

    // The recording still holds the whole transfer.
    run_result r = run_tovel({"-a", "--read-batch=" + f.batch, f.copy + "/"});
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_EQ(diff_trees(snapshot(f.src), snapshot(f.copy)), "");
}

TEST(BatchFile, ScriptRepeatsTheCommandLineAndReplaysOntoItsArgument)
{
    batch_fixture f;
    const std::string dst = f.dst + "/";
    run_result w = run_tovel({"--write-batch=" + f.batch, "-a", f.src + "/", dst});
    ASSERT_EQ(w.exit_code, 0) << e2e::describe(w);
    EXPECT_EQ(read_file(f.batch + ".sh"),
              std::string(TOVEL_BIN) + " --read-batch=" + f.batch + " -a ${1:-" + dst + "}\n");

    run_result r = e2e::run({"sh", f.batch + ".sh", f.copy + "/"});
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_EQ(diff_trees(snapshot(f.dst), snapshot(f.copy)), "");
    // Options written after the file arguments are still options.
    w = run_tovel({f.src + "/", dst, "-a", "--write-batch=" + f.batch});
    ASSERT_EQ(w.exit_code, 0) << e2e::describe(w);
    EXPECT_EQ(read_file(f.batch + ".sh"),
              std::string(TOVEL_BIN) + " -a --read-batch=" + f.batch + " ${1:-" + dst + "}\n");
}

// Quoted arguments and filter rules must reach the replay exactly: the
// output format carries a quote and shell characters, the rules travel in a
// here-document, and the destination has a space.
TEST(BatchFile, ScriptQuotesArgumentsAndCarriesTheRules)
{
    batch_fixture f;
    write_file(f.src + "/skip.o", "object\n");
    const std::string dst = f.tmp / "old dst's";
    build_old_dest(dst);
    run_result w = run_tovel({"-a", "--out-format=it's $(%n) `x`", "--exclude=*.o", "--exclude", "stale",
                              "--write-batch=" + f.batch, f.src + "/", dst + "/"});
    ASSERT_EQ(w.exit_code, 0) << e2e::describe(w);
    EXPECT_EQ(read_file(f.batch + ".sh"),
              std::string(TOVEL_BIN) + " --filter=._- -a --out-format='it'\\''s $(%n) `x`' --read-batch=" + f.batch
                  + " \"${1:-\"" + dst + "/\"}\" <<'#E#'\n- *.o\n- stale\n#E#\n");
    EXPECT_FALSE(exists(dst + "/skip.o"));

    // Without an argument the script replays onto the recorded destination.
    e2e::run({"rm", "-rf", dst});
    build_old_dest(dst);
    run_result r = e2e::run({"sh", f.batch + ".sh"});
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_NE(r.out.find("it's $(sub/fresh) `x`\n"), std::string::npos) << e2e::describe(r);
    EXPECT_EQ(read_file(dst + "/stale"), "old\n");
    EXPECT_FALSE(exists(dst + "/skip.o"));
    EXPECT_EQ(read_file(dst + "/sub/fresh"), "fresh\n");
}

TEST(BatchFile, ReplayTakesTheRecordedOptionsAndSaysSo)
{
    batch_fixture f;
    ASSERT_EQ(run_tovel({"-a", "--write-batch=" + f.batch, f.src + "/", f.dst + "/"}).exit_code, 0);
    run_result r = run_tovel({"-v", "--read-batch=" + f.batch, f.copy + "/"});
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    for (const char *opt : {"--recurse (-r)", "--owner (-o)", "--group (-g)", "--links (-l)", "--devices (-D)"})
        EXPECT_NE(r.out.find(std::string("Setting the ") + opt + " option to match the batchfile.\n"),
                  std::string::npos)
            << opt << "\n" << e2e::describe(r);
    EXPECT_EQ(read_file(f.copy + "/sub/fresh"), "fresh\n");

    // And an option the batch did not use is cleared.
    batch_fixture g;
    ASSERT_EQ(run_tovel({"-rt", "--write-batch=" + g.batch, g.src + "/", g.dst + "/"}).exit_code, 0);
    r = run_tovel({"-rtv", "-c", "--read-batch=" + g.batch, g.copy + "/"});
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_NE(r.out.find("Clearing the --checksum (-c) option to match the batchfile.\n"), std::string::npos)
        << e2e::describe(r);
}

// A damaged batch ends with the stream's error, never a crash or a hang,
// and leaves the destination as it was.
TEST(BatchFile, DamagedOrMismatchedBatchIsRefused)
{
    batch_fixture f;
    ASSERT_EQ(run_tovel({"-a", "--write-batch=" + f.batch, f.src + "/", f.dst + "/"}).exit_code, 0);
    const std::string good = read_file(f.batch);
    ASSERT_GT(good.size(), 1000u);
    std::string iconv_flagged = good;
    iconv_flagged[1] = (char)(iconv_flagged[1] | 0x02); // bit 9

    struct row {
        const char *name;
        std::string contents;
        int code;
        const char *message;
        bool untouched = true; // false: the cut falls after some changes
    };
    const std::vector<row> rows = {
        {"empty", "", 12, "connection unexpectedly closed"},
        {"cut in the header", good.substr(0, 6), 12, "connection unexpectedly closed"},
        {"cut in the file list", good.substr(0, 40), 12, "connection unexpectedly closed"},
        {"cut in the file data", good.substr(0, good.size() / 2), 12, "connection unexpectedly closed", false},
        {"newer protocol", batch_header(0, 99), 2,
         "The protocol version in the batch file is too new (99 > 31).\n"},
        {"ancient protocol", batch_header(0, 5), 2, "protocol version mismatch -- is your shell clean?\n"},
        {"garbage stream", batch_header(1, 31, std::string("\0\0\0\0\0", 5) + std::string(64, '\xff')), 2, ""},
        {"recorded with iconv", iconv_flagged, 1, "Please specify the --iconv option to use this batch file.\n"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        temp_dir t;
        build_old_dest(t / "d");
        const tree before = snapshot(t / "d");
        write_file(t / "b", c.contents);
        run_result r = run_tovel({"-a", "--read-batch=" + t / "b", t / "d/"}, 20);
        ASSERT_FALSE(r.timed_out) << e2e::describe(r);
        EXPECT_EQ(r.term_signal, 0) << e2e::describe(r);
        EXPECT_EQ(r.exit_code, c.code) << e2e::describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << e2e::describe(r);
        if (c.untouched) {
            EXPECT_EQ(diff_trees(before, snapshot(t / "d")), "");
        }
    }
}

// A delta recorded against one basis cannot rebuild a different file: the
// replay keeps the file as it was and fails the run instead of passing it.
TEST(BatchFile, ReplayOntoADifferentBasisIsReported)
{
    batch_fixture f;
    ASSERT_EQ(run_tovel({"-a", "--write-batch=" + f.batch, f.src + "/", f.dst + "/"}).exit_code, 0);
    const std::string other = random_bytes(200000, 99);
    write_file(f.copy + "/big", other);
    set_mtime(f.copy + "/big", T0 - 10);
    run_result r = run_tovel({"-a", "--read-batch=" + f.batch, f.copy + "/"});
    EXPECT_EQ(r.exit_code, 23) << e2e::describe(r);
    EXPECT_NE(r.err.find("(No batched update for resend of \"big\")\n"), std::string::npos) << e2e::describe(r);
    EXPECT_EQ(read_file(f.copy + "/big"), other);
    EXPECT_EQ(read_file(f.copy + "/sub/fresh"), "fresh\n");
}
