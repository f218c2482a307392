// The command line: the main and daemon option tables, their consistency
// rules and derived settings, refusals, size and host arguments, the output
// verbosity words, and the help and version texts. The argument list for the
// server lives in server_args.cpp.
#include "options/options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <popt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/exit.h"
#include "common.h"
#include "daemon/loadparm.h"
#include "filter/exclude.h"
#include "generator/chmod.h"
#include "io/compat.h"
#include "io/io.h"
#include "lib/wildmatch.h"
#include "log/log.h"
#include "util/util.h"

// Codes returned by popt for entries handled here. Refused entries return
// OPT_REFUSED_BASE plus their table index.
enum {
    // popt hands a non-zero val back from poptGetNextOpt, except for POPT_ARG_VAL entries, whose
    // val is the number to store. Entries carrying one of these codes therefore reach
    // handle_option or the loop in parse_arguments, while entries with val 0 just write their
    // target and the scan goes on.
    OPT_SERVER = 1000, OPT_DAEMON, OPT_SENDER, OPT_EXCLUDE, OPT_EXCLUDE_FROM, OPT_FILTER,
    OPT_COMPARE_DEST, OPT_COPY_DEST, OPT_LINK_DEST, OPT_HELP, OPT_INCLUDE, OPT_INCLUDE_FROM,
    OPT_MODIFY_WINDOW, OPT_MIN_SIZE, OPT_CHMOD, OPT_READ_BATCH, OPT_WRITE_BATCH,
    OPT_ONLY_WRITE_BATCH, OPT_MAX_SIZE, OPT_NO_D, OPT_APPEND, OPT_NO_ICONV, OPT_INFO,
    OPT_DEBUG, OPT_USERMAP, OPT_GROUPMAP, OPT_CHOWN, OPT_BWLIMIT, OPT_VERSION,
    OPT_COMPRESS_LEVEL, OPT_DPARAM, OPT_VERBOSE, OPT_QUIET, OPT_HUMAN, OPT_ARCHIVE,
    OPT_ACLS, OPT_XATTRS, OPT_DEVSPEC, OPT_HARD_LINKS, OPT_ONE_FS, OPT_FUZZY, OPT_COMPRESS,
    OPT_FILTER_F, OPT_PARTIAL_PROGRESS, OPT_ITEMIZE, OPT_REMOTE_OPTION,
    // This must stay above the other codes, because handle_option takes anything from here upward
    // as a refusal before its switch runs. The entry at index 5 becomes 9005 when refused, and
    // create_refuse_error subtracts the base again to find its name.
    OPT_REFUSED_BASE = 9000,
};

// Longer messages are cut by vsnprintf rather than overflowing, so a long user-supplied path in a
// message may appear shortened.
constexpr int ERR_BUF_LEN = 200;
constexpr long MAX_BLOCK_SIZE = 131072;
constexpr int MAX_BATCH_NAME_LEN = 256;
constexpr size_t MAX_TMPDIR_LEN = 1014;
constexpr size_t MAX_BACKUP_DIR_LEN = 896;
constexpr int DEFAULT_PORT = 873;
constexpr const char MUNGED_DIR[] = "/toveld-munged/";
// Levels given by the user are capped to this in parse_output_words, and make_output_option sizes
// its counter array by it, so raising it changes both.
constexpr int MAX_OUT_LEVEL = 4;
// It sizes both verbosity tables below, and a higher -v count is lowered to it before they are
// indexed. In limit_output_verbosity a larger level means no limit at all.
constexpr int MAX_VERBOSITY = 5;

// Holds the one pending message of a failed parse. parse_arguments empties it at the start,
// set_err overwrites it, and option_error or option_error_text reads it once 0 has been returned.
static char err_buf[ERR_BUF_LEN];

// Null-terminated list of the "NAME=VALUE" texts given with --dparam, grown by add_dparam. It
// stays null until the first one arrives, and dparam_count leaves out the terminator.
const char **dparam_list;
int dparam_count;
// Space-separated patterns, applied by parse_arguments only when am_daemon is set. Null and the
// empty string both mean that the module adds no refusals of its own.
const char *module_refuse_options;

// Refusals the consistency rules need to know about (the refused code, or 0).
static int refused_delete, refused_archive_part, refused_compress;
// These slots exist because one option can imply another: -P implies --partial and --progress, and
// --append implies --inplace. A refused option that is merely implied never comes back from popt,
// so the rule that implies it looks here and passes the stored code to create_refuse_error.
static int refused_partial, refused_progress, refused_delete_before;
static int refused_delete_during, refused_inplace, refused_no_iconv;

// Counts the -F options seen so far, because the first and the second add different filter rules
// and later ones add none.
static int F_option_cnt;
// Tell whether the user or group map was set by --chown rather than by --usermap or --groupmap.
// They matter only for choosing the conflict message in set_id_map.
static int usermap_via_chown, groupmap_via_chown;
// Set when --backup-dir was given but named the destination itself, so that the empty-suffix error
// in check_backups can say which of its two causes applies.
static int backup_dir_given_empty;

static void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Each call replaces the previous message, so the last one set before returning 0 is what the user
// sees. Texts carry their own newline, since option_error adds none.
static void set_err(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err_buf, sizeof err_buf, fmt, ap);
    va_end(ap);
}

// Both macros fill two fields of an entry, the argument type and the target, and the number after
// them is val. With VAL popt stores that number, so --recursive with 2 sets opts.recurse to 2 and
// the "no-" forms store 0.
#define VAL(v) POPT_ARG_VAL, v
// With NONE and val 0 popt stores 1 in the target and does not return to the caller, so such a
// switch can be repeated without counting.
#define NONE(v) POPT_ARG_NONE, v

