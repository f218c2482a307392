// Modification times as the destination keeps them: to the nanosecond, and
// on symbolic links themselves, locally and over the stand-in remote shell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e.h"

using namespace e2e;

namespace {

// Items of the source tree and the times they get (nanoseconds that do not
// survive a round to microseconds).
struct timed_item {
    const char *name;
    struct timespec when;
};
// Tests refer to entries 0 ("file") and 2 ("link") by index, so reordering this table changes what
// they compare against.
const timed_item TIMED_ITEMS[] = {
    {"file", {1600000000, 597818796}},
    {"sub/inner", {1600000100, 1}},
    {"link", {1500000000, 123456789}},
    {"sub/dangling", {1500000200, 999999999}},
    {"sub", {1600000200, 424242424}},
};

void set_ns_time(const std::string &path, const struct timespec &when)
{
    // The same value goes to access and modification time. Without AT_SYMLINK_NOFOLLOW, stamping
    // "link" would change "file" instead, and "sub/dangling" would fail because its target does
    // not exist.
    struct timespec ts[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct timespec mtime_of(const std::string &path)
{
    // Zeroed first, so a failed lstat records a failure and returns time 0.0 rather than garbage.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

// The nanoseconds are not zero-padded: {1600000100, 1} gives "1600000100.1". The text serves for
// equality checks and readable failures, not as a decimal number.
std::string show(const struct timespec &t)
{
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

void make_timed_source(const std::string &src)
{
    make_tree(src, {{"sub", "", ENT_DIR},
                    {"file", "contents\n"},
                    {"sub/inner", "inner\n"},
                    {"link", "file", ENT_SYMLINK},
                    {"sub/dangling", "../nowhere", ENT_SYMLINK}});
    // Times are set only once the whole tree exists, since creating "inner" or "dangling" would
    // move the modification time of "sub".
    for (const timed_item &it : TIMED_ITEMS)
        set_ns_time(src + "/" + it.name, it.when);
}

class TimesTest : public testing::TestWithParam<transport> {};

TEST_P(TimesTest, ArchiveKeepsNanosecondsAndSymlinkTimes)
{
    temp_dir tmp;
    std::string src = tmp / "src", dst = tmp / "dst";
    make_timed_source(src);

    run_result r = run_tovel(sync_args(GetParam(), {"-a"}, src + "/", dst));
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    for (const timed_item &it : TIMED_ITEMS) {
        struct timespec got = mtime_of(dst + "/" + it.name);
        EXPECT_EQ(show(got), show(it.when)) << it.name;
    }
    // The link's target keeps its own time.
    EXPECT_EQ(show(mtime_of(dst + "/file")), show(TIMED_ITEMS[0].when));

    r = run_tovel(sync_args(GetParam(), {"-ai"}, src + "/", dst));
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "") << "a second run finds everything up to date";

    // Only a link's time differs: the link is touched up, not recreated.
    set_ns_time(dst + "/link", {1400000000, 0});
    r = run_tovel(sync_args(GetParam(), {"-ai"}, src + "/", dst));
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // Comparing the whole output also proves that no other item was reported.
    EXPECT_EQ(r.out, ".L..t...... link -> file\n");
    EXPECT_EQ(show(mtime_of(dst + "/link")), show(TIMED_ITEMS[2].when));
}

TEST_P(TimesTest, OmitLinkTimesLeavesSymlinksAlone)
{
    temp_dir tmp;
    std::string src = tmp / "src", dst = tmp / "dst";
    make_timed_source(src);

    run_result r = run_tovel(sync_args(GetParam(), {"-a", "-J"}, src + "/", dst));
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // A link created by this run carries roughly the current time, far from 1500000000, so
    // comparing whole seconds is enough.
    EXPECT_NE(mtime_of(dst + "/link").tv_sec, TIMED_ITEMS[2].when.tv_sec);
    EXPECT_EQ(show(mtime_of(dst + "/file")), show(TIMED_ITEMS[0].when));

    r = run_tovel(sync_args(GetParam(), {"-ai", "-J"}, src + "/", dst));
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // The link's time still differs from the source here, yet with -J that must not be reported as
    // a change.
    EXPECT_EQ(r.out, "");
}

// Every test runs once per transport, and transport_name supplies the suffix of the test's name,
// which must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Transports, TimesTest,
                         testing::Values(transport::local, transport::push, transport::pull),
                         [](const testing::TestParamInfo<transport> &i) { return std::string(transport_name(i.param)); });

} // namespace
