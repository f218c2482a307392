// The receiver: rebuilds each file from its basis and the sender's tokens in
// a temporary file, verifies the whole-file checksum and puts the result into
// place. Owns the temporary names; the exit path owns removing them.
#include "delta/receiver.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "base/exit.h"
#include "base/role.h"
#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/filesum.h"
#include "delta/token.h"
#include "flist/flist.h"
#include "generator/backup.h"
#include "generator/tovel.h"
#include "io/compat.h"
#include "io/io.h"
#include "lib/workers.h"
#include "log/log.h"
#include "log/progress.h"
#include "log/logfmt.h"
#include "base/settings.h"
#include "util/acls.h"
#include "util/syscall.h"
#include "util/util.h"

// Base names of temporary files stay within 255 bytes: the dot, at most 246
// bytes of the name, and the seven-byte suffix.
constexpr int TMPNAME_BASE_ROOM = 247;
constexpr int TMPNAME_SUFFIX_LEN = 7;

static int phase;
static bool redoing;
static int updating_basis_or_equiv;
static bitbag *delayed_bits;
static mode_t dflt_perms;

int get_tmpname(char *fnametmp, const char *fname, bool make_unique)
{
    int length = 0;
    const char *f;

    if (opts.tmpdir) {
        // At most 1021 bytes of the directory, then "/".
        length = (int)strlcpy(fnametmp, opts.tmpdir, PATHBUF_LEN - 2);
        if (length > PATHBUF_LEN - 3)
            length = PATHBUF_LEN - 3;
        fnametmp[length++] = '/';
    }
    if ((f = strrchr(fname, '/')) != nullptr) {
        ++f;
        if (!opts.tmpdir) {
            length = (int)(f - fname);
            if (length > PATHBUF_LEN - 3) {
                rprintf(OUT_XFER_ERROR, "temporary filename too long: %s\n", fname);
                fnametmp[0] = '\0';
                return 0;
            }
            memcpy(fnametmp, fname, length);
        }
    } else
        f = fname;
    if (*f == '.')
        f++;
    fnametmp[length++] = '.';

    int maxname = PATHBUF_LEN - TMPNAME_SUFFIX_LEN - length;
    if (maxname > TMPNAME_BASE_ROOM)
        maxname = TMPNAME_BASE_ROOM;
    if (maxname < 0) {
        rprintf(OUT_XFER_ERROR, "temporary filename too long: %s\n", fname);
        fnametmp[0] = '\0';
        return 0;
    }

    if (maxname) {
        size_t added = strlcpy(fnametmp + length, f, maxname);
        if (added >= (size_t)maxname) {
            added = maxname - 1;
            // A cut inside a multi-byte character drops the part left behind.
            if (f[added] & 0x80) {
                while (added > 0 && (fnametmp[length + added - 1] & 0x80))
                    added--;
            }
            fnametmp[length + added] = '\0';
        }
        length += (int)added;
        if (fnametmp[length - 1] == '.')
            length--;
    } else
        length--;  // no room at all: the suffix takes the place of the dot

    if (!make_unique) {
        memcpy(fnametmp + length, ".XXXXXX", TMPNAME_SUFFIX_LEN + 1);
        return 1;
    }

    static int limit;
    if (!limit) {
        limit = (int)getpid() + 100;
        if (limit > 999999 || limit < 100)
            limit = 100;
    }
    for (int num = limit - 100; num < limit; num++) {
        int n = snprintf(fnametmp + length, PATHBUF_LEN - length, ".%d", num);
        if (n < 0 || n >= PATHBUF_LEN - length)
            break;
        struct stat st;
        if (do_lstat(fnametmp, &st) < 0 && errno == ENOENT)
            return 1;
    }
    return 0;
}

int open_tmpfile(char *fnametmp, const char *fname, file_struct *file)
{
    if (!get_tmpname(fnametmp, fname, false))
        return -1;
    mode_t perms = (file->mode & 0700) | 0200;
    if (session.am_root < 0)
        perms |= 0600;
    int fd = do_mkstemp(fnametmp, perms);
    if (fd == -1) {
        rsyserr(OUT_XFER_ERROR, errno, "mkstemp %s failed", full_fname(fnametmp));
        return -1;
    }
    return fd;
}

[[noreturn]] static void report_write_error(const char *fname)
{
    rsyserr(OUT_XFER_ERROR, errno, "write failed on %s", full_fname(fname));
    exit_cleanup(RERR_FILEIO);
}

static void seek_or_die(int fd, OFF_T offset, int whence, OFF_T expect, const char *fname)
{
    OFF_T pos = do_lseek(fd, offset, whence);
    if (pos != expect) {
        rsyserr(OUT_XFER_ERROR, errno, "lseek of %s returned %s, not %s", full_fname(fname),
                big_num(pos), big_num(expect));
        exit_cleanup(RERR_FILEIO);
    }
}

// Writes out the buffered output and lets the checksum worker read up to
// `offset`; returns the new limit.
static OFF_T publish_output(filesum_job *job, int fd, OFF_T offset, const char *fname)
{
    if (flush_write_file(fd) < 0)
        report_write_error(fname);
    filesum_extend(job, offset);
    return offset;
}

// Files from this size on are checksummed by a worker that reads the output
// back while it is written, instead of on the data path; smaller ones that
// may be held are checksummed by a worker over a copy of their data.
constexpr OFF_T LATER_SUM_MIN_SIZE = 1 << 20;
// How much more of the output is written out before the worker may read it.
constexpr OFF_T LATER_SUM_STEP = 1 << 20;

