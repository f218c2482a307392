// The generator: walks the received lists in sorted order, hands each entry
// to recv_generator, and runs the phase exchange that ends a run. Listing
// (--list-only) is decided here; updating the destination is not built yet.
#include "generator/generator.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

#include "flist/flist.h"
#include "io/compat.h"
#include "io/io.h"
#include "lib/compat.h"
#include "lib/permstring.h"
#include "log/log.h"
#include "options/options.h"
#include "process/cleanup.h"
#include "process/main.h"
#include "util/util.h"

int dir_tweaking;

static const char *solo_file;
static int loopchk_limit;
static int gen_phase;

void list_file_entry(file_struct *f)
{
    if (!f_is_active(f))
        return;

    char permbuf[11];
    char namebuf[PATHBUF_LEN];
    int colwidth = human_readable ? 14 : 11;
    permstring(permbuf, f->mode);
    int64 len = f_length(f);
    f_name(f, namebuf);

    if (preserve_links && S_ISLNK(f->mode)) {
        rprintf(OUT_INFO, "%s %*s %s %s -> %s\n", permbuf, colwidth, human_num(len), timestring(f->modtime),
                namebuf, f_symlink(f));
    } else if (missing_args == 2 && f->mode == 0) {
        rprintf(OUT_INFO, "%-*s %s\n", colwidth + 31, "*missing", namebuf);
    } else {
        rprintf(OUT_INFO, "%s %*s %s %s\n", permbuf, colwidth, human_num(len), timestring(f->modtime), namebuf);
    }
}

void recv_generator(char *fname, file_struct *file, int ndx, int itemizing, int code, int f_out)
{
    (void)itemizing;
    (void)code;
    (void)f_out;

    // A directory of a list under incremental recursion is only made to
    // exist now; it is handled in full with its own list.
    int is_dir = !S_ISDIR(file->mode) ? 0 : inc_recurse && ndx != cur_flist->ndx_start - 1 ? -1 : 1;

    if (DEBUG_GTE(GENR, 1))
        rprintf(OUT_INFO, "recv_generator(%s,%d)\n", fname, ndx);

    if (list_only) {
        if (is_dir < 0 || (is_dir && !implied_dirs && (file->flags & ENTRY_IMPLIED_DIR)))
            return;
        list_file_entry(file);
        return;
    }

    rprintf(OUT_ERROR, "tovel: updating the destination is not available in this build yet\n");
    exit_cleanup(RERR_UNSUPPORTED);
}

void check_for_finished_files(int itemizing, int code, int take_redos)
{
    for (;;) {
        if (take_redos) {
            int ndx = get_redo_num();
            if (ndx != -1) {
                file_list *flist = flist_for_ndx(ndx, "check_for_finished_files.2");
                file_struct *file = flist->files[ndx - flist->ndx_start];
                char fbuf[PATHBUF_LEN];
                file_list *save = cur_flist;
                cur_flist = flist;
                if (solo_file) {
                    strncpy(fbuf, solo_file, sizeof fbuf - 1);
                    fbuf[sizeof fbuf - 1] = '\0';
                } else
                    f_name(file, fbuf);
                recv_generator(fbuf, file, ndx, itemizing, code, sock_f_out);
                flist->to_redo--;
                cur_flist = save;
                continue;
            }
        }

        if (cur_flist == first_flist)
            break;
        // A list under incremental recursion is retired once nothing of it
        // is outstanding.
        if (first_flist->in_progress || first_flist->to_redo)
            break;
        write_ndx(sock_f_out, NDX_DONE);
        if (!read_batch && !flist_eof)
            maybe_flush_socket(1);
        flist_free(first_flist);
    }
}

// Waits, handling finished files, until `done` says the receiver is far enough.
template <typename Pred>
static void wait_until(int itemizing, int code, int take_redos, Pred done)
{
    for (;;) {
        check_for_finished_files(itemizing, code, take_redos);
        if (done())
            break;
        wait_for_receiver();
    }
}

