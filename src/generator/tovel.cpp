// Attributes and finishing on the updating side, item flags, the reading
// of index-and-attributes requests. The loops that use them live in
// generator.cpp, delta/sender.cpp and delta/receiver.cpp.
#include "generator/tovel.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/exit.h"
#include "base/role.h"
#include "flist/flist.h"
#include "generator/backup.h"
#include "generator/chmod.h"
#include "generator/delete.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "log/logfmt.h"
#include "base/settings.h"
#include "util/acls.h"
#include "util/syscall.h"
#include "util/util.h"

// preserve_times bits: 1 files, 2 directories, 4 symlinks.
constexpr int TIMES_DIRS = 2;
constexpr int TIMES_LINKS = 4;

// itemize() adds these flags to a local change whose entry carries ENTRY_TIME_FAILED, in place of
// comparing times.
int symlink_timeset_failed_flags = IF_MTIME | IF_TIME_FAILED;

// Directories and symlinks need their own bit, while other types follow from preserve_times being
// positive: with 3, files and directories keep their times and symlinks do not.
static bool times_kept_for(mode_t mode)
{
    if (opts.preserve_times <= 0)
        return false;
    if (S_ISDIR(mode))
        return (opts.preserve_times & TIMES_DIRS) != 0;
    if (S_ISLNK(mode))
        return (opts.preserve_times & TIMES_LINKS) != 0;
    return true;
}

