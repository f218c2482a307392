#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
    for (int i = 0; i < MAXCHILDPROCS + 2; i++)
        pids.push_back(spawn([] { _exit(1); }));
    for (pid_t pid : pids) {
        siginfo_t info;
        ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    }
    remember_children(SIGCHLD);

    int kept = 0;
    for (const pid_status &slot : pid_stat_table)
        kept += slot.pid != 0;
    EXPECT_EQ(kept, MAXCHILDPROCS);
    memset(pid_stat_table, 0, sizeof pid_stat_table);
}

} // namespace
