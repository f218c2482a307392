// Deletion: the delete-delay list (records kept in memory, spilled to the
// temporary file, read back; bad records), and delete_item on the cases
// where the wrong removal would lose data outside the destination or lose a
// backup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/role.h"
#include "child_capture.h"
#include "flist/flist.h"
#include "generator/delete.h"
#include "options/options.h"
#include "process/main.h"
#include "support/settings_guard.h"

namespace {

// A scratch directory that is also the current directory while the test
// runs (the spill file and relative names live there).
class InScratchDir : public testing::Test {
protected:
    // Tests here set opts.max_delete and the backup options without undoing them. They rely on
    // this guard, which is destroyed with the fixture object, after TearDown has run.
    settings_guard settings;

    void SetUp() override
    {
        // mkdtemp writes the chosen letters into its argument, so this has to be a writable array.
        char tmpl[] = "/tmp/tovel-delete-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // Saved before the chdir, since TearDown needs the way back.
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(root.c_str()), 0);
    }
    void TearDown() override
    {
        // The delay list lives in process-wide variables, so whatever a test left in it is
        // released before the next one starts.
        free_delete_delay();
        // The deletion tests compare stats.deleted_counts with exact numbers, so counts from one
        // test must not reach the next.
        memset(&stats, 0, sizeof stats);
        // Leave the directory before removing it; otherwise the next SetUp would ask getcwd for a
        // directory that no longer exists.
        ASSERT_EQ(chdir(old_cwd), 0);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Names in the scratch directory, "." and ".." left out.
    std::vector<std::string> listing() const
    {
        // Names come in readdir order, which is unspecified, so the callers compare against an
        // empty list or a single name.
        std::vector<std::string> names;
        DIR *d = opendir(".");
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
        return names;
    }

    std::string root;
    char old_cwd[PATHBUF_LEN];
};

// A list entry carrying only a mode, which is all remember_delete reads.
struct mode_entry {
    // Zeroed, aligned storage used as a file_struct through the casts below; everything but the
    // mode stays 0.
    alignas(file_struct) char bytes[sizeof(file_struct) + 2] = {};
    // The mode is kept in 16 bits, enough for type and permissions: S_IFREG | 0644 is 0x81a4.
    explicit mode_entry(mode_t mode) { ((file_struct *)bytes)->mode = (uint16_t)mode; }
    file_struct *get() { return (file_struct *)bytes; }
};

// One remembered deletion, as passed to remember_delete and as expected back from read_delay_line.
struct record {
    mode_t mode;
    std::string name;
    int flags;
};

using DeleteDelay = InScratchDir;

// Writes 400 records through remember_delete, rewinds once, then reads them back and compares
// mode, name and flags one by one.
TEST_F(DeleteDelay, ListLargerThanTheBufferIsReadBackCompletelyInOrder)
{
    // Names of every length up to the longest a path may have, so that
    // records straddle the buffer's end at many offsets.
    std::vector<record> want;
    for (int i = 0; i < 400; i++) {
        // Entry 0 gets the longest length that still leaves room for the NUL. The others range
        // from 1 to 300: i = 1 gives 38, i = 10 gives 71.
        size_t len = i == 0 ? PATHBUF_LEN - 1 : 1 + (size_t)(i * 37) % 300;
        std::string name = std::to_string(i) + "/";
        // The number prefix makes each name unique. At least one letter follows it, so a short
        // target is exceeded: i = 300 asks for length 1 and yields "300/o".
        name += std::string(len > name.size() ? len - name.size() : 1, (char)('a' + i % 26));
        // Types cycle by 3 and flags by 5, so each type occurs both with and without
        // DELF_MAKE_WRITABLE.
        mode_t mode = i % 3 == 0 ? S_IFDIR | 0755 : i % 3 == 1 ? S_IFREG | 0444 : S_IFLNK | 0777;
        want.push_back({mode, name, i % 5 == 0 ? DELF_MAKE_WRITABLE : 0});
    }

    init_delete_delay();
    size_t total = 0;
    for (record &r : want) {
        mode_entry e(r.mode);
        ASSERT_EQ(remember_delete(e.get(), r.name.c_str(), r.flags), 1);
        // The 8 is a rounded allowance for the mode digits, the space and the NUL; the sum just
        // has to show that the list is far larger than the buffer.
        total += r.name.size() + 8;
    }
    ASSERT_GT(total, (size_t)DELDELAY_SIZE * 3);
    EXPECT_GE(deldelay_fd, 0) << "the list never spilled";
    EXPECT_TRUE(listing().empty()) << "the spill file must not be visible";

    // Rewinding separates the two phases: records are added before it and read after it.
    ASSERT_EQ(rewind_delete_delay(), 1);
    char name[PATHBUF_LEN];
    int flags;
    for (const record &r : want) {
        // The mode is the return value, while name and flags come back through the arguments; -1
        // marks the end of the list.
        int mode = read_delay_line(name, &flags);
        ASSERT_EQ(mode, (int)r.mode) << r.name;
        EXPECT_EQ(name, r.name);
        EXPECT_EQ(flags, r.flags) << r.name;
    }
    EXPECT_EQ(read_delay_line(name, &flags), -1);
}

TEST_F(DeleteDelay, ShortListStaysInMemory)
{
    init_delete_delay();
    mode_entry e(S_IFREG | 0644);
    ASSERT_EQ(remember_delete(e.get(), "a b/c", 0), 1);
    // The record is the mode in hex, a space, the name and a NUL. The explicit length 11 (10
    // characters and the NUL) keeps the NUL in the comparison. The name's own space shows that the
    // first space is the separator.
    EXPECT_EQ(std::string(deldelay_buf, deldelay_cnt), std::string("81a4 a b/c\0", 11));
    // A negative descriptor means that no spill file was opened.
    EXPECT_LT(deldelay_fd, 0);

    ASSERT_EQ(rewind_delete_delay(), 1);
    char name[PATHBUF_LEN];
    int flags;
    EXPECT_EQ(read_delay_line(name, &flags), S_IFREG | 0644);
    EXPECT_STREQ(name, "a b/c");
    EXPECT_EQ(read_delay_line(name, &flags), -1);
}

// Places raw bytes in the buffer as if they had been remembered, then expects the first read to
// return -1 and print the row's message. Each row runs in a child, so its list state and error
// output stay apart.
TEST(DeleteDelayRecords, BadRecordsEndTheListWithAnError)
{
    const std::string long_name(PATHBUF_LEN + 10, 'n');
    struct {
        const char *what;
        std::string data;
        const char *err;
    } rows[] = {
        {"unterminated", "81a4 name", "ERROR: invalid data in delete-delay file.\n"},
        {"no mode", " name", "ERROR: invalid data in delete-delay file.\n"},
        {"not hex", "81g4 name", "ERROR: invalid data in delete-delay file.\n"},
        {"upper-case hex", "81A4 name", "ERROR: invalid data in delete-delay file.\n"},
        {"no space", "81a4name", "ERROR: invalid data in delete-delay file.\n"},
        {"mode beyond 16 bits", "181a4 name", "ERROR: invalid data in delete-delay file.\n"},
        {"empty name", "!41ed ", "ERROR: invalid data in delete-delay file.\n"},
        {"name too long", "81a4 " + long_name, "ERROR: filename too long in delete-delay file.\n"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string data = r.data;
        // The label selects this case, so renaming the "unterminated" row would give it a NUL and
        // change what it tests.
        if (strcmp(r.what, "unterminated") != 0)
            data.push_back('\0');
        child_result c = run_in_child([&](int) {
            init_delete_delay();
            // Bypasses remember_delete, which would write well-formed records. The count must be
            // set along with the bytes, and the longest row has to fit in the buffer.
            memcpy(deldelay_buf, data.data(), data.size());
            deldelay_cnt = (int)data.size();
            rewind_delete_delay();
            char name[PATHBUF_LEN];
            int flags;
            return read_delay_line(name, &flags) == -1 ? 0 : 1;
        });
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.err, r.err);
    }
}

// Whole records are read back first, and then the cut one ends the list. The message differs from
// the one for an unterminated record held in memory, because here the data runs out while reading
// the spill file.
TEST_F(DeleteDelay, SpilledListEndingInsideARecordIsAnUnexpectedEnd)
{
    child_result c = run_in_child([&](int) {
        init_delete_delay();
        mode_entry e(S_IFREG | 0644);
        std::string name(200, 'x');
        // Adds records until the first spill opens the file.
        while (deldelay_fd < 0)
            remember_delete(e.get(), name.c_str(), 0);
        // Eight bytes without a NUL, so the final record has a mode and part of a name but no end.
        memcpy(deldelay_buf + deldelay_cnt, "81a4 cut", 8);
        deldelay_cnt += 8;
        rewind_delete_delay();
        char buf[PATHBUF_LEN];
        int flags, n = 0;
        while (read_delay_line(buf, &flags) >= 0)
            n++;
        // A record takes 4 + 1 + 200 + 1 = 206 bytes, so dividing by 210 gives slightly fewer than
        // a bufferful holds. Reading more than that shows that the records before the cut were not
        // lost.
        return n > DELDELAY_SIZE / 210 ? 0 : 1;
    });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "ERROR: unexpected EOF in delete-delay file.\n");
}

