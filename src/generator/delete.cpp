// Deletion on the receiving side: delete_item and the recursive removal of a
// directory's contents, the per-directory scan for extraneous items, the
// whole-tree pass, and the delete-delay list. Which moment deletes is the
// generator loop's choice; backups of deleted files come from backup.cpp.
#include "generator/delete.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "base/exit.h"
#include "base/role.h"
#include "delta/receiver.h"
#include "flist/flist.h"
#include "generator/backup.h"
#include "filter/exclude.h"
#include "io/io.h"
#include "log/log.h"
#include "log/logfmt.h"
#include "base/settings.h"
#include "util/syscall.h"
#include "util/util.h"

// Removes items from the destination, at once or from a saved list. delete_in_dir scans one
// directory and takes the entries whose names are not in cur_flist, passing them to delete_item
// or, with delete_during at 2, to remember_delete; do_delete_pass repeats this over the whole
// list. delete_item empties a directory through delete_dir_contents, which recurses and calls
// delete_item for each entry. Saved records collect in deldelay_buf, spill to a temp file when it
// fills, and are replayed by do_delayed_deletions.
int skipped_deletes;

static bool warned_about_io_error;

char *deldelay_buf;
int deldelay_cnt;
int deldelay_fd = -1;
static int deldelay_pos;

// Lists a destination directory for deletion. Links are never followed
// here, whatever --copy-links asks of the sending side: what is listed is
// what gets removed.
static file_list *scan_dir_for_delete(char *dirname)
{
    // The link options are globals, so they are switched off just for the scan and must be put
    // back before returning.
    int save_copy_links = opts.copy_links, save_copy_dirlinks = opts.copy_dirlinks;
    int save_copy_unsafe_links = opts.copy_unsafe_links;
    opts.copy_links = opts.copy_dirlinks = opts.copy_unsafe_links = 0;
    file_list *dirlist = get_dirlist(dirname, -1, 0);
    opts.copy_links = save_copy_links;
    opts.copy_dirlinks = save_copy_dirlinks;
    opts.copy_unsafe_links = save_copy_unsafe_links;
    return dirlist;
}

static bool is_owned_unwritable(const file_struct *fp)
{
    return !session.am_root && !(fp->mode & S_IWUSR) && (fp->flags & ENTRY_OWNED_BY_US);
}

static void count_deletion(mode_t mode)
{
    // Slot 0 is the total, which delete_item compares with max_delete. Regular files have no slot
    // of their own: after two files and one directory, slot 0 is 3 and slot 1 is 1.
    stats.deleted_counts[0]++;
    if (S_ISDIR(mode))
        stats.deleted_counts[1]++;
    else if (S_ISLNK(mode))
        stats.deleted_counts[2]++;
    else if (S_ISCHR(mode) || S_ISBLK(mode))
        stats.deleted_counts[3]++;
    else if (!S_ISREG(mode))
        stats.deleted_counts[4]++;
}

static const char *type_word(int flags)
{
    if (flags & DELF_FOR_FILE)
        return "regular file";
    if (flags & DELF_FOR_DIR)
        return "directory";
    if (flags & DELF_FOR_SYMLINK)
        return "symlink";
    if (flags & DELF_FOR_DEVICE)
        return "device file";
    return "special file";
}

int get_del_for_flag(mode_t mode)
{
    if (S_ISREG(mode))
        return DELF_FOR_FILE;
    if (S_ISDIR(mode))
        return DELF_FOR_DIR;
    if (S_ISLNK(mode))
        return DELF_FOR_SYMLINK;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return DELF_FOR_DEVICE;
    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        return DELF_FOR_SPECIAL;
    rprintf(OUT_ERROR, "internal error: no make-room flag for mode 0%o [%s]\n", (int)mode, who_am_i());
    exit_cleanup(RERR_UNSUPPORTED);
}

