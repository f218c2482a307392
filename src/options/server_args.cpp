// The argument list a client gives its server: the options as the server's
// parser expects them, and the protected part that travels on the stream
// (NUL-terminated, safe from the remote shell's word splitting).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exit.h"
#include "base/iconv.h"
#include "common.h"
#include "generator/tovel.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "options/options.h"
#include "util/util2.h"

// Turns the client's parsed settings into the words its server is started with, and sends the
// protected part of them over the connection. server_options appends to the caller's array: first
// the role words, then one bundled word of single letters, then the long options. With protected
// arguments on, it puts a null in the middle of the array. Words before the null are for the
// command line, and send_protected_args later finds that same null and writes what follows to the
// stream. Most choices depend on session.am_sender, which is the client's role, so the server has
// the opposite one.
constexpr int MAX_SERVER_ARGS = 140;
constexpr size_t ARGSTR_LEN = 64;
// Has to equal the directory the server derives from --delay-updates, because server_options
// leaves out --partial-dir when the two names match.
constexpr const char DEFAULT_PARTIAL_DIR[] = ".~tmp~";

static char *arg_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a freshly allocated string of whatever length is needed. The argument list keeps
// the pointer, so the string has to live as long as the list does.
static char *arg_printf(const char *fmt, ...)
{
    char *s;
    va_list ap;
    va_start(ap, fmt);
    int len = vasprintf(&s, fmt, ap);
    va_end(ap);
    // After a failure the contents of s cannot be relied on, so the length is tested before s is
    // used.
    if (len < 0)
        out_of_memory("server_options");
    return s;
}

// The combined single-letter argument, built in a fixed buffer.
struct letter_arg {
    char buf[ARGSTR_LEN];
    // Index of the next free byte, counting the leading dash; a value of 1 means no letter was
    // added yet.
    size_t len = 1;

    // Writes no terminator: buf becomes a string only with the first add(), so it must not be used
    // while len is 1.
    letter_arg() { buf[0] = '-'; }
    void add(char c)
    {
        // One byte stays reserved for the terminator, so the dash and 62 letters fit in the 64
        // bytes. Repeated letters count too, such as one v for each verbosity level.
        if (len >= ARGSTR_LEN - 1) {
            rprintf(OUT_ERROR, "argstr overflow in server_options().\n");
            exit_cleanup(RERR_MALLOC);
        }
        buf[len++] = c;
        buf[len] = '\0';
    }
    void add_if(bool cond, char c)
    {
        if (cond)
            add(c);
    }
};

