// Program entry, classification of the command line, roles and the processes
// that carry them, and the exchange that ends every transfer; also the
// transfer statistics and the client's summary. The loops of the sender,
// generator and receiver are only started from here.
#include "process/main.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/exit.h"
#include "base/iconv.h"
#include "base/numbers.h"
#include "daemon/clientserver.h"
#include "daemon/loadparm.h"
#include "filter/exclude.h"
#include "delta/checksum.h"
#include "delta/sender.h"
#include "generator/delete.h"
#include "generator/genmsg.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "options/options.h"
#include "generator/chmod.h"
#include "process/batch.h"
#include "process/cleanup.h"
#include "process/pending.h"
#include "process/pipe.h"
#include "util/confine.h"
#include "util/syscall.h"

int64 total_read, total_written;
time_t endtime;
pid_status pid_stat_table[PID_STAT_SLOTS];

static sigset_t sigmask;

/* ---- children and signals ---- */

pid_t wait_process(pid_t pid, int *status_ptr, int flags)
{
    pid_t waited;
    while ((waited = waitpid(pid, status_ptr, flags)) < 0 && errno == EINTR) {
    }

    // The SIGCHLD handler may have reaped the child already.
    if (waited == -1 && errno == ECHILD) {
        for (pid_status &slot : pid_stat_table) {
            if (slot.pid == pid) {
                *status_ptr = slot.status;
                slot.pid = 0;
                return pid;
            }
        }
    }
    return waited;
}

int child_exit_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return WCOREDUMP(status) ? RERR_CRASHED : RERR_TERMINATED;
    return RERR_WAITCHILD;
}

void wait_process_with_flush(pid_t pid, int *exit_code_ptr)
{
    int status = 0;
    pid_t waited;

    // Keep our output moving so the child never blocks on a full pipe.
    int step = 0;
    while ((waited = wait_process(pid, &status, WNOHANG)) == 0) {
        child_wait_nap(&step);
        io_flush(FULL_FLUSH);
    }
    if (waited < 0) {
        rsyserr(OUT_ERROR, errno, "waitpid");
        *exit_code_ptr = RERR_WAITCHILD;
        return;
    }
    *exit_code_ptr = child_exit_code(status);
}

void remember_children(int)
{
    int save_errno = errno;
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        // Statuses beyond the table's slots are dropped.
        for (pid_status &slot : pid_stat_table) {
            if (slot.pid == 0) {
                slot.pid = pid;
                slot.status = status;
                break;
            }
        }
    }
    errno = save_errno;
}

void sigusr1_handler(int)
{
    exit_cleanup(RERR_SIGNAL1);
}

// A parent stopping its children on its way out has said why already: a
// child it stops ends without a line of its own.
static void sigusr1_action(int sig, siginfo_t *info, void *)
{
    if (info && info->si_code == SI_USER && info->si_pid == getppid())
        _exit_cleanup(RERR_SIGNAL1, __FILE__, -__LINE__);
    sigusr1_handler(sig);
}

// The generator's signal that the receiver's work is done.
void sigusr2_handler(int)
{
    if (!session.am_server)
        output_summary();
    close_all();
    _exit(got_xfer_error ? RERR_PARTIAL : RERR_OK);
}

// Only a receiver ends on SIGUSR2, and only when its generator sent it: in
// any other process (a client, a generator) it would report success at once,
// before that process's children had finished the run.
static void sigusr2_action(int sig, siginfo_t *info, void *)
{
    if (session.am_receiver && info && info->si_code == SI_USER && info->si_pid == getppid())
        sigusr2_handler(sig);
}

void sig_int(int sig)
{
    // Give a peer that is stopping too the chance to tell us why first.
    msleep(400);

    if (session.am_daemon && !session.am_server && sig == SIGTERM)
        exit_cleanup(RERR_OK);

    // Only a process with multiplexed output defers the exit to a safe point
    // where it can tell its peer.
    if (got_kill_signal != 0 || !(session.am_server || session.am_receiver))
        exit_cleanup(RERR_SIGNAL);
    got_kill_signal = sig;
}

// Installs a handler that is told who sent the signal (restarting calls).
static void install_info_handler(int sig, void (*handler)(int, siginfo_t *, void *))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(sig, &sa, nullptr);
}

/* ---- statistics ---- */

void handle_stats(int f)
{
    endtime = time(nullptr);
    total_read = stats.bytes_read;
    total_written = stats.bytes_written;

    if (session.am_generator)
        return;
    if (session.am_daemon && (f == -1 || !session.am_sender))
        return;

    if (session.am_server) {
        // Only a sending server has figures the client lacks.
        if (session.am_sender) {
            write_varlong30(f, total_read, 3);
            write_varlong30(f, total_written, 3);
            write_varlong30(f, stats.total_size, 3);
            if (session.protocol_version >= 29) {
                write_varlong30(f, stats.flist_build_ms, 3);
                write_varlong30(f, stats.flist_xfer_ms, 3);
            }
        }
        return;
    }

    if (f < 0 && !session.am_sender)
        return;
    if (!session.am_sender) {
        // The server's read count is what we wrote, and the other way round.
        total_written = read_varlong30(f, 3);
        total_read = read_varlong30(f, 3);
        stats.total_size = read_varlong30(f, 3);
        if (session.protocol_version >= 29) {
            stats.flist_build_ms = read_varlong30(f, 3);
            stats.flist_xfer_ms = read_varlong30(f, 3);
        }
    } else if (opts.write_batch) {
        write_varlong30(batch_fd, total_read, 3);
        write_varlong30(batch_fd, total_written, 3);
        write_varlong30(batch_fd, stats.total_size, 3);
        if (session.protocol_version >= 29) {
            write_varlong30(batch_fd, stats.flist_build_ms, 3);
            write_varlong30(batch_fd, stats.flist_xfer_ms, 3);
        }
    }
}