// The main table, in the order the refusal codes index it. Entries are
// mutable: refusals turn them into code-returning switches.
static const poptOption long_options_init[] = {
    {"help", 0, POPT_ARG_NONE, nullptr, OPT_HELP, nullptr, nullptr},
    {"version", 0, POPT_ARG_NONE, nullptr, OPT_VERSION, nullptr, nullptr},
    {"verbose", 'v', POPT_ARG_NONE, nullptr, OPT_VERBOSE, nullptr, nullptr},
    {"no-verbose", 0, VAL(&opts.verbose), 0, nullptr, nullptr},
    {"no-v", 0, VAL(&opts.verbose), 0, nullptr, nullptr},
    {"info", 0, POPT_ARG_STRING, nullptr, OPT_INFO, nullptr, nullptr},
    {"debug", 0, POPT_ARG_STRING, nullptr, OPT_DEBUG, nullptr, nullptr},
    {"msgs2stderr", 0, NONE(&msgs2stderr), 0, nullptr, nullptr},
    {"quiet", 'q', POPT_ARG_NONE, nullptr, OPT_QUIET, nullptr, nullptr},
    {"motd", 0, VAL(&opts.output_motd), 1, nullptr, nullptr},
    {"no-motd", 0, VAL(&opts.output_motd), 0, nullptr, nullptr},
    {"stats", 0, NONE(&opts.do_stats), 0, nullptr, nullptr},
    {"human-readable", 'h', POPT_ARG_NONE, nullptr, OPT_HUMAN, nullptr, nullptr},
    {"no-human-readable", 0, VAL(&opts.human_readable), 0, nullptr, nullptr},
    {"no-h", 0, VAL(&opts.human_readable), 0, nullptr, nullptr},
    {"dry-run", 'n', NONE(&opts.dry_run), 0, nullptr, nullptr},
    {"archive", 'a', POPT_ARG_NONE, nullptr, OPT_ARCHIVE, nullptr, nullptr},
    {"recursive", 'r', VAL(&opts.recurse), 2, nullptr, nullptr},
    {"no-recursive", 0, VAL(&opts.recurse), 0, nullptr, nullptr},
    {"no-r", 0, VAL(&opts.recurse), 0, nullptr, nullptr},
    {"inc-recursive", 0, VAL(&opts.allow_inc_recurse), 1, nullptr, nullptr},
    {"no-inc-recursive", 0, VAL(&opts.allow_inc_recurse), 0, nullptr, nullptr},
    {"i-r", 0, VAL(&opts.allow_inc_recurse), 1, nullptr, nullptr},
    {"no-i-r", 0, VAL(&opts.allow_inc_recurse), 0, nullptr, nullptr},
    {"dirs", 'd', VAL(&opts.xfer_dirs), 2, nullptr, nullptr},
    {"no-dirs", 0, VAL(&opts.xfer_dirs), 0, nullptr, nullptr},
    {"no-d", 0, VAL(&opts.xfer_dirs), 0, nullptr, nullptr},
    {"old-dirs", 0, VAL(&opts.xfer_dirs), 4, nullptr, nullptr},
    {"old-d", 0, VAL(&opts.xfer_dirs), 4, nullptr, nullptr},
    {"perms", 'p', VAL(&opts.preserve_perms), 1, nullptr, nullptr},
    {"no-perms", 0, VAL(&opts.preserve_perms), 0, nullptr, nullptr},
    {"no-p", 0, VAL(&opts.preserve_perms), 0, nullptr, nullptr},
    {"executability", 'E', NONE(&opts.preserve_executability), 0, nullptr, nullptr},
    {"acls", 'A', POPT_ARG_NONE, nullptr, OPT_ACLS, nullptr, nullptr},
    {"no-acls", 0, VAL(&opts.preserve_acls), 0, nullptr, nullptr},
    {"no-A", 0, VAL(&opts.preserve_acls), 0, nullptr, nullptr},
    {"xattrs", 'X', POPT_ARG_NONE, nullptr, OPT_XATTRS, nullptr, nullptr},
    {"no-xattrs", 0, VAL(&opts.preserve_xattrs), 0, nullptr, nullptr},
    {"no-X", 0, VAL(&opts.preserve_xattrs), 0, nullptr, nullptr},
    {"times", 't', VAL(&opts.preserve_times), 1, nullptr, nullptr},
    {"no-times", 0, VAL(&opts.preserve_times), 0, nullptr, nullptr},
    {"no-t", 0, VAL(&opts.preserve_times), 0, nullptr, nullptr},
    {"omit-dir-times", 'O', VAL(&opts.omit_dir_times), 1, nullptr, nullptr},
    {"no-omit-dir-times", 0, VAL(&opts.omit_dir_times), 0, nullptr, nullptr},
    {"no-O", 0, VAL(&opts.omit_dir_times), 0, nullptr, nullptr},
    {"omit-link-times", 'J', VAL(&opts.omit_link_times), 1, nullptr, nullptr},
    {"no-omit-link-times", 0, VAL(&opts.omit_link_times), 0, nullptr, nullptr},
    {"no-J", 0, VAL(&opts.omit_link_times), 0, nullptr, nullptr},
    {"modify-window", 0, POPT_ARG_INT, &opts.modify_window, OPT_MODIFY_WINDOW, nullptr, nullptr},
    {"super", 0, VAL(&session.am_root), 2, nullptr, nullptr},
    {"no-super", 0, VAL(&session.am_root), 0, nullptr, nullptr},
    {"fake-super", 0, VAL(&session.am_root), -1, nullptr, nullptr},
    {"owner", 'o', VAL(&opts.preserve_uid), 1, nullptr, nullptr},
    {"no-owner", 0, VAL(&opts.preserve_uid), 0, nullptr, nullptr},
    {"no-o", 0, VAL(&opts.preserve_uid), 0, nullptr, nullptr},
    {"group", 'g', VAL(&opts.preserve_gid), 1, nullptr, nullptr},
    {"no-group", 0, VAL(&opts.preserve_gid), 0, nullptr, nullptr},
    {"no-g", 0, VAL(&opts.preserve_gid), 0, nullptr, nullptr},
    {nullptr, 'D', POPT_ARG_NONE, nullptr, OPT_DEVSPEC, nullptr, nullptr},
    {"no-D", 0, POPT_ARG_NONE, nullptr, OPT_NO_D, nullptr, nullptr},
    {"devices", 0, VAL(&opts.preserve_devices), 1, nullptr, nullptr},
    {"no-devices", 0, VAL(&opts.preserve_devices), 0, nullptr, nullptr},
    {"specials", 0, VAL(&opts.preserve_specials), 1, nullptr, nullptr},
    {"no-specials", 0, VAL(&opts.preserve_specials), 0, nullptr, nullptr},
    {"links", 'l', VAL(&opts.preserve_links), 1, nullptr, nullptr},
    {"no-links", 0, VAL(&opts.preserve_links), 0, nullptr, nullptr},
    {"no-l", 0, VAL(&opts.preserve_links), 0, nullptr, nullptr},
    {"copy-links", 'L', NONE(&opts.copy_links), 0, nullptr, nullptr},
    {"copy-unsafe-links", 0, NONE(&opts.copy_unsafe_links), 0, nullptr, nullptr},
    {"safe-links", 0, NONE(&opts.safe_symlinks), 0, nullptr, nullptr},
    {"munge-links", 0, VAL(&opts.munge_symlinks), 1, nullptr, nullptr},
    {"no-munge-links", 0, VAL(&opts.munge_symlinks), 0, nullptr, nullptr},
    {"copy-dirlinks", 'k', NONE(&opts.copy_dirlinks), 0, nullptr, nullptr},
    {"keep-dirlinks", 'K', NONE(&opts.keep_dirlinks), 0, nullptr, nullptr},
    {"hard-links", 'H', POPT_ARG_NONE, nullptr, OPT_HARD_LINKS, nullptr, nullptr},
    {"no-hard-links", 0, VAL(&opts.preserve_hard_links), 0, nullptr, nullptr},
    {"no-H", 0, VAL(&opts.preserve_hard_links), 0, nullptr, nullptr},
    {"relative", 'R', VAL(&opts.relative_paths), 1, nullptr, nullptr},
    {"no-relative", 0, VAL(&opts.relative_paths), 0, nullptr, nullptr},
    {"no-R", 0, VAL(&opts.relative_paths), 0, nullptr, nullptr},
    {"implied-dirs", 0, VAL(&opts.implied_dirs), 1, nullptr, nullptr},
    {"no-implied-dirs", 0, VAL(&opts.implied_dirs), 0, nullptr, nullptr},
    {"i-d", 0, VAL(&opts.implied_dirs), 1, nullptr, nullptr},
    {"no-i-d", 0, VAL(&opts.implied_dirs), 0, nullptr, nullptr},
    {"chmod", 0, POPT_ARG_STRING, nullptr, OPT_CHMOD, nullptr, nullptr},
    {"ignore-times", 'I', NONE(&opts.ignore_times), 0, nullptr, nullptr},
    {"size-only", 0, NONE(&opts.size_only), 0, nullptr, nullptr},
    {"one-file-system", 'x', POPT_ARG_NONE, nullptr, OPT_ONE_FS, nullptr, nullptr},
    {"no-one-file-system", 0, VAL(&opts.one_file_system), 0, nullptr, nullptr},
    {"no-x", 0, VAL(&opts.one_file_system), 0, nullptr, nullptr},
    {"update", 'u', NONE(&opts.update_only), 0, nullptr, nullptr},
    {"existing", 0, NONE(&opts.ignore_non_existing), 0, nullptr, nullptr},
    {"ignore-non-existing", 0, NONE(&opts.ignore_non_existing), 0, nullptr, nullptr},
    {"ignore-existing", 0, NONE(&opts.ignore_existing), 0, nullptr, nullptr},
    {"max-size", 0, POPT_ARG_STRING, nullptr, OPT_MAX_SIZE, nullptr, nullptr},
    {"min-size", 0, POPT_ARG_STRING, nullptr, OPT_MIN_SIZE, nullptr, nullptr},
    {"sparse", 'S', VAL(&opts.sparse_files), 1, nullptr, nullptr},
    {"no-sparse", 0, VAL(&opts.sparse_files), 0, nullptr, nullptr},
    {"no-S", 0, VAL(&opts.sparse_files), 0, nullptr, nullptr},
    {"preallocate", 0, NONE(&opts.preallocate_files), 0, nullptr, nullptr},
    {"inplace", 0, VAL(&opts.inplace), 1, nullptr, nullptr},
    {"no-inplace", 0, VAL(&opts.inplace), 0, nullptr, nullptr},
    {"append", 0, POPT_ARG_NONE, nullptr, OPT_APPEND, nullptr, nullptr},
    {"append-verify", 0, VAL(&opts.append_mode), 2, nullptr, nullptr},
    {"no-append", 0, VAL(&opts.append_mode), 0, nullptr, nullptr},
    {"del", 0, VAL(&opts.delete_during), 1, nullptr, nullptr},
    {"delete", 0, NONE(&opts.delete_mode), 0, nullptr, nullptr},
    {"delete-before", 0, NONE(&opts.delete_before), 0, nullptr, nullptr},
    {"delete-during", 0, VAL(&opts.delete_during), 1, nullptr, nullptr},
    {"delete-delay", 0, VAL(&opts.delete_during), 2, nullptr, nullptr},
    {"delete-after", 0, NONE(&opts.delete_after), 0, nullptr, nullptr},
    {"delete-excluded", 0, NONE(&opts.delete_excluded), 0, nullptr, nullptr},
    {"delete-missing-args", 0, POPT_BIT_SET, &opts.missing_args, 2, nullptr, nullptr},
    {"ignore-missing-args", 0, POPT_BIT_SET, &opts.missing_args, 1, nullptr, nullptr},
    {"remove-sent-files", 0, VAL(&opts.remove_source_files), 2, nullptr, nullptr},
    {"remove-source-files", 0, VAL(&opts.remove_source_files), 1, nullptr, nullptr},
    {"force", 0, VAL(&opts.force_delete), 1, nullptr, nullptr},
    {"no-force", 0, VAL(&opts.force_delete), 0, nullptr, nullptr},
    {"ignore-errors", 0, VAL(&opts.ignore_errors), 1, nullptr, nullptr},
    {"no-ignore-errors", 0, VAL(&opts.ignore_errors), 0, nullptr, nullptr},
    {"max-delete", 0, POPT_ARG_INT, &opts.max_delete, 0, nullptr, nullptr},
    {nullptr, 'F', POPT_ARG_NONE, nullptr, OPT_FILTER_F, nullptr, nullptr},
    {"filter", 'f', POPT_ARG_STRING, nullptr, OPT_FILTER, nullptr, nullptr},
    {"exclude", 0, POPT_ARG_STRING, nullptr, OPT_EXCLUDE, nullptr, nullptr},
    {"include", 0, POPT_ARG_STRING, nullptr, OPT_INCLUDE, nullptr, nullptr},
    {"exclude-from", 0, POPT_ARG_STRING, nullptr, OPT_EXCLUDE_FROM, nullptr, nullptr},
    {"include-from", 0, POPT_ARG_STRING, nullptr, OPT_INCLUDE_FROM, nullptr, nullptr},
    {"cvs-exclude", 'C', NONE(&opts.cvs_exclude), 0, nullptr, nullptr},
    {"whole-file", 'W', VAL(&opts.whole_file), 1, nullptr, nullptr},
    {"no-whole-file", 0, VAL(&opts.whole_file), 0, nullptr, nullptr},
    {"no-W", 0, VAL(&opts.whole_file), 0, nullptr, nullptr},
    {"checksum", 'c', VAL(&opts.always_checksum), 1, nullptr, nullptr},
    {"no-checksum", 0, VAL(&opts.always_checksum), 0, nullptr, nullptr},
    {"no-c", 0, VAL(&opts.always_checksum), 0, nullptr, nullptr},
    {"block-size", 'B', POPT_ARG_LONG, &opts.block_size, 0, nullptr, nullptr},
    {"compare-dest", 0, POPT_ARG_STRING, nullptr, OPT_COMPARE_DEST, nullptr, nullptr},
    {"copy-dest", 0, POPT_ARG_STRING, nullptr, OPT_COPY_DEST, nullptr, nullptr},
    {"link-dest", 0, POPT_ARG_STRING, nullptr, OPT_LINK_DEST, nullptr, nullptr},
    {"fuzzy", 'y', POPT_ARG_NONE, nullptr, OPT_FUZZY, nullptr, nullptr},
    {"no-fuzzy", 0, VAL(&opts.fuzzy_basis), 0, nullptr, nullptr},
    {"no-y", 0, VAL(&opts.fuzzy_basis), 0, nullptr, nullptr},
    {"compress", 'z', POPT_ARG_NONE, nullptr, OPT_COMPRESS, nullptr, nullptr},
    {"no-compress", 0, VAL(&opts.do_compression), 0, nullptr, nullptr},
    {"no-z", 0, VAL(&opts.do_compression), 0, nullptr, nullptr},
    {"skip-compress", 0, POPT_ARG_STRING, &opts.skip_compress, 0, nullptr, nullptr},
    {"compress-level", 0, POPT_ARG_INT, &opts.def_compress_level, OPT_COMPRESS_LEVEL, nullptr, nullptr},
    {nullptr, 'P', POPT_ARG_NONE, nullptr, OPT_PARTIAL_PROGRESS, nullptr, nullptr},
    {"progress", 0, VAL(&opts.do_progress), 1, nullptr, nullptr},
    {"no-progress", 0, VAL(&opts.do_progress), 0, nullptr, nullptr},
    {"partial", 0, VAL(&opts.keep_partial), 1, nullptr, nullptr},
    {"no-partial", 0, VAL(&opts.keep_partial), 0, nullptr, nullptr},
    {"partial-dir", 0, POPT_ARG_STRING, &opts.partial_dir, 0, nullptr, nullptr},
    {"delay-updates", 0, VAL(&opts.delay_updates), 1, nullptr, nullptr},
    {"no-delay-updates", 0, VAL(&opts.delay_updates), 0, nullptr, nullptr},
    {"prune-empty-dirs", 'm', VAL(&opts.prune_empty_dirs), 1, nullptr, nullptr},
    {"no-prune-empty-dirs", 0, VAL(&opts.prune_empty_dirs), 0, nullptr, nullptr},
    {"no-m", 0, VAL(&opts.prune_empty_dirs), 0, nullptr, nullptr},
    {"log-file", 0, POPT_ARG_STRING, &opts.logfile_name, 0, nullptr, nullptr},
    {"log-file-format", 0, POPT_ARG_STRING, &opts.logfile_format, 0, nullptr, nullptr},
    {"out-format", 0, POPT_ARG_STRING, &opts.stdout_format, 0, nullptr, nullptr},
    {"log-format", 0, POPT_ARG_STRING, &opts.stdout_format, 0, nullptr, nullptr},
    {"itemize-changes", 'i', POPT_ARG_NONE, nullptr, OPT_ITEMIZE, nullptr, nullptr},
    {"no-itemize-changes", 0, VAL(&opts.itemize_changes), 0, nullptr, nullptr},
    {"no-i", 0, VAL(&opts.itemize_changes), 0, nullptr, nullptr},
    {"bwlimit", 0, POPT_ARG_STRING, nullptr, OPT_BWLIMIT, nullptr, nullptr},
    {"no-bwlimit", 0, VAL(&opts.bwlimit), 0, nullptr, nullptr},
    {"backup", 'b', VAL(&opts.make_backups), 1, nullptr, nullptr},
    {"no-backup", 0, VAL(&opts.make_backups), 0, nullptr, nullptr},
    {"backup-dir", 0, POPT_ARG_STRING, &opts.backup_dir, 0, nullptr, nullptr},
    {"suffix", 0, POPT_ARG_STRING, &opts.backup_suffix, 0, nullptr, nullptr},
    {"list-only", 0, VAL(&opts.list_only), 2, nullptr, nullptr},
    {"read-batch", 0, POPT_ARG_STRING, nullptr, OPT_READ_BATCH, nullptr, nullptr},
    {"write-batch", 0, POPT_ARG_STRING, nullptr, OPT_WRITE_BATCH, nullptr, nullptr},
    {"only-write-batch", 0, POPT_ARG_STRING, nullptr, OPT_ONLY_WRITE_BATCH, nullptr, nullptr},
    {"files-from", 0, POPT_ARG_STRING, &opts.files_from, 0, nullptr, nullptr},
    {"from0", '0', VAL(&opts.eol_nulls), 1, nullptr, nullptr},
    {"no-from0", 0, VAL(&opts.eol_nulls), 0, nullptr, nullptr},
    {"protect-args", 's', VAL(&opts.protect_args), 1, nullptr, nullptr},
    {"no-protect-args", 0, VAL(&opts.protect_args), 0, nullptr, nullptr},
    {"no-s", 0, VAL(&opts.protect_args), 0, nullptr, nullptr},
    {"numeric-ids", 0, VAL(&opts.numeric_ids), 1, nullptr, nullptr},
    {"no-numeric-ids", 0, VAL(&opts.numeric_ids), 0, nullptr, nullptr},
    {"usermap", 0, POPT_ARG_STRING, nullptr, OPT_USERMAP, nullptr, nullptr},
    {"groupmap", 0, POPT_ARG_STRING, nullptr, OPT_GROUPMAP, nullptr, nullptr},
    {"chown", 0, POPT_ARG_STRING, nullptr, OPT_CHOWN, nullptr, nullptr},
    {"timeout", 0, POPT_ARG_INT, &opts.io_timeout, 0, nullptr, nullptr},
    {"no-timeout", 0, VAL(&opts.io_timeout), 0, nullptr, nullptr},
    {"contimeout", 0, POPT_ARG_INT, &opts.connect_timeout, 0, nullptr, nullptr},
    {"no-contimeout", 0, VAL(&opts.connect_timeout), 0, nullptr, nullptr},
    {"rsh", 'e', POPT_ARG_STRING, &opts.shell_cmd, 0, nullptr, nullptr},
    {"tovel-path", 0, POPT_ARG_STRING, &opts.tovel_path, 0, nullptr, nullptr},
    {"temp-dir", 'T', POPT_ARG_STRING, &opts.tmpdir, 0, nullptr, nullptr},
    {"iconv", 0, POPT_ARG_STRING, &opts.iconv_opt, 0, nullptr, nullptr},
    {"no-iconv", 0, POPT_ARG_NONE, nullptr, OPT_NO_ICONV, nullptr, nullptr},
    {"ipv4", '4', VAL(&opts.default_af_hint), AF_INET, nullptr, nullptr},
    {"ipv6", '6', VAL(&opts.default_af_hint), AF_INET6, nullptr, nullptr},
    {"8-bit-output", '8', VAL(&opts.allow_8bit_chars), 1, nullptr, nullptr},
    {"no-8-bit-output", 0, VAL(&opts.allow_8bit_chars), 0, nullptr, nullptr},
    {"no-8", 0, VAL(&opts.allow_8bit_chars), 0, nullptr, nullptr},
    {"qsort", 0, NONE(&opts.use_qsort), 0, nullptr, nullptr},
    {"address", 0, POPT_ARG_STRING, &opts.bind_address, 0, nullptr, nullptr},
    {"port", 0, POPT_ARG_INT, &opts.tovel_port, 0, nullptr, nullptr},
    {"sockopts", 0, POPT_ARG_STRING, &opts.sockopts, 0, nullptr, nullptr},
    {"password-file", 0, POPT_ARG_STRING, &opts.password_file, 0, nullptr, nullptr},
    {"blocking-io", 0, VAL(&opts.blocking_io), 1, nullptr, nullptr},
    {"no-blocking-io", 0, VAL(&opts.blocking_io), 0, nullptr, nullptr},
    {"outbuf", 0, POPT_ARG_STRING, &opts.outbuf_mode, 0, nullptr, nullptr},
    {"remote-option", 'M', POPT_ARG_STRING, nullptr, OPT_REMOTE_OPTION, nullptr, nullptr},
    {"protocol", 0, POPT_ARG_INT, &session.protocol_version, 0, nullptr, nullptr},
    {"checksum-seed", 0, POPT_ARG_INT, &opts.checksum_seed_opt, 0, nullptr, nullptr},
    {"server", 0, POPT_ARG_NONE, nullptr, OPT_SERVER, nullptr, nullptr},
    {"sender", 0, POPT_ARG_NONE, nullptr, OPT_SENDER, nullptr, nullptr},
    // Only useful with --daemon; seeing one switches to the daemon table.
    {"config", 0, POPT_ARG_STRING, nullptr, OPT_DAEMON, nullptr, nullptr},
    {"daemon", 0, POPT_ARG_NONE, nullptr, OPT_DAEMON, nullptr, nullptr},
    {"dparam", 0, POPT_ARG_STRING, nullptr, OPT_DAEMON, nullptr, nullptr},
    {"detach", 0, POPT_ARG_NONE, nullptr, OPT_DAEMON, nullptr, nullptr},
    {"no-detach", 0, POPT_ARG_NONE, nullptr, OPT_DAEMON, nullptr, nullptr},
    {nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};

// Counts the entries without the terminator. The refusal code loops over this many and turns
// indexes into codes, so the assertion below makes the build fail when an entry is added or
// removed without changing the number.
constexpr int MAIN_OPTION_COUNT = 217;
static_assert(sizeof long_options_init / sizeof long_options_init[0] == MAIN_OPTION_COUNT + 1);

// The table popt actually reads. It is a writable copy because set_refuse_options rewrites entries
// in it, while the initial table stays intact for reset_options_for_test to copy again.
static poptOption long_options[MAIN_OPTION_COUNT + 1];
static bool long_options_ready;

// Fills the working table once. Both set_refuse_options and parse_arguments call it, so either may
// come first, and the flag keeps a later call from copying over refusals that have already been
// entered.
static void ensure_long_options()
{
    if (!long_options_ready) {
        memcpy(long_options, long_options_init, sizeof long_options);
        long_options_ready = true;
    }
}

// Here some letters differ from the main table: -h is help rather than human-readable numbers, and
// -M is --dparam rather than --remote-option. The --bwlimit value is a plain integer without size
// suffixes. Refusals rewrite only the main table, so this one can be const.
static const poptOption long_daemon_options[] = {
    {"address", 0, POPT_ARG_STRING, &opts.bind_address, 0, nullptr, nullptr},
    {"bwlimit", 0, POPT_ARG_INT, &opts.daemon_bwlimit, 0, nullptr, nullptr},
    {"config", 0, POPT_ARG_STRING, &opts.config_file, 0, nullptr, nullptr},
    {"daemon", 0, NONE(&opts.daemon_opt), 0, nullptr, nullptr},
    {"dparam", 'M', POPT_ARG_STRING, nullptr, OPT_DPARAM, nullptr, nullptr},
    {"ipv4", '4', VAL(&opts.default_af_hint), AF_INET, nullptr, nullptr},
    {"ipv6", '6', VAL(&opts.default_af_hint), AF_INET6, nullptr, nullptr},
    {"detach", 0, VAL(&opts.no_detach), 0, nullptr, nullptr},
    {"no-detach", 0, VAL(&opts.no_detach), 1, nullptr, nullptr},
    {"log-file", 0, POPT_ARG_STRING, &opts.logfile_name, 0, nullptr, nullptr},
    {"log-file-format", 0, POPT_ARG_STRING, &opts.logfile_format, 0, nullptr, nullptr},
    {"port", 0, POPT_ARG_INT, &opts.tovel_port, 0, nullptr, nullptr},
    {"sockopts", 0, POPT_ARG_STRING, &opts.sockopts, 0, nullptr, nullptr},
    {"protocol", 0, POPT_ARG_INT, &session.protocol_version, 0, nullptr, nullptr},
    {"server", 0, NONE(&session.am_server), 0, nullptr, nullptr},
    {"temp-dir", 'T', POPT_ARG_STRING, &opts.tmpdir, 0, nullptr, nullptr},
    {"verbose", 'v', POPT_ARG_NONE, nullptr, OPT_VERBOSE, nullptr, nullptr},
    {"no-verbose", 0, VAL(&opts.verbose), 0, nullptr, nullptr},
    {"no-v", 0, VAL(&opts.verbose), 0, nullptr, nullptr},
    {"help", 'h', POPT_ARG_NONE, nullptr, OPT_HELP, nullptr, nullptr},
    {nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
// Twenty options and the all-null terminator that popt needs to find the end.
static_assert(sizeof long_daemon_options / sizeof long_daemon_options[0] == 21);

#undef VAL
#undef NONE

/* ---- Output verbosity words ---- */

#define WORD(name, flag, where, help) {#name, help, sizeof #name - 1, flag, where, 0}

// The position of an entry must equal its flag value, since the same index is used for
// info_levels; check_word_table stops the program if they differ. The last entry has no name and
// keeps the option's own name in its help field, which messages and make_output_option read as
// words[count].help. Priorities start at 0 and change at run time.
output_struct info_words[COUNT_INFO + 1] = {
    WORD(BACKUP, INFO_BACKUP, W_REC, "Mention files backed up"),
    WORD(COPY, INFO_COPY, W_REC, "Mention files copied locally on the receiving side"),
    WORD(DEL, INFO_DEL, W_REC, "Mention deletions on the receiving side"),
    WORD(FLIST, INFO_FLIST, W_CLI, "Mention file-list receiving/sending (levels 1-2)"),
    WORD(MISC, INFO_MISC, W_SND | W_REC, "Mention miscellaneous information (levels 1-2)"),
    WORD(MOUNT, INFO_MOUNT, W_SND | W_REC, "Mention mounts that were found or skipped"),
    WORD(NAME, INFO_NAME, W_SND | W_REC, "Mention 1) updated file/dir names, 2) unchanged names"),
    WORD(PROGRESS, INFO_PROGRESS, W_CLI, "Mention 1) per-file progress or 2) total transfer progress"),
    WORD(REMOVE, INFO_REMOVE, W_SND, "Mention files removed on the sending side"),
    WORD(SKIP, INFO_SKIP, W_REC, "Mention files that are skipped due to options used"),
    WORD(STATS, INFO_STATS, W_CLI | W_SRV, "Mention statistics at end of run (levels 1-3)"),
    WORD(SYMSAFE, INFO_SYMSAFE, W_SND | W_REC, "Mention symlinks that are unsafe"),
    {nullptr, "--info", 0, 0, 0, 0},
};

// Built like info_words, with the same index rule against debug_levels. The order follows the flag
// values and not strictly the alphabet, which is why CMD comes after CONNECT; sorting the list
// would break the match.
output_struct debug_words[COUNT_DEBUG + 1] = {
    WORD(ACL, DEBUG_ACL, W_SND | W_REC, "Debug extra ACL info"),
    WORD(BACKUP, DEBUG_BACKUP, W_REC, "Debug backup actions (levels 1-2)"),
    WORD(BIND, DEBUG_BIND, W_CLI, "Debug socket bind actions"),
    WORD(CHDIR, DEBUG_CHDIR, W_CLI | W_SRV, "Debug when the current directory changes"),
    WORD(CONNECT, DEBUG_CONNECT, W_CLI, "Debug connection events (levels 1-2)"),
    WORD(CMD, DEBUG_CMD, W_CLI, "Debug commands+options that are issued (levels 1-2)"),
    WORD(DEL, DEBUG_DEL, W_REC, "Debug delete actions (levels 1-3)"),
    WORD(DELTASUM, DEBUG_DELTASUM, W_SND | W_REC, "Debug delta-transfer checksumming (levels 1-4)"),
    WORD(DUP, DEBUG_DUP, W_REC, "Debug weeding of duplicate names"),
    WORD(EXIT, DEBUG_EXIT, W_CLI | W_SRV, "Debug exit events (levels 1-3)"),
    WORD(FILTER, DEBUG_FILTER, W_SND | W_REC, "Debug filter actions (levels 1-2)"),
    WORD(FLIST, DEBUG_FLIST, W_SND | W_REC, "Debug file-list operations (levels 1-4)"),
    WORD(FUZZY, DEBUG_FUZZY, W_REC, "Debug fuzzy scoring (levels 1-2)"),
    WORD(GENR, DEBUG_GENR, W_REC, "Debug generator functions"),
    WORD(HASH, DEBUG_HASH, W_SND | W_REC, "Debug hashtable code"),
    WORD(HLINK, DEBUG_HLINK, W_SND | W_REC, "Debug hard-link actions (levels 1-3)"),
    WORD(ICONV, DEBUG_ICONV, W_CLI | W_SRV, "Debug iconv character conversions (levels 1-2)"),
    WORD(IO, DEBUG_IO, W_CLI | W_SRV, "Debug I/O routines (levels 1-4)"),
    WORD(OWN, DEBUG_OWN, W_REC, "Debug ownership changes in users & groups (levels 1-2)"),
    WORD(PROTO, DEBUG_PROTO, W_CLI | W_SRV, "Debug protocol information"),
    WORD(RECV, DEBUG_RECV, W_REC, "Debug receiver functions"),
    WORD(SEND, DEBUG_SEND, W_SND, "Debug sender functions"),
    WORD(TIME, DEBUG_TIME, W_REC, "Debug setting of modified times (levels 1-2)"),
    {nullptr, "--debug", 0, 0, 0, 0},
};

#undef WORD

// Words each -v step adds (a digit raises the word to that level).
static const char *const info_verbosity[MAX_VERBOSITY + 1] = {
    nullptr,
    "COPY,DEL,FLIST,MISC,NAME,STATS,SYMSAFE",
    "BACKUP,MISC2,MOUNT,NAME2,REMOVE,SKIP",
};
// Index 0 is unused and step 1 adds no debug words, so a single -v changes only the info levels.
// parse_output_words returns at once for a null step, which also covers the info steps 3 to 5 that
// have no text.
static const char *const debug_verbosity[MAX_VERBOSITY + 1] = {
    nullptr,
    nullptr,
    "BIND,CMD,CONNECT,DEL,DELTASUM,DUP,FILTER,FLIST,ICONV",
    "ACL,BACKUP,CONNECT2,DELTASUM2,DEL2,EXIT,FILTER2,FLIST2,FUZZY,GENR,OWN,RECV,SEND,TIME",
    "CMD2,DELTASUM3,DEL3,EXIT2,FLIST3,ICONV2,OWN2,PROTO,TIME2",
    "CHDIR,DELTASUM4,FLIST4,FUZZY2,HASH,HLINK",
};

// The table is recognized by its address, and a pointer other than info_words counts as the debug
// table. Code that adds a third table has to extend this and levels_of together.
static int word_count(const output_struct *words)
{
    return words == info_words ? (int)COUNT_INFO : (int)COUNT_DEBUG;
}

static short *levels_of(const output_struct *words)
{
    return words == info_words ? info_levels : debug_levels;
}

// Drops the change when the word was last set at a higher priority. An equal priority passes, so
// among settings of the same rank the later one wins: "name2,name0" leaves NAME at 0.
static void set_word_level(output_struct *words, short *levels, int j, int lev, int priority)
{
    if (priority < words[j].priority)
        return;
    levels[j] = (short)lev;
    words[j].priority = (short)priority;
}

// Parses a comma-separated list such as "name2,FLIST0,stats". Case does not matter, digits at the
// end give the level, and a word without digits means level 1. Unknown words and "help" end the
// process here instead of returning an error. A null or empty string changes nothing.
void parse_output_words(output_struct *words, short *levels, const char *str, int priority)
{
    if (!str)
        return;
    const int count = word_count(words);
    while (*str) {
        const char *end = strchr(str, ',');
        size_t len = end ? (size_t)(end - str) : strlen(str);
        // Walks back over the trailing digits to split word and level: "stats3" has len 6 and wlen
        // 5, which leaves "stats" and level 3. This works because no word in either table ends in
        // a digit.
        size_t wlen = len;
        while (wlen && isdigit((uchar)str[wlen - 1]))
            wlen--;
        int lev = 1;
        if (wlen < len) {
            lev = 0;
            // The loop stops as soon as the value passes the highest level, so a long run of
            // digits cannot overflow the int. With "name99999" it ends after the first 9, and the
            // cap below turns that into 4.
            for (size_t k = wlen; k < len && lev <= MAX_OUT_LEVEL; k++)
                lev = lev * 10 + (str[k] - '0');
            if (lev > MAX_OUT_LEVEL)
                lev = MAX_OUT_LEVEL;
        }
        // Trailing digits are already stripped, so "help2" asks for help too. Printing it wipes
        // the current levels, which does no harm because the process exits right after.
        if (wlen == 4 && strncasecmp(str, "help", 4) == 0) {
            output_item_help(words);
            exit_cleanup(RERR_OK);
        }
        // Digits after "none" are ignored and the level is 0 in any case, whereas "all" uses its
        // digits: "all2" sets every word to 2.
        if (wlen == 4 && strncasecmp(str, "none", 4) == 0) {
            for (int j = 0; j < count; j++)
                set_word_level(words, levels, j, 0, priority);
        } else if (wlen == 3 && strncasecmp(str, "all", 3) == 0) {
            for (int j = 0; j < count; j++)
                set_word_level(words, levels, j, lev, priority);
        } else {
            int j;
            for (j = 0; j < count; j++) {
                // Lengths are compared first, so a mere beginning of a word is not accepted: "nam"
                // matches nothing and ends up as an unknown item.
                if (words[j].namelen == wlen && strncasecmp(str, words[j].name, wlen) == 0)
                    break;
            }
            // An empty item between two commas lands here as well, since no name has length 0. A
            // trailing comma does not, because the loop ends at the end of the string.
            if (j == count) {
                rprintf(OUT_ERROR, "Unknown %s item: \"%.*s\"\n", words[count].help, (int)len, str);
                exit_cleanup(RERR_SYNTAX);
            }
            set_word_level(words, levels, j, lev, priority);
        }
        if (!end)
            break;
        str = end + 1;
    }
}

// Steps add up: level 2 applies step 1 and then step 2, so NAME is first set to 1 and then raised
// to 2 by "NAME2". This relies on set_word_level letting equal priorities through. Level 0 or
// below changes nothing.
void set_output_verbosity(int level, int priority)
{
    if (level > MAX_VERBOSITY)
        level = MAX_VERBOSITY;
    for (int j = 1; j <= level; j++) {
        parse_output_words(info_words, info_levels, info_verbosity[j], priority);
        parse_output_words(debug_words, debug_levels, debug_verbosity[j], priority);
    }
}

// Lowers words that stand above what `level` steps of verbosity would give, and never raises one.
// It saves levels and priorities, lets set_output_verbosity compute the caps in the live arrays,
// and then merges the saved values back.
void limit_output_verbosity(int level)
{
    // A level beyond the last step means that there is no limit, so nothing is touched.
    if (level > MAX_VERBOSITY)
        return;

    short info_cur[COUNT_INFO], debug_cur[COUNT_DEBUG];
    short info_pri[COUNT_INFO], debug_pri[COUNT_DEBUG];
    memcpy(info_cur, info_levels, sizeof info_cur);
    memcpy(debug_cur, debug_levels, sizeof debug_cur);
    // The priorities are cleared for the computation, because otherwise a word the user had set
    // earlier would keep the step's value out and its cap would wrongly come out as 0.
    for (int j = 0; j < COUNT_INFO; j++)
        info_pri[j] = info_words[j].priority, info_words[j].priority = 0;
    for (int j = 0; j < COUNT_DEBUG; j++)
        debug_pri[j] = debug_words[j].priority, debug_words[j].priority = 0;
    memset(info_levels, 0, sizeof info_cur);
    memset(debug_levels, 0, sizeof debug_cur);

    // What `level` steps would give, computed in place and then swapped out.
    set_output_verbosity(level, DEFAULT_PRIORITY);
    // With a cap of 1, a word at 3 comes back as 1 and one at 0 stays 0. Words that were cut take
    // LIMIT_PRIORITY, so that settings of a lower priority cannot raise them again; the others get
    // their old priority back.
    for (int j = 0; j < COUNT_INFO; j++) {
        short cap = info_levels[j];
        info_levels[j] = info_cur[j] > cap ? cap : info_cur[j];
        info_words[j].priority = info_cur[j] > cap ? LIMIT_PRIORITY : info_pri[j];
    }
    for (int j = 0; j < COUNT_DEBUG; j++) {
        short cap = debug_levels[j];
        debug_levels[j] = debug_cur[j] > cap ? cap : debug_cur[j];
        debug_words[j].priority = debug_cur[j] > cap ? LIMIT_PRIORITY : debug_pri[j];
    }
}

// Clears the priorities along with the levels. If only the levels were zeroed, a word set earlier
// at a high priority would ignore later settings of a lower one.
void reset_output_levels()
{
    memset(info_levels, 0, sizeof info_levels);
    memset(debug_levels, 0, sizeof debug_levels);
    for (int j = 0; j < COUNT_INFO; j++)
        info_words[j].priority = 0;
    for (int j = 0; j < COUNT_DEBUG; j++)
        debug_words[j].priority = 0;
}

// Flips the sign of every level and leaves the priorities alone, so a second call restores the
// first state. Zero stays zero, and negative levels are kept out of the tally in
// make_output_option.
void negate_output_levels()
{
    for (int j = 0; j < COUNT_INFO; j++)
        info_levels[j] = (short)-info_levels[j];
    for (int j = 0; j < COUNT_DEBUG; j++)
        debug_levels[j] = (short)-debug_levels[j];
}

// Verifies that each entry sits at the index its flag names and that the list is as long as its
// count. The scan stops at the terminator's null name. A mismatch would make words change the
// wrong levels, so the process exits instead.
static void check_word_table(const output_struct *words)
{
    const int count = word_count(words);
    const char *prefix = words == info_words ? "INFO_" : "DEBUG_";
    int j;
    for (j = 0; words[j].name; j++) {
        if (words[j].flag != j) {
            rprintf(OUT_ERROR, "tovel: internal error on %s%s: %d != %d\n", prefix, words[j].name, words[j].flag, j);
            exit_cleanup(RERR_UNSUPPORTED);
        }
    }
    if (j != count) {
        rprintf(OUT_ERROR, "tovel: internal error: %s is wrong! (%d != %d)\n",
                words == info_words ? "COUNT_INFO" : "COUNT_DEBUG", j, count);
        exit_cleanup(RERR_UNSUPPORTED);
    }
}

// Builds the text of an --info or --debug option from the words that apply to `where` and were set
// at another priority than the default. Returns null when there are none, otherwise a new string
// the caller frees. Example: NAME at 2 and SKIP at 1 give "--info=NAME2,SKIP".
char *make_output_option(output_struct *words, short *levels, int where)
{
    check_word_table(words);
    const int count = word_count(words);
    int lev_cnt[MAX_OUT_LEVEL + 1] = {};
    int counted = 0, skipped = 0;

    for (int j = 0; j < count; j++) {
        if (!(words[j].where & where))
            continue;
        if (words[j].priority == DEFAULT_PRIORITY) {
            skipped++;
            continue;
        }
        counted++;
        // Words set at HELP_PRIORITY are listed but not tallied, so no level reaches the five
        // words needed for the ALL form and the help listing names each word.
        if (words[j].priority != HELP_PRIORITY && levels[j] >= 0 && levels[j] <= MAX_OUT_LEVEL)
            lev_cnt[levels[j]]++;
    }
    if (!counted)
        return nullptr;

    // Finds the level shared by the largest number of words. The comparison is strict, so in a tie
    // the lower level is kept.
    int common = 0;
    for (int lev = 1; lev <= MAX_OUT_LEVEL; lev++) {
        if (lev_cnt[lev] > lev_cnt[common])
            common = lev;
    }

    char buf[512];
    size_t len = (size_t)snprintf(buf, sizeof buf, "%s=", words[count].help);
    // The short form is used only if no matching word was left out, because ALL would also set
    // those words, and only if at least five words share the level. With most words at 2 and NAME
    // at 1 the result is "ALL2,NAME".
    const bool use_all = !skipped && lev_cnt[common] >= 5;
    if (use_all) {
        if (common == 0)
            len += snprintf(buf + len, sizeof buf - len, "NONE");
        else if (common == 1)
            len += snprintf(buf + len, sizeof buf - len, "ALL");
        else
            len += snprintf(buf + len, sizeof buf - len, "ALL%d", common);
    }
    // After ALL or NONE the next word needs a comma before it, so the list then does not count as
    // empty.
    bool first = !use_all;
    for (int j = 0; j < count; j++) {
        if (!(words[j].where & where) || words[j].priority == DEFAULT_PRIORITY)
            continue;
        // The ALL or NONE at the front already covers this word, so only the exceptions are
        // written out.
        if (use_all && levels[j] == common)
            continue;
        len += snprintf(buf + len, sizeof buf - len, "%s%s", first ? "" : ",", words[j].name);
        // Level 1 is left bare because the parser reads a word without digits as 1. Level 0 has to
        // be written, as in "NAME0".
        if (levels[j] != 1)
            len += snprintf(buf + len, sizeof buf - len, "%d", levels[j]);
        first = false;
    }
    return my_strdup(buf, "make_output_option");
}

// Prints the word list and then what each -v step adds. It uses the live levels as scratch space
// and leaves them all at zero, so it suits only a caller that is about to exit, as
// parse_output_words is.
void output_item_help(output_struct *words)
{
    const int count = word_count(words);
    short *levels = levels_of(words);
    const char *const *verbosity = words == info_words ? info_verbosity : debug_verbosity;
    const char *opt = words[count].help;

    reset_output_levels();
    rprintf(OUT_INFO, "Use OPT or OPT1 for level 1 output, OPT2 for level 2, etc.; OPT0 silences.\n");
    rprintf(OUT_INFO, "\n");
    for (int j = 0; j < count; j++)
        rprintf(OUT_INFO, "%-10s %s\n", words[j].name, words[j].help);
    rprintf(OUT_INFO, "\n");

    char text[64];
    snprintf(text, sizeof text, "Set all %s options (e.g. all%d)", opt, MAX_OUT_LEVEL);
    rprintf(OUT_INFO, "%-10s %s\n", "ALL", text);
    snprintf(text, sizeof text, "Silence all %s options (same as all0)", opt);
    rprintf(OUT_INFO, "%-10s %s\n", "NONE", text);
    rprintf(OUT_INFO, "%-10s %s\n", "HELP", "Output this help message");
    rprintf(OUT_INFO, "\n");
    rprintf(OUT_INFO, "Options added for each increase in verbose level:\n");

    for (int step = 1; step <= MAX_VERBOSITY; step++) {
        // Starting each step from zero shows only the words that step sets, not the sum of the
        // steps before it.
        reset_output_levels();
        parse_output_words(words, levels, verbosity[step], HELP_PRIORITY);
        // All four `where` bits are passed so that no word is filtered out by its side. The result
        // starts with the option name, and the text after "=" is printed. A step without words
        // gives null and an empty line entry, as debug step 1 does.
        char *made = make_output_option(words, levels, W_CLI | W_SRV | W_SND | W_REC);
        rprintf(OUT_INFO, "%d) %s\n", step, made ? strchr(made, '=') + 1 : "");
        free(made);
    }
    reset_output_levels();
}

/* ---- Refusals ---- */

static bool has_wildcards(const char *s)
{
    return strpbrk(s, "*?[") != nullptr;
}

// Marks options of the working table as refused, for a list of words separated by spaces. Each
// word is matched as a pattern against the long names and the single letters. Calls add up, and
// refusing an option twice is harmless since its code depends only on its index. It must run
// before popt scans the arguments.
void set_refuse_options(const char *list)
{
    if (!list)
        return;
    // The copy has to exist before entries are rewritten; a first copy made later would wipe out
    // the refusals entered here.
    ensure_long_options();

    // strtok writes terminators into the string it splits, so it works on a copy and the caller's
    // list stays whole.
    char *copy = my_strdup(list, "set_refuse_options");
    for (char *word = strtok(copy, " "); word; word = strtok(nullptr, " ")) {
        const bool wild = has_wildcards(word);
        bool found = false;
        for (int i = 0; i < MAIN_OPTION_COUNT; i++) {
            poptOption *op = &long_options[i];
            bool hit = op->longName && wildmatch(word, op->longName);
            if (!hit && op->shortName) {
                // wildmatch compares strings, so the letter is turned into a string of one
                // character. A pattern such as "?" can thus match an entry by its letter even when
                // its long name does not match.
                char shortname[2] = {op->shortName, '\0'};
                hit = wildmatch(word, shortname);
            }
            if (!hit)
                continue;
            found = true;
            // From now on popt returns this code when it meets the option, and handle_option
            // reports the refusal. Entries that take a value keep their type, so the value after
            // the option is still consumed correctly.
            op->val = OPT_REFUSED_BASE + i;
            // Switches must come back to the parser so that the refusal is seen.
            if ((op->argInfo & POPT_ARG_MASK) == POPT_ARG_VAL || (op->argInfo & POPT_ARG_MASK) == POPT_ARG_NONE) {
                // For a POPT_ARG_VAL entry popt would store the new val, say 9012, into the
                // setting and go on without returning. Changing the type to POPT_ARG_NONE with no
                // target makes it return the code and leave the setting alone.
                op->argInfo = POPT_ARG_NONE;
                op->arg = nullptr;
            }
            if (op->shortName && strchr("Ddglopt" "r", op->shortName))
                refused_archive_part = op->val;
            else if (op->shortName == 'z')
                refused_compress = op->val;
            // Only long options without a letter are looked up by name here; the letters have been
            // dealt with above. The names are those that another option or a derived rule can
            // switch on.
            if (op->longName && !op->shortName) {
                struct remembered {
                    const char *name;
                    int *slot;
                };
                const remembered names[] = {
                    {"delete", &refused_delete},
                    {"delete-before", &refused_delete_before},
                    {"delete-during", &refused_delete_during},
                    {"partial", &refused_partial},
                    {"progress", &refused_progress},
                    {"inplace", &refused_inplace},
                    {"no-iconv", &refused_no_iconv},
                };
                // A name absent from this list is still refused when given outright. It only lacks
                // a slot that the consistency rules could test.
                for (const auto &r : names) {
                    if (strcmp(op->longName, r.name) == 0)
                        *r.slot = op->val;
                }
            }
            // A plain word stops at its first match, so "delete" refuses --delete alone. A pattern
            // such as "delete*" runs through the whole table and also catches --delete-before,
            // --delete-excluded and the rest of that family.
            if (!wild)
                break;
        }
        if (!found)
            rprintf(OUT_LOG_ONLY, "No match for refuse-options string \"%s\"\n", word);
    }
    free(copy);
}

// Writes the refusal message for a code and returns 0, so that callers can hand the result
// straight on as their own failure. A code outside the table gets the general message instead.
int create_refuse_error(int which)
{
    int i = which - OPT_REFUSED_BASE;
    if (i < 0 || i >= MAIN_OPTION_COUNT) {
        set_err("Error parsing options: option may be supported on client but not on server?\n");
        return 0;
    }
    const poptOption *op = &long_options[i];
    // Some entries have only a letter, such as -D, -F and -P, so the message has three forms.
    if (!op->longName)
        set_err("The server is configured to refuse -%c\n", op->shortName);
    else if (op->shortName)
        set_err("The server is configured to refuse --%s (-%c)\n", op->longName, op->shortName);
    else
        set_err("The server is configured to refuse --%s\n", op->longName);
    return 0;
}

/* ---- Size arguments ---- */

int64 parse_size_arg(char **size_arg, char def_suf)
{
    // Reads NUMBER[SUFFIX][+1|-1] and returns bytes, or -1 for bad input. "1.5m" gives 1.5 *
    // 1048576 = 1572864, "10kb" gives 10 * 1000 = 10000 and "1K+1" gives 1025. Without a suffix
    // letter def_suf supplies the unit.
    const char *arg = *size_arg;
    const char *p = arg;
    int reps, mult;
    int64 limit = -1, size = 1;

    // This scan fixes the shape of the number before strtod is used. Forms that strtod would also
    // accept, such as "1e5" or "0x10", fail at the suffix switch because "e" and "x" are no units.
    while (isdigit((uchar)*p))
        p++;
    if (*p == '.') {
        p++;
        while (isdigit((uchar)*p))
            p++;
    }
    // At least one digit is needed: an empty string and a lone "." are refused, while ".5k" passes
    // and gives 512.
    if (p == arg || (p == arg + 1 && *arg == '.'))
        return -1;

    // At the end of the text or before a sign the default unit applies and p stays in place.
    // Otherwise the letter is consumed here, so that the checks below look at what follows it.
    char suf = *p;
    if (suf == '\0' || suf == '+' || suf == '-')
        suf = def_suf;
    else
        p++;
    switch (suf) {
    case 'b': case 'B': reps = 0; break;
    case 'k': case 'K': reps = 1; break;
    case 'm': case 'M': reps = 2; break;
    case 'g': case 'G': reps = 3; break;
    default: return -1;
    }

    // A "b" after the unit letter selects powers of 1000, while "ib" or nothing selects powers of
    // 1024: "1KB" is 1000, "1KiB" and "1K" are 1024.
    mult = 1024;
    if (*p == 'b' || *p == 'B') {
        mult = 1000;
        p++;
    } else if ((p[0] == 'i' || p[0] == 'I') && (p[1] == 'b' || p[1] == 'B')) {
        p += 2;
    }
    while (reps--)
        size *= mult;

    // The number times the multiplier, truncated; then an optional +1 or -1.
    char *endp;
    double num = strtod(arg, &endp);
    // The bound lies a little below the largest 64-bit signed value, about 9.22e18, so the
    // conversion from double that follows stays in range.
    if (num * (double)size > 9.0e18)
        return -1;
    size = (int64)(num * (double)size);
    bool adjusted = false;
    // Only exactly "+1" or "-1" at the very end is accepted. Anything else, such as "+2", leaves p
    // short of the end and is refused by the next test.
    if ((p[0] == '+' || p[0] == '-') && p[1] == '1' && !p[2]) {
        size += p[0] == '+' ? 1 : -1;
        adjusted = true;
        p += 2;
    }
    if (*p)
        return -1;
    limit = size;

    // The argument is replaced by a plain byte count when it used a power of 1000 or an
    // adjustment, so "10kb" becomes "10000". This is limited to a byte default, because with the
    // 'K' default of --bwlimit a bare number would be read back as units of 1024.
    if ((mult == 1000 || adjusted) && (def_suf == 'b' || def_suf == 'B')) {
        char buf[32];
        snprintf(buf, sizeof buf, "%lld", (long long)limit);
        *size_arg = my_strdup(buf, "parse_size_arg");
    }
    return limit;
}

/* ---- Host names in arguments ---- */

// Parses "[USER@]HOST" up to its ":" or "/"; in URL form (a port pointer) a
// ":" after the host introduces the port. Returns the new string
// "USER@HOST" (or "HOST") and sets *path_start_ptr past the host part.
char *parse_hostspec(char *str, char **path_start_ptr, int *port_ptr)
{
    // userlen counts the "user@" part including the "@", and host_start moves past it and past an
    // opening bracket. "user@[::1]:dir" therefore returns "user@::1" with the path at "dir".
    char *s, *host_start = str;
    size_t hostlen = 0, userlen = 0;

    for (s = str;; s++) {
        if (!*s) {
            // An argument without ":" or "/" is only a host in URL form.
            if (!port_ptr)
                return nullptr;
            if (!hostlen)
                hostlen = s - host_start;
            break;
        }
        // The first ":" or "/" outside brackets ends the host. hostlen is already set if the host
        // was in brackets; otherwise it is the distance from host_start.
        if (*s == ':' || *s == '/') {
            if (!hostlen)
                hostlen = s - host_start;
            // Without a port pointer a slash before any colon means a local path, so "dir/a:b" is
            // not taken for a host. The increment also moves s past the separator, which is where
            // the path or port begins.
            if (*s++ == '/') {
                if (!port_ptr)
                    return nullptr;
            } else if (port_ptr) {
                *port_ptr = atoi(s);
                // After the port digits only "/" or the end may follow. "host:8730/mod" gives port
                // 8730 and path "mod", while "host:87x/mod" is refused. An empty port is read as 0
                // and left to the caller to replace.
                while (isdigit((uchar)*s))
                    s++;
                if (*s && *s++ != '/')
                    return nullptr;
            }
            break;
        }
        if (*s == '@') {
            // A later "@" simply moves both marks on, so the host starts after the last one and a
            // user name may itself contain "@".
            userlen = s - str + 1;
            host_start = s + 1;
        } else if (*s == '[') {
            // A bracket is valid only as the first character of the host. The same expression
            // steps host_start past it, so the bracket does not end up in the result.
            if (s != host_start++)
                return nullptr;
            // Colons inside the brackets are skipped here, so the main loop does not mistake those
            // of an IPv6 address for the end of the host.
            while (*s && *s != ']' && *s != '/')
                s++;
            hostlen = s - host_start;
            // The closing bracket must be there, must enclose something, and must be followed by
            // the end, "/" or ":". s is left on the bracket, and the loop's increment then moves
            // it to the separator.
            if (*s != ']' || (s[1] && s[1] != '/' && s[1] != ':') || !hostlen)
                return nullptr;
        }
    }

    *path_start_ptr = s;
    char *ret = new_array(char, userlen + hostlen + 1);
    if (userlen)
        memcpy(ret, str, userlen);
    memcpy(ret + userlen, host_start, hostlen);
    ret[userlen + hostlen] = '\0';
    return ret;
}

// Returns the path of a remote argument and sets *host_ptr, or null when the
// argument names a local path. Sets *port_ptr for the daemon forms.
char *check_for_hostspec(char *s, char **host_ptr, int *port_ptr)
{
    // Tries the URL form first and then "HOST:PATH" or "HOST::PATH". After a remote result a
    // non-zero port means a daemon connection and 0 means a remote shell. A caller that passes no
    // port pointer, as check_files_from does, skips the URL form.
    char *path;

    if (port_ptr && strncasecmp(s, "tovel://", 8) == 0) {
        // Remembered because parse_hostspec may overwrite the port before it fails; the value is
        // put back when the URL turns out to be malformed.
        int given_port = *port_ptr;
        *host_ptr = parse_hostspec(s + 8, &path, port_ptr);
        if (*host_ptr) {
            // The port in the URL wins, then the one the caller passed in, then 873.
            // parse_hostspec leaves the caller's value alone when the URL names no port, so this
            // catches an absent or a zero port.
            if (!*port_ptr)
                *port_ptr = given_port ? given_port : DEFAULT_PORT;
            return path;
        }
        *port_ptr = given_port;
    }

    *host_ptr = parse_hostspec(s, &path, nullptr);
    if (!*host_ptr)
        return nullptr;
    // parse_hostspec stopped after the first colon, so another colon here marks the daemon form:
    // "host::mod" leaves ":mod" and the module path is "mod". A port given beforehand is kept.
    if (*path == ':') {
        if (port_ptr && !*port_ptr)
            *port_ptr = DEFAULT_PORT;
        return path + 1;
    }
    // With a single colon the port is cleared even if one was given, since 0 is how the caller
    // recognizes the remote-shell form.
    if (port_ptr)
        *port_ptr = 0;
    return path;
}

// Accepts null as an empty list, which is what poptGetArgs returns when no arguments are left
// over.
int count_args(const char **argv)
{
    int i = 0;
    if (argv) {
        while (argv[i])
            i++;
    }
    return i;
}

/* ---- Parsing ---- */

static const char *daemon_hint = "(Type \"tovel --daemon --help\" for assistance with daemon mode.)\n";

// Daemon-side exclusion test for a path named by an option: the path, with
// the module root skipped when absolute, must be non-empty and not excluded.
static bool daemon_rejects(const char *path, int is_dir)
{
    // With no daemon rules nothing is rejected, and the path is not even examined for length or
    // emptiness.
    if (!daemon_filter_list.head)
        return false;
    char buf[PATHBUF_LEN];
    const char *p = path;
    // The rules are written relative to the module, so an absolute path below the module's
    // directory loses that prefix first. With the module at /srv/m, "/srv/m/tmp" is tested as
    // "/tmp".
    if (*p == '/' && module_dirlen && strncmp(p, curr_dir, module_dirlen) == 0)
        p += module_dirlen;
    // An empty rest and a path too long for the buffer count as rejected, which also makes the
    // strcpy that follows fit.
    if (!*p || strlen(p) >= sizeof buf)
        return true;
    strcpy(buf, p);
    // Collapsing ".." before matching makes "a/../b" be judged as "b", the directory it really
    // names.
    clean_fname(buf, CLEAN_COLLAPSE_DOTDOT);
    const char *name = buf;
    while (*name == '/')
        name++;
    // A name reduced to nothing stands for the module's top and is checked as ".". A negative
    // answer from check_filter means excluded.
    return check_filter(&daemon_filter_list, OUT_LOG_ONLY, *name ? name : ".", is_dir) < 0;
}

// Used for each path the daemon's rules exclude. The message names neither the option nor the
// path, and the 0 lets callers return it directly.
static int options_rejected()
{
    set_err("Your options have been rejected by the server.\n");
    return 0;
}

// Does the log format use the escape `c` (a "%" with optional flags and width)?
static bool format_has(const char *fmt, char c)
{
    // Steps from one "%" to the next. For "%-10i" it skips the dash and the digits and compares
    // "i"; "%%i" is a literal percent sign followed by a letter, so both signs are passed over and
    // the "i" does not count.
    for (const char *p = fmt; (p = strchr(p, '%')) != nullptr;) {
        p++;
        if (*p == '%') {
            p++;
            continue;
        }
        while (*p == '-' || *p == '\'' || isdigit((uchar)*p))
            p++;
        if (*p == c)
            return true;
    }
    return false;
}

// The --dparam names are checked here; the daemon configuration applies the
// values when it loads its file. Returns 0 when one is unknown.
int apply_dparam_settings()
{
    return set_dparams(1);
}

static void add_remote_option(const char *arg)
{
    // Slot 0 holds a placeholder, so the count starts at 1 and the array has the shape of an argv
    // whose options begin at index 1. The last used slot is followed by a null.
    if (!opts.remote_options) {
        opts.remote_options = new_array(char *, 16);
        opts.remote_options[0] = (char *)"ARG0";
        // The array grows when adding one more would leave no room for the null. At a count of 15
        // it goes to 32 slots, the option lands in slot 15 and the null in slot 16, which the
        // first 16 slots would not hold.
        opts.remote_option_cnt = 1;
    } else if ((opts.remote_option_cnt + 1) % 16 == 0)
        opts.remote_options = realloc_array(opts.remote_options, char *, opts.remote_option_cnt + 17);
    opts.remote_options[opts.remote_option_cnt++] = my_strdup(arg, "parse_arguments");
    opts.remote_options[opts.remote_option_cnt] = nullptr;
}

static void add_dparam(const char *arg)
{
    // Two more than the count: one slot for the new entry and one for the closing null.
    // realloc_array is first called with a null list.
    dparam_list = realloc_array(dparam_list, const char *, dparam_count + 2);
    dparam_list[dparam_count++] = my_strdup(arg, "parse_arguments");
    dparam_list[dparam_count] = nullptr;
}

// Replaces *argv_p/*argc_p with copies of popt's leftover arguments.
static void take_remaining_args(poptContext pc, int *argc_p, const char ***argv_p)
{
    // The strings popt returns belong to its context, which the callers free soon afterwards, so
    // both the array and its texts are copied. Without arguments the result is an array holding
    // just the null.
    const char **rest = poptGetArgs(pc);
    int n = count_args(rest);
    const char **argv = new_array(const char *, n + 1);
    for (int i = 0; i < n; i++)
        argv[i] = my_strdup(rest[i], "parse_arguments");
    argv[n] = nullptr;
    *argv_p = argv;
    *argc_p = n;
}

// Returns a string the caller owns: popt hands over an allocated value, and a missing one becomes
// an empty string, so callers need no null check. Cases that keep the text store the pointer in
// opts; the others free it.
static char *popt_arg(poptContext pc)
{
    const char *arg = poptGetOptArg(pc);
    return arg ? (char *)arg : my_strdup("", "parse_arguments");
}

// The daemon table takes over after --daemon (or another daemon option).
static int parse_daemon_arguments(int argc, const char **argv, int *argc_p, const char ***argv_p)
{
    // The main table may have handled options before the daemon option was met, and the
    // environment may have set a character set. Neither setting applies to a daemon's own start,
    // so both are cleared before the command line is scanned again from its beginning.
    opts.iconv_opt = nullptr;
    opts.protect_args = 0;
    poptContext pc = poptGetContext("tovel", argc, argv, long_daemon_options, 0);
    int opt;
    while ((opt = poptGetNextOpt(pc)) != -1) {
        char *arg;
        switch (opt) {
        case OPT_VERBOSE:
            opts.verbose++;
            break;
        case OPT_DPARAM:
            arg = popt_arg(pc);
            // Only the "=" is checked at this point. The names are checked after the scan, when
            // apply_dparam_settings goes through the whole list.
            if (!strchr(arg, '=')) {
                rprintf(OUT_ERROR, "--dparam value is missing an '=': %s\n", arg);
                rprintf(OUT_ERROR, "%s", daemon_hint);
                exit_cleanup(RERR_SYNTAX);
            }
            add_dparam(arg);
            free(arg);
            break;
        case OPT_HELP:
            daemon_usage(OUT_INFO);
            exit_cleanup(RERR_OK);
        // Options that exist only in the main table end up here, since this scan covers the whole
        // command line, including what stood before --daemon.
        default:
            rprintf(OUT_ERROR, "tovel: %s: %s (in daemon mode)\n",
                    poptBadOption(pc, POPT_BADOPTION_NOALIAS), poptStrerror(opt));
            rprintf(OUT_ERROR, "%s", daemon_hint);
            exit_cleanup(RERR_SYNTAX);
        }
    }

    if (dparam_count && !apply_dparam_settings())
        exit_cleanup(RERR_SYNTAX);
    if (opts.tmpdir && strlen(opts.tmpdir) >= MAX_TMPDIR_LEN) {
        poptFreeContext(pc);
        set_err("the --temp-dir path is WAY too long.\n");
        return 0;
    }
    // The main table switches here for --config, --dparam, --detach and --no-detach too, so
    // --daemon itself may be absent. Only its own entry sets daemon_opt.
    if (!opts.daemon_opt) {
        rprintf(OUT_ERROR, "Daemon option(s) used without --daemon.\n");
        rprintf(OUT_ERROR, "%s", daemon_hint);
        exit_cleanup(RERR_SYNTAX);
    }
    take_remaining_args(pc, argc_p, argv_p);
    poptFreeContext(pc);
    session.am_starting_up = 0;
    // The request has served its purpose and am_daemon takes over. With am_daemon set, a later
    // parse_arguments call applies the module's refusals and rejects a further daemon option.
    opts.daemon_opt = 0;
    session.am_daemon = 1;
    return 1;
}

static int add_basis_dir(char *arg, int *flag, const char *name)
{
    // Directories keep the order in which they were given, and the array stores the pointer
    // itself, so the caller must not free arg. The flag is set to 1 and not counted, which lets
    // check_work_dirs detect a mix by adding the three flags.
    if (opts.basis_dir_cnt >= MAX_BASIS_DIRS) {
        set_err("ERROR: at most %d %s args may be specified\n", MAX_BASIS_DIRS, name);
        return 0;
    }
    opts.basis_dir[opts.basis_dir_cnt++] = arg;
    *flag = 1;
    opts.dest_option = name;
    return 1;
}

// --usermap, --groupmap and --chown each set a map once; --chown's maps are
// "*:" followed by its user or group part.
static int set_id_map(char **map, int *via_chown, const char *text, bool from_chown, const char *what)
{
    // A map that is already set is an error, and the wording depends on both sides: --chown twice,
    // --chown after a map option, a map option after --chown, or the same map option twice. The
    // text is copied, so the caller keeps ownership of its own.
    if (*map) {
        if (from_chown)
            set_err(*via_chown ? "You can only specify a %s-affecting --chown once.\n"
                               : "--chown conflicts with prior --%smap.\n", what);
        else if (*via_chown)
            set_err("--%smap conflicts with prior --chown.\n", what);
        else
            set_err("You can only specify --%smap once.\n", what);
        return 0;
    }
    *map = my_strdup(text, "parse_arguments");
    *via_chown = from_chown;
    return 1;
}

static int handle_chown(const char *arg)
{
    // "web:www" becomes the user map "*:web" and the group map "*:www". "web" or "web:" sets only
    // the user, ":www" only the group, and an empty part is skipped without an error.
    const char *colon = strchr(arg, ':');
    size_t ulen = colon ? (size_t)(colon - arg) : strlen(arg);
    char buf[BIGPATHBUF_LEN];
    if (ulen) {
        snprintf(buf, sizeof buf, "*:%.*s", (int)ulen, arg);
        if (!set_id_map(&opts.usermap, &usermap_via_chown, buf, true, "user"))
            return 0;
    }
    if (colon && colon[1]) {
        snprintf(buf, sizeof buf, "*:%s", colon + 1);
        if (!set_id_map(&opts.groupmap, &groupmap_via_chown, buf, true, "group"))
            return 0;
    }
    return 1;
}

static int add_filter_file(char *arg, bool include)
{
    // The path is sanitized first, so that the daemon's rules judge the same path that is then
    // opened. PARSE_FATAL is passed because the user named this file explicitly.
    if (opts.sanitize_paths)
        arg = sanitize_path(nullptr, arg, nullptr, 0, 0);
    if (daemon_filter_list.head && daemon_rejects(arg, 0))
        return options_rejected();
    parse_filter_file(&filter_list, arg, rule_template(include ? RULE_INCLUDE : 0), PARSE_FATAL | PARSE_OLD_PREFIXES);
    return 1;
}

// Handles one code returned by popt; returns 0 with the error set.
static int handle_option(poptContext pc, int opt)
{
    char *arg;
    int64 size;

    // Must come before the switch, where a refusal code has no case and would be reported as a
    // popt error with a misleading text.
    if (opt >= OPT_REFUSED_BASE)
        return create_refuse_error(opt);

    switch (opt) {
    // This case and the next rely on exit_cleanup not returning, which is why they have no break.
    case OPT_VERSION:
        print_tovel_version(OUT_INFO);
        exit_cleanup(RERR_OK);
    case OPT_HELP:
        usage(OUT_INFO);
        exit_cleanup(RERR_OK);
    // Repeating one of these options raises its level, so they return a code instead of using a
    // stored value. The "no-" entries of the table reset the count to 0, and since popt works from
    // left to right the last option given decides.
    case OPT_VERBOSE: opts.verbose++; break;
    case OPT_QUIET: opts.quiet++; break;
    case OPT_HUMAN: opts.human_readable++; break;
    case OPT_ITEMIZE: opts.itemize_changes++; break;
    case OPT_HARD_LINKS: opts.preserve_hard_links++; break;
    case OPT_ONE_FS: opts.one_file_system++; break;
    case OPT_FUZZY: opts.fuzzy_basis++; break;
    case OPT_INFO:
        arg = popt_arg(pc);
        // USER_PRIORITY keeps these words apart from those set by -v after the scan, so
        // make_output_option can tell an explicit choice from a default.
        parse_output_words(info_words, info_levels, arg, USER_PRIORITY);
        free(arg);
        break;
    case OPT_DEBUG:
        arg = popt_arg(pc);
        parse_output_words(debug_words, debug_levels, arg, USER_PRIORITY);
        free(arg);
        break;
    case OPT_ARCHIVE:
        // popt never sees the parts of -a as separate options, so a refusal of one of them, such
        // as -p or -g, has to be checked here. The message names that part and not -a.
        if (refused_archive_part)
            return create_refuse_error(refused_archive_part);
        // 1 marks recursion that is only implied, while -r stores 2. set_tree_modes uses the
        // difference: --files-from cancels the implied kind and keeps the explicit one.
        if (!opts.recurse)
            opts.recurse = 1;
        opts.preserve_links = opts.preserve_perms = opts.preserve_times = 1;
        opts.preserve_gid = opts.preserve_uid = opts.preserve_devices = opts.preserve_specials = 1;
        break;
    case OPT_ACLS:
        opts.preserve_acls = 1;
        // ACLs imply permissions. A --no-perms later on the command line still turns the
        // permissions off again.
        opts.preserve_perms = 1;
        break;
    case OPT_XATTRS:
        // Fails on both sides whatever else was given; only the word for the side differs. The
        // "no-xattrs" forms remain harmless because they merely store 0.
        set_err("extended attributes are not supported on this %s\n", session.am_server ? "server" : "client");
        return 0;
    case OPT_MODIFY_WINDOW:
        // popt has already stored the number. The extra flag records that it was given, which the
        // value alone cannot show if it equals the default.
        opts.modify_window_set = 1;
        break;
    case OPT_DEVSPEC:
        opts.preserve_devices = opts.preserve_specials = 1;
        break;
    case OPT_NO_D:
        opts.preserve_devices = opts.preserve_specials = 0;
        break;
    case OPT_CHMOD:
        arg = popt_arg(pc);
        // parse_chmod is handed the address of the shared mode list, and on success the text is
        // kept as well, so arg is not freed here.
        if (!parse_chmod(arg, &chmod_modes)) {
            set_err("Invalid argument passed to --chmod (%s)\n", arg);
            return 0;
        }
        opts.chmod_modes_arg = arg;
        break;
    case OPT_MAX_SIZE:
        arg = popt_arg(pc);
        // A result below 0 means bad input. parse_size_arg may also replace arg, so the text kept
        // in max_size_arg for "10kb" is "10000".
        if ((size = parse_size_arg(&arg, 'b')) < 0) {
            set_err("--max-size value is invalid: %s\n", arg);
            return 0;
        }
        opts.max_size = size;
        opts.max_size_arg = arg;
        break;
    case OPT_MIN_SIZE:
        arg = popt_arg(pc);
        if ((size = parse_size_arg(&arg, 'b')) < 0) {
            set_err("--min-size value is invalid: %s\n", arg);
            return 0;
        }
        opts.min_size = size;
        opts.min_size_arg = arg;
        break;
    case OPT_APPEND:
        // On the server the option counts, so receiving it twice gives 2, the same value
        // --append-verify stores. On a client repeating it makes no difference.
        if (session.am_server)
            opts.append_mode++;
        else
            opts.append_mode = 1;
        break;
    case OPT_FILTER_F:
        // The first -F adds the per-directory merge rule for .tovel-filter files and the second
        // excludes those files themselves. Further ones add no rule but still raise the count kept
        // in filter_f_count.
        switch (++F_option_cnt) {
        case 1:
            parse_filter_str(&filter_list, ": /.tovel-filter", rule_template(0), 0);
            break;
        case 2:
            parse_filter_str(&filter_list, "- .tovel-filter", rule_template(0), 0);
            break;
        }
        opts.filter_f_count = F_option_cnt;
        break;
    case OPT_FILTER:
        arg = popt_arg(pc);
        parse_filter_str(&filter_list, arg, rule_template(0), 0);
        free(arg);
        break;
    case OPT_EXCLUDE:
        arg = popt_arg(pc);
        // PARSE_OLD_PREFIXES goes with --exclude and --include but not with --filter, whose
        // argument is a full rule. For --include the template carries RULE_INCLUDE as the default
        // kind.
        parse_filter_str(&filter_list, arg, rule_template(0), PARSE_OLD_PREFIXES);
        free(arg);
        break;
    case OPT_INCLUDE:
        arg = popt_arg(pc);
        parse_filter_str(&filter_list, arg, rule_template(RULE_INCLUDE), PARSE_OLD_PREFIXES);
        free(arg);
        break;
    case OPT_EXCLUDE_FROM:
    case OPT_INCLUDE_FROM:
        return add_filter_file(popt_arg(pc), opt == OPT_INCLUDE_FROM);
    case OPT_COMPARE_DEST:
        return add_basis_dir(popt_arg(pc), &opts.compare_dest, "--compare-dest");
    case OPT_COPY_DEST:
        return add_basis_dir(popt_arg(pc), &opts.copy_dest, "--copy-dest");
    case OPT_LINK_DEST:
        return add_basis_dir(popt_arg(pc), &opts.link_dest, "--link-dest");
    case OPT_COMPRESS:
    case OPT_COMPRESS_LEVEL:
        // -z and --compress-level share this case, so a level alone switches compression on, and
        // level 0 switches it off even after -z. The level may be -1 to 9; for -z the test sees
        // the level set so far.
        if (opts.def_compress_level < -1 || opts.def_compress_level > 9) {
            set_err("--compress-level value is invalid: %d\n", opts.def_compress_level);
            return 0;
        }
        opts.do_compression = opts.def_compress_level != 0;
        // --compress-level=5 would bring in compression without -z appearing, so the refusal of -z
        // is checked again here. Level 0 passes, because nothing would be compressed.
        if (opts.do_compression && refused_compress)
            return create_refuse_error(refused_compress);
        break;
    case OPT_PARTIAL_PROGRESS:
        // -P stands for two options, and refusing either is enough. If both are refused, --partial
        // is the one named.
        if (refused_partial || refused_progress)
            return create_refuse_error(refused_partial ? refused_partial : refused_progress);
        opts.do_progress = 1;
        opts.keep_partial = 1;
        break;
    case OPT_BWLIMIT:
        arg = popt_arg(pc);
        // A bare number means units of 1024 bytes: "100" gives 102400 bytes, and the rounding
        // below turns that into 100. "1.5m" gives 1572864 bytes and a limit of 1536.
        if ((size = parse_size_arg(&arg, 'K')) < 0) {
            set_err("--bwlimit value is invalid: %s\n", arg);
            return 0;
        }
        // A value below 512 would round to 0, which means no limit, the opposite of what was asked
        // for. A plain 0 is allowed and does mean no limit.
        if (size > 0 && size < 512) {
            set_err("--bwlimit value is too small: %s\n", arg);
            return 0;
        }
        // Tests the rounded result against the int that stores it, since parse_size_arg accepts
        // values far beyond that.
        if ((size + 512) / 1024 > INT_MAX) {
            set_err("--bwlimit value is invalid: %s\n", arg);
            return 0;
        }
        opts.bwlimit = (int)((size + 512) / 1024);
        break;
    case OPT_READ_BATCH:
        opts.batch_name = popt_arg(pc);
        opts.read_batch = 1;
        break;
    case OPT_WRITE_BATCH:
        opts.batch_name = popt_arg(pc);
        opts.write_batch = 1;
        break;
    case OPT_ONLY_WRITE_BATCH:
        opts.batch_name = popt_arg(pc);
        // -1 tells this mode apart from --write-batch, which uses 1. check_batch and
        // set_output_formats test the sign, so the two values are not interchangeable.
        opts.write_batch = -1;
        break;
    case OPT_USERMAP:
        arg = popt_arg(pc);
        // The map is set from a copy made by set_id_map, so arg can be freed here once that has
        // succeeded.
        if (!set_id_map(&opts.usermap, &usermap_via_chown, arg, false, "user"))
            return 0;
        free(arg);
        break;
    case OPT_GROUPMAP:
        arg = popt_arg(pc);
        if (!set_id_map(&opts.groupmap, &groupmap_via_chown, arg, false, "group"))
            return 0;
        free(arg);
        break;
    case OPT_CHOWN:
        arg = popt_arg(pc);
        if (!handle_chown(arg))
            return 0;
        free(arg);
        break;
    case OPT_NO_ICONV:
        // Only the setting is cleared. Whether the peer may go without a conversion is decided in
        // check_iconv after the scan, because a later --iconv can still set it again.
        opts.iconv_opt = nullptr;
        break;
    case OPT_REMOTE_OPTION:
        arg = popt_arg(pc);
        // An empty argument fails here too, since its first character is the terminator.
        if (*arg != '-') {
            set_err("Remote option must start with a dash: %s\n", arg);
            return 0;
        }
        add_remote_option(arg);
        free(arg);
        break;
    case OPT_SENDER:
        // This is an internal option that only makes sense after --server. On a server the scan
        // starts over with am_server already set, so the test holds wherever --sender stands on
        // the line.
        if (!session.am_server) {
            usage(OUT_ERROR);
            exit_cleanup(RERR_SYNTAX);
        }
        session.am_sender = 1;
        break;
    default:
        // popt's own errors arrive here as negative codes, for example for an unknown option or a
        // missing value. The prefix tells the user which end of the connection complained.
        set_err("%s%s: %s\n", session.am_server ? "on remote machine: " : "",
                poptBadOption(pc, POPT_BADOPTION_NOALIAS), poptStrerror(opt));
        return 0;
    }
    return 1;
}

// The checks below run once the options have been scanned, each on one topic
// and in the order check_options calls them, so that the first broken rule
// is the one reported. Each returns 0 with the error set.

// Protected arguments from the environment, the help request, stdout
// buffering and the verbosity the options imply.
static int check_output_setup(int orig_argc)
{
    // A negative value means that neither form of the option was given. Only then does a client
    // look at the environment, where a non-zero number turns the feature on, so the command line
    // always has the last word.
    if (opts.protect_args < 0) {
        const char *env;
        if (!session.am_server && (env = getenv("TOVEL_PROTECT_ARGS")) != nullptr && *env)
            opts.protect_args = atoi(env) != 0;
        else
            opts.protect_args = 0;
    }

    // orig_argc of 2 is the program name and one argument. A lone -h is thus taken as a request
    // for help, while together with other arguments it only changes how numbers are printed.
    if (opts.human_readable > 1 && orig_argc == 2 && !session.am_server) {
        usage(OUT_INFO);
        exit_cleanup(RERR_OK);
    }

    if (opts.outbuf_mode && !session.am_server) {
        // Only the first letter counts, in either case: N or U for unbuffered, L for line and B or
        // F for block buffering. An empty value falls to the error.
        switch (toupper((uchar)*opts.outbuf_mode)) {
        case 'N':
        case 'U':
            setvbuf(stdout, nullptr, _IONBF, 0);
            break;
        case 'L':
            setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
            break;
        case 'B':
        case 'F':
            setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
            break;
        default:
            set_err("Invalid --outbuf setting -- specify N, L, or B.\n");
            return 0;
        }
    }
    if (msgs2stderr)
        setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);

    // Runs after the scan because only now is the number of -v options final. Words the user set
    // with --info or --debug at a higher priority keep their level.
    set_output_verbosity(opts.verbose, DEFAULT_PRIORITY);
    if (opts.do_stats)
        parse_output_words(info_words, info_levels, opts.verbose > 1 ? "stats3" : "stats2", DEFAULT_PRIORITY);
    return 1;
}

static int check_iconv()
{
    // On a client "-" means no conversion and clears the setting. Any other value needs the list
    // in arrival order, since converted names may sort differently. With protect_args at 2 the
    // step is left out.
    if (opts.iconv_opt && opts.protect_args != 2) {
        if (!session.am_server && strcmp(opts.iconv_opt, "-") == 0)
            opts.iconv_opt = nullptr;
        else
            opts.need_unsorted_flist = 1;
    }
    // Refusing "no-iconv" amounts to demanding a conversion, so the absence of --iconv is reported
    // as if --no-iconv had been given.
    if (refused_no_iconv && !opts.iconv_opt)
        return create_refuse_error(refused_no_iconv);
    return 1;
}

// Features this build lacks and limits of the delta algorithm.
static int check_build_limits()
{
    // Only --fake-super stores -1 in am_root; --super stores 2 and --no-super stores 0, and both
    // pass.
    if (session.am_root < 0) {
        set_err("--fake-super requires an tovel with extended attributes enabled\n");
        return 0;
    }
    // Compared unsigned, so that a negative size is refused as well.
    if ((unsigned long)opts.block_size > (unsigned long)MAX_BLOCK_SIZE) {
        set_err("--block-size=%lu is too large (max: %u)\n", (unsigned long)opts.block_size, (unsigned)MAX_BLOCK_SIZE);
        return 0;
    }
    if (opts.io_timeout < 0 || opts.connect_timeout < 0) {
        set_err("--%s cannot be negative: %d\n", opts.io_timeout < 0 ? "timeout" : "contimeout",
                opts.io_timeout < 0 ? opts.io_timeout : opts.connect_timeout);
        return 0;
    }
    return 1;
}

static int check_batch()
{
    // Both signs of write_batch count as set, so --only-write-batch conflicts with --read-batch
    // just as --write-batch does.
    if (opts.write_batch && opts.read_batch) {
        set_err("--write-batch and --read-batch can not be used together\n");
        return 0;
    }
    if (opts.write_batch > 0 || opts.read_batch) {
        // A server drops the batch role and its file name with a notice and carries on. A client
        // on a dry run just stops writing the batch; reading one is still possible there.
        if (session.am_server) {
            rprintf(OUT_INFO, "ignoring --%s-batch option sent to server\n", opts.write_batch ? "write" : "read");
            opts.write_batch = opts.read_batch = 0;
            opts.batch_name = nullptr;
        } else if (opts.dry_run)
            opts.write_batch = 0;
    } else if (opts.write_batch < 0 && opts.dry_run && !session.am_server) {
        // The server of an --only-write-batch run is sent -n with it and
        // must keep it: its receiver then expects no file data.
        opts.write_batch = 0;
    }
    if (opts.read_batch && opts.files_from) {
        set_err("--read-batch cannot be used with --files-from\n");
        return 0;
    }
    // The value is 1 for --remove-source-files and 2 for the --remove-sent-files spelling, which
    // is how the message repeats the name that was typed.
    if (opts.read_batch && opts.remove_source_files) {
        set_err("--read-batch cannot be used with --remove-%s-files\n", opts.remove_source_files == 1 ? "source" : "sent");
        return 0;
    }
    if (opts.batch_name && strlen(opts.batch_name) > (size_t)MAX_BATCH_NAME_LEN) {
        set_err("the batch-file name must be %d characters or less.\n", MAX_BATCH_NAME_LEN);
        return 0;
    }
    return 1;
}

// The temporary directory, the deletion limit and the basis directories.
static int check_work_dirs()
{
    if (opts.tmpdir && strlen(opts.tmpdir) >= MAX_TMPDIR_LEN) {
        set_err("the --temp-dir path is WAY too long.\n");
        return 0;
    }

    // INT_MIN passes through unchanged, so it stays distinct from a real limit. Other negative
    // numbers become 0, which means that --max-delete=-1 acts like --max-delete=0.
    if (opts.max_delete < 0 && opts.max_delete != INT_MIN)
        opts.max_delete = 0;

    // Each flag is 0 or 1, so a sum above 1 means that different kinds were mixed. Several
    // directories of one kind still add up to 1.
    if (opts.compare_dest + opts.copy_dest + opts.link_dest > 1) {
        set_err("You may not mix --compare-dest, --copy-dest, and --link-dest.\n");
        return 0;
    }
    return 1;
}

// Which directories and names the arguments stand for: recursion, --dirs,
// listing only, and the relative-path forms.
static void set_tree_modes(int argc)
{
    // With names from a file, recursion implied by -a is dropped and recursion asked for with -r
    // stays. Directories named in the list are sent as such unless --dirs or --no-dirs already
    // decided that.
    if (opts.files_from) {
        if (opts.recurse == 1)
            opts.recurse = 0;
        if (opts.xfer_dirs < 0)
            opts.xfer_dirs = 1;
    }

    // argc counts the leftover arguments without the program name, so fewer than two means a
    // source and no destination. The OR keeps the 2 that an explicit --list-only stored.
    if (argc < 2 && !opts.read_batch && !session.am_server)
        opts.list_only |= 1;

    // --old-dirs stores 4 and is done by recursing with a rule that hides everything below the
    // first level. It has to be tested before plain recursion, which would otherwise take the case
    // and add no rule.
    if (opts.xfer_dirs >= 4) {
        parse_filter_str(&filter_list, "- /*/*", rule_template(0), 0);
        opts.xfer_dirs = opts.recurse = 1;
    } else if (opts.recurse)
        opts.xfer_dirs = 1;
    else if (opts.xfer_dirs < 0)
        opts.xfer_dirs = opts.list_only ? 1 : 0;

    // Negative means unset; names from a file then default to relative paths. Implied directories
    // only have a meaning with relative paths, so they are switched off without them.
    if (opts.relative_paths < 0)
        opts.relative_paths = opts.files_from ? 1 : 0;
    if (!opts.relative_paths)
        opts.implied_dirs = 0;
}

static int check_deletion()
{
    // delete_during can be 2 for --delete-delay, so it is reduced to 0 or 1 before adding.
    // Otherwise --delete-delay alone would look like two options.
    if (opts.delete_before + !!opts.delete_during + opts.delete_after > 1) {
        set_err("You may not combine multiple --delete-WHEN options.\n");
        return 0;
    }
    if (opts.delete_before || opts.delete_during || opts.delete_after)
        opts.delete_mode = 1;
    else if (opts.delete_mode || opts.delete_excluded) {
        // Without a timing, avoid a refused one; otherwise the protocol decides.
        if (refused_delete_before) {
            // With both timings refused there is nothing left to choose, so the refusal of
            // --delete-during is reported. If only one is refused the other is picked.
            if (refused_delete_during)
                return create_refuse_error(refused_delete_during);
            opts.delete_during = 1;
        } else if (refused_delete_during)
            opts.delete_before = 1;
        opts.delete_mode = 1;
    }
    // Needs xfer_dirs already settled by set_tree_modes; while it is still negative for unset,
    // this test would let the combination through.
    if (opts.delete_mode && !opts.xfer_dirs) {
        set_err("--delete does not work without --recursive (-r) or --dirs (-d).\n");
        return 0;
    }
    // The two options set bits 1 and 2. When both are given only the deleting one is kept.
    if (opts.missing_args == 3)
        opts.missing_args = 2;
    // A refusal of --delete also covers removals under other names: destinations of missing
    // arguments, and source files when this side is the sender.
    if (refused_delete && (opts.delete_mode || opts.missing_args == 2 || (opts.remove_source_files && session.am_sender)))
        return create_refuse_error(refused_delete);
    if (opts.remove_source_files)
        session.need_messages_from_generator = 1;
    return 1;
}

// Symlink munging, path sanitizing, and the daemon's rules for the
// directories the options name.
static int check_path_safety(int argc, const char **argv)
{
    // stat follows symlinks, so a link to a directory at that place counts as well. A daemon skips
    // this test. Unlike most checks here it ends the process instead of setting an error.
    if (opts.munge_symlinks && !session.am_daemon) {
        struct stat st;
        if (stat(MUNGED_DIR, &st) == 0 && S_ISDIR(st.st_mode)) {
            rprintf(OUT_ERROR, "Symlink munging is unsafe when a %s directory exists.\n", MUNGED_DIR);
            exit_cleanup(RERR_UNSUPPORTED);
        }
    }

    if (opts.sanitize_paths) {
        // Replaces the pointers in the array that take_remaining_args allocated, so the original
        // argument vector is not changed.
        for (int i = 0; i < argc; i++)
            argv[i] = sanitize_path(nullptr, argv[i], "", 0, SANITIZE_KEEP_DOTS);
        if (opts.tmpdir)
            opts.tmpdir = sanitize_path(nullptr, opts.tmpdir, nullptr, 0, 0);
        if (opts.backup_dir)
            opts.backup_dir = sanitize_path(nullptr, opts.backup_dir, nullptr, 0, 0);
    }
    // Temporary and backup directories are used by the side that writes files, so the sender skips
    // the test. It comes after sanitizing, so the rules see the final paths.
    if (daemon_filter_list.head && !session.am_sender) {
        if (opts.tmpdir && daemon_rejects(opts.tmpdir, 1))
            return options_rejected();
        if (opts.backup_dir && daemon_rejects(opts.backup_dir, 1))
            return options_rejected();
    }
    return 1;
}

// The backup suffix and directory, and the rule that keeps old backups.
static int check_backups()
{
    // With a backup directory the files keep their names there, so the default suffix is empty.
    // Without one a backup sits beside the file and needs "~" to differ from it.
    if (!opts.backup_suffix)
        opts.backup_suffix = (char *)(opts.backup_dir ? "" : "~");
    opts.backup_suffix_len = (int)strlen(opts.backup_suffix);
    if (strchr(opts.backup_suffix, '/')) {
        set_err("--suffix cannot contain slashes: %s\n", opts.backup_suffix);
        return 0;
    }
    if (opts.backup_dir) {
        const char *dir = opts.backup_dir;
        // Removes leading "./" parts and the slashes after them, so "./old" and "old" give the
        // same directory, and "./" or "." gives an empty one.
        while (dir[0] == '.' && dir[1] == '/') {
            dir += 2;
            while (*dir == '/')
                dir++;
        }
        if (strcmp(dir, ".") == 0)
            dir = "";
        size_t len = strlen(dir);
        if (len > MAX_BACKUP_DIR_LEN) {
            set_err("the --backup-dir path is WAY too long.\n");
            return 0;
        }
        // Unlike memcpy, memmove also copes with dir pointing into this very buffer. The length
        // plus one carries the terminator along.
        memmove(opts.backup_dir_buf, dir, len + 1);
        // An empty result names the destination itself, so it is handled as no backup directory.
        // If no suffix was given, the suffix chosen above is empty, and the test further down then
        // reports the problem.
        if (len == 0) {
            opts.backup_dir = nullptr;
            backup_dir_given_empty = 1;
        } else {
            // The stored directory ends in one slash, so a file name can be appended directly:
            // "old" becomes "old/" and the length goes from 3 to 4.
            if (opts.backup_dir_buf[len - 1] != '/')
                opts.backup_dir_buf[len++] = '/', opts.backup_dir_buf[len] = '\0';
            opts.backup_dir = opts.backup_dir_buf;
        }
        opts.backup_dir_len = (int)len;
    }
    // Without a directory and without a suffix a backup would have the name of the file itself.
    // The sending server is exempt, since it writes no backups.
    if (!opts.backup_dir && !opts.backup_suffix_len && !(session.am_server && session.am_sender)) {
        set_err("--suffix cannot be empty %s\n", backup_dir_given_empty ? "when --backup-dir is the same as the dest dir"
                                                                        : "without a --backup-dir");
        return 0;
    }
    // Old backups named by the suffix are kept from deletion. With an empty
    // suffix (a backup directory) the rule would be "P *" and protect
    // everything, so that --delete deleted nothing: no rule then.
    if (opts.make_backups && opts.delete_mode && !opts.delete_excluded && !session.am_server && opts.backup_suffix_len) {
        // With the default suffix this is "P *~". delete_mode must already be final, which is why
        // check_deletion runs before this function.
        char rule[BIGPATHBUF_LEN];
        snprintf(rule, sizeof rule, "P *%s", opts.backup_suffix);
        parse_filter_str(&filter_list, rule, rule_template(0), 0);
    }
    return 1;
}

// Bit 2 of preserve_times asks for directory times as well, bit 4 for symlink
// times; backups kept beside the files turn bit 2 off.
static void set_time_preservation()
{
    // The value is rebuilt from 1, so with both extras it becomes 1 + 2 + 4 = 7 where symlink
    // times can be set. Leaving out directory times gives 5.
    if (opts.preserve_times) {
        opts.preserve_times = 1;
        if (!opts.omit_dir_times)
            opts.preserve_times |= 2;
        if (CAN_SET_SYMLINK_TIMES && !opts.omit_link_times)
            opts.preserve_times |= 4;
    }
    // Needs check_backups to have run, because a --backup-dir naming the destination has been
    // turned into null there and counts as backups beside the files.
    if (opts.make_backups && !opts.backup_dir) {
        opts.omit_dir_times = 0;
        opts.preserve_times &= ~2;
    }
}

// The formats of the per-file lines on stdout and in the log file, progress,
// and what a dry run leaves out.
static void set_output_formats()
{
    // -i alone gets a default format. A format the user gave stays as it is, even if it lacks %i.
    if (!opts.stdout_format && opts.itemize_changes)
        opts.stdout_format = (char *)"%i %n%L";
    if (opts.stdout_format) {
        if (session.am_server && format_has(opts.stdout_format, 'I'))
            opts.stdout_format_has_i = 2;
        else if (format_has(opts.stdout_format, 'i'))
            opts.stdout_format_has_i = opts.itemize_changes ? opts.itemize_changes : 1;
        // A line that needs neither transferred byte counts nor a checksum can be printed before
        // the file's data moves. %b, %c and %C delay it, and a server never prints early.
        if (!format_has(opts.stdout_format, 'b') && !format_has(opts.stdout_format, 'c') && !format_has(opts.stdout_format, 'C'))
            opts.log_before_transfer = !session.am_server;
        opts.stdout_format_has_o_or_i = opts.stdout_format_has_i || format_has(opts.stdout_format, 'o');
    }
    // Progress lines need file names to make sense, so names are switched on when no line would
    // otherwise precede the transfer. This must come before the NAME test further down, which then
    // supplies the "%n%L" format.
    if (opts.do_progress && !session.am_server) {
        if (!opts.log_before_transfer && INFO_EQ(NAME, 0))
            parse_output_words(info_words, info_levels, "name", DEFAULT_PRIORITY);
        parse_output_words(info_words, info_levels, "flist2,progress", DEFAULT_PRIORITY);
    }
    // The server of an --only-write-batch run changes nothing but still
    // sends signatures, so that the recording sender can compute deltas.
    if (opts.dry_run && !(session.am_server && opts.write_batch < 0))
        opts.do_xfers = 0;
    set_io_timeout(opts.io_timeout);
    // Reached with NAME on, from -v, --info or progress, and no format of the user's. The line
    // holds only the name and link target, so it can be printed before the transfer.
    if (INFO_GTE(NAME, 1) && !opts.stdout_format) {
        opts.stdout_format = (char *)"%n%L";
        opts.log_before_transfer = !session.am_server;
    }
    if (opts.logfile_name && !session.am_daemon) {
        // The default is filled in before the test for %i and %o below, so that those flags
        // describe the format actually used.
        if (!opts.logfile_format)
            opts.logfile_format = (char *)"%i %n%L";
        log_init(0);
    }
    if (opts.logfile_format) {
        opts.logfile_format_has_i = format_has(opts.logfile_format, 'i');
        opts.logfile_format_has_o_or_i = opts.logfile_format_has_i || format_has(opts.logfile_format, 'o');
    }
    // Outside a daemon a format without a log file has no use and is dropped. A daemon keeps it,
    // since its log does not depend on this option.
    if (!opts.logfile_name && !session.am_daemon)
        opts.logfile_format = nullptr;
}

// The module's limit caps the user's; one write carries at most an eighth
// of a second's worth (at least 512 bytes).
static void set_bandwidth_limit()
{
    // 0 means unlimited on both sides, so a daemon limit also applies when the user gave none. A
    // lower limit from the user is kept.
    if (opts.daemon_bwlimit && (!opts.bwlimit || opts.bwlimit > opts.daemon_bwlimit))
        opts.bwlimit = opts.daemon_bwlimit;
    if (opts.bwlimit) {
        // The limit is in units of 1024 bytes per second, and 1024 / 8 = 128. A limit of 100
        // allows writes of 12800 bytes; a limit of 2 gives 256 and is raised to 512.
        opts.bwlimit_writemax = (size_t)opts.bwlimit * 128;
        if (opts.bwlimit_writemax < 512)
            opts.bwlimit_writemax = 512;
    }
}

// How the receiver writes a file: sparse, in place, appended, or through a
// temporary file that a partial directory may keep.
static int check_update_modes()
{
    if (opts.sparse_files && opts.inplace) {
        set_err("--sparse cannot be used with --inplace\n");
        return 0;
    }
    if (opts.append_mode) {
        if (opts.whole_file > 0) {
            set_err("--append cannot be used with --whole-file\n");
            return 0;
        }
        // --append writes into the existing file, so a refusal of --inplace covers it too. This is
        // tested before inplace is switched on.
        if (refused_inplace)
            return create_refuse_error(refused_inplace);
        opts.inplace = 1;
    }

    // Delayed files need a place to wait. Setting the default before the in-place branch also
    // makes --delay-updates with --inplace run into the conflict error below.
    if (opts.delay_updates && !opts.partial_dir)
        opts.partial_dir = (char *)".~tmp~";
    if (!opts.inplace) {
        // The environment variable only says where to keep partial files, so it counts only when
        // --partial or -P asked for them, and only on the client.
        if (opts.keep_partial && !opts.partial_dir && !session.am_server) {
            const char *env = getenv("TOVEL_PARTIAL_DIR");
            if (env && *env)
                opts.partial_dir = (char *)env;
        }
        if (opts.partial_dir) {
            // The value may point to a literal or into the environment, and clean_fname edits in
            // place, so it works on an allocated copy. The copy also makes the free below valid.
            opts.partial_dir = my_strdup(opts.partial_dir, "parse_arguments");
            if (*opts.partial_dir)
                clean_fname(opts.partial_dir, 0);
            // An empty name or "." would be the destination directory itself, so it counts as no
            // partial directory. keep_partial then stays as the user set it.
            if (!*opts.partial_dir || strcmp(opts.partial_dir, ".") == 0) {
                free(opts.partial_dir);
                opts.partial_dir = nullptr;
            } else
                opts.keep_partial = 1;
        }
    } else {
        // The message names the options the user is likely to have typed: --append when that
        // implied in-place writing, and --delay-updates when that supplied the directory.
        if (opts.partial_dir) {
            set_err("--%s cannot be used with --%s\n", opts.append_mode ? "append" : "inplace",
                    opts.delay_updates ? "delay-updates" : "partial-dir");
            return 0;
        }
        opts.keep_partial = 0;
    }
    return 1;
}

// Where the --files-from names come from: standard input, the peer, or a
// local file opened here.
static int check_files_from(int argc)
{
    if (!opts.files_from)
        return 1;
    // At most two arguments may accompany the list, a base and a destination, and a client needs
    // both. This ends the process with the usage text rather than returning an error.
    if (argc > 2 || (!session.am_daemon && !session.am_server && argc == 1)) {
        usage(OUT_ERROR);
        exit_cleanup(RERR_SYNTAX);
    }
    if (strcmp(opts.files_from, "-") == 0) {
        // Only the client reads its own standard input. On a server "-" leaves the descriptor
        // alone, since the names arrive over the connection.
        if (!session.am_server)
            opts.filesfrom_fd = STDIN_FILENO;
        return 1;
    }
    char *host = nullptr;
    // Called without a port pointer, so only "HOST:PATH" and similar colon forms count as remote.
    // A name with a slash before its first colon is a local file.
    char *path = check_for_hostspec(opts.files_from, &host, nullptr);
    if (path) {
        if (session.am_server) {
            set_err("The --files-from sent to the server cannot specify a host.\n");
            return 0;
        }
        // "host:-" would mean the standard input of the remote side, which is not available for
        // this.
        if (strcmp(path, "-") == 0) {
            set_err("Invalid --files-from remote filename\n");
            return 0;
        }
        // path points into the original argument just after the host part, while host is a
        // separate allocated string that is kept in filesfrom_host.
        opts.files_from = path;
        opts.filesfrom_host = host;
        return 1;
    }
    // Sanitizing, the daemon's rules and opening follow in this order, so that the path checked is
    // the path opened.
    if (opts.sanitize_paths)
        opts.files_from = sanitize_path(nullptr, opts.files_from, nullptr, 0, 0);
    if (daemon_filter_list.head && daemon_rejects(opts.files_from, 0))
        return options_rejected();
    opts.filesfrom_fd = open(opts.files_from, O_RDONLY);
    if (opts.filesfrom_fd < 0) {
        set_err("failed to open files-from file %s: %s\n", module_relative(opts.files_from), strerror(errno));
        return 0;
    }
    return 1;
}

// Checks that run once the options have been scanned, in order. Returns 0
// with the error set.
static int check_options(int *argc_p, const char ***argv_p, poptContext pc, int orig_argc)
{
    // These two run even for a server that will parse again, because the verbosity and the
    // character-set refusal do not depend on the leftover arguments.
    if (!check_output_setup(orig_argc) || !check_iconv())
        return 0;

    // More than one -y extends the search to the basis directories: with two --link-dest options
    // -yy gives 3, the destination and both directories.
    if (opts.fuzzy_basis > 1)
        opts.fuzzy_basis = opts.basis_dir_cnt + 1;

    // A server with protected arguments reads the real ones next and
    // checks them on the second parse.
    if (session.am_server && opts.protect_args == 1)
        return 1;

    // Must happen before the checks, which count and may rewrite these arguments, and while the
    // popt context still exists.
    take_remaining_args(pc, argc_p, argv_p);
    const int argc = *argc_p;
    const char **argv = *argv_p;

    if (!check_build_limits() || !check_batch() || !check_work_dirs())
        return 0;
    // Settles the values that are still negative for unset. The deletion and files-from rules
    // after it rely on the result.
    set_tree_modes(argc);
    if (!check_deletion() || !check_path_safety(argc, argv) || !check_backups())
        return 0;
    // Time bits depend on the backup directory settled just before, and the output formats come
    // after the deletion and batch rules for the same reason: they read settings that those may
    // change.
    set_time_preservation();
    set_output_formats();
    set_bandwidth_limit();
    if (!check_update_modes() || !check_files_from(argc))
        return 0;

    // Cleared only when every check has passed, so after an error the program still counts as
    // starting up.
    session.am_starting_up = 0;
    return 1;
}

int parse_arguments(int *argc_p, const char ***argv_p)
{
    // The original vector is kept because it may be scanned again, after --server or by the daemon
    // table. On success *argc_p and *argv_p are replaced by the leftover arguments; on failure the
    // message is in err_buf.
    const int orig_argc = *argc_p;
    const char **orig_argv = *argv_p;

    ensure_long_options();
    err_buf[0] = '\0';

    if (session.am_daemon) {
        if (module_refuse_options && *module_refuse_options)
            set_refuse_options(module_refuse_options);
        // For a daemon this holds for every module and covers --log-file and --log-file-format.
        // --iconv is refused as well when the module has no character set to convert to.
        set_refuse_options("log-file*");
        if (!session.module_charset || !*session.module_charset)
            set_refuse_options("iconv");
    }

    // Set before the scan, so that --iconv or --no-iconv on the command line overrides it. Servers
    // and a parse with protected arguments already on do not read it.
    if (!session.am_server && opts.protect_args != 1) {
        const char *env = getenv("TOVEL_ICONV");
        if (env && *env)
            opts.iconv_opt = (char *)env;
    }

    // Runs at most twice. The only way to start over is the first --server, and by the second pass
    // am_server is set, so that branch just goes on.
    for (;;) {
        poptContext pc = poptGetContext("tovel", orig_argc, orig_argv, long_options, 0);
        // popt's configuration files can define aliases for the user's convenience. A server must
        // take the options exactly as they were sent, so it does not load them.
        if (!session.am_server)
            poptReadDefaultConfig(pc, 0);

        bool restart = false;
        int opt;
        while ((opt = poptGetNextOpt(pc)) != -1) {
            if (opt == OPT_SERVER) {
                opts.iconv_opt = nullptr;
                if (!session.am_server) {
                    session.am_server = 1;
                    // The scan starts again because am_server affects the meaning of options and
                    // whether aliases are loaded, and options before --server have been read under
                    // the client's settings.
                    restart = true;
                    break;
                }
                continue;
            }
            if (opt == OPT_DAEMON) {
                // A running daemon parses what a client sent, and that list may not restart it
                // with daemon options, so the parse fails here.
                if (session.am_daemon) {
                    set_err("Attempt to hack tovel thwarted!\n");
                    poptFreeContext(pc);
                    return 0;
                }
                // The main context is dropped, and the daemon table reads the same arguments from
                // the beginning.
                poptFreeContext(pc);
                return parse_daemon_arguments(orig_argc, orig_argv, argc_p, argv_p);
            }
            if (!handle_option(pc, opt)) {
                poptFreeContext(pc);
                return 0;
            }
        }
        if (restart) {
            poptFreeContext(pc);
            continue;
        }
        // The context has to stay alive until the checks are done, because they take the leftover
        // arguments from it.
        int ok = check_options(argc_p, argv_p, pc, orig_argc);
        poptFreeContext(pc);
        return ok;
    }
}

void option_error()
{
    // A parse can fail without a message of its own, so a general one is supplied and the user
    // does not see an empty error.
    if (!err_buf[0])
        snprintf(err_buf, sizeof err_buf, "Error parsing options: option may be supported on client but not on server?\n");
    rprintf(OUT_ERROR, "tovel: %s", err_buf);
    usleep(20 * 1000);
}

// Points into the static buffer, so the text lasts only until the next parse or set_err call. It
// is empty if no error has been set.
const char *option_error_text()
{
    return err_buf;
}

/* ---- Help and version text ---- */

constexpr const char TOVEL_VERSION[] = "3.1.0";
constexpr const char SUBPROTOCOL_SUFFIX[] = "";

void print_tovel_version(int f)
{
    // The words are built from a prefix: an empty one for a present feature and "no " for an
    // absent one, so "%sxattrs" prints "no xattrs". An entry here must be changed by hand when
    // support changes, apart from symtimes, which follows CAN_SET_SYMLINK_TIMES.
    const char *yes = "", *no = "no ";

    rprintf(f, "%s  version %s  protocol version %d%s\n", "tovel", TOVEL_VERSION, PROTOCOL_VERSION, SUBPROTOCOL_SUFFIX);
    rprintf(f, "Copyright (C) 2026 the tovel developers.\n");
    rprintf(f, "Web site: none published yet; the tovel(1) man page says where to report bugs.\n");
    rprintf(f, "Capabilities:\n");
    rprintf(f, "    %d-bit files, %d-bit inums, %d-bit timestamps, %d-bit long ints,\n",
            (int)sizeof(OFF_T) * 8, (int)sizeof(ino_t) * 8, (int)sizeof(int64) * 8, (int)sizeof(int64) * 8);
    rprintf(f, "    %ssocketpairs, %shardlinks, %ssymlinks, %sIPv6, batchfiles, %sinplace,\n", yes, yes, yes, yes, yes);
    rprintf(f, "    %sappend, %sACLs, %sxattrs, %siconv, %ssymtimes, %sprealloc\n", yes, yes, no, yes,
            CAN_SET_SYMLINK_TIMES ? yes : no, no);
    rprintf(f, "\n");
    rprintf(f, "tovel comes with no warranty, to the extent permitted by law.  It is free\n");
    rprintf(f, "software: you may share and change it under the terms of its license, which\n");
    rprintf(f, "comes with the source code.\n");
}

// One printed line of help. The text is separate from the popt tables, so a new option needs an
// entry here as well to show up. A null desc makes print_help_lines build the suffix text.
struct help_line {
    const char *shortopt; // "-x," or "" (or a short-only "-D", or "(-h)")
    const char *longopt;
    const char *desc;
};

// The client's option lines: the short letter (if any) in columns 1-3, the
// long option from column 5, the description from column 29.
static const help_line client_help[] = {
    {"-v,", "--verbose", "print more detail (repeat for more)"},
    {"", "--info=FLAGS", "choose information output by word"},
    {"", "--debug=FLAGS", "choose debug output by word"},
    {"", "--msgs2stderr", "send all messages to standard error"},
    {"-q,", "--quiet", "print errors only"},
    {"", "--no-motd", "suppress daemon-mode MOTD (see manpage caveat)"},
    {"-c,", "--checksum", "compare files by checksum, not time and size"},
    {"-a,", "--archive", "archive mode; equals -rlptgoD (no -H,-A,-X)"},
    {"", "--no-OPTION", "turn off an implied OPTION (e.g. --no-D)"},
    {"-r,", "--recursive", "descend into directories"},
    {"-R,", "--relative", "keep the source path names as given"},
    {"", "--no-implied-dirs", "do not create parents of --relative paths"},
    {"-b,", "--backup", "keep replaced and deleted files (see --suffix)"},
    {"", "--backup-dir=DIR", "keep backups under the directory DIR"},
    {"", "--suffix=SUFFIX", nullptr}, // filled with the default suffix
    {"-u,", "--update", "leave alone files newer at the destination"},
    {"", "--inplace", "update destination files in-place (SEE MAN PAGE)"},
    {"", "--append", "add the missing tail to shorter files"},
    {"", "--append-verify", "as --append, then verify the whole file"},
    {"-d,", "--dirs", "copy named directories, not their contents"},
    {"-l,", "--links", "recreate symlinks as symlinks"},
    {"-L,", "--copy-links", "copy what a symlink points to"},
    {"", "--copy-unsafe-links", "copy targets of symlinks that leave the tree"},
    {"", "--safe-links", "skip symlinks that point out of the tree"},
    {"", "--munge-links", "store symlinks in a harmless form"},
    {"-k,", "--copy-dirlinks", "treat a symlink to a dir as the dir"},
    {"-K,", "--keep-dirlinks", "follow symlinked dirs already on the receiver"},
    {"-H,", "--hard-links", "recreate hard links"},
    {"-p,", "--perms", "keep permission bits"},
    {"-E,", "--executability", "keep only whether files are executable"},
    {"", "--chmod=CHMOD", "change permission bits of files and dirs"},
    {"-A,", "--acls", "preserve ACLs (implies --perms)"},
    {"-o,", "--owner", "keep the owner (needs super-user)"},
    {"-g,", "--group", "keep the group"},
    {"", "--devices", "recreate device files (needs super-user)"},
    {"", "--specials", "recreate sockets and FIFOs"},
    {"-D", "", "same as --devices --specials"},
    {"-t,", "--times", "keep modification times"},
    {"-O,", "--omit-dir-times", "do not keep directory times"},
    {"-J,", "--omit-link-times", "do not keep symlink times"},
    {"", "--super", "the receiver tries to act as super-user"},
    {"-S,", "--sparse", "write runs of zero bytes as holes"},
    {"", "--preallocate", "pre-allocate dest files on remote receiver"},
    {"-n,", "--dry-run", "show what would be done, change nothing"},
    {"-W,", "--whole-file", "send whole files, no delta transfer"},
    {"-x,", "--one-file-system", "stay on the file system of each source"},
    {"-B,", "--block-size=SIZE", "use a fixed checksum block size"},
    {"-e,", "--rsh=COMMAND", "the remote shell command to use"},
    {"", "--tovel-path=PROGRAM", "specify the tovel to run on the remote machine"},
    {"", "--existing", "do not create files missing on the receiver"},
    {"", "--ignore-existing", "do not update files already on the receiver"},
    {"", "--remove-source-files", "remove sent files (not dirs) at the source"},
    {"", "--del", "an alias for --delete-during"},
    {"", "--delete", "remove destination files not in the source"},
    {"", "--delete-before", "remove them before the transfer"},
    {"", "--delete-during", "remove them while transferring"},
    {"", "--delete-delay", "find them while transferring, remove after"},
    {"", "--delete-after", "remove them after the transfer"},
    {"", "--delete-excluded", "also remove excluded destination files"},
    {"", "--ignore-missing-args", "skip missing source args silently"},
    {"", "--delete-missing-args", "remove destinations of missing source args"},
    {"", "--ignore-errors", "delete even after I/O errors"},
    {"", "--force", "remove non-empty dirs replaced by non-dirs"},
    {"", "--max-delete=NUM", "remove at most NUM files"},
    {"", "--max-size=SIZE", "skip files larger than SIZE"},
    {"", "--min-size=SIZE", "skip files smaller than SIZE"},
    {"", "--partial", "keep partly transferred files"},
    {"", "--partial-dir=DIR", "keep partly transferred files in DIR"},
    {"", "--delay-updates", "move updated files into place at the end"},
    {"-m,", "--prune-empty-dirs", "leave out directories that end up empty"},
    {"", "--numeric-ids", "keep ids as numbers, do not map names"},
    {"", "--usermap=STRING", "map user names or ids"},
    {"", "--groupmap=STRING", "map group names or ids"},
    {"", "--chown=USER:GROUP", "give files this user and/or group"},
    {"", "--timeout=SECONDS", "give up after SECONDS without I/O"},
    {"", "--contimeout=SECONDS", "give up connecting to a daemon after SECONDS"},
    {"-I,", "--ignore-times", "transfer even if size and time match"},
    {"-M,", "--remote-option=OPTION", "send OPTION to the remote side only"},
    {"", "--size-only", "compare files by size alone"},
    {"", "--modify-window=NUM", "treat times within NUM seconds as equal"},
    {"-T,", "--temp-dir=DIR", "write temporary files into DIR"},
    {"-y,", "--fuzzy", "use a similar file as basis when none exists"},
    {"", "--compare-dest=DIR", "also compare with the files under DIR"},
    {"", "--copy-dest=DIR", "... and include copies of unchanged files"},
    {"", "--link-dest=DIR", "hard-link unchanged files from DIR"},
    {"-z,", "--compress", "compress data on the wire"},
    {"", "--compress-level=NUM", "set the compression level"},
    {"", "--skip-compress=LIST", "do not compress files with suffixes in LIST"},
    {"-C,", "--cvs-exclude", "ignore files as CVS would"},
    {"-f,", "--filter=RULE", "add a filter RULE"},
    {"-F", "", "same as --filter='dir-merge /.tovel-filter'"},
    {"", "", "repeated: --filter='- .tovel-filter'"},
    {"", "--exclude=PATTERN", "leave out files matching PATTERN"},
    {"", "--exclude-from=FILE", "read exclude patterns from FILE"},
    {"", "--include=PATTERN", "keep files matching PATTERN"},
    {"", "--include-from=FILE", "read include patterns from FILE"},
    {"", "--files-from=FILE", "read source file names from FILE"},
    {"-0,", "--from0", "all *-from/filter files are delimited by 0s"},
    {"-s,", "--protect-args", "no space-splitting; only wildcard special-chars"},
    {"", "--address=ADDRESS", "bind to ADDRESS when connecting to a daemon"},
    {"", "--port=PORT", "specify double-colon alternate port number"},
    {"", "--sockopts=OPTIONS", "set TCP socket options"},
    {"", "--blocking-io", "use blocking I/O to the remote shell"},
    {"", "--stats", "print transfer statistics"},
    {"-8,", "--8-bit-output", "print high-bit characters unescaped"},
    {"-h,", "--human-readable", "print numbers in human-readable form"},
    {"", "--progress", "show progress while transferring"},
    {"-P", "", "same as --partial --progress"},
    {"-i,", "--itemize-changes", "list the changes made to each file"},
    {"", "--out-format=FORMAT", "print updates in FORMAT"},
    {"", "--log-file=FILE", "log the transfer to FILE"},
    {"", "--log-file-format=FMT", "log updates in FMT"},
    {"", "--password-file=FILE", "read the daemon password from FILE"},
    {"", "--list-only", "list files instead of copying them"},
    {"", "--bwlimit=RATE", "limit I/O bandwidth to RATE"},
    {"", "--outbuf=N|L|B", "set output buffering to None, Line, or Block"},
    {"", "--write-batch=FILE", "record the update in batch FILE"},
    {"", "--only-write-batch=FILE", "like --write-batch but w/o updating destination"},
    {"", "--read-batch=FILE", "replay the update in batch FILE"},
    {"", "--protocol=NUM", "force an older protocol version to be used"},
    {"", "--iconv=CONVERT_SPEC", "convert file-name character sets"},
    {"", "--checksum-seed=NUM", "set block/file checksum seed (advanced)"},
    {"-4,", "--ipv4", "prefer IPv4"},
    {"-6,", "--ipv6", "prefer IPv6"},
    {"", "--version", "print the version and exit"},
    {"(-h)", "--help", "show this help (-h is --help only if used alone)"},
};

// Covers the options of long_daemon_options that are meant for display; the "no-" spellings apart
// from --no-detach and a few others are accepted but not listed.
static const help_line daemon_help[] = {
    {"", "--address=ADDRESS", "bind to the specified address"},
    {"", "--bwlimit=RATE", "limit socket I/O bandwidth"},
    {"", "--config=FILE", "specify alternate toveld.conf file"},
    {"-M,", "--dparam=OVERRIDE", "override global daemon config parameter"},
    {"", "--no-detach", "do not detach from the parent"},
    {"", "--port=PORT", "listen on alternate port number"},
    {"", "--log-file=FILE", "override the \"log file\" setting"},
    {"", "--log-file-format=FMT", "override the \"log format\" setting"},
    {"", "--sockopts=OPTIONS", "specify custom TCP options"},
    {"-v,", "--verbose", "increase verbosity"},
    {"-4,", "--ipv4", "prefer IPv4"},
    {"-6,", "--ipv6", "prefer IPv6"},
    {"", "--help", "show this help screen"},
};

static void print_help_lines(int f, const help_line *lines, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const help_line &l = lines[i];
        char desc[128];
        const char *text = l.desc;
        // Only the --suffix entry has no text of its own, so this text is written for that one
        // line.
        if (!text) {
            snprintf(desc, sizeof desc, "set backup suffix (default %s w/o --backup-dir)", "~");
            text = desc;
        }
        // Both formats put the long option at column 5 and the description at 5 + 24 = 29. "(-h)"
        // just starts one column further left than the usual letters, in place of the leading
        // space.
        if (l.shortopt[0] == '(')
            rprintf(f, "%-5s%-24s%s\n", l.shortopt, l.longopt, text);
        else
            rprintf(f, " %-4s%-24s%s\n", l.shortopt, l.longopt, text);
    }
}

static void print_synopsis(int f)
{
    rprintf(f, "Usage: tovel [OPTION]... SRC [SRC]... DEST\n");
    rprintf(f, "  or   tovel [OPTION]... SRC [SRC]... [USER@]HOST:DEST\n");
    rprintf(f, "  or   tovel [OPTION]... SRC [SRC]... [USER@]HOST::DEST\n");
    rprintf(f, "  or   tovel [OPTION]... SRC [SRC]... tovel://[USER@]HOST[:PORT]/DEST\n");
    rprintf(f, "  or   tovel [OPTION]... [USER@]HOST:SRC [DEST]\n");
    rprintf(f, "  or   tovel [OPTION]... [USER@]HOST::SRC [DEST]\n");
    rprintf(f, "  or   tovel [OPTION]... tovel://[USER@]HOST[:PORT]/SRC [DEST]\n");
}

// f is the message class: OUT_INFO when help was asked for and OUT_ERROR after wrong usage. The
// function only prints; the callers in this file exit right after with the matching status.
void usage(int f)
{
    print_tovel_version(f);

    rprintf(f, "\n");
    rprintf(f, "tovel is a file transfer program capable of efficient remote update\n");
    rprintf(f, "via a fast differencing algorithm.\n");
    rprintf(f, "\n");
    print_synopsis(f);
    rprintf(f, "The ':' usages connect via remote shell, while '::' & 'tovel://' usages connect\n");
    rprintf(f, "to an tovel daemon, and require SRC or DEST to start with a module name.\n");
    rprintf(f, "\n");
    rprintf(f, "Options\n");
    print_help_lines(f, client_help, sizeof client_help / sizeof client_help[0]);
    rprintf(f, "\n");
    rprintf(f, "Use \"tovel --daemon --help\" to see the daemon-mode command-line options.\n");
    rprintf(f, "Please see the tovel(1) and toveld.conf(5) man pages for full documentation.\n");
    rprintf(f, "Updates and bug reports: see the BUGS section of the tovel(1) man page.\n");
}


// Reached through --help in the daemon table, so only after a daemon option has switched tables. A
// plain --help before that prints the client's text.
void daemon_usage(int f)
{
    print_tovel_version(f);

    rprintf(f, "\n");
    rprintf(f, "Usage: tovel --daemon [OPTION]...\n");
    print_help_lines(f, daemon_help, sizeof daemon_help / sizeof daemon_help[0]);
    rprintf(f, "\n");
    rprintf(f, "If you were not trying to invoke tovel as a daemon, avoid using any of the\n");
    rprintf(f, "daemon-specific tovel options.  See also the toveld.conf(5) man page.\n");
}

/* ---- Test support ---- */

void reset_options_for_test()
{
    // Comes first because it replaces opts and session as a whole; the single fields set further
    // down would otherwise be overwritten by the defaults.
    reset_option_globals();
    // Restores the entries that refusals have rewritten. The refused_ slots below must be cleared
    // along with it, or the derived rules would still report refusals the table no longer has.
    memcpy(long_options, long_options_init, sizeof long_options);
    long_options_ready = true;
    err_buf[0] = '\0';
    refused_delete = refused_archive_part = refused_compress = 0;
    refused_partial = refused_progress = refused_delete_before = 0;
    refused_delete_during = refused_inplace = refused_no_iconv = 0;
    F_option_cnt = 0;
    usermap_via_chown = groupmap_via_chown = 0;
    backup_dir_given_empty = 0;
    opts.max_size_arg = opts.min_size_arg = nullptr;
    dparam_list = nullptr;
    dparam_count = 0;
    module_refuse_options = session.module_charset = nullptr;
    // The mode list is released before the pointer is cleared, so the next --chmod starts from an
    // empty list instead of adding to the old one.
    free_chmod_mode(chmod_modes);
    chmod_modes = nullptr;
    reset_filter_state();
    clear_filter_list(&filter_list);
    clear_filter_list(&daemon_filter_list);
    clear_filter_list(&cvs_filter_list);
    // Clears levels and word priorities, so that words set by an earlier command line cannot block
    // those of the next one.
    reset_output_levels();
    session.protocol_version = PROTOCOL_VERSION;
    opts.io_timeout = 0;
    opts.bwlimit = 0;
    opts.bwlimit_writemax = 0;
    session.need_messages_from_generator = 0;
}
