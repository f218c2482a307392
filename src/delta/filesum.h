// Whole-file checksums computed on worker threads, each by reading its file
// back through a descriptor of its own, or over bytes the caller copies into
// the job, so that the data path never waits for a digest and several files
// are digested at once. Owns the workers and their jobs; the callers decide
// what a result means. The workers touch nothing but their jobs (no
// messages, no exit path, no I/O engine, no signals): every result is
// collected on the thread that started the job. The workers start with the
// first job, in the process that uses them, and are left to end with the
// process.
#pragma once

#include "common.h"

struct filesum_job;

// Jobs alive at once that each can have a worker to itself.
constexpr int FILESUM_WORKERS = 8;

// Starts the checksum of the file open on `fd` (the job reads a duplicate
// with pread, so the caller's descriptor and offset are not touched), with
// the data path's checksum and `seed`. The first `avail` bytes may be read
// now; null when no duplicate could be made (the caller computes the sum
// itself then).
filesum_job *filesum_start(int fd, OFF_T avail, int32 seed);

// More of the file may be read: its first `avail` bytes are written.
void filesum_extend(filesum_job *job, OFF_T avail);

// The checksum covers exactly the first `length` bytes (a data job's, the
// bytes fed).
void filesum_close(filesum_job *job, OFF_T length);

// Starts the checksum of bytes handed over with filesum_feed (a small file
// whose data the caller has in memory anyway); `size_hint` is the expected
// length. Once closed, the job waits in the queue until a batch is full,
// filesum_kick hands it to a worker or a worker finishing other jobs takes
// it: a worker is woken once for many small files, not for each. Its result
// is wanted before a worker took it: filesum_finish digests it on the spot.
// Data jobs are started, finished and cancelled on one thread.
filesum_job *filesum_start_data(int32 seed, OFF_T size_hint);

// Appends `len` bytes to a data job that is not closed yet. Beyond
// FILESUM_DATA_MAX buffered bytes the job is digested on the calling thread.
void filesum_feed(filesum_job *job, const char *data, size_t len);
constexpr size_t FILESUM_DATA_MAX = 1 << 20;

// Hands the closed data jobs waiting in the queue to the workers.
void filesum_kick();

// Whether the result of a closed job is there (filesum_finish would not wait).
bool filesum_ready(filesum_job *job);

// Waits for the result of a closed job and frees the job. Returns the
// checksum's length, the sum in `sum`; `read_error` gets the first errno of
// a failed read (ENODATA for a file shorter than its length), else 0.
int filesum_finish(filesum_job *job, char *sum, int *read_error);

// Drops a job whose result is not wanted (closed or not).
void filesum_cancel(filesum_job *job);
