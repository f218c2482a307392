// Backups of replaced and deleted files: in place with the suffix, below a
// backup directory that mirrors the destination's directories, for files
// updated in place, for symlinks replaced, and when something else already
// holds the backup name.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/e2e.h"

using namespace e2e;

namespace {

constexpr time_t OLD_TIME = 1500000000;

class BackupOverTransport : public ::testing::TestWithParam<transport> {};

INSTANTIATE_TEST_SUITE_P(All, BackupOverTransport,
                         ::testing::Values(transport::local, transport::push, transport::pull),
                         [](const auto &info) { return std::string(transport_name(info.param)); });

// A destination whose file "f" and "d/g" are older than the source's.
struct replaced_case {
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";

    replaced_case()
    {
        make_dirs(src + "/d");
        write_file(src + "/f", "new f");
        write_file(src + "/d/g", "new g");
        make_dirs(dest + "/d");
        write_file(dest + "/f", "old f");
        write_file(dest + "/d/g", "old g");
        set_mtime(dest + "/f", OLD_TIME);
        set_mtime(dest + "/d/g", OLD_TIME);
    }
};

TEST_P(BackupOverTransport, ReplacedFilesKeepTheirOldContentsUnderTheSuffix)
{
    struct {
        const char *what;
        std::vector<std::string> opts;
        const char *suffix;
    } rows[] = {
        {"default suffix", {"-ab"}, "~"},
        {"own suffix", {"-ab", "--suffix=.bak"}, ".bak"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        replaced_case c;
        run_result r = run_tovel(sync_args(GetParam(), row.opts, c.src + "/", c.dest + "/"));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(c.dest + "/f"), "new f");
        EXPECT_EQ(read_file(c.dest + "/f" + row.suffix), "old f");
        EXPECT_EQ(read_file(c.dest + "/d/g" + row.suffix), "old g");
        struct stat st;
        ASSERT_EQ(stat((c.dest + "/f" + row.suffix).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, OLD_TIME);
    }
}

// With a backup directory the tree of old files is mirrored there, its
// directories made with the modes of the destination's, for replaced and
// for deleted files alike.
TEST_P(BackupOverTransport, BackupDirMirrorsTheDestination)
{
    replaced_case c;
    chmod((c.src + "/d").c_str(), 0750);
    chmod((c.dest + "/d").c_str(), 0750);
    write_file(c.dest + "/d/extra", "deleted");

    run_result r = run_tovel(
        sync_args(GetParam(), {"-ab", "--delete", "--backup-dir=../old"}, c.src + "/", c.dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(c.tmp / "old/f"), "old f");
    EXPECT_EQ(read_file(c.tmp / "old/d/g"), "old g");
    EXPECT_EQ(read_file(c.tmp / "old/d/extra"), "deleted");
    EXPECT_FALSE(exists(c.dest + "/d/extra"));
    EXPECT_FALSE(exists(c.dest + "/f~"));
    struct stat st;
    ASSERT_EQ(stat((c.tmp / "old/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// An absolute backup directory holds the backups, and nothing of its path is
// made below the destination.
TEST_P(BackupOverTransport, AbsoluteBackupDirMakesNothingInTheDestination)
{
    replaced_case c;
    const std::string bk = c.tmp / "store/bk";

    run_result r = run_tovel(sync_args(GetParam(), {"-ab", "--backup-dir=" + bk}, c.src + "/", c.dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(bk + "/f"), "old f");
    EXPECT_EQ(read_file(bk + "/d/g"), "old g");
    EXPECT_EQ(tree_diff(c.src, c.dest), "");
}

// A backup directory inside the destination is not in the source, yet a
// later --delete run must not delete it (moving old backups into itself).
TEST_P(BackupOverTransport, BackupDirInsideTheDestinationSurvivesDelete)
{
    replaced_case c;
    run_result r = run_tovel(
        sync_args(GetParam(), {"-ab", "--delete", "--backup-dir=old"}, c.src + "/", c.dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(c.dest + "/old/f"), "old f");

    write_file(c.src + "/f", "newer f");
    r = run_tovel(sync_args(GetParam(), {"-ab", "--delete", "--backup-dir=old"}, c.src + "/", c.dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(c.dest + "/old/f"), "new f");
    EXPECT_EQ(read_file(c.dest + "/old/d/g"), "old g");
    EXPECT_FALSE(exists(c.dest + "/old/old"));
}

TEST_P(BackupOverTransport, BackupNameHoldingADirectoryIsReplaced)
{
    replaced_case c;
    make_dirs(c.dest + "/f~/inner");
    write_file(c.dest + "/f~/inner/x", "x");

    run_result r = run_tovel(sync_args(GetParam(), {"-ab"}, c.src + "/", c.dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(c.dest + "/f"), "new f");
    EXPECT_EQ(read_file(c.dest + "/f~"), "old f");
}

// Updated in place, the old contents are saved before they are overwritten:
// by delta (the backup filled block by block as the signatures are made)
// and whole.
TEST_P(BackupOverTransport, InPlaceUpdateKeepsTheOldContents)
{
    for (const char *delta : {"--no-W", "-W"}) {
        SCOPED_TRACE(delta);
        temp_dir tmp;
        std::string src = tmp / "src", dest = tmp / "dest";
        make_dirs(src);
        make_dirs(dest);
        std::string old_data = random_bytes(200000, 5), new_data = old_data;
        new_data.replace(100000, 5, "NEW!!");
        write_file(src + "/f", new_data);
        write_file(dest + "/f", old_data);
        set_mtime(dest + "/f", OLD_TIME);

        run_result r = run_tovel(sync_args(GetParam(), {"-ab", "--inplace", delta}, src + "/", dest + "/"));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(read_file(dest + "/f") == new_data);
        EXPECT_TRUE(read_file(dest + "/f~") == old_data);
    }
}

TEST_P(BackupOverTransport, ReplacedSymlinkIsKeptAsASymlink)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest);
    ASSERT_EQ(symlink("new-target", (src + "/l").c_str()), 0);
    ASSERT_EQ(symlink("old-target", (dest + "/l").c_str()), 0);

    run_result r = run_tovel(sync_args(GetParam(), {"-ab"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    char buf[64] = {};
    ASSERT_GT(readlink((dest + "/l~").c_str(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "old-target");
    ASSERT_GT(readlink((dest + "/l").c_str(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "new-target");
}

} // namespace
