// The exit path's steps that need the upper floors: waiting for the child,
// keeping a partially received file, stopping the children and naming the
// daemon's pid file. Installed into the exit path's hooks at program start.
#include "process/cleanup.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "base/exit.h"
#include "daemon/loadparm.h"
#include "delta/fileio.h"
#include "flist/flist.h"
#include "generator/tovel.h"
#include "io/io.h"
#include "options/options.h"
#include "process/main.h"
#include "util/syscall.h"
#include "util/util.h"

static int ended_child_code(pid_t pid, bool wait)
{
    int status;
    pid_t waited;
    int step = 0;
    while ((waited = wait_process(pid, &status, WNOHANG)) == 0 && wait) {
        child_wait_nap(&step);
        io_flush(FULL_FLUSH);
    }
    if (waited != pid)
        return -1;
    return child_exit_code(status);
}

static void save_partial_file()
{
    if (cleanup_got_literal && (cleanup_fname || cleanup_fd_w != -1)) {
        const char *fname = cleanup_fname;
        if (cleanup_fd_r != -1) {
            close(cleanup_fd_r);
            cleanup_fd_r = -1;
        }
        if (cleanup_fd_w != -1) {
            flush_write_file(cleanup_fd_w);
            close(cleanup_fd_w);
            cleanup_fd_w = -1;
        }
        if (fname && opts.keep_partial && cleanup_new_fname && cleanup_file
            && handle_partial_dir(cleanup_new_fname, PDIR_CREATE)) {
            // In place of the destination the partial file must not look
            // complete, so it gets time 0; inside a partial directory the
            // destination is untouched and needs no backup. A file not
            // kept stays registered and the exit path removes it.
            cleanup_fname = nullptr;
            int in_place = !opts.partial_dir;
            if (in_place)
                cleanup_file->modtime = 0;
            finish_transfer(cleanup_new_fname, fname, nullptr, nullptr, cleanup_file,
                            in_place, in_place);
        }
    }
}

static void remove_temp_file(const char *fname)
{
    do_unlink(fname);
}

static void stop_children()
{
    kill_all(SIGUSR1);
}

static const char *pid_file()
{
    return lp_pid_file();
}

void install_exit_hooks()
{
    exit_hooks.ended_child_code = ended_child_code;
    exit_hooks.save_partial_file = save_partial_file;
    exit_hooks.remove_temp_file = remove_temp_file;
    exit_hooks.stop_children = stop_children;
    exit_hooks.pid_file = pid_file;
}
