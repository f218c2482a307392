// The generator: walks the received lists in sorted order and decides for
// each entry what the destination needs: it creates directories, symlinks and
// special files itself, leaves up-to-date files alone and asks the sender for
// the rest with the basis file's block signatures. Also the redo pass, the
// phase exchange that ends a run, and the --list-only lines.
#include "generator/generator.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/exit.h"
#include "base/numbers.h"
#include "base/role.h"
#include "delta/checksum.h"
#include "delta/receiver.h"
#include "filter/exclude.h"
#include "flist/flist.h"
#include "flist/hlink.h"
#include "generator/hardlink.h"
#include "generator/altdest.h"
#include "generator/backup.h"
#include "generator/delete.h"
#include "generator/genmsg.h"
#include "generator/tovel.h"
#include "io/compat.h"
#include "io/io.h"
#include "lib/compat.h"
#include "lib/permstring.h"
#include "log/log.h"
#include "base/settings.h"
#include "util/acls.h"
#include "util/syscall.h"
#include "util/util.h"

// preserve_times bits: 2 directories, 4 symlinks.
constexpr int GEN_TIMES_DIRS = 2;

static bool is_device_mode(mode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode);
}

static bool is_special_mode(mode_t mode)
{
    return S_ISFIFO(mode) || S_ISSOCK(mode);
}

static const char *solo_file;
int dir_tweaking;
static int need_retouch_dir_times;
static int need_retouch_dir_perms;
static int loopchk_limit = 200;
static int implied_dirs_are_missing;
static mode_t dflt_perms;
int maybe_ATTRS_REPORT;
static int gen_phase;

void list_file_entry(file_struct *f)
{
    if (!f_is_active(f))
        return;

    char permbuf[11];
    char namebuf[PATHBUF_LEN];
    int colwidth = opts.human_readable ? 14 : 11;
    permstring(permbuf, f->mode);
    int64 len = f_length(f);
    f_name(f, namebuf);

    if (opts.preserve_links && S_ISLNK(f->mode)) {
        rprintf(OUT_INFO, "%s %*s %s %s -> %s\n", permbuf, colwidth, human_num(len), timestring(f->modtime),
                namebuf, f_symlink(f));
    } else if (opts.missing_args == 2 && f->mode == 0) {
        rprintf(OUT_INFO, "%-*s %s\n", colwidth + 31, "*missing", namebuf);
    } else {
        rprintf(OUT_INFO, "%s %*s %s %s\n", permbuf, colwidth, human_num(len), timestring(f->modtime), namebuf);
    }
}

// Hard-link group membership as the generator sees it.
static bool f_is_hlinked(const file_struct *file)
{
    return file->flags & FLAG_HLINKED;
}

static bool f_hlink_not_first(const file_struct *file)
{
    return f_is_hlinked(file) && !(file->flags & ENTRY_HLINK_FIRST);
}

static void handle_skipped_hlink(file_struct *file, int itemizing, int code, int f_out);

// True when the entry lies inside the directory entry `dir`.
static bool is_below(file_struct *file, file_struct *subtree)
{
    return f_depth(file) > f_depth(subtree)
           && (!implied_dirs_are_missing || f_name_has_prefix(file, subtree));
}

int unchanged_file(const char *fn, file_struct *file, struct stat *st)
{
    if (st->st_size != f_length(file))
        return 0;

    // With --checksum the contents decide, whatever the time says.
    if (opts.always_checksum > 0 && S_ISREG(st->st_mode)) {
        char sum[MAX_DIGEST_LEN];
        file_checksum(fn, sum, st->st_size);
        return memcmp(sum, f_sum(file), checksum_len) == 0;
    }
    if (opts.size_only > 0)
        return 1;
    if (opts.ignore_times)
        return 0;
    return cmp_time(st->st_mtime, file->modtime) == 0;
}

int time_differs(file_struct *file, stat_x *sxp)
{
    return cmp_time(sxp->st.st_mtime, file->modtime) != 0;
}

int perms_differ(file_struct *file, stat_x *sxp)
{
    if (opts.preserve_perms)
        return (file->mode & 07777) != (sxp->st.st_mode & 07777);
    if (opts.preserve_executability)
        return ((file->mode & 0111) == 0) != ((sxp->st.st_mode & 0111) == 0);
    return 0;
}

int ownership_differs(file_struct *file, stat_x *sxp)
{
    if (session.am_root && uid_ndx && sxp->st.st_uid != (uid_t)f_owner(file))
        return 1;
    return gid_ndx && !(file->flags & ENTRY_SKIP_GROUP) && sxp->st.st_gid != (gid_t)f_group(file);
}

int unchanged_attrs(const char *fname, file_struct *file, stat_x *sxp)
{
    if (S_ISLNK(file->mode))
        return !ownership_differs(file, sxp);
    if (time_differs(file, sxp) || perms_differ(file, sxp) || ownership_differs(file, sxp))
        return 0;
    if (opts.preserve_acls) {
        // Read into a copy: the caller's record may be reused for another
        // candidate, whose ACLs must not be taken for this one's.
        stat_x tmp = *sxp;
        tmp.acc_acl = tmp.def_acl = nullptr;
        bool differ = get_acl(fname, &tmp) < 0 || set_acl(nullptr, file, &tmp, file->mode) > 0;
        free_acl(&tmp);
        if (differ)
            return 0;
    }
    return 1;
}

bool symlink_points_to(const char *path, const char *target)
{
    char lnk[PATHBUF_LEN];
    ssize_t len = do_readlink(path, lnk, PATHBUF_LEN - 1);
    return len >= 0 && (size_t)len == strlen(target) && memcmp(lnk, target, (size_t)len) == 0;
}

int atomic_create(file_struct *file, char *fname, const char *slnk, dev_t rdev, stat_x *sxp,
                  int del_for, bool hard_link)
{
    char tmpname[PATHBUF_LEN];
    const char *create_name;
    int skip_atomic = 0;
    int dir_in_the_way = del_for && S_ISDIR(sxp->st.st_mode);

    if (dir_in_the_way || opts.tmpdir || !get_tmpname(tmpname, fname, true))
        skip_atomic = 1;

    if (del_for) {
        if (opts.make_backups > 0 && !dir_in_the_way) {
            int kept = make_backup(fname, skip_atomic);
            if (kept == BACKUP_FAILED)
                return 0;
            // A copy was kept (no rename was possible): the original still
            // stands where the new item is created directly.
            if (kept == BACKUP_KEPT && skip_atomic && robust_unlink(fname) < 0 && errno != ENOENT) {
                rsyserr(OUT_XFER_ERROR, errno, "unlink %s", full_fname(fname));
                return 0;
            }
        } else if (skip_atomic) {
            int del_opts = opts.delete_mode || opts.force_delete ? DELF_RECURSE : 0;
            if (delete_item(fname, sxp->st.st_mode, del_opts | del_for) != DR_SUCCESS)
                return 0;
        }
    }

    create_name = skip_atomic ? fname : tmpname;

    // A target for anything but a symlink, or for a symlink that joins its
    // hard-link group's leader, names the file to hard-link to.
    if (slnk && (hard_link || !S_ISLNK(file->mode))) {
        if (!hard_link_one(file, create_name, slnk, 0))
            return 0;
    } else if (slnk) {
        if (do_symlink(slnk, create_name) < 0) {
            rsyserr(OUT_XFER_ERROR, errno, "symlink %s -> \"%s\" failed", full_fname(create_name),
                    slnk);
            return 0;
        }
    } else if (do_mknod(create_name, file->mode, rdev) < 0) {
        rsyserr(OUT_XFER_ERROR, errno, "mknod %s failed", full_fname(create_name));
        return 0;
    }

    if (!skip_atomic && do_rename(tmpname, fname) < 0) {
        rsyserr(OUT_XFER_ERROR, errno, "rename %s -> \"%s\" failed", full_fname(tmpname),
                full_fname(fname));
        do_unlink(tmpname);
        return 0;
    }
    return 1;
}

