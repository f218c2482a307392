// The exit path: the one way every process ends.
#include "process/cleanup.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "log/log.h"

const char *cleanup_fname;
const char *cleanup_new_fname;
file_struct *cleanup_file;
int cleanup_fd_r = -1, cleanup_fd_w = -1;
int cleanup_got_literal;
pid_t cleanup_child_pid = -1;
int io_error;

void _exit_cleanup(int code, const char *file, int line)
{
    (void)file;
    (void)line;
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}