// The name must be longer than the suffix: with suffix "~", "a~" is a backup but a file named just
// "~" is not.
int is_backup_file(const char *fn)
{
    size_t len = strlen(fn);
    size_t suffix_len = (size_t)opts.backup_suffix_len;
    return opts.backup_suffix && len > suffix_len && strcmp(fn + len - suffix_len, opts.backup_suffix) == 0;
}

// Deletes one item and returns a DR_ code. A directory is emptied first unless DELF_DIR_EMPTY is
// set. Deletions that make room for another item are not held to max_delete, logged or counted.
// `fbuf` must have PATHBUF_LEN bytes, because emptying a directory appends entry names to it in
// place.
int delete_item(char *fbuf, mode_t mode, int flags)
{
    int ret;
    const char *what;
    bool ok;

    if (DEBUG_GTE(DEL, 2))
        rprintf(OUT_INFO, "delete_item(%s) mode=%o flags=%d\n", fbuf, (int)mode, flags);

    if ((flags & DELF_MAKE_WRITABLE) || (S_ISDIR(mode) && !(flags & DELF_DIR_EMPTY))) {
        // The caller's idea of the type may be old (a delayed deletion): a
        // directory whose contents are to go must still be a real one, and
        // a chmod must not reach through a symlink.
        struct stat st;
        if (do_lstat(fbuf, &st) < 0) {
            if (errno == ENOENT)
                return DR_SUCCESS;
        } else if ((st.st_mode & S_IFMT) != (mode & S_IFMT))
            mode = st.st_mode;
    }

    if ((flags & DELF_MAKE_WRITABLE) && !S_ISLNK(mode)) {
        mode |= S_IWUSR;
        do_chmod(fbuf, mode);
    }

    if (S_ISDIR(mode) && !(flags & DELF_DIR_EMPTY)) {
        ignore_perishable = 1;
        ret = delete_dir_contents(fbuf, flags);
        ignore_perishable = 0;
        if (ret == DR_NOT_EMPTY || ret == DR_AT_LIMIT)
            goto check_ret;
    }

    // Tested after the contents have gone, so items removed inside a directory have already used
    // up part of the limit. A negative max_delete means no limit.
    if (!(flags & DEL_MAKE_ROOM) && opts.max_delete >= 0 && stats.deleted_counts[0] >= opts.max_delete) {
        skipped_deletes++;
        return DR_AT_LIMIT;
    }

    if (S_ISDIR(mode)) {
        what = "rmdir";
        ok = do_rmdir(fbuf) == 0;
    } else if (opts.make_backups > 0 && !(flags & DELF_FOR_BACKUP) && (opts.backup_dir || !is_backup_file(fbuf))) {
        // Without a backup directory, a file that already carries the suffix doesn't get here, or
        // "a~" would be kept as "a~~".
        what = "make_backup";
        int kept = make_backup(fbuf, true);
        if (kept == 0) {
            rprintf(OUT_ERROR, "delete_file: %s(%s) failed\n", what, fbuf);
            ret = DR_FAILURE;
            goto check_ret;
        }
        ok = true;
        // With renaming preferred, 2 comes from copy_backup, which leaves the item at its own
        // name, so it still has to be unlinked.
        if (kept == 2) {
            what = "unlink";
            ok = robust_unlink(fbuf) == 0;
        }
    } else {
        what = "unlink";
        ok = robust_unlink(fbuf) == 0;
    }

    if (ok) {
        if (!(flags & DEL_MAKE_ROOM)) {
            log_delete(fbuf, mode);
            count_deletion(mode);
        }
        ret = DR_SUCCESS;
    } else if (S_ISDIR(mode) && (errno == ENOTEMPTY || errno == EEXIST)) {
        rprintf(OUT_INFO, "cannot delete non-empty directory: %s\n", fbuf);
        ret = DR_NOT_EMPTY;
    } else if (errno == ENOENT) {
        // An item that is already gone counts as success, but is neither logged nor counted.
        ret = DR_SUCCESS;
    } else {
        rsyserr(OUT_ERROR, errno, "delete_file: %s(%s) failed", what, fbuf);
        ret = DR_FAILURE;
    }

check_ret:
    if (ret != DR_SUCCESS && (flags & DEL_MAKE_ROOM)) {
        rprintf(OUT_XFER_ERROR, "could not make way for %s %s: %s\n",
                (flags & DELF_FOR_BACKUP) ? "backup" : "new", type_word(flags), fbuf);
    }
    return ret;
}