// The fuzzy directory lists of the current parent directory: index 0 the
// directory itself, i the same directory under basis directory i - 1.
static file_list *fuzzy_dirlist[MAX_BASIS_DIRS + 1];
static bool need_fuzzy_dirlist;

static void drop_fuzzy_dirlists()
{
    for (file_list *&dl : fuzzy_dirlist) {
        if (dl) {
            flist_free(dl);
            dl = nullptr;
        }
    }
}

// Scans the parent directory `dn` (and with -yy its twins in the basis
// directories) for fuzzy candidates, ignoring the user's filter rules.
static void make_fuzzy_dirlists(const char *dn)
{
    char dirbuf[PATHBUF_LEN];
    for (int i = 0; i < opts.fuzzy_basis && i <= opts.basis_dir_cnt; i++) {
        size_t len = i == 0 ? strlcpy(dirbuf, dn, sizeof dirbuf)
                            : pathjoin(dirbuf, sizeof dirbuf, opts.basis_dir[i - 1], dn);
        if (len >= sizeof dirbuf)
            continue;
        file_list *dl = get_dirlist(dirbuf, -1, 1);
        if (dl && dl->used == 0) {
            flist_free(dl);
            dl = nullptr;
        }
        fuzzy_dirlist[i] = dl;
    }
}

// The backup name of `fname` in a buffer of the caller's, which later
// backups cannot overwrite.
static bool copy_backup_name(char *buf, const char *fname)
{
    const char *name = get_backup_name(fname);
    return name && strlcpy(buf, name, PATHBUF_LEN) < PATHBUF_LEN;
}

// A symlink, device or special file already as the entry wants it: its
// attributes, its item line and its hard-link group. True when the sender
// is to be told it arrived (--remove-source-files).
static bool keep_matching_item(char *fname, file_struct *file, int ndx, stat_x *sxp, int itemizing,
                               int code)
{
    set_file_attrs(fname, file, sxp, nullptr, maybe_ATTRS_REPORT);
    if (itemizing)
        itemize(fname, file, ndx, 0, sxp, 0, 0, nullptr);
    if (opts.preserve_hard_links && f_is_hlinked(file))
        finish_hard_link(file, fname, ndx, &sxp->st, itemizing, code, -1);
    return opts.remove_source_files == 1;
}

// A missing symlink, device or special file looked for in the basis
// directories. False when that settled it; otherwise the item is still to be
// made: quietly after a --copy-dest match, and with `statret` 1 when a basis
// item of the same type was found.
static bool basis_dirs_for_non_file(file_struct *file, char *fname, int ndx, char *cmpbuf,
                                    stat_x *sxp, int &itemizing, int &code, int &statret)
{
    int k = try_dests_non(file, fname, ndx, cmpbuf, sxp, itemizing, code);
    if (k == ALTDEST_HANDLED) {
        if (!opts.copy_dest)
            return false;
        itemizing = 0;
        code = OUT_NONE;
    } else if (k >= 0)
        statret = 1;
    return true;
}

// What the walk carries from one entry to the next. Entries come in sorted
// order, so a directory is decided before anything below it.
struct gen_walk_state {
    char parent_dirname[PATHBUF_LEN];  // directory part of the last entry
    bool parent_known;                 // ... and it exists (or was made)
    file_struct *dry_missing_dir;      // dry run: a directory that would be made
    file_struct *skip_dir;             // a failed or refused directory
};
static gen_walk_state walk;

// One entry being decided: the call's arguments and what stands at the
// destination (for a regular file, at the basis chosen so far).
struct gen_item {
    char *fname;
    file_struct *file;
    int ndx;
    int itemizing;
    int code;
    int f_out;
    int is_dir;      // 0; 1 when handled in full now; -1 when only made to exist
    stat_x sx;
    stat_x real_sx;  // the destination as found, for itemizing
    int statret;     // 0 when `sx` holds an existing item
    int stat_errno;
    int del_opts;    // how an item in the way is removed
    char cmpbuf[PATHBUF_LEN];  // a compared or basis name other than `fname`
};

// Entries below a failed or refused directory are passed over; a hard-link
// member among them hands its group's transfer on. True when it is below.
static bool below_skipped_dir(gen_item &it)
{
    if (!walk.skip_dir)
        return false;
    if (!is_below(it.file, walk.skip_dir)) {
        walk.skip_dir = nullptr;
        return false;
    }
    if (it.is_dir)
        it.file->flags |= ENTRY_MISSING_DIR;
    else if (opts.preserve_hard_links && f_is_hlinked(it.file))
        handle_skipped_hlink(it.file, it.itemizing, it.code, it.f_out);
    return true;
}

// A directory that could not be made or cleared: nothing is made below it.
static void skip_dir_contents(file_struct *file)
{
    rprintf(OUT_ERROR, "*** Skipping any contents from this failed directory ***\n");
    walk.skip_dir = file;
    file->flags |= ENTRY_MISSING_DIR;
}

