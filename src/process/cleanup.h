// The exit path: every process ends through _exit_cleanup with a code from
// the table below. Clean-up state (the file being received, the child to
// wait for) is registered here by the units that own it.
#pragma once

#include "common.h"

enum exit_code {
    RERR_OK = 0,
    RERR_SYNTAX = 1,
    RERR_PROTOCOL = 2,
    RERR_FILESELECT = 3,
    RERR_UNSUPPORTED = 4,
    RERR_STARTCLIENT = 5,
    RERR_SOCKETIO = 10,
    RERR_FILEIO = 11,
    RERR_STREAMIO = 12,
    RERR_MESSAGEIO = 13,
    RERR_IPC = 14,
    RERR_CRASHED = 15,
    RERR_TERMINATED = 16,
    RERR_SIGNAL1 = 19,
    RERR_SIGNAL = 20,
    RERR_WAITCHILD = 21,
    RERR_MALLOC = 22,
    RERR_PARTIAL = 23,
    RERR_VANISHED = 24,
    RERR_DEL_LIMIT = 25,
    RERR_TIMEOUT = 30,
    RERR_CONTIMEOUT = 35,
    RERR_CMD_FAILED = 124,
    RERR_CMD_KILLED = 125,
    RERR_CMD_RUN = 126,
    RERR_CMD_NOTFOUND = 127,
};

// io_error bits.
constexpr int IOERR_GENERAL = 1;
constexpr int IOERR_VANISHED = 2;
constexpr int IOERR_DEL_LIMIT = 4;

const char *rerr_name(int code);

[[noreturn]] void _exit_cleanup(int code, const char *file, int line);
#define exit_cleanup(code) _exit_cleanup((code), __FILE__, __LINE__)

void close_all();

struct file_struct;
extern const char *cleanup_fname;
extern const char *cleanup_new_fname;
extern file_struct *cleanup_file;
extern int cleanup_fd_r, cleanup_fd_w;
extern int cleanup_got_literal;
extern pid_t cleanup_child_pid;
extern int io_error;

void cleanup_disable();
void cleanup_set(const char *fnametmp, const char *fname, file_struct *file, int fd_r, int fd_w);
void cleanup_set_pid(pid_t pid);