// Empties the directory `fname` but leaves the directory itself to the caller. Without
// DELF_RECURSE it deletes nothing and only reports whether there are entries. An entry that can't
// go makes the result DR_NOT_EMPTY but doesn't stop the others.
int delete_dir_contents(char *fname, int flags)
{
    if (DEBUG_GTE(DEL, 3))
        rprintf(OUT_INFO, "delete_dir_contents(%s) flags=%d\n", fname, flags);

    size_t dlen = strlen(fname);
    // Room for "/" and at least one character of a name.
    if (dlen + 2 >= PATHBUF_LEN) {
        rprintf(OUT_ERROR, "delete_dir_contents: name too long: %s\n", fname);
        return DR_NOT_EMPTY;
    }

    void *save_filters = push_local_filters(fname, (unsigned int)dlen);
    // Zeroed right before the scan and read right after it, because the nested calls below use the
    // same counter. If it is above zero the directory has to stay, though the listed entries are
    // still deleted.
    non_perishable_cnt = 0;
    file_list *dirlist = scan_dir_for_delete(fname);
    int ret = non_perishable_cnt ? DR_NOT_EMPTY : DR_SUCCESS;

    if (dirlist->used && !(flags & DELF_RECURSE))
        ret = DR_NOT_EMPTY;
    else if (dirlist->used) {
        char *p = fname + dlen;
        if (dlen != 1 || *fname != '/')
            *p++ = '/';
        size_t remainder = PATHBUF_LEN - (size_t)(p - fname);
        // Only the bits of the second byte are handed down; the calls below add DELF_RECURSE and
        // DELF_DIR_EMPTY themselves.
        const int high_flags = flags & 0xFF00;

        // Last to first, so that a directory's contents go before it.
        for (int j = dirlist->used - 1; j >= 0; j--) {
            file_struct *fp = dirlist->files[j];
            if (!f_is_active(fp))
                continue;
            if (fp->flags & ENTRY_MOUNT_POINT) {
                if (DEBUG_GTE(DEL, 1))
                    rprintf(OUT_INFO, "mount point, %s, pins parent directory\n", f_name(fp, nullptr));
                ret = DR_NOT_EMPTY;
                continue;
            }
            // `p` stays just behind the directory part, so each name overwrites the one before. A
            // name that doesn't fit is skipped, as a cut-off path could name another item.
            if (strlcpy(p, fp->basename, remainder) >= remainder) {
                ret = DR_NOT_EMPTY;
                continue;
            }
            if (is_owned_unwritable(fp))
                do_chmod(fname, fp->mode | S_IWUSR);
            if (S_ISDIR(fp->mode)
                && delete_dir_contents(fname, DELF_RECURSE | DELF_DIR_EMPTY | high_flags) != DR_SUCCESS)
                ret = DR_NOT_EMPTY;
            // Runs even when a subdirectory kept something: rmdir then refuses it, and the failure
            // is reported.
            if (delete_item(fname, fp->mode, DELF_DIR_EMPTY | high_flags) != DR_SUCCESS)
                ret = DR_NOT_EMPTY;
        }
        // Gives the caller its own path back, which the recursion relies on.
        fname[dlen] = '\0';
    }

    flist_free(dirlist);
    pop_local_filters(save_filters);

    if (ret == DR_NOT_EMPTY)
        rprintf(OUT_INFO, "cannot delete non-empty directory: %s\n", fname);
    return ret;
}

