// The sender: reads the generator's requests, matches each wanted file
// against the receiver's block signatures and sends index, header, tokens and
// checksum on to the receiver. Knows nothing of the receiving side's files.
#include "delta/sender.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/exit.h"
#include "base/role.h"
#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/filesum.h"
#include "delta/match.h"
#include "delta/request.h"
#include "delta/token.h"
#include "flist/flist.h"
#include "flist/itemflags.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "log/progress.h"
#include "log/logfmt.h"
#include "base/settings.h"
#include "util/syscall.h"
#include "util/util.h"

// The sender's read window: three blocks, and never below 256 KiB.
constexpr int32 SENDER_MIN_WINDOW = 256 * 1024;

void write_ndx_and_attrs(int f_out, int32 ndx, int iflags, const char *fname, file_struct *file,
                         uchar fnamecmp_type, const char *buf, int len)
{
    (void)fname;
    (void)file;
    write_ndx(f_out, ndx);
    if (session.protocol_version < 29)
        return;
    write_shortint(f_out, (unsigned short)iflags);
    if (iflags & IF_BASIS_TYPE)
        write_byte(f_out, fnamecmp_type);
    if (iflags & IF_XNAME)
        write_vstring(f_out, buf, len);
}

void successful_send(int32 ndx)
{
    char fname[PATHBUF_LEN];
    struct stat st;
    const char *failed_op;

    if (!opts.remove_source_files)
        return;

    // The list lookup also accepts the index just below a list (its parent
    // directory), which names no file of it.
    file_list *flist = flist_for_ndx(ndx, "successful_send");
    if (ndx < flist->ndx_start) {
        rprintf(OUT_ERROR, "File-list index %d is not a file (successful_send) [%s]\n", ndx,
                who_am_i());
        exit_cleanup(RERR_PROTOCOL);
    }
    file_struct *file = flist->files[ndx - flist->ndx_start];
    if (!change_pathname(file, nullptr, 0))
        return;
    f_name(file, fname);

    if (do_lstat(fname, &st) < 0) {
        failed_op = "re-lstat";
        goto failed;
    }
    if (st.st_size != f_length(file) || st.st_mtime != file->modtime) {
        rprintf(OUT_ERROR, "ERROR: Skipping sender remove for changed file: %s\n", fname);
        return;
    }
    if (do_unlink(fname) < 0) {
        failed_op = "remove";
        goto failed;
    }
    if (INFO_GTE(REMOVE, 1))
        rprintf(OUT_INFO, "sender removed %s\n", fname);
    return;

failed:
    if (errno == ENOENT)
        rprintf(OUT_INFO, "sender file already removed: %s\n", fname);
    else
        rsyserr(OUT_ERROR, errno, "sender failed to %s %s", failed_op, fname);
}


// Checksums of the big files the generator is expected to ask for next,
// started while the current one streams, so that a run of big files is not
// held to one checksum speed: a first copy asks for its files in list
// order. A hit (the request names a file read ahead) refills the window; a
// run starts with one file ahead, so that an update that asks for a few
// scattered files reads little in vain, or with a full window when its first
// file has no basis (most likely a first copy). A checksum read ahead is used only
// for the same file (device, inode, size, times) as the request opens; one
// that changed in between no longer matches its data at the receiver and is
// sent again, as when it changes while being sent.
struct sum_ahead {
    int32 ndx;
    filesum_job *job;
    struct stat st;
};
constexpr int SUM_AHEAD_MAX = FILESUM_WORKERS - 1;
// Entries looked at past the current one for files to read ahead.
constexpr int SUM_AHEAD_SCAN = 64;
static sum_ahead ahead[SUM_AHEAD_MAX];
static int ahead_count;
static bool ahead_started;

static bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
           && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
           && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Drops the checksums read ahead for entries before `ndx` (not asked for)
// and returns the one for `ndx` when it is of the file open as `st`.
static filesum_job *take_ahead(int32 ndx, const struct stat &st)
{
    filesum_job *hit = nullptr;
    int kept = 0;
    for (int k = 0; k < ahead_count; k++) {
        sum_ahead &a = ahead[k];
        if (a.ndx > ndx)
            ahead[kept++] = a;
        else if (a.ndx == ndx && same_file(a.st, st))
            hit = a.job;
        else
            filesum_cancel(a.job);
    }
    ahead_count = kept;
    return hit;
}

