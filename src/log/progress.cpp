// The progress line. The rate shown while a file runs is measured against a
// sample up to five updates old, so a stalled transfer shows a falling rate;
// the final line uses the whole time since the file started.
#include "log/progress.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/numbers.h"
#include "base/role.h"
#include "flist/flist.h"
#include "io/io.h"
#include "lib/compat.h"
#include "log/log.h"
#include "base/settings.h"

namespace {

constexpr int PROGRESS_HISTORY_SECS = 5;

struct progress_history {
    struct timeval time;
    OFF_T ofs;
};

progress_history ph_start;
progress_history ph_list[PROGRESS_HISTORY_SECS];
int newest_hpos, oldest_hpos;
int current_file_index;
int last_eol_len;
// What the last whole-run line showed: an end of a list or phase that moved
// nothing since repeats no line.
OFF_T last_run_bytes = -1;
int last_run_index = -1;

// The line is printed only while this program owns the terminal (or stdout
// is no terminal): a job in the background stays quiet until a file ends.
bool in_foreground()
{
    static pid_t pgrp = -1;
    if (pgrp == -1)
        pgrp = getpgrp();
    pid_t owner = tcgetpgrp(STDOUT_FILENO);
    return owner == -1 || owner == pgrp;
}

void rprint_progress(OFF_T offset, OFF_T size, const struct timeval *now, bool is_last)
{
    char rembuf[64], eol[128];
    double rate, remain;
    // The whole run is done once every file of the complete list has been
    // checked, however few bytes the unchanged files left to move.
    const bool run_done = is_last && INFO_GTE(PROGRESS, 2) && flist_eof
                          && stats.file_counts[0] - current_file_index - 1 <= 0;

    if (is_last) {
        int len = snprintf(eol, sizeof eol, " (xfr#%d, %s-chk=%d/%d)\n", stats.xferred_files,
                           flist_eof ? "to" : "ir", stats.file_counts[0] - current_file_index - 1,
                           stats.file_counts[0]);
        if (INFO_GTE(PROGRESS, 2)) {
            // One line for the whole run: no newline, and blanks over what
            // a longer earlier counter left behind.
            eol[--len] = '\0';
            if (len < last_eol_len) {
                int pad = last_eol_len - len;
                if (pad > (int)sizeof eol - 1 - len)
                    pad = (int)sizeof eol - 1 - len;
                memset(eol + len, ' ', (size_t)pad);
                eol[len + pad] = '\0';
            } else
                last_eol_len = len;
            is_last = false;
        }
        int64 diff = msdiff(&ph_start.time, now);
        if (diff < 1)
            diff = 1;
        rate = (double)(offset - ph_start.ofs) * 1000.0 / (double)diff / 1024.0;
        remain = (double)diff / 1000.0;
    } else {
        strcpy(eol, "  ");
        int64 diff = msdiff(&ph_list[oldest_hpos].time, now);
        if (diff < 1)
            diff = 1;
        rate = (double)(offset - ph_list[oldest_hpos].ofs) * 1000.0 / (double)diff / 1024.0;
        remain = rate != 0 ? (double)(size - offset) / rate / 1000.0 : 0.0;
    }

    const char *units;
    if (rate > 1024 * 1024) {
        rate /= 1024.0 * 1024.0;
        units = "GB/s";
    } else if (rate > 1024) {
        rate /= 1024.0;
        units = "MB/s";
    } else
        units = "kB/s";

    if (remain < 0)
        strcpy(rembuf, "  ??:??:??");
    else {
        long secs = (long)remain;
        snprintf(rembuf, sizeof rembuf, "%4ld:%02ld:%02ld", secs / 3600, secs / 60 % 60, secs % 60);
    }

    int pct = offset == size || run_done ? 100 : (int)(100.0 * (double)offset / (double)size);
    output_needs_newline = 0;
    rprintf(OUT_CLIENT_INFO, "\r%15s %3d%% %7.2f%s %s%s", human_num(offset), pct, rate, units,
            rembuf, eol);
    if (!is_last) {
        output_needs_newline = 1;
        rflush(OUT_CLIENT_INFO);
    }
}

} // namespace

int64 msdiff(const struct timeval *earlier, const struct timeval *later)
{
    return (int64)(later->tv_sec - earlier->tv_sec) * 1000
           + (int64)(later->tv_usec - earlier->tv_usec) / 1000;
}

void set_all_files_checked()
{
    current_file_index = stats.file_counts[0] - 1;
}

void set_current_file_index(file_struct *file, int ndx)
{
    if (!cur_flist)
        return;
    if (!file)
        current_file_index = cur_flist->ndx_start + cur_flist->used - 1;
    else if (opts.need_unsorted_flist) {
        // The list is held in arrival order: count by the sorted position.
        int pos = 0;
        for (int i = 0; i < cur_flist->used; i++) {
            if (cur_flist->sorted[i] == file) {
                pos = i;
                break;
            }
        }
        current_file_index = pos + cur_flist->ndx_start;
    } else
        current_file_index = ndx;
    current_file_index -= cur_flist->flist_num;
}

void end_progress(OFF_T size)
{
    if (session.am_server)
        return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    // A file whose data never moved (an empty one) started just now.
    if (!ph_start.time.tv_sec) {
        ph_start.time = now;
        ph_start.ofs = INFO_GTE(PROGRESS, 2) ? stats.transferred_size - size : 0;
    }
    if (INFO_GTE(PROGRESS, 2)) {
        if (stats.transferred_size == last_run_bytes && current_file_index == last_run_index)
            return;
        last_run_bytes = stats.transferred_size;
        last_run_index = current_file_index;
        rprint_progress(stats.transferred_size, stats.total_size, &now, true);
    } else {
        rprint_progress(size, size, &now, true);
        memset(&ph_start, 0, sizeof ph_start);
    }
}

void show_progress(OFF_T offset, OFF_T size)
{
    if (session.am_server)
        return;
    struct timeval now;
    gettimeofday(&now, nullptr);

    // With progress2 the samples and the line count bytes of the whole run.
    const bool whole_run = INFO_GTE(PROGRESS, 2);
    if (whole_run) {
        offset += stats.transferred_size - size;
        size = stats.total_size;
    }

    if (ph_start.time.tv_sec) {
        if (msdiff(&ph_list[newest_hpos].time, &now) < 1000)
            return;
        newest_hpos = oldest_hpos;
        oldest_hpos = (oldest_hpos + 1) % PROGRESS_HISTORY_SECS;
        ph_list[newest_hpos].time = now;
        ph_list[newest_hpos].ofs = offset;
    } else {
        // A file that follows the last one closely counts from that one's
        // last sample, so a short gap between files does not show as speed.
        if (msdiff(&ph_list[newest_hpos].time, &now) > 1500) {
            ph_start.time = now;
            ph_start.ofs = offset;
        } else {
            ph_start.time = ph_list[newest_hpos].time;
            ph_start.ofs = 0;
        }
        for (auto &h : ph_list)
            h = ph_start;
    }

    if (in_foreground())
        rprint_progress(offset, size, &now, false);
}
