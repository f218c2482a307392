// Alternate basis directories and the fuzzy basis. Owns the scans of the
// basis directories and of the fuzzy directory lists and the local copy or
// link made from a match; the generator decides when to ask and builds the
// directory lists.
#include "generator/altdest.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/exit.h"
#include "delta/receiver.h"
#include "flist/flist.h"
#include "generator/generator.h"
#include "generator/tovel.h"
#include "log/log.h"
#include "base/settings.h"
#include "util/syscall.h"
#include "util/util.h"
#include "util/util2.h"

// How closely an item in a basis directory matches the entry.
enum match_level {
    MATCH_NONE = 0,
    MATCH_TYPE = 1,      // an item of the right type exists
    MATCH_CONTENTS = 2,  // with the same contents
    MATCH_ATTRS = 3,     // and the same attributes
};

// The farthest a fuzzy candidate may be from the wanted name (16.16 fixed point).
constexpr uint32 FUZZY_MAX_DISTANCE = 25u << 16;

// Builds basis_dir[k]/fname in cmpbuf; false when it does not fit.
static bool basis_name(char *cmpbuf, int k, const char *fname)
{
    return pathjoin(cmpbuf, PATHBUF_LEN, opts.basis_dir[k], fname) < (size_t)PATHBUF_LEN;
}

// Makes `fname` a hard link to the basis item `oldname`. 1 on success.
static int link_to_basis(const char *fname, const char *oldname)
{
    if (do_link(oldname, fname) == 0)
        return 1;
    if (INFO_GTE(NAME, 1))
        rsyserr(OUT_INFO, errno, "link %s => %s failed", full_fname(fname), oldname);
    return 0;
}

// How well a basis item of the entry's type matches: each step needs the
// one before it (attributes count only once the contents are the same).
static int match_level(bool same_contents, const char *cmpbuf, file_struct *file, stat_x *sxp)
{
    if (!same_contents)
        return MATCH_TYPE;
    return unchanged_attrs(cmpbuf, file, sxp) ? MATCH_ATTRS : MATCH_CONTENTS;
}

int try_dests_reg(file_struct *file, const char *fname, int ndx, char *cmpbuf, stat_x *sxp,
                  bool find_exact, int itemizing, int code)
{
    (void)code;
    const struct stat real_st = sxp->st;
    struct stat best_st;
    int best = -1;
    int level = MATCH_NONE;

    for (int k = 0; k < opts.basis_dir_cnt && level < MATCH_ATTRS; k++) {
        if (!basis_name(cmpbuf, k, fname))
            continue;
        if (link_stat(cmpbuf, &sxp->st, 0) < 0 || !S_ISREG(sxp->st.st_mode))
            continue;
        // Only a better match replaces the best one found so far.
        int here = match_level(unchanged_file(cmpbuf, file, &sxp->st), cmpbuf, file, sxp);
        if (here > level) {
            level = here;
            best = k;
            best_st = sxp->st;
        }
    }

    if (level == MATCH_NONE) {
        sxp->st = real_st;
        return ALTDEST_NOTHING;
    }
    basis_name(cmpbuf, best, fname);
    sxp->st = best_st;

    bool try_copy = false;
    if (level == MATCH_ATTRS && !opts.copy_dest) {
        if (find_exact) {
            // Already the very file: nothing to redo.
            if (opts.link_dest && real_st.st_dev == best_st.st_dev && real_st.st_ino == best_st.st_ino) {
                sxp->st = real_st;
                return ALTDEST_NOTHING;
            }
            if (do_unlink(fname) < 0 && errno != ENOENT) {
                sxp->st = real_st;
                return ALTDEST_NOTHING;
            }
        }
        if (opts.link_dest) {
            if (!link_to_basis(fname, cmpbuf))
                try_copy = true;
            else if (!maybe_ATTRS_REPORT && (INFO_GTE(NAME, 2) || opts.stdout_format_has_i > 1))
                itemize(cmpbuf, file, ndx, 1, sxp, IF_LOCAL_CHANGE | IF_XNAME, 0, "");
        } else if (itemizing)
            itemize(cmpbuf, file, ndx, 0, sxp, 0, 0, nullptr);
        if (!try_copy) {
            if (INFO_GTE(NAME, 2) && maybe_ATTRS_REPORT)
                rprintf(OUT_CLIENT_INFO, "%s is uptodate\n", fname);
            return ALTDEST_HANDLED;
        }
    }

    if (!try_copy) {
        if (find_exact) {
            sxp->st = real_st;
            return ALTDEST_NOTHING;
        }
        if (level == MATCH_TYPE)
            return best;
    }

    if (!opts.dry_run && copy_altdest_file(cmpbuf, fname, file) < 0) {
        if (find_exact)
            sxp->st = real_st;
        return ALTDEST_NOTHING;
    }
    if (itemizing)
        itemize(fname, file, ndx, 0, sxp, IF_LOCAL_CHANGE, 0, nullptr);
    if (maybe_ATTRS_REPORT) {
        if (level == MATCH_CONTENTS && !itemizing && INFO_GTE(NAME, 1))
            rprintf(OUT_INFO, "%s\n", fname);
        else if (level == MATCH_ATTRS && INFO_GTE(NAME, 2))
            rprintf(OUT_CLIENT_INFO, "%s is uptodate\n", fname);
    }
    return ALTDEST_HANDLED;
}