// Blocks of a big new file are reserved ahead of its data, a step at a
// time: the file system then allocates them in runs instead of page by page
// as the data arrives, and a peer that announces more than it sends ties up
// at most one step. The size still grows only with what is written, and
// what is reserved past the end is given back. Not for sparse output (its
// holes must stay holes), in-place or appended updates, or kept partial
// files; a file system that cannot reserve just writes as usual.
constexpr OFF_T RESERVE_MIN_SIZE = 1 << 20;
constexpr OFF_T RESERVE_STEP = 64 << 20;

struct space_reservation {
    bool on;
    OFF_T end;    // reserved from 0 up to here
    OFF_T total;  // the announced length
};

static space_reservation start_reservation(int fd, OFF_T total_size)
{
    space_reservation rs{};
#ifdef FALLOC_FL_KEEP_SIZE
    rs.on = fd != -1 && !opts.inplace && opts.append_mode == 0 && opts.sparse_files <= 0 && !opts.keep_partial
            && total_size >= RESERVE_MIN_SIZE;
#endif
    rs.total = total_size;
    return rs;
}

// Makes sure the blocks up to `want` are reserved.
static void reserve_through(space_reservation &rs, int fd, OFF_T want)
{
#ifdef FALLOC_FL_KEEP_SIZE
    if (!rs.on || want <= rs.end)
        return;
    OFF_T len = rs.total - rs.end < RESERVE_STEP ? rs.total - rs.end : RESERVE_STEP;
    if (len <= 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, rs.end, len) != 0) {
        rs.on = false;
        return;
    }
    rs.end += len;
#else
    (void)rs;
    (void)fd;
    (void)want;
#endif
}

int receive_data(int f_in, char *fname_r, int fd_r, OFF_T size_r, const char *fname, int fd,
                 OFF_T total_size, later_sum *later)
{
    static char file_sum1[MAX_DIGEST_LEN];
    char file_sum2[MAX_DIGEST_LEN];
    map_struct *mapbuf = nullptr;
    sum_struct sum;
    OFF_T offset = 0;
    char *data;
    int32 i;

    read_sum_head(f_in, &sum);

    if (fd_r >= 0 && size_r > 0) {
        int32 read_size = sum.blength * 2 > 16384 ? sum.blength * 2 : 16384;
        mapbuf = map_file(fd_r, size_r, read_size, sum.blength);
        if (DEBUG_GTE(DELTASUM, 2))
            rprintf(OUT_INFO, "recv mapped %s of size %s\n", fname_r, big_num(size_r));
    }

    sum_init(session.checksum_seed);
    // The output must be readable and hold exactly the new data from its
    // start: a temporary file, not an appended or in-place one.
    filesum_job *job = nullptr;
    bool data_job = false;
    if (fd != -1 && !opts.inplace && opts.append_mode == 0) {
        if (total_size >= LATER_SUM_MIN_SIZE)
            job = filesum_start(fd, 0, session.checksum_seed);
        else if (later) {
            job = filesum_start_data(session.checksum_seed, total_size);
            data_job = true;
        }
    }
    // Sparse output has holes past its end until sparse_end: the worker
    // then reads only the finished file.
    const bool extend_job = job && !data_job && !opts.sparse_files;
    OFF_T published = 0;
    space_reservation reserve = start_reservation(fd, total_size);

    if (opts.append_mode > 0) {
        offset = (OFF_T)sum.count * sum.blength;
        if (sum.rem)
            offset -= sum.blength - sum.rem;
        if (opts.append_mode == 2 && mapbuf) {
            for (OFF_T j = 0; j < offset; j += CHUNK_SIZE) {
                int32 n = offset - j < CHUNK_SIZE ? (int32)(offset - j) : CHUNK_SIZE;
                if (INFO_GTE(PROGRESS, 1))
                    show_progress(j, total_size);
                sum_update(map_ptr(mapbuf, j, n), n);
            }
        }
        if (fd != -1)
            seek_or_die(fd, offset, SEEK_SET, offset, fname);
    }

    while (true) {
        if (INFO_GTE(PROGRESS, 1))
            show_progress(offset, total_size);
        if ((i = recv_token(f_in, &data)) == 0)
            break;
        if (allowed_lull)
            maybe_send_keepalive(time(nullptr), MSK_ALLOW_FLUSH | MSK_ACTIVE_RECEIVER);

        if (i > 0) {
            if (DEBUG_GTE(DELTASUM, 3))
                rprintf(OUT_INFO, "data recv %d at %s\n", i, big_num(offset));
            stats.literal_bytes += i;
            cleanup_got_literal = 1;
            if (!job)
                sum_update(data, i);
            else if (data_job)
                filesum_feed(job, data, (size_t)i);
            reserve_through(reserve, fd, offset + i);
            if (fd != -1 && write_file(fd, data, i) != i)
                report_write_error(fname);
            offset += i;
            if (extend_job && offset - published >= LATER_SUM_STEP)
                published = publish_output(job, fd, offset, fname);
            continue;
        }

        i = -(i + 1);
        check_token_block(i, sum.count);
        OFF_T offset2 = (OFF_T)i * sum.blength;
        int32 len = (i == sum.count - 1 && sum.rem != 0) ? sum.rem : sum.blength;
        stats.matched_bytes += len;

        bool seek_over = updating_basis_or_equiv && offset == offset2 && fd != -1;
        if (DEBUG_GTE(DELTASUM, 3))
            rprintf(OUT_INFO, "chunk[%d] of size %ld at %s offset=%s%s\n", i, (long)len,
                    big_num(offset2), big_num(offset), seek_over ? " (seek)" : "");

        const char *map = nullptr;
        if (mapbuf) {
            map = map_ptr(mapbuf, offset2, len);
            see_token(map, len);
            if (!job)
                sum_update(map, len);
            else if (data_job)
                filesum_feed(job, map, (size_t)len);
        }

        if (seek_over) {
            if (flush_write_file(fd) < 0)
                report_write_error(fname);
            offset += len;
            seek_or_die(fd, len, SEEK_CUR, offset, fname);
            continue;
        }
        reserve_through(reserve, fd, offset + len);
        if (fd != -1 && map && write_file(fd, map, len) != len)
            report_write_error(fname);
        offset += len;
        if (extend_job && offset - published >= LATER_SUM_STEP)
            published = publish_output(job, fd, offset, fname);
    }

    if (fd != -1 && flush_write_file(fd) < 0)
        report_write_error(fname);
    if (opts.inplace && fd != -1 && do_ftruncate(fd, offset) < 0)
        rsyserr(OUT_XFER_ERROR, errno, "ftruncate failed on %s", full_fname(fname));
    // A file shorter than its reservation gives back the blocks past its end.
    if (reserve.end > offset)
        (void)ftruncate(fd, offset);
    if (INFO_GTE(PROGRESS, 1))
        end_progress(total_size);
    if (fd != -1 && offset > 0 && sparse_end(fd, offset) != 0)
        report_write_error(fname);

    // Output that cannot be read back is not verified: it counts as a
    // mismatch.
    int read_error = 0;
    if (job)
        filesum_close(job, offset);
    if (job && !later) {
        int len = filesum_finish(job, file_sum1, &read_error);
        if (read_error)
            rsyserr(OUT_XFER_ERROR, read_error, "read back of %s failed", full_fname(fname));
        if (len != checksum_len)
            overflow_exit("checksum_len");
    } else if (sum_end(file_sum1) != checksum_len)
        overflow_exit("checksum_len");
    if (mapbuf)
        unmap_file(mapbuf);

    read_buf(f_in, file_sum2, checksum_len);
    if (DEBUG_GTE(DELTASUM, 2))
        rprintf(OUT_INFO, "got file_sum\n");
    if (later) {
        later->job = job;
        if (job) {
            memcpy(later->sender_sum, file_sum2, (size_t)checksum_len);
            return 1;
        }
    }
    if (fd != -1 && (read_error || memcmp(file_sum1, file_sum2, checksum_len) != 0))
        return 0;
    return 1;
}

