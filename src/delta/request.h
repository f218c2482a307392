// The index stream between the generator, the sender and the receiver.
#pragma once

#include "common.h"

struct file_struct;

// Reads the next request: an index with its item flags, basis type and extra
// name. Control indexes (file-list ends, deletion statistics, incremental
// lists) are handled here. Returns a file index (>= 0) or -1 (end of phase).
int32 read_ndx_and_attrs(int f_in, int f_out, int *iflag_ptr, uchar *type_ptr, char *buf,
                         int *len_ptr);

// Counts an item the generator created, by type, for the statistics.
void count_created(file_struct *file);

// The deletion counts of the statistics, after NDX_DEL_STATS in the index
// stream: the total minus the typed counts, then directories, symlinks,
// devices and specials, each a varint.
void write_del_stats(int f);
void read_del_stats(int f);
