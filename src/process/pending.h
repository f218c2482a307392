// Interfaces the start-up and role code calls whose owning units have not
// landed yet. Each entry moves to its owner's header when that unit lands;
// until then pending.cpp ends the run with a clear "not available" error.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "common.h"
#include "flist/flist.h"
#include "flist/hlink.h"
#include "generator/generator.h"
#include "lib/compat.h"
#include "util/syscall.h"
#include "util/util.h"
#include "util/util2.h"

typedef struct stat STRUCT_STAT;

// File lists.
void recv_additional_file_list(int f);

// The transfer loops.
int recv_files(int f_in, int f_out, char *local_name);
void send_files(int f_in, int f_out);
int32 read_ndx_and_attrs(int f_in, int f_out, int *iflag_ptr, uchar *type_ptr, char *buf,
                         int *len_ptr);
void setup_iconv();

// Filter rules and the option parser have their own units.
#include "filter/exclude.h"
#include "options/options.h"

int log_format_has(const char *format, char esc);

// Batch files.
void write_batch_shell_file(int argc, char *argv[], int file_arg_cnt);
void write_stream_flags(int fd);
void read_stream_flags(int fd);
void start_write_batch(int fd);
void stop_write_batch();

// The daemon.
int lp_read_only(int module_id);
int lp_write_only(int module_id);
int daemon_main();
int start_daemon(int f_in, int f_out);
int start_socket_client(char *host, int remote_argc, char *remote_argv[], int argc, char *argv[]);
int start_inband_exchange(int f_in, int f_out, const char *user, int argc, char **argv);

// Wildcard expansion of received paths (support library).
int glob_expand(const char *arg, char ***argv_p, int *argc_p, int *maxargs_p);
void glob_expand_module(char *base, char *arg, char ***argv_p, int *argc_p, int *maxargs_p);
#include <iconv.h>
// Message output and the exit path.
extern iconv_t ic_chck, ic_recv;
const char *lp_log_file(int module_id);
int lp_syslog_facility(int module_id);
const char *lp_pid_file();
struct file_struct;
int finish_transfer(const char *fname, const char *fnametmp, const char *basis_name,
                    const char *partial_name, file_struct *file, int ok_to_set_time,
                    int overwriting_basis);
