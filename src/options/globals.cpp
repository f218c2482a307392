// Process-wide settings, one variable per option, with their defaults.
// The option tables and parsing live in options.cpp.
#include "options/options.h"

#include <climits>
#include <sys/socket.h>

int am_server, am_sender, am_generator, am_receiver, am_daemon, am_root;
int am_starting_up = 1, local_server, daemon_over_rsh, shutting_down;
int tovel_port;
time_t starttime;
uid_t our_uid;
gid_t our_gid;
mode_t orig_umask;
int batch_gen_fd = -1;
int verbose, quiet, human_readable = 1, itemize_changes, do_stats, do_progress;
int allow_8bit_chars, output_motd = 1, stdout_format_has_i, stdout_format_has_o_or_i;
int log_before_transfer, logfile_format_has_i, logfile_format_has_o_or_i;
char * stdout_format, *logfile_format, *logfile_name;
char * outbuf_mode;
int dry_run, do_xfers = 1, recurse, allow_inc_recurse = 1, xfer_dirs = -1, list_only;
int preserve_perms, preserve_executability, preserve_acls, preserve_xattrs;
int preserve_times, omit_dir_times, omit_link_times, modify_window = 0, modify_window_set;
int preserve_uid, preserve_gid, preserve_devices, preserve_specials;
int preserve_links, copy_links, copy_unsafe_links, safe_symlinks, munge_symlinks;
int copy_dirlinks, keep_dirlinks, preserve_hard_links, relative_paths = -1, implied_dirs = 1;
int ignore_times, size_only, one_file_system, update_only, ignore_non_existing;
int ignore_existing, sparse_files, preallocate_files, inplace, append_mode;
int64 max_size, min_size;
int numeric_ids, fuzzy_basis, prune_empty_dirs, use_qsort, eol_nulls;
int always_checksum, whole_file, block_size_set;
long block_size;
int need_unsorted_flist;
int delete_mode = 0, delete_before, delete_during, delete_after, delete_excluded;
int missing_args, remove_source_files, force_delete = 0, ignore_errors, max_delete = INT_MIN;
char * basis_dir[MAX_BASIS_DIRS + 1];
int basis_dir_cnt, compare_dest, copy_dest, link_dest;
const char * dest_option;
int keep_partial, delay_updates;
char * partial_dir, *tmpdir;
int make_backups;
char * backup_dir, *backup_suffix;
char backup_dir_buf[PATHBUF_LEN];
int backup_dir_len, backup_suffix_len;
int do_compression, def_compress_level = -1;
char * skip_compress;
int cvs_exclude, filter_f_count;
int read_batch, write_batch;
char * batch_name;
char * files_from, *filesfrom_host;
int filesfrom_fd = -1;
int protect_args = -1;
char * usermap, *groupmap;
int connect_timeout;
char * shell_cmd, *tovel_path = (char *)"tovel", *iconv_opt, *bind_address, *sockopts, *password_file;
int default_af_hint = AF_INET, blocking_io, checksum_seed_opt, sanitize_paths;
char * *remote_options;
int remote_option_cnt;
int daemon_opt, no_detach, daemon_bwlimit;
char * config_file;
char * chmod_modes_arg;
