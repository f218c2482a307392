// The receiver: the child process of the receiving side that rebuilds each
// file from the basis file and the sender's token stream, verifies it and
// puts it into place. Reports outcomes to the generator as messages.
#pragma once

#include "common.h"
#include "delta/checksum.h"

struct file_struct;

// Main loop; `local_name` is the single destination name given for the
// whole transfer, or null. Starts with the received list current (a run
// without one ends before the receiver starts); under incremental
// recursion the end indexes free the lists, the last one leaving none.
// Returns 0.
int recv_files(int f_in, int f_out, char *local_name);

// Builds the temporary name for `fname` in `fnametmp` (PATHBUF_LEN bytes):
// ".NAME.XXXXXX" beside the destination (or in --temp-dir). With `make_unique`
// the suffix is a number that names no existing file. Returns 1 on success,
// 0 when no such name can be made (reported when too long).
int get_tmpname(char *fnametmp, const char *fname, bool make_unique);

// Creates the temporary file for `fname`, owner-only permissions. Returns
// the descriptor or -1 (reported).
int open_tmpfile(char *fnametmp, const char *fname, file_struct *file);

// Reads one file's signature header, tokens and checksum, writing the new
// contents to `fd` (or nowhere when fd is -1). Returns 1 when the checksum
// matched or nothing was written, 0 on a mismatch.
//
// With `later`, the checksum is left to a worker (a big file's reads the
// output back, a smaller file's digests a copy of the data received):
// receive_data keeps the job and the sender's sum there and returns 1,
// and the caller compares the two once the worker is done. later->job is
// null when the sum was compared here (the result is then the usual one).
struct filesum_job;
struct later_sum {
    filesum_job *job;
    char sender_sum[MAX_DIGEST_LEN];
};
int receive_data(int f_in, char *fname_r, int fd_r, OFF_T size_r, const char *fname, int fd,
                 OFF_T total_size, later_sum *later = nullptr);

// Reads and drops one file's data, keeping the stream in step.
void discard_receive_data(int f_in, OFF_T length);

// Renames the files that --delay-updates left in the partial directory.
void handle_delayed_updates(char *local_name);
