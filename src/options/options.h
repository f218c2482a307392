// The command line: the option tables, the process-wide settings named after
// the options, their consistency rules, and the argument list for the server.
#pragma once

#include "common.h"

// Roles and process state.
extern int am_server, am_sender, am_generator, am_receiver, am_daemon, am_root;
extern int am_starting_up, local_server, daemon_over_rsh, shutting_down;
extern int tovel_port;
extern time_t starttime;
extern uid_t our_uid;
extern gid_t our_gid;
extern mode_t orig_umask;
extern int batch_gen_fd;

// Output.
extern int verbose, quiet, human_readable, itemize_changes, do_stats, do_progress;
extern int allow_8bit_chars, output_motd, stdout_format_has_i, stdout_format_has_o_or_i;
extern int log_before_transfer, logfile_format_has_i, logfile_format_has_o_or_i;
extern char *stdout_format, *logfile_format, *logfile_name;
extern char *outbuf_mode;

// What is transferred and preserved.
extern int dry_run, do_xfers, recurse, allow_inc_recurse, xfer_dirs, list_only;
extern int preserve_perms, preserve_executability, preserve_acls, preserve_xattrs;
extern int preserve_times, omit_dir_times, omit_link_times, modify_window, modify_window_set;
extern int preserve_uid, preserve_gid, preserve_devices, preserve_specials;
extern int preserve_links, copy_links, copy_unsafe_links, safe_symlinks, munge_symlinks;
extern int copy_dirlinks, keep_dirlinks, preserve_hard_links, relative_paths, implied_dirs;
extern int ignore_times, size_only, one_file_system, update_only, ignore_non_existing;
extern int ignore_existing, sparse_files, preallocate_files, inplace, append_mode;
extern int64 max_size, min_size;
extern int numeric_ids, fuzzy_basis, prune_empty_dirs, use_qsort, eol_nulls;
extern int always_checksum, whole_file, block_size_set;
extern long block_size;
extern int need_unsorted_flist;

// Deletion.
extern int delete_mode, delete_before, delete_during, delete_after, delete_excluded;
extern int missing_args, remove_source_files, force_delete, ignore_errors, max_delete;

// Basis directories, partial files, backups.
constexpr int MAX_BASIS_DIRS = 20;
extern char *basis_dir[MAX_BASIS_DIRS + 1];
extern int basis_dir_cnt, compare_dest, copy_dest, link_dest;
extern const char *dest_option;
extern int keep_partial, delay_updates;
extern char *partial_dir, *tmpdir;
extern int make_backups;
extern char *backup_dir, *backup_suffix;
extern char backup_dir_buf[PATHBUF_LEN];
extern int backup_dir_len, backup_suffix_len;

// Compression.
extern int do_compression, def_compress_level;
extern char *skip_compress;

// Filters.
extern int cvs_exclude, filter_f_count;

// Batch.
extern int read_batch, write_batch;
extern char *batch_name;

// Lists and mapping.
extern char *files_from, *filesfrom_host;
extern int filesfrom_fd;
extern int protect_args;
extern char *usermap, *groupmap;

// Connection.
extern int connect_timeout;
extern char *shell_cmd, *tovel_path, *iconv_opt, *bind_address, *sockopts, *password_file;
extern int default_af_hint, blocking_io, checksum_seed_opt, sanitize_paths;
extern char **remote_options;
extern int remote_option_cnt;

// Daemon command line.
extern int daemon_opt, no_detach, daemon_bwlimit;
extern char *config_file;

extern char *chmod_modes_arg;

int parse_arguments(int *argc_p, const char ***argv_p);
void option_error();
int64 parse_size_arg(char **size_arg, char def_suf);
void set_refuse_options(const char *list);
int create_refuse_error(int which);
char *check_for_hostspec(char *s, char **host_ptr, int *port_ptr);
char *parse_hostspec(char *str, char **path_start_ptr, int *port_ptr);
int count_args(const char **argv);
void server_options(char **args, int *argc_p);
void usage(int f);
void daemon_usage(int f);
void print_tovel_version(int f);

// Size arguments as the server is to receive them (rewritten to bytes when
// the unit was decimal or +1/-1 was used).
extern char *max_size_arg, *min_size_arg;

// --dparam settings, "name=value", null-terminated; applied by the daemon
// configuration through apply_dparam_settings().
extern const char **dparam_list;
extern int dparam_count;
int apply_dparam_settings();

// Set by the daemon session before it parses a module request: the module's
// "refuse options" list and its "charset" (null when none).
extern const char *module_refuse_options;
extern const char *module_charset;

// The text option_error() prints (empty when no error was recorded).
const char *option_error_text();

/* Output verbosity words for --info and --debug. */

// Priorities of a word's setting: a setting replaces one of lower or equal priority.
constexpr int DEFAULT_PRIORITY = 0; // -v and words added by other options
constexpr int HELP_PRIORITY = 1;    // the help listing
constexpr int USER_PRIORITY = 2;    // --info / --debug
constexpr int LIMIT_PRIORITY = 3;   // a daemon's cap

// Where a word is meaningful (bits of `where`).
constexpr short W_CLI = 1, W_SRV = 2, W_SND = 4, W_REC = 8;

struct output_struct {
    const char *name;
    const char *help;
    uchar namelen;
    uchar flag;     // the word's index; must equal its position in the table
    short where;
    short priority; // of the setting in force
};

// Tables of COUNT_INFO / COUNT_DEBUG words plus a terminator whose help text
// is the option name ("--info" / "--debug").
extern output_struct info_words[], debug_words[];

void parse_output_words(output_struct *words, short *levels, const char *str, int priority);
void set_output_verbosity(int level, int priority);
void limit_output_verbosity(int level);
void reset_output_levels();
void negate_output_levels();
// "--info=..." / "--debug=..." for a peer whose role bits are `where`, or null.
char *make_output_option(output_struct *words, short *levels, int where);
void output_item_help(output_struct *words);

/* The argument list for the server (server_args.cpp). */

void send_protected_args(int fd, char **args);
void read_args(int f_in, char *mod_name, char *buf, size_t bufsiz, int rl_nulls,
               char ***argv_p, int *argc_p, char **request_p);

// Puts every option setting back to its default.
void reset_option_globals();
// Also clears the parser's own state (refusals, rule lists, word levels).
void reset_options_for_test();