// Appends from index *argc_p onward and stores the new count there, leaving earlier entries alone.
// Writes no null at the end of the list, so the caller adds it. Many entries point straight into
// opts, so those strings must outlive the list.
void server_options(char **args, int *argc_p)
{
    // Static because args keeps a pointer to its buffer after the return. A second call rewrites
    // the letters an earlier list points to.
    static letter_arg letters;
    int ac = *argc_p;

    args[ac++] = (char *)"--server";
    // A daemon started through the remote shell gets just these two words; no transfer option is
    // placed in this list.
    if (session.daemon_over_rsh > 0) {
        args[ac++] = (char *)"--daemon";
        *argc_p = ac;
        return;
    }
    if (!session.am_sender)
        args[ac++] = (char *)"--sender";

    letters = letter_arg();
    letter_arg &l = letters;
    l.add_if(opts.protect_args > 0, 's');
    for (int i = 0; i < opts.verbose; i++)
        l.add('v');
    l.add_if(opts.make_backups, 'b');
    l.add_if(opts.update_only, 'u');
    l.add_if(opts.dry_run, 'n');
    l.add_if(opts.preserve_links, 'l');
    // With xfer_dirs at 1 and no recursion, d is sent just for a listing or for a deleting sender.
    // In that deleting case --no-r follows further down.
    l.add_if((opts.xfer_dirs > 1 && opts.xfer_dirs < 4)
                 || (opts.xfer_dirs && !opts.recurse && (opts.list_only || (opts.delete_mode && session.am_sender))),
             'd');
    // These letters matter to a receiving server, so they go out when the client sends; L and k
    // below are for a sending server.
    if (session.am_sender) {
        l.add_if(opts.keep_dirlinks, 'K');
        l.add_if(opts.prune_empty_dirs, 'm');
        l.add_if(opts.omit_dir_times, 'O');
        l.add_if(opts.omit_link_times, 'J');
        if (opts.fuzzy_basis) {
            l.add('y');
            l.add_if(opts.fuzzy_basis > 1, 'y');
        }
    } else {
        l.add_if(opts.copy_links, 'L');
        l.add_if(opts.copy_dirlinks, 'k');
    }
    l.add_if(opts.whole_file > 0, 'W');
    if (opts.preserve_hard_links) {
        l.add('H');
        l.add_if(opts.preserve_hard_links > 1, 'H');
    }
    l.add_if(opts.preserve_uid, 'o');
    l.add_if(opts.preserve_gid, 'g');
    l.add_if(opts.preserve_devices, 'D');
    l.add_if(opts.preserve_times, 't');
    if (opts.preserve_perms)
        l.add('p');
    else
        l.add_if(opts.preserve_executability && session.am_sender, 'E');
    l.add_if(opts.preserve_acls, 'A');
    l.add_if(opts.recurse, 'r');
    l.add_if(opts.always_checksum, 'c');
    l.add_if(opts.cvs_exclude, 'C');
    l.add_if(opts.ignore_times, 'I');
    l.add_if(opts.relative_paths, 'R');
    if (opts.one_file_system) {
        l.add('x');
        l.add_if(opts.one_file_system > 1, 'x');
    }
    l.add_if(opts.sparse_files, 'S');
    l.add_if(opts.do_compression, 'z');
    if (session.protocol_version >= 30) {
        // The server reads this -e value as the client's capability string.
        set_allow_inc_recurse();
        // Must come after all other letters, since the rest of the word is the value of e. A
        // verbose recursive run with every capability gives "-vre.iLs".
        l.add('e');
        l.add('.');
        l.add_if(opts.allow_inc_recurse, 'i');
        l.add_if(CAN_SET_SYMLINK_TIMES, 'L');
        l.add('s');
    }
    // Without any letters the word would be a bare dash, so it is left out.
    if (l.len > 1)
        args[ac++] = l.buf;

    // A value of "A,B" sends B, and one without a comma is sent whole. This has to precede the
    // null separator: protected arguments arrive in the transfer character set, so the server
    // needs the option before it reads them.
    if (opts.iconv_opt) {
        const char *comma = strchr(opts.iconv_opt, ',');
        args[ac++] = arg_printf("--iconv=%s", comma ? comma + 1 : opts.iconv_opt);
    }

    // What follows the null travels on the stream (send_protected_args).
    if (opts.protect_args > 0 && !session.local_server)
        args[ac++] = nullptr;

    if (opts.list_only > 1)
        args[ac++] = (char *)"--list-only";
    if (opts.xfer_dirs && !opts.recurse && opts.delete_mode && session.am_sender)
        args[ac++] = (char *)"--no-r";

    if (opts.do_compression && opts.def_compress_level != -1)
        args[ac++] = arg_printf("--compress-level=%d", opts.def_compress_level);

    // The letter D already went out for devices and stands for special files as well, hence the
    // correction when just devices are wanted. Special files alone need their own word.
    if (opts.preserve_devices && !opts.preserve_specials)
        args[ac++] = (char *)"--no-specials";
    else if (opts.preserve_specials && !opts.preserve_devices)
        args[ac++] = (char *)"--specials";

    // The user's format itself is not sent, just a reduced one showing which item details it uses.
    // A format with none of them sends X, and only when not verbose.
    if (session.am_sender && opts.stdout_format) {
        if (opts.stdout_format_has_i > 1)
            args[ac++] = (char *)"--log-format=%i%I";
        else if (opts.stdout_format_has_i)
            args[ac++] = (char *)"--log-format=%i";
        else if (opts.stdout_format_has_o_or_i)
            args[ac++] = (char *)"--log-format=%o";
        else if (!opts.verbose)
            args[ac++] = (char *)"--log-format=X";
    }

    if (opts.block_size)
        args[ac++] = arg_printf("-B%lu", (unsigned long)opts.block_size);
    if (opts.io_timeout)
        args[ac++] = arg_printf("--timeout=%d", opts.io_timeout);
    if (opts.bwlimit)
        args[ac++] = arg_printf("--bwlimit=%d", opts.bwlimit);

    if (opts.backup_dir) {
        args[ac++] = (char *)"--backup-dir";
        args[ac++] = opts.backup_dir;
    }
    // Sent only when it differs from what applies without the option: empty with a backup
    // directory, "~" without one. So "~" is sent along with --backup-dir but omitted otherwise.
    if (opts.backup_suffix && (opts.backup_dir ? *opts.backup_suffix != '\0' : strcmp(opts.backup_suffix, "~") != 0))
        args[ac++] = arg_printf("--suffix=%s", opts.backup_suffix);

    if (session.am_sender) {
        // A limit of 0 travels as -1, while a negative setting sends nothing.
        if (opts.max_delete > 0)
            args[ac++] = arg_printf("--max-delete=%d", opts.max_delete);
        else if (opts.max_delete == 0)
            args[ac++] = (char *)"--max-delete=-1";
        if (opts.min_size_arg) {
            args[ac++] = (char *)"--min-size";
            args[ac++] = opts.min_size_arg;
        }
        if (opts.max_size_arg) {
            args[ac++] = (char *)"--max-size";
            args[ac++] = opts.max_size_arg;
        }
        // At most one word of this chain is sent, the timing words taking precedence. Plain
        // --delete is dropped when --delete-excluded follows, as that word then carries the
        // deletion request alone.
        if (opts.delete_before)
            args[ac++] = (char *)"--delete-before";
        else if (opts.delete_during == 2)
            args[ac++] = (char *)"--delete-delay";
        else if (opts.delete_during)
            args[ac++] = (char *)"--delete-during";
        else if (opts.delete_after)
            args[ac++] = (char *)"--delete-after";
        else if (opts.delete_mode && !opts.delete_excluded)
            args[ac++] = (char *)"--delete";
        if (opts.delete_excluded)
            args[ac++] = (char *)"--delete-excluded";
        if (opts.force_delete)
            args[ac++] = (char *)"--force";
        if (session.am_root > 1)
            args[ac++] = (char *)"--super";
        if (opts.size_only)
            args[ac++] = (char *)"--size-only";
        if (opts.do_stats)
            args[ac++] = (char *)"--stats";
    } else if (opts.skip_compress)
        args[ac++] = arg_printf("--skip-compress=%s", opts.skip_compress);
    // Either way the server must know: it is sent -n, yet has to exchange
    // signatures and file data for the batch to hold a real transfer.
    if (opts.write_batch < 0)
        args[ac++] = (char *)"--only-write-batch=X";

    if (opts.missing_args == 2)
        args[ac++] = (char *)"--delete-missing-args";
    else if (opts.missing_args == 1 && !session.am_sender)
        args[ac++] = (char *)"--ignore-missing-args";

    // Tests the separate "set" flag rather than the value, so an explicit window of 0 still
    // reaches the server.
    if (opts.modify_window_set)
        args[ac++] = arg_printf("--modify-window=%d", opts.modify_window);
    if (opts.checksum_seed_opt)
        args[ac++] = arg_printf("--checksum-seed=%d", opts.checksum_seed_opt);

    if (session.am_sender) {
        if (opts.partial_dir) {
            // The server derives the built-in directory from --delay-updates itself.
            if (!opts.delay_updates || strcmp(opts.partial_dir, DEFAULT_PARTIAL_DIR) != 0) {
                args[ac++] = (char *)"--partial-dir";
                args[ac++] = opts.partial_dir;
            }
            if (opts.delay_updates)
                args[ac++] = (char *)"--delay-updates";
        } else if (opts.keep_partial)
            args[ac++] = (char *)"--partial";
    }

    if (opts.ignore_errors)
        args[ac++] = (char *)"--ignore-errors";
    if (opts.copy_unsafe_links)
        args[ac++] = (char *)"--copy-unsafe-links";
    if (opts.safe_symlinks)
        args[ac++] = (char *)"--safe-links";
    if (opts.numeric_ids)
        args[ac++] = (char *)"--numeric-ids";
    if (opts.use_qsort)
        args[ac++] = (char *)"--qsort";

    if (session.am_sender) {
        if (opts.usermap)
            args[ac++] = arg_printf("--usermap=%s", opts.usermap);
        if (opts.groupmap)
            args[ac++] = arg_printf("--groupmap=%s", opts.groupmap);
        if (opts.ignore_existing)
            args[ac++] = (char *)"--ignore-existing";
        if (opts.ignore_non_existing)
            args[ac++] = (char *)"--existing";
        if (opts.tmpdir) {
            args[ac++] = (char *)"--temp-dir";
            args[ac++] = opts.tmpdir;
        }
        // The option name is repeated before each directory, keeping their order: two directories
        // take four entries.
        for (int i = 0; i < opts.basis_dir_cnt; i++) {
            args[ac++] = (char *)opts.dest_option;
            args[ac++] = opts.basis_dir[i];
        }
    }

    // The role bits describe the server: a sending client gives W_SRV | W_REC, 2 | 8 = 10, and a
    // receiving one gives 2 | 4 = 6.
    const int where = W_SRV | (session.am_sender ? W_REC : W_SND);
    if (char *opt = make_output_option(info_words, info_levels, where))
        args[ac++] = opt;
    if (char *opt = make_output_option(debug_words, debug_levels, where))
        args[ac++] = opt;

    // Mode 2 is expressed by sending --append twice, mode 1 by sending it once. Either one
    // suppresses --inplace.
    if (opts.append_mode) {
        if (opts.append_mode > 1)
            args[ac++] = (char *)"--append";
        args[ac++] = (char *)"--append";
    } else if (opts.inplace)
        args[ac++] = (char *)"--inplace";

    // A sending client with a local list needs nothing from the server. A list on the remote host
    // is named by path, with --from0 only if the user chose it; otherwise the server is given "-"
    // and always null-terminated names.
    if (opts.files_from && (!session.am_sender || opts.filesfrom_host)) {
        if (opts.filesfrom_host) {
            args[ac++] = (char *)"--files-from";
            args[ac++] = opts.files_from;
            if (opts.eol_nulls)
                args[ac++] = (char *)"--from0";
        } else {
            args[ac++] = (char *)"--files-from=-";
            args[ac++] = (char *)"--from0";
        }
        if (!opts.relative_paths)
            args[ac++] = (char *)"--no-relative";
    }
    if (opts.relative_paths && !opts.implied_dirs && (!session.am_sender || session.protocol_version >= 30))
        args[ac++] = (char *)"--no-implied-dirs";

    if (opts.remove_source_files == 1)
        args[ac++] = (char *)"--remove-source-files";
    else if (opts.remove_source_files)
        args[ac++] = (char *)"--remove-sent-files";

    if (opts.preallocate_files && session.am_sender)
        args[ac++] = (char *)"--preallocate";

    if (ac > MAX_SERVER_ARGS) {
        rprintf(OUT_ERROR, "argc overflow in server_options().\n");
        exit_cleanup(RERR_MALLOC);
    }
    // The total is checked before copying. With 135 entries so far, a count of 6 adds five options
    // and just fits 140; a count of 7 is refused.
    if (opts.remote_option_cnt > 1) {
        // Entry 0 of remote_options is a placeholder.
        if (ac + opts.remote_option_cnt - 1 > MAX_SERVER_ARGS) {
            rprintf(OUT_ERROR, "too many remote options specified.\n");
            exit_cleanup(RERR_SYNTAX);
        }
        for (int j = 1; j < opts.remote_option_cnt; j++)
            args[ac++] = opts.remote_options[j];
    }

    *argc_p = ac;
}

