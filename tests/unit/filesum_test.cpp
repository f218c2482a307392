// The worker checksums must equal the data path's checksum of the same
// bytes, whether the file is there from the start or written while the
// worker reads, and must report a file shorter than its length.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "delta/checksum.h"
#include "delta/filesum.h"
#include "support/settings_guard.h"

namespace {

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = (char)(seed >> 16);
    }
    return s;
}

int temp_file()
{
    char name[] = "/tmp/filesum-test-XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    return fd;
}

std::string inline_sum(const std::string &data, int32 seed)
{
    char sum[MAX_DIGEST_LEN];
    sum_init(seed);
    sum_update(data.data(), (int32)data.size());
    int len = sum_end(sum);
    return std::string(sum, (size_t)len);
}

} // namespace

// Lengths around the workers' read size, both checksums (MD5 from protocol
// 30, MD4 with the seed before it), and the file written whole or in steps.
TEST(Filesum, WorkerSumEqualsTheDataPathSum)
{
    settings_guard guard;
    struct {
        size_t len;
        int protocol;
        size_t step;  // 0: all there at the start
    } cases[] = {
        {0, 31, 0},           {1, 31, 0},           {(1 << 20) - 1, 31, 0},
        {(1 << 20) + 7, 31, 0}, {3 << 20, 31, 100000}, {(2 << 20) + 63, 29, 0},
        {(2 << 20) + 65, 29, 333333},
    };
    for (const auto &c : cases) {
        session.protocol_version = c.protocol;
        std::string data = pattern(c.len, (unsigned)c.len);
        int fd = temp_file();
        ASSERT_GE(fd, 0);
        filesum_job *job;
        if (!c.step) {
            ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
            job = filesum_start(fd, (OFF_T)c.len, 77);
        } else {
            job = filesum_start(fd, 0, 77);
            for (size_t at = 0; at < c.len; at += c.step) {
                size_t n = c.len - at < c.step ? c.len - at : c.step;
                ASSERT_EQ(write(fd, data.data() + at, n), (ssize_t)n);
                filesum_extend(job, (OFF_T)(at + n));
            }
        }
        ASSERT_NE(job, nullptr);
        filesum_close(job, (OFF_T)c.len);
        char sum[MAX_DIGEST_LEN];
        int read_error = -1;
        int len = filesum_finish(job, sum, &read_error);
        close(fd);
        EXPECT_EQ(read_error, 0) << c.len;
        EXPECT_EQ(std::string(sum, (size_t)len), inline_sum(data, 77)) << c.len << " " << c.protocol;
    }
}

TEST(Filesum, ShortFileIsAReadError)
{
    int fd = temp_file();
    ASSERT_GE(fd, 0);
    std::string data = pattern(5000, 1);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    filesum_job *job = filesum_start(fd, 0, 0);
    ASSERT_NE(job, nullptr);
    filesum_close(job, 8000);
    char sum[MAX_DIGEST_LEN];
    int read_error = 0;
    filesum_finish(job, sum, &read_error);
    close(fd);
    EXPECT_EQ(read_error, ENODATA);
}

// Jobs dropped queued, running or finished leave the workers serving the
// next ones.
TEST(Filesum, CancelledJobsLeaveTheWorkersFree)
{
    int fd = temp_file();
    ASSERT_GE(fd, 0);
    std::string data = pattern(4 << 20, 2);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    for (int round = 0; round < 3; round++) {
        filesum_job *jobs[2 * FILESUM_WORKERS];
        for (auto &j : jobs)
            j = filesum_start(fd, (OFF_T)data.size(), 0);
        for (int k = 0; k < 2 * FILESUM_WORKERS; k++) {
            if (k % 2)
                filesum_close(jobs[k], (OFF_T)data.size());
            filesum_cancel(jobs[k]);
        }
    }
    filesum_job *job = filesum_start(fd, (OFF_T)data.size(), 0);
    filesum_close(job, (OFF_T)data.size());
    char sum[MAX_DIGEST_LEN];
    int read_error = -1;
    int len = filesum_finish(job, sum, &read_error);
    close(fd);
    EXPECT_EQ(read_error, 0);
    EXPECT_EQ(std::string(sum, (size_t)len), inline_sum(data, 0));
}

