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
#include "base/settings.h"

// Null until set_allow_inc_recurse runs, which setup_protocol calls for itself only on a server;
// readers therefore check for null first. On a server it holds the client's capability string,
// whose letters are tested with strchr.
char *client_info;
// Counts the slots reserved so far. Each index below is the count just after its own slot was
// added, so 0 means the slot was not reserved. Starting from 0, a receiver that keeps owner and
// group counts 1 for the depth, then gets uid_ndx 2 and gid_ndx 3.
int file_extra_cnt;
int uid_ndx, gid_ndx, acls_ndx, unsort_ndx;
// Called without a null check, so it must be installed before setup_protocol runs with a relative
// partial directory.
void (*protect_partial_dir)(const char *dir, bool perishable);

void (*batch_flags_check)();

static const char *side_name()
{
    return session.am_server ? "Server" : "Client";
}


// Lists sent directory by directory are not built yet: until the file list
// sets this, this side never offers them and both peers use one whole list.
int inc_recurse_supported = 1;

// Only ever clears opts.allow_inc_recurse: a value that is already 0 stays 0, and when no
// condition matches the caller's setting stands. It must run before the server builds its
// compatibility flags from that setting.
void set_allow_inc_recurse()
{
    client_info = opts.shell_cmd ? opts.shell_cmd : (char *)"";
    // A batch being read brings its own recursion setting (checked once
    // its flags are read).
    if (!inc_recurse_supported || (!opts.recurse && !opts.read_batch) || opts.use_qsort > 0)
        opts.allow_inc_recurse = 0;
    else if (!session.am_sender && (opts.delete_before > 0 || opts.delete_after > 0 || opts.delay_updates > 0 || opts.prune_empty_dirs > 0))
        opts.allow_inc_recurse = 0;
    else if (session.am_server && !session.local_server && !strchr(client_info, 'i'))
        opts.allow_inc_recurse = 0;
}

// A capability string such as "31.1..." names a pre-release of protocol 31;
// speak one version lower than that pre-release to stay compatible with it.
void check_sub_protocol()
{
    // With our version at 31, "31.1" gives 30 and "30.2" gives 29, while "31", "31.0" and "32.1"
    // change nothing.
    const char *ci = client_info;
    if (!ci || !isdigit((uchar)*ci))
        return;
    const char *dot = strchr(ci, '.');
    if (!dot)
        return;
    // strtol yields 0 when no digits follow the dot, so such a string counts as a finished
    // release.
    long sub = strtol(dot + 1, nullptr, 10);
    if (sub == 0)
        return;
    // Kept as a long until the range check has passed, because the cast to int below could
    // otherwise change the value.
    long their = strtol(ci, nullptr, 10);
    if (their > INT_MAX)
        return;
    if (their < session.protocol_version)
        session.protocol_version = (int)their - 1;
    else if (their == session.protocol_version)
        session.protocol_version--;
}

// The format must match `opt`: a %s and then a %d when it is given, a single %d when it is null.
[[noreturn]] static void needs_protocol_29(const char *fmt, const char *opt)
{
    if (opt)
        rprintf(OUT_ERROR, fmt, opt, session.protocol_version);
    else
        rprintf(OUT_ERROR, fmt, session.protocol_version);
    exit_cleanup(RERR_PROTOCOL);
}