// True when `name` is the backup directory itself (given relative to the
// destination): deleting it would move every old backup into itself.
static bool is_backup_dir(const char *name)
{
    if (!opts.backup_dir || !opts.make_backups)
        return false;
    // backup_dir_len counts the trailing slash, and the buffer may hold an earlier backup path
    // behind it, so only the prefix is compared: "bak" (3) matches "bak/" (4).
    size_t len = strlen(name);
    return (int)len + 1 == opts.backup_dir_len && strncmp(opts.backup_dir_buf, name, len) == 0
           && opts.backup_dir_buf[len] == '/';
}

void delete_in_dir(char *fbuf, file_struct *file, dev_t dev)
{
    if (!fbuf) {
        change_local_filter_dir(nullptr, 0, 0);
        return;
    }

    if (DEBUG_GTE(DEL, 2))
        rprintf(OUT_INFO, "delete_in_dir(%s)\n", fbuf);

    if (allowed_lull)
        maybe_send_keepalive(time(nullptr), MSK_ALLOW_FLUSH);

    // After an I/O error the file list may lack items that do exist at the source, and these would
    // look extraneous here.
    if ((io_error & IOERR_GENERAL) && !opts.ignore_errors) {
        if (!warned_about_io_error) {
            rprintf(OUT_INFO, "IO error encountered -- skipping file deletion\n");
            warned_about_io_error = true;
        }
        return;
    }

    // A directory reached through a symlink this transfer may have made
    // could lie outside the destination.
    if (path_uses_received_symlink(fbuf))
        return;

    int dlen = (int)strlen(fbuf);
    change_local_filter_dir(fbuf, dlen, f_depth(file));

    // The top directory sets the device that those below it are compared with, so it has to be
    // visited before them.
    if (opts.one_file_system) {
        if (file->flags & ENTRY_TOP_DIR)
            filesystem_dev = dev;
        else if (filesystem_dev != dev)
            return;
    }

    file_list *dirlist = scan_dir_for_delete(fbuf);
    char delbuf[PATHBUF_LEN];

    for (int i = dirlist->used - 1; i >= 0; i--) {
        file_struct *fp = dirlist->files[i];
        if (!f_is_active(fp))
            continue;
        if (fp->flags & ENTRY_MOUNT_POINT) {
            if (INFO_GTE(MOUNT, 1))
                rprintf(OUT_INFO, "cannot delete mount point: %s\n", f_name(fp, nullptr));
            continue;
        }
        // Only the name matters: a changed type is a make-room deletion.
        if (flist_find_ignore_dirness(cur_flist, fp) >= 0)
            continue;
        int flags = DELF_RECURSE;
        if (is_owned_unwritable(fp))
            flags |= DELF_MAKE_WRITABLE;
        if (!f_name(fp, delbuf) || is_backup_dir(delbuf))
            continue;
        if (opts.delete_during == 2) {
            // Going on after a failed flush would delete the remaining entries at once, since
            // delete_during is then 0.
            if (!remember_delete(fp, delbuf, flags))
                break;
        } else
            delete_item(delbuf, fp->mode, flags);
    }

    flist_free(dirlist);
}

void do_delete_pass()
{
    char fbuf[PATHBUF_LEN];

    if (opts.dry_run > 1 || opts.list_only)
        return;

    for (int j = cur_flist->low; j <= cur_flist->high; j++) {
        file_struct *file = cur_flist->sorted[j];
        if (!f_is_active(file) || !f_name(file, fbuf))
            continue;

        if (!S_ISDIR(file->mode))
            continue;
        if (!(file->flags & ENTRY_CONTENT_DIR)) {
            // Nothing is deleted here, but the filter state still has to follow the walk through
            // the tree.
            change_local_filter_dir(fbuf, (int)strlen(fbuf), f_depth(file));
            continue;
        }

        if (DEBUG_GTE(DEL, 1) && (file->flags & ENTRY_TOP_DIR))
            rprintf(OUT_INFO, "deleting in %s\n", fbuf);

        // The directory itself is taken through a link only with
        // --keep-dirlinks; its contents never are.
        struct stat st;
        if (do_lstat(fbuf, &st) < 0)
            continue;
        if (S_ISLNK(st.st_mode) && opts.keep_dirlinks && do_stat(fbuf, &st) < 0)
            continue;
        if (!S_ISDIR(st.st_mode))
            continue;
        delete_in_dir(fbuf, file, st.st_dev);
    }
    delete_in_dir(nullptr, nullptr, 0);

    if (INFO_GTE(FLIST, 2) && !session.am_server)
        rprintf(OUT_INFO, "                    \r");
}

