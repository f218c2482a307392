// Whole-file checksums on worker threads. A job is a duplicate descriptor,
// the length that may be read so far and a checksum context; a worker takes
// the oldest job without one, reads it in order with pread and digests it,
// waiting when it has caught up with the writer. A data job instead carries
// its bytes in a buffer of its own; closed data jobs gather in the queue
// and wake a worker once a batch is there (the caller digests one that no
// worker has taken when it wants the result), and finished ones are kept
// for reuse with their buffers. Job state changes under the pool's one lock,
// but for the flag a worker sets when it is done with a data job; reading
// and digesting run outside it.
#include "delta/filesum.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include "delta/checksum.h"
#include "lib/workers.h"

constexpr size_t FILESUM_READ_SIZE = 1 << 20;
// Closed data jobs that wake a worker: waking a thread can cost the caller
// more than digesting a small file itself.
constexpr int FILESUM_BATCH_JOBS = 32;
constexpr size_t FILESUM_BATCH_BYTES = 256 << 10;
// Finished data jobs kept for reuse, and the biggest buffer kept with one.
constexpr size_t FILESUM_SPARE_JOBS = 64;
constexpr size_t FILESUM_SPARE_BUFFER = 256 << 10;

struct filesum_job {
    int fd;                       // -1 for a data job
    OFF_T avail;                  // bytes that may be read
    OFF_T length;                 // the checksum's length once closed, else -1
    bool claimed;                 // a worker has it
    std::atomic<bool> finished;   // the sum is there
    bool cancelled;               // nobody wants the result: the worker frees it (not a data job)
    int read_error;
    int sum_len;
    char *data;                   // a data job's bytes not digested yet
    size_t data_len, data_cap;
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
    int data_busy = 0;            // workers digesting a data job
    int unkicked_jobs = 0;        // closed data jobs queued since the last wake
    size_t unkicked_bytes = 0;
    std::atomic<int> waiters{0};  // threads waiting on `done`
    std::vector<filesum_job *> spare;  // finished data jobs to reuse (caller's thread only)
    char *buffers[FILESUM_WORKERS];  // each worker's read buffer
    filesum_pool *forked_from;       // a parent's pool, without its workers here
};

filesum_pool *pool;

void free_job(filesum_job *job)
{
    free(job->data);
    delete job;
}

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

void digest_data(filesum_job *job)
{
    file_sum_update(&job->ctx, job->data, (int32)job->data_len);
    job->sum_len = file_sum_end(&job->ctx, job->sum);
}

void worker_main(char *buf)
{
    std::unique_lock<std::mutex> held(pool->lock);
    while (true) {
        if (pool->queue.empty()) {
            pool->idle++;
            while (pool->queue.empty())
                pool->work.wait(held);
            pool->idle--;
        }
        filesum_job *job = pool->queue.front();
        pool->queue.pop_front();
        job->claimed = true;
        if (pool->queue.empty()) {
            pool->unkicked_jobs = 0;
            pool->unkicked_bytes = 0;
        }
        // A data job is ended without the lock: nobody frees it before it
        // is finished, and the lock is taken only to wake a waiter.
        if (job->fd < 0) {
            pool->data_busy++;
            held.unlock();
            digest_data(job);
            job->finished.store(true);
            held.lock();
            if (pool->waiters.load())
                pool->done.notify_all();
            pool->data_busy--;
            continue;
        }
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
        job->finished.store(true, std::memory_order_release);
        pool->done.notify_all();
    }
}

void *worker_thread(void *buf)
{
    worker_main((char *)buf);
    return nullptr;
}

// Workers block every signal, so that no handler (and no exit path) runs
// on them. False when no thread could be started.
bool start_worker_locked()
{
    char *buf = new char[FILESUM_READ_SIZE];
    if (!start_detached_thread(worker_thread, buf)) {
        delete[] buf;
        return false;
    }
    pool->buffers[pool->workers++] = buf;
    return true;
}

void wait_finished(std::unique_lock<std::mutex> &held, filesum_job *job)
{
    pool->waiters.fetch_add(1);
    while (!job->finished.load())
        pool->done.wait(held);
    pool->waiters.fetch_sub(1);
}

// Frees a job nobody refers to any more, or keeps a data job for reuse.
void retire(filesum_job *job)
{
    if (job->fd >= 0 || pool->spare.size() >= FILESUM_SPARE_JOBS) {
        free_job(job);
        return;
    }
    if (job->data_cap > FILESUM_SPARE_BUFFER) {
        free(job->data);
        job->data = nullptr;
        job->data_cap = 0;
    }
    pool->spare.push_back(job);
}

// Takes a data job out of the queue if no worker has it; true when taken.
// Called with the lock held.
bool unqueue_locked(filesum_job *job)
{
    if (job->claimed)
        return false;
    for (auto it = pool->queue.begin(); it != pool->queue.end(); ++it) {
        if (*it == job) {
            pool->queue.erase(it);
            break;
        }
    }
    job->claimed = true;
    return true;
}

// No more workers than processors (and never more than FILESUM_WORKERS):
// on a small machine more threads would only take turns.
int max_workers()
{
    int n = parallel_width();
    return n < FILESUM_WORKERS ? n : FILESUM_WORKERS;
}

