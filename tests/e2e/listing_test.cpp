// Listing mode: sources without a destination are listed, one line per entry
// in the file list's order, locally and through a remote shell.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

#include "support/e2e.h"

using namespace e2e;

namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be a macro expanded in the
// test body; inside a helper function it would leave only the helper. The do/while wrapper makes
// it one statement that takes a semicolon.
#define SKIP_IF_UNBUILT(r)                                                                       \
    do {                                                                                         \
        if (unbuilt(r))                                                                          \
            GTEST_SKIP() << "needs a part that is not built yet:\n" << (r).err;                  \
    } while (0)

constexpr time_t FIXED_TIME = 1577934245; // 2020/01/02 03:04:05 UTC

// Sets access and modification time with lutimes, which stamps a symlink itself and leaves its
// target alone.
void set_time(const std::string &path)
{
    struct timeval tv[2] = {{FIXED_TIME, 0}, {FIXED_TIME, 0}};
    ASSERT_EQ(lutimes(path.c_str(), tv), 0) << path;
}

std::string with_commas(long long n)
{
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); i++) {
        // A comma goes in wherever a multiple of three digits is still to come: 1234567 gets one
        // at i = 1 (six left) and i = 4 (three left), giving 1,234,567. Testing i first keeps
        // 123456 from starting with a comma.
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// One listing line as the program prints it with its default (comma)
// number format: permissions, the size in 14 columns, time, name.
std::string line(const char *perms, long long size, const std::string &name)
{
    char buf[2048];
    // The time is literal text for FIXED_TIME, so it matches only entries stamped by set_time and
    // a program run with TZ=UTC.
    snprintf(buf, sizeof buf, "%s %14s 2020/01/02 03:04:05 %s\n", perms, with_commas(size).c_str(), name.c_str());
    return buf;
}

// Directory sizes differ between filesystems, so the expected lines take them from lstat instead
// of a constant.
long long size_of(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_size;
}

class ListingTest : public ::testing::Test {
protected:
    temp_dir tmp;
    std::string top;

    void SetUp() override
    {
        top = tmp / "tree";
        make_tree(top, {{"", "", ENT_DIR, 0755},
                        {"a.txt", "hello\n", ENT_FILE, 0644},
                        {"link", "a.txt", ENT_SYMLINK},
                        {"run.sh", "#!/bin/sh\n", ENT_FILE, 0755},
                        {"sub", "", ENT_DIR, 0700},
                        {"sub/big", std::string(1234567, 'x'), ENT_FILE, 0600}});
        // Stamping waits until make_tree is done, because creating an entry updates its
        // directory's modification time. The empty name stands for the top directory and gets no
        // slash.
        for (const char *p : {"a.txt", "link", "run.sh", "sub/big", "sub", ""})
            set_time(top + (*p ? "/" : "") + p);
    }

    // The recursive listings ask for the whole list at once.
    std::string expected_tree_listing() const
    {
        // The link's size is the length of its target, "a.txt", hence 5.
        return line("drwxr-xr-x", size_of(top), ".") + line("-rw-r--r--", 6, "a.txt")
             + line("lrwxrwxrwx", 5, "link -> a.txt") + line("-rwxr-xr-x", 10, "run.sh")
             + line("drwx------", size_of(top + "/sub"), "sub") + line("-rw-------", 1234567, "sub/big");
    }

    // The working directory lets the tests name sources relatively, as in "tree/".
    run_opts in_utc() const
    {
        run_opts o;
        o.cwd = tmp.path();
        o.env = {{"TZ", "UTC"}};
        return o;
    }
};

TEST_F(ListingTest, LocalRecursiveListingPrintsEveryEntryInListOrder)
{
    run_result r = run_tovel({"-r", "--no-inc-recursive", "-l", "tree/"}, in_utc());
    SKIP_IF_UNBUILT(r);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, expected_tree_listing());
}

TEST_F(ListingTest, RemoteShellListingMatchesTheLocalOne)
{
    run_result r = run_tovel({"-r", "--no-inc-recursive", "-l", "-e", test_rsh(), "--tovel-path", tovel_bin(),
                              "localhost:" + top + "/"},
                             in_utc());
    SKIP_IF_UNBUILT(r);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, expected_tree_listing());
}

TEST_F(ListingTest, SourceWithoutSlashListsTheDirectoryItself)
{
    // Without -r or a trailing slash the output is the single line for "sub"; "sub/big" must not
    // appear.
    run_result r = run_tovel({"tree/sub"}, in_utc());
    SKIP_IF_UNBUILT(r);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, line("drwx------", size_of(top + "/sub"), "sub"));
}

TEST_F(ListingTest, MissingSourceIsReportedAndCounted)
{
    run_result r = run_tovel({"tree/nonesuch"}, in_utc());
    SKIP_IF_UNBUILT(r);
    EXPECT_EQ(r.exit_code, 23) << describe(r);
    EXPECT_NE(r.err.find("link_stat"), std::string::npos) << r.err;
    // The failure shows only in the exit code and on stderr; no listing line is printed.
    EXPECT_EQ(r.out, "");
}

} // namespace
