// Backups: builds backup names, makes the backup directories they need, and
// keeps the old item at the backup name. Removing what stands in the way of
// a backup is left to delete.cpp.
#include "generator/backup.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "flist/flist.h"
#include "generator/delete.h"
#include "generator/tovel.h"
#include "log/log.h"
#include "base/settings.h"
#include "util/acls.h"
#include "util/syscall.h"
#include "util/util.h"

// A backup directory that keeps disappearing under us is given up on.
constexpr int MAX_MKDIR_RETRIES = 8;

static char backup_name_buf[PATHBUF_LEN];
static bool backup_root_ready;

// The backup directory itself (the user's path, links followed) is made
// once, component by component; nothing found in its path is ever removed.
static int make_backup_root()
{
    if (backup_root_ready)
        return 1;
    char path[PATHBUF_LEN];
    memcpy(path, opts.backup_dir_buf, opts.backup_dir_len);
    path[opts.backup_dir_len] = '\0';
    for (char *p = path + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        struct stat st;
        if (do_stat(path, &st) < 0) {
            if (errno != ENOENT || (do_mkdir(path, ACCESSPERMS) < 0 && errno != EEXIST)) {
                rsyserr(OUT_ERROR, errno, "backup mkdir %s failed", path);
                return 0;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            rprintf(OUT_ERROR, "backup directory %s is not a directory\n", path);
            return 0;
        }
        *p = '/';
    }
    backup_root_ready = true;
    return 1;
}

void reset_backup_root()
{
    backup_root_ready = false;
}

// 1 the name in backup_dir_buf is a directory, 0 it is missing (anything
// else found there has been removed), -1 error.
static int validate_backup_dir()
{
    struct stat st;
    if (do_lstat(opts.backup_dir_buf, &st) < 0) {
        if (errno == ENOENT)
            return 0;
        rsyserr(OUT_ERROR, errno, "backup lstat %s failed", opts.backup_dir_buf);
        return -1;
    }
    if (S_ISDIR(st.st_mode))
        return 1;
    int flags = get_del_for_flag(st.st_mode) | DELF_FOR_BACKUP | DELF_RECURSE;
    return delete_item(opts.backup_dir_buf, st.st_mode, flags) == DR_SUCCESS ? 0 : -1;
}

// Gives an entry made outside the file list the ACLs of the local item
// `name` it mirrors, so that setting its attributes copies them too.
static void attach_local_acl(file_struct *file, const char *name, const struct stat *stp)
{
    if (!opts.preserve_acls || S_ISLNK(file->mode))
        return;
    stat_x sx;
    sx.st = *stp;
    sx.acc_acl = sx.def_acl = nullptr;
    get_acl(name, &sx);
    cache_tmp_acl(file, &sx);
    free_acl(&sx);
}

// Gives the new backup directory in backup_dir_buf the attributes of the
// destination directory `rel` it mirrors.
static void copy_dir_attrs(const char *rel)
{
    struct stat st;
    if (do_stat(rel, &st) < 0) {
        rsyserr(OUT_ERROR, errno, "backup stat %s failed", full_fname(rel));
        return;
    }
    file_struct *file = make_file(rel, nullptr, &st, 0, FILTER_NONE);
    if (!file)
        return;
    attach_local_acl(file, rel, &st);
    set_file_attrs(opts.backup_dir_buf, file, nullptr, nullptr, 0);
    unmake_file(file);
    uncache_tmp_acls();
}

// Makes sure the directories of `fname` exist below the backup directory
// and leaves backup directory + fname + suffix in backup_dir_buf. The
// relative path left there by the previous call tells which directories
// are already known to exist.
static int copy_valid_path(const char *fname)
{
    char *rel = opts.backup_dir_buf + opts.backup_dir_len;
    size_t remainder = PATHBUF_LEN - (size_t)opts.backup_dir_len;
    char *name = rel;

    for (const char *f = fname, *b = rel; *f && *f == *b; f++, b++) {
        if (*b == '/')
            name = rel + (b - rel) + 1;
    }

    if (!make_backup_root())
        goto fail;

    if (stringjoin(rel, remainder, fname, opts.backup_suffix, (char *)nullptr) >= remainder) {
        rprintf(OUT_ERROR, "backup filename too long\n");
        goto fail;
    }

    char *b;
    for (; (b = strchr(name, '/')) != nullptr; name = b + 1) {
        *b = '\0';
        int val = validate_backup_dir();
        if (val < 0) {
            *b = '/';
            goto fail;
        }
        if (val == 0)
            break;
        *b = '/';
    }

    for (; b; name = b + 1, b = strchr(name, '/')) {
        *b = '\0';
        int tries = 0;
        while (do_mkdir(opts.backup_dir_buf, ACCESSPERMS) < 0) {
            int val = errno == EEXIST ? validate_backup_dir() : -2;
            if (val > 0)
                break;
            if (val == 0 && ++tries < MAX_MKDIR_RETRIES)
                continue;
            if (val == -2)
                rsyserr(OUT_ERROR, errno, "backup mkdir %s failed", opts.backup_dir_buf);
            *b = '/';
            goto fail;
        }
        copy_dir_attrs(rel);
        *b = '/';
    }
    return 1;

fail:
    *rel = '\0';
    return 0;
}

char *get_backup_name(const char *fname)
{
    if (opts.backup_dir)
        return copy_valid_path(fname) ? opts.backup_dir_buf : nullptr;
    if (stringjoin(backup_name_buf, sizeof backup_name_buf, fname, opts.backup_suffix, (char *)nullptr)
        < sizeof backup_name_buf)
        return backup_name_buf;
    rprintf(OUT_ERROR, "backup filename too long\n");
    return nullptr;
}

int link_or_rename(const char *from, const char *to, bool prefer_rename, struct stat *stp)
{
    if (!prefer_rename) {
        if (do_link(from, to) == 0) {
            if (DEBUG_GTE(BACKUP, 1))
                rprintf(OUT_INFO, "make_backup: HLINK %s successful.\n", from);
            return 2;
        }
        if (!S_ISREG(stp->st_mode) || errno == EEXIST || errno == EISDIR)
            return 0;
    }
    if (do_rename(from, to) < 0)
        return 0;
    // Renaming one hard link onto another of the same file changes
    // nothing, so the old name has to go explicitly.
    if (stp->st_nlink > 1 && !S_ISDIR(stp->st_mode))
        do_unlink(from);
    if (DEBUG_GTE(BACKUP, 1))
        rprintf(OUT_INFO, "make_backup: RENAME %s successful.\n", from);
    return 1;
}

// Keeps a copy of an item that could be neither linked nor renamed.
static int copy_backup(const char *fname, char *buf, struct stat *stp)
{
    file_struct *file = make_file(fname, nullptr, stp, 0, FILTER_NONE);
    if (!file)
        return BACKUP_MOVED;

    mode_t mode = file->mode;
    bool made = false;
    int ret = BACKUP_KEPT;

    if ((session.am_root && opts.preserve_devices && (S_ISCHR(mode) || S_ISBLK(mode)))
        || (opts.preserve_specials && (S_ISFIFO(mode) || S_ISSOCK(mode)))) {
        do_unlink(buf);
        if (do_mknod(buf, stp->st_mode, stp->st_rdev) < 0)
            rsyserr(OUT_ERROR, errno, "mknod %s failed", full_fname(buf));
        else {
            made = true;
            if (DEBUG_GTE(BACKUP, 1))
                rprintf(OUT_INFO, "make_backup: DEVICE %s successful.\n", fname);
        }
    } else if (S_ISLNK(mode) && opts.preserve_links) {
        const char *sl = f_symlink(file);
        if (opts.safe_symlinks && unsafe_symlink(sl, fname)) {
            if (INFO_GTE(SYMSAFE, 1))
                rprintf(OUT_INFO, "not backing up unsafe symlink \"%s\" -> \"%s\"\n", fname, sl);
        } else {
            do_unlink(buf);
            if (do_symlink(sl, buf) < 0)
                rsyserr(OUT_ERROR, errno, "link %s -> \"%s\"", full_fname(buf), sl);
            else {
                made = true;
                if (DEBUG_GTE(BACKUP, 1))
                    rprintf(OUT_INFO, "make_backup: SYMLINK %s successful.\n", fname);
            }
        }
    } else if (!S_ISREG(mode)) {
        rprintf(OUT_INFO, "make_bak: skipping non-regular file %s\n", fname);
    } else if (copy_file(fname, buf, -1, mode) < 0) {
        rsyserr(OUT_ERROR, errno, "keep_backup failed: %s -> \"%s\"", full_fname(fname), buf);
        ret = BACKUP_FAILED;
    } else {
        made = true;
        if (DEBUG_GTE(BACKUP, 1))
            rprintf(OUT_INFO, "make_backup: COPY %s successful.\n", fname);
    }

    if (made) {
        attach_local_acl(file, fname, stp);
        set_file_attrs(buf, file, nullptr, fname, 0);
    }
    unmake_file(file);
    uncache_tmp_acls();
    return ret;
}

int make_backup(const char *fname, bool prefer_rename)
{
    char *buf = get_backup_name(fname);
    if (!buf)
        return BACKUP_FAILED;

    struct stat st;
    if (do_lstat(fname, &st) < 0)
        return BACKUP_MOVED;

    int ret = link_or_rename(fname, buf, prefer_rename, &st);
    if (!ret && (errno == EEXIST || errno == EISDIR)) {
        // Something already holds the backup name (a directory tree even):
        // it makes way for the new backup.
        struct stat bst;
        if (do_lstat(buf, &bst) == 0) {
            int flags = get_del_for_flag(bst.st_mode) | DELF_FOR_BACKUP | DELF_RECURSE;
            if (delete_item(buf, bst.st_mode, flags) != DR_SUCCESS)
                return BACKUP_FAILED;
        }
        ret = link_or_rename(fname, buf, prefer_rename, &st);
    }
    if (!ret) {
        ret = copy_backup(fname, buf, &st);
        if (ret == BACKUP_FAILED)
            return ret;
    }

    if (INFO_GTE(BACKUP, 1))
        rprintf(OUT_INFO, "backed up %s to %s\n", fname, buf);
    return ret;
}