void discard_receive_data(int f_in, OFF_T length)
{
    receive_data(f_in, nullptr, -1, 0, nullptr, -1, length);
}


void handle_delayed_updates(char *local_name)
{
    for (int ndx = -1; (ndx = bitbag_next_bit(delayed_bits, ndx)) >= 0;) {
        if (!cur_flist || ndx < cur_flist->ndx_start || ndx >= cur_flist->ndx_start + cur_flist->used)
            continue;
        file_struct *file = cur_flist->files[ndx - cur_flist->ndx_start];
        const char *fname = local_name ? local_name : f_name(file, nullptr);
        const char *partialptr = partial_dir_fname(fname);
        if (!partialptr)
            continue;
        if (opts.make_backups > 0 && !make_backup(fname, false))
            continue;
        if (DEBUG_GTE(RECV, 1))
            rprintf(OUT_INFO, "renaming %s to %s\n", partialptr, fname);
        if (do_rename(partialptr, fname) < 0) {
            rsyserr(OUT_XFER_ERROR, errno, "rename failed for %s (from %s)", full_fname(fname),
                    partialptr);
        } else {
            if (opts.remove_source_files || (opts.preserve_hard_links && (file->flags & FLAG_HLINKED)))
                send_msg_int(MSG_SUCCESS, ndx);
            handle_partial_dir(partialptr, PDIR_DELETE);
        }
    }
}

// Switches the settings for the redo pass (or back); a negated setting
// counts as off.
static void switch_redo_settings(bool redo)
{
    set_redo_settings(REDO_RECEIVER, redo);
    csum_length = redo ? SUM_LENGTH : SHORT_SUM_LENGTH;
    redoing = redo;
}

// The basis name for a request from protocol 29 on; null when the type names
// nothing usable (the destination is used then).
static const char *basis_for_type(uchar fnamecmp_type, const char *fname, const char *partialptr,
                                  file_struct *file, const char *xname, char *fnamecmpbuf)
{
    switch (fnamecmp_type) {
    case BASIS_DEST_FILE:
        return fname;
    case BASIS_PARTIAL_DIR:
        return partialptr;
    case BASIS_BACKUP:
        // The generator filled the backup while it read the destination.
        if (const char *bak = get_backup_name(fname)) {
            if (strlcpy(fnamecmpbuf, bak, PATHBUF_LEN) < (size_t)PATHBUF_LEN)
                return fnamecmpbuf;
        }
        return nullptr;
    case BASIS_FUZZY:
        if (file->dirname) {
            if (pathjoin(fnamecmpbuf, PATHBUF_LEN, file->dirname, xname) >= (size_t)PATHBUF_LEN)
                return nullptr;
            return fnamecmpbuf;
        }
        return xname;
    default:
        break;
    }
    if (fnamecmp_type > BASIS_FUZZY && fnamecmp_type - BASIS_FUZZY <= opts.basis_dir_cnt) {
        int k = fnamecmp_type - (BASIS_FUZZY + 1);
        size_t n = file->dirname
                       ? stringjoin(fnamecmpbuf, PATHBUF_LEN, opts.basis_dir[k], "/", file->dirname, "/",
                                    xname, nullptr)
                       : pathjoin(fnamecmpbuf, PATHBUF_LEN, opts.basis_dir[k], xname);
        return n < (size_t)PATHBUF_LEN ? fnamecmpbuf : nullptr;
    }
    if (fnamecmp_type < opts.basis_dir_cnt) {
        if (pathjoin(fnamecmpbuf, PATHBUF_LEN, opts.basis_dir[fnamecmp_type], fname) >= (size_t)PATHBUF_LEN)
            return nullptr;
        return fnamecmpbuf;
    }
    rprintf(OUT_ERROR, "invalid basis_dir index: %d.\n", fnamecmp_type);
    exit_cleanup(RERR_PROTOCOL);
}

