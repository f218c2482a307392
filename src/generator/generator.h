// The generator: the receiving side's walk over the file lists, deciding per
// entry what the destination needs, and stepping through the end-of-list
// phases with the sender and the receiver.
#pragma once

#include "common.h"

struct file_struct;

void generate_files(int f_out, const char *local_name);
void recv_generator(char *fname, file_struct *file, int ndx, int itemizing, int code, int f_out);
void check_for_finished_files(int itemizing, int code, int take_redos);
// One --list-only line for an entry.
void list_file_entry(file_struct *f);

extern int dir_tweaking;
