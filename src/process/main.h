// Program entry, classification of the command line, roles and the processes
// that carry them, and the exchange that ends every transfer. Also owns the
// transfer statistics and the summary the client prints at the end.
#pragma once

#include <ctime>
#include <sys/types.h>

#include "base/role.h"
#include "common.h"

struct file_list;

int tovel_main(int argc, char **argv);

// Client side: classifies the arguments and starts the peer; returns the
// exit code of the transfer, or -1 when a daemon handshake failed.
int start_client(int argc, char *argv[]);
// Runs the client's half of a transfer on an established stream.
int client_run(int f_in, int f_out, pid_t pid, int argc, char *argv[]);

// Server side on an established stream; never returns.
[[noreturn]] void start_server(int f_in, int f_out, int argc, char *argv[]);
// Entry of the forked local child of a local copy; never returns.
[[noreturn]] int child_main(int argc, char *argv[]);
[[noreturn]] void do_server_sender(int f_in, int f_out, int argc, char *argv[]);
[[noreturn]] void do_server_recv(int f_in, int f_out, int argc, char *argv[]);

// Forks the receiving peer into generator (parent) and receiver (child);
// returns, in the generator, the receiver's exit code.
int do_recv(int f_in, int f_out, char *local_name);
// Settles the destination and enters the directory the receiver works in.
// Returns the target name of a single-file transfer, else null.
char *get_local_name(file_list *flist, char *dest_path);
void check_alt_basis_dirs();
// The last read of a run; returns only in a receiver that got a stray value.
void read_final_goodbye(int f_in, int f_out);

// Children reaped by the SIGCHLD handler before anyone waited for them.
constexpr int PID_STAT_SLOTS = 7;
struct pid_status {
    pid_t pid;
    int status;
};
extern pid_status pid_stat_table[PID_STAT_SLOTS];

pid_t wait_process(pid_t pid, int *status_ptr, int flags);
void wait_process_with_flush(pid_t pid, int *exit_code_ptr);
// Maps a raw wait status to the exit code this program reports for a child.
int child_exit_code(int status);

void remember_children(int sig);
void sigusr1_handler(int sig);
void sigusr2_handler(int sig);
void sig_int(int sig);

extern int64 total_read, total_written;
extern time_t endtime;

void handle_stats(int f);
void output_summary();
void output_itemized_counts(const char *prefix, const int32 *counts);