// Replaying a batch: the recorded stream holds every file the recording
// run sent, while this run's generator (its indexes arrive as plain ints on
// batch_gen_fd) may want fewer. A file is received only once the generator
// has asked for it, so that its directory exists by then.
static int32 batch_next_ndx = -1;
static bool batch_gen_done;
// The files that failed here and wait for their recorded resend, in the
// order they failed.
static std::vector<int32> batch_redo_list;

static void no_batched_update(int32 ndx, bool is_redo)
{
    file_list *flist = flist_for_ndx(ndx, "no_batched_update");
    const char *name = f_name(flist->files[ndx - flist->ndx_start], nullptr);
    rprintf(OUT_XFER_ERROR, "(No batched update for%s \"%s\")\n", is_redo ? " resend of" : "", name);
    if (session.inc_recurse && !opts.dry_run)
        send_msg_int(MSG_NO_SEND, ndx);
}

// Whether the replaying generator asked for `ndx` of list number
// `flist_num`. Under incremental recursion its requests carry an end index
// per finished list, and a list may end late (after later lists' requests):
// nothing is read past the list's end, nor once a later index was seen.
static bool gen_wants_ndx(int32 ndx, int flist_num)
{
    static int list_ends;
    static int32 highest_seen = -1;
    if (batch_gen_done)
        return false;
    io_flush(NORMAL_FLUSH);
    while (batch_next_ndx < ndx) {
        if (session.inc_recurse && (list_ends >= flist_num || highest_seen >= ndx))
            return false;
        if (batch_next_ndx >= 0)
            no_batched_update(batch_next_ndx, false);
        batch_next_ndx = read_int(session.batch_gen_fd);
        if (batch_next_ndx < 0) {
            if (session.inc_recurse) {
                list_ends++;
                continue;
            }
            batch_gen_done = true;
            return false;
        }
        if (batch_next_ndx > highest_seen)
            highest_seen = batch_next_ndx;
    }
    if (batch_next_ndx != ndx)
        return false;
    batch_next_ndx = -1;
    return true;
}

// Whether the batch's resend of `ndx` is one this run waits for. Failed
// files before it were not resent: they are reported.
static bool we_want_redo(int32 ndx)
{
    size_t n = 0;
    while (n < batch_redo_list.size() && batch_redo_list[n] < ndx)
        no_batched_update(batch_redo_list[n++], true);
    bool wanted = n < batch_redo_list.size() && batch_redo_list[n] == ndx;
    batch_redo_list.erase(batch_redo_list.begin(), batch_redo_list.begin() + (ptrdiff_t)(n + wanted));
    return wanted;
}

// A recording resends a failed file before it retires the file's list, so
// at the end of a list its failed files that were not resent never will be:
// they are reported, and the generator can finish the list.
static void report_unsent_redos(const file_list *flist)
{
    const int32 end = flist->ndx_start + flist->used;
    size_t kept = 0;
    for (int32 ndx : batch_redo_list) {
        if (ndx >= flist->ndx_start && ndx < end)
            no_batched_update(ndx, true);
        else
            batch_redo_list[kept++] = ndx;
    }
    batch_redo_list.resize(kept);
}

// What holds for the whole receiving loop.
struct recv_run {
    int f_in, f_out;
    char *local_name;
    int max_phase;
    int itemizing;                // log items that need no transfer
    int log_code;                 // class of the line logged after a transfer
    char perms_dir[PATHBUF_LEN];  // the directory dflt_perms was found for
};

// One requested file: the request, the names it is received under and the
// descriptors open for it.
struct recv_item {
    int32 ndx;
    int iflags;
    uchar fnamecmp_type;
    int xlen;
    file_struct *file;
    char *fname;
    const char *partialptr;  // where a partial file is kept, or null
    const char *fnamecmp;    // the basis name
    int fd1;                 // the open basis, or -1
    int fd2;                 // the output, or -1
    struct stat st;          // the basis; size and mode 0 without one
    char fbuf[PATHBUF_LEN];
    char xname[PATHBUF_LEN];
    char fnametmp[PATHBUF_LEN];
    char fnamecmpbuf[PATHBUF_LEN];
};

