// The sender's block matcher: rolls the weak checksum over the new file,
// confirms candidates with the strong checksum, and turns the file into a
// token stream followed by the whole-file checksum. Owns the hash table and
// the match counters; the token encoding lives in token.cpp.
#pragma once

#include "common.h"

struct map_struct;
struct sum_struct;

// Set per file by the sender: the receiver writes into its basis file, so a
// block may be used only while the receiver has not overwritten it.
extern int updating_basis_file;

// Non-zero (the default): search with vector instructions where the
// processor has them. Cleared to run the portable search instead, which
// must find the same matches.
extern int vector_search;

struct filesum_job;

// Files from this size on have their whole-file checksum computed by a
// worker (filesum.h) reading the file alongside the search.
constexpr OFF_T SENDER_SUM_MIN_SIZE = 1 << 20;

// Sends the tokens and the whole-file checksum of the file in `buf`.
// `started`, when not null, is a worker already computing the checksum of
// the same `len` bytes; match_sums takes it over.
void match_sums(int f, sum_struct *s, map_struct *buf, OFF_T len, filesum_job *started = nullptr);
void match_report();
