// The generator's record of what its receiver reports (redo requests,
// success and no-send notes, finished hard-link members) and the bound on
// files in flight. The I/O engine passes the reports in through the message
// handlers installed here.
#pragma once

// Makes this process's message dispatch the generator's: call once the
// process has become the generator.
void install_generator_msg_handlers();

// Entry status reported by the receiver (got_flist_entry_status).
constexpr int FES_SUCCESS = 0;
constexpr int FES_REDO = 1;
constexpr int FES_NO_SEND = 2;
void got_flist_entry_status(int status, int ndx);

// Takes one report from the receiver: a message, or an index in the data
// (a directory's list that follows, the end of the lists, a phase end).
void wait_for_receiver();
// The next index to redo, and the next finished hard-link member (a no-send
// member is preceded by -2); -1 when there is none.
int get_redo_num();
int get_hlink_num();
// Counts a file handed to the sender, first waiting while too many are in flight.
void increment_active_files(int ndx, int itemizing, int code);

// The generator may receive further file lists while it waits on its pipe.
extern int flist_receiving_enabled;
