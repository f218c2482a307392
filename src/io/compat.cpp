// Protocol negotiation: the version both peers speak, the compatibility flags,
// the option adjustments the agreed version requires, the file-entry slot
// layout and the checksum seed. The wire encoders themselves live in io.cpp.
#include "io/compat.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/exit.h"
#include "base/iconv.h"
#include "common.h"
#include "io/io.h"
#include "log/log.h"
#include "options/options.h"

int protocol_version = PROTOCOL_VERSION;
int remote_protocol;
int compat_flags;
int inc_recurse;
int use_safe_inc_flist;
int filesfrom_convert;
int checksum_seed;
char *client_info;
int need_messages_from_generator;
int file_extra_cnt;
int uid_ndx, gid_ndx, acls_ndx, unsort_ndx;
int receiver_symlink_times;
void (*protect_partial_dir)(const char *dir, bool perishable);
int sender_symlink_iconv;

void (*batch_flags_check)();

static const char *side_name()
{
    return am_server ? "Server" : "Client";
}


// Lists sent directory by directory are not built yet: until the file list
// sets this, this side never offers them and both peers use one whole list.
int inc_recurse_supported = 0;

void set_allow_inc_recurse()
{
    client_info = shell_cmd ? shell_cmd : (char *)"";
    if (!inc_recurse_supported || !recurse || use_qsort > 0)
        allow_inc_recurse = 0;
    else if (!am_sender && (delete_before > 0 || delete_after > 0 || delay_updates > 0 || prune_empty_dirs > 0))
        allow_inc_recurse = 0;
    else if (am_server && !local_server && !strchr(client_info, 'i'))
        allow_inc_recurse = 0;
}

// A capability string such as "31.1..." names a pre-release of protocol 31;
// speak one version lower than that pre-release to stay compatible with it.
void check_sub_protocol()
{
    const char *ci = client_info;
    if (!ci || !isdigit((uchar)*ci))
        return;
    const char *dot = strchr(ci, '.');
    if (!dot)
        return;
    long sub = strtol(dot + 1, nullptr, 10);
    if (sub == 0)
        return;
    long their = strtol(ci, nullptr, 10);
    if (their > INT_MAX)
        return;
    if (their < protocol_version)
        protocol_version = (int)their - 1;
    else if (their == protocol_version)
        protocol_version--;
}

[[noreturn]] static void needs_protocol_29(const char *fmt, const char *opt)
{
    if (opt)
        rprintf(OUT_ERROR, fmt, opt, protocol_version);
    else
        rprintf(OUT_ERROR, fmt, protocol_version);
    exit_cleanup(RERR_PROTOCOL);
}