// --- the delete-delay list ---------------------------------------------------

void init_delete_delay()
{
    if (!deldelay_buf) {
        deldelay_buf = (char *)malloc(DELDELAY_SIZE);
        if (!deldelay_buf)
            out_of_memory("delete-delay");
    }
    deldelay_cnt = deldelay_pos = 0;
}

void free_delete_delay()
{
    free(deldelay_buf);
    deldelay_buf = nullptr;
    deldelay_cnt = deldelay_pos = 0;
    if (deldelay_fd >= 0)
        close(deldelay_fd);
    deldelay_fd = -1;
}

// The list could not be kept: the rest of the deletions fall to a pass at
// the end, which incremental recursion cannot have.
static void give_up_delete_delay()
{
    opts.delete_during = 0;
    opts.delete_after = !session.inc_recurse;
}

// Opens the temp file behind the buffer, or returns 0 after giving up the list. dry_run is cleared
// for the create and the unlink, because the list needs a real file even when the deletions won't
// be real; both exits restore it.
int start_delete_delay_temp()
{
    char fnametmp[PATHBUF_LEN];
    int save_dry_run = opts.dry_run;

    opts.dry_run = 0;
    if (!get_tmpname(fnametmp, "deldelay", false) || (deldelay_fd = do_mkstemp(fnametmp, 0600)) < 0) {
        opts.dry_run = save_dry_run;
        deldelay_fd = -1;
        rprintf(OUT_INFO, "NOTE: Unable to create delete-delay temp file%s.\n",
                session.inc_recurse ? "" : " -- switching to --delete-after");
        give_up_delete_delay();
        return 0;
    }
    // The open descriptor keeps the data while the name disappears at once, so no file is left
    // behind if the process dies.
    do_unlink(fnametmp);
    opts.dry_run = save_dry_run;
    return 1;
}

// Appends the buffer to the temp file, which is made on first use, and empties the buffer. A short
// write counts as failure.
int flush_delete_delay()
{
    if (deldelay_fd < 0 && !start_delete_delay_temp())
        return 0;
    if (full_write(deldelay_fd, deldelay_buf, deldelay_cnt) != deldelay_cnt) {
        rsyserr(OUT_ERROR, errno, "flush of delete-delay buffer");
        give_up_delete_delay();
        close(deldelay_fd);
        deldelay_fd = -1;
        return 0;
    }
    deldelay_cnt = 0;
    return 1;
}

// Adds one record: "!" if the item must be made writable, the mode in hex, a space, the name and a
// null byte. Mode 0100644 and name "a/b" become "81a4 a/b" plus the null, 9 bytes. Returns 0 if
// the record can't be stored.
int remember_delete(file_struct *file, const char *fname, int flags)
{
    char head[16];
    int head_len = snprintf(head, sizeof head, "%s%x ", (flags & DELF_MAKE_WRITABLE) ? "!" : "",
                            (unsigned int)file->mode);
    size_t name_len = strlen(fname) + 1;
    size_t need = (size_t)head_len + name_len;

    if (name_len > PATHBUF_LEN || need > (size_t)DELDELAY_SIZE) {
        rprintf(OUT_ERROR, "filename too long for the delete-delay list: %s\n", fname);
        return 0;
    }
    if ((size_t)deldelay_cnt + need > (size_t)DELDELAY_SIZE && !flush_delete_delay())
        return 0;
    memcpy(deldelay_buf + deldelay_cnt, head, head_len);
    memcpy(deldelay_buf + deldelay_cnt + head_len, fname, name_len);
    deldelay_cnt += (int)need;
    return 1;
}