// Deletion counts in the index stream: the control index, then regular
// files, directories, symlinks, devices and specials as varints.
void output_itemized_counts(const char *prefix, const int32 *counts)
{
    static const char *const labels[] = {"reg", "dir", "link", "dev", "special"};
    char buf[1024];
    size_t len = 0;
    int32 total = counts[0];

    buf[0] = '\0';
    if (total) {
        int64 parts[5];
        parts[0] = (int64)counts[0] - counts[1] - counts[2] - counts[3] - counts[4];
        for (int i = 1; i < 5; i++)
            parts[i] = counts[i];
        const char *sep = " (";
        for (int i = 0; i < 5; i++) {
            if (!parts[i])
                continue;
            len += snprintf(buf + len, sizeof buf - len, "%s%s: %s", sep, labels[i],
                            comma_num(parts[i]));
            sep = ", ";
        }
        if (len)
            snprintf(buf + len, sizeof buf - len, ")");
    }
    rprintf(OUT_INFO, "%s: %s%s\n", prefix, comma_num(total), buf);
}

void output_summary()
{
    if (INFO_GTE(STATS, 2)) {
        rprintf(OUT_CLIENT_INFO, "\n");
        output_itemized_counts("Number of files", stats.file_counts);
        if (session.protocol_version >= 29)
            output_itemized_counts("Number of created files", stats.created_counts);
        if (session.protocol_version >= 31)
            output_itemized_counts("Number of deleted files", stats.deleted_counts);
        rprintf(OUT_INFO, "Number of regular files transferred: %s\n", comma_num(stats.xferred_files));
        rprintf(OUT_INFO, "Total file size: %s bytes\n", human_num(stats.total_size));
        rprintf(OUT_INFO, "Total transferred file size: %s bytes\n", human_num(stats.transferred_size));
        rprintf(OUT_INFO, "Literal data: %s bytes\n", human_num(stats.literal_bytes));
        rprintf(OUT_INFO, "Matched data: %s bytes\n", human_num(stats.matched_bytes));
        rprintf(OUT_INFO, "File list size: %s\n", human_num(stats.flist_bytes));
        if (stats.flist_build_ms) {
            rprintf(OUT_INFO, "File list generation time: %s seconds\n",
                    comma_dnum((double)stats.flist_build_ms / 1000, 3));
            rprintf(OUT_INFO, "File list transfer time: %s seconds\n",
                    comma_dnum((double)stats.flist_xfer_ms / 1000, 3));
        }
        rprintf(OUT_INFO, "Total bytes sent: %s\n", human_num(total_written));
        rprintf(OUT_INFO, "Total bytes received: %s\n", human_num(total_read));
    }

    if (INFO_GTE(STATS, 1)) {
        int64 moved = total_written + total_read;
        rprintf(OUT_CLIENT_INFO, "\n");
        rprintf(OUT_INFO, "sent %s bytes  received %s bytes  %s bytes/sec\n", human_num(total_written),
                human_num(total_read), human_dnum(moved / (0.5 + (endtime - session.starttime)), 2));
        // Nothing moved at all (only possible with a broken count) reads as no speedup.
        double speedup = moved ? (double)stats.total_size / moved : 0.0;
        rprintf(OUT_INFO, "total size is %s  speedup is %s%s\n", human_num(stats.total_size),
                comma_dnum(speedup, 2),
                opts.write_batch < 0 ? " (BATCH ONLY)" : opts.dry_run ? " (DRY RUN)" : "");
    }

    fflush(stdout);
    fflush(stderr);
}

/* ---- the destination ---- */

static bool daemon_excludes(const char *name, int is_dir)
{
    return daemon_filter_list.head && check_filter(&daemon_filter_list, OUT_LOG_ONLY, name, is_dir) < 0;
}