void setup_protocol(int f_out, int f_in)
{
    // Extra slots of a file entry: the sender keeps a pointer (two slots),
    // the receiver a depth; then uid, gid and ACL index when preserved.
    file_extra_cnt += am_sender ? 2 : 1;

    if (am_server)
        set_allow_inc_recurse();

    if (remote_protocol == 0) {
        if (am_server && !local_server)
            check_sub_protocol();
        if (!read_batch)
            write_int(f_out, protocol_version);
        remote_protocol = read_int(f_in);
        if (protocol_version > remote_protocol)
            protocol_version = remote_protocol;
    }
    if (read_batch && remote_protocol > protocol_version) {
        rprintf(OUT_ERROR, "The protocol version in the batch file is too new (%d > %d).\n", remote_protocol,
                protocol_version);
        exit_cleanup(RERR_PROTOCOL);
    }

    if (DEBUG_GTE(PROTO, 1))
        rprintf(OUT_INFO, "(%s) Protocol versions: remote=%d, negotiated=%d\n", side_name(), remote_protocol,
                protocol_version);

    if (remote_protocol < MIN_PROTOCOL_VERSION || remote_protocol > MAX_PROTOCOL_VERSION) {
        rprintf(OUT_ERROR, "protocol version mismatch -- is your shell clean?\n");
        rprintf(OUT_ERROR, "(see the tovel man page for an explanation)\n");
        exit_cleanup(RERR_PROTOCOL);
    }
    if (remote_protocol < OLD_PROTOCOL_VERSION)
        rprintf(OUT_INFO, "%s is very old version of tovel, upgrade recommended.\n", am_server ? "Client" : "Server");
    if (protocol_version < MIN_PROTOCOL_VERSION) {
        rprintf(OUT_ERROR, "--protocol must be at least %d on the %s.\n", MIN_PROTOCOL_VERSION, side_name());
        exit_cleanup(RERR_PROTOCOL);
    }
    if (protocol_version > PROTOCOL_VERSION) {
        rprintf(OUT_ERROR, "--protocol must be no more than %d on the %s.\n", PROTOCOL_VERSION, side_name());
        exit_cleanup(RERR_PROTOCOL);
    }

    if (read_batch && batch_flags_check)
        batch_flags_check();

    // After the batch check, which may switch owners, groups or ACLs on.
    if (preserve_uid)
        uid_ndx = ++file_extra_cnt;
    if (preserve_gid)
        gid_ndx = ++file_extra_cnt;
    if (preserve_acls && !am_sender)
        acls_ndx = ++file_extra_cnt;

    if (preallocate_files && !am_sender) {
        rprintf(OUT_ERROR, "preallocation is not supported on this %s\n", side_name());
        exit_cleanup(RERR_SYNTAX);
    }

    if (protocol_version < 30) {
        if (append_mode == 1)
            append_mode = 2;
        if (preserve_acls && !local_server) {
            rprintf(OUT_ERROR, "--acls requires protocol 30 or higher (negotiated %d).\n", protocol_version);
            exit_cleanup(RERR_PROTOCOL);
        }
    }

    if (delete_mode && !(delete_before || delete_during || delete_after)) {
        if (protocol_version < 30)
            delete_before = 1;
        else
            delete_during = 1;
    }

    if (protocol_version < 29) {
        if (fuzzy_basis)
            needs_protocol_29("--fuzzy requires protocol 29 or higher (negotiated %d).\n", nullptr);
        if (basis_dir_cnt && inplace)
            needs_protocol_29("%s with --inplace requires protocol 29 or higher (negotiated %d).\n", dest_option);
        if (basis_dir_cnt > 1)
            needs_protocol_29("Using more than one %s option requires protocol 29 or higher (negotiated %d).\n",
                              dest_option);
        if (prune_empty_dirs)
            needs_protocol_29("--prune-empty-dirs requires protocol 29 or higher (negotiated %d).\n", nullptr);
    }

    if (protocol_version >= 30) {
        const char *ci = client_info ? client_info : "";
        if (am_server) {
            compat_flags = allow_inc_recurse ? COMPAT_INC_RECURSE : 0;
            compat_flags |= COMPAT_SYMLINK_ICONV;
            if (local_server || strchr(ci, 'f'))
                compat_flags |= COMPAT_SAFE_FLIST;
            write_byte(f_out, (uchar)compat_flags);
        } else {
            compat_flags = read_byte(f_in);
        }
        inc_recurse = compat_flags & COMPAT_INC_RECURSE ? 1 : 0;
        if (am_sender)
            receiver_symlink_times = am_server ? strchr(ci, 'L') != nullptr : (compat_flags & COMPAT_SYMLINK_TIMES) != 0;
        if (iconv_opt)
            sender_symlink_iconv = am_server ? local_server || strchr(ci, 's') != nullptr
                                             : (compat_flags & COMPAT_SYMLINK_ICONV) != 0;
        else
            sender_symlink_iconv = 0;
        if (inc_recurse && !allow_inc_recurse) {
            rprintf(OUT_ERROR, "Incompatible options specified for inc-recursive %s.\n",
                    read_batch ? "batch file" : "connection");
            exit_cleanup(RERR_SYNTAX);
        }
        use_safe_inc_flist = (compat_flags & COMPAT_SAFE_FLIST) || protocol_version >= 31;
        need_messages_from_generator = 1;
    }

    if (need_unsorted_flist && (!am_sender || inc_recurse))
        unsort_ndx = ++file_extra_cnt;

    // A relative partial directory must not be seen by the other side's
    // deletion or transfer: exclude it by name.
    if (partial_dir && *partial_dir && *partial_dir != '/' && (!am_server || local_server)) {
        protect_partial_dir(partial_dir, !am_sender || protocol_version >= 30);
    }

    if (protect_args > 0 && files_from) {
        if (am_sender)
            filesfrom_convert = filesfrom_host && ic_send != NO_ICONV;
        else
            filesfrom_convert = !filesfrom_host && ic_recv != NO_ICONV;
    }

    if (am_server) {
        if (!checksum_seed)
            checksum_seed = checksum_seed_opt ? checksum_seed_opt : (int)time(nullptr);
        write_int(f_out, checksum_seed);
    } else {
        checksum_seed = read_int(f_in);
    }
}
