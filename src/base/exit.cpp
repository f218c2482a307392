// The exit path: the one way every process ends. Owns the exit-code table,
// the clean-up state and the order of the stages; the units that create
// temporary files, children and the pid file register them here, and the
// steps that need them run through the installed hooks.
#include "base/exit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "base/numbers.h"
#include "base/role.h"
#include "log/log.h"
#include "base/settings.h"

static const char TOVEL_VERSION[] = "3.1.0";

const rerr_name_entry rerr_names[] = {
    {RERR_SYNTAX, "syntax or usage error"},
    {RERR_PROTOCOL, "protocol incompatibility"},
    {RERR_FILESELECT, "errors selecting input/output files, dirs"},
    {RERR_UNSUPPORTED, "requested action not supported"},
    {RERR_STARTCLIENT, "error starting client-server protocol"},
    {RERR_SOCKETIO, "error in socket IO"},
    {RERR_FILEIO, "error in file IO"},
    {RERR_STREAMIO, "error in tovel protocol data stream"},
    {RERR_MESSAGEIO, "errors with program diagnostics"},
    {RERR_IPC, "error in IPC code"},
    {RERR_CRASHED, "sibling process crashed"},
    {RERR_TERMINATED, "sibling process terminated abnormally"},
    {RERR_SIGNAL1, "received SIGUSR1"},
    {RERR_SIGNAL, "received SIGINT, SIGTERM, or SIGHUP"},
    {RERR_WAITCHILD, "waitpid() failed"},
    {RERR_MALLOC, "error allocating core memory buffers"},
    {RERR_PARTIAL, "some files/attrs were not transferred (see previous errors)"},
    {RERR_VANISHED, "some files vanished before they could be transferred"},
    {RERR_DEL_LIMIT, "the --max-delete limit stopped deletions"},
    {RERR_TIMEOUT, "timeout in data send/receive"},
    {RERR_CONTIMEOUT, "timeout waiting for daemon connection"},
    {RERR_CMD_FAILED, "remote shell failed"},
    {RERR_CMD_KILLED, "remote shell killed"},
    {RERR_CMD_RUN, "remote command could not be run"},
    {RERR_CMD_NOTFOUND, "remote command not found"},
    {0, nullptr},
};

const char *cleanup_fname;
const char *cleanup_new_fname;
file_struct *cleanup_file;
int cleanup_fd_r = -1, cleanup_fd_w = -1;
int cleanup_got_literal;
pid_t cleanup_child_pid = -1;
pid_t cleanup_pid;
int flush_ok_after_signal;
int io_error;
exit_hook_table exit_hooks;

const char *rerr_name(int code)
{
    for (const rerr_name_entry *e = rerr_names; e->name; e++) {
        if (e->code == code)
            return e->name;
    }
    return nullptr;
}

static void report_exit(int code, const char *file, int line, int log_only)
{
    if (code == 0) {
        rprintf(OUT_LOG_ONLY, "sent %s bytes  received %s bytes  total size %s\n",
                comma_num(stats.bytes_written), comma_num(stats.bytes_read),
                comma_num(stats.total_size));
        return;
    }
    if (session.am_server == 2)
        return;
    const char *name = rerr_name(code);
    if (!name)
        name = "unexplained error";
    int out = log_only ? OUT_LOG_ONLY : code == RERR_VANISHED ? OUT_WARNING : OUT_ERROR;
    if (code == RERR_VANISHED) {
        rprintf(out, "tovel warning: %s (code %d) at %s(%d) [%s=%s]\n", name, code, file, line,
                who_am_i(), TOVEL_VERSION);
    } else {
        rprintf(out, "tovel error: %s (code %d) at %s(%d) [%s=%s]\n", name, code, file, line,
                who_am_i(), TOVEL_VERSION);
    }
}

void log_exit(int code, const char *file, int line)
{
    report_exit(code, file, line, 0);
}