// An end index: under incremental recursion it retires the oldest list;
// otherwise (and after the last list) the next phase begins. False when the
// last phase is over.
static bool end_of_list(recv_run &run)
{
    if (!session.am_server && INFO_GTE(PROGRESS, 2)) {
        // Once the last incremental list is gone every file has been
        // checked; a whole list ends at its last entry.
        if (session.inc_recurse && !first_flist)
            set_all_files_checked();
        else if (cur_flist)
            set_current_file_index(nullptr, 0);
        end_progress(0);
    }
    // The generator's requests up to the end of the finished list that the
    // batch cannot serve are reported while that list is still there to
    // name them. Under incremental recursion each end index retires a list,
    // and the last one leaves none.
    if (opts.read_batch && phase == 0 && first_flist) {
        if (session.inc_recurse)
            report_unsent_redos(first_flist);
        gen_wants_ndx(first_flist->ndx_start + first_flist->used, first_flist->flist_num);
    }
    if (session.inc_recurse && first_flist) {
        flist_free(first_flist);
        if (first_flist)
            return true;
    }
    // A file that failed here but was not resent in the recording cannot be
    // completed from this batch: say so.
    if (opts.read_batch && phase == 1)
        we_want_redo(INT32_MAX);
    if (++phase > run.max_phase)
        return false;
    if (DEBUG_GTE(RECV, 1))
        rprintf(OUT_INFO, "recv_files phase=%d\n", phase);
    if (phase == 2 && opts.delay_updates)
        handle_delayed_updates(run.local_name);
    write_int(run.f_out, NDX_DONE);
    return true;
}

// Drops a file's data after a failure before its output was set up, so the
// stream stays in step, and tells the generator it did not arrive.
static void give_up_file(recv_run &run, recv_item &r)
{
    discard_receive_data(run.f_in, f_length(r.file));
    if (r.fd1 != -1)
        close(r.fd1);
    if (session.inc_recurse)
        send_msg_int(MSG_NO_SEND, r.ndx);
}

static void finish_all_held();

// The part of a request that needs no basis: the entry and its name, items
// only logged, the redo settings, the counters, and the cases whose data is
// not written (a batch without this file, no transfers, --only-write-batch,
// a path through a received symlink). True when the data is to be received.
static bool set_up_file(recv_run &run, recv_item &r)
{
    if (r.ndx - cur_flist->ndx_start >= 0)
        r.file = cur_flist->files[r.ndx - cur_flist->ndx_start];
    else
        r.file = dir_flist->files[cur_flist->parent_ndx];
    file_struct *file = r.file;
    r.fname = run.local_name ? run.local_name : f_name(file, r.fbuf);
    r.fd1 = r.fd2 = -1;

    if (DEBUG_GTE(RECV, 1))
        rprintf(OUT_INFO, "recv_files(%s)\n", r.fname);

    if (!(r.iflags & IF_TRANSFER)) {
        maybe_log_item(file, r.iflags, run.itemizing, r.xname);
        if (r.iflags & IF_NEW)
            count_created(file);
        return false;
    }
    if (phase == 2) {
        rprintf(OUT_ERROR, "got transfer request in phase 2 [%s]\n", who_am_i());
        exit_cleanup(RERR_PROTOCOL);
    }

    // Held files are finished under the settings they came with.
    if (file->flags & ENTRY_FILE_SENT) {
        if (csum_length == SHORT_SUM_LENGTH) {
            finish_all_held();
            switch_redo_settings(true);
        }
    } else {
        if (csum_length != SHORT_SUM_LENGTH) {
            finish_all_held();
            switch_redo_settings(false);
        }
        if (r.iflags & IF_NEW)
            count_created(file);
    }

    if (!session.am_server && INFO_GTE(PROGRESS, 1))
        set_current_file_index(file, r.ndx);
    stats.xferred_files++;
    stats.transferred_size += f_length(file);
    cleanup_got_literal = 0;

    if (!opts.log_before_transfer)
        remember_initial_stats();

    if (opts.read_batch && !(redoing ? we_want_redo(r.ndx) : gen_wants_ndx(r.ndx, cur_flist->flist_num))) {
        rprintf(OUT_INFO, "(Skipping batched update for%s \"%s\")\n", redoing ? " resend of" : "", r.fname);
        discard_receive_data(run.f_in, f_length(file));
        file->flags |= ENTRY_FILE_SENT;
        return false;
    }

    if (!opts.do_xfers) {
        log_item(OUT_CLIENT_INFO, file, r.iflags, nullptr);
        if (opts.read_batch)
            discard_receive_data(run.f_in, f_length(file));
        return false;
    }
    if (opts.write_batch < 0) {
        log_item(OUT_CLIENT_INFO, file, r.iflags, nullptr);
        if (!session.am_server)
            discard_receive_data(run.f_in, f_length(file));
        if (session.inc_recurse)
            send_msg_int(MSG_SUCCESS, r.ndx);
        return false;
    }

    // A sender may ask for a file the generator skipped: check its path
    // here too before anything is opened or created under it.
    if (path_uses_received_symlink(r.fname)) {
        rprintf(OUT_XFER_ERROR, "skipping %s: a parent directory is a symlink from the file list\n",
                full_fname(r.fname));
        give_up_file(run, r);
        return false;
    }

    r.partialptr = opts.partial_dir ? partial_dir_fname(r.fname) : r.fname;
    return true;
}

// The basis name: from protocol 29 the generator's basis type says which;
// before it the receiver guesses in the same order the generator looks.
static void choose_basis_name(recv_item &r)
{
    if (session.protocol_version >= 29) {
        r.fnamecmp = basis_for_type(r.fnamecmp_type, r.fname, r.partialptr, r.file, r.xname, r.fnamecmpbuf);
        if (!r.fnamecmp) {
            r.fnamecmp = r.fname;
            r.fnamecmp_type = BASIS_DEST_FILE;
        }
        return;
    }
    const char *bak = opts.inplace && opts.make_backups > 0 ? get_backup_name(r.fname) : nullptr;
    if (bak && strlcpy(r.fnamecmpbuf, bak, PATHBUF_LEN) < (size_t)PATHBUF_LEN) {
        r.fnamecmp = r.fnamecmpbuf;
        r.fnamecmp_type = BASIS_BACKUP;
    } else if (opts.partial_dir && r.partialptr) {
        r.fnamecmp = r.partialptr;
        r.fnamecmp_type = BASIS_PARTIAL_DIR;
    } else {
        r.fnamecmp = r.fname;
        r.fnamecmp_type = BASIS_DEST_FILE;
    }
}

