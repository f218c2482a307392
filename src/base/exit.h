// The exit path: every process ends through _exit_cleanup with a code from
// the table below. Clean-up state (the file being received, the child to
// wait for) is registered here by the units that own it; the steps that need
// units above the foundation run through hooks those units install.
//
// The promise to the receiver: a temporary file registered with cleanup_set
// never outlives a fatal exit. It is either removed or, with --partial and a
// keep-name registered, finished under that name (with modification time 0
// outside a partial directory, so the next run does not take it as complete).
// cleanup_disable must be called once the file is in place.
#pragma once

#include <sys/types.h>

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

struct rerr_name_entry {
    int code;
    const char *name;
};
// Every exit code with a text, ending with a null name.
extern const rerr_name_entry rerr_names[];

// The text of an exit code, or null when it has none.
const char *rerr_name(int code);

// Logs the outcome of the run: the byte counts for code 0 (log file only),
// else the error line naming the source position.
void log_exit(int code, const char *file, int line);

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
extern pid_t cleanup_pid;
extern int flush_ok_after_signal;
extern int io_error;

void cleanup_disable();
void cleanup_set(const char *fnametmp, const char *fname, file_struct *file, int fd_r, int fd_w);
void cleanup_set_pid(pid_t pid);

// The exit path's steps that need units above the foundation. The unit that
// owns the resource installs its hook when the program starts (before main
// runs); a step whose hook is not installed is skipped.
struct exit_hook_table {
    // Stage 1: the exit code of child `pid` if it has ended, else -1; with
    // `wait`, waits for it to end first (keeping our output moving).
    int (*ended_child_code)(pid_t pid, bool wait);
    // Stage 2: closes the registered descriptors and, with --partial, keeps
    // what was received; a file not kept stays registered for removal.
    void (*save_partial_file)();
    // Stage 3: sends all queued output.
    void (*flush_output)();
    // Stage 4: removes the registered temporary file (by its confined name;
    // without the hook, by a plain unlink).
    void (*remove_temp_file)(const char *fname);
    // Stage 4: removes the temporary files of received files still being
    // verified (the receiver's, beside the registered one).
    void (*remove_unverified_files)();
    // Stage 4: sends SIGUSR1 to every child of this process.
    void (*stop_children)();
    // Stage 4: the daemon's pid file name, or null or "" when there is none.
    const char *(*pid_file)();
    // Stage 6, for a failure the peer must learn of: opens the message
    // channel of a server that fails before its own start opened it, so that
    // the reason reaches the peer; installed only while that can happen.
    void (*open_peer_channel)();
    // Stage 6, for a failure the peer must learn of: tells it (when `send`)
    // and reads until it closes.
    void (*tell_peer)(int exit_code, int send);
};
extern exit_hook_table exit_hooks;
