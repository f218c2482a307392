// Backup names: the suffix in place, and the backup directory whose
// directories are made on demand with the destination directories' modes,
// replacing anything else found in their way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "child_capture.h"
#include "generator/backup.h"
#include "options/options.h"
#include "support/settings_guard.h"

namespace {

class BackupName : public testing::Test {
protected:
    settings_guard settings;

    void SetUp() override
    {
        reset_backup_root(); // each test has its own backup directory
        char tmpl[] = "/tmp/tovel-backup-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(root.c_str()), 0);
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(old_cwd), 0);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // The settings option parsing leaves for --backup-dir=`dir`.
    static void use_backup_dir(const char *dir, const char *suffix)
    {
        strcpy(opts.backup_dir_buf, dir);
        opts.backup_dir_len = (int)strlen(dir);
        opts.backup_dir = opts.backup_dir_buf;
        opts.backup_suffix = (char *)suffix;
        opts.backup_suffix_len = (int)strlen(suffix);
    }

    static mode_t mode_of(const char *path)
    {
        struct stat st;
        return lstat(path, &st) == 0 ? st.st_mode : 0;
    }

    std::string root;
    char old_cwd[PATHBUF_LEN];
};

TEST_F(BackupName, InPlaceAddsTheSuffix)
{
    struct {
        const char *suffix, *name, *want;
    } rows[] = {
        {"~", "f", "f~"},
        {"~", "dir/sub/f", "dir/sub/f~"},
        {".old", "a.b", "a.b.old"},
    };
    for (auto &r : rows) {
        opts.backup_suffix = (char *)r.suffix;
        opts.backup_suffix_len = (int)strlen(r.suffix);
        const char *got = get_backup_name(r.name);
        ASSERT_NE(got, nullptr) << r.name;
        EXPECT_STREQ(got, r.want);
    }
}

TEST_F(BackupName, TooLongNameGivesNone)
{
    child_result c = run_in_child([](int) {
        opts.backup_suffix = (char *)"~";
        opts.backup_suffix_len = 1;
        std::string name(PATHBUF_LEN - 1, 'x');
        return get_backup_name(name.c_str()) == nullptr ? 0 : 1;
    });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "backup filename too long\n");
}

TEST_F(BackupName, BackupDirMirrorsTheDirectoriesWithTheirModes)
{
    ASSERT_EQ(mkdir("dir", 0750), 0);
    ASSERT_EQ(chmod("dir", 0750), 0);
    ASSERT_EQ(mkdir("dir/sub", 0700), 0);
    ASSERT_EQ(chmod("dir/sub", 0700), 0);
    use_backup_dir("old/", "");

    const char *got = get_backup_name("dir/sub/f");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "old/dir/sub/f");
    EXPECT_EQ(mode_of("old/dir"), (mode_t)(S_IFDIR | 0750));
    EXPECT_EQ(mode_of("old/dir/sub"), (mode_t)(S_IFDIR | 0700));

    // A second name in the same directory reuses what the first one made.
    got = get_backup_name("dir/sub/g");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "old/dir/sub/g");
    got = get_backup_name("top");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "old/top");
}

TEST_F(BackupName, NonDirectoryInTheBackupTreeIsReplaced)
{
    ASSERT_EQ(mkdir("dir", 0755), 0);
    ASSERT_EQ(mkdir("old", 0755), 0);
    ASSERT_EQ(close(open("old/dir", O_CREAT | O_WRONLY, 0644)), 0);
    ASSERT_EQ(symlink("/", "old/dir2"), 0);
    ASSERT_EQ(mkdir("dir2", 0755), 0);
    use_backup_dir("old/", ".b");

    const char *got = get_backup_name("dir/f");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "old/dir/f.b");
    EXPECT_TRUE(S_ISDIR(mode_of("old/dir")));

    // A symlink there is removed as a link, never followed.
    got = get_backup_name("dir2/f");
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(S_ISDIR(mode_of("old/dir2")));
    EXPECT_TRUE(S_ISDIR(mode_of("/")));
}

TEST_F(BackupName, MakeBackupRenamesWhenAskedElseLinks)
{
    for (const char *f : {"a", "b"}) {
        int fd = open(f, O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(write(fd, f, 1), 1);
        close(fd);
    }
    opts.backup_suffix = (char *)"~";
    opts.backup_suffix_len = 1;

    EXPECT_EQ(make_backup("a", true), BACKUP_MOVED);
    EXPECT_EQ(mode_of("a"), 0u);
    EXPECT_TRUE(S_ISREG(mode_of("a~")));

    EXPECT_EQ(make_backup("b", false), BACKUP_KEPT);
    struct stat b, bak;
    ASSERT_EQ(stat("b", &b), 0);
    ASSERT_EQ(stat("b~", &bak), 0);
    EXPECT_EQ(b.st_ino, bak.st_ino);

    // The backup name already being a link to the same file: the rename
    // changes nothing, so the file's own name is removed explicitly.
    EXPECT_EQ(make_backup("b", true), BACKUP_MOVED);
    EXPECT_EQ(mode_of("b"), 0u);
    EXPECT_TRUE(S_ISREG(mode_of("b~")));

    // A nothing to back up leaves nothing at the name.
    EXPECT_EQ(make_backup("missing", true), BACKUP_MOVED);
}

} // namespace
