// The process-wide settings: the options as one record with their defaults
// stated once, and the session record of roles and the values negotiated with
// the peer at run time. Both are reset by assigning a default-constructed record.
#pragma once

#include "common.h"

#include <climits>
#include <ctime>
#include <sys/socket.h>

constexpr int MAX_BASIS_DIRS = 20;
// The protocol version this program speaks.
constexpr int PROTOCOL_VERSION = 31;

// One field per option, named after it. A tri-state option holds -1 when it
// was not given; a setting switched off for the redo pass is negated, so it
// counts as on only when positive. A few fields are derived from the options
// while the command line is checked (the format flags such as
// stdout_format_has_i, basis_dir_cnt, backup_dir_buf and its lengths, the
// size arguments for the server).
struct option_settings {
    int tovel_port = 0;
    int verbose = 0;
    int quiet = 0;
    int human_readable = 1;
    int itemize_changes = 0;
    int do_stats = 0;
    int do_progress = 0;
    int allow_8bit_chars = 0;
    int output_motd = 1;
    int stdout_format_has_i = 0;
    int stdout_format_has_o_or_i = 0;
    int log_before_transfer = 0;
    int logfile_format_has_i = 0;
    int logfile_format_has_o_or_i = 0;
    char *stdout_format = nullptr;
    char *logfile_format = nullptr;
    char *logfile_name = nullptr;
    char *outbuf_mode = nullptr;
    int dry_run = 0;
    int do_xfers = 1;
    int recurse = 0;
    int allow_inc_recurse = 1;
    int xfer_dirs = -1;
    int list_only = 0;
    int preserve_perms = 0;
    int preserve_executability = 0;
    int preserve_acls = 0;
    int preserve_xattrs = 0;
    int preserve_times = 0;
    int omit_dir_times = 0;
    int omit_link_times = 0;
    int modify_window = 0;
    int modify_window_set = 0;
    int preserve_uid = 0;
    int preserve_gid = 0;
    int preserve_devices = 0;
    int preserve_specials = 0;
    int preserve_links = 0;
    int copy_links = 0;
    int copy_unsafe_links = 0;
    int safe_symlinks = 0;
    int munge_symlinks = 0;
    int copy_dirlinks = 0;
    int keep_dirlinks = 0;
    int preserve_hard_links = 0;
    int relative_paths = -1;
    int implied_dirs = 1;
    int ignore_times = 0;
    int size_only = 0;
    int one_file_system = 0;
    int update_only = 0;
    int ignore_non_existing = 0;
    int ignore_existing = 0;
    int sparse_files = 0;
    int preallocate_files = 0;
    int inplace = 0;
    int append_mode = 0;
    int64 max_size = -1;
    int64 min_size = -1;
    int numeric_ids = 0;
    int fuzzy_basis = 0;
    int prune_empty_dirs = 0;
    int use_qsort = 0;
    int eol_nulls = 0;
    int always_checksum = 0;
    int whole_file = -1;
    int block_size_set = 0;
    long block_size = 0;
    int need_unsorted_flist = 0;
    int delete_mode = 0;
    int delete_before = 0;
    int delete_during = 0;
    int delete_after = 0;
    int delete_excluded = 0;
    int missing_args = 0;
    int remove_source_files = 0;
    int force_delete = 0;
    int ignore_errors = 0;
    int max_delete = INT_MIN;
    char *basis_dir[MAX_BASIS_DIRS + 1] = {};
    int basis_dir_cnt = 0;
    int compare_dest = 0;
    int copy_dest = 0;
    int link_dest = 0;
    const char *dest_option = nullptr;
    int keep_partial = 0;
    int delay_updates = 0;
    char *partial_dir = nullptr;
    char *tmpdir = nullptr;
    int make_backups = 0;
    char *backup_dir = nullptr;
    char *backup_suffix = nullptr;
    char backup_dir_buf[PATHBUF_LEN] = {};
    int backup_dir_len = 0;
    int backup_suffix_len = 0;
    int do_compression = 0;
    int def_compress_level = -1;
    char *skip_compress = nullptr;
    int cvs_exclude = 0;
    int filter_f_count = 0;
    int read_batch = 0;
    int write_batch = 0;
    char *batch_name = nullptr;
    char *files_from = nullptr;
    char *filesfrom_host = nullptr;
    int filesfrom_fd = -1;
    int protect_args = -1;
    char *usermap = nullptr;
    char *groupmap = nullptr;
    int connect_timeout = 0;
    char *shell_cmd = nullptr;
    char *tovel_path = (char *)"tovel";
    char *iconv_opt = nullptr;
    char *bind_address = nullptr;
    char *sockopts = nullptr;
    char *password_file = nullptr;
    int default_af_hint = AF_UNSPEC; // -4 or -6 narrow it to one family
    int blocking_io = -1;
    int checksum_seed_opt = 0;
    int sanitize_paths = 0;
    char **remote_options = nullptr;
    int remote_option_cnt = 0;
    int daemon_opt = 0;
    int no_detach = 0;
    int daemon_bwlimit = 0;
    char *config_file = nullptr;
    char *chmod_modes_arg = nullptr;
    int io_timeout = 0;
    int bwlimit = 0;
    size_t bwlimit_writemax = 0;
    // Size arguments as the server is to receive them (rewritten to bytes when
    // the unit was decimal or +1/-1 was used).
    char *max_size_arg = nullptr;
    char *min_size_arg = nullptr;
};

// The roles this process plays and what was settled with the peer.
struct session_state {
    int am_server = 0;
    int am_sender = 0;
    int am_generator = 0;
    int am_receiver = 0;
    int am_daemon = 0;
    int am_root = 0;
    int am_starting_up = 1;
    int local_server = 0;
    int daemon_over_rsh = 0;
    int shutting_down = 0;
    time_t starttime = 0;
    uid_t our_uid = 0;
    gid_t our_gid = 0;
    mode_t orig_umask = 0;
    int batch_gen_fd = -1;
    int protocol_version = PROTOCOL_VERSION; // the requested version, then the one in use
    int remote_protocol = 0;
    int compat_flags = 0;
    int inc_recurse = 0;
    int use_safe_inc_flist = 0;
    int checksum_seed = 0;
    int need_messages_from_generator = 0;
    int receiver_symlink_times = 0;
    int sender_symlink_iconv = 0;
    int filesfrom_convert = 0;
    // A daemon module's "charset" setting (null when none), set by the
    // daemon session before the module's request is parsed.
    const char *module_charset = nullptr;
};

extern option_settings opts;
extern session_state session;

// The settings the redo pass switches off on each side: the generator drops
// every skip and shortcut (the quick check, size limits, --existing and the
// like), the sender and receiver the append and backup modes.
constexpr unsigned REDO_GENERATOR = 1, REDO_SENDER = 2, REDO_RECEIVER = 4;
// Switches the redo settings of `side` off (the first call) or back on; the
// values before the redo pass are kept and restored exactly.
void set_redo_settings(unsigned side, bool redo);