// Data jobs: the bytes are fed in pieces, the announced size may be short
// or long, and past FILESUM_DATA_MAX the job digests on the caller's thread;
// the sum must still be the data path's.
TEST(Filesum, DataJobSumEqualsTheDataPathSum)
{
    settings_guard guard;
    struct {
        size_t len;
        OFF_T hint;
        size_t piece;
        int protocol;
    } cases[] = {
        {0, 0, 1, 31},
        {1, 1, 1, 31},
        {63, 63, 7, 29},
        {65, 65, 64, 29},
        {16384, 16384, 16384, 31},
        {16385, 100, 4000, 31},                              // grows past the hint
        {5000, 1 << 30, 1000, 31},                           // hint beyond the cap
        {FILESUM_DATA_MAX, (OFF_T)FILESUM_DATA_MAX, 32768, 31},
        {FILESUM_DATA_MAX + 70000, 1000, 32768, 31},         // digested here from the cap on
        {FILESUM_DATA_MAX + 33, (OFF_T)FILESUM_DATA_MAX, 32768, 29},
    };
    for (const auto &c : cases) {
        session.protocol_version = c.protocol;
        std::string data = pattern(c.len, (unsigned)c.len + 5);
        filesum_job *job = filesum_start_data(91, c.hint);
        for (size_t at = 0; at < c.len; at += c.piece)
            filesum_feed(job, data.data() + at, c.len - at < c.piece ? c.len - at : c.piece);
        filesum_close(job, (OFF_T)c.len);
        char sum[MAX_DIGEST_LEN];
        int read_error = -1;
        int len = filesum_finish(job, sum, &read_error);
        EXPECT_EQ(read_error, 0) << c.len;
        EXPECT_EQ(std::string(sum, (size_t)len), inline_sum(data, 91)) << c.len << " " << c.protocol;
    }
}

// Fewer closed data jobs than make a batch still finish when their results
// are waited for, in any order; a reused job starts from nothing; dropped
// jobs, queued or not, leave the rest to finish.
TEST(Filesum, QueuedDataJobsFinishWhenWaitedFor)
{
    for (int round = 0; round < 3; round++) {
        constexpr int JOBS = 5;
        filesum_job *jobs[JOBS];
        std::string data[JOBS];
        for (int k = 0; k < JOBS; k++) {
            data[k] = pattern(1000 + 300 * k, (unsigned)(k + 10 * round));
            jobs[k] = filesum_start_data(0, (OFF_T)data[k].size());
            filesum_feed(jobs[k], data[k].data(), data[k].size());
            if (k != 1)
                filesum_close(jobs[k], (OFF_T)data[k].size());
        }
        filesum_cancel(jobs[1]);
        filesum_cancel(jobs[3]);
        for (int k : {4, 0, 2}) {
            char sum[MAX_DIGEST_LEN];
            int read_error = -1;
            int len = filesum_finish(jobs[k], sum, &read_error);
            EXPECT_EQ(read_error, 0);
            EXPECT_EQ(std::string(sum, (size_t)len), inline_sum(data[k], 0)) << round << " " << k;
        }
    }
}

// Many jobs in flight, finished in order with only a readiness check
// between them, as the receiver does; and a forked child gets workers of
// its own.
TEST(Filesum, DataJobsInFlightAndInAForkedChild)
{
    auto run_jobs = [](int count) {
        std::vector<filesum_job *> jobs;
        std::vector<std::string> data;
        size_t done = 0;
        int bad = 0;
        auto finish_one = [&]() {
            char sum[MAX_DIGEST_LEN];
            int read_error = -1;
            int len = filesum_finish(jobs[done], sum, &read_error);
            bad += read_error != 0 || std::string(sum, (size_t)len) != inline_sum(data[done], 3);
            done++;
        };
        for (int k = 0; k < count; k++) {
            data.push_back(pattern((size_t)(k * 997) % 20000, (unsigned)k));
            jobs.push_back(filesum_start_data(3, (OFF_T)data.back().size()));
            filesum_feed(jobs.back(), data.back().data(), data.back().size());
            filesum_close(jobs.back(), (OFF_T)data.back().size());
            while (done < jobs.size() && (filesum_ready(jobs[done]) || jobs.size() - done > 40))
                finish_one();
        }
        filesum_kick();
        while (done < jobs.size())
            finish_one();
        return bad;
    };
    EXPECT_EQ(run_jobs(500), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(run_jobs(200) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