// The type classes try_dests_non compares: an item of another class in a
// basis directory is no match.
enum nontype { NT_DIR, NT_SPECIAL, NT_DEVICE, NT_SYMLINK };

static bool same_class(nontype type, mode_t mode)
{
    switch (type) {
    case NT_DIR:
        return S_ISDIR(mode);
    case NT_SPECIAL:
        return S_ISFIFO(mode) || S_ISSOCK(mode);
    case NT_DEVICE:
        return S_ISCHR(mode) || S_ISBLK(mode);
    case NT_SYMLINK:
        return S_ISLNK(mode);
    }
    return false;
}

int try_dests_non(file_struct *file, const char *fname, int ndx, char *cmpbuf, stat_x *sxp,
                  int itemizing, int code)
{
    (void)code;
    nontype type;
    if (S_ISDIR(file->mode))
        type = NT_DIR;
    else if (S_ISFIFO(file->mode) || S_ISSOCK(file->mode))
        type = NT_SPECIAL;
    else if (S_ISCHR(file->mode) || S_ISBLK(file->mode))
        type = NT_DEVICE;
    else if (S_ISLNK(file->mode))
        type = NT_SYMLINK;
    else {
        rprintf(OUT_ERROR, "internal: try_dests_non() called with invalid mode (%o)\n",
                (int)file->mode);
        exit_cleanup(RERR_UNSUPPORTED);
    }

    struct stat best_st;
    int best = -1;
    int level = MATCH_NONE;

    for (int k = 0; k < opts.basis_dir_cnt && level < MATCH_ATTRS; k++) {
        if (!basis_name(cmpbuf, k, fname))
            continue;
        if (link_stat(cmpbuf, &sxp->st, 0) < 0 || !same_class(type, sxp->st.st_mode))
            continue;
        bool same_contents = false;
        switch (type) {
        case NT_DIR:
        case NT_SPECIAL:
            same_contents = true;
            break;
        case NT_DEVICE:
            same_contents = sxp->st.st_rdev == makedev(f_rdev_major(file), f_rdev_minor(file));
            break;
        case NT_SYMLINK:
            same_contents = symlink_points_to(cmpbuf, f_symlink(file));
            break;
        }
        int here = match_level(same_contents, cmpbuf, file, sxp);
        if (here > level) {
            level = here;
            best = k;
            best_st = sxp->st;
        }
    }

    if (level == MATCH_NONE)
        return ALTDEST_NOTHING;
    basis_name(cmpbuf, best, fname);
    sxp->st = best_st;
    if (level < MATCH_ATTRS)
        return best;

    bool linked = false;
    if (opts.link_dest && type != NT_DIR) {
        if (do_link(cmpbuf, fname) < 0) {
            rsyserr(OUT_XFER_ERROR, errno, "failed to hard-link %s with %s", cmpbuf, fname);
            return best;
        }
        linked = true;
    }
    if (itemizing && opts.stdout_format_has_i && (INFO_GTE(NAME, 2) || opts.stdout_format_has_i > 1)) {
        int chg = opts.compare_dest && type != NT_DIR ? 0 : IF_LOCAL_CHANGE;
        if (linked)
            chg |= IF_XNAME;
        itemize(cmpbuf, file, ndx, 0, sxp, chg | IF_MATCHED, 0, linked ? "" : nullptr);
    }
    if (INFO_GTE(NAME, 2) && maybe_ATTRS_REPORT)
        rprintf(OUT_CLIENT_INFO, "%s%s is uptodate\n", fname, type == NT_DIR ? "/" : "");
    return ALTDEST_HANDLED;
}

