// A small pool of worker threads for data-parallel passes over file data:
// run_parallel() hands tasks 0..n-1 to the workers and the calling thread
// and returns once every task is done. Self-contained; the tasks must only
// compute (no logging, no peer I/O, no exit path), since they run on
// threads the rest of the program knows nothing of.
#pragma once

// One task of a parallel pass: `ctx` is the caller's record, `task` the
// task's number, `slot` the running thread's number below parallel_width()
// (the caller's is 0), for scratch space of its own.
typedef void (*parallel_fn)(void *ctx, int task, int slot);

// The number of threads a pass may use, the caller's included; 1 means the
// tasks run one after another on the caller's thread.
int parallel_width();

// Caps the width (at least 1); 0 restores the default, one thread per
// processor up to PARALLEL_MAX_WIDTH.
void set_parallel_width(int width);

constexpr int PARALLEL_MAX_WIDTH = 8;

// The workers are started on the first call in a process (so a forked
// child starts its own), stay blocked between calls and are left so when
// the process exits. Calls come from one thread at a time.
void run_parallel(int ntasks, parallel_fn fn, void *ctx);

// The same pass in two halves, so that the caller can go on with other work
// meanwhile: begin hands the tasks to the workers (or, with no worker, runs
// them all at once), end takes part in what is left and returns when every
// task is done. One pass is open at a time; run_parallel() may not be
// called while one is.
void run_parallel_begin(int ntasks, parallel_fn fn, void *ctx);
void run_parallel_end();

// Starts a detached thread running fn(arg) with every signal blocked, so
// that signals (and the clean-up their handlers run) stay on the program's
// own thread. False when no thread could be started.
bool start_detached_thread(void *(*fn)(void *), void *arg);
