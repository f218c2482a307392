// The worker pool behind run_parallel(). Tasks are claimed one at a time
// under the pool's lock: they are coarse (hundreds of kilobytes of data
// each), so the lock costs nothing next to them and keeps the claims of one
// pass from mixing with those of the next.
#include "lib/workers.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace {

struct worker_pool;
struct worker_start {
    worker_pool *pool;
    int slot;
};

struct worker_pool {
    std::mutex lock;
    std::condition_variable work;     // a pass has tasks to claim
    std::condition_variable finished; // the last task of a pass is done
    parallel_fn fn = nullptr;
    void *ctx = nullptr;
    int ntasks = 0;
    int next = 0;   // first unclaimed task
    int done = 0;   // tasks finished
    int width = 1;  // threads of the pass: workers numbered from here up sit it out
    int workers = 0;
    worker_start starts[PARALLEL_MAX_WIDTH];
};

// Never destroyed: the workers may still be blocked on it when the process
// exits. A forked child inherits the pointer but not the threads, hence the
// owner's process id.
worker_pool *pool;
pid_t pool_owner;
int width_cap;

// Asked once: the count comes from a file under /sys.
int default_width()
{
    static const int width = [] {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n < 1)
            n = 1;
        return n > PARALLEL_MAX_WIDTH ? PARALLEL_MAX_WIDTH : (int)n;
    }();
    return width;
}

// Runs tasks of the current pass until none is left unclaimed; called and
// left with the lock held.
void claim_tasks(worker_pool *p, int slot, std::unique_lock<std::mutex> &held)
{
    while (p->next < p->ntasks) {
        int task = p->next++;
        parallel_fn fn = p->fn;
        void *ctx = p->ctx;
        held.unlock();
        fn(ctx, task, slot);
        held.lock();
        if (++p->done == p->ntasks)
            p->finished.notify_all();
    }
}

void *worker_main(void *arg)
{
    const worker_start start = *(const worker_start *)arg;
    worker_pool *p = start.pool;
    std::unique_lock<std::mutex> held(p->lock);
    for (;;) {
        p->work.wait(held, [p, &start] { return p->next < p->ntasks && start.slot < p->width; });
        claim_tasks(p, start.slot, held);
    }
    return nullptr;
}

bool start_worker(worker_pool *p, int slot)
{
    p->starts[slot] = {p, slot};
    return start_detached_thread(worker_main, &p->starts[slot]);
}

} // namespace

bool start_detached_thread(void *(*fn)(void *), void *arg)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    bool ok = pthread_create(&t, &attr, fn, arg) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

int parallel_width()
{
    int w = default_width();
    return width_cap > 0 && width_cap < w ? width_cap : w;
}

void set_parallel_width(int width)
{
    width_cap = width < 0 ? 0 : width;
}

void run_parallel_begin(int ntasks, parallel_fn fn, void *ctx)
{
    int width = parallel_width();
    if (!pool || pool_owner != getpid()) {
        pool = new worker_pool;
        pool_owner = getpid();
    }
    worker_pool *p = pool;
    std::unique_lock<std::mutex> held(p->lock);
    // More workers as wider passes first need them; they are never retired.
    int want = (ntasks < width ? ntasks : width) - 1;
    while (p->workers < want && start_worker(p, p->workers + 1))
        p->workers++;
    p->fn = fn;
    p->ctx = ctx;
    p->ntasks = ntasks;
    p->next = 0;
    p->done = 0;
    p->width = width;
    // Without any worker the caller runs every task itself, now.
    if (width <= 1 || !p->workers) {
        claim_tasks(p, 0, held);
        return;
    }
    p->work.notify_all();
}

void run_parallel_end()
{
    worker_pool *p = pool;
    std::unique_lock<std::mutex> held(p->lock);
    claim_tasks(p, 0, held);
    p->finished.wait(held, [p] { return p->done == p->ntasks; });
    p->ntasks = 0;
    p->next = 0;
}

void run_parallel(int ntasks, parallel_fn fn, void *ctx)
{
    if (parallel_width() <= 1 || ntasks <= 1) {
        for (int t = 0; t < ntasks; t++)
            fn(ctx, t, 0);
        return;
    }
    run_parallel_begin(ntasks, fn, ctx);
    run_parallel_end();
}
