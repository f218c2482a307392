/*
 * Checks the wrappers around file system calls and a few helpers for copying, renaming, setting
 * times, socket pairs, range locks and child processes. Most tests run on a small tree built
 * afresh for each one, and set global switches in opts, session and read_only that decide whether
 * a wrapper acts, pretends or refuses. One table of changing operations is run under each of those
 * switches, and a snapshot of the tree taken before and after shows whether the disk was touched.
 * The process tests fork, and the parent judges by exit or signal status.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include "options/options.h"
#include "util/util.h"
#include "support/settings_guard.h"

namespace {

// A scratch tree under /tmp: a file "f" holding "data", a directory "d" and
// a symlink "l" to "f". Removed afterwards; the switches are reset.
class FileOps : public testing::Test {
public:
    std::string path(const std::string &rel) const { return root + "/" + rel; }

protected:
    // As members, the guards are built before SetUp and destroyed after TearDown, so they span the
    // whole test.
    settings_guard settings;
    run_state_guard run_state;

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        char tmpl[] = "/tmp/tovel_sys_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        write_file("f", "data");
        ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
        // The target is relative, so it resolves from the link's own directory.
        ASSERT_EQ(symlink("f", path("l").c_str()), 0);
    }
    void TearDown() override
    {
        read_only = 0;
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The mode counts only when the file is created, and the process umask is taken off it. A
    // failed ASSERT ends this helper, not the test that called it.
    void write_file(const std::string &rel, const std::string &text, mode_t mode = 0644)
    {
        int fd = open(path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        ASSERT_EQ(close(fd), 0);
    }
    // A file that can't be opened yields "<missing>", which a comparison can tell apart from an
    // empty file.
    std::string read_file(const std::string &p) const
    {
        std::string out;
        int fd = open(p.c_str(), O_RDONLY);
        if (fd < 0)
            return "<missing>";
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            out.append(buf, n);
        close(fd);
        return out;
    }
    // Name -> mode, size, mtime and link target of every entry.
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> out;
        DIR *d = opendir(root.c_str());
        for (dirent *e; (e = readdir(d));) {
            // ".." is the shared /tmp, whose times other processes change. "." stays in, so the
            // mode and mtime of the root itself are compared too.
            if (strcmp(e->d_name, "..") == 0)
                continue;
            struct stat st;
            lstat(path(e->d_name).c_str(), &st);
            // readlink adds no terminator. The array starts all zero and at most 63 bytes are
            // read, so the last byte ends the string.
            char link[64] = "";
            if (S_ISLNK(st.st_mode))
                (void)readlink(path(e->d_name).c_str(), link, sizeof link - 1);
            // The owner is included so that an lchown would show up.
            out[e->d_name] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " "
                             + std::to_string(st.st_mtime) + " " + std::to_string(st.st_uid) + " " + link;
        }
        closedir(d);
        return out;
    }

    std::string root;
};

// The name labels failures and also steers the dry-run test, which expects another result from
// names starting with "open-".
struct change_op {
    const char *name;
    std::function<int(FileOps &)> run;
};

// The list relies on no entry taking effect: unlink of "f" comes first, yet chmod, rename and
// others after it still name "f".
std::vector<change_op> change_ops()
{
    return {
        {"unlink", [](FileOps &t) { return do_unlink(t.path("f").c_str()); }},
        {"symlink", [](FileOps &t) { return do_symlink("f", t.path("l2").c_str()); }},
        {"link", [](FileOps &t) { return do_link(t.path("f").c_str(), t.path("h").c_str()); }},
        {"lchown", [](FileOps &t) { return do_lchown(t.path("l").c_str(), 1, 1); }},
        {"mknod", [](FileOps &t) { return do_mknod(t.path("p").c_str(), S_IFIFO | 0644, 0); }},
        {"rmdir", [](FileOps &t) { return do_rmdir(t.path("d").c_str()); }},
        {"chmod", [](FileOps &t) { return do_chmod(t.path("f").c_str(), 0600); }},
        {"rename", [](FileOps &t) { return do_rename(t.path("f").c_str(), t.path("g").c_str()); }},
        {"mkdir", [](FileOps &t) {
             // do_mkdir trims trailing slashes in place, so it needs a writable copy of the path.
             std::string p = t.path("newdir");
             return do_mkdir(p.data(), 0755);
         }},
        {"utimes", [](FileOps &t) { return do_utimes(t.path("f").c_str(), 12345, 0); }},
        {"ftruncate", [](FileOps &t) {
             // Plain open is used so that a valid descriptor exists even while the switches make
             // do_open refuse.
             int fd = open(t.path("f").c_str(), O_RDWR);
             int ret = do_ftruncate(fd, 1);
             // close may overwrite errno, and the tests check the value left by do_ftruncate.
             int err = errno;
             close(fd);
             errno = err;
             return ret;
         }},
        {"open-for-write", [](FileOps &t) {
             // This entry asks for write access; the two after it open read-only, but O_CREAT or
             // O_TRUNC alone must count as a change.
             return do_open(t.path("new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         }},
        {"open-read-create", [](FileOps &t) { return do_open(t.path("new").c_str(), O_RDONLY | O_CREAT, 0644); }},
        {"open-read-truncate", [](FileOps &t) { return do_open(t.path("f").c_str(), O_RDONLY | O_TRUNC, 0); }},
    };
}

TEST_F(FileOps, DryRunChangesNothingOnDisk)
{
    auto before = snapshot();
    opts.dry_run = 1;
    for (const change_op &op : change_ops()) {
        // A nonzero marker, so the zero expected after a skipped open must have been stored by the
        // wrapper.
        errno = 12345;
        int ret = op.run(*this);
        if (strncmp(op.name, "open-", 5) == 0) {
            // Distinguishable from a real failure by its zero errno.
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(errno, 0);
        } else {
            // Operations that yield no descriptor report success in a dry run, so callers carry on
            // as if the change was made.
            EXPECT_EQ(ret, 0) << op.name;
        }
    }
    char tmpl[PATHBUF_LEN];
    strcpy(tmpl, path("tmp.XXXXXX").c_str());
    errno = 12345;
    EXPECT_EQ(do_mkstemp(tmpl, 0600), -1);
    EXPECT_EQ(errno, 0);
    char deep[PATHBUF_LEN];
    strcpy(deep, path("x/y/z").c_str());
    // The result is 1 although no directory is made; an "x" in the root would break the snapshot
    // comparison below.
    EXPECT_EQ(make_path(deep, 0), 1);
    EXPECT_EQ(copy_file(path("f").c_str(), path("copy").c_str(), -1, 0644), -1);

    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(read_file(path("f")), "data");
    // Reads still work.
    int fd = do_open(path("f").c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(FileOps, ReadOnlyAndListOnlyRefuseEveryChange)
{
    auto before = snapshot();
    for (int which : {0, 1}) {
        // Pass 0 turns on read_only alone and pass 1 list_only alone, so each switch must refuse
        // by itself.
        read_only = which == 0;
        opts.list_only = which == 1;
        for (const change_op &op : change_ops()) {
            errno = 0;
            EXPECT_EQ(op.run(*this), -1) << op.name;
            EXPECT_EQ(errno, EROFS) << op.name;
        }
        int fd = do_open(path("f").c_str(), O_RDONLY, 0);
        EXPECT_GE(fd, 0);
        close(fd);
        struct stat st;
        EXPECT_EQ(do_stat(path("f").c_str(), &st), 0);
        EXPECT_EQ(do_lstat(path("l").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    // Compared before the do_mkstemp calls, since the list-only one really creates a file.
    EXPECT_EQ(snapshot(), before);

    // A temporary file is refused in a read-only module only.
    char tmpl[PATHBUF_LEN];
    read_only = 1;
    opts.list_only = 0;
    strcpy(tmpl, path("tmp.XXXXXX").c_str());
    errno = 0;
    EXPECT_EQ(do_mkstemp(tmpl, 0600), -1);
    EXPECT_EQ(errno, EROFS);
    read_only = 0;
    opts.list_only = 1;
    strcpy(tmpl, path("tmp.XXXXXX").c_str());
    int fd = do_mkstemp(tmpl, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(FileOps, MkdirDropsTrailingSlashes)
{
    std::string p = path("made//");
    EXPECT_EQ(do_mkdir(p.data(), 0755), 0);
    // The buffer is cut in place from "made//" to "made", but the std::string keeps its old size,
    // so the comparison goes through c_str().
    EXPECT_STREQ(p.c_str(), path("made").c_str());
    struct stat st;
    EXPECT_EQ(stat(path("made").c_str(), &st), 0);
    // A lone slash must survive the trimming; mkdir then fails because the root exists.
    char slash[] = "/";
    EXPECT_EQ(do_mkdir(slash, 0755), -1);
    EXPECT_STREQ(slash, "/");
}

TEST_F(FileOps, MkstempGivesTheWantedModeWhateverTheUmask)
{
    // The mode is the asked one plus owner write, whether the umask leaves
    // its bits alone or takes some away.
    struct {
        // For umask 0277 and perms 0400 the wanted mode is 0400 | 0200 = 0600. mkstemp asks for
        // 0600, which that umask cuts to 0400, so owner write has to be put back afterwards.
        mode_t umask, perms, want;
        int am_root;
    } rows[] = {
        {022, 0444, 0644, 0},  {022, 0700, 0700, 0},  {077, 0600, 0600, 0},
        {0277, 0400, 0600, 0}, {0222, 0755, 0755, 0}, {0, 04700, 04700, 0},
        {022, 0600, 0600, -1}, {0277, 0600, 0600, -1},
    };
    // The umask can be read only by setting it, so this call fetches the old value for the restore
    // at the end.
    mode_t saved = umask(0);
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::oct << "umask " << r.umask << " perms " << r.perms);
        umask(r.umask);
        // Kept equal to the process umask in each row, so both describe the same situation.
        session.orig_umask = r.umask;
        session.am_root = r.am_root;
        char tmpl[PATHBUF_LEN];
        strcpy(tmpl, path(".f.XXXXXX").c_str());
        int fd = do_mkstemp(tmpl, r.perms);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(strstr(tmpl, "XXXXXX"), nullptr);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        // The mask 07777 keeps the set-id and sticky bits, which the 04700 row needs.
        EXPECT_EQ(st.st_mode & 07777, r.want);
        close(fd);
        unlink(tmpl);
    }
    umask(saved);
}

TEST_F(FileOps, ChmodOfASymlinkModeFailsOnlyWhenPreservingPerms)
{
    EXPECT_EQ(do_chmod(path("l").c_str(), S_IFLNK | 0777), 0);
    opts.preserve_perms = 1;
    EXPECT_EQ(do_chmod(path("l").c_str(), S_IFLNK | 0777), 1);
    // File type bits in the mode do no harm; only 04711 ends up as permissions.
    EXPECT_EQ(do_chmod(path("f").c_str(), S_IFREG | 04711), 0);
    struct stat st;
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04711u);
    EXPECT_EQ(do_chmod(path("missing").c_str(), 0644), -1);
    // With preserve_perms off, the same failure on a missing path is reported as 0.
    opts.preserve_perms = 0;
    EXPECT_EQ(do_chmod(path("missing").c_str(), 0644), 0);
}

TEST_F(FileOps, FakeSuperUserMknodMakesAnEmptyFile)
{
    // With am_root at -1 a device request gives an empty regular file with mode 0600, not the 0644
    // asked for.
    session.am_root = -1;
    ASSERT_EQ(do_mknod(path("dev").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    struct stat st;
    ASSERT_EQ(lstat(path("dev").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Making a FIFO needs no privilege, so with am_root at 0 a real one is expected.
    session.am_root = 0;
    ASSERT_EQ(do_mknod(path("fifo").c_str(), S_IFIFO | 0644, 0), 0);
    ASSERT_EQ(lstat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FileOps, CopyFileReplacesTheDestinationWithOwnerOnlyBits)
{
    write_file("dest", "old contents", 0666);
    std::string big(100000, 'z');
    // The pattern repeats every 182 bytes, which divides no power of two, so swapped blocks of
    // such a size would not match.
    for (size_t i = 0; i < big.size(); i += 7)
        big[i] = (char)('a' + i % 26);
    write_file("src", big);
    // Passing -1 makes copy_file open the destination by name; a real descriptor, as further down,
    // is written to directly.
    ASSERT_EQ(copy_file(path("src").c_str(), path("dest").c_str(), -1, 0755), 0);
    EXPECT_EQ(read_file(path("dest")), big);
    struct stat st;
    ASSERT_EQ(stat(path("dest").c_str(), &st), 0);
    // Only the owner bits of 0755 remain: 0700, from which a umask of 022 takes nothing.
    EXPECT_EQ(st.st_mode & 0777, 0700u & ~022u);

    // Into an open descriptor.
    int fd = open(path("into").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(copy_file(path("f").c_str(), "unused", fd, 0), 0);
    EXPECT_EQ(read_file(path("into")), "data");

    errno = 0;
    EXPECT_EQ(copy_file(path("missing").c_str(), path("dest2").c_str(), -1, 0644), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(copy_file(path("f").c_str(), path("nodir/x").c_str(), -1, 0644), -1);
}

TEST_F(FileOps, RobustRenameCopiesAcrossFileSystems)
{
    struct stat a, b;
    ASSERT_EQ(stat(root.c_str(), &a), 0);
    // rename can't cross file systems, so the copying path is reached only if the two device
    // numbers differ.
    if (stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to rename across";
    std::string dest = "/dev/shm/tovel_rename_" + std::to_string(getpid());
    // 1 means the file was copied and the source removed; a plain rename returns 0.
    EXPECT_EQ(robust_rename(path("f").c_str(), dest.c_str(), nullptr, 0644), 1);
    EXPECT_EQ(read_file(dest), "data");
    EXPECT_EQ(access(path("f").c_str(), F_OK), -1);
    unlink(dest.c_str());
}

TEST_F(FileOps, RobustRenameAndUnlinkPlainCases)
{
    EXPECT_EQ(robust_rename(path("f").c_str(), path("g").c_str(), nullptr, 0644), 0);
    EXPECT_EQ(read_file(path("g")), "data");
    errno = 0;
    // "f" was moved away by the first rename, so the source is now missing.
    EXPECT_EQ(robust_rename(path("f").c_str(), path("h").c_str(), nullptr, 0644), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(robust_unlink(path("g").c_str()), 0);
    EXPECT_EQ(robust_unlink(path("g").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileOps, SetModtimeKeepsNanosecondsAndSetsTheLinkItself)
{
    opts.preserve_times = 1 | 4;
    struct stat st, target;
    ASSERT_EQ(stat(path("f").c_str(), &target), 0);
    EXPECT_EQ(set_modtime(path("l").c_str(), 1000, 5, S_IFLNK | 0777), 0);
    ASSERT_EQ(lstat(path("l").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 5);
    // Setting the time of a link must not alter the switch as a side effect.
    EXPECT_EQ(opts.preserve_times, 1 | 4);
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, target.st_mtime) << "the link's target is untouched";

    EXPECT_EQ(set_modtime(path("f").c_str(), 1234567890, 123456789, S_IFREG | 0644), 0);
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(set_modtime(path("missing").c_str(), 1, 0, S_IFREG), -1);
    // Out-of-range nanoseconds from a peer are refused, not taken for the
    // "now" or "leave alone" markers.
    for (uint32 nsec : {1000000000U, (uint32)UTIME_NOW, (uint32)UTIME_OMIT}) {
        errno = 0;
        EXPECT_EQ(set_modtime(path("f").c_str(), 7, nsec, S_IFREG | 0644), -1) << nsec;
        EXPECT_EQ(errno, EINVAL);
    }
    // The refused calls asked for second 7, so the earlier time must still stand.
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1234567890);
}

TEST(FdPair, IsAConnectedNonBlockingPair)
{
    int fds[2];
    ASSERT_EQ(fd_pair(fds), 0);
    for (int fd : fds)
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    char buf[8];
    // Nothing has been sent yet; a blocking descriptor would hang here instead of giving EAGAIN.
    EXPECT_EQ(read(fds[0], buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(full_write(fds[0], "ping", 4), 4);
    EXPECT_EQ(read(fds[1], buf, sizeof buf), 4);
    EXPECT_EQ(full_write(fds[1], "pong", 4), 4);
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 4);
    set_blocking(fds[0]);
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    set_nonblocking(fds[0]);
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(full_write(-1, "x", 1), -1);
}

TEST_F(FileOps, LockRangeExcludesOtherProcesses)
{
    int fd = open(path("lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Locks bytes 4 to 7. The child tries the same range, then bytes 8 to 11, which begin right
    // after it, so an off-by-one in the length would show.
    ASSERT_TRUE(lock_range(fd, 4, 4));
    pid_t pid = fork();
    if (pid == 0) {
        int cfd = open(path("lock").c_str(), O_RDWR);
        bool same = lock_range(cfd, 4, 4);
        bool other = lock_range(cfd, 8, 4);
        // Assertion failures in a child don't reach the parent's test result, so the verdict
        // travels as the exit status. _exit also skips the inherited exit handlers and stdio
        // buffers.
        _exit(!same && other ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fd);
}

TEST(Children, KillAllSignalsOnlyLiveRecordedChildren)
{
    int status;
    // do_fork, unlike plain fork, records the child so that kill_all can find it.
    pid_t pid = do_fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        pause();
        _exit(0);
    }
    kill_all(SIGTERM);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // In a child, the recorded ids are its parent's children, not its own.
    pid_t sibling = do_fork();
    ASSERT_GE(sibling, 0);
    if (sibling == 0) {
        pause();
        _exit(0);
    }
    // Plain fork keeps the prober itself off the record, while it inherits a copy that lists the
    // sibling.
    pid_t prober = fork();
    if (prober == 0) {
        kill_all(SIGTERM);
        _exit(0);
    }
    ASSERT_EQ(waitpid(prober, &status, 0), prober);
    // Gives a wrongly sent signal time to end the sibling before the check.
    usleep(50000);
    // With WNOHANG, 0 means the child has not changed state; its pid would mean it has died.
    EXPECT_EQ(waitpid(sibling, &status, WNOHANG), 0) << "the sibling is still running";
    kill(sibling, SIGKILL);
    waitpid(sibling, &status, 0);
}

} // namespace