// Looks at the destination, first making a missing parent when the implied
// directories were not sent, and refreshes what depends on the parent
// directory when it changes. False when the entry is refused.
static bool stat_destination(gen_item &it)
{
    file_struct *file = it.file;
    if (opts.dry_run > 1 || (walk.dry_missing_dir && is_below(file, walk.dry_missing_dir))) {
        drop_fuzzy_dirlists();
        walk.parent_known = false;
        it.statret = -1;
        it.stat_errno = ENOENT;
        return true;
    }
    // Checked before any missing parent is made, which could otherwise
    // create directories through the link.
    if (path_uses_received_symlink(it.fname)) {
        rprintf(OUT_XFER_ERROR, "skipping %s: a parent directory is a symlink from the file list\n",
                full_fname(it.fname));
        if (it.is_dir) {
            walk.skip_dir = file;
            file->flags |= ENTRY_MISSING_DIR;
        }
        return false;
    }
    const char *dn = file->dirname ? file->dirname : ".";
    bool parent_missing = false;
    walk.dry_missing_dir = nullptr;
    if (!walk.parent_known || strcmp(walk.parent_dirname, dn) != 0) {
        if (opts.relative_paths && !opts.implied_dirs && do_stat(dn, &it.sx.st) < 0) {
            if (opts.dry_run)
                parent_missing = true;
            else if (make_path(it.fname, MKPATH_DROP_NAME | MKPATH_SKIP_SLASH) < 0)
                rsyserr(OUT_XFER_ERROR, errno, "recv_generator: mkdir %s failed", full_fname(dn));
        }
        if (!opts.preserve_perms)
            dflt_perms = default_perms_for_dir(dn);
        if (opts.fuzzy_basis) {
            drop_fuzzy_dirlists();
            need_fuzzy_dirlist = true;
        }
        strlcpy(walk.parent_dirname, dn, sizeof walk.parent_dirname);
        walk.parent_known = !parent_missing;
    }
    if (need_fuzzy_dirlist && S_ISREG(file->mode)) {
        make_fuzzy_dirlists(dn);
        need_fuzzy_dirlist = false;
    }
    if (parent_missing) {
        it.statret = -1;
        it.stat_errno = ENOENT;
    } else {
        it.statret = link_stat(it.fname, &it.sx.st, opts.keep_dirlinks && it.is_dir);
        it.stat_errno = errno;
    }
    return true;
}

// The decisions that come before the entry's type: a missing source
// argument, and the options that skip new or existing items. True when one
// of them settled the entry.
static bool settled_before_type(gen_item &it)
{
    file_struct *file = it.file;
    // A source argument that is missing (sent with mode 0) asks for the
    // destination item of that name to go, unless the user's rules keep it.
    if (opts.missing_args == 2 && file->mode == 0) {
        if (filter_list.head && check_filter(&filter_list, OUT_INFO, it.fname, it.is_dir) < 0)
            return true;
        if (it.statret == 0)
            delete_item(it.fname, it.sx.st.st_mode, it.del_opts);
        return true;
    }

    if (opts.ignore_non_existing > 0 && it.statret == -1 && it.stat_errno == ENOENT) {
        if (it.is_dir) {
            if (it.is_dir < 0)
                return true;
            walk.skip_dir = file;
            file->flags |= ENTRY_MISSING_DIR;
        } else if (opts.preserve_hard_links && f_is_hlinked(file))
            handle_skipped_hlink(file, it.itemizing, it.code, it.f_out);
        if (INFO_GTE(SKIP, 1))
            rprintf(OUT_INFO, "not creating new %s \"%s\"\n", it.is_dir ? "directory" : "file", it.fname);
        return true;
    }

    if (opts.ignore_existing > 0 && it.statret == 0 && (!it.is_dir || !S_ISDIR(it.sx.st.st_mode))) {
        if (INFO_GTE(SKIP, 1) && it.is_dir >= 0)
            rprintf(OUT_INFO, "%s exists\n", it.fname);
        if (opts.preserve_hard_links && f_is_hlinked(file))
            handle_skipped_hlink(file, it.itemizing, it.code, it.f_out);
        return true;
    }
    return false;
}

// A directory: made, or put in place of what is in the way, given its
// attributes and opened up for filling; when deleting during the transfer
// its extraneous entries go now.
static void gen_directory(gen_item &it)
{
    file_struct *file = it.file;
    char *fname = it.fname;
    mode_t added_perms = session.am_root < 0 ? S_IRWXU : 0;
    if (!opts.implied_dirs && (file->flags & ENTRY_IMPLIED_DIR))
        return;
    if (it.is_dir < 0) {
        // Only made to exist now; its own list brings the attributes.
        if (it.statret == 0 && !S_ISDIR(it.sx.st.st_mode)) {
            if (delete_item(fname, it.sx.st.st_mode, it.del_opts | DELF_FOR_DIR) != DR_SUCCESS)
                return;
            it.statret = -1;
        }
        if (it.statret != 0 && do_mkdir(fname, (file->mode & 0700) | added_perms) == 0)
            file->flags |= ENTRY_DIR_CREATED;
        return;
    }
    if (it.statret == 0 && !S_ISDIR(it.sx.st.st_mode)) {
        if (delete_item(fname, it.sx.st.st_mode, it.del_opts | DELF_FOR_DIR) != DR_SUCCESS) {
            skip_dir_contents(file);
            return;
        }
        it.statret = -1;
    }
    if (opts.dry_run && it.statret != 0) {
        if (!walk.dry_missing_dir)
            walk.dry_missing_dir = file;
        file->flags |= ENTRY_MISSING_DIR;
    }
    int real_ret = it.statret;
    it.real_sx = it.sx;
    if (file->flags & ENTRY_DIR_CREATED)
        it.statret = -1;
    if (!opts.preserve_perms)
        file->mode = dest_mode(file->mode, it.sx.st.st_mode, dflt_perms, it.statret == 0);
    const char *compared = fname;  // what the directory is itemized against
    if (it.statret != 0 && opts.basis_dir_cnt > 0) {
        int k = try_dests_non(file, fname, it.ndx, it.cmpbuf, &it.sx, it.itemizing, it.code);
        if (k == ALTDEST_HANDLED) {
            it.itemizing = 0;
            it.code = OUT_NONE;
            it.statret = 1;
        } else if (k >= 0) {
            it.statret = 1;
            compared = it.cmpbuf;
        }
    }
    if (it.itemizing && it.f_out != -1)
        itemize(compared, file, it.ndx, it.statret, &it.sx, it.statret ? IF_LOCAL_CHANGE : 0, 0, nullptr);
    if (real_ret != 0 && do_mkdir(fname, file->mode | added_perms) < 0 && errno != EEXIST) {
        if (!opts.relative_paths || errno != ENOENT || make_path(fname, MKPATH_SKIP_SLASH) < 0
            || (do_mkdir(fname, file->mode | added_perms) < 0 && errno != EEXIST)) {
            rsyserr(OUT_XFER_ERROR, errno, "recv_generator: mkdir %s failed", full_fname(fname));
            skip_dir_contents(file);
            return;
        }
    }
    if (set_file_attrs(fname, file, real_ret ? nullptr : &it.real_sx, nullptr, 0) && INFO_GTE(NAME, 1)
        && it.code != OUT_NONE && it.f_out != -1)
        rprintf(it.code, "%s/\n", fname);

    // A directory we cannot write to is opened up while it is filled;
    // touch_up_dirs gives it its mode at the end.
    if (!session.am_root && (file->mode & S_IRWXU) != S_IRWXU && dir_tweaking) {
        if (do_chmod(fname, file->mode | S_IRWXU) < 0)
            rsyserr(OUT_XFER_ERROR, errno, "failed to modify permissions on %s", full_fname(fname));
        need_retouch_dir_perms = 1;
    }

    if (real_ret != 0 && opts.one_file_system)
        it.real_sx.st.st_dev = filesystem_dev;
    if (!session.inc_recurse && opts.delete_during && gen_phase == 0 && it.f_out != -1
        && !(file->flags & ENTRY_MISSING_DIR)) {
        if (file->flags & ENTRY_CONTENT_DIR)
            delete_in_dir(fname, file, it.real_sx.st.st_dev);
        else
            change_local_filter_dir(fname, (int)strlen(fname), f_depth(file));
    }
}

