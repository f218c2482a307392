// The index stream between the generator, the sender and the receiver: each
// request (an index with its item flags, basis type and extra name), the
// control indexes woven into it, and the deletion statistics it carries.
#include "delta/request.h"

#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "base/exit.h"
#include "base/role.h"
#include "flist/flist.h"
#include "flist/itemflags.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "base/settings.h"

int32 read_ndx_and_attrs(int f_in, int f_out, int *iflag_ptr, uchar *type_ptr, char *buf,
                         int *len_ptr)
{
    int len, iflags = 0;
    file_list *flist;
    uchar fnamecmp_type = BASIS_DEST_FILE;
    int32 ndx;

next_index:
    while (true) {
        ndx = read_ndx(f_in);

        if (ndx >= 0)
            break;
        if (ndx == NDX_DONE)
            return ndx;
        if (ndx == NDX_DEL_STATS) {
            read_del_stats(f_in);
            if (session.am_sender && session.am_server)
                write_del_stats(f_out);
            continue;
        }
        // Only lists end (once) and are announced (before that end) here.
        if (!session.inc_recurse || session.am_sender || flist_eof
            || (ndx > NDX_FLIST_OFFSET && ndx != NDX_FLIST_EOF)) {
            int last = first_flist ? first_flist->prev->ndx_start + first_flist->prev->used - 1 : -1;
            rprintf(OUT_ERROR, "Invalid file index: %d (%d - %d) [%s]\n", ndx, NDX_DONE, last,
                    who_am_i());
            exit_cleanup(RERR_PROTOCOL);
        }
        if (ndx == NDX_FLIST_EOF) {
            flist_eof = 1;
            if (DEBUG_GTE(FLIST, 3))
                rprintf(OUT_INFO, "[%s] flist_eof=1\n", who_am_i());
            write_int(f_out, NDX_FLIST_EOF);
            continue;
        }
        ndx = NDX_FLIST_OFFSET - ndx;
        if (ndx < 0 || !dir_flist || ndx >= dir_flist->used || !claim_dir_list(ndx)) {
            ndx = NDX_FLIST_OFFSET - ndx;
            rprintf(OUT_ERROR, "Invalid dir index: %d (%d - %d) [%s]\n", ndx, NDX_FLIST_OFFSET,
                    NDX_FLIST_OFFSET - (dir_flist ? dir_flist->used : 0) + 1, who_am_i());
            exit_cleanup(RERR_PROTOCOL);
        }
        if (DEBUG_GTE(FLIST, 2))
            rprintf(OUT_INFO, "[%s] receiving flist for dir %d\n", who_am_i(), ndx);
        start_flist_forward(ndx);
        flist = recv_file_list(f_in, ndx);
        flist->parent_ndx = ndx;
        stop_flist_forward();
        // The generator works list by list and the receiver, busy with the
        // files before, may not wait for input (and so write) for long:
        // the list goes out at once, or the generator, and then the sender,
        // would stand idle while it sits in the output buffer.
        io_flush(NORMAL_FLUSH);
    }

    if (session.protocol_version >= 29) {
        iflags = read_shortint(f_in);
    } else
        iflags = IF_TRANSFER | IF_NO_DATA;

    // Older peers send a keep-alive as the list's count with IF_NEW alone.
    // Read on in a loop: a peer may send any number of them.
    if (session.protocol_version < 30 && cur_flist && ndx == cur_flist->used && iflags == IF_NEW) {
        if (session.am_sender)
            maybe_send_keepalive(time(nullptr), MSK_ALLOW_FLUSH);
        goto next_index;
    }

    flist = flist_for_ndx(ndx, "read_ndx_and_attrs");
    // The index just below a list names its parent directory, which only
    // lists of incremental recursion have.
    if (ndx < flist->ndx_start
        && (flist->parent_ndx < 0 || !dir_flist || flist->parent_ndx >= dir_flist->used)) {
        rprintf(OUT_ERROR, "Invalid file index: %d (%d - %d) [%s]\n", ndx, flist->ndx_start,
                flist->ndx_start + flist->used - 1, who_am_i());
        exit_cleanup(RERR_PROTOCOL);
    }
    if (flist != cur_flist) {
        // The sender counts the entries of its lists up to the current one;
        // requests move on one list at a time, so that sum is mostly kept
        // by adding the next list rather than summed again.
        if (session.am_sender && cur_flist && flist == cur_flist->next)
            file_old_total += flist->used;
        else if (session.am_sender) {
            file_old_total = flist->used;
            for (file_list *l = first_flist; l != flist; l = l->next)
                file_old_total += l->used;
        }
        cur_flist = flist;
    }

    if (iflags & IF_BASIS_TYPE)
        fnamecmp_type = read_byte(f_in);
    *type_ptr = fnamecmp_type;

    if (iflags & IF_XNAME) {
        len = read_vstring(f_in, buf, PATHBUF_LEN);
        if (len < 0)
            exit_cleanup(RERR_PROTOCOL);
    } else {
        *buf = '\0';
        len = -1;
    }
    *len_ptr = len;

    // A fuzzy basis is a file beside the destination (or beside it in a
    // basis directory): its name is a plain base name, never a path that
    // could open some other file of this host as the basis.
    if (fnamecmp_type >= BASIS_FUZZY && len > 0
        && (strchr(buf, '/') || strcmp(buf, ".") == 0 || strcmp(buf, "..") == 0)) {
        rprintf(OUT_ERROR, "received an unsafe basis name: %s [%s]\n", buf, who_am_i());
        exit_cleanup(RERR_PROTOCOL);
    }

    if (iflags & IF_TRANSFER) {
        int i = ndx - cur_flist->ndx_start;
        if (i < 0 || !S_ISREG(cur_flist->files[i]->mode)) {
            rprintf(OUT_ERROR, "received request to transfer non-regular file: %d [%s]\n", ndx,
                    who_am_i());
            exit_cleanup(RERR_PROTOCOL);
        }
    }

    *iflag_ptr = iflags;
    return ndx;
}

// Counts an item the generator created, by type, for the statistics.
void count_created(file_struct *file)
{
    stats.created_counts[0]++;
    if (S_ISDIR(file->mode))
        stats.created_counts[1]++;
    else if (S_ISLNK(file->mode))
        stats.created_counts[2]++;
    else if (S_ISCHR(file->mode) || S_ISBLK(file->mode))
        stats.created_counts[3]++;
    else if (!S_ISREG(file->mode))
        stats.created_counts[4]++;
}

void write_del_stats(int f)
{
    if (opts.read_batch)
        write_int(f, NDX_DEL_STATS);
    else
        write_ndx(f, NDX_DEL_STATS);
    const int32 *c = stats.deleted_counts;
    write_varint(f, c[0] - c[1] - c[2] - c[3] - c[4]);
    for (int i = 1; i < 5; i++)
        write_varint(f, c[i]);
}

void read_del_stats(int f)
{
    int64 total = 0;
    int32 counts[5];
    for (int i = 0; i < 5; i++) {
        counts[i] = read_varint(f);
        if (counts[i] < 0) {
            rprintf(OUT_ERROR, "Invalid deletion count %d [%s]\n", counts[i], who_am_i());
            exit_cleanup(RERR_PROTOCOL);
        }
        total += counts[i];
    }
    if (total > INT32_MAX) {
        rprintf(OUT_ERROR, "Invalid deletion count %lld [%s]\n", (long long)total, who_am_i());
        exit_cleanup(RERR_PROTOCOL);
    }
    stats.deleted_counts[0] = (int32)total;
    for (int i = 1; i < 5; i++)
        stats.deleted_counts[i] = counts[i];
}
