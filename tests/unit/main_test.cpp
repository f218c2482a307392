/*
 * Tests the process side of a run: turning wait statuses into exit codes, remembering children
 * reaped by the signal handler, exchanging statistics between two sides, and printing the final
 * summary. Child tests fork real processes. Exchange tests play both sides in one process over a
 * socket pair, so the writing call must come before the reading one. The code under test works on
 * globals such as stats, total_read and pid_stat_table, so fixtures and tests reset them around
 * each use.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/role.h"
#include "generator/delete.h"
#include "io/compat.h"
#include "log/log.h"
#include "io/io.h"
#include "options/options.h"
#include "process/main.h"
#include "support/settings_guard.h"

namespace {

// Runs body in a forked child and returns the pid, which the caller must reap. The child leaves
// through _exit so that it neither flushes stdio buffers copied from the parent nor runs its exit
// handlers, and never returns into the test runner.
pid_t spawn(void (*body)())
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

TEST(ChildExitCode, MapsEachWayAChildCanEnd)
{
    const struct {
        void (*body)();
        int expected;
    } cases[] = {
        {[] { _exit(0); }, 0},
        {[] { _exit(23); }, 23},
        {[] { signal(SIGTERM, SIG_DFL); raise(SIGTERM); }, 16},
        {[] {
             // With core files disabled the status carries no core-dump bit, so the crash maps to
             // 16 like any other signal. With the bit set the result would be 15, which the check
             // after the loop covers using a made-up status.
             struct rlimit no_core = {0, 0};
             setrlimit(RLIMIT_CORE, &no_core);
             signal(SIGSEGV, SIG_DFL);
             raise(SIGSEGV);
         },
         16},
    };
    for (const auto &c : cases) {
        pid_t pid = spawn(c.body);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(child_exit_code(status), c.expected);
    }
    // A status with the core-dump bit reads as a crash.
    EXPECT_EQ(child_exit_code(SIGSEGV | 0x80), 15);
}

// A child reaped by the SIGCHLD handler must still be found by a later wait.
TEST(WaitProcess, FindsAChildTheHandlerAlreadyReaped)
{
    // Entries left in the table would take slots and could match a reused pid.
    memset(pid_stat_table, 0, sizeof pid_stat_table);
    pid_t pid = spawn([] { _exit(7); });
    // Let it finish without reaping it, then reap it the way the handler does.
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    remember_children(SIGCHLD);

    int status = 0;
    // The kernel no longer knows this child, so its pid and status can come only from the table.
    EXPECT_EQ(wait_process(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // The slot is free again and a second wait finds nothing.
    for (const pid_status &slot : pid_stat_table)
        EXPECT_NE(slot.pid, pid);
    EXPECT_EQ(wait_process(pid, &status, 0), -1);
}

TEST(WaitProcess, DropsStatusesBeyondTheTable)
{
    memset(pid_stat_table, 0, sizeof pid_stat_table);
    std::vector<pid_t> pids;
    // Two more children than there are slots. The loop below waits until each has finished without
    // reaping it, so the single remember_children call finds them all ready and has to cope with a
    // full table.
    for (int i = 0; i < PID_STAT_SLOTS + 2; i++)
        pids.push_back(spawn([] { _exit(1); }));
    for (pid_t pid : pids) {
        siginfo_t info;
        ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    }
    remember_children(SIGCHLD);

    int kept = 0;
    // A pid of zero marks a free slot.
    for (const pid_status &slot : pid_stat_table)
        kept += slot.pid != 0;
    EXPECT_EQ(kept, PID_STAT_SLOTS);
    memset(pid_stat_table, 0, sizeof pid_stat_table);
}

// Role and protocol settings for one side of a statistics exchange, put
// back when the test ends.
class StatsExchange : public ::testing::Test {
protected:
    // Connected ends: the tests write to fds[1] and read from fds[0].
    int fds[2];
    settings_guard settings;

    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        memset(&stats, 0, sizeof stats);
    }
    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
        memset(&stats, 0, sizeof stats);
    }
};

TEST_F(StatsExchange, SendingServerFiguresReachTheClientCrosswise)
{
    for (int proto : {28, 29, 30, 31}) {
        SCOPED_TRACE(proto);
        session.protocol_version = proto;

        session.am_server = 1;
        session.am_sender = 1;
        stats.bytes_read = 1234;
        // Too large for 32 bits, so it shows that the full value survives the encoding of every
        // protocol tried.
        stats.bytes_written = 5000000000LL;
        stats.total_size = 777;
        stats.flist_build_ms = 42;
        stats.flist_xfer_ms = 7;
        handle_stats(fds[1]);

        session.am_server = 0;
        session.am_sender = 0;
        // Both sides share the one stats object. Clearing it proves that the figures checked below
        // arrived over the socket.
        memset(&stats, 0, sizeof stats);
        handle_stats(fds[0]);

        // What the server read is what this side wrote.
        EXPECT_EQ(total_written, 1234);
        EXPECT_EQ(total_read, 5000000000LL);
        EXPECT_EQ(stats.total_size, 777);
        // File list times are exchanged from protocol 29 on; at 28 they keep the zero from the
        // memset.
        EXPECT_EQ(stats.flist_build_ms, proto >= 29 ? 42 : 0);
        EXPECT_EQ(stats.flist_xfer_ms, proto >= 29 ? 7 : 0);
    }
}

TEST_F(StatsExchange, ReceivingServerSendsNothing)
{
    session.am_server = 1;
    session.am_sender = 0;
    stats.bytes_read = 99;
    handle_stats(fds[1]);
    char c;
    // MSG_DONTWAIT makes an empty socket return -1 at once, where a plain recv would block
    // forever.
    EXPECT_EQ(recv(fds[0], &c, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(total_read, 99);
}

TEST_F(StatsExchange, DeletionCountsTravelAsRegularFilesPlusTheOtherKinds)
{
    session.protocol_version = 31;
    // Slot 0 is the total over all kinds, the others count one kind each. Here 10 stands for 4
    // regular files plus 2 + 3 + 1 + 0, and the reader has to rebuild that total.
    const int32 sent[5] = {10, 2, 3, 1, 0};
    memcpy(stats.deleted_counts, sent, sizeof sent);
    write_del_stats(fds[1]);
    memset(&stats, 0, sizeof stats);

    // Takes the marker off the stream first; read_del_stats expects the counts to come next.
    EXPECT_EQ(read_ndx(fds[0]), NDX_DEL_STATS);
    read_del_stats(fds[0]);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(stats.deleted_counts[i], sent[i]) << i;
}

TEST_F(StatsExchange, NegativeOrOverflowingDeletionCountsAreRefused)
{
    session.protocol_version = 31;
    // The first row holds a negative count. In the second each count is valid alone, but their sum
    // does not fit in an int32.
    const int32 bad[][5] = {
        {1, -1, 0, 0, 0},
        {0x7fffffff, 0x7fffffff, 0, 0, 0},
    };
    for (const auto &counts : bad) {
        for (int32 c : counts)
            write_varint(fds[1], c);
        // The call runs in a child process, so its exit does not end the test run. The socket is
        // shared with that child, which is why unread counts remain for the next row.
        EXPECT_EXIT(read_del_stats(fds[0]), ::testing::ExitedWithCode(2), "Invalid deletion count");
        // Drain what the dying child did not read.
        char buf[64];
        while (recv(fds[0], buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
}

// Captures what `body` writes to stdout.
template <typename F> std::string stdout_of(F body)
{
    // Text already buffered belongs to the real stdout and must leave before the descriptor is
    // switched.
    fflush(stdout);
    FILE *tmp = tmpfile();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    body();
    // Must happen before the descriptor is restored, or the buffered output of body would go to
    // the real stdout.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    // tmp and the redirected stdout shared one file offset, which now stands at the end of the
    // text.
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
        out.append(buf, n);
    fclose(tmp);
    return out;
}

class Summary : public ::testing::Test {
protected:
    settings_guard settings;
    // Taken when the fixture is constructed, before a test changes the level, and put back by
    // TearDown.
    short saved_stats_level = info_levels[INFO_STATS];

    void SetUp() override
    {
        memset(&stats, 0, sizeof stats);
        // Equal times mean a run of zero seconds, so the expected rates do not depend on the
        // clock.
        session.starttime = endtime = 1000;
        session.protocol_version = 31;
    }
    void TearDown() override
    {
        info_levels[INFO_STATS] = saved_stats_level;
        memset(&stats, 0, sizeof stats);
        total_read = total_written = 0;
    }
};

TEST_F(Summary, ItemizedCountsListOnlyTheKindsPresent)
{
    // The order is total, directories, links, devices, specials. Regular files are what remains:
    // 1,234 - 4 gives 1,230, while 7 - 2 - 1 - 1 - 3 gives 0 and drops "reg" from the line.
    const struct {
        int32 counts[5];
        const char *line;
    } cases[] = {
        {{4, 1, 0, 0, 0}, "Number of files: 4 (reg: 3, dir: 1)\n"},
        {{0, 0, 0, 0, 0}, "Number of files: 0\n"},
        {{1234, 0, 4, 0, 0}, "Number of files: 1,234 (reg: 1,230, link: 4)\n"},
        {{7, 2, 1, 1, 3}, "Number of files: 7 (dir: 2, link: 1, dev: 1, special: 3)\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stdout_of([&] { output_itemized_counts("Number of files", c.counts); }), c.line);
}

TEST_F(Summary, ShortFormEndsWithTheRunKind)
{
    info_levels[INFO_STATS] = 1;
    total_written = 100;
    total_read = 200;
    stats.total_size = 3000;
    // The rate counts half a second on top of the elapsed time: 300 bytes / 0.5 gives 600.00,
    // which also avoids dividing by zero. The speedup is 3000 / 300. A write_batch of -1 takes
    // precedence over the dry-run suffix.
    const struct {
        int dry_run, write_batch;
        const char *suffix;
    } cases[] = {
        {0, 0, ""},
        {1, 0, " (DRY RUN)"},
        {1, -1, " (BATCH ONLY)"},
    };
    for (const auto &c : cases) {
        opts.dry_run = c.dry_run;
        opts.write_batch = c.write_batch;
        EXPECT_EQ(stdout_of(output_summary),
                  std::string("\nsent 100 bytes  received 200 bytes  600.00 bytes/sec\n"
                              "total size is 3,000  speedup is 10.00")
                      + c.suffix + "\n");
    }
}

TEST_F(Summary, LongFormPrecedesTheShortForm)
{
    info_levels[INFO_STATS] = 2;
    int32 files[5] = {4, 1, 0, 0, 0}, created[5] = {2, 0, 0, 0, 0}, deleted[5] = {0, 0, 0, 0, 0};
    memcpy(stats.file_counts, files, sizeof files);
    memcpy(stats.created_counts, created, sizeof created);
    memcpy(stats.deleted_counts, deleted, sizeof deleted);
    stats.xferred_files = 2;
    stats.total_size = 12345;
    stats.transferred_size = 2345;
    stats.literal_bytes = 2000;
    stats.matched_bytes = 345;
    stats.flist_bytes = 120;
    stats.flist_build_ms = 1500;
    stats.flist_xfer_ms = 2;
    total_written = 2500;
    total_read = 60;
    // Two seconds plus the added half give 2,560 / 2.5 = 1,024.00 bytes/sec, and 12,345 / 2,560
    // gives the speedup of 4.82.
    endtime = session.starttime + 2;
    EXPECT_EQ(stdout_of(output_summary),
              "\n"
              "Number of files: 4 (reg: 3, dir: 1)\n"
              "Number of created files: 2 (reg: 2)\n"
              "Number of deleted files: 0\n"
              "Number of regular files transferred: 2\n"
              "Total file size: 12,345 bytes\n"
              "Total transferred file size: 2,345 bytes\n"
              "Literal data: 2,000 bytes\n"
              "Matched data: 345 bytes\n"
              "File list size: 120\n"
              "File list generation time: 1.500 seconds\n"
              "File list transfer time: 0.002 seconds\n"
              "Total bytes sent: 2,500\n"
              "Total bytes received: 60\n"
              "\n"
              "sent 2,500 bytes  received 60 bytes  1,024.00 bytes/sec\n"
              "total size is 12,345  speedup is 4.82\n");

    // Older peers know nothing of deleted counts, and before 29 not of created ones.
    session.protocol_version = 28;
    // At protocol 28 no build time arrives from the peer, so zero is what a real run would hold,
    // and the line for it must disappear.
    stats.flist_build_ms = 0;
    std::string old = stdout_of(output_summary);
    EXPECT_EQ(old.find("created"), std::string::npos);
    EXPECT_EQ(old.find("deleted"), std::string::npos);
    EXPECT_EQ(old.find("File list generation time"), std::string::npos);
}

} // namespace