using DeleteItem = InScratchDir;

// A directory remembered for a delayed deletion may have become a symlink
// by the time it is deleted: the link goes, never what it points to.
TEST_F(DeleteItem, DirectoryThatIsNowASymlinkLosesOnlyTheLink)
{
    ASSERT_EQ(mkdir("outside", 0755), 0);
    ASSERT_EQ(close(open("outside/keep", O_CREAT | O_WRONLY, 0644)), 0);
    ASSERT_EQ(symlink("outside", "was_dir"), 0);

    char name[PATHBUF_LEN] = "was_dir";
    // The mode passed in is the stale one: it says directory while the disk holds a symlink.
    EXPECT_EQ(delete_item(name, S_IFDIR | 0755, DELF_RECURSE), DR_SUCCESS);
    struct stat st;
    // lstat looks at the link itself, so failure means that the link is gone.
    EXPECT_NE(lstat("was_dir", &st), 0);
    EXPECT_EQ(lstat("outside/keep", &st), 0);
}

// The same for a file remembered as one of ours to make writable: the
// chmod must not reach the link's target.
TEST_F(DeleteItem, MakeWritableNeverChangesASymlinkTarget)
{
    ASSERT_EQ(close(open("target", O_CREAT | O_WRONLY, 0444)), 0);
    // The umask may have removed bits when the file was created; chmod sets the exact mode
    // compared below.
    ASSERT_EQ(chmod("target", 0444), 0);
    ASSERT_EQ(symlink("target", "was_file"), 0);

    char name[PATHBUF_LEN] = "was_file";
    EXPECT_EQ(delete_item(name, S_IFREG | 0444, DELF_RECURSE | DELF_MAKE_WRITABLE), DR_SUCCESS);
    struct stat st;
    EXPECT_NE(lstat("was_file", &st), 0);
    ASSERT_EQ(stat("target", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// Index 0 counts all removed items, the top directory included: d, sub, root_link and fifo make 4.
// The other indexes split them by type: two directories, one symlink, one fifo.
TEST_F(DeleteItem, RecursiveDeletionCountsEveryItemByType)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(mkdir("d/sub", 0555), 0);
    // A link to the root directory must be removed as a link, not entered.
    ASSERT_EQ(symlink("/", "d/root_link"), 0);
    ASSERT_EQ(mkfifo("d/fifo", 0644), 0);

    char name[PATHBUF_LEN] = "d";
    EXPECT_EQ(delete_item(name, S_IFDIR | 0755, DELF_RECURSE), DR_SUCCESS);
    EXPECT_TRUE(listing().empty());
    EXPECT_EQ(stats.deleted_counts[0], 4);
    EXPECT_EQ(stats.deleted_counts[1], 2);
    EXPECT_EQ(stats.deleted_counts[2], 1);
    EXPECT_EQ(stats.deleted_counts[4], 1);
}

// Runs in a child so that the return code arrives as its status and both output streams can be
// checked.
TEST_F(DeleteItem, WithoutRecursionANonEmptyDirectoryStays)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(close(open("d/f", O_CREAT | O_WRONLY, 0644)), 0);
    child_result c = run_in_child([&](int) {
        char name[PATHBUF_LEN] = "d";
        return delete_item(name, S_IFDIR | 0755, DELF_FOR_FILE);
    });
    EXPECT_EQ(c.status, DR_NOT_EMPTY);
    EXPECT_NE(c.err.find("could not make way for new regular file: d\n"), std::string::npos) << c.err;
    EXPECT_NE(c.out.find("cannot delete non-empty directory: d\n"), std::string::npos) << c.out;
    struct stat st;
    EXPECT_EQ(stat("d/f", &st), 0);
}

// With a limit of 0 the first ordinary deletion is refused and counted as skipped. Removing b to
// make room for a directory still succeeds and leaves the deletion count at 0.
TEST_F(DeleteItem, MaxDeleteStopsCountedDeletionsButNotMakeRoom)
{
    for (const char *f : {"a", "b"})
        ASSERT_EQ(close(open(f, O_CREAT | O_WRONLY, 0644)), 0);
    opts.max_delete = 0;
    char a[PATHBUF_LEN] = "a", b[PATHBUF_LEN] = "b";
    EXPECT_EQ(delete_item(a, S_IFREG | 0644, DELF_RECURSE), DR_AT_LIMIT);
    EXPECT_EQ(skipped_deletes, 1);
    EXPECT_EQ(delete_item(b, S_IFREG | 0644, DELF_FOR_DIR), DR_SUCCESS);
    EXPECT_EQ(listing(), std::vector<std::string>{"a"});
    EXPECT_EQ(stats.deleted_counts[0], 0);
    // Put back by hand, because TearDown zeroes stats and not this counter.
    skipped_deletes = 0;
}

// With backups in place, a deleted file is kept under its backup name, but
// a file that already is a backup is simply deleted (no "f~~").
TEST_F(DeleteItem, BackupsKeepDeletedFilesButNotOldBackups)
{
    for (const char *f : {"old", "prev~"})
        ASSERT_EQ(close(open(f, O_CREAT | O_WRONLY, 0644)), 0);
    opts.make_backups = 1;
    opts.backup_suffix = (char *)"~";
    // The suffix length is stored separately and must match the suffix.
    opts.backup_suffix_len = 1;
    char old_name[PATHBUF_LEN] = "old", prev[PATHBUF_LEN] = "prev~";
    EXPECT_EQ(delete_item(old_name, S_IFREG | 0644, DELF_RECURSE), DR_SUCCESS);
    EXPECT_EQ(delete_item(prev, S_IFREG | 0644, DELF_RECURSE), DR_SUCCESS);
    // One name left shows both halves: old became old~, and prev~ vanished without a prev~~.
    EXPECT_EQ(listing(), std::vector<std::string>{"old~"});
}

// A name counts when it ends in the suffix and has something before it, so "~" alone is not a
// backup of anything.
TEST(IsBackupFile, NeedsTheSuffixAndMore)
{
    settings_guard settings;
    struct {
        const char *suffix, *name;
        int want;
    } rows[] = {
        {"~", "f~", 1}, {"~", "~", 0}, {"~", "f", 0}, {"~", "d/f~", 1},
        {".bak", "x.bak", 1}, {".bak", ".bak", 0}, {".bak", "x.ba", 0}, {".bak", "bak", 0},
    };
    for (auto &r : rows) {
        opts.backup_suffix = (char *)r.suffix;
        opts.backup_suffix_len = (int)strlen(r.suffix);
        EXPECT_EQ(is_backup_file(r.name), r.want) << r.suffix << " " << r.name;
    }
}

TEST(DelForFlag, OneFlagPerFileType)
{
    struct {
        mode_t mode;
        int flag;
    } rows[] = {
        {S_IFREG, DELF_FOR_FILE}, {S_IFDIR, DELF_FOR_DIR}, {S_IFLNK, DELF_FOR_SYMLINK},
        {S_IFCHR, DELF_FOR_DEVICE}, {S_IFBLK, DELF_FOR_DEVICE}, {S_IFIFO, DELF_FOR_SPECIAL},
        {S_IFSOCK, DELF_FOR_SPECIAL},
    };
    // Permission bits are added to show that the type bits alone pick the flag.
    for (auto &r : rows)
        EXPECT_EQ(get_del_for_flag(r.mode | 0644), r.flag) << std::oct << r.mode;
    // Mode 0 carries no file type; the call is made in a child and judged by the child's status.
    child_result c = run_in_child([](int) { return get_del_for_flag(0); });
    EXPECT_EQ(c.status, 4);
}

} // namespace
