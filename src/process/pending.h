// Interfaces the start-up and role code calls whose owning units have not
// landed yet. Each entry moves to its owner's header when that unit lands;
// until then pending.cpp ends the run with a clear "not available" error.
#pragma once

#include <iconv.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "common.h"

// File lists.
#include "flist/flist.h"
void recv_additional_file_list(int f);
void match_hard_links(file_list *flist);

// The transfer loops.
void generate_files(int f_out, const char *local_name);
int recv_files(int f_in, int f_out, char *local_name);
void send_files(int f_in, int f_out);
int32 read_ndx_and_attrs(int f_in, int f_out, int *iflag_ptr, uchar *type_ptr, char *buf,
                         int *len_ptr);
void setup_iconv();

// Filter rules.
struct filter_rule;
struct filter_rule_list {
    filter_rule *head, *tail;
    const char *debug_type;
};
extern filter_rule_list daemon_filter_list;
int check_filter(filter_rule_list *listp, int log_class, const char *name, int is_dir);
void send_filter_list(int f_out);
void recv_filter_list(int f_in);

// Options and output levels.
void negate_output_levels();
void send_protected_args(int fd, char *args[]);
void read_args(int f_in, char *mod_name, char *buf, size_t bufsiz, int rl_nulls, char ***argv_p,
              int *argc_p, char **request_p);
int log_format_has(const char *format, char esc);

// Path names, numbers and file operations.
constexpr int CHDIR_REAL = 0;
constexpr int CHDIR_PATH_ONLY = 1;
constexpr int SP_DEFAULT = 0;
constexpr int MKPATH_SKIP_SLASH = 2;
extern char curr_dir[PATHBUF_LEN];
extern unsigned int curr_dir_len;
extern int curr_dir_depth;
extern unsigned int module_dirlen;
int change_dir(const char *dir, int set_path_only);
char *full_fname(const char *fn);
char *sanitize_path(char *dest, const char *p, const char *rootdir, int depth, int flags);
int make_path(char *fname, int flags);
int msleep(int t);
char *comma_num(int64 num);
char *human_num(int64 num);
char *comma_dnum(double dnum, int decimal_digits);
char *human_dnum(double dnum, int decimal_digits);
void print_child_argv(const char *prefix, char **cmd);
size_t strlcpy(char *d, const char *s, size_t bufsize);
int fd_pair(int fd[2]);
void set_blocking(int fd);
void set_nonblocking(int fd);
int do_stat(const char *path, struct stat *st);
int do_mkdir(char *path, mode_t mode);
int do_open(const char *pathname, int flags, mode_t mode);
typedef struct stat STRUCT_STAT;

// Batch files.
void write_batch_shell_file(int argc, char *argv[], int file_arg_cnt);
void write_stream_flags(int fd);
void read_stream_flags(int fd);
void start_write_batch(int fd);
void stop_write_batch();

// The daemon.
extern int module_id;
int lp_read_only(int module_id);
int lp_write_only(int module_id);
int daemon_main();
int start_daemon(int f_in, int f_out);
int start_socket_client(char *host, int remote_argc, char *remote_argv[], int argc, char *argv[]);
int start_inband_exchange(int f_in, int f_out, const char *user, int argc, char **argv);

// Path names, numbers and time text used by the file list and the listing.
constexpr int CLEAN_KEEP_DOTS = 1;
constexpr int CLEAN_KEEP_SLASH = 2;
constexpr int CLEAN_DROP_LAST_DOT = 4;
constexpr int CLEAN_COLLAPSE_DOTDOT = 8;
constexpr int SANITIZE_KEEP_DOTS = 1;
int clean_fname(char *name, int flags);
int unsafe_symlink(const char *target, const char *linkpath);
char *big_num(int64 num);
void permstring(char *perms, mode_t mode);
char *timestring(time_t t);
extern filter_rule_list filter_list;

// Message output and the exit path.
extern iconv_t ic_chck, ic_recv;
const char *lp_log_file(int module_id);
int lp_syslog_facility(int module_id);
const char *lp_pid_file();
struct file_struct;
int finish_transfer(const char *fname, const char *fnametmp, const char *basis_name,
                    const char *partial_name, file_struct *file, int ok_to_set_time,
                    int overwriting_basis);