// Works in a fixed order: times, ownership, ACL, then mode, comparing each with `sxp` (or a fresh
// stat when it is null). Returns 1 when something was updated. A failed step ends the call with
// what was updated so far, so the later steps are skipped; a failed stat gives 0, and a dry run
// without `sxp` gives 1.
int set_file_attrs(const char *fname, file_struct *file, stat_x *sxp, const char *basis_name,
                   int flags)
{
    (void)basis_name;  // would matter only for extended attributes
    int updated = 0;
    stat_x sx2;
    // Cleared before the guard exists, since the guard hands them to free_acl() even when the stat
    // below fails.
    sx2.acc_acl = sx2.def_acl = nullptr;
    // ACLs read into a stat made here are freed on every return.
    struct sx2_guard {
        stat_x *sx;
        ~sx2_guard() { free_acl(sx); }
    } guard{&sx2};
    int inherit;
    mode_t new_mode = file->mode;

    if (!sxp) {
        if (opts.dry_run)
            return 1;
        if (link_stat(fname, &sx2.st, 0) < 0) {
            rsyserr(OUT_XFER_ERROR, errno, "stat %s failed", full_fname(fname));
            return 0;
        }
        sxp = &sx2;
        inherit = !opts.preserve_perms;
    } else
        inherit = !opts.preserve_perms && (file->flags & ENTRY_DIR_CREATED);

    // A directory can take its set-group-ID bit from its parent. Keeping the bit here stops the
    // mode step below from stripping it: 02755 on disk with 0755 in the list gives 02755.
    if (inherit && S_ISDIR(new_mode) && (sxp->st.st_mode & S_ISGID))
        new_mode |= S_ISGID;
    // A daemon module's "incoming chmod" rules.
    if (daemon_chmod_modes && !S_ISLNK(new_mode))
        new_mode = tweak_mode(new_mode, daemon_chmod_modes);
    if (opts.preserve_acls && !S_ISLNK(file->mode) && !sxp->acc_acl)
        get_acl(fname, sxp);

    if (!(flags & ATTRS_NO_MTIME) && times_kept_for(sxp->st.st_mode)
        && cmp_time(sxp->st.st_mtime, file->modtime) != 0) {
        int ret = set_modtime(fname, file->modtime, (file->flags & ENTRY_MTIME_NSEC ? f_mod_nsec(file) : 0), sxp->st.st_mode);
        if (ret < 0) {
            rsyserr(OUT_XFER_ERROR, errno, "failed to set times on %s", full_fname(fname));
            return updated;
        }
        // A positive result is neither an error nor an update: the entry is marked so that
        // itemize() reports the time as not set.
        if (ret == 0)
            updated = 1;
        else
            file->flags |= ENTRY_TIME_FAILED;
    }

    // An owner change needs `am_root` to be non-zero, but a group change does not, as an ordinary
    // user may switch a file between their own groups.
    int change_uid = session.am_root && uid_ndx && sxp->st.st_uid != (uid_t)f_owner(file);
    int change_gid = gid_ndx && !(file->flags & ENTRY_SKIP_GROUP)
                     && sxp->st.st_gid != (gid_t)f_group(file);
    if (change_uid || change_gid) {
        if (DEBUG_GTE(OWN, 1)) {
            if (change_uid)
                rprintf(OUT_INFO, "set uid of %s from %u to %u\n", fname,
                        (unsigned)sxp->st.st_uid, (unsigned)f_owner(file));
            if (change_gid)
                rprintf(OUT_INFO, "set gid of %s from %u to %u\n", fname,
                        (unsigned)sxp->st.st_gid, (unsigned)f_group(file));
        }
        if (session.am_root >= 0) {
            // lchown takes both ids at once, so the one that should stay is filled from the stat:
            // 1000:100 with only group 200 wanted becomes 1000:200.
            uid_t uid = change_uid ? (uid_t)f_owner(file) : sxp->st.st_uid;
            gid_t gid = change_gid ? (gid_t)f_group(file) : sxp->st.st_gid;
            if (do_lchown(fname, uid, gid) != 0) {
                rsyserr(OUT_XFER_ERROR, errno, "%s %s failed", change_uid ? "chown" : "chgrp",
                        full_fname(fname));
                // Leaving here also skips the mode step, so a set-id mode is not applied to an
                // item whose ownership could not be changed.
                return updated;
            }
            // chown reads an id of -1 as "leave unchanged", so the call succeeds without setting
            // it and the mismatch has to be reported separately.
            if (uid == (uid_t)-1 && sxp->st.st_uid != (uid_t)-1)
                rprintf(OUT_XFER_ERROR, "uid 4294967295 (-1) is impossible to set on %s\n",
                        full_fname(fname));
            if (gid == (gid_t)-1 && sxp->st.st_gid != (gid_t)-1)
                rprintf(OUT_XFER_ERROR, "gid 4294967295 (-1) is impossible to set on %s\n",
                        full_fname(fname));
            // A change of owner may have cleared the set-id bits.
            if (sxp->st.st_mode & (S_ISUID | S_ISGID))
                link_stat(fname, &sxp->st, opts.keep_dirlinks && S_ISDIR(sxp->st.st_mode));
        }
        updated = 1;
    }

    // Setting the ACL may also set the permission bits it carries.
    if (opts.preserve_acls && !S_ISLNK(file->mode) && set_acl(fname, file, sxp, new_mode) > 0)
        updated = 1;

    // This must follow the ownership step: if lchown reduced 04755 to 0755, the refreshed stat
    // differs from the wanted mode here and the bit is put back.
    if (!S_ISLNK(sxp->st.st_mode) && (sxp->st.st_mode & 07777) != (new_mode & 07777)) {
        int ret = session.am_root < 0 ? 0 : do_chmod(fname, new_mode);
        if (ret < 0) {
            rsyserr(OUT_XFER_ERROR, errno, "failed to set permissions on %s", full_fname(fname));
            return updated;
        }
        if (ret == 0)
            updated = 1;
    }

    if ((flags & ATTRS_REPORT) && INFO_GTE(NAME, 2)) {
        if (updated)
            rprintf(OUT_CLIENT_INFO, "%s\n", fname);
        else
            rprintf(OUT_CLIENT_INFO, "%s is uptodate\n", fname);
    }
    return updated;
}