// A symlink: kept when it already points where the entry says, else made
// (replacing what is in the way). True when the sender is to be told it
// arrived.
static bool gen_symlink(gen_item &it)
{
    file_struct *file = it.file;
    char *fname = it.fname;
    const char *sl = f_symlink(file);
    if (opts.safe_symlinks && unsafe_symlink(sl, fname)) {
        if (INFO_GTE(NAME, 1))
            rprintf(OUT_INFO, "ignoring unsafe symlink \"%s\" -> \"%s\"\n", fname, sl);
        return false;
    }
    if (it.statret == 0 && S_ISLNK(it.sx.st.st_mode) && symlink_points_to(fname, sl))
        return keep_matching_item(fname, file, it.ndx, &it.sx, it.itemizing, it.code);
    if (it.statret != 0 && opts.basis_dir_cnt > 0
        && !basis_dirs_for_non_file(file, fname, it.ndx, it.cmpbuf, &it.sx, it.itemizing, it.code,
                                    it.statret))
        return false;
    if (!atomic_create(file, fname, sl, 0, &it.sx, it.statret == 0 ? DELF_FOR_SYMLINK : 0))
        return false;
    set_file_attrs(fname, file, nullptr, nullptr, 0);
    if (it.itemizing) {
        if (it.statret == 0 && !S_ISLNK(it.sx.st.st_mode))
            it.statret = -1;
        itemize(fname, file, it.ndx, it.statret, &it.sx, IF_LOCAL_CHANGE | IF_CHANGE, 0, nullptr);
    }
    if (it.code != OUT_NONE && INFO_GTE(NAME, 1))
        rprintf(it.code, "%s -> %s\n", fname, sl);
    if (opts.preserve_hard_links && f_is_hlinked(file))
        finish_hard_link(file, fname, it.ndx, nullptr, it.itemizing, it.code, -1);
    return opts.remove_source_files != 0;
}

// A device (its number included) or a FIFO or socket: kept when the same
// kind already stands there, else made. True when the sender is to be told
// it arrived.
static bool gen_device_or_special(gen_item &it)
{
    file_struct *file = it.file;
    char *fname = it.fname;
    bool device = is_device_mode(file->mode);
    dev_t rdev = device ? makedev(f_rdev_major(file), f_rdev_minor(file)) : 0;
    int del_for = it.statret == 0 ? get_del_for_flag(file->mode) : 0;
    if (it.statret == 0) {
        if (device ? !is_device_mode(it.sx.st.st_mode) : !is_special_mode(it.sx.st.st_mode))
            it.statret = -1;
        else if ((it.sx.st.st_mode & S_IFMT) == (file->mode & S_IFMT)
                 && (!device || it.sx.st.st_rdev == rdev))
            return keep_matching_item(fname, file, it.ndx, &it.sx, it.itemizing, it.code);
    }
    if (it.statret != 0 && opts.basis_dir_cnt > 0
        && !basis_dirs_for_non_file(file, fname, it.ndx, it.cmpbuf, &it.sx, it.itemizing, it.code,
                                    it.statret))
        return false;
    if (DEBUG_GTE(GENR, 1))
        rprintf(OUT_INFO, "mknod(%s, 0%o, [%ld,%ld])\n", fname, (int)file->mode, (long)major(rdev),
                (long)minor(rdev));
    if (!atomic_create(file, fname, nullptr, rdev, &it.sx, del_for))
        return false;
    set_file_attrs(fname, file, nullptr, nullptr, 0);
    if (it.itemizing)
        itemize(fname, file, it.ndx, it.statret, &it.sx, IF_LOCAL_CHANGE | IF_CHANGE, 0, nullptr);
    if (it.code != OUT_NONE && INFO_GTE(NAME, 1))
        rprintf(it.code, "%s\n", fname);
    if (opts.preserve_hard_links && f_is_hlinked(file))
        finish_hard_link(file, fname, it.ndx, nullptr, it.itemizing, it.code, -1);
    return opts.remove_source_files == 1;
}

// A regular file's basis as it is chosen and opened, and with --inplace the
// backup made from it.
struct gen_basis {
    const char *fnamecmp;    // the basis name
    uchar fnamecmp_type;
    int real_ret;            // the destination's stat result, for itemizing
    file_struct *fuzzy_file;
    const char *partialptr;  // a partial file to go on from, or null
    struct stat partial_st;
    int fd;                  // the open basis, or -1
    int f_copy;              // the backup filled while the sums are made, or -1
    file_struct *back_file;  // the entry whose attributes the backup gets
    char backupptr[PATHBUF_LEN];
};

// Where a regular file's decision goes next.
enum gen_step {
    GEN_DONE,        // nothing more to do
    GEN_REPORT,      // up to date: the sender may remove its source
    GEN_OPEN_BASIS,  // a basis exists: open it
    GEN_ANNOUNCE,    // ask the sender for the file
};

// The name for messages about a regular file the generator skips.
static const char *skip_name(gen_item &it)
{
    return solo_file ? f_name(it.file, nullptr) : it.fname;
}

// A regular file outside the size limits, or older than the destination
// under --update, is left alone. True when it is.
static bool regular_file_filtered(gen_item &it)
{
    file_struct *file = it.file;
    if (opts.max_size >= 0 && f_length(file) > opts.max_size) {
        if (INFO_GTE(SKIP, 1))
            rprintf(OUT_INFO, "%s is over max-size\n", skip_name(it));
        return true;
    }
    if (opts.min_size >= 0 && f_length(file) < opts.min_size) {
        if (INFO_GTE(SKIP, 1))
            rprintf(OUT_INFO, "%s is under min-size\n", skip_name(it));
        return true;
    }
    if (opts.update_only > 0 && it.statret == 0 && cmp_time(it.sx.st.st_mtime, file->modtime) > 0) {
        if (INFO_GTE(SKIP, 1))
            rprintf(OUT_INFO, "%s is newer\n", it.fname);
        if (opts.preserve_hard_links && f_is_hlinked(file))
            handle_skipped_hlink(file, it.itemizing, it.code, it.f_out);
        return true;
    }
    return false;
}

