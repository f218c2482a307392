// Whole-file checksums on worker threads. A job is a duplicate descriptor,
// the length that may be read so far and a checksum context; a worker takes
// the oldest job without one, reads it in order with pread and digests it,
// waiting when it has caught up with the writer. All job state changes under
// the pool's one lock; reading and digesting run outside it.
#include "delta/filesum.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "delta/checksum.h"

constexpr size_t FILESUM_READ_SIZE = 1 << 20;

struct filesum_job {
    int fd;
    OFF_T avail;       // bytes that may be read
    OFF_T length;      // the checksum's length once closed, else -1
    bool claimed;      // a worker has it
    bool finished;     // the sum is there
    bool cancelled;    // nobody wants the result: the worker frees it
    int read_error;
    int sum_len;
    file_sum_ctx ctx;
    char sum[MAX_DIGEST_LEN];
};

namespace {

// Never destroyed: the workers may still wait on it when the process exits.
struct filesum_pool {
    std::mutex lock;
    std::condition_variable work;  // a job was queued, extended, closed or cancelled
    std::condition_variable done;  // a job finished
    std::deque<filesum_job *> queue;
    int workers = 0;
    int idle = 0;
    char *buffers[FILESUM_WORKERS];  // each worker's read buffer
    pid_t owner;                     // the process the workers run in
    filesum_pool *forked_from;       // a parent's pool, without its workers here
};

filesum_pool *pool;

// Reads and digests the next piece of `job`; false once the job needs no
// more work. Called and returns with the lock held.
bool digest_step(std::unique_lock<std::mutex> &held, filesum_job *job, OFF_T &pos, char *buf)
{
    while (!job->cancelled && pos >= job->avail && job->length < 0)
        pool->work.wait(held);
    if (job->cancelled)
        return false;
    OFF_T end = job->length >= 0 ? job->length : job->avail;
    if (pos >= end)
        return false;
    size_t want = end - pos < (OFF_T)FILESUM_READ_SIZE ? (size_t)(end - pos) : FILESUM_READ_SIZE;
    held.unlock();
    size_t got = 0;
    while (got < want && !job->read_error) {
        ssize_t n = pread(job->fd, buf + got, want - got, pos + (OFF_T)got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            job->read_error = n == 0 ? ENODATA : errno;
        else
            got += (size_t)n;
    }
    // What cannot be read counts as zeros, as on the data path.
    if (got < want)
        memset(buf + got, 0, want - got);
    file_sum_update(&job->ctx, buf, (int32)want);
    pos += (OFF_T)want;
    held.lock();
    return true;
}

void worker_main(char *buf)
{
    std::unique_lock<std::mutex> held(pool->lock);
    while (true) {
        pool->idle++;
        while (pool->queue.empty())
            pool->work.wait(held);
        pool->idle--;
        filesum_job *job = pool->queue.front();
        pool->queue.pop_front();
        job->claimed = true;
        OFF_T pos = 0;
        while (digest_step(held, job, pos, buf)) {
        }
        bool dropped = job->cancelled;
        held.unlock();
        close(job->fd);
        if (!dropped)
            job->sum_len = file_sum_end(&job->ctx, job->sum);
        held.lock();
        // A job cancelled while it was being ended is freed here too.
        if (dropped || job->cancelled) {
            delete job;
            continue;
        }
        job->finished = true;
        pool->done.notify_all();
    }
}

} // namespace

filesum_job *filesum_start(int fd, OFF_T avail, int32 seed)
{
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return nullptr;
    auto *job = new filesum_job{};
    job->fd = own;
    job->avail = avail;
    job->length = -1;
    file_sum_init(&job->ctx, seed);
    // A child forked after the workers started has none of them: it
    // starts its own.
    if (!pool || pool->owner != getpid()) {
        auto *fresh = new filesum_pool;
        fresh->owner = getpid();
        fresh->forked_from = pool;
        pool = fresh;
    }
    std::lock_guard<std::mutex> held(pool->lock);
    pool->queue.push_back(job);
    if (pool->idle < (int)pool->queue.size() && pool->workers < FILESUM_WORKERS) {
        char *buf = new char[FILESUM_READ_SIZE];
        pool->buffers[pool->workers++] = buf;
        std::thread(worker_main, buf).detach();
    }
    pool->work.notify_all();
    return job;
}

void filesum_extend(filesum_job *job, OFF_T avail)
{
    std::lock_guard<std::mutex> held(pool->lock);
    if (avail > job->avail) {
        job->avail = avail;
        pool->work.notify_all();
    }
}

void filesum_close(filesum_job *job, OFF_T length)
{
    std::lock_guard<std::mutex> held(pool->lock);
    job->length = length;
    job->avail = length;
    pool->work.notify_all();
}

bool filesum_ready(filesum_job *job)
{
    std::lock_guard<std::mutex> held(pool->lock);
    return job->finished;
}

int filesum_finish(filesum_job *job, char *sum, int *read_error)
{
    std::unique_lock<std::mutex> held(pool->lock);
    while (!job->finished)
        pool->done.wait(held);
    held.unlock();
    memcpy(sum, job->sum, (size_t)job->sum_len);
    *read_error = job->read_error;
    int len = job->sum_len;
    delete job;
    return len;
}

void filesum_cancel(filesum_job *job)
{
    std::unique_lock<std::mutex> held(pool->lock);
    if (!job->claimed) {
        for (auto it = pool->queue.begin(); it != pool->queue.end(); ++it) {
            if (*it == job) {
                pool->queue.erase(it);
                break;
            }
        }
        held.unlock();
        close(job->fd);
        delete job;
        return;
    }
    if (job->finished) {
        held.unlock();
        delete job;
        return;
    }
    job->cancelled = true;
    pool->work.notify_all();
}