static int invalid_delay_data()
{
    rprintf(OUT_ERROR, "ERROR: invalid data in delete-delay file.\n");
    return -1;
}

// Puts the next name in `buf` (PATHBUF_LEN bytes) and returns its mode, or -1 both at the end of
// the list and on an error. When the buffer holds no complete record, the partial one moves to the
// front and more is read from the temp file behind it.
int read_delay_line(char *buf, int *flags_p)
{
    char *bp, *end;

    *flags_p = 0;
    while (true) {
        bp = deldelay_buf + deldelay_pos;
        end = (char *)memchr(bp, '\0', deldelay_cnt - deldelay_pos);
        if (end)
            break;

        int left = deldelay_cnt - deldelay_pos;
        if (deldelay_fd < 0)
            return left ? invalid_delay_data() : -1;
        // remember_delete refuses records longer than the buffer, so a full one without a null
        // byte is invalid. Reading on would also ask for 0 bytes and look like end of file.
        if (left == DELDELAY_SIZE)
            return invalid_delay_data();
        memmove(deldelay_buf, bp, left);
        deldelay_pos = 0;
        deldelay_cnt = left;
        ssize_t n;
        do
            n = read(deldelay_fd, deldelay_buf + left, DELDELAY_SIZE - left);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            rsyserr(OUT_ERROR, errno, "reading delete-delay file");
            return -1;
        }
        if (n == 0) {
            if (left)
                rprintf(OUT_ERROR, "ERROR: unexpected EOF in delete-delay file.\n");
            return -1;
        }
        deldelay_cnt += (int)n;
    }
    deldelay_pos = (int)(end + 1 - deldelay_buf);

    if (*bp == '!') {
        bp++;
        *flags_p = DELF_MAKE_WRITABLE;
    }
    unsigned int mode = 0;
    const char *hex = bp;
    // The test of `*bp` is needed because strchr also finds the terminating null.
    for (; *bp && strchr("0123456789abcdef", *bp); bp++) {
        mode = mode * 16 + (unsigned int)(*bp <= '9' ? *bp - '0' : *bp - 'a' + 10);
        // The limit also keeps the returned int from turning negative, which would read as the end
        // of the list.
        if (mode > 0xFFFF)
            return invalid_delay_data();
    }
    if (bp == hex || *bp != ' ' || bp + 1 == end)
        return invalid_delay_data();
    bp++;
    size_t len = (size_t)(end - bp) + 1;
    if (len > PATHBUF_LEN) {
        rprintf(OUT_ERROR, "ERROR: filename too long in delete-delay file.\n");
        return -1;
    }
    memcpy(buf, bp, len);
    return (int)mode;
}

// Prepares for reading from the first record. Without a temp file the whole list is in the buffer
// and only the position moves. With one, the rest of the buffer is flushed first, so that reading
// starts with an empty buffer at the beginning of the file.
int rewind_delete_delay()
{
    if (!deldelay_buf)
        return 0;
    if (deldelay_fd >= 0) {
        if (deldelay_cnt && !flush_delete_delay())
            return 0;
        if (lseek(deldelay_fd, 0, SEEK_SET) < 0) {
            rsyserr(OUT_ERROR, errno, "reading delete-delay file");
            return 0;
        }
    }
    deldelay_pos = 0;
    return 1;
}

void do_delayed_deletions(char *delbuf)
{
    int mode, flags;

    if (!rewind_delete_delay())
        return;
    while ((mode = read_delay_line(delbuf, &flags)) >= 0) {
        // Checked again because the transfer may have put a symlink into the path since the
        // deletion was recorded.
        if (path_uses_received_symlink(delbuf))
            continue;
        delete_item(delbuf, (mode_t)mode, flags | DELF_RECURSE);
    }
    if (deldelay_fd >= 0) {
        close(deldelay_fd);
        deldelay_fd = -1;
    }
    deldelay_cnt = deldelay_pos = 0;
}
