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

constexpr int MAX_SERVER_ARGS = 140;
constexpr size_t ARGSTR_LEN = 64;
constexpr const char DEFAULT_PARTIAL_DIR[] = ".~tmp~";

static char *arg_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static char *arg_printf(const char *fmt, ...)
{
    char *s;
    va_list ap;
    va_start(ap, fmt);
    int len = vasprintf(&s, fmt, ap);
    va_end(ap);
    if (len < 0)
        out_of_memory("server_options");
    return s;
}

// The combined single-letter argument, built in a fixed buffer.
struct letter_arg {
    char buf[ARGSTR_LEN];
    size_t len = 1;

    letter_arg() { buf[0] = '-'; }
    void add(char c)
    {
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

void server_options(char **args, int *argc_p)
{
    static letter_arg letters;
    int ac = *argc_p;

    args[ac++] = (char *)"--server";
    if (daemon_over_rsh > 0) {
        args[ac++] = (char *)"--daemon";
        *argc_p = ac;
        return;
    }
    if (!am_sender)
        args[ac++] = (char *)"--sender";

    letters = letter_arg();
    letter_arg &l = letters;
    l.add_if(protect_args > 0, 's');
    for (int i = 0; i < verbose; i++)
        l.add('v');
    l.add_if(make_backups, 'b');
    l.add_if(update_only, 'u');
    l.add_if(dry_run, 'n');
    l.add_if(preserve_links, 'l');
    l.add_if((xfer_dirs > 1 && xfer_dirs < 4)
                 || (xfer_dirs && !recurse && (list_only || (delete_mode && am_sender))),
             'd');
    if (am_sender) {
        l.add_if(keep_dirlinks, 'K');
        l.add_if(prune_empty_dirs, 'm');
        l.add_if(omit_dir_times, 'O');
        l.add_if(omit_link_times, 'J');
        if (fuzzy_basis) {
            l.add('y');
            l.add_if(fuzzy_basis > 1, 'y');
        }
    } else {
        l.add_if(copy_links, 'L');
        l.add_if(copy_dirlinks, 'k');
    }
    l.add_if(whole_file > 0, 'W');
    if (preserve_hard_links) {
        l.add('H');
        l.add_if(preserve_hard_links > 1, 'H');
    }
    l.add_if(preserve_uid, 'o');
    l.add_if(preserve_gid, 'g');
    l.add_if(preserve_devices, 'D');
    l.add_if(preserve_times, 't');
    if (preserve_perms)
        l.add('p');
    else
        l.add_if(preserve_executability && am_sender, 'E');
    l.add_if(preserve_acls, 'A');
    l.add_if(recurse, 'r');
    l.add_if(always_checksum, 'c');
    l.add_if(cvs_exclude, 'C');
    l.add_if(ignore_times, 'I');
    l.add_if(relative_paths, 'R');
    if (one_file_system) {
        l.add('x');
        l.add_if(one_file_system > 1, 'x');
    }
    l.add_if(sparse_files, 'S');
    l.add_if(do_compression, 'z');
    if (protocol_version >= 30) {
        // The server reads this -e value as the client's capability string.
        set_allow_inc_recurse();
        l.add('e');
        l.add('.');
        l.add_if(allow_inc_recurse, 'i');
        l.add('s');
    }
    if (l.len > 1)
        args[ac++] = l.buf;

    if (iconv_opt) {
        const char *comma = strchr(iconv_opt, ',');
        args[ac++] = arg_printf("--iconv=%s", comma ? comma + 1 : iconv_opt);
    }

    // What follows the null travels on the stream (send_protected_args).
    if (protect_args > 0 && !local_server)
        args[ac++] = nullptr;

    if (list_only > 1)
        args[ac++] = (char *)"--list-only";
    if (xfer_dirs && !recurse && delete_mode && am_sender)
        args[ac++] = (char *)"--no-r";

    if (do_compression && def_compress_level != -1)
        args[ac++] = arg_printf("--compress-level=%d", def_compress_level);

    if (preserve_devices && !preserve_specials)
        args[ac++] = (char *)"--no-specials";
    else if (preserve_specials && !preserve_devices)
        args[ac++] = (char *)"--specials";

    if (am_sender && stdout_format) {
        if (stdout_format_has_i > 1)
            args[ac++] = (char *)"--log-format=%i%I";
        else if (stdout_format_has_i)
            args[ac++] = (char *)"--log-format=%i";
        else if (stdout_format_has_o_or_i)
            args[ac++] = (char *)"--log-format=%o";
        else if (!verbose)
            args[ac++] = (char *)"--log-format=X";
    }

    if (block_size)
        args[ac++] = arg_printf("-B%lu", (unsigned long)block_size);
    if (io_timeout)
        args[ac++] = arg_printf("--timeout=%d", io_timeout);
    if (bwlimit)
        args[ac++] = arg_printf("--bwlimit=%d", bwlimit);

    if (backup_dir) {
        args[ac++] = (char *)"--backup-dir";
        args[ac++] = backup_dir;
    }
    if (backup_suffix && (backup_dir ? *backup_suffix != '\0' : strcmp(backup_suffix, "~") != 0))
        args[ac++] = arg_printf("--suffix=%s", backup_suffix);

    if (am_sender) {
        if (max_delete > 0)
            args[ac++] = arg_printf("--max-delete=%d", max_delete);
        else if (max_delete == 0)
            args[ac++] = (char *)"--max-delete=-1";
        if (min_size_arg) {
            args[ac++] = (char *)"--min-size";
            args[ac++] = min_size_arg;
        }
        if (max_size_arg) {
            args[ac++] = (char *)"--max-size";
            args[ac++] = max_size_arg;
        }
        if (delete_before)
            args[ac++] = (char *)"--delete-before";
        else if (delete_during == 2)
            args[ac++] = (char *)"--delete-delay";
        else if (delete_during)
            args[ac++] = (char *)"--delete-during";
        else if (delete_after)
            args[ac++] = (char *)"--delete-after";
        else if (delete_mode && !delete_excluded)
            args[ac++] = (char *)"--delete";
        if (delete_excluded)
            args[ac++] = (char *)"--delete-excluded";
        if (force_delete)
            args[ac++] = (char *)"--force";
        if (am_root > 1)
            args[ac++] = (char *)"--super";
        if (size_only)
            args[ac++] = (char *)"--size-only";
        if (do_stats)
            args[ac++] = (char *)"--stats";
    } else if (skip_compress)
        args[ac++] = arg_printf("--skip-compress=%s", skip_compress);
    // Either way the server must know: it is sent -n, yet has to exchange
    // signatures and file data for the batch to hold a real transfer.
    if (write_batch < 0)
        args[ac++] = (char *)"--only-write-batch=X";

    if (missing_args == 2)
        args[ac++] = (char *)"--delete-missing-args";
    else if (missing_args == 1 && !am_sender)
        args[ac++] = (char *)"--ignore-missing-args";

    if (modify_window_set)
        args[ac++] = arg_printf("--modify-window=%d", modify_window);
    if (checksum_seed_opt)
        args[ac++] = arg_printf("--checksum-seed=%d", checksum_seed_opt);

    if (am_sender) {
        if (partial_dir) {
            // The server derives the built-in directory from --delay-updates itself.
            if (!delay_updates || strcmp(partial_dir, DEFAULT_PARTIAL_DIR) != 0) {
                args[ac++] = (char *)"--partial-dir";
                args[ac++] = partial_dir;
            }
            if (delay_updates)
                args[ac++] = (char *)"--delay-updates";
        } else if (keep_partial)
            args[ac++] = (char *)"--partial";
    }

    if (ignore_errors)
        args[ac++] = (char *)"--ignore-errors";
    if (copy_unsafe_links)
        args[ac++] = (char *)"--copy-unsafe-links";
    if (safe_symlinks)
        args[ac++] = (char *)"--safe-links";
    if (numeric_ids)
        args[ac++] = (char *)"--numeric-ids";
    if (use_qsort)
        args[ac++] = (char *)"--qsort";

    if (am_sender) {
        if (usermap)
            args[ac++] = arg_printf("--usermap=%s", usermap);
        if (groupmap)
            args[ac++] = arg_printf("--groupmap=%s", groupmap);
        if (ignore_existing)
            args[ac++] = (char *)"--ignore-existing";
        if (ignore_non_existing)
            args[ac++] = (char *)"--existing";
        if (tmpdir) {
            args[ac++] = (char *)"--temp-dir";
            args[ac++] = tmpdir;
        }
        for (int i = 0; i < basis_dir_cnt; i++) {
            args[ac++] = (char *)dest_option;
            args[ac++] = basis_dir[i];
        }
    }

    const int where = W_SRV | (am_sender ? W_REC : W_SND);
    if (char *opt = make_output_option(info_words, info_levels, where))
        args[ac++] = opt;
    if (char *opt = make_output_option(debug_words, debug_levels, where))
        args[ac++] = opt;

    if (append_mode) {
        if (append_mode > 1)
            args[ac++] = (char *)"--append";
        args[ac++] = (char *)"--append";
    } else if (inplace)
        args[ac++] = (char *)"--inplace";

    if (files_from && (!am_sender || filesfrom_host)) {
        if (filesfrom_host) {
            args[ac++] = (char *)"--files-from";
            args[ac++] = files_from;
            if (eol_nulls)
                args[ac++] = (char *)"--from0";
        } else {
            args[ac++] = (char *)"--files-from=-";
            args[ac++] = (char *)"--from0";
        }
        if (!relative_paths)
            args[ac++] = (char *)"--no-relative";
    }
    if (relative_paths && !implied_dirs && (!am_sender || protocol_version >= 30))
        args[ac++] = (char *)"--no-implied-dirs";

    if (remove_source_files == 1)
        args[ac++] = (char *)"--remove-source-files";
    else if (remove_source_files)
        args[ac++] = (char *)"--remove-sent-files";

    if (preallocate_files && am_sender)
        args[ac++] = (char *)"--preallocate";

    if (ac > MAX_SERVER_ARGS) {
        rprintf(OUT_ERROR, "argc overflow in server_options().\n");
        exit_cleanup(RERR_MALLOC);
    }
    if (remote_option_cnt > 1) {
        // Entry 0 of remote_options is a placeholder.
        if (ac + remote_option_cnt - 1 > MAX_SERVER_ARGS) {
            rprintf(OUT_ERROR, "too many remote options specified.\n");
            exit_cleanup(RERR_SYNTAX);
        }
        for (int j = 1; j < remote_option_cnt; j++)
            args[ac++] = remote_options[j];
    }

    *argc_p = ac;
}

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
    for (; args[i]; i++) {
        if (!*args[i])
            write_buf(fd, ".", 2);
        else if (ic_send != NO_ICONV) {
            size_t len = strlen(args[i]);
            xbuf in{args[i], 0, len, len};
            conv.len = 0;
            iconvbufs(ic_send, &in, &conv, ICONV_RESET | ICONV_KEEP_BAD | ICONV_KEEP_PARTIAL | ICONV_GROW_OUT);
            conv.buf[conv.len++] = '\0'; // the converter always leaves this byte free
            write_buf(fd, conv.buf, conv.len);
        } else
            write_buf(fd, args[i], strlen(args[i]) + 1);
    }
    free_xbuf(&conv);
    write_byte(fd, 0);
}