// The type bits come from the list. A new item gets the list's permissions limited by
// `default_perms`, without set-id or sticky bits: 04775 with 0755 gives 0755. An existing item
// keeps its own permissions.
mode_t dest_mode(mode_t list_mode, mode_t existing_mode, int default_perms, int exists)
{
    if (!exists)
        return (list_mode & ~(mode_t)07777) | (list_mode & default_perms & 0777);

    mode_t new_mode = (list_mode & ~(mode_t)07777) | (existing_mode & 07777);
    // Only the presence of execute permission is carried over. When it must be added, each class
    // that can read gets it: 0640 gains 0110 and becomes 0750. Existing execute bits stay as they
    // are if the list has any.
    if (opts.preserve_executability && S_ISREG(list_mode)) {
        if (!(list_mode & 0111))
            new_mode &= ~(mode_t)0111;
        else if (!(existing_mode & 0111))
            new_mode |= (new_mode & 0444) >> 2;
    }
    return new_mode;
}

// Puts a received file in place: attributes on the temporary file, then the rename. Returns 0 when
// the rename or copy fails. A refused backup still returns 1, with `fname` left untouched.
int finish_transfer(const char *fname, const char *fnametmp, const char *basis_name,
                    const char *partial_name, file_struct *file, int ok_to_set_time,
                    int overwriting_basis)
{
    int attrs_flags = ok_to_set_time ? 0 : ATTRS_NO_MTIME;
    // A relative partial name doubles as the staging place for a copy across file systems. An
    // absolute one may itself lie on another file system, where the last rename could not work.
    const char *temp_copy_name = partial_name && *partial_name != '/' ? partial_name : nullptr;

    // The data is already under its final name, so there is nothing to back up or rename at this
    // point.
    if (opts.inplace) {
        if (DEBUG_GTE(RECV, 1))
            rprintf(OUT_INFO, "finishing %s\n", fname);
        set_file_attrs(fname, file, nullptr, basis_name, attrs_flags);
        return 1;
    }

    if (opts.make_backups > 0 && overwriting_basis) {
        int kept = make_backup(fname, false);
        if (kept == BACKUP_FAILED) {
            // The old file stays; the new data is kept aside rather than lost.
            rprintf(OUT_XFER_ERROR, "not replacing %s without a backup; the new data is in %s\n",
                    full_fname(fname), fnametmp);
            return 1;
        }
        // The old file now lives under its backup name, so a basis that was `fname` has to follow
        // it.
        if (kept == BACKUP_MOVED && basis_name && strcmp(basis_name, fname) == 0)
            basis_name = get_backup_name(fname);
    }

    // The attributes go on before the rename so that the file appears under
    // its name complete, with its final mode and time.
    set_file_attrs(fnametmp, file, nullptr, basis_name, attrs_flags);

    if (DEBUG_GTE(RECV, 1))
        rprintf(OUT_INFO, "renaming %s to %s\n", fnametmp, fname);
    // 0 means renamed, a positive value copied, -2 a failed copy and other negative values a
    // failed rename.
    int ret = robust_rename(fnametmp, fname, temp_copy_name, file->mode);
    if (ret < 0) {
        rsyserr(OUT_XFER_ERROR, errno, "%s %s -> \"%s\"", ret == -2 ? "copy" : "rename",
                full_fname(fnametmp), fname);
        // The new data is saved under the partial name if possible, otherwise deleted. After a
        // failed copy to the staging place that name has just been tried, so the rename is not
        // attempted.
        if (!partial_name || (ret == -2 && temp_copy_name) || do_rename(fnametmp, partial_name) != 0)
            do_unlink(fnametmp);
        return 0;
    }
    if (ret == 0)
        return 1;

    // Copied across file systems: the copy (at the copy target, if any) still
    // needs its attributes and, for a copy target, the final rename.
    const char *item = temp_copy_name ? temp_copy_name : fname;
    set_file_attrs(item, file, nullptr, basis_name, attrs_flags);
    if (temp_copy_name) {
        if (do_rename(temp_copy_name, fname) < 0) {
            rsyserr(OUT_XFER_ERROR, errno, "rename %s -> \"%s\"", full_fname(temp_copy_name), fname);
            return 0;
        }
        // Done after the rename, once the staged file has left the partial directory.
        handle_partial_dir(temp_copy_name, PDIR_DELETE);
    }
    return 1;
}

