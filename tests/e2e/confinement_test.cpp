// A directory swapped for a symlink while a transfer runs: the receiving side
// and a daemon's sending side must not follow it out of the tree, locally,
// over the remote shell and against a daemon module without chroot.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e.h"

using namespace e2e;

namespace {

constexpr int EARLY_FILES = 10;   // a/f01 .. a/f10
constexpr int SWAPPED_FILES = 60; // d/f01 .. d/f60
// Slow enough that the swap lands between two files of the transfer, even
// on a sender that reads ahead of what it has sent by its output buffer.
const char *const SLOW = "--bwlimit=400";
constexpr size_t EARLY_SIZE = 65536;
// The strings that parsing and forwarding --bwlimit allocate are never
// freed; a sanitizer build would count that against these runs.
const std::pair<std::string, std::string> NO_LEAK_CHECK{"ASAN_OPTIONS", "detect_leaks=0"};

run_result run_slow(const std::vector<std::string> &args)
{
    run_opts o;
    o.env.push_back(NO_LEAK_CHECK);
    o.timeout_sec = 60;
    return run_tovel(args, o);
}

std::string nth(const std::string &dir, int n)
{
    char name[16];
    snprintf(name, sizeof name, "/f%02d", n);
    return dir + name;
}

// The tree being sent: a/ comes first, then d/, the directory that gets
// swapped.
void make_source(const std::string &root)
{
    make_dirs(root + "/a");
    make_dirs(root + "/d");
    for (int i = 1; i <= EARLY_FILES; i++)
        write_file(nth(root + "/a", i), random_bytes(EARLY_SIZE, i));
    for (int i = 1; i <= SWAPPED_FILES; i++)
        write_file(nth(root + "/d", i), random_bytes(2048, 100 + i));
}

// Swaps the directory `dir` for a symlink to `target` once `trigger` (a file
// the transfer writes) exists; the directory is moved aside to `dir`.moved.
// A thread polls every millisecond until then.
class dir_swapper {
public:
    dir_swapper(std::string trigger, std::string dir, std::string target)
        : trigger_(std::move(trigger)), dir_(std::move(dir)), target_(std::move(target)),
          thread_([this] { watch(); })
    {
    }
    ~dir_swapper()
    {
        stop_ = true;
        thread_.join();
    }
    dir_swapper(const dir_swapper &) = delete;
    dir_swapper &operator=(const dir_swapper &) = delete;

    bool swapped() const { return swapped_; }

private:
    void watch()
    {
        struct stat st;
        while (!stop_ && stat(trigger_.c_str(), &st) != 0)
            usleep(1000);
        if (stop_)
            return;
        swapped_ = rename(dir_.c_str(), (dir_ + ".moved").c_str()) == 0
                   && symlink(target_.c_str(), dir_.c_str()) == 0;
    }

    std::string trigger_, dir_, target_;
    std::atomic<bool> stop_{false}, swapped_{false};
    std::thread thread_;
};

// How the swap relates to the transfer: before the receiver reaches d, the
// swapped component is found and refused; in the middle of d, the receiver
// keeps writing into the directory it had opened, which is still inside.
struct swap_case {
    const char *name;
    transport how;
    const char *trigger; // a destination file: the swap comes right after it
    bool refused;        // "d" must be reported, exit 23
};

void PrintTo(const swap_case &c, std::ostream *os)
{
    *os << c.name;
}

class SwapOnReceiver : public ::testing::TestWithParam<swap_case> {};

TEST_P(SwapOnReceiver, NothingIsWrittenOutsideTheDestination)
{
    const swap_case &c = GetParam();
    temp_dir tmp;
    make_source(tmp / "src");
    make_dirs(tmp / "outside");
    make_dirs(tmp / "dst/d"); // so that the swap cannot miss it
    const tree outside_before = snapshot(tmp / "outside");

    run_result r;
    bool swapped;
    {
        dir_swapper swap(tmp / "dst" + "/" + c.trigger, tmp / "dst/d", tmp / "outside");
        r = run_slow(sync_args(c.how, {"-r", SLOW}, tmp / "src/", tmp / "dst/"));
        swapped = swap.swapped();
    }
    ASSERT_TRUE(swapped) << describe(r);
    EXPECT_EQ(diff_trees(outside_before, snapshot(tmp / "outside")), "") << describe(r);
    if (c.refused) {
        EXPECT_EQ(r.exit_code, 23) << describe(r);
        EXPECT_NE(r.err.find("/dst/d\" is no longer a directory"), std::string::npos) << describe(r);
    } else {
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 23) << describe(r);
    }
}