// Opens the basis, when there is one to read, and takes the new file's
// mode from it when permissions are not kept. False when the file was given
// up (a directory in the way, an unreadable basis).
static bool open_basis(recv_run &run, recv_item &r)
{
    // A new file has no signatures, so no block can refer to a basis: do
    // not look for one.
    if (session.protocol_version >= 29 && (r.iflags & IF_NEW) && r.fnamecmp_type == BASIS_DEST_FILE)
        r.fd1 = -1;
    else
        r.fd1 = do_open(r.fnamecmp, O_RDONLY, 0);
    if (r.fd1 == -1 && session.protocol_version < 29 && r.fnamecmp != r.fname) {
        r.fnamecmp = r.fname;
        r.fnamecmp_type = BASIS_DEST_FILE;
        r.fd1 = do_open(r.fnamecmp, O_RDONLY, 0);
        if (r.fd1 == -1 && opts.basis_dir[0]
            && pathjoin(r.fnamecmpbuf, PATHBUF_LEN, opts.basis_dir[0], r.fname) < (size_t)PATHBUF_LEN) {
            r.fnamecmp = r.fnamecmpbuf;
            r.fnamecmp_type = 0;
            r.fd1 = do_open(r.fnamecmp, O_RDONLY, 0);
        }
    }
    updating_basis_or_equiv = opts.inplace && (r.fnamecmp == r.fname || r.fnamecmp_type == BASIS_BACKUP);

    if (r.fd1 == -1) {
        r.st.st_mode = 0;
        r.st.st_size = 0;
    } else if (do_fstat(r.fd1, &r.st) < 0) {
        rsyserr(OUT_XFER_ERROR, errno, "fstat %s failed", full_fname(r.fnamecmp));
        give_up_file(run, r);
        return false;
    }

    if (r.fd1 != -1 && S_ISDIR(r.st.st_mode) && r.fnamecmp == r.fname) {
        rprintf(OUT_XFER_ERROR, "recv_files: %s is a directory\n", full_fname(r.fnamecmp));
        give_up_file(run, r);
        return false;
    }

    if (r.fd1 != -1 && !S_ISREG(r.st.st_mode)) {
        close(r.fd1);
        r.fd1 = -1;
        r.st.st_mode = 0;
        r.st.st_size = 0;
    }

    if (!opts.preserve_perms) {
        // New files take their directory's default ACL into account.
        const char *dn = r.file->dirname ? r.file->dirname : ".";
        if (strcmp(dn, run.perms_dir) != 0) {
            dflt_perms = default_perms_for_dir(dn);
            strlcpy(run.perms_dir, dn, sizeof run.perms_dir);
        }
        r.file->mode = dest_mode(r.file->mode, r.st.st_mode, dflt_perms, r.fd1 != -1);
    }
    return true;
}

// Opens what the new contents are written to: the destination itself with
// --inplace, else a temporary file beside it. Either is registered with the
// exit path, which keeps or removes an interrupted file. False when the
// file was given up.
static bool open_output(recv_run &run, recv_item &r)
{
    if (opts.inplace) {
        r.fd2 = do_open(r.fname, O_WRONLY | O_CREAT, 0600);
        if (r.fd2 == -1)
            rsyserr(OUT_XFER_ERROR, errno, "open %s failed", full_fname(r.fname));
        else if (updating_basis_or_equiv)
            cleanup_set(nullptr, nullptr, r.file, r.fd1, r.fd2);
    } else {
        r.fd2 = open_tmpfile(r.fnametmp, r.fname, r.file);
        if (r.fd2 != -1)
            cleanup_set(r.fnametmp, r.partialptr, r.file, r.fd1, r.fd2);
    }
    if (r.fd2 == -1) {
        give_up_file(run, r);
        return false;
    }
    return true;
}

// Closing the last descriptor of a replaced file makes the kernel drop its
// cached pages there and then, which for a big file takes a good part of a
// second. A big basis that the new file replaces is therefore kept open
// until the new file is in place and then closed on a short-lived thread of
// its own, while the receiver goes on; the thread only closes and may be
// abandoned at exit.
constexpr OFF_T CLOSE_AWAY_MIN_SIZE = 64 << 20;

static bool closes_away(const recv_item &r)
{
    return r.fd1 != -1 && !opts.inplace && r.fnamecmp == r.fname && r.st.st_size >= CLOSE_AWAY_MIN_SIZE;
}

static void *close_fd_main(void *arg)
{
    close((int)(intptr_t)arg);
    return nullptr;
}

static void close_basis(recv_item &r)
{
    if (r.fd1 == -1)
        return;
    if (!closes_away(r) || !start_detached_thread(close_fd_main, (void *)(intptr_t)r.fd1))
        close(r.fd1);
    r.fd1 = -1;
}