// Picks the basis: the destination, a basis-directory file, a partial file
// or a fuzzy match; an up-to-date destination only gets its attributes.
static gen_step choose_basis(gen_item &it, gen_basis &b)
{
    file_struct *file = it.file;
    char *fname = it.fname;
    if (it.statret == 0 && !S_ISREG(it.sx.st.st_mode)) {
        // A device or special file named as the destination (directly or
        // through a symlink such as /dev/stdout) is what the user meant to
        // write to, never ours to replace.
        struct stat target_st;
        mode_t named_mode = it.sx.st.st_mode;
        if (solo_file && S_ISLNK(named_mode) && do_stat(fname, &target_st) == 0)
            named_mode = target_st.st_mode;
        if (solo_file && (is_device_mode(named_mode) || is_special_mode(named_mode))) {
            rprintf(OUT_XFER_ERROR, "refusing to replace the device or special file %s with a regular file\n",
                    full_fname(fname));
            return GEN_DONE;
        }
        if (delete_item(fname, it.sx.st.st_mode, it.del_opts | DELF_FOR_FILE) != DR_SUCCESS)
            return GEN_DONE;
        it.statret = -1;
        it.stat_errno = ENOENT;
    }

    if (opts.basis_dir_cnt > 0 && (it.statret != 0 || !opts.copy_dest)) {
        int k = try_dests_reg(file, fname, it.ndx, it.cmpbuf, &it.sx, it.statret == 0, it.itemizing,
                              it.code);
        if (k == ALTDEST_HANDLED)
            return opts.remove_source_files == 1 ? GEN_REPORT : GEN_DONE;
        if (k >= 0) {
            b.fnamecmp = it.cmpbuf;
            b.fnamecmp_type = (uchar)k;
            it.statret = 0;
        }
    }

    b.real_ret = it.statret;
    it.real_sx = it.sx;

    // A partial file is the basis of a missing destination without further
    // checks; it is not one of an up-to-date destination.
    if (opts.partial_dir && (b.partialptr = partial_dir_fname(fname)) != nullptr
        && link_stat(b.partialptr, &b.partial_st, 0) == 0 && S_ISREG(b.partial_st.st_mode)) {
        if (it.statret != 0)
            return GEN_OPEN_BASIS;
    } else
        b.partialptr = nullptr;

    if (it.statret != 0 && opts.fuzzy_basis) {
        b.fuzzy_file = find_fuzzy(file, fuzzy_dirlist, &b.fnamecmp_type);
        if (b.fuzzy_file) {
            f_name(b.fuzzy_file, it.cmpbuf);
            b.fnamecmp = it.cmpbuf;
            it.sx.st.st_size = f_length(b.fuzzy_file);
            it.statret = 0;
            if (DEBUG_GTE(FUZZY, 1))
                rprintf(OUT_INFO, "fuzzy basis selected for %s: %s\n", fname, b.fnamecmp);
        }
    }

    if (it.statret != 0) {
        if (it.stat_errno == ENOENT)
            return GEN_ANNOUNCE;
        rsyserr(OUT_XFER_ERROR, it.stat_errno, "recv_generator: failed to stat %s", full_fname(fname));
        return GEN_DONE;
    }

    // A file from a basis directory was compared there already, and a
    // fuzzy match is another file.
    if (b.fnamecmp_type == BASIS_DEST_FILE && unchanged_file(fname, file, &it.sx.st)) {
        if (b.partialptr) {
            do_unlink(b.partialptr);
            handle_partial_dir(b.partialptr, PDIR_DELETE);
        }
        set_file_attrs(fname, file, &it.sx, nullptr, maybe_ATTRS_REPORT);
        if (it.itemizing)
            itemize(fname, file, it.ndx, it.statret, &it.sx, 0, 0, nullptr);
        if (opts.preserve_hard_links && f_is_hlinked(file))
            finish_hard_link(file, fname, it.ndx, &it.sx.st, it.itemizing, it.code, -1);
        return opts.remove_source_files == 1 ? GEN_REPORT : GEN_DONE;
    }
    if (opts.append_mode > 0 && it.sx.st.st_size >= f_length(file)) {
        if (opts.preserve_hard_links && f_is_hlinked(file))
            handle_skipped_hlink(file, it.itemizing, it.code, it.f_out);
        return GEN_DONE;
    }
    return GEN_OPEN_BASIS;
}

// The basis cannot be used: the file is sent whole.
static gen_step basis_unusable(gen_item &it, gen_basis &b)
{
    it.statret = b.real_ret = -1;
    return GEN_ANNOUNCE;
}

static void close_basis(gen_basis &b)
{
    close(b.fd);
    b.fd = -1;
}

static void drop_backup_entry(gen_basis &b)
{
    unmake_file(b.back_file);
    b.back_file = nullptr;
}

// With --inplace the destination is overwritten as the data arrives: its
// backup is opened here and filled block by block while the signatures are
// generated, and then serves as the basis.
static gen_step start_inplace_backup(gen_item &it, gen_basis &b)
{
    if (!copy_backup_name(b.backupptr, it.fname)) {
        close_basis(b);
        return GEN_DONE;
    }
    if (!(b.back_file = make_file(it.fname, nullptr, nullptr, 0, FILTER_NONE))) {
        close_basis(b);
        return basis_unusable(it, b);
    }
    if (robust_unlink(b.backupptr) < 0 && errno != ENOENT) {
        rsyserr(OUT_XFER_ERROR, errno, "unlink %s", full_fname(b.backupptr));
        drop_backup_entry(b);
        close_basis(b);
        return GEN_DONE;
    }
    if ((b.f_copy = do_open(b.backupptr, O_WRONLY | O_CREAT | O_EXCL, 0600)) < 0) {
        rsyserr(OUT_XFER_ERROR, errno, "open %s", full_fname(b.backupptr));
        drop_backup_entry(b);
        close_basis(b);
        return GEN_DONE;
    }
    b.fnamecmp_type = BASIS_BACKUP;
    return GEN_ANNOUNCE;
}

// Opens the chosen basis for the signatures (a remembered partial file
// takes the place of the destination), with --inplace after making the
// destination's backup.
static gen_step open_basis(gen_item &it, gen_basis &b)
{
    if (b.partialptr) {
        it.sx.st = b.partial_st;
        b.fnamecmp = b.partialptr;
        b.fnamecmp_type = BASIS_PARTIAL_DIR;
        it.statret = 0;
    }
    if (!opts.do_xfers)
        return GEN_ANNOUNCE;

    bool inplace_backup =
        opts.inplace && opts.make_backups > 0 && b.fnamecmp_type == BASIS_DEST_FILE && it.statret == 0;
    if (opts.read_batch || opts.whole_file) {
        // No signatures are read: the backup is copied whole now.
        if (inplace_backup) {
            if (!copy_backup_name(b.backupptr, it.fname))
                return GEN_DONE;
            if (!(b.back_file = make_file(it.fname, nullptr, nullptr, 0, FILTER_NONE)))
                return basis_unusable(it, b);
            if (copy_file(it.fname, b.backupptr, -1, b.back_file->mode) < 0) {
                drop_backup_entry(b);
                return GEN_DONE;
            }
        }
        return GEN_ANNOUNCE;
    }

    // A file being replaced is never a fuzzy basis for a later one.
    if (fuzzy_dirlist[0]) {
        int j = flist_find(fuzzy_dirlist[0], it.file);
        if (j >= 0)
            fuzzy_dirlist[0]->files[j]->flags |= ENTRY_FILE_SENT;
    }

    b.fd = do_open(b.fnamecmp, O_RDONLY, 0);
    if (b.fd < 0) {
        rsyserr(OUT_ERROR, errno, "failed to open %s, continuing", full_fname(b.fnamecmp));
        return basis_unusable(it, b);
    }
    if (inplace_backup) {
        gen_step step = start_inplace_backup(it, b);
        if (step != GEN_ANNOUNCE)
            return step;
    }
    if (DEBUG_GTE(DELTASUM, 3))
        rprintf(OUT_INFO, "gen mapped %s of size %s\n", b.fnamecmp, comma_num(it.sx.st.st_size));
    if (DEBUG_GTE(DELTASUM, 2))
        rprintf(OUT_INFO, "generating and sending sums for %d\n", it.ndx);
    return GEN_ANNOUNCE;
}

