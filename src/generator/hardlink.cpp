// Linking hard-link group members on the receiving side: each member is made
// a link to its group's leader once the leader is in place, or waits for it.
// The groups and their chains come from flist/hlink.cpp.
#include "generator/hardlink.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "base/exit.h"
#include "base/role.h"
#include "flist/flist.h"
#include "flist/hlink.h"
#include "generator/delete.h"
#include "generator/generator.h"
#include "generator/tovel.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "base/settings.h"
#include "util/hashtable.h"
#include "util/syscall.h"
#include "util/util.h"

// The entry at wire index `ndx` when its list is still alive, else null.
static file_struct *alive_entry(int ndx, file_list **flist_p)
{
    file_list *flist = flist_for_ndx(ndx, nullptr);
    if (!flist || ndx < flist->ndx_start)
        return nullptr;
    *flist_p = flist;
    return flist->files[ndx - flist->ndx_start];
}

[[noreturn]] static void hlink_table_fault(const char *fmt, int32 gnum, const char *extra,
                                           const file_struct *file)
{
    char namebuf[PATHBUF_LEN];
    f_name(file, namebuf);
    if (extra)
        rprintf(OUT_ERROR, fmt, gnum, extra, namebuf);
    else
        rprintf(OUT_ERROR, fmt, gnum, namebuf);
    exit_cleanup(RERR_MESSAGEIO);
}

// Follows `file`'s chain to the nearest earlier member that was not skipped,
// dropping skipped ones from the chain. Returns that member (its index in
// *prev_ndx_p, its list in *flist_p), or null; then *name_p holds the
// leader's name remembered from an earlier list, or null.
static file_struct *check_prior(file_struct *file, int32 gnum, int *prev_ndx_p,
                                file_list **flist_p, const char **name_p)
{
    int prev_ndx = f_hl_prev(file);
    file_struct *fp;
    *name_p = nullptr;

    while (prev_ndx >= 0 && (fp = alive_entry(prev_ndx, flist_p)) != nullptr) {
        if (!(fp->flags & ENTRY_HLINK_SKIPPED)) {
            *prev_ndx_p = prev_ndx;
            return fp;
        }
        f_hl_prev(file) = prev_ndx = f_hl_prev(fp);
    }

    ht_int32_node *node;
    if (session.inc_recurse && prior_hlinks
        && (node = (ht_int32_node *)hashtable_find(prior_hlinks, gnum, 0)) != nullptr) {
        if (!node->data)
            hlink_table_fault("Hlink node data for %d is NULL (%s)\n", gnum, nullptr, file);
        if (*(const char *)node->data)
            *name_p = (const char *)node->data;
        else
            f_hl_prev(file) = -1; // every earlier member was skipped
    }
    *prev_ndx_p = -1;
    *flist_p = nullptr;
    return nullptr;
}

// Links `fname` to the leader at `oldname` unless it already is that file.
// `realname` is the leader's name as reported.
static int maybe_hard_link(file_struct *file, int ndx, char *fname, int statret, stat_x *sxp,
                           const char *oldname, const struct stat *old_st, const char *realname,
                           int itemizing, int code)
{
    if (statret == 0 && sxp->st.st_dev == old_st->st_dev && sxp->st.st_ino == old_st->st_ino) {
        if (itemizing)
            itemize(fname, file, ndx, statret, sxp, IF_LOCAL_CHANGE | IF_XNAME, 0, "");
        if (INFO_GTE(NAME, 2) && maybe_ATTRS_REPORT)
            rprintf(OUT_CLIENT_INFO, "%s is uptodate\n", fname);
        file->flags |= ENTRY_HLINK_DONE;
        return 0;
    }

    // Members of one inode share its type. A list that groups, say, a file
    // with a symlink would otherwise turn the file's name into that symlink,
    // and entries below the name would be written through it.
    if (old_st->st_mode && (old_st->st_mode & S_IFMT) != (file->mode & S_IFMT)) {
        rprintf(OUT_XFER_ERROR, "skipping %s: its hard-link leader %s is of another type\n",
                full_fname(fname), realname);
        return -1;
    }

    if (!atomic_create(file, fname, oldname, 0, sxp, statret == 0 ? get_del_for_flag(file->mode) : 0,
                       true))
        return -1;

    // An item of another type that was replaced is reported as a new name.
    if (statret == 0 && (sxp->st.st_mode & S_IFMT) != (file->mode & S_IFMT))
        statret = -1;
    if (itemizing)
        itemize(fname, file, ndx, statret, sxp, IF_LOCAL_CHANGE | IF_XNAME, 0, realname);
    if (code != OUT_NONE && INFO_GTE(NAME, 1))
        rprintf(code, "%s => %s\n", fname, realname);
    return 0;
}