static void drop_ahead()
{
    for (int k = 0; k < ahead_count; k++)
        filesum_cancel(ahead[k].job);
    ahead_count = 0;
}

// Starts the checksum of entry `ndx`, the file at `name`, in the next slot.
static void start_ahead(int32 ndx, const char *name)
{
    // Not blocking on what has turned into a FIFO since the list.
    int fd = do_open(name, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0)
        return;
    sum_ahead &a = ahead[ahead_count];
    if (do_fstat(fd, &a.st) == 0 && S_ISREG(a.st.st_mode)
        && (a.job = filesum_start(fd, a.st.st_size, session.checksum_seed)) != nullptr) {
        a.ndx = ndx;
        ahead_count++;
    }
    close(fd);
}

// Starts checksums for the next big regular files after `ndx` in its list
// (under the same root, so their names hold in the current directory),
// until `want` are running.
static void read_ahead(int32 ndx, const file_struct *cur, int want)
{
    file_list *flist = cur_flist;
    int32 from = ahead_count ? ahead[ahead_count - 1].ndx : ndx;
    int32 end = flist->ndx_start + flist->used;
    if (from < ndx || from >= end)
        return;
    char fname[PATHBUF_LEN];
    for (int32 i = from + 1; i < end && i <= ndx + SUM_AHEAD_SCAN && ahead_count < want; i++) {
        file_struct *file = flist->files[i - flist->ndx_start];
        if (!S_ISREG(file->mode) || f_length(file) < SENDER_SUM_MIN_SIZE
            || (file->flags & ENTRY_FILE_SENT) || f_root_path(file) != f_root_path(cur))
            continue;
        f_name(file, fname);
        start_ahead(i, fname);
    }
}

// Before the first request: starts the checksum of the first big regular
// file of the list, which a first copy or an update of that file will ask
// for once the receiving side has looked at it (and, for an update, signed
// its basis). Only one file is read on speculation; a request for a later
// file or the end of the pass cancels it.
static void speculate_first_sum()
{
    file_list *flist = cur_flist;
    if (!flist || ahead_count)
        return;
    for (int32 i = 0; i < flist->used && i < SUM_AHEAD_SCAN; i++) {
        file_struct *file = flist->files[i];
        if (!S_ISREG(file->mode) || f_length(file) < SENDER_SUM_MIN_SIZE || (file->flags & ENTRY_FILE_SENT))
            continue;
        // Opened by its full name: nothing of the request's own directory
        // change happens (or is reported) on speculation.
        int32 ndx = flist->ndx_start + i;
        char name[PATHBUF_LEN], dir[PATHBUF_LEN], full[PATHBUF_LEN];
        f_name(file, name);
        const char *root = f_root_path(file);
        if (root && *root != '/') {
            if (!orig_dir || pathjoin(dir, sizeof dir, orig_dir, root) >= sizeof dir)
                return;
            root = dir;
        } else if (!root && !(root = orig_dir))
            return;
        if (pathjoin(full, sizeof full, root, name) < sizeof full)
            start_ahead(ndx, full);
        return;
    }
}

// Entries the sender keeps sent ahead of the transfer under incremental
// recursion, so that the generator never waits for a list.
constexpr int FLIST_LOOKAHEAD = 1000;