char *get_local_name(file_list *flist, char *dest_path)
{
    STRUCT_STAT st;
    int statret;
    const char *cp;

    if (DEBUG_GTE(RECV, 1))
        rprintf(OUT_INFO, "get_local_name count=%d %s\n", file_total, dest_path ? dest_path : "<NULL>");

    if (!dest_path || opts.list_only)
        return nullptr;

    if (!*dest_path)
        dest_path = (char *)".";

    if (daemon_filter_list.head) {
        char buf[PATHBUF_LEN];
        size_t len = strlcpy(buf, dest_path, sizeof buf);
        if (len >= sizeof buf) {
            rprintf(OUT_ERROR, "ERROR: destination path is too long\n");
            exit_cleanup(RERR_FILESELECT);
        }
        if (len > 1 && buf[len - 1] == '/')
            buf[--len] = '\0';
        else if (len > 2 && buf[len - 1] == '.' && buf[len - 2] == '/')
            buf[len -= 2] = '\0';
        if (strcmp(buf, ".") != 0 && (daemon_excludes(buf, 0) || daemon_excludes(buf, 1))) {
            rprintf(OUT_ERROR, "ERROR: daemon has excluded destination \"%s\"\n", dest_path);
            exit_cleanup(RERR_FILESELECT);
        }
    }

    if ((statret = do_stat(dest_path, &st)) == 0) {
        if (S_ISDIR(st.st_mode)) {
            if (!change_dir(dest_path, CHDIR_REAL)) {
                rsyserr(OUT_ERROR, errno, "change_dir#1 %s failed", full_fname(dest_path));
                exit_cleanup(RERR_FILESELECT);
            }
            filesystem_dev = st.st_dev;
            return nullptr;
        }
        if (file_total > 1) {
            rprintf(OUT_ERROR, "ERROR: destination must be a directory when copying more than 1 file\n");
            exit_cleanup(RERR_FILESELECT);
        }
        if (file_total == 1 && flist->used > 0 && S_ISDIR(flist->files[0]->mode)) {
            rprintf(OUT_ERROR, "ERROR: cannot overwrite non-directory with a directory\n");
            exit_cleanup(RERR_FILESELECT);
        }
    } else if (errno != ENOENT) {
        rsyserr(OUT_ERROR, errno, "ERROR: cannot stat destination %s", dest_path);
        exit_cleanup(RERR_FILESELECT);
    }

    cp = strrchr(dest_path, '/');

    // A single file to a name that does not end in "/" is copied to that name.
    if (file_total <= 1 && !(cp && !cp[1])) {
        if (cp) {
            char *slash = (char *)cp;
            *slash = '\0';
            const char *dir = cp == dest_path ? "/" : dest_path;
            if (!change_dir(dir, CHDIR_REAL)) {
                rsyserr(OUT_ERROR, errno, "change_dir#3 %s failed", full_fname(dir));
                exit_cleanup(RERR_FILESELECT);
            }
            *slash = '/';
            return (char *)cp + 1;
        }
        return dest_path;
    }

    // Otherwise the destination is a directory we create.
    size_t len = strlen(dest_path);
    if (len > 1 && dest_path[len - 1] == '/')
        dest_path[len - 1] = '\0';

    if (statret == 0) {
        rprintf(OUT_ERROR, "ERROR: destination path is not a directory\n");
        exit_cleanup(RERR_SYNTAX);
    }

    if (do_mkdir(dest_path, ACCESSPERMS & ~session.orig_umask) != 0) {
        rsyserr(OUT_ERROR, errno, "mkdir %s failed", dest_path);
        exit_cleanup(RERR_FILEIO);
    }

    if (flist->high >= flist->low && strcmp(flist->sorted[flist->low]->basename, ".") == 0)
        flist->files[0]->flags |= ENTRY_DIR_CREATED;

    if (INFO_GTE(NAME, 1))
        rprintf(OUT_INFO, "created directory %s\n", dest_path);

    if (opts.dry_run) {
        // The directory exists only in name: later steps must not enter it.
        opts.dry_run++;
        change_dir(dest_path, CHDIR_PATH_ONLY);
        return nullptr;
    }
    if (!change_dir(dest_path, CHDIR_REAL)) {
        rsyserr(OUT_ERROR, errno, "change_dir#2 %s failed", full_fname(dest_path));
        exit_cleanup(RERR_FILESELECT);
    }
    return nullptr;
}

void check_alt_basis_dirs()
{
    STRUCT_STAT st;
    const char *slash = strrchr(curr_dir, '/');

    for (int j = 0; j < opts.basis_dir_cnt; j++) {
        char *bdir = opts.basis_dir[j];
        size_t bd_len = strlen(bdir);
        if (bd_len > 1 && bdir[bd_len - 1] == '/')
            bdir[--bd_len] = '\0';

        // In a dry run whose destination was never created, relative basis
        // directories are still named from where that destination would be.
        if (opts.dry_run > 1 && *bdir != '/') {
            size_t len = curr_dir_len + 1 + bd_len + 1;
            char *new_dir = new_array(char, len);
            if (slash && strncmp(bdir, "../", 3) == 0) {
                int pre_len = (int)(slash - curr_dir);
                snprintf(new_dir, len, "%.*s/%s", pre_len, curr_dir, bdir + 3);
            } else {
                snprintf(new_dir, len, "%s/%s", curr_dir, bdir);
            }
            opts.basis_dir[j] = bdir = new_dir;
        }

        if (do_stat(bdir, &st) < 0)
            rprintf(OUT_WARNING, "%s arg does not exist: %s\n", opts.dest_option, module_relative(bdir));
        else if (!S_ISDIR(st.st_mode))
            rprintf(OUT_WARNING, "%s arg is not a dir: %s\n", opts.dest_option, module_relative(bdir));
    }
}

/* ---- the end of a run ---- */

