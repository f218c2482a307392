// The generator's record of what its receiver reports: redo requests,
// finished hard-link members, the files still in flight, and the directory
// lists the receiver forwards. Installed as the generator's message handlers.
#include "generator/genmsg.h"


#include "base/exit.h"
#include "base/role.h"
#include "flist/flist.h"
#include "flist/hlink.h"
#include "generator/generator.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "base/settings.h"
#include "util/util2.h"

int flist_receiving_enabled;

static void receive_dir_flist(int32 ndx);

// Indexes the receiver asked to redo, and finished hard-link group members
// (a no-send member is preceded by -2).
static flist_ndx_list redo_list, hlink_list;
static int active_filecnt;
static int64 active_bytecnt;

int get_redo_num()
{
    return flist_ndx_pop(&redo_list);
}

int get_hlink_num()
{
    return flist_ndx_pop(&hlink_list);
}

void wait_for_receiver()
{
    if (!io_data_frame_open())
        read_a_msg();
    if (!io_data_frame_open())
        return;
    int32 ndx = read_int(io_input_fd());
    if (ndx >= 0) {
        receive_dir_flist(ndx);
    } else if (ndx == NDX_FLIST_EOF) {
        flist_eof = 1;
        if (DEBUG_GTE(FLIST, 3))
            rprintf(OUT_INFO, "[%s] flist_eof=1\n", who_am_i());
    } else if (ndx == NDX_DONE) {
        msgdone_cnt++;
    } else {
        exit_cleanup(RERR_STREAMIO);
    }
}

// The generator receives the list of directory `ndx` that its receiver
// forwards from the sender.
static void receive_dir_flist(int32 ndx)
{
    if (!session.inc_recurse || !dir_flist || ndx >= dir_flist->used)
        exit_cleanup(RERR_STREAMIO);
    flist_receiving_enabled = 0;
    if (DEBUG_GTE(FLIST, 2))
        rprintf(OUT_INFO, "[%s] receiving flist for dir %d\n", who_am_i(), ndx);
    file_list *flist = recv_file_list(io_input_fd(), ndx);
    flist->parent_ndx = ndx;
    if (opts.preserve_hard_links)
        match_hard_links(flist);
    flist_receiving_enabled = 1;
}

// The entry a reported index names. The list lookup also accepts the index
// just below a list (its parent directory), which is no transferable entry.
static file_struct *reported_entry(int ndx, file_list **flist_p, const char *caller)
{
    file_list *flist = flist_for_ndx(ndx, caller);
    if (ndx < flist->ndx_start) {
        rprintf(OUT_ERROR, "File-list index %d is not a file (%s) [%s]\n", ndx, caller, who_am_i());
        exit_cleanup(RERR_PROTOCOL);
    }
    *flist_p = flist;
    return flist->files[ndx - flist->ndx_start];
}

void got_flist_entry_status(int status, int ndx)
{
    file_list *flist;
    file_struct *file = reported_entry(ndx, &flist, "got_flist_entry_status");

    if (opts.remove_source_files) {
        active_filecnt--;
        active_bytecnt -= f_length(file);
    }
    if (session.inc_recurse)
        flist->in_progress--;

    switch (status) {
    case FES_SUCCESS:
        if (opts.remove_source_files)
            send_msg_int(MSG_SUCCESS, ndx);
        [[fallthrough]];
    case FES_NO_SEND:
        if (opts.preserve_hard_links && file->flags & FLAG_HLINKED) {
            if (session.inc_recurse)
                flist->in_progress++;
            if (status == FES_NO_SEND)
                flist_ndx_push(&hlink_list, -2);
            flist_ndx_push(&hlink_list, ndx);
        }
        break;
    case FES_REDO:
        // A replay cannot ask again: the entry stays in progress until the
        // receiver reports on the batch's resend of it (or its absence).
        if (opts.read_batch) {
            if (session.inc_recurse)
                flist->in_progress++;
            break;
        }
        if (session.inc_recurse)
            flist->to_redo++;
        flist_ndx_push(&redo_list, ndx);
        break;
    }
}

// Keeps the number of files handed to the sender but not yet reported back
// bounded, so that --remove-source-files learns of successes in time.
void increment_active_files(int ndx, int itemizing, int code)
{
    for (;;) {
        int limit = active_bytecnt >= 128 * 1024 ? 10 : 50;
        if (active_filecnt < limit)
            break;
        check_for_finished_files(itemizing, code, 0);
        if (active_filecnt < limit)
            break;
        wait_for_receiver();
    }
    file_list *flist;
    file_struct *file = reported_entry(ndx, &flist, "increment_active_files");
    active_filecnt++;
    active_bytecnt += f_length(file);
}

static void on_redo(int32 ndx, const char *)
{
    got_flist_entry_status(FES_REDO, ndx);
}

static void on_success(int32 ndx, const char *)
{
    got_flist_entry_status(FES_SUCCESS, ndx);
}

static void on_no_send(int32 ndx, const char *)
{
    got_flist_entry_status(FES_NO_SEND, ndx);
}

// While the engine waits to write, it lets the generator take its
// receiver's reports (and directory lists) so that neither side stalls.
static void read_receiver_reports()
{
    if (flist_receiving_enabled)
        wait_for_receiver();
}

void install_generator_msg_handlers()
{
    set_msg_handler(MSG_REDO, on_redo);
    set_msg_handler(MSG_SUCCESS, on_success);
    set_msg_handler(MSG_NO_SEND, on_no_send);
    input_waiting_hook = read_receiver_reports;
}