int copy_altdest_file(const char *src, const char *dest, file_struct *file)
{
    char tmpbuf[PATHBUF_LEN];
    const char *copy_to = dest;
    int fd_w = -1;

    if (!opts.inplace) {
        if ((fd_w = open_tmpfile(tmpbuf, dest, file)) < 0)
            return -1;
        copy_to = tmpbuf;
    }
    cleanup_set(copy_to, nullptr, nullptr, -1, -1);
    if (copy_file(src, copy_to, fd_w, file->mode) < 0) {
        if (INFO_GTE(COPY, 1))
            rsyserr(OUT_INFO, errno, "copy_file %s => %s", full_fname(src), copy_to);
        cleanup_disable();
        do_unlink(copy_to);
        return -1;
    }
    const char *partialptr = opts.partial_dir ? partial_dir_fname(dest) : nullptr;
    int ok = finish_transfer(dest, copy_to, src, partialptr, file, 1, 0);
    cleanup_disable();
    return ok ? 0 : -1;
}

// A file the generator may take as a fuzzy basis.
static bool fuzzy_candidate(const file_struct *fp)
{
    return f_is_active(fp) && S_ISREG(fp->mode) && f_length(fp) > 0
           && !(fp->flags & ENTRY_FILE_SENT);
}

file_struct *find_fuzzy(file_struct *file, file_list *const *dirlists, uchar *basis_type)
{
    // A file of the same length and time is most likely the same file renamed.
    for (int i = 0; i < opts.fuzzy_basis; i++) {
        const file_list *dl = dirlists[i];
        if (!dl)
            continue;
        for (int j = 0; j < dl->used; j++) {
            file_struct *fp = dl->files[j];
            if (!fuzzy_candidate(fp) || f_length(fp) != f_length(file)
                || cmp_time(fp->modtime, file->modtime) != 0)
                continue;
            if (DEBUG_GTE(FUZZY, 2))
                rprintf(OUT_INFO, "fuzzy size/modtime match for %s\n", f_name(fp, nullptr));
            *basis_type = (uchar)(BASIS_FUZZY + i);
            return fp;
        }
    }

    const char *name = file->basename;
    int name_len = (int)strlen(name), suf_len;
    const char *suf = find_filename_suffix(name, name_len, &suf_len);
    uint32 lowest = FUZZY_MAX_DISTANCE;
    file_struct *best = nullptr;

    for (int i = 0; i < opts.fuzzy_basis; i++) {
        const file_list *dl = dirlists[i];
        if (!dl)
            continue;
        for (int j = 0; j < dl->used; j++) {
            file_struct *fp = dl->files[j];
            if (!fuzzy_candidate(fp))
                continue;
            int len = (int)strlen(fp->basename), fp_suf_len;
            const char *fp_suf = find_filename_suffix(fp->basename, len, &fp_suf_len);
            // A different suffix weighs ten times a different name.
            uint32 dist = fuzzy_distance(fp->basename, len, name, name_len)
                          + 10 * fuzzy_distance(fp_suf, fp_suf_len, suf, suf_len);
            if (DEBUG_GTE(FUZZY, 2))
                rprintf(OUT_INFO, "fuzzy distance for %s = %d.%05d\n", f_name(fp, nullptr),
                        (int)(dist >> 16), (int)(dist & 0xFFFF));
            // On a tie the later candidate wins.
            if (dist <= lowest) {
                lowest = dist;
                best = fp;
                *basis_type = (uchar)(BASIS_FUZZY + i);
            }
        }
    }
    return best;
}