void read_final_goodbye(int f_in, int f_out)
{
    int i, iflags, xlen;
    uchar fnamecmp_type;
    char xname[PATHBUF_LEN];

    session.shutting_down = 1;

    if (session.protocol_version < 29) {
        i = read_int(f_in);
    } else {
        i = read_ndx_and_attrs(f_in, f_out, &iflags, &fnamecmp_type, xname, &xlen);
        if (session.protocol_version >= 31 && i == NDX_DONE) {
            if (session.am_sender) {
                write_ndx(f_out, NDX_DONE);
            } else {
                if (session.batch_gen_fd >= 0) {
                    while (read_int(session.batch_gen_fd) != NDX_DEL_STATS) {
                    }
                    read_del_stats(session.batch_gen_fd);
                }
                write_int(f_out, NDX_DONE);
            }
            i = read_ndx_and_attrs(f_in, f_out, &iflags, &fnamecmp_type, xname, &xlen);
        }
    }

    if (i != NDX_DONE) {
        rprintf(OUT_ERROR, "Invalid packet at end of run (%d) [%s]\n", i, who_am_i());
        exit_cleanup(RERR_PROTOCOL);
    }
}

/* ---- the receiving peer ---- */

// Tells the receiver that the run is over. A receiver that has already ended
// may have been reaped by the SIGCHLD handler, and its id may belong to
// another process by now: it is signalled only while it is still our child,
// with SIGCHLD held off so that it cannot be reaped in between.
static void signal_receiver(pid_t pid)
{
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    siginfo_t info;
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        kill(pid, SIGUSR2);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

int do_recv(int f_in, int f_out, char *local_name)
{
    int error_pipe[2];
    int exit_code = 0;

    // Following symlinks only matters on the sending side.
    opts.copy_links = opts.copy_dirlinks = opts.copy_unsafe_links = 0;

    // Destination names are resolved from the destination directory without
    // following a symlink that was not approved, so a directory swapped for
    // one during the run is not written through. --keep-dirlinks approves
    // directory links, and so does --no-implied-dirs with relative paths,
    // whose unlisted components are meant to keep their links, except in a
    // daemon, where the client must not be able to reach through a link.
    if (!confine_armed())
        confine_arm(opts.keep_dirlinks || (!session.am_daemon && opts.relative_paths && !opts.implied_dirs), false);

    if (opts.preserve_hard_links && !session.inc_recurse)
        match_hard_links(first_flist);

    if (fd_pair(error_pipe) < 0) {
        rsyserr(OUT_ERROR, errno, "pipe failed in do_recv");
        exit_cleanup(RERR_IPC);
    }

    if (opts.backup_dir) {
        // Taken as written: an absolute backup directory lies outside the
        // destination we are in.
        int ret = make_path(opts.backup_dir_buf, 0);
        if (ret < 0)
            exit_cleanup(RERR_SYNTAX);
        if (ret)
            rprintf(OUT_INFO, "Created backup_dir %s\n", module_relative(opts.backup_dir_buf));
        else if (INFO_GTE(BACKUP, 1))
            rprintf(OUT_INFO, "backup_dir is %s\n", module_relative(opts.backup_dir_buf));
    }

    io_flush(FULL_FLUSH);

    pid_t pid = do_fork();
    if (pid == -1) {
        rsyserr(OUT_ERROR, errno, "fork failed in do_recv");
        exit_cleanup(RERR_IPC);
    }

    if (pid == 0) {
        session.am_receiver = 1;
        send_msgs_to_gen = session.am_server;
        // The remote shell is the generator's child, not ours.
        cleanup_child_pid = -1;

        close(error_pipe[0]);
        // The receiver never writes to the peer: the generator does.
        if (io_end_multiplex_out(IOBUF_FREE_BUFS) < 0)
            io_end_buffering_out(IOBUF_FREE_BUFS);
        if (f_in != f_out)
            close(f_out);
        sock_f_out = -1;

        opts.bwlimit_writemax = 0;

        if (opts.read_batch)
            io_start_buffering_in(f_in);
        io_start_multiplex_out(error_pipe[1]);

        recv_files(f_in, error_pipe[1], local_name);
        io_flush(FULL_FLUSH);
        handle_stats(f_in);

        if (output_needs_newline) {
            fputc('\n', stdout);
            output_needs_newline = 0;
        }

        write_int(error_pipe[1], NDX_DONE);
        send_msg(MSG_RECV_STATS, (const char *)&total_read, sizeof total_read, 0);
        io_flush(FULL_FLUSH);

        if (session.protocol_version >= 29) {
            kluge_around_eof = -1;
            read_final_goodbye(f_in, error_pipe[1]);
            rprintf(OUT_ERROR, "Invalid packet at end of run [%s]\n", who_am_i());
            exit_cleanup(RERR_PROTOCOL);
        }

        // Older peers send no goodbye: the generator's SIGUSR2 ends us.
        while (1)
            msleep(20);
    }

    session.am_generator = 1;
    install_generator_msg_handlers();
    flist_receiving_enabled = true;

    // The generator reads only from the receiver from now on.
    if (io_end_multiplex_in(IOBUF_KEEP_BUFS) < 0)
        io_end_buffering_in(IOBUF_KEEP_BUFS);
    if (opts.write_batch && !session.am_server)
        stop_write_batch();

    close(error_pipe[1]);
    if (f_in != f_out)
        close(f_in);
    sock_f_in = -1;

    io_start_buffering_out(f_out);
    io_start_multiplex_in(error_pipe[0]);

    if (opts.preserve_hard_links && session.inc_recurse) {
        for (file_list *flist = first_flist; flist; flist = flist->next)
            match_hard_links(flist);
    }

    generate_files(f_out, local_name);

    // From protocol 31 the receiver acknowledges the sender's echo of the
    // goodbye with its fourth end index. Stopping the receiver before that
    // could close the stream under the sender's echo and fail its write.
    if (session.protocol_version >= 31) {
        while (msgdone_cnt < 4)
            wait_for_receiver();
    }

    handle_stats(-1);
    io_flush(FULL_FLUSH);
    session.shutting_down = 1;
    if (session.protocol_version >= 24)
        write_ndx(f_out, NDX_DONE);
    io_flush(FULL_FLUSH);

    signal_receiver(pid);
    wait_process_with_flush(pid, &exit_code);
    return exit_code;
}

/* ---- the server ---- */

void do_server_sender(int f_in, int f_out, int argc, char *argv[])
{
    static char dot[] = ".";
    static char *dot_argv[] = {dot, nullptr};

    if (DEBUG_GTE(SEND, 1))
        rprintf(OUT_INFO, "server_sender starting pid=%d\n", (int)getpid());
    install_sender_msg_handlers();

    if (session.am_daemon) {
        if (lp_write_only(module_id)) {
            rprintf(OUT_ERROR, "ERROR: module is write only\n");
            exit_cleanup(RERR_SYNTAX);
        }
        if (read_only && opts.remove_source_files) {
            rprintf(OUT_ERROR, "ERROR: --remove-%s-files cannot be used with a read-only module\n",
                    opts.remove_source_files == 1 ? "source" : "sent");
            exit_cleanup(RERR_SYNTAX);
        }
    }

    // The module's files are read from its root without following a symlink
    // that the options did not ask to follow.
    if (session.am_daemon)
        confine_arm(opts.copy_links || opts.copy_unsafe_links || opts.copy_dirlinks,
                    opts.copy_links || opts.copy_unsafe_links);

    if (argc > 0) {
        char *dir = argv[0];
        argc--;
        argv++;
        if (!opts.relative_paths && !change_dir(dir, CHDIR_REAL)) {
            rsyserr(OUT_ERROR, errno, "change_dir#3 %s failed", full_fname(dir));
            exit_cleanup(RERR_FILESELECT);
        }
    }

    if (argc == 0 && (opts.recurse || opts.xfer_dirs || opts.list_only)) {
        argc = 1;
        argv = dot_argv;
    }

    file_list *flist = send_file_list(f_out, argc, argv);
    if (!flist || flist->used == 0) {
        io_end_buffering_in(IOBUF_KEEP_BUFS);
        exit_cleanup(RERR_OK);
    }

    io_start_buffering_in(f_in);
    send_files(f_in, f_out);
    io_flush(FULL_FLUSH);
    handle_stats(f_out);
    if (session.protocol_version >= 24)
        read_final_goodbye(f_in, f_out);
    io_flush(FULL_FLUSH);
    exit_cleanup(RERR_OK);
}

// A basis or partial directory named by the client must not reach into
// what the daemon's rules exclude.
static bool daemon_rejects_dir(const char *dir)
{
    if (*dir == '/')
        dir += module_dirlen;
    return daemon_excludes(dir, 1);
}

void do_server_recv(int f_in, int f_out, int argc, char *argv[])
{
    char *local_name = nullptr;
    bool levels_negated = false;

    // Messages would interleave with the forwarded names: silence them.
    if (opts.filesfrom_fd >= 0 && !msgs2stderr && session.protocol_version < 31) {
        negate_output_levels();
        levels_negated = true;
    }

    if (DEBUG_GTE(RECV, 1))
        rprintf(OUT_INFO, "server_recv(%d) starting pid=%d\n", argc, (int)getpid());

    // The module's setting as the user's auth users rights left it.
    if (session.am_daemon && read_only) {
        rprintf(OUT_ERROR, "ERROR: module is read only\n");
        exit_cleanup(RERR_SYNTAX);
    }

    // In a module, the destination itself is found from the module's root.
    if (session.am_daemon)
        confine_arm(opts.keep_dirlinks, false);

    if (argc > 0) {
        char *dir = argv[0];
        argc--;
        argv++;
        if (!session.am_daemon && !change_dir(dir, CHDIR_REAL)) {
            rsyserr(OUT_ERROR, errno, "change_dir#4 %s failed", full_fname(dir));
            exit_cleanup(RERR_FILESELECT);
        }
    }

    if (session.protocol_version >= 30)
        io_start_multiplex_in(f_in);
    else
        io_start_buffering_in(f_in);
    recv_filter_list(f_in);

    if (opts.filesfrom_fd >= 0)
        start_filesfrom_forwarding(opts.filesfrom_fd);

    file_list *flist = recv_file_list(f_in, -1);
    if (!flist) {
        rprintf(OUT_ERROR, "server_recv: recv_file_list error\n");
        exit_cleanup(RERR_FILESELECT);
    }
    if (session.inc_recurse && file_total == 1)
        recv_additional_file_list(f_in);

    if (levels_negated)
        negate_output_levels();

    if (argc > 0)
        local_name = get_local_name(flist, argv[0]);

    if (opts.sanitize_paths) {
        for (int i = 0; i < opts.basis_dir_cnt; i++)
            opts.basis_dir[i] = sanitize_path(nullptr, opts.basis_dir[i], nullptr, curr_dir_depth, SP_DEFAULT);
        // An absolute partial directory, like the basis directories, is
        // taken below the module root.
        if (opts.partial_dir)
            opts.partial_dir = sanitize_path(nullptr, opts.partial_dir, nullptr, curr_dir_depth, SP_DEFAULT);
    }
    check_alt_basis_dirs();

    if (daemon_filter_list.head) {
        for (int i = 0; i < opts.basis_dir_cnt; i++) {
            if (daemon_rejects_dir(opts.basis_dir[i]))
                goto options_rejected;
        }
        if (opts.partial_dir && *opts.partial_dir == '/' && daemon_rejects_dir(opts.partial_dir))
            goto options_rejected;
    }

    exit_cleanup(do_recv(f_in, f_out, local_name));

options_rejected:
    rprintf(OUT_ERROR, "Your options have been rejected by the server.\n");
    exit_cleanup(RERR_SYNTAX);
}

void start_server(int f_in, int f_out, int argc, char *argv[])
{
    set_nonblocking(f_in);
    set_nonblocking(f_out);
    io_set_sock_fds(f_in, f_out);
    setup_protocol(f_out, f_in);

    if (session.protocol_version >= 23)
        io_start_multiplex_out(f_out);
    if (session.am_daemon && opts.io_timeout && session.protocol_version >= 31)
        send_msg_int(MSG_TIMEOUT, opts.io_timeout);

    if (session.am_sender) {
        opts.keep_dirlinks = 0;
        // "--files-from=-" on a server: the client sends the names.
        if (opts.files_from && strcmp(opts.files_from, "-") == 0)
            opts.filesfrom_fd = f_in;
        if (session.need_messages_from_generator)
            io_start_multiplex_in(f_in);
        else
            io_start_buffering_in(f_in);
        recv_filter_list(f_in);
        do_server_sender(f_in, f_out, argc, argv);
    }
    do_server_recv(f_in, f_out, argc, argv);
}

int child_main(int argc, char *argv[])
{
    start_server(STDIN_FILENO, STDOUT_FILENO, argc, argv);
}

/* ---- the client ---- */

int client_run(int f_in, int f_out, pid_t pid, int argc, char *argv[])
{
    int exit_code = 0, child_code = 0;

    cleanup_child_pid = pid;
    if (!opts.read_batch) {
        set_nonblocking(f_in);
        set_nonblocking(f_out);
    }
    io_set_sock_fds(f_in, f_out);
    setup_protocol(f_out, f_in);
    set_blocking(STDERR_FILENO);

    if (session.am_sender) {
        install_sender_msg_handlers();
        opts.keep_dirlinks = 0;
        if (opts.always_checksum
            && ((opts.stdout_format && log_format_has(opts.stdout_format, 'C'))
                || (opts.logfile_format && log_format_has(opts.logfile_format, 'C'))))
            sender_keeps_checksum = 1;

        if (session.protocol_version >= 30)
            io_start_multiplex_out(f_out);
        else
            io_start_buffering_out(f_out);
        // A remote --files-from list comes in plain before the file list is
        // sent; the stream switches to multiplexed once it is.
        bool plain_in_first = session.protocol_version < 31 && (opts.filesfrom_host || session.protocol_version < 23);
        if (plain_in_first)
            io_start_buffering_in(f_in);
        else
            io_start_multiplex_in(f_in);

        send_filter_list(f_out);
        if (opts.filesfrom_host)
            opts.filesfrom_fd = f_in;
        if (opts.write_batch && !session.am_server)
            start_write_batch(f_out);

        send_file_list(f_out, argc, argv);
        if (DEBUG_GTE(FLIST, 3))
            rprintf(OUT_INFO, "file list sent\n");

        if (plain_in_first && session.protocol_version >= 23)
            io_start_multiplex_in(f_in);

        io_flush(NORMAL_FLUSH);
        send_files(f_in, f_out);
        io_flush(FULL_FLUSH);
        handle_stats(-1);
        if (session.protocol_version >= 24)
            read_final_goodbye(f_in, f_out);
        if (pid != -1) {
            if (DEBUG_GTE(EXIT, 2))
                rprintf(OUT_INFO, "client_run waiting on %d\n", (int)pid);
            io_flush(FULL_FLUSH);
            wait_process_with_flush(pid, &exit_code);
            cleanup_child_pid = -1;
        }
        output_summary();
        io_flush(FULL_FLUSH);
        exit_cleanup(exit_code);
    }

    if (session.need_messages_from_generator && !opts.read_batch)
        io_start_multiplex_out(f_out);
    else
        io_start_buffering_out(f_out);
    // A batch holds the sender's payload without the message frames.
    if (session.protocol_version >= 23 && !opts.read_batch)
        io_start_multiplex_in(f_in);
    else
        io_start_buffering_in(f_in);

    // When replaying a batch the rules only apply here.
    send_filter_list(opts.read_batch ? -1 : f_out);

    if (opts.filesfrom_fd >= 0)
        start_filesfrom_forwarding(opts.filesfrom_fd);
    if (opts.write_batch && !session.am_server)
        start_write_batch(f_in);

    file_list *flist = recv_file_list(f_in, -1);
    if (session.inc_recurse && file_total == 1)
        recv_additional_file_list(f_in);

    if (!flist || flist->used == 0) {
        handle_stats(-1);
        output_summary();
        exit_cleanup(RERR_OK);
    }

    char *local_name = get_local_name(flist, argc > 0 ? argv[argc - 1] : nullptr);
    check_alt_basis_dirs();

    exit_code = do_recv(f_in, f_out, local_name);

    if (pid != -1) {
        if (DEBUG_GTE(RECV, 1))
            rprintf(OUT_INFO, "client_run2 waiting on %d\n", (int)pid);
        io_flush(FULL_FLUSH);
        wait_process_with_flush(pid, &child_code);
        cleanup_child_pid = -1;
    }
    return exit_code > child_code ? exit_code : child_code;
}

[[noreturn]] static void syntax_error(const char *msg)
{
    rprintf(OUT_ERROR, "%s", msg);
    exit_cleanup(RERR_SYNTAX);
}

// The path part of `arg` when it names a remote path, else null; the host
// (allocated) goes to *host_p.
static char *remote_path_of(char *arg, char **host_p, int *port_p)
{
    *host_p = nullptr;
    return check_for_hostspec(arg, host_p, port_p);
}

// Whether `arg` names a remote path, judged with the port `port_opt` given.
static bool is_remote(char *arg, int port_opt)
{
    char *host;
    int port = port_opt;
    bool remote = remote_path_of(arg, &host, &port) != nullptr;
    free(host);
    return remote;
}

// The copied arguments and the peer's host live for the whole run.
static char **client_args;
static char *client_host;

int start_client(int argc, char *argv[])
{
    static char dot[] = ".";
    static char *dot_dest[] = {dot, nullptr};
    char *shell_machine = nullptr, *shell_path = nullptr, *shell_user = nullptr;
    char **remote_argv;
    int remote_argc;
    int f_in, f_out;
    int port_opt = opts.tovel_port;

    // Work on copies: the host parser may rewrite an argument.
    client_args = new_array(char *, argc + 1);
    for (int i = 0; i < argc; i++)
        client_args[i] = my_strdup(argv[i], "start_client");
    client_args[argc] = nullptr;
    argv = client_args;

    if (opts.read_batch) {
        if (is_remote(argv[argc - 1], port_opt))
            syntax_error("remote destination is not allowed with --read-batch\n");
        session.local_server = 1;
        remote_argv = argv + argc - 1;
        remote_argc = 1;
    } else if ((shell_path = remote_path_of(argv[0], &shell_machine, &opts.tovel_port)) != nullptr) {
        // The first argument is remote: this side receives.
        session.am_sender = 0;
        argv[0] = shell_path;
        remote_argv = argv;
        remote_argc = argc;
        if (argc > 1 && argv[argc - 1][0] != ':') {
            if (is_remote(argv[argc - 1], port_opt))
                syntax_error("The source and destination cannot both be remote.\n");
            remote_argc = argc - 1;
            argv += argc - 1;
            argc = 1;
        } else {
            // No local destination: every argument is a remote source to list.
            opts.list_only |= 1;
            argv += argc;
            argc = 0;
        }
        if (opts.filesfrom_host && *opts.filesfrom_host && strcmp(opts.filesfrom_host, shell_machine) != 0)
            syntax_error("--files-from hostname is not the same as the transfer hostname\n");
        if (opts.tovel_port)
            session.daemon_over_rsh = opts.shell_cmd ? 1 : -1;
    } else {
        // The first argument is local: this side sends.
        session.am_sender = 1;
        if (argc > 1) {
            remote_argv = argv + --argc;
        } else {
            remote_argv = dot_dest;
        }
        remote_argc = 1;
        shell_path = remote_path_of(remote_argv[0], &shell_machine, &opts.tovel_port);
        if (shell_path) {
            if (opts.filesfrom_host && *opts.filesfrom_host && strcmp(opts.filesfrom_host, shell_machine) != 0)
                syntax_error("--files-from hostname is not the same as the transfer hostname\n");
            remote_argv[0] = shell_path;
            if (opts.tovel_port)
                session.daemon_over_rsh = opts.shell_cmd ? 1 : -1;
        } else {
            session.local_server = 1;
            if (opts.filesfrom_host)
                syntax_error("--files-from cannot be remote when the transfer is local\n");
            shell_machine = nullptr;
        }
    }

    if (!opts.tovel_port && !*remote_argv[0])
        remote_argv[0] = dot;

    if (session.am_sender) {
        for (int i = 1; i < argc; i++) {
            if (is_remote(argv[i], port_opt)) {
                rprintf(OUT_ERROR, "Unexpected remote arg: %s\n", argv[i]);
                exit_cleanup(RERR_SYNTAX);
            }
        }
    } else if (!opts.read_batch) {
        for (int i = 1; i < remote_argc; i++) {
            char *host;
            int port = port_opt;
            char *path = remote_path_of(remote_argv[i], &host, &port);
            if (!path) {
                rprintf(OUT_ERROR, "Unexpected local arg: %s\n", remote_argv[i]);
                rprintf(OUT_ERROR, "If arg is a remote file/dir, prefix it with a colon (:).\n");
                exit_cleanup(RERR_SYNTAX);
            }
            if (host && *host && strcmp(host, shell_machine) != 0)
                syntax_error("All source args must come from the same machine.\n");
            if (port != opts.tovel_port) {
                if (!port || !opts.tovel_port)
                    syntax_error("All source args must use the same hostspec format.\n");
                syntax_error("All source args must use the same port number.\n");
            }
            free(host);
            if (!opts.tovel_port && !*path)
                path = dot;
            remote_argv[i] = path;
        }
    }

    client_host = shell_machine;
    if (session.daemon_over_rsh < 0)
        return start_socket_client(shell_machine, remote_argc, remote_argv, argc, argv);

    if (opts.password_file && !session.daemon_over_rsh)
        syntax_error("The --password-file option may only be used when accessing an tovel daemon.\n");
    if (opts.connect_timeout)
        syntax_error("The --contimeout option may only be used when connecting to an tovel daemon.\n");

    if (shell_machine) {
        char *at = strrchr(shell_machine, '@');
        if (at) {
            *at = '\0';
            shell_user = shell_machine;
            shell_machine = at + 1;
        }
    }

    if (DEBUG_GTE(CMD, 2)) {
        rprintf(OUT_INFO, "cmd=%s machine=%s user=%s path=%s\n", opts.shell_cmd ? opts.shell_cmd : "<NULL>",
                shell_machine ? shell_machine : "<NULL>", shell_user ? shell_user : "<NULL>",
                remote_argv[0] ? remote_argv[0] : "<NULL>");
    }

    pid_t pid = do_cmd(opts.shell_cmd, shell_machine, shell_user, remote_argv, remote_argc, &f_in, &f_out);

    if (session.daemon_over_rsh > 0) {
        int ret = start_inband_exchange(f_in, f_out, shell_user, remote_argc, remote_argv);
        if (ret < 0)
            return ret;
    }

    int ret = client_run(f_in, f_out, pid, argc, argv);
    fflush(stdout);
    fflush(stderr);
    return ret;
}

/* ---- start-up ---- */

int tovel_main(int argc, char **argv)
{
    // The foundation reaches the engine, the configuration and the process
    // table only through the hooks their owners install here.
    install_exit_hooks();
    install_io_hooks();
    install_loadparm_hooks();
    install_filter_hooks();
    file_checksum_hook = file_checksum;

    // The replay script of a batch repeats the command line as given.
    int orig_argc = argc;
    char **orig_argv = argv;

    sigemptyset(&sigmask);
    install_info_handler(SIGUSR1, sigusr1_action);
    install_info_handler(SIGUSR2, sigusr2_action);
    install_signal_handler(SIGCHLD, remember_children);
    sigaddset(&sigmask, SIGUSR1);
    sigaddset(&sigmask, SIGUSR2);
    sigaddset(&sigmask, SIGCHLD);

    session.starttime = time(nullptr);
    session.our_uid = geteuid();
    session.our_gid = getegid();
    session.am_root = session.our_uid == 0;
    memset(&stats, 0, sizeof stats);

    if (argc < 2) {
        usage(OUT_ERROR);
        exit_cleanup(RERR_SYNTAX);
    }

    session.orig_umask = umask(0);
    umask(session.orig_umask);
    setlocale(LC_CTYPE, "");

    if (!parse_arguments(&argc, (const char ***)&argv)) {
        option_error();
        exit_cleanup(RERR_SYNTAX);
    }

    install_signal_handler(SIGINT, sig_int);
    install_signal_handler(SIGHUP, sig_int);
    install_signal_handler(SIGTERM, sig_int);
    sigaddset(&sigmask, SIGINT);
    sigaddset(&sigmask, SIGHUP);
    sigaddset(&sigmask, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &sigmask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    change_dir(".", CHDIR_REAL);
    init_flist();

    if ((opts.write_batch || opts.read_batch) && !session.am_server) {
        if (opts.write_batch)
            write_batch_shell_file(orig_argc, orig_argv, argc, argv);

        if (opts.read_batch && strcmp(opts.batch_name, "-") == 0)
            batch_fd = STDIN_FILENO;
        else if (opts.read_batch)
            batch_fd = do_open(opts.batch_name, O_RDONLY, 0);
        else
            batch_fd = open(opts.batch_name, O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR);
        if (batch_fd < 0) {
            rsyserr(OUT_ERROR, errno, "Batch file %s open error", opts.batch_name);
            exit_cleanup(RERR_FILEIO);
        }
        if (opts.read_batch)
            read_stream_flags(batch_fd);
        else
            write_stream_flags(batch_fd);
    }
    if (opts.write_batch < 0)
        opts.dry_run = 1;

    if (session.am_server) {
        setup_iconv();
    } else if (session.am_daemon) {
        return daemon_main();
    }

    if (session.am_server && opts.protect_args > 0) {
        char buf[PATHBUF_LEN];
        opts.protect_args = 2;
        read_args(STDIN_FILENO, nullptr, buf, sizeof buf, 1, &argv, &argc, nullptr);
        if (!parse_arguments(&argc, (const char ***)&argv)) {
            option_error();
            exit_cleanup(RERR_SYNTAX);
        }
    }

    if (argc < 1) {
        usage(OUT_ERROR);
        exit_cleanup(RERR_SYNTAX);
    }

    if (session.am_server) {
        set_nonblocking(STDIN_FILENO);
        set_nonblocking(STDOUT_FILENO);
        if (session.am_daemon)
            exit_cleanup(start_daemon(STDIN_FILENO, STDOUT_FILENO));
        start_server(STDIN_FILENO, STDOUT_FILENO, argc, argv);
    }

    int ret = start_client(argc, argv);
    exit_cleanup(ret == -1 ? RERR_STARTCLIENT : ret);
}