// Asks the sender for the file: its index, its item flags and the basis's
// block signatures (the empty header when there is no usable basis).
static void announce_transfer(gen_item &it, gen_basis &b)
{
    file_struct *file = it.file;
    if (opts.remove_source_files && !opts.delay_updates && !gen_phase && !opts.dry_run)
        increment_active_files(it.ndx, it.itemizing, it.code);
    if (session.inc_recurse && (!opts.dry_run || opts.write_batch < 0))
        cur_flist->in_progress++;
    if (opts.preserve_hard_links && f_is_hlinked(file))
        file->flags |= ENTRY_FILE_SENT;
    write_ndx(it.f_out, it.ndx);
    if (it.itemizing) {
        int iflags = IF_TRANSFER;
        if (opts.always_checksum > 0)
            iflags |= IF_CHANGE;
        if (b.fnamecmp_type != BASIS_DEST_FILE)
            iflags |= IF_BASIS_TYPE;
        if (b.fnamecmp_type >= BASIS_FUZZY && b.fuzzy_file)
            iflags |= IF_XNAME;
        itemize(b.fnamecmp, file, -1, b.real_ret, &it.real_sx, iflags, b.fnamecmp_type,
                b.fuzzy_file ? b.fuzzy_file->basename : nullptr);
    }

    if (!opts.do_xfers) {
        if (opts.preserve_hard_links && f_is_hlinked(file))
            finish_hard_link(file, it.fname, it.ndx, &it.sx.st, it.itemizing, it.code, -1);
        return;
    }
    if (opts.read_batch)
        return;
    if (it.statret != 0 || opts.whole_file || b.fd < 0 || it.sx.st.st_size <= 0)
        write_sum_head(it.f_out, nullptr);
    else if (generate_and_send_sums(b.fd, it.sx.st.st_size, it.f_out, b.f_copy) < 0) {
        rprintf(OUT_WARNING, "WARNING: file is too large for checksum sending: %s\n", b.fnamecmp);
        write_sum_head(it.f_out, nullptr);
    }
}

// Closes the basis and finishes a backup made from it.
static void release_basis(gen_item &it, gen_basis &b)
{
    if (b.fd >= 0)
        close(b.fd);
    if (b.back_file) {
        if (b.f_copy >= 0)
            close(b.f_copy);
        set_file_attrs(b.backupptr, b.back_file, nullptr, nullptr, 0);
        if (INFO_GTE(BACKUP, 1))
            rprintf(OUT_INFO, "backed up %s to %s\n", it.fname, b.backupptr);
        unmake_file(b.back_file);
    }
}

// A regular file: left alone when up to date, else requested from the
// sender against the best basis there is. True when the sender is to be
// told it needs no transfer.
static bool gen_regular_file(gen_item &it)
{
    if (regular_file_filtered(it))
        return false;
    gen_basis b;
    b.fnamecmp = it.fname;
    b.fnamecmp_type = BASIS_DEST_FILE;
    b.real_ret = it.statret;
    b.fuzzy_file = nullptr;
    b.partialptr = nullptr;
    b.fd = b.f_copy = -1;
    b.back_file = nullptr;

    gen_step step = choose_basis(it, b);
    if (step == GEN_OPEN_BASIS)
        step = open_basis(it, b);
    if (step == GEN_ANNOUNCE) {
        announce_transfer(it, b);
        release_basis(it, b);
    }
    return step == GEN_REPORT;
}

void recv_generator(char *fname, file_struct *file, int ndx, int itemizing, int code, int f_out)
{
    gen_item it;
    it.fname = fname;
    it.file = file;
    it.ndx = ndx;
    it.itemizing = itemizing;
    it.code = code;
    it.f_out = f_out;
    it.is_dir = !S_ISDIR(file->mode) ? 0 : session.inc_recurse && ndx != cur_flist->ndx_start - 1 ? -1 : 1;

    if (DEBUG_GTE(GENR, 1))
        rprintf(OUT_INFO, "recv_generator(%s,%d)\n", fname, ndx);

    if (opts.list_only) {
        if (it.is_dir < 0 || (it.is_dir && !opts.implied_dirs && (file->flags & ENTRY_IMPLIED_DIR)))
            return;
        list_file_entry(file);
        return;
    }

    if (below_skipped_dir(it))
        return;

    memset(&it.sx, 0, sizeof it.sx);
    memset(&it.real_sx, 0, sizeof it.real_sx);
    // ACLs loaded into either stat are freed on every return; the two may
    // share them after a copy.
    struct sx_guard {
        stat_x *a, *b;
        ~sx_guard()
        {
            if (b->acc_acl == a->acc_acl)
                b->acc_acl = nullptr;
            if (b->def_acl == a->def_acl)
                b->def_acl = nullptr;
            free_acl(a);
            free_acl(b);
        }
    } sx_free{&it.sx, &it.real_sx};

    if (!stat_destination(it))
        return;

    // How an item in the way is removed: recursively only when deletion
    // was asked for, made writable first when it is ours and read-only.
    it.del_opts = opts.delete_mode || opts.force_delete ? DELF_RECURSE : 0;
    if (it.statret == 0 && !session.am_root && !(it.sx.st.st_mode & S_IWUSR) && it.sx.st.st_uid == session.our_uid)
        it.del_opts |= DELF_MAKE_WRITABLE;

    if (settled_before_type(it))
        return;

    if (it.is_dir) {
        gen_directory(it);
        return;
    }

    if (!opts.preserve_perms)
        file->mode = dest_mode(file->mode, it.sx.st.st_mode, dflt_perms, it.statret == 0);

    if (opts.preserve_hard_links && f_hlink_not_first(file)
        && hard_link_check(file, ndx, fname, it.statret, &it.sx, it.itemizing, it.code))
        return;

    bool arrived;
    if (opts.preserve_links && S_ISLNK(file->mode))
        arrived = gen_symlink(it);
    else if ((session.am_root && opts.preserve_devices && is_device_mode(file->mode))
             || (opts.preserve_specials && is_special_mode(file->mode)))
        arrived = gen_device_or_special(it);
    else if (S_ISREG(file->mode))
        arrived = gen_regular_file(it);
    else {
        rprintf(OUT_INFO, "skipping non-regular file \"%s\"\n", skip_name(it));
        return;
    }
    if (arrived && !opts.dry_run)
        send_msg_int(MSG_SUCCESS, ndx);
}