// With --link-dest, a missing member may already be linked to the leader in
// one of the basis directories; that copy then stands in for the member.
static void check_link_dests(char *fname, int *statret_p, stat_x *sxp,
                             const struct stat *leader_st, file_struct *file, int *itemizing_p,
                             int *code_p)
{
    char cmpbuf[PATHBUF_LEN];
    stat_x alt_sx;
    memset(&alt_sx, 0, sizeof alt_sx);

    for (int j = 0; j < opts.basis_dir_cnt && opts.basis_dir[j]; j++) {
        if (pathjoin(cmpbuf, sizeof cmpbuf, opts.basis_dir[j], fname) >= sizeof cmpbuf)
            continue;
        if (link_stat(cmpbuf, &alt_sx.st, 0) < 0)
            continue;
        if (opts.link_dest) {
            if (alt_sx.st.st_dev != leader_st->st_dev || alt_sx.st.st_ino != leader_st->st_ino)
                continue;
            *statret_p = 1;
            if (opts.stdout_format_has_i == 0 || (!INFO_GTE(NAME, 2) && opts.stdout_format_has_i < 2)) {
                *itemizing_p = 0;
                *code_p = OUT_NONE;
                if (INFO_GTE(NAME, 2) && maybe_ATTRS_REPORT)
                    rprintf(OUT_CLIENT_INFO, "%s is uptodate\n", fname);
            }
            break;
        }
        if (unchanged_file(cmpbuf, file, &alt_sx.st)) {
            *statret_p = 1;
            break;
        }
    }
    if (*statret_p == 1)
        sxp->st = alt_sx.st;
}

int hard_link_check(file_struct *file, int ndx, char *fname, int statret, stat_x *sxp,
                    int itemizing, int code)
{
    char namebuf[PATHBUF_LEN], altbuf[PATHBUF_LEN];
    const char *prev_name, *realname;
    struct stat prev_st;
    file_list *flist;
    int32 gnum = session.inc_recurse ? f_hl_gnum(file) : -1;
    int prev_ndx;

    file_struct *prev_file = check_prior(file, gnum, &prev_ndx, &flist, &prev_name);

    if (prev_name)
        realname = prev_name;
    else if (!prev_file) {
        if (DEBUG_GTE(HLINK, 2))
            rprintf(OUT_INFO, "hlink for %d (%s,%d): virtual first\n", ndx, fname, gnum);
        return 0;
    } else {
        if (!(prev_file->flags & ENTRY_HLINK_DONE)) {
            if (prev_file->flags & ENTRY_FILE_SENT) {
                // The previous member is in transfer: wait in its chain.
                f_hl_prev(file) = f_hl_prev(prev_file);
                f_hl_prev(prev_file) = ndx;
                file->flags |= ENTRY_FILE_SENT;
                cur_flist->in_progress++;
                if (DEBUG_GTE(HLINK, 2))
                    rprintf(OUT_INFO, "hlink for %d (%s,%d): waiting for %d\n", ndx, fname, gnum,
                            prev_ndx);
                return 1;
            }
            if (DEBUG_GTE(HLINK, 2))
                rprintf(OUT_INFO, "hlink for %d (%s,%d): looking for a leader\n", ndx, fname, gnum);
            return 0;
        }
        if (!(prev_file->flags & ENTRY_HLINK_FIRST)) {
            // A linked member points at the leader it was linked to.
            prev_file = check_prior(prev_file, gnum, &prev_ndx, &flist, &prev_name);
            f_hl_prev(file) = prev_ndx;
        }
        if (prev_name)
            realname = prev_name;
        else {
            if (!prev_file) {
                rprintf(OUT_ERROR, "hard-link leader of %s is gone [%s]\n", fname, who_am_i());
                exit_cleanup(RERR_MESSAGEIO);
            }
            int alt_dest = f_hl_prev(prev_file);
            if (DEBUG_GTE(HLINK, 2))
                rprintf(OUT_INFO, "hlink for %d (%s,%d): found flist match (alt %d)\n", ndx, fname,
                        gnum, alt_dest);
            f_name(prev_file, namebuf);
            realname = prev_name = namebuf;
            if (alt_dest >= 0 && alt_dest < opts.basis_dir_cnt && opts.dry_run) {
                pathjoin(altbuf, sizeof altbuf, opts.basis_dir[alt_dest], namebuf);
                prev_name = altbuf;
            }
        }
    }

    if (DEBUG_GTE(HLINK, 2))
        rprintf(OUT_INFO, "hlink for %d (%s,%d): leader is %d (%s)\n", ndx, fname, gnum, prev_ndx,
                prev_name);

    if (link_stat(prev_name, &prev_st, 0) < 0) {
        if (!opts.dry_run) {
            rsyserr(OUT_XFER_ERROR, errno, "stat %s failed", full_fname(prev_name));
            return -1;
        }
        memset(&prev_st, 0, sizeof prev_st);
    }

    if (statret < 0 && opts.basis_dir_cnt > 0)
        check_link_dests(fname, &statret, sxp, &prev_st, file, &itemizing, &code);

    if (maybe_hard_link(file, ndx, fname, statret, sxp, prev_name, &prev_st, realname, itemizing,
                        code) < 0)
        return -1;

    if (opts.remove_source_files == 1 && opts.do_xfers)
        send_msg_int(MSG_SUCCESS, ndx);
    return 1;
}

