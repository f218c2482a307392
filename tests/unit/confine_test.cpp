/*
 * Checks that file operations stay inside a directory tree once confinement is armed, by swapping
 * real directories for links between calls and then looking at where files landed. The fixture
 * builds the tree beside a directory that must stay untouched and enters it; every test then arms
 * confinement itself, with the flags it needs. Changes meant to go unnoticed use plain system
 * calls, while the calls under test go through the do_ wrappers and change_dir.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/settings.h"
#include "util/confine.h"
#include "util/util.h"

namespace {

// A scratch directory holding the tree root "t" (with t/d) and a directory
// "out" beside it; confinement is armed at t, entered with change_dir.
class Confine : public testing::Test {
protected:
    std::string top, root;
    char saved_cwd[PATH_MAX] = {};

    std::string in(const std::string &rel) const { return root + "/" + rel; }
    std::string out(const std::string &rel) const { return top + "/out/" + rel; }
    // lstat makes a link count as existing by itself, even when it points nowhere.
    static bool exists(const std::string &p)
    {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    }
    // Plain rename and symlink are used so that the confinement code is not told of the change.
    // The real directory lives on under the added ".moved".
    void swap_for_link(const std::string &dir, const std::string &target)
    {
        ASSERT_EQ(rename(in(dir).c_str(), in(dir + ".moved").c_str()), 0);
        ASSERT_EQ(symlink(target.c_str(), in(dir).c_str()), 0);
    }
    // O_EXCL makes an existing file a failure, so 0 means the file was made by this call. After a
    // failure errno is still the one do_open left.
    int create(const char *name)
    {
        int fd = do_open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0)
            close(fd);
        return fd < 0 ? -1 : 0;
    }

    void SetUp() override
    {
        ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        char tmpl[] = "/tmp/tovel_confine_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        root = top + "/t";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(in("d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((top + "/out").c_str(), 0755), 0);
        ASSERT_TRUE(change_dir(root.c_str(), CHDIR_REAL));
    }
    void TearDown() override
    {
        // Disarmed before leaving, since the saved directory lies outside the tree.
        confine_disarm();
        change_dir(saved_cwd, CHDIR_REAL);
        std::string cmd = "rm -rf '" + top + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

TEST_F(Confine, ASwappedDirectoryIsRefusedAndReportedNotFollowed)
{
    ASSERT_TRUE(confine_arm(false, false));
    ASSERT_EQ(create("d/first"), 0); // d's descriptor is cached now
    ASSERT_EQ(create("top"), 0);     // and dropped again
    swap_for_link("d", top + "/out");

    // Cleared so that ENOTDIR below can only come from this attempt.
    errno = 0;
    EXPECT_EQ(create("d/second"), -1);
    EXPECT_EQ(errno, ENOTDIR);
    struct stat st;
    EXPECT_EQ(do_lstat("d/first", &st), -1);
    // do_mkdir takes a writable char pointer; the temporary string lives until the call has
    // returned.
    EXPECT_EQ(do_mkdir((char *)std::string("d/sub").c_str(), 0755), -1);
    EXPECT_EQ(do_unlink("d/first"), -1);
    EXPECT_EQ(do_rename("top", "d/top"), -1);
    // The same through an absolute name inside the tree.
    EXPECT_EQ(create(in("d/third").c_str()), -1);
    // An error return alone would not show that nothing was created behind the link, so the target
    // directory is checked too.
    EXPECT_FALSE(exists(out("second")) || exists(out("sub")) || exists(out("top")) || exists(out("third")));
    EXPECT_TRUE(exists(in("top")));
}

TEST_F(Confine, ApprovedLinksAreFollowed)
{
    // The first flag is what differs from the other tests: with it the swapped link is followed.
    ASSERT_TRUE(confine_arm(true, false));
    swap_for_link("d", top + "/out");
    EXPECT_EQ(create("d/through"), 0);
    EXPECT_TRUE(exists(out("through")));
}

TEST_F(Confine, NamesOutsideTheTreeAreLeftToThePlainCalls)
{
    // The target "out" is resolved from the directory holding the link, so it means top/out.
    ASSERT_EQ(symlink("out", (top + "/link").c_str()), 0);
    ASSERT_TRUE(confine_arm(false, false));
    // An absolute name elsewhere, and a relative one climbing out, are the
    // user's own paths: their links are followed as before.
    EXPECT_EQ(create((top + "/link/abs").c_str()), 0);
    EXPECT_EQ(create("../link/rel"), 0);
    EXPECT_TRUE(exists(out("abs")) && exists(out("rel")));
}

TEST_F(Confine, ALastComponentSwappedForALinkIsNotFollowed)
{
    ASSERT_EQ(close(open(out("target").c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    ASSERT_EQ(symlink(out("target").c_str(), in("d/f").c_str()), 0);
    ASSERT_TRUE(confine_arm(false, false));
    // opts is shared by the tests in this process, so the option is switched back right after the
    // chmod.
    opts.preserve_perms = 1;
    EXPECT_EQ(do_open("d/f", O_RDONLY, 0), -1);
    EXPECT_NE(do_chmod("d/f", S_IFREG | 0666), 0);
    opts.preserve_perms = 0;
    struct stat st;
    ASSERT_EQ(stat(out("target").c_str(), &st), 0);
    // Mode 0600 must survive; 0666 would mean the chmod went through the link.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Confine, DirectoriesRemovedOrRenamedAreWalkedAgain)
{
    ASSERT_TRUE(confine_arm(false, false));
    // Removed and made again through the wrappers.
    ASSERT_EQ(create("d/a"), 0);
    ASSERT_EQ(do_unlink("d/a"), 0);
    // The new d is a different directory under the same name. A descriptor kept from "d/a" would
    // refer to the removed one, where no file can be created.
    ASSERT_EQ(do_rmdir("d"), 0);
    ASSERT_EQ(do_mkdir((char *)std::string("d").c_str(), 0755), 0);
    EXPECT_EQ(create("d/b"), 0);
    // Renamed through the wrappers: the name now means the new directory.
    ASSERT_EQ(do_rename("d", "e"), 0);
    ASSERT_EQ(do_mkdir((char *)std::string("d").c_str(), 0755), 0);
    // With a stale descriptor this file would end up in e, the old d.
    EXPECT_EQ(create("d/c"), 0);
    EXPECT_TRUE(exists(in("d/c")) && exists(in("e/b")));
    // Removed and made again behind the cache's back.
    ASSERT_EQ(system(("rm -rf '" + in("d") + "' && mkdir '" + in("d") + "'").c_str()), 0);
    EXPECT_EQ(create("d/after"), 0);
    EXPECT_TRUE(exists(in("d/after")));
}

TEST_F(Confine, TemporaryFilesAreMadeInTheirConfinedDirectory)
{
    ASSERT_TRUE(confine_arm(false, false));
    // An array, because the X's are replaced in place. The checks below want the "d/" prefix kept,
    // so the result is still a name relative to the root.
    char tmpl[] = "d/.f.XXXXXX";
    int fd = do_mkstemp(tmpl, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(strncmp(tmpl, "d/.f.", 5), 0);
    EXPECT_EQ(strstr(tmpl, "XXXXXX"), nullptr);
    EXPECT_TRUE(exists(in(tmpl)));
}

TEST_F(Confine, ChangeDirWalksTheTreeToo)
{
    ASSERT_TRUE(confine_arm(false, false));
    ASSERT_TRUE(change_dir("d", CHDIR_REAL));
    EXPECT_EQ(create("here"), 0);
    EXPECT_TRUE(exists(in("d/here")));
    // Back to the root first, because "d" is a relative name and must mean t/d again.
    ASSERT_TRUE(change_dir(root.c_str(), CHDIR_REAL));
    swap_for_link("d", top + "/out");
    EXPECT_FALSE(change_dir("d", CHDIR_REAL));
    EXPECT_EQ(errno, ENOTDIR);
}

} // namespace