const swap_case swap_cases[] = {
    {"local_before", transport::local, "a/f03", true},
    {"push_before", transport::push, "a/f03", true},
    {"pull_before", transport::pull, "a/f03", true},
    {"local_midway", transport::local, "d/f11", false},
    {"push_midway", transport::push, "d/f11", false},
    {"pull_midway", transport::pull, "d/f11", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SwapOnReceiver, ::testing::ValuesIn(swap_cases),
                         [](const ::testing::TestParamInfo<swap_case> &i) { return std::string(i.param.name); });

// Links the options approve on the receiving side are still followed: a
// destination directory that is a symlink receives the files through it.
TEST(ApprovedLinks, DestinationDirectorySymlinkIsWrittenThrough)
{
    struct approval {
        std::vector<std::string> opts;
        const char *source; // below the source root
    };
    const approval rows[] = {
        {{"-rK"}, "/"},                           // --keep-dirlinks: a listed directory
        {{"-R", "--no-implied-dirs"}, "/./d/f07"}, // an unlisted component keeps its link
    };
    for (const approval &row : rows) {
        temp_dir tmp;
        make_source(tmp / "src");
        make_dirs(tmp / "real");
        make_dirs(tmp / "dst");
        ASSERT_EQ(symlink("../real", (tmp / "dst/d").c_str()), 0);

        std::vector<std::string> args = row.opts;
        args.push_back(tmp / "src" + row.source);
        args.push_back(tmp / "dst/");
        run_result r = run_tovel(args);
        EXPECT_EQ(r.exit_code, 0) << row.opts[0] << "\n" << describe(r);
        EXPECT_EQ(read_file(nth(tmp / "real", 7)), random_bytes(2048, 107)) << row.opts[0];
    }
}

// A daemon module without chroot, writable, with the same tree to serve.
class SwapInDaemon : public ::testing::Test {
protected:
    temp_dir tmp;
    daemon_proc d;

    void SetUp() override
    {
        make_source(tmp / "pub");
        make_dirs(tmp / "up/d");
        make_dirs(tmp / "outside");
        std::string ids = geteuid() == 0 ? "uid = 0\ngid = 0\n" : "";
        ASSERT_TRUE(d.start(tmp.path(), "log file = " + tmp / "toveld.log" + "\n"
                                        "use chroot = no\n" + ids +
                                        "[pub]\npath = " + tmp / "pub" + "\n"
                                        "[up]\npath = " + tmp / "up" + "\nread only = no\n",
                            {{}, AF_INET, {NO_LEAK_CHECK}}))
            << d.output();
    }

    std::string module(const std::string &path) const
    {
        return "tovel://127.0.0.1:" + std::to_string(d.port()) + "/" + path;
    }
};

TEST_F(SwapInDaemon, ReceivingModuleDoesNotWriteThroughTheSymlink)
{
    run_result r;
    bool swapped;
    {
        dir_swapper swap(tmp / "up/a/f03", tmp / "up/d", tmp / "outside");
        r = run_slow({"-r", SLOW, tmp / "pub/", module("up/")});
        swapped = swap.swapped();
    }
    ASSERT_TRUE(swapped) << describe(r);
    EXPECT_EQ(snapshot(tmp / "outside").size(), 1u) << describe(r);
    EXPECT_EQ(r.exit_code, 23) << describe(r);
    EXPECT_NE(r.err.find("\"d\" (in up) is no longer a directory"), std::string::npos) << describe(r);
}

TEST_F(SwapInDaemon, SendingModuleDoesNotReadThroughTheSymlink)
{
    // What lies outside the module has the names the module's d had.
    for (int i = 1; i <= SWAPPED_FILES; i++)
        write_file(nth(tmp / "outside", i), "outside the module\n");
    run_result r;
    bool swapped;
    {
        dir_swapper swap(tmp / "dst/a/f03", tmp / "pub/d", tmp / "outside");
        r = run_slow({"-r", SLOW, module("pub/"), tmp / "dst/"});
        swapped = swap.swapped();
    }
    ASSERT_TRUE(swapped) << describe(r);
    for (int i = 1; i <= SWAPPED_FILES; i++) {
        const std::string got = nth(tmp / "dst/d", i);
        if (exists(got)) {
            EXPECT_NE(read_file(got), "outside the module\n") << got;
        }
    }
    EXPECT_EQ(r.exit_code, 23) << describe(r);
    EXPECT_NE(r.err.find("\"d\" (in pub) is no longer a directory"), std::string::npos) << describe(r);
}

// A symlink inside a module leading out of it is not a way in, whether it
// names the destination of a push or the source of a pull.
TEST_F(SwapInDaemon, ModuleSymlinkLeadingOutIsNotFollowed)
{
    write_file(tmp / "outside/secret", "outside the module\n");
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "up/out").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "pub/out").c_str()), 0);

    run_result push = run_tovel({"-r", tmp / "pub/a/", module("up/out/")}, 60);
    EXPECT_NE(push.exit_code, 0) << describe(push);
    EXPECT_FALSE(exists(tmp / "outside/f01")) << describe(push);

    run_result pull = run_tovel({"-r", module("pub/out/"), tmp / "dst/"}, 60);
    EXPECT_NE(pull.exit_code, 0) << describe(pull);
    EXPECT_FALSE(exists(tmp / "dst/secret")) << describe(pull);
    EXPECT_NE(pull.err.find("is no longer a directory"), std::string::npos) << describe(pull);
}

} // namespace
