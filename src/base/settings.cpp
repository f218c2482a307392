// The process-wide settings records and the redo pass's switch of settings.
#include "base/settings.h"

option_settings opts;
session_state session;

// The values of the settings the redo pass switches, as they were before it.
struct redo_saved {
    int ignore_existing, ignore_non_existing, update_only, always_checksum, size_only;
    int append_mode, make_backups, sparse_files, ignore_times;
    int64 max_size, min_size;
};
static redo_saved redo_before;
static unsigned redo_active;

void set_redo_settings(unsigned side, bool redo)
{
    if (redo == ((redo_active & side) != 0))
        return;
    if (!redo) {
        opts.ignore_existing = redo_before.ignore_existing;
        opts.ignore_non_existing = redo_before.ignore_non_existing;
        opts.update_only = redo_before.update_only;
        opts.always_checksum = redo_before.always_checksum;
        opts.size_only = redo_before.size_only;
        opts.append_mode = redo_before.append_mode;
        opts.make_backups = redo_before.make_backups;
        opts.sparse_files = redo_before.sparse_files;
        opts.ignore_times = redo_before.ignore_times;
        opts.max_size = redo_before.max_size;
        opts.min_size = redo_before.min_size;
        redo_active &= ~side;
        return;
    }
    redo_before = {opts.ignore_existing, opts.ignore_non_existing, opts.update_only, opts.always_checksum,
                   opts.size_only, opts.append_mode, opts.make_backups, opts.sparse_files,
                   opts.ignore_times, opts.max_size, opts.min_size};
    redo_active |= side;
    // A negated setting counts as off: nothing may skip or shortcut a file
    // that failed its check.
    switch (side) {
    case REDO_GENERATOR:
        opts.ignore_existing = -opts.ignore_existing;
        opts.ignore_non_existing = -opts.ignore_non_existing;
        opts.update_only = -opts.update_only;
        opts.always_checksum = -opts.always_checksum;
        opts.size_only = -opts.size_only;
        opts.append_mode = -opts.append_mode;
        opts.make_backups = -opts.make_backups;
        opts.ignore_times++;
        opts.max_size = opts.min_size = -1;
        break;
    case REDO_SENDER:
        opts.make_backups = -opts.make_backups;
        opts.append_mode = -opts.append_mode;
        break;
    case REDO_RECEIVER:
        // A partial file kept in place is the basis: no backup of it.
        if (opts.keep_partial && !opts.partial_dir)
            opts.make_backups = -opts.make_backups;
        if (opts.append_mode)
            opts.sparse_files = -opts.sparse_files;
        opts.append_mode = -opts.append_mode;
        break;
    }
}