// Gives directories their final permissions and times once their contents
// are in place: one entry (ndx >= 0) or the whole list.
static void touch_up_dirs(file_list *flist, int ndx)
{
    static int counter;
    int start, end;

    if (ndx < 0) {
        start = 0;
        end = flist->used - 1;
    } else
        start = end = ndx;

    for (int i = start; i <= end; i++, counter++) {
        file_struct *file = flist->files[i];
        if (!S_ISDIR(file->mode) || (!opts.implied_dirs && (file->flags & ENTRY_IMPLIED_DIR)))
            continue;
        if (DEBUG_GTE(TIME, 2)) {
            const char *name = f_name(file, nullptr);
            rprintf(OUT_INFO, "touch_up_dirs: %s (%d)\n", name ? name : "<NULL>", i);
        }
        // The same test that opened the directory up in recv_generator.
        bool fix_dir_perms = !session.am_root && (file->mode & S_IRWXU) != S_IRWXU;
        if (!f_is_active(file) || (file->flags & ENTRY_MISSING_DIR)
            || !(need_retouch_dir_times || fix_dir_perms))
            continue;
        const char *fname = f_name(file, nullptr);
        if (fix_dir_perms)
            do_chmod(fname, file->mode);
        if (need_retouch_dir_times) {
            struct stat st;
            if (link_stat(fname, &st, 0) == 0 && cmp_time(st.st_mtime, file->modtime) != 0)
                set_modtime(fname, file->modtime,
                            (file->flags & ENTRY_MTIME_NSEC) ? f_mod_nsec(file) : 0, file->mode);
        }
        if (counter >= loopchk_limit) {
            if (allowed_lull)
                maybe_send_keepalive(time(nullptr), MSK_ALLOW_FLUSH);
            else
                maybe_flush_socket(0);
            counter = 0;
        }
    }
}

// A group member chosen for the transfer was not sent: the member before it
// in the group, if any is left, takes its place.
static void handle_skipped_hlink(file_struct *file, int itemizing, int code, int f_out)
{
    char fbuf[PATHBUF_LEN];
    file_list *save_flist = cur_flist;
    int ndx = skip_hard_link(file, &cur_flist);
    if (ndx < 0) {
        cur_flist = save_flist;
        return;
    }
    cur_flist->in_progress--;
    file_struct *next = cur_flist->files[ndx - cur_flist->ndx_start];
    if (gen_phase >= 2) {
        // The sender takes no more requests once the redo phase has ended:
        // this member stays missing, and so does each one waiting on it.
        f_name(next, fbuf);
        rprintf(OUT_XFER_ERROR, "not transferring %s: its hard-link leader failed\n", full_fname(fbuf));
        next->flags |= ENTRY_FILE_SENT;
        handle_skipped_hlink(next, itemizing, code, f_out);
        cur_flist = save_flist;
        return;
    }
    if (solo_file)
        strlcpy(fbuf, solo_file, sizeof fbuf);
    else
        f_name(next, fbuf);
    recv_generator(fbuf, next, ndx, itemizing, code, f_out);
    cur_flist = save_flist;
}

void check_for_finished_files(int itemizing, int code, int take_redos)
{
    char fbuf[PATHBUF_LEN];
    int ndx;

    while (true) {
        if (opts.preserve_hard_links && (ndx = get_hlink_num()) != -1) {
            // A finished leader links its waiting members; one that was not
            // sent (-2 before it) hands the transfer on.
            bool sent = true;
            if (ndx == -2) {
                sent = false;
                ndx = get_hlink_num();
            }
            file_list *flist = flist_for_ndx(ndx, "check_for_finished_files.1");
            if (ndx < flist->ndx_start) {
                rprintf(OUT_ERROR, "File-list index %d is not a file [%s]\n", ndx, who_am_i());
                exit_cleanup(RERR_PROTOCOL);
            }
            file_struct *file = flist->files[ndx - flist->ndx_start];
            if (!f_is_hlinked(file)) {
                rprintf(OUT_ERROR, "File-list index %d is not hard-linked [%s]\n", ndx, who_am_i());
                exit_cleanup(RERR_PROTOCOL);
            }
            if (sent) {
                if (solo_file)
                    strlcpy(fbuf, solo_file, sizeof fbuf);
                else
                    f_name(file, fbuf);
                finish_hard_link(file, fbuf, ndx, nullptr, itemizing, code, -1);
            } else {
                file_list *save_flist = cur_flist;
                cur_flist = flist;
                handle_skipped_hlink(file, itemizing, code, sock_f_out);
                cur_flist = save_flist;
            }
            flist->in_progress--;
            continue;
        }

        if (take_redos && (ndx = get_redo_num()) != -1) {
            // A file that failed verification: again, with full-length strong
            // sums and nothing that could skip or shortcut it.
            csum_length = SUM_LENGTH;
            set_redo_settings(REDO_GENERATOR, true);

            file_list *flist = cur_flist;
            cur_flist = flist_for_ndx(ndx, "check_for_finished_files.2");
            file_struct *file = cur_flist->files[ndx - cur_flist->ndx_start];
            if (solo_file)
                strlcpy(fbuf, solo_file, sizeof fbuf);
            else
                f_name(file, fbuf);
            recv_generator(fbuf, file, ndx, itemizing, code, sock_f_out);
            cur_flist->to_redo--;
            cur_flist = flist;

            csum_length = SHORT_SUM_LENGTH;
            set_redo_settings(REDO_GENERATOR, false);
            continue;
        }

        if (cur_flist == first_flist)
            break;

        // Incremental lists: retire the oldest one once it is finished.
        if (first_flist->in_progress || first_flist->to_redo)
            break;
        write_ndx(sock_f_out, NDX_DONE);
        if (!opts.read_batch && !flist_eof)
            maybe_flush_socket(1);
        if (opts.delete_during != 2 && dir_tweaking && first_flist->parent_ndx >= 0)
            touch_up_dirs(dir_flist, first_flist->parent_ndx);
        flist_free(first_flist);
    }
}

// The phases after the walk: the redo pass, then the end indexes (and the
// deletion statistics) that take sender and receiver through the last
// phases, each answered by the receiver.
static void end_phases(int f_out, int itemizing, int code, bool late_deletes)
{
    gen_phase++;
    if (DEBUG_GTE(GENR, 1))
        rprintf(OUT_INFO, "generate_files phase=%d\n", gen_phase);

    while (true) {
        check_for_finished_files(itemizing, code, 1);
        if (msgdone_cnt)
            break;
        wait_for_receiver();
    }

    gen_phase++;
    if (DEBUG_GTE(GENR, 1))
        rprintf(OUT_INFO, "generate_files phase=%d\n", gen_phase);

    write_ndx(f_out, NDX_DONE);
    if (session.protocol_version >= 29 && !opts.delay_updates)
        write_ndx(f_out, NDX_DONE);
    if (session.protocol_version >= 31 && !late_deletes) {
        if ((INFO_GTE(STATS, 2) && (opts.delete_mode || opts.force_delete)) || opts.read_batch)
            write_del_stats(f_out);
        if (!opts.delay_updates)
            write_ndx(f_out, NDX_DONE);
    }

    while (true) {
        check_for_finished_files(itemizing, code, 0);
        if (msgdone_cnt >= 2)
            break;
        wait_for_receiver();
    }

    if (session.protocol_version >= 29) {
        gen_phase++;
        if (DEBUG_GTE(GENR, 1))
            rprintf(OUT_INFO, "generate_files phase=%d\n", gen_phase);
        if (opts.delay_updates) {
            write_ndx(f_out, NDX_DONE);
            if (session.protocol_version >= 31 && !late_deletes)
                write_ndx(f_out, NDX_DONE);
        }
        while (msgdone_cnt == 2)
            wait_for_receiver();
    }
}