// Adds to `iflags` what differs between the entry and the item in `sxp`, then sends the record or
// logs it. A negative `statret` means there is no old item: `sxp` is not compared and the entry
// counts as new.
void itemize(const char *fnamecmp, file_struct *file, int32 ndx, int statret, stat_x *sxp,
             int32 iflags, uchar fnamecmp_type, const char *xname)
{
    if (statret >= 0) {
        bool keep_time = times_kept_for(file->mode);

        if (S_ISREG(file->mode) && f_length(file) != sxp->st.st_size)
            iflags |= IF_SIZE;
        // Three cases: a time that could not be set is flagged for local changes, a preserved time
        // is compared, and an unpreserved one counts as changed when the item is transferred or
        // altered. An already linked member, passed with IF_XNAME and an empty name, is exempt
        // from the last case.
        if (file->flags & ENTRY_TIME_FAILED) {
            if (iflags & IF_LOCAL_CHANGE)
                iflags |= symlink_timeset_failed_flags;
        } else if (keep_time) {
            if (cmp_time(file->modtime, sxp->st.st_mtime) != 0)
                iflags |= IF_MTIME;
        } else if ((iflags & (IF_TRANSFER | IF_LOCAL_CHANGE)) && !(iflags & IF_MATCHED)
                   && (!(iflags & IF_XNAME) || *xname))
            iflags |= IF_MTIME;
        if (!S_ISLNK(file->mode)) {
            // Without full permissions, only having or lacking execute permission counts: 0755
            // against 0700 is no difference, 0644 against 0755 is one.
            if (opts.preserve_perms) {
                if ((file->mode & 07777) != (sxp->st.st_mode & 07777))
                    iflags |= IF_PERMS;
            } else if (opts.preserve_executability
                       && ((file->mode & 0111) == 0) != ((sxp->st.st_mode & 0111) == 0))
                iflags |= IF_PERMS;
        }
        if (uid_ndx && session.am_root && (uid_t)f_owner(file) != sxp->st.st_uid)
            iflags |= IF_OWNER;
        if (gid_ndx && !(file->flags & ENTRY_SKIP_GROUP) && (gid_t)f_group(file) != sxp->st.st_gid)
            iflags |= IF_GROUP;
        if (opts.preserve_acls && !S_ISLNK(file->mode)) {
            if (!sxp->acc_acl)
                get_acl(fnamecmp, sxp);
            // Called without a name, set_acl() serves here as a comparison through its result.
            if (set_acl(nullptr, file, sxp, file->mode) > 0)
                iflags |= IF_ACL;
        }
    } else
        iflags |= IF_NEW;

    iflags &= IF_WIRE_MASK;
    // An item with nothing significant to report is dropped here unless verbosity, the output
    // format or a non-empty `xname` asks for it.
    if ((iflags & SIGNIFICANT_ITEM_FLAGS) || INFO_GTE(NAME, 2) || opts.stdout_format_has_i > 1
        || (xname && *xname)) {
        if (opts.read_batch)
            return;
        if (session.protocol_version >= 29) {
            // The field order is part of the protocol: index, 16-bit flags, then the basis type
            // and name, whose presence the reader learns from the flags.
            if (ndx >= 0)
                write_ndx(sock_f_out, ndx);
            write_shortint(sock_f_out, (unsigned short)iflags);
            if (iflags & IF_BASIS_TYPE)
                write_byte(sock_f_out, fnamecmp_type);
            if (iflags & IF_XNAME)
                write_vstring(sock_f_out, xname, (int)strlen(xname));
        } else if (ndx >= 0) {
            // Before protocol 29 no item record is sent, so the change is logged on this side
            // instead.
            log_item(opts.logfile_format_has_i ? OUT_INFO : OUT_CLIENT_INFO, file, iflags, xname);
        }
    }
}