// The order of reads and writes is part of the protocol: the version as an int, one flags byte
// from protocol 30 on, then the seed as an int. Moving or skipping one on a single side leaves the
// peers reading each other's bytes out of step. The option checks in between rely on the version
// already being agreed.
void setup_protocol(int f_out, int f_in)
{
    // Extra slots of a file entry: the sender keeps a pointer (two slots),
    // the receiver a depth; then uid, gid and ACL index when preserved.
    file_extra_cnt += session.am_sender ? 2 : 1;

    // Comes before check_sub_protocol, which reads the client_info set here.
    if (session.am_server)
        set_allow_inc_recurse();

    // A nonzero remote version was settled earlier, so nothing is exchanged here. Otherwise both
    // sides write before they read, and neither waits for the other to start.
    if (session.remote_protocol == 0) {
        if (session.am_server && !session.local_server)
            check_sub_protocol();
        if (!opts.read_batch)
            write_int(f_out, session.protocol_version);
        session.remote_protocol = read_int(f_in);
        // Both peers end at the lower of the two versions: 31 here and 30 there gives 30 on each
        // side.
        if (session.protocol_version > session.remote_protocol)
            session.protocol_version = session.remote_protocol;
    }
    // A recorded stream cannot be negotiated down: a batch of version 32 read at version 31 ends
    // here, while one of version 30 has just lowered ours to 30.
    if (opts.read_batch && session.remote_protocol > session.protocol_version) {
        rprintf(OUT_ERROR, "The protocol version in the batch file is too new (%d > %d).\n", session.remote_protocol,
                session.protocol_version);
        exit_cleanup(RERR_PROTOCOL);
    }

    if (DEBUG_GTE(PROTO, 1))
        rprintf(OUT_INFO, "(%s) Protocol versions: remote=%d, negotiated=%d\n", side_name(), session.remote_protocol,
                session.protocol_version);

    // Stray text from a login shell lands here: "Welc" read as a little-endian int is 1668048215,
    // far outside 20 to 40.
    if (session.remote_protocol < MIN_PROTOCOL_VERSION || session.remote_protocol > MAX_PROTOCOL_VERSION) {
        rprintf(OUT_ERROR, "protocol version mismatch -- is your shell clean?\n");
        rprintf(OUT_ERROR, "(see the tovel man page for an explanation)\n");
        exit_cleanup(RERR_PROTOCOL);
    }
    if (session.remote_protocol < OLD_PROTOCOL_VERSION)
        rprintf(OUT_INFO, "%s is very old version of tovel, upgrade recommended.\n", session.am_server ? "Client" : "Server");
    // The remote version may be fine while ours is too low, for example 19 after
    // check_sub_protocol has seen "20.1".
    if (session.protocol_version < MIN_PROTOCOL_VERSION) {
        rprintf(OUT_ERROR, "--protocol must be at least %d on the %s.\n", MIN_PROTOCOL_VERSION, side_name());
        exit_cleanup(RERR_PROTOCOL);
    }
    if (session.protocol_version > PROTOCOL_VERSION) {
        rprintf(OUT_ERROR, "--protocol must be no more than %d on the %s.\n", PROTOCOL_VERSION, side_name());
        exit_cleanup(RERR_PROTOCOL);
    }

    if (opts.read_batch && batch_flags_check)
        batch_flags_check();
    // set_allow_inc_recurse lets a batch through without recursion because its flags were still
    // unread; now they are known.
    if (opts.read_batch && !opts.recurse)
        opts.allow_inc_recurse = 0;

    // After the batch check, which may switch owners, groups or ACLs on.
    if (opts.preserve_uid)
        uid_ndx = ++file_extra_cnt;
    if (opts.preserve_gid)
        gid_ndx = ++file_extra_cnt;
    if (opts.preserve_acls && !session.am_sender)
        acls_ndx = ++file_extra_cnt;

    if (opts.preallocate_files && !session.am_sender) {
        rprintf(OUT_ERROR, "preallocation is not supported on this %s\n", side_name());
        exit_cleanup(RERR_SYNTAX);
    }

    if (session.protocol_version < 30) {
        if (opts.append_mode == 1)
            opts.append_mode = 2;
        if (opts.preserve_acls && !session.local_server) {
            rprintf(OUT_ERROR, "--acls requires protocol 30 or higher (negotiated %d).\n", session.protocol_version);
            exit_cleanup(RERR_PROTOCOL);
        }
    }

    // The default depends on the negotiated version, so it cannot be chosen earlier. The
    // delete_before set here comes too late for set_allow_inc_recurse, but below protocol 30 no
    // flags byte is exchanged to turn incremental recursion on.
    if (opts.delete_mode && !(opts.delete_before || opts.delete_during || opts.delete_after)) {
        if (session.protocol_version < 30)
            opts.delete_before = 1;
        else
            opts.delete_during = 1;
    }

    if (session.protocol_version < 29) {
        if (opts.fuzzy_basis)
            needs_protocol_29("--fuzzy requires protocol 29 or higher (negotiated %d).\n", nullptr);
        if (opts.basis_dir_cnt && opts.inplace)
            needs_protocol_29("%s with --inplace requires protocol 29 or higher (negotiated %d).\n", opts.dest_option);
        if (opts.basis_dir_cnt > 1)
            needs_protocol_29("Using more than one %s option requires protocol 29 or higher (negotiated %d).\n",
                              opts.dest_option);
        if (opts.prune_empty_dirs)
            needs_protocol_29("--prune-empty-dirs requires protocol 29 or higher (negotiated %d).\n", nullptr);
    }

    // The receiving side knows its own ability; a sender gets its value from the peer further
    // down.
    if (!session.am_sender)
        session.receiver_symlink_times = CAN_SET_SYMLINK_TIMES;
    if (session.protocol_version >= 30) {
        const char *ci = client_info ? client_info : "";
        // Abilities travel two ways: the server announces its own in the flags byte, while the
        // client's arrive as letters in client_info. A local server skips the letter test for some
        // of them.
        if (session.am_server) {
            session.compat_flags = opts.allow_inc_recurse ? COMPAT_INC_RECURSE : 0;
            if (CAN_SET_SYMLINK_TIMES)
                session.compat_flags |= COMPAT_SYMLINK_TIMES;
            session.compat_flags |= COMPAT_SYMLINK_ICONV;
            if (session.local_server || strchr(ci, 'f'))
                session.compat_flags |= COMPAT_SAFE_FLIST;
            write_byte(f_out, (uchar)session.compat_flags);
        } else {
            session.compat_flags = read_byte(f_in);
        }
        // Both sides take this from the same byte, so they agree on how the file list is sent.
        session.inc_recurse = session.compat_flags & COMPAT_INC_RECURSE ? 1 : 0;
        // The sender learns from the peer whether symlink times are set.
        if (session.am_sender)
            session.receiver_symlink_times = session.am_server ? strchr(ci, 'L') != nullptr : (session.compat_flags & COMPAT_SYMLINK_TIMES) != 0;
        if (opts.iconv_opt)
            session.sender_symlink_iconv = session.am_server ? session.local_server || strchr(ci, 's') != nullptr
                                             : (session.compat_flags & COMPAT_SYMLINK_ICONV) != 0;
        else
            session.sender_symlink_iconv = 0;
        // A server cannot fail this, since it set the bit from its own allow_inc_recurse. It stops
        // a client whose options rule out what the server or the batch chose.
        if (session.inc_recurse && !opts.allow_inc_recurse) {
            rprintf(OUT_ERROR, "Incompatible options specified for inc-recursive %s.\n",
                    opts.read_batch ? "batch file" : "connection");
            exit_cleanup(RERR_SYNTAX);
        }
        session.use_safe_inc_flist = (session.compat_flags & COMPAT_SAFE_FLIST) || session.protocol_version >= 31;
        session.need_messages_from_generator = 1;
    }

    // Must wait until inc_recurse is known, as a sender needs this slot only then. Being last, it
    // leaves the earlier indexes unchanged.
    if (opts.need_unsorted_flist && (!session.am_sender || session.inc_recurse))
        unsort_ndx = ++file_extra_cnt;

    // A relative partial directory must not be seen by the other side's
    // deletion or transfer: exclude it by name.
    if (opts.partial_dir && *opts.partial_dir && *opts.partial_dir != '/' && (!session.am_server || session.local_server)) {
        // The second argument is false only for a sender below protocol 30.
        protect_partial_dir(opts.partial_dir, !session.am_sender || session.protocol_version >= 30);
    }

    if (opts.protect_args > 0 && opts.files_from) {
        if (session.am_sender)
            session.filesfrom_convert = opts.filesfrom_host && ic_send != NO_ICONV;
        else
            session.filesfrom_convert = !opts.filesfrom_host && ic_recv != NO_ICONV;
    }

    if (session.am_server) {
        // Zero stands for "not chosen", so a seed option of 0 also falls through to the clock. The
        // client takes whatever the server sends, which gives both sides the same seed.
        if (!session.checksum_seed)
            session.checksum_seed = opts.checksum_seed_opt ? opts.checksum_seed_opt : (int)time(nullptr);
        write_int(f_out, session.checksum_seed);
    } else {
        session.checksum_seed = read_int(f_in);
    }
}
