// The worker checksums must equal the data path's checksum of the same
// bytes, whether the file is there from the start or written while the
// worker reads, and must report a file shorter than its length.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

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
