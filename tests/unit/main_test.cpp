#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "io/compat.h"
#include "io/io.h"
#include "options/options.h"
#include "process/main.h"

namespace {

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
    memset(pid_stat_table, 0, sizeof pid_stat_table);
    pid_t pid = spawn([] { _exit(7); });
    // Let it finish without reaping it, then reap it the way the handler does.
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    remember_children(SIGCHLD);

    int status = 0;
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
    for (int i = 0; i < PID_STAT_SLOTS + 2; i++)
        pids.push_back(spawn([] { _exit(1); }));
    for (pid_t pid : pids) {
        siginfo_t info;
        ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    }
    remember_children(SIGCHLD);

    int kept = 0;
    for (const pid_status &slot : pid_stat_table)
        kept += slot.pid != 0;
    EXPECT_EQ(kept, PID_STAT_SLOTS);
    memset(pid_stat_table, 0, sizeof pid_stat_table);
}

// Role and protocol settings for one side of a statistics exchange, put
// back when the test ends.
class StatsExchange : public ::testing::Test {
protected:
    int fds[2];
    int saved_server = am_server, saved_sender = am_sender, saved_proto = protocol_version;

    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        memset(&stats, 0, sizeof stats);
    }
    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
        am_server = saved_server;
        am_sender = saved_sender;
        protocol_version = saved_proto;
        memset(&stats, 0, sizeof stats);
    }
};

TEST_F(StatsExchange, SendingServerFiguresReachTheClientCrosswise)
{
    for (int proto : {28, 29, 30, 31}) {
        SCOPED_TRACE(proto);
        protocol_version = proto;

        am_server = 1;
        am_sender = 1;
        stats.bytes_read = 1234;
        stats.bytes_written = 5000000000LL;
        stats.total_size = 777;
        stats.flist_build_ms = 42;
        stats.flist_xfer_ms = 7;
        handle_stats(fds[1]);

        am_server = 0;
        am_sender = 0;
        memset(&stats, 0, sizeof stats);
        handle_stats(fds[0]);

        // What the server read is what this side wrote.
        EXPECT_EQ(total_written, 1234);
        EXPECT_EQ(total_read, 5000000000LL);
        EXPECT_EQ(stats.total_size, 777);
        EXPECT_EQ(stats.flist_build_ms, proto >= 29 ? 42 : 0);
        EXPECT_EQ(stats.flist_xfer_ms, proto >= 29 ? 7 : 0);
    }
}

TEST_F(StatsExchange, ReceivingServerSendsNothing)
{
    am_server = 1;
    am_sender = 0;
    stats.bytes_read = 99;
    handle_stats(fds[1]);
    char c;
    EXPECT_EQ(recv(fds[0], &c, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(total_read, 99);
}

TEST_F(StatsExchange, DeletionCountsTravelAsRegularFilesPlusTheOtherKinds)
{
    protocol_version = 31;
    const int32 sent[5] = {10, 2, 3, 1, 0};
    memcpy(stats.deleted_counts, sent, sizeof sent);
    write_del_stats(fds[1]);
    memset(&stats, 0, sizeof stats);

    EXPECT_EQ(read_ndx(fds[0]), NDX_DEL_STATS);
    read_del_stats(fds[0]);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(stats.deleted_counts[i], sent[i]) << i;
}

TEST_F(StatsExchange, NegativeOrOverflowingDeletionCountsAreRefused)
{
    protocol_version = 31;
    const int32 bad[][5] = {
        {1, -1, 0, 0, 0},
        {0x7fffffff, 0x7fffffff, 0, 0, 0},
    };
    for (const auto &counts : bad) {
        for (int32 c : counts)
            write_varint(fds[1], c);
        EXPECT_EXIT(read_del_stats(fds[0]), ::testing::ExitedWithCode(2), "Invalid deletion count");
        // Drain what the dying child did not read.
        char buf[64];
        while (recv(fds[0], buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
}

} // namespace