void send_files(int f_in, int f_out)
{
    int fd = -1;
    sum_struct *s;
    map_struct *mbuf = nullptr;
    struct stat st;
    char fname[PATHBUF_LEN], xname[PATHBUF_LEN];
    const char *path, *slash;
    uchar fnamecmp_type;
    int iflags, xlen;
    file_struct *file;
    int phase = 0;
    const int max_phase = session.protocol_version >= 29 ? 2 : 1;
    const int itemizing = session.am_server ? opts.logfile_format_has_i : opts.stdout_format_has_i;
    const int log_code = opts.log_before_transfer ? OUT_LOG_ONLY : OUT_INFO;
    // A recording client sends file data only into the batch.
    const int f_xfer = opts.write_batch < 0 && batch_fd >= 0 ? batch_fd : f_out;
    const int save_io_error = io_error;
    int32 ndx;

    if (DEBUG_GTE(SEND, 1))
        rprintf(OUT_INFO, "send_files starting\n");
    if (opts.do_xfers && opts.append_mode == 0)
        speculate_first_sum();

    while (true) {
        if (session.inc_recurse) {
            send_extra_file_list(f_out, FLIST_LOOKAHEAD);
            extra_flist_sending_enabled = !flist_eof;
        }
        ndx = read_ndx_and_attrs(f_in, f_out, &iflags, &fnamecmp_type, xname, &xlen);
        extra_flist_sending_enabled = 0;
        if (ndx == NDX_DONE) {
            if (session.inc_recurse && first_flist) {
                file_old_total -= first_flist->used;
                flist_free(first_flist);
                if (first_flist) {
                    if (first_flist == cur_flist)
                        file_old_total = cur_flist->used;
                    write_ndx(f_out, NDX_DONE);
                    continue;
                }
            }
            if (!session.am_server && INFO_GTE(PROGRESS, 2)) {
                // Once the last incremental list is gone every file has been
                // checked; a whole list ends at its last entry.
                if (session.inc_recurse && !first_flist)
                    set_all_files_checked();
                else if (cur_flist)
                    set_current_file_index(nullptr, 0);
                end_progress(0);
            }
            drop_ahead();
            if (++phase > max_phase)
                break;
            if (DEBUG_GTE(SEND, 1))
                rprintf(OUT_INFO, "send_files phase=%d\n", phase);
            write_ndx(f_out, NDX_DONE);
            continue;
        }

        if (session.inc_recurse)
            send_extra_file_list(f_out, FLIST_LOOKAHEAD);

        if (ndx - cur_flist->ndx_start >= 0)
            file = cur_flist->files[ndx - cur_flist->ndx_start];
        else
            file = dir_flist->files[cur_flist->parent_ndx];
        if (f_root_path(file)) {
            path = f_root_path(file);
            slash = "/";
        } else {
            path = slash = "";
        }
        if (!change_pathname(file, nullptr, 0))
            continue;
        f_name(file, fname);

        if (DEBUG_GTE(SEND, 1))
            rprintf(OUT_INFO, "send_files(%d, %s%s%s)\n", ndx, path, slash, fname);

        if (!(iflags & IF_TRANSFER)) {
            maybe_log_item(file, iflags, itemizing, xname);
            write_ndx_and_attrs(f_out, ndx, iflags, fname, file, fnamecmp_type, xname, xlen);
            if (iflags & IF_NEW)
                count_created(file);
            continue;
        }
        if (phase == 2) {
            rprintf(OUT_ERROR, "got transfer request in phase 2 [%s]\n", who_am_i());
            exit_cleanup(RERR_PROTOCOL);
        }

        if (file->flags & ENTRY_FILE_SENT) {
            if (csum_length == SHORT_SUM_LENGTH) {
                set_redo_settings(REDO_SENDER, true);
                csum_length = SUM_LENGTH;
            }
        } else {
            if (csum_length != SHORT_SUM_LENGTH) {
                set_redo_settings(REDO_SENDER, false);
                csum_length = SHORT_SUM_LENGTH;
            }
            if (iflags & IF_NEW)
                count_created(file);
        }

        if (session.protocol_version >= 29)
            updating_basis_file = opts.inplace && fnamecmp_type == BASIS_DEST_FILE;
        else
            updating_basis_file = opts.inplace && opts.make_backups <= 0;

        if (!session.am_server && INFO_GTE(PROGRESS, 1))
            set_current_file_index(file, ndx);
        stats.xferred_files++;
        stats.transferred_size += f_length(file);

        if (!opts.log_before_transfer)
            remember_initial_stats();

        if (!opts.do_xfers) {
            log_item(OUT_CLIENT_INFO, file, iflags, nullptr);
            write_ndx_and_attrs(f_out, ndx, iflags, fname, file, fnamecmp_type, xname, xlen);
            continue;
        }

        if (!(s = receive_sums(f_in))) {
            io_error |= IOERR_GENERAL;
            rprintf(OUT_XFER_ERROR, "receive_sums failed\n");
            exit_cleanup(RERR_PROTOCOL);
        }

        fd = do_open(fname, O_RDONLY, 0);
        if (fd == -1) {
            if (errno == ENOENT) {
                io_error |= IOERR_VANISHED;
                int type = session.am_daemon && session.protocol_version < 28 ? OUT_ERROR : OUT_WARNING;
                rprintf(type, "file has vanished: %s\n", full_fname(fname));
            } else {
                io_error |= IOERR_GENERAL;
                rsyserr(OUT_XFER_ERROR, errno, "send_files failed to open %s", full_fname(fname));
            }
            free_sums(s);
            if (session.protocol_version >= 30)
                send_msg_int(MSG_NO_SEND, ndx);
            continue;
        }

        if (do_fstat(fd, &st) != 0) {
            io_error |= IOERR_GENERAL;
            rsyserr(OUT_XFER_ERROR, errno, "fstat failed");
            free_sums(s);
            close(fd);
            exit_cleanup(RERR_FILEIO);
        }

        if (st.st_size) {
            int32 read_size = s->blength * 3 > SENDER_MIN_WINDOW ? s->blength * 3 : SENDER_MIN_WINDOW;
            mbuf = map_file(fd, st.st_size, read_size, s->blength);
        } else
            mbuf = nullptr;

        if (DEBUG_GTE(DELTASUM, 2))
            rprintf(OUT_INFO, "send_files mapped %s%s%s of size %s\n", path, slash, fname,
                    big_num(st.st_size));

        write_ndx_and_attrs(f_out, ndx, iflags, fname, file, fnamecmp_type, xname, xlen);
        write_sum_head(f_xfer, s);

        if (DEBUG_GTE(DELTASUM, 2))
            rprintf(OUT_INFO, "calling match_sums %s%s%s\n", path, slash, fname);

        if (opts.log_before_transfer)
            log_item(OUT_CLIENT_INFO, file, iflags, nullptr);
        else if (!session.am_server && INFO_GTE(NAME, 1) && INFO_EQ(PROGRESS, 1))
            rprintf(OUT_CLIENT_INFO, "%s\n", fname);

        set_compression(fname);

        // Only the first pass of a whole list reads ahead.
        filesum_job *started = nullptr;
        if (phase == 0 && opts.append_mode == 0 && mbuf) {
            started = take_ahead(ndx, st);
            if (started || !ahead_started)
                read_ahead(ndx, file, started || s->count == 0 ? SUM_AHEAD_MAX : 1);
            ahead_started = true;
        }
        match_sums(f_xfer, s, mbuf, st.st_size, started);
        if (INFO_GTE(PROGRESS, 1))
            end_progress(st.st_size);

        log_item(log_code, file, iflags, nullptr);

        if (mbuf) {
            int j = unmap_file(mbuf);
            mbuf = nullptr;
            if (j) {
                io_error |= IOERR_GENERAL;
                rsyserr(OUT_XFER_ERROR, j, "read errors mapping %s", full_fname(fname));
            }
        }
        close(fd);

        free_sums(s);

        if (DEBUG_GTE(SEND, 1))
            rprintf(OUT_INFO, "sender finished %s%s%s\n", path, slash, fname);

        file->flags |= ENTRY_FILE_SENT;
    }

    set_redo_settings(REDO_SENDER, false);

    if (io_error != save_io_error && session.protocol_version >= 30)
        send_msg_int(MSG_IO_ERROR, io_error);

    if (DEBUG_GTE(SEND, 1))
        rprintf(OUT_INFO, "send files finished\n");

    match_report();

    write_ndx(f_out, NDX_DONE);
}

static void on_success(int32 ndx, const char *)
{
    successful_send(ndx);
}

static void on_deleted(int32 mode, const char *name)
{
    log_delete(name, mode);
}

void install_sender_msg_handlers()
{
    set_msg_handler(MSG_SUCCESS, on_success);
    set_msg_handler(MSG_DELETED, on_deleted);
}