void generate_files(int f_out, const char *local_name)
{
    int itemizing;
    int code;
    int save_info_flist = info_levels[INFO_FLIST];
    int save_info_progress = info_levels[INFO_PROGRESS];

    solo_file = local_name;
    dir_tweaking = !(list_only || solo_file || dry_run);
    loopchk_limit = allowed_lull ? allowed_lull * 5 : 200;
    if (whole_file < 0 || append_mode)
        whole_file = 0;

    if (protocol_version >= 29) {
        itemizing = 1;
        code = logfile_format_has_i ? OUT_NONE : OUT_LOG_ONLY;
    } else if (am_daemon) {
        itemizing = logfile_format_has_i && do_xfers;
        code = itemizing || !do_xfers ? OUT_CLIENT_INFO : OUT_INFO;
    } else if (!am_server) {
        itemizing = stdout_format_has_i;
        code = itemizing ? OUT_NONE : OUT_INFO;
    } else {
        itemizing = 0;
        code = OUT_INFO;
    }

    if (DEBUG_GTE(GENR, 1))
        rprintf(OUT_INFO, "generator starting pid=%d\n", (int)getpid());
    if (DEBUG_GTE(FLIST, 1)) {
        rprintf(OUT_INFO, "delta-transmission %s\n",
                whole_file ? "disabled for local transfer or --whole-file" : "enabled");
    }

    info_levels[INFO_FLIST] = 0;
    info_levels[INFO_PROGRESS] = 0;

    char fbuf[PATHBUF_LEN];
    int next_loopchk = 0;
    do {
        if (inc_recurse && cur_flist->parent_ndx >= 0) {
            file_struct *fp = dir_flist->files[cur_flist->parent_ndx];
            if (solo_file) {
                strncpy(fbuf, solo_file, sizeof fbuf - 1);
                fbuf[sizeof fbuf - 1] = '\0';
            } else
                f_name(fp, fbuf);
            recv_generator(fbuf, fp, cur_flist->ndx_start - 1, itemizing, code, -1);
        }
        for (int i = cur_flist->low; i <= cur_flist->high; i++) {
            file_struct *file = cur_flist->sorted[i];
            if (!f_is_active(file))
                continue;
            int ndx = unsort_ndx ? f_ndx(file) : i + cur_flist->ndx_start;
            if (solo_file) {
                strncpy(fbuf, solo_file, sizeof fbuf - 1);
                fbuf[sizeof fbuf - 1] = '\0';
            } else
                f_name(file, fbuf);
            recv_generator(fbuf, file, ndx, itemizing, code, f_out);
            check_for_finished_files(itemizing, code, 0);

            if (i + cur_flist->ndx_start >= next_loopchk) {
                if (allowed_lull)
                    maybe_send_keepalive(time(nullptr), MSK_ALLOW_FLUSH);
                else
                    maybe_flush_socket(0);
                next_loopchk += loopchk_limit;
            }
        }
        if (!inc_recurse) {
            write_ndx(f_out, NDX_DONE);
            break;
        }
        wait_until(itemizing, code, 1, [] { return cur_flist->next || flist_eof; });
    } while ((cur_flist = cur_flist->next) != nullptr);

    // Phase 1: files the receiver asks to have sent again.
    gen_phase++;
    if (DEBUG_GTE(GENR, 1))
        rprintf(OUT_INFO, "generate_files phase=%d\n", gen_phase);
    wait_until(itemizing, code, 1, [] { return msgdone_cnt >= 1; });

    bool early_deletes = !(delete_during == 2 || delete_after);
    gen_phase++;
    if (DEBUG_GTE(GENR, 1))
        rprintf(OUT_INFO, "generate_files phase=%d\n", gen_phase);
    write_ndx(f_out, NDX_DONE);
    if (protocol_version >= 29 && !delay_updates)
        write_ndx(f_out, NDX_DONE);
    if (protocol_version >= 31 && early_deletes) {
        if ((INFO_GTE(STATS, 2) && (delete_mode || force_delete)) || read_batch)
            write_del_stats(f_out);
        if (!delay_updates)
            write_ndx(f_out, NDX_DONE);
    }
    wait_until(itemizing, code, 0, [] { return msgdone_cnt >= 2; });

    if (protocol_version >= 29) {
        gen_phase++;
        if (DEBUG_GTE(GENR, 1))
            rprintf(OUT_INFO, "generate_files phase=%d\n", gen_phase);
        if (delay_updates) {
            write_ndx(f_out, NDX_DONE);
            if (protocol_version >= 31 && early_deletes)
                write_ndx(f_out, NDX_DONE);
        }
        while (msgdone_cnt == 2)
            wait_for_receiver();
    }

    info_levels[INFO_FLIST] = (short)save_info_flist;
    info_levels[INFO_PROGRESS] = (short)save_info_progress;

    if (protocol_version >= 31 && !early_deletes) {
        if (INFO_GTE(STATS, 2) || read_batch)
            write_del_stats(f_out);
        write_ndx(f_out, NDX_DONE);
        while (msgdone_cnt == 3)
            wait_for_receiver();
    }

    if (DEBUG_GTE(GENR, 1))
        rprintf(OUT_INFO, "generate_files finished\n");
}