int hard_link_one(file_struct *file, const char *fname, const char *oldname, int terse)
{
    if (do_link(oldname, fname) < 0) {
        int out_code = OUT_XFER_ERROR;
        if (terse) {
            if (!INFO_GTE(NAME, 1))
                return 0;
            out_code = OUT_INFO;
        }
        rsyserr(out_code, errno, "link %s => %s failed", full_fname(fname), oldname);
        return 0;
    }
    file->flags |= ENTRY_HLINK_DONE;
    return 1;
}

void finish_hard_link(file_struct *file, const char *fname, int fin_ndx, struct stat *st,
                      int itemizing, int code, int alt_dest)
{
    struct stat own_st;
    char alt_name[PATHBUF_LEN], prev_name[PATHBUF_LEN];
    const char *our_name = fname;
    int prev_ndx = f_hl_prev(file);

    if (!st && prev_ndx >= 0) {
        memset(&own_st, 0, sizeof own_st);
        if (link_stat(fname, &own_st, 0) < 0 && !opts.dry_run) {
            rsyserr(OUT_XFER_ERROR, errno, "stat %s failed", full_fname(fname));
            return;
        }
        st = &own_st;
    }

    // The leader is done; its own slot now remembers where it was found.
    file->flags |= ENTRY_HLINK_FIRST | ENTRY_HLINK_DONE;
    f_hl_prev(file) = alt_dest;

    if (alt_dest >= 0 && alt_dest < opts.basis_dir_cnt && opts.dry_run) {
        char leader[PATHBUF_LEN];
        f_name(file, leader);
        pathjoin(alt_name, sizeof alt_name, opts.basis_dir[alt_dest], leader);
        our_name = alt_name;
    }

    while (prev_ndx >= 0) {
        file_list *flist;
        int ndx = prev_ndx;
        file_struct *member = alive_entry(ndx, &flist);
        if (!member)
            break;
        member->flags = (member->flags & ~ENTRY_HLINK_FIRST) | ENTRY_HLINK_DONE;
        prev_ndx = f_hl_prev(member);
        f_hl_prev(member) = fin_ndx;

        stat_x prev_sx;
        memset(&prev_sx, 0, sizeof prev_sx);
        f_name(member, prev_name);
        int prev_statret = link_stat(prev_name, &prev_sx.st, 0);
        int val = maybe_hard_link(member, ndx, prev_name, prev_statret, &prev_sx, our_name, st,
                                  fname, itemizing, code);
        flist->in_progress--;
        if (val < 0)
            continue;
        if (opts.remove_source_files == 1 && opts.do_xfers)
            send_msg_int(MSG_SUCCESS, ndx);
    }

    if (session.inc_recurse) {
        int32 gnum = f_hl_gnum(file);
        ht_int32_node *node =
            prior_hlinks ? (ht_int32_node *)hashtable_find(prior_hlinks, gnum, 0) : nullptr;
        if (!node)
            hlink_table_fault("Unable to find a hlink node for %d (%s)\n", gnum, nullptr, file);
        if (!node->data)
            hlink_table_fault("Hlink node data for %d is NULL (%s)\n", gnum, nullptr, file);
        if (*(const char *)node->data)
            hlink_table_fault("Hlink node data for %d already has path=%s (%s)\n", gnum,
                              (const char *)node->data, file);
        free(node->data);
        node->data = my_strdup(our_name, "finish_hard_link");
    }
}

int skip_hard_link(file_struct *file, file_list **flist_p)
{
    bool was_sent = (file->flags & (ENTRY_FILE_SENT | ENTRY_HLINK_DONE)) == ENTRY_FILE_SENT;
    file->flags |= ENTRY_HLINK_SKIPPED;

    // A member that was in transfer but did not arrive: the first member
    // waiting on it takes its place as the one to transfer, and the others
    // stay chained behind that one.
    if (was_sent && f_hl_prev(file) >= 0) {
        file_list *flist;
        int next_ndx = f_hl_prev(file);
        file_struct *next = alive_entry(next_ndx, &flist);
        if (next && (next->flags & (ENTRY_FILE_SENT | ENTRY_HLINK_DONE)) == ENTRY_FILE_SENT) {
            f_hl_prev(file) = -1;
            next->flags = (next->flags & ~ENTRY_FILE_SENT) | ENTRY_HLINK_FIRST;
            *flist_p = flist;
            return next_ndx;
        }
    }
    if (!(file->flags & ENTRY_HLINK_LAST))
        return -1;

    int prev_ndx;
    file_list *flist;
    const char *name;
    file_struct *prev = check_prior(file, session.inc_recurse ? f_hl_gnum(file) : -1, &prev_ndx, &flist, &name);
    if (!prev || (prev->flags & (ENTRY_HLINK_DONE | ENTRY_FILE_SENT)))
        return -1;
    prev->flags |= ENTRY_HLINK_LAST;
    *flist_p = flist;
    return prev_ndx;
}