// Receives and verifies the data, logging the item around it, and closes
// the output (and the basis, unless it closes once replaced). Returns
// receive_data's verdict.
static int receive_file(recv_run &run, recv_item &r, later_sum *later)
{
    if (opts.log_before_transfer)
        log_item(OUT_CLIENT_INFO, r.file, r.iflags, nullptr);
    else if (!session.am_server && INFO_GTE(NAME, 1) && INFO_EQ(PROGRESS, 1))
        rprintf(OUT_INFO, "%s\n", r.fname);

    int recv_ok = receive_data(run.f_in, (char *)r.fnamecmp, r.fd1, r.st.st_size, r.fname, r.fd2,
                               f_length(r.file), later);

    log_item(run.log_code, r.file, r.iflags, nullptr);

    if (r.fd1 != -1 && !closes_away(r)) {
        close(r.fd1);
        r.fd1 = -1;
    }
    if (close(r.fd2) < 0) {
        rsyserr(OUT_ERROR, errno, "close failed on %s", full_fname(opts.inplace ? r.fname : r.fnametmp));
        exit_cleanup(RERR_FILEIO);
    }
    return recv_ok;
}

// Puts the received file in place, or into the partial directory when it
// failed verification or waits for --delay-updates. Returns the outcome: 1
// done, 0 failed verification, 2 waiting in the partial directory, -1
// failed (reported).
static int put_in_place(recv_run &run, recv_item &r, int recv_ok)
{
    if ((recv_ok == 0 || (opts.delay_updates && r.partialptr)) && !opts.inplace) {
        if (!opts.keep_partial || !r.partialptr)
            do_unlink(r.fnametmp);
        else if (!handle_partial_dir(r.partialptr, PDIR_CREATE)) {
            rprintf(OUT_ERROR, "Unable to create partial-dir for %s -- discarding %s.\n",
                    run.local_name ? run.local_name : f_name(r.file, nullptr),
                    recv_ok ? "completed file" : "partial file");
            do_unlink(r.fnametmp);
            recv_ok = -1;
        } else if (!finish_transfer(r.partialptr, r.fnametmp, r.fnamecmp, nullptr, r.file, recv_ok,
                                    !opts.partial_dir))
            recv_ok = -1;
        else if (opts.delay_updates && recv_ok) {
            bitbag_set_bit(delayed_bits, r.ndx);
            recv_ok = 2;
        } else
            r.partialptr = nullptr;
    } else {
        const char *partial = r.partialptr == r.fname ? nullptr : r.partialptr;
        if (!finish_transfer(r.fname, r.fnametmp, r.fnamecmp, partial, r.file, recv_ok, 1))
            recv_ok = -1;
        else if (r.fnamecmp_type == BASIS_PARTIAL_DIR && r.partialptr) {
            // The partial file served as the basis and is now used up.
            do_unlink(r.partialptr);
            handle_partial_dir(r.partialptr, PDIR_DELETE);
        }
    }
    return recv_ok;
}

// Tells the generator how the file ended: arrived, to be sent again in the
// redo pass, or given up.
static void report_outcome(recv_run &run, recv_item &r, int recv_ok)
{
    file_struct *file = r.file;
    switch (recv_ok) {
    case 2:
        break;
    case 1:
        if (opts.remove_source_files || session.inc_recurse || (opts.preserve_hard_links && (file->flags & FLAG_HLINKED)))
            send_msg_int(MSG_SUCCESS, r.ndx);
        break;
    case 0: {
        int msgtype = redoing ? OUT_XFER_ERROR : OUT_WARNING;
        if (msgtype == OUT_XFER_ERROR || INFO_GTE(NAME, 1)) {
            const char *errstr, *redostr, *keptstr;
            if (!(opts.keep_partial && r.partialptr) && !opts.inplace)
                keptstr = "discarded";
            else if (opts.partial_dir)
                keptstr = "put into partial-dir";
            else
                keptstr = "retained";
            if (msgtype == OUT_XFER_ERROR) {
                errstr = "ERROR";
                redostr = "";
            } else {
                errstr = "WARNING";
                redostr = opts.read_batch ? " (may try again)" : " (will try again)";
            }
            rprintf(msgtype, "%s: %s failed verification -- update %s%s.\n", errstr,
                    run.local_name ? f_name(file, nullptr) : r.fname, keptstr, redostr);
        }
        if (!redoing) {
            if (opts.read_batch)
                batch_redo_list.push_back(r.ndx);
            send_msg_int(MSG_REDO, r.ndx);
            file->flags |= ENTRY_FILE_SENT;
        } else if (session.inc_recurse)
            send_msg_int(MSG_NO_SEND, r.ndx);
        break;
    }
    case -1:
        if (session.inc_recurse)
            send_msg_int(MSG_NO_SEND, r.ndx);
        break;
    }
}

// Files are verified by workers while the next files arrive: a big file's
// worker reads the output back, a small file's digests a copy of its data.
// Until its result is in, a file is held under its temporary name; held
// files are finished (put in place, or failed and asked for again) and
// reported strictly in the order they arrived, files verified on the spot
// included, so the generator sees the outcomes in the order it would
// without the workers. They are all finished after 20 ms without input
// (the generator may be waiting for their reports), before every end index
// (so a phase's redo requests precede its end) and before the redo settings
// switch; a wait for input first hands the small files' digests to the
// workers. The exit path removes the held temporary files. Only plain runs
// hold files: no partial directory, backups, temporary directory, in-place,
// appended or delayed updates, or batch replay.
constexpr int MAX_HELD = 64;
// Big files held at once: each may keep a worker busy.
constexpr int MAX_HELD_BIG = FILESUM_WORKERS;