// Each stage bumps the counter before it works, so a fatal error inside a
// stage re-enters here and resumes with the next one instead of looping.
void _exit_cleanup(int code, const char *file, int line)
{
    static int switch_step = 0;
    static int exit_code = 0;
    static const char *exit_file = "";
    static int exit_line = 0;
    static int first_code = 0;

    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);

    if (exit_code == 0) {
        exit_code = code;
        exit_file = file;
        exit_line = line < 0 ? -line : line;
    }
    if (session.am_server && code == 0)
        session.am_server = 2;

    switch (switch_step) {
    case 0:
        switch_step++;
        first_code = code;
        if (output_needs_newline) {
            fputc('\n', stdout);
            output_needs_newline = 0;
        }
        if (DEBUG_GTE(EXIT, 2)) {
            rprintf(OUT_INFO, "[%s] _exit_cleanup(code=%d, file=%s, line=%d): entered\n",
                    who_am_i(), code, file, line);
        }
        [[fallthrough]];

    case 1:
        switch_step++;
        // A success of our own is only reported once the child has ended:
        // its side of the run may still be working. Failures, and exits
        // the peer asked for, only look whether it has.
        if (cleanup_child_pid != -1 && exit_hooks.ended_child_code) {
            int child_code = exit_hooks.ended_child_code(cleanup_child_pid, exit_code == 0 && line > 0);
            if (child_code >= 0) {
                cleanup_child_pid = -1;
                if (child_code > exit_code)
                    exit_code = child_code;
            }
        }
        [[fallthrough]];

    case 2:
        switch_step++;
        if (exit_hooks.save_partial_file)
            exit_hooks.save_partial_file();
        [[fallthrough]];

    case 3:
        switch_step++;
        if (flush_ok_after_signal) {
            flush_ok_after_signal = 0;
            if (code == RERR_SIGNAL && exit_hooks.flush_output)
                exit_hooks.flush_output();
        }
        if (exit_code == 0 && code == 0 && exit_hooks.flush_output)
            exit_hooks.flush_output();
        [[fallthrough]];

    case 4:
        switch_step++;
        if (cleanup_fname) {
            if (exit_hooks.remove_temp_file)
                exit_hooks.remove_temp_file(cleanup_fname);
            else
                unlink(cleanup_fname);
            cleanup_fname = nullptr;
        }
        if (exit_hooks.remove_unverified_files)
            exit_hooks.remove_unverified_files();
        if (exit_code && exit_hooks.stop_children)
            exit_hooks.stop_children();
        if (cleanup_pid && cleanup_pid == getpid() && exit_hooks.pid_file) {
            const char *pid_file = exit_hooks.pid_file();
            if (pid_file && *pid_file)
                unlink(pid_file);
        }
        if (exit_code == 0) {
            if (code)
                exit_code = code;
            if (io_error & IOERR_DEL_LIMIT)
                exit_code = RERR_DEL_LIMIT;
            if (io_error & IOERR_VANISHED)
                exit_code = RERR_VANISHED;
            if ((io_error & IOERR_GENERAL) || got_xfer_error)
                exit_code = RERR_PARTIAL;
        }
        if ((exit_code && line > 0) || session.am_daemon
            || (opts.logfile_name && *opts.logfile_name && (session.am_server || !INFO_GTE(STATS, 1)))) {
            // When the peer reported the failure, its line is the one shown;
            // ours only goes to the log. A reader that closed the output
            // early is told nothing either.
            report_exit(exit_code, exit_file, exit_line, line < 0 || messages_output_closed);
        }
        [[fallthrough]];

    case 5:
        switch_step++;
        if (DEBUG_GTE(EXIT, 1)) {
            rprintf(OUT_INFO,
                    "[%s] _exit_cleanup(code=%d, file=%s, line=%d): about to call exit(%d)\n",
                    who_am_i(), first_code, exit_file, exit_line, exit_code);
        }
        [[fallthrough]];

    case 6:
        switch_step++;
        if (exit_code && exit_code != RERR_SOCKETIO && exit_code != RERR_STREAMIO
            && exit_code != RERR_SIGNAL1 && exit_code != RERR_TIMEOUT && !session.shutting_down
            && exit_hooks.tell_peer) {
            if (exit_hooks.open_peer_channel)
                exit_hooks.open_peer_channel();
            exit_hooks.tell_peer(exit_code, line > 0);
        }
        // Bad input leaves the output working, and so does a bad goodbye:
        // the message that says what was wrong still goes out (to a peer
        // that is gone, the write fails and the run ends all the same).
        if ((exit_code == RERR_STREAMIO || (exit_code && session.shutting_down)) && exit_hooks.flush_output)
            exit_hooks.flush_output();
        [[fallthrough]];

    case 7:
        switch_step++;
        if (session.am_server && exit_code) {
            struct timespec ts = {0, 100 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        close_all();
        break;

    default:
        break;
    }

    exit(exit_code);
}

void close_all()
{
}

void cleanup_disable()
{
    cleanup_fname = cleanup_new_fname = nullptr;
    cleanup_fd_r = cleanup_fd_w = -1;
    cleanup_got_literal = 0;
}

void cleanup_set(const char *fnametmp, const char *fname, file_struct *file, int fd_r, int fd_w)
{
    cleanup_fname = fnametmp;
    cleanup_new_fname = fname;
    cleanup_file = file;
    cleanup_fd_r = fd_r;
    cleanup_fd_w = fd_w;
}

void cleanup_set_pid(pid_t pid)
{
    cleanup_pid = pid;
}