// Gets a worker to the queued jobs: an idle one is woken, else one is
// started unless a worker is on data jobs already (it takes the rest when
// it is done). Called with the lock held.
void kick_locked()
{
    pool->unkicked_jobs = 0;
    pool->unkicked_bytes = 0;
    if (pool->queue.empty())
        return;
    if (pool->idle > 0)
        pool->work.notify_one();
    else if (pool->data_busy == 0 && pool->workers < max_workers())
        start_worker_locked();
}

// Set in a forked child, whose copy of the pool has no workers.
bool pool_inherited;

void note_fork_in_child() { pool_inherited = true; }

// A child forked after the workers started has none of them: it starts
// its own. A fork handler tells, so that no job asks for the process id.
void own_pool()
{
    if (pool && !pool_inherited)
        return;
    if (!pool)
        pthread_atfork(nullptr, nullptr, note_fork_in_child);
    auto *fresh = new filesum_pool;
    fresh->forked_from = pool;
    pool = fresh;
    pool_inherited = false;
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
    own_pool();
    std::lock_guard<std::mutex> held(pool->lock);
    if (pool->idle < (int)pool->queue.size() + 1 && pool->workers < max_workers() && !start_worker_locked()
        && pool->workers == 0) {
        // No worker to read it: the caller computes the sum itself.
        close(own);
        delete job;
        return nullptr;
    }
    pool->queue.push_back(job);
    pool->work.notify_all();
    return job;
}

filesum_job *filesum_start_data(int32 seed, OFF_T size_hint)
{
    own_pool();
    filesum_job *job = nullptr;
    if (!pool->spare.empty()) {
        job = pool->spare.back();
        pool->spare.pop_back();
    }
    if (!job)
        job = new filesum_job{};
    job->fd = -1;
    job->avail = 0;
    job->length = -1;
    job->claimed = false;
    job->finished.store(false, std::memory_order_relaxed);
    job->cancelled = false;
    job->read_error = 0;
    job->data_len = 0;
    size_t want = FILESUM_DATA_MAX;
    if (size_hint < (OFF_T)FILESUM_DATA_MAX)
        want = size_hint > 0 ? (size_t)size_hint : 0;
    if (job->data_cap < want) {
        job->data = realloc_array(job->data, char, want);
        job->data_cap = want;
    }
    file_sum_init(&job->ctx, seed);
    return job;
}

void filesum_feed(filesum_job *job, const char *data, size_t len)
{
    if (len == 0)
        return;
    size_t need = job->data_len + len;
    if (need > job->data_cap && need <= FILESUM_DATA_MAX) {
        size_t cap = job->data_cap * 2 > need ? job->data_cap * 2 : need;
        if (cap > FILESUM_DATA_MAX)
            cap = FILESUM_DATA_MAX;
        job->data = realloc_array(job->data, char, cap);
        job->data_cap = cap;
    }
    if (need > job->data_cap) {
        // More than was announced: digest here rather than buffer it all.
        file_sum_update(&job->ctx, job->data, (int32)job->data_len);
        job->data_len = 0;
        for (size_t at = 0; at < len; at += CHUNK_SIZE) {
            size_t n = len - at < (size_t)CHUNK_SIZE ? len - at : (size_t)CHUNK_SIZE;
            file_sum_update(&job->ctx, data + at, (int32)n);
        }
        return;
    }
    memcpy(job->data + job->data_len, data, len);
    job->data_len = need;
}

void filesum_kick()
{
    if (!pool || pool_inherited)
        return;
    std::lock_guard<std::mutex> held(pool->lock);
    if (pool->unkicked_jobs)
        kick_locked();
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
    if (job->fd < 0) {
        pool->queue.push_back(job);
        pool->unkicked_bytes += job->data_len;
        if (++pool->unkicked_jobs >= FILESUM_BATCH_JOBS || pool->unkicked_bytes >= FILESUM_BATCH_BYTES)
            kick_locked();
        return;
    }
    job->length = length;
    job->avail = length;
    pool->work.notify_all();
}

bool filesum_ready(filesum_job *job)
{
    return job->finished.load(std::memory_order_acquire);
}

int filesum_finish(filesum_job *job, char *sum, int *read_error)
{
    if (!job->finished.load()) {
        std::unique_lock<std::mutex> held(pool->lock);
        if (job->fd < 0 && unqueue_locked(job)) {
            // Rather than wait for a worker, the caller digests it.
            held.unlock();
            digest_data(job);
        } else {
            if (!job->claimed)
                kick_locked();
            wait_finished(held, job);
        }
    }
    memcpy(sum, job->sum, (size_t)job->sum_len);
    *read_error = job->read_error;
    int len = job->sum_len;
    retire(job);
    return len;
}

void filesum_cancel(filesum_job *job)
{
    std::unique_lock<std::mutex> held(pool->lock);
    if (job->fd < 0) {
        // A worker digesting it is soon done: wait rather than share it.
        if (!unqueue_locked(job))
            wait_finished(held, job);
        held.unlock();
        retire(job);
        return;
    }
    if (!job->claimed) {
        for (auto it = pool->queue.begin(); it != pool->queue.end(); ++it) {
            if (*it == job) {
                pool->queue.erase(it);
                break;
            }
        }
        held.unlock();
        close(job->fd);
        free_job(job);
        return;
    }
    if (job->finished.load()) {
        held.unlock();
        free_job(job);
        return;
    }
    job->cancelled = true;
    pool->work.notify_all();
}