struct held_file {
    recv_item r;
    later_sum later;
    int verdict;  // receive_data's, for a file verified on the spot
    bool big;     // its worker reads the output back
};
static held_file *held;  // a ring of MAX_HELD
static int held_head, held_count, held_big;
static recv_run *held_run;
static bool finishing_held;

static bool may_hold()
{
    return !opts.inplace && !opts.delay_updates && opts.append_mode == 0 && opts.make_backups <= 0
           && !opts.partial_dir && !opts.tmpdir && !opts.read_batch;
}

static void remove_held_files()
{
    for (int k = 0; k < held_count; k++)
        do_unlink(held[(held_head + k) % MAX_HELD].r.fnametmp);
    held_count = 0;
    held_big = 0;
}

// Copies a received file into the ring; pointers into the item move with it.
static void hold_file(const recv_item &src, int verdict, const later_sum &later, bool big)
{
    held_file &h = held[(held_head + held_count) % MAX_HELD];
    h.r = src;
    h.later = later;
    h.verdict = verdict;
    h.big = big;
    held_big += big;
    const uintptr_t from = (uintptr_t)&src, to = (uintptr_t)&h.r;
    auto moved = [&](const char *ptr) -> char * {
        uintptr_t at = (uintptr_t)ptr;
        if (ptr && at >= from && at < from + sizeof src)
            return (char *)(to + (at - from));
        return (char *)ptr;
    };
    h.r.fname = moved(src.fname);
    h.r.partialptr = moved(src.partialptr);
    h.r.fnamecmp = moved(src.fnamecmp);
    held_count++;
}

// Finishes the oldest held file, waiting for its checksum when `wait`;
// false when it is not ready.
static bool finish_held(bool wait)
{
    held_file &h = held[held_head];
    int recv_ok = h.verdict;
    if (h.later.job) {
        if (!wait && !filesum_ready(h.later.job))
            return false;
        char sum[MAX_DIGEST_LEN];
        int read_error;
        int len = filesum_finish(h.later.job, sum, &read_error);
        h.later.job = nullptr;
        if (read_error)
            rsyserr(OUT_XFER_ERROR, read_error, "read back of %s failed", full_fname(h.r.fname));
        recv_ok = !read_error && len == checksum_len && memcmp(sum, h.later.sender_sum, (size_t)len) == 0;
    }
    finishing_held = true;
    recv_ok = put_in_place(*held_run, h.r, recv_ok);
    close_basis(h.r);
    held_head = (held_head + 1) % MAX_HELD;
    held_count--;
    held_big -= h.big;
    report_outcome(*held_run, h.r, recv_ok);
    finishing_held = false;
    return true;
}

// A worker takes part: the newer files' digests run while the oldest are
// finished.
static void finish_all_held()
{
    if (held_count > 1)
        filesum_kick();
    while (held_count)
        finish_held(true);
}

// Asked before each wait for input: the wait is time the workers can use.
static bool holding_files()
{
    if (held_count == 0 || finishing_held)
        return false;
    filesum_kick();
    return true;
}

int recv_files(int f_in, int f_out, char *local_name)
{
    recv_run run;
    run.f_in = f_in;
    run.f_out = f_out;
    run.local_name = local_name;
    run.max_phase = session.protocol_version >= 29 ? 2 : 1;
    run.itemizing = session.am_server ? opts.logfile_format_has_i : opts.stdout_format_has_i;
    run.log_code = opts.log_before_transfer ? OUT_LOG_ONLY : OUT_INFO;
    run.perms_dir[0] = '\0';
    recv_item r;
    r.fnametmp[0] = '\0';

    dflt_perms = (ACCESSPERMS & ~session.orig_umask);

    if (DEBUG_GTE(RECV, 1))
        rprintf(OUT_INFO, "recv_files(%d) starting\n", cur_flist->used);

    if (opts.delay_updates)
        delayed_bits = bitbag_create(cur_flist->used + 1);

    held = new held_file[MAX_HELD];
    held_run = &run;
    exit_hooks.remove_unverified_files = remove_held_files;
    input_idle_hooks.holding = holding_files;
    input_idle_hooks.finish = finish_all_held;

    while (true) {
        cleanup_disable();

        r.ndx = read_ndx_and_attrs(f_in, f_out, &r.iflags, &r.fnamecmp_type, r.xname, &r.xlen);
        if (r.ndx == NDX_DONE) {
            finish_all_held();
            if (!end_of_list(run))
                break;
            continue;
        }
        if (!set_up_file(run, r))
            continue;
        choose_basis_name(r);
        if (!open_basis(run, r) || !open_output(run, r))
            continue;
        later_sum later{};
        int recv_ok = receive_file(run, r, held && may_hold() ? &later : nullptr);
        if (later.job || held_count) {
            bool big = later.job && f_length(r.file) >= LATER_SUM_MIN_SIZE;
            while (held_count == MAX_HELD || (big && held_big == MAX_HELD_BIG))
                finish_held(true);
            hold_file(r, recv_ok, later, big);
            cleanup_disable();
            while (held_count && finish_held(false)) {
            }
            continue;
        }
        recv_ok = put_in_place(run, r, recv_ok);
        cleanup_disable();
        close_basis(r);
        report_outcome(run, r, recv_ok);
    }
    finish_all_held();
    set_redo_settings(REDO_RECEIVER, false);

    if (phase == 2 && opts.delay_updates)  // only reached when the last phase is 1
        handle_delayed_updates(local_name);

    if (DEBUG_GTE(RECV, 1))
        rprintf(OUT_INFO, "recv_files finished\n");

    return 0;
}
