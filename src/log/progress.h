// The client's progress line: bytes done, percentage, rate and time left for
// the file being transferred (or for the whole transfer with progress2),
// rewritten in place about once a second and completed when the file ends.
#pragma once

#include <sys/time.h>

#include "common.h"

struct file_struct;

// Called as a file's data moves; prints at most once a second.
void show_progress(OFF_T offset, OFF_T size);
// Called when a file is complete: prints its final line.
void end_progress(OFF_T size);
// Called when a file starts (null: past the end of the current list).
void set_current_file_index(file_struct *file, int ndx);
// Every file of the run has been checked (the last incremental list is gone).
void set_all_files_checked();

// Milliseconds from `earlier` to `later`.
int64 msdiff(const struct timeval *earlier, const struct timeval *later);
