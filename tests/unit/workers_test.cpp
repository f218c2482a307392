// The worker pool: every task of a pass runs exactly once, on a thread
// numbered below the width, whether the pass runs at once or in two halves,
// and a forked child gets workers of its own (its parent's are not there).
#include <gtest/gtest.h>

#include <atomic>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/workers.h"

#if defined(__SANITIZE_ADDRESS__)
#define TOVEL_FORKED_THREADS_LAG 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVEL_FORKED_THREADS_LAG 1
#endif
#endif
#ifndef TOVEL_FORKED_THREADS_LAG
#define TOVEL_FORKED_THREADS_LAG 0
#endif

namespace {

struct tally {
    std::vector<std::atomic<int>> runs;
    std::atomic<int> bad_slots{0};
    std::atomic<int> on_workers{0};
    int width = 1;
    bool slow = false;
    explicit tally(int n) : runs((size_t)n) {}
};

void count_task(void *ctx, int task, int slot)
{
    auto *t = (tally *)ctx;
    t->runs[(size_t)task]++;
    if (slot < 0 || slot >= t->width)
        t->bad_slots++;
    t->on_workers += slot != 0;
    if (t->slow)
        usleep(1000);
}

// Runs a pass of `ntasks` (at once or begun and ended) and returns true when
// every task ran once on a valid slot and, for a slow pass, some of them on
// the workers.
bool pass_ok(int ntasks, bool halves, bool slow = false)
{
    tally t(ntasks);
    t.width = parallel_width();
    t.slow = slow;
    if (halves) {
        run_parallel_begin(ntasks, count_task, &t);
        run_parallel_end();
    } else {
        run_parallel(ntasks, count_task, &t);
    }
    for (auto &r : t.runs) {
        if (r != 1)
            return false;
    }
    return t.bad_slots == 0 && (!slow || t.on_workers > 0);
}

} // namespace

TEST(WorkerPool, EveryTaskRunsOnceAtEveryWidth)
{
    for (int width : {1, 2, 3, PARALLEL_MAX_WIDTH}) {
        set_parallel_width(width);
        for (int ntasks : {0, 1, 2, 7, 100, 1000}) {
            for (bool halves : {false, true})
                EXPECT_TRUE(pass_ok(ntasks, halves)) << "width " << width << " tasks " << ntasks
                                                     << (halves ? " in halves" : "");
        }
    }
    set_parallel_width(0);
}

TEST(WorkerPool, ForkedChildStartsItsOwnWorkers)
{
    set_parallel_width(4);
    ASSERT_TRUE(pass_ok(50, false));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a child waiting on its parent's workers would hang
        // Under AddressSanitizer the threads a forked child starts may not
        // run until its pass is over (the sanitizer's own locks were taken
        // across the fork); the tasks still run once each, on the caller.
        _exit(pass_ok(200, false, !TOVEL_FORKED_THREADS_LAG) && pass_ok(50, true) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(pass_ok(50, true));
    set_parallel_width(0);
}