// Needs two nulls in args: the separator from server_options and one ending the list. The
// separator is overwritten in place, so a second call on the same array would not find it. For
// "--server", "-s", null, "--delete", null, the stream carries "tovel", "--delete" and the closing
// NUL.
void send_protected_args(int fd, char **args)
{
    int i = 0;
    while (args[i])
        i++;
    // The separator becomes the server's program name.
    args[i] = (char *)"tovel";

    if (DEBUG_GTE(CMD, 1))
        print_child_argv("protected args:", args + i + 1);

    // Each argument ends with a NUL; an empty one travels as "."; a lone NUL ends the list.
    // With --iconv each argument travels in the transfer character set.
    xbuf conv{nullptr, 0, 0, 0};
    // Starts at the replaced separator, so the program name is sent as the first string.
    for (; args[i]; i++) {
        if (!*args[i])
            write_buf(fd, ".", 2);
        else if (ic_send != NO_ICONV) {
            size_t len = strlen(args[i]);
            xbuf in{args[i], 0, len, len};
            // The buffer is reused and grown across arguments; without this reset each one would
            // be sent with the previous ones in front of it.
            conv.len = 0;
            iconvbufs(ic_send, &in, &conv, ICONV_RESET | ICONV_KEEP_BAD | ICONV_KEEP_PARTIAL | ICONV_GROW_OUT);
            conv.buf[conv.len++] = '\0'; // the converter always leaves this byte free
            write_buf(fd, conv.buf, conv.len);
        } else
            write_buf(fd, args[i], strlen(args[i]) + 1);
    }
    free_xbuf(&conv);
    // The reader stops at an empty string, so this byte must come after all arguments.
    write_byte(fd, 0);
}
