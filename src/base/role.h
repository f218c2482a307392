// The role this process plays and the statistics it counts: the two pieces
// of process state that every floor reports with. Roles are assigned by the
// start-up code; the counts are brought to the client at the end of a run.
#pragma once

#include "common.h"

// "client", "server", "sender", "generator", "receiver" or "Receiver", for
// the "[%s]" of messages.
const char *who_am_i();

// Transfer statistics, counted by each process and brought to the client at
// the end of the run.
struct stats_struct {
    int64 total_size;
    int64 transferred_size;
    int64 bytes_written;
    int64 bytes_read;
    int64 literal_bytes;
    int64 matched_bytes;
    int64 flist_build_ms;
    int64 flist_xfer_ms;
    int64 flist_bytes;
    // all files, directories, symlinks, devices, specials
    int32 file_counts[5];
    int32 created_counts[5];
    int32 deleted_counts[5];
    int32 xferred_files;
};
extern stats_struct stats;