void generate_files(int f_out, const char *local_name)
{
    int ndx, next_loopchk = 0;
    char fbuf[PATHBUF_LEN];
    int itemizing, code;
    const short save_info_flist = info_levels[INFO_FLIST];
    const short save_info_progress = info_levels[INFO_PROGRESS];
    const bool late_deletes = opts.delete_during == 2 || opts.delete_after;

    if (session.protocol_version >= 29) {
        itemizing = 1;
        maybe_ATTRS_REPORT = opts.stdout_format_has_i ? 0 : ATTRS_REPORT;
        code = opts.logfile_format_has_i ? OUT_NONE : OUT_LOG_ONLY;
    } else if (session.am_daemon) {
        itemizing = opts.logfile_format_has_i && opts.do_xfers;
        maybe_ATTRS_REPORT = ATTRS_REPORT;
        code = itemizing || !opts.do_xfers ? OUT_CLIENT_INFO : OUT_INFO;
    } else if (!session.am_server) {
        itemizing = opts.stdout_format_has_i;
        maybe_ATTRS_REPORT = opts.stdout_format_has_i ? 0 : ATTRS_REPORT;
        code = itemizing ? OUT_NONE : OUT_INFO;
    } else {
        itemizing = 0;
        maybe_ATTRS_REPORT = ATTRS_REPORT;
        code = OUT_INFO;
    }

    solo_file = local_name;
    dir_tweaking = !(opts.list_only || solo_file || opts.dry_run);
    need_retouch_dir_times = opts.preserve_times & GEN_TIMES_DIRS;
    loopchk_limit = allowed_lull ? allowed_lull * 5 : 200;
    symlink_timeset_failed_flags = IF_MTIME | (session.am_server && session.protocol_version < 30 ? 0 : IF_TIME_FAILED);
    implied_dirs_are_missing = opts.relative_paths && !opts.implied_dirs && session.protocol_version < 30;
    dflt_perms = ACCESSPERMS & ~session.orig_umask;
    if (opts.append_mode > 0 || opts.whole_file < 0)
        opts.whole_file = 0;

    if (DEBUG_GTE(GENR, 1))
        rprintf(OUT_INFO, "generator starting pid=%d\n", (int)getpid());

    if (opts.delete_before && !solo_file && cur_flist->high >= cur_flist->low)
        do_delete_pass();
    if (opts.delete_during == 2)
        init_delete_delay();
    if (DEBUG_GTE(FLIST, 1))
        rprintf(OUT_INFO, "delta-transmission %s\n",
                opts.whole_file ? "disabled for local transfer or --whole-file" : "enabled");

    info_levels[INFO_FLIST] = 0;
    info_levels[INFO_PROGRESS] = 0;

    do {
        // A group's members may lie in lists still to come: with few files
        // known, take more lists before deciding on links.
        if (opts.preserve_hard_links && session.inc_recurse) {
            while (!flist_eof && file_total < 500)
                wait_for_receiver();
        }
        if (session.inc_recurse && cur_flist->parent_ndx >= 0) {
            file_struct *fp = dir_flist->files[cur_flist->parent_ndx];
            if (solo_file)
                strlcpy(fbuf, solo_file, sizeof fbuf);
            else
                f_name(fp, fbuf);
            recv_generator(fbuf, fp, cur_flist->ndx_start - 1, itemizing, code, f_out);
            if (opts.delete_during && opts.dry_run < 2 && !opts.list_only && !(fp->flags & ENTRY_MISSING_DIR)) {
                if (fp->flags & ENTRY_CONTENT_DIR) {
                    struct stat st;
                    dev_t dirdev = 0;
                    if (opts.one_file_system && do_lstat(fbuf, &st) == 0)
                        dirdev = st.st_dev;
                    delete_in_dir(fbuf, fp, dirdev);
                } else
                    change_local_filter_dir(fbuf, (int)strlen(fbuf), f_depth(fp));
            }
        }
        for (int i = cur_flist->low; i <= cur_flist->high; i++) {
            file_struct *file = cur_flist->sorted[i];
            if (!f_is_active(file))
                continue;
            ndx = unsort_ndx ? f_ndx(file) : i + cur_flist->ndx_start;
            if (solo_file)
                strlcpy(fbuf, solo_file, sizeof fbuf);
            else
                f_name(file, fbuf);
            recv_generator(fbuf, file, ndx, itemizing, code, f_out);
            check_for_finished_files(itemizing, code, 0);

            if (i + cur_flist->ndx_start >= next_loopchk) {
                if (allowed_lull)
                    maybe_send_keepalive(time(nullptr), MSK_ALLOW_FLUSH);
                else
                    maybe_flush_socket(0);
                next_loopchk += loopchk_limit;
            }
        }
        if (!session.inc_recurse) {
            write_ndx(f_out, NDX_DONE);
            break;
        }
        while (true) {
            check_for_finished_files(itemizing, code, 1);
            if (cur_flist->next || flist_eof)
                break;
            wait_for_receiver();
        }
    } while ((cur_flist = cur_flist->next) != nullptr);

    if (opts.delete_during)
        delete_in_dir(nullptr, nullptr, 0);

    end_phases(f_out, itemizing, code, late_deletes);

    info_levels[INFO_FLIST] = save_info_flist;
    info_levels[INFO_PROGRESS] = save_info_progress;

    if (opts.delete_during == 2)
        do_delayed_deletions(fbuf);
    free_delete_delay();
    if (opts.delete_after && !solo_file && file_total > 0 && cur_flist)
        do_delete_pass();

    if (opts.max_delete >= 0 && skipped_deletes) {
        rprintf(OUT_WARNING, "Deletions stopped due to --max-delete limit (%d skipped)\n", skipped_deletes);
        io_error |= IOERR_DEL_LIMIT;
    }

    if (session.protocol_version >= 31 && late_deletes) {
        if (INFO_GTE(STATS, 2) || opts.read_batch)
            write_del_stats(f_out);
        write_ndx(f_out, NDX_DONE);
        while (msgdone_cnt == 3)
            wait_for_receiver();
    }

    if ((need_retouch_dir_perms || need_retouch_dir_times) && dir_tweaking
        && (!session.inc_recurse || opts.delete_during == 2))
        touch_up_dirs(dir_flist, -1);

    if (DEBUG_GTE(GENR, 1))
        rprintf(OUT_INFO, "generate_files finished\n");
}
