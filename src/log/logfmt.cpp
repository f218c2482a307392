// Per-file log lines: the --out-format and log-file-format escapes, the
// itemized-change string, and which item deserves a line where. Message
// routing itself lives in log.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "base/exit.h"
#include "base/role.h"
#include "flist/flist.h"
#include "flist/itemflags.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "log/logfmt.h"
#include "base/settings.h"
#include "util/util.h"

// Turns a format string into one finished line per file and passes it to rwrite. maybe_log_item
// decides whether an item is worth a line and for whom, log_item picks the destinations and their
// formats, and log_formatted expands the percent escapes. Deletions skip the first two steps:
// log_delete builds a temporary entry and either sends the name to the peer or formats the line
// itself. The byte counts in a line are differences from a snapshot, so remember_initial_stats has
// to run before a file's data moves.
constexpr int MAX_FORMAT_LEN = 1024;

daemon_log_info daemon_log;

// The payload counters when the current file started.
static long long initial_data_read, initial_data_written;
constexpr int LINE_BUF_LEN = 2048;

static bool is_device(mode_t m)
{
    return S_ISCHR(m) || S_ISBLK(m);
}

static bool is_special(mode_t m)
{
    return S_ISFIFO(m) || S_ISSOCK(m);
}

// Fills eleven characters and a NUL, so `c` needs at least 12 bytes. A received regular file with
// a new size and time, with times preserved, gives ">f.st......": direction, type, then one
// position per attribute.
void item_change_string(char *c, int iflags, mode_t mode, const char *op)
{
    if (iflags & IF_DELETED) {
        memcpy(c, "*deleting  ", 12);
        return;
    }
    // A local change outranks a transfer. '<' needs an `op` starting with 's', which log_item
    // passes as "send" on the sender; with a local server a transfer shows '>' on either side.
    if (iflags & IF_LOCAL_CHANGE)
        c[0] = (iflags & IF_XNAME) ? 'h' : 'c';
    else if (!(iflags & IF_TRANSFER))
        c[0] = '.';
    else if (!session.local_server && *op == 's')
        c[0] = '<';
    else
        c[0] = '>';
    c[1] = S_ISLNK(mode) ? 'L' : S_ISDIR(mode) ? 'd' : is_special(mode) ? 'S' : is_device(mode) ? 'D' : 'f';
    c[2] = (iflags & IF_CHANGE) ? 'c' : '.';
    c[3] = (iflags & IF_SIZE) && !S_ISLNK(mode) ? 's' : '.';
    // A capital T means the time differs but times are not being preserved; for a symlink it also
    // covers a receiver without symlink times and a time that failed to be set.
    if (!(iflags & IF_MTIME))
        c[4] = '.';
    else if (S_ISLNK(mode))
        c[4] = opts.preserve_times <= 0 || !session.receiver_symlink_times || (iflags & IF_TIME_FAILED) ? 'T' : 't';
    else
        c[4] = opts.preserve_times <= 0 ? 'T' : 't';
    c[5] = (iflags & IF_PERMS) ? 'p' : '.';
    c[6] = (iflags & IF_OWNER) ? 'o' : '.';
    c[7] = (iflags & IF_GROUP) ? 'g' : '.';
    c[8] = (iflags & IF_ATIME) ? 'u' : '.';
    c[9] = (iflags & IF_ACL) ? 'a' : '.';
    c[10] = (iflags & IF_XATTR) ? 'x' : '.';
    c[11] = '\0';

    // Overwrites the nine attribute positions but keeps direction and type, so a new received file
    // reads ">f+++++++++". IF_NEW wins when both flags are set.
    if (iflags & (IF_NEW | IF_NO_DATA)) {
        char ch = (iflags & IF_NEW) ? '+' : '?';
        for (int i = 2; i < 11; i++)
            c[i] = ch;
    } else if (c[0] == '.' || c[0] == 'h' || c[0] == 'c') {
        int i;
        // The empty loop reaches 11 only if all nine attributes are dots; they are then blanked,
        // so an unchanged directory shows ".d" and nine spaces. Transferred items keep their dots.
        for (i = 2; i < 11 && c[i] == '.'; i++) {
        }
        if (i == 11)
            memset(c + 2, ' ', 9);
    }
}

// Skips "%", apostrophes, "-" and digits; returns the escape letter's
// position and the apostrophe count.
static const char *parse_escape(const char *p, int *quotes, char *width, size_t width_size)
{
    size_t w = 0;
    *quotes = 0;
    for (p++; *p == '\''; p++)
        ++*quotes;
    if (*p == '-' && w + 1 < width_size)
        width[w++] = *p++;
    // At most 23 digits are taken, which with a sign and the NUL fits the callers' 32-byte
    // buffers. From "%-10'l" the result is width "-10", one apostrophe and a pointer to 'l'.
    for (int digits = 0; *p >= '0' && *p <= '9' && digits < 23; p++, digits++) {
        if (w + 1 < width_size)
            width[w++] = *p;
    }
    for (; *p == '\''; p++)
        ++*quotes;
    width[w] = '\0';
    return p;
}

int log_format_has(const char *format, char esc)
{
    if (!format)
        return 0;
    for (const char *p = format; (p = strchr(p, '%')) != nullptr;) {
        int quotes;
        char width[32];
        p = parse_escape(p, &quotes, width, sizeof width);
        if (*p == esc)
            return 1;
        // Stepping past the letter matters for "%%i": the second percent is the first one's
        // letter, so the 'i' is plain text. log_formatted advances in the same way, which keeps
        // the two in agreement.
        if (*p)
            p++;
    }
    return 0;
}

static const char *number_text(int64 num, int quotes)
{
    return do_big_num(num, quotes, nullptr);
}

// Expands escapes from left to right inside one buffer. `format` and `file` must not be null,
// while `fname` and `hlink` may be: the name then comes from the entry, and the link text from its
// symlink target, if it has one.
void log_formatted(int code, const char *format, const char *op, file_struct *file,
                   const char *fname, int iflags, const char *hlink)
{
    char buf[LINE_BUF_LEN];
    char val[PATHBUF_LEN * 2 + 16];
    size_t len;

    if (strlen(format) >= (size_t)MAX_FORMAT_LEN) {
        rprintf(OUT_ERROR, "log-format string is WAY too long!\n");
        exit_cleanup(RERR_MESSAGEIO);
    }
    len = strlen(format);
    memcpy(buf, format, len);
    // The newline also ends an escape cut short: a format ending in "%" gets the newline as its
    // letter, matches no case and is printed as it stands.
    buf[len++] = '\n';
    buf[len] = '\0';

    for (char *p = buf; (p = strchr(p, '%')) != nullptr;) {
        int quotes;
        char width[32];
        char *s = p;
        char *e = (char *)parse_escape(p, &quotes, width, sizeof width);
        if (!*e)
            break;
        const char *n = nullptr;
        bool formatted = false;
        switch (*e) {
        case 'a':
            n = daemon_log.client_addr;
            break;
        case 'h':
            n = daemon_log.client_host;
            break;
        case 'm':
            n = curr_module_name;
            break;
        case 'P':
            n = daemon_log.module_path;
            break;
        case 'u':
            n = daemon_log.user;
            break;
        case 'b':
        case 'c': {
            int64 b = 0;
            if (iflags & IF_TRANSFER) {
                // 'b' counts file data in the direction of the transfer and 'c' the opposite one:
                // on the sender 'b' is bytes written and 'c' bytes read, on the receiver the
                // reverse. Items that were not transferred show 0.
                bool written = (*e == 'b') == (bool)session.am_sender;
                b = written ? total_data_written - initial_data_written
                            : total_data_read - initial_data_read;
            }
            n = number_text(b, quotes);
            break;
        }
        case 'B': {
            char perms[16];
            permstring(perms, file->mode);
            snprintf(val, sizeof val, "%s", perms + 1);
            n = val;
            break;
        }
        case 'C':
            if (opts.always_checksum && S_ISREG(file->mode) && session.protocol_version >= 30) {
                const uchar *sum = (const uchar *)f_sum(file);
                for (int i = 0; i < checksum_len; i++)
                    snprintf(val + 2 * i, 3, "%02x", sum[i]);
            } else {
                // Blanks as wide as the hex digits keep later columns aligned for items without a
                // checksum.
                memset(val, ' ', 2 * checksum_len);
                val[2 * checksum_len] = '\0';
            }
            n = val;
            break;
        case 'f': {
            const char *name = fname ? fname : f_name(file, nullptr);
            if (session.am_sender && f_root_path(file))
                snprintf(val, sizeof val, "%s/%s", f_root_path(file), name);
            else
                snprintf(val, sizeof val, "%s", name ? name : "");
            clean_fname(val, 0);
            n = val[0] == '/' ? val + 1 : val;
            break;
        }
        case 'G':
            if (!gid_ndx || (file->flags & ENTRY_SKIP_GROUP))
                n = "DEFAULT";
            else {
                snprintf(val, sizeof val, "%u", (unsigned)f_group(file));
                n = val;
            }
            break;
        case 'i':
            item_change_string(val, iflags, file->mode, op);
            n = val;
            break;
        case 'l':
            n = number_text(f_length(file), quotes);
            break;
        case 'L':
            // A hard-link name takes precedence over a symlink target. With neither, blanks are
            // produced only if a width was given, so a bare %L adds nothing to the line.
            if (hlink && *hlink)
                snprintf(val, sizeof val, " => %s", hlink);
            else if (S_ISLNK(file->mode))
                snprintf(val, sizeof val, " -> %s", f_symlink(file));
            else if (*width)
                snprintf(val, sizeof val, "    ");
            else
                val[0] = '\0';
            n = val;
            break;
        case 'M': {
            time_t t = file->modtime;
            struct tm *tm = localtime(&t);
            strftime(val, sizeof val, "%Y/%m/%d-%H:%M:%S", tm);
            n = val;
            break;
        }
        case 'n': {
            const char *name = fname ? fname : f_name(file, nullptr);
            snprintf(val, sizeof val, "%s%s", name ? name : "", S_ISDIR(file->mode) ? "/" : "");
            n = val;
            break;
        }
        case 'o':
            n = op;
            break;
        case 'p':
            snprintf(val, sizeof val, "%d", (int)getpid());
            n = val;
            break;
        case 't': {
            time_t t = time(nullptr);
            struct tm *tm = localtime(&t);
            strftime(val, sizeof val, "%Y/%m/%d %H:%M:%S", tm);
            n = val;
            break;
        }
        case 'U':
            snprintf(val, sizeof val, "%u", uid_ndx ? (unsigned)f_owner(file) : 0u);
            n = val;
            break;
        default:
            break;
        }
        // An unknown letter or a null value leaves the escape in the line as it was written.
        if (!n) {
            p = e + 1;
            continue;
        }
        char wide[PATHBUF_LEN * 2 + 16];
        // The width is a minimum and never cuts a value. "-10" with "send" gives "send" and six
        // spaces; "10" puts the spaces in front.
        if (!formatted && *width) {
            snprintf(wide, sizeof wide, "%*s", atoi(width), n);
            if (width[0] == '-')
                snprintf(wide, sizeof wide, "%-*s", atoi(width + 1), n);
            n = wide;
        }
        size_t vlen = strlen(n);
        size_t esc_len = e + 1 - s;
        size_t tail = strlen(e + 1);
        // The sum must stay below 2048 to leave a byte for the NUL: 10 bytes before, a value of
        // 2000 and a tail of 37 make 2047 and just fit; one more ends the run.
        if ((size_t)(s - buf) + vlen + tail >= LINE_BUF_LEN) {
            rprintf(OUT_ERROR, "buffer overflow expanding %%%c -- exiting\n", *e);
            exit_cleanup(RERR_MESSAGEIO);
        }
        (void)esc_len;
        // The tail moves first, with its NUL, because a value longer than its escape would
        // overwrite it.
        memmove(s + vlen, e + 1, tail + 1);
        memcpy(s, n, vlen);
        // The scan resumes after the inserted value, so a file named "a%n" is not expanded again.
        p = s + vlen;
    }
    rwrite(code, buf, (int)strlen(buf), 0);
}

// OUT_LOG_ONLY limits the line to the log file and OUT_CLIENT_INFO to the client's output; other
// codes try both. The two lines go out under those same two classes, and rwrite never logs
// OUT_CLIENT_INFO, so the client's line does not reach the log a second time.
void log_item(int code, file_struct *file, int iflags, const char *hlink)
{
    const char *s_or_r = session.am_sender ? "send" : "recv";

    if (code != OUT_LOG_ONLY && !session.am_server && opts.stdout_format && *opts.stdout_format)
        log_formatted(OUT_CLIENT_INFO, opts.stdout_format, s_or_r, file, nullptr, iflags, hlink);
    if (code != OUT_CLIENT_INFO && opts.logfile_name && opts.logfile_format && *opts.logfile_format)
        log_formatted(OUT_LOG_ONLY, opts.logfile_format, s_or_r, file, nullptr, iflags, hlink);
}

void maybe_log_item(file_struct *file, int iflags, int itemizing, const char *buf)
{
    int significant_flags = iflags & SIGNIFICANT_ITEM_FLAGS;
    bool has_name = buf && *buf;
    // An item without significant changes still counts when itemizing if it carries a name in
    // `buf` or the output options ask for unchanged items.
    bool see_item = itemizing
                    && (significant_flags || has_name || opts.stdout_format_has_i > 1
                        || (INFO_GTE(NAME, 2) && opts.stdout_format_has_i));
    bool local_change = (iflags & IF_LOCAL_CHANGE) && significant_flags;

    if (session.am_server) {
        if (opts.logfile_name && !opts.dry_run && see_item && (significant_flags || opts.logfile_format_has_i))
            log_item(OUT_LOG_ONLY, file, iflags, buf);
    } else if (see_item || local_change || has_name || (S_ISDIR(file->mode) && significant_flags)) {
        // Without significant flags the line goes to the client alone, unless
        // opts.logfile_format_has_i is set. An unchanged file listed because stdout_format_has_i
        // is 2 thus stays out of the log.
        int code = significant_flags || opts.logfile_format_has_i ? OUT_INFO : OUT_CLIENT_INFO;
        log_item(code, file, iflags, buf);
    }
}

void log_delete(const char *fname, int mode)
{
    // A stand-in entry: the item is gone, so only its name and type remain.
    size_t name_len = strlen(fname);
    int slots = file_extra_cnt + 8;
    // Rounded up so that the entry after the extra slots is aligned.
    size_t extra_len = ((size_t)slots * EXTRA_LEN + alignof(file_struct) - 1) & ~(alignof(file_struct) - 1);
    // The block holds the extra slots, the entry, then the name. Slots and entry are zeroed, so
    // fields not set below read as zero, and the second NUL leaves an empty string after the name.
    char *mem = (char *)my_alloc(nullptr, extra_len + FILE_STRUCT_LEN + name_len + 2, 1, "log_delete");
    memset(mem, 0, extra_len + FILE_STRUCT_LEN);
    file_struct *file = (file_struct *)(mem + extra_len);
    memcpy(file->basename, fname, name_len + 1);
    file->basename[name_len + 1] = '\0';
    file->mode = (uint16_t)mode;

    if (INFO_GTE(DEL, 1) || opts.stdout_format) {
        // An older protocol or a name of PATHBUF_LEN bytes or more falls back to a formatted text
        // line.
        if (session.am_server && session.protocol_version >= 29 && name_len < PATHBUF_LEN) {
            // A directory's name travels with its terminating NUL.
            size_t len = name_len + (S_ISDIR(mode) ? 1 : 0);
            send_msg(MSG_DELETED, fname, len, session.am_generator);
        } else {
            // A format showing neither operation nor change string would print a deletion like any
            // other item, so the fixed text replaces it.
            const char *fmt = opts.stdout_format_has_o_or_i ? opts.stdout_format : "deleting %n";
            log_formatted(OUT_CLIENT_INFO, fmt, "del.", file, nullptr, IF_DELETED, nullptr);
        }
    }

    if (opts.logfile_name && !opts.dry_run && opts.logfile_format) {
        const char *fmt = opts.logfile_format_has_o_or_i ? opts.logfile_format : "deleting %n";
        log_formatted(OUT_LOG_ONLY, fmt, "del.", file, nullptr, IF_DELETED, nullptr);
    }
    free(mem);
}

// With 5000 bytes written at this call and 5300 when the line is made, %b on the sender prints
// 300. Without a new call for each file, the count would include the files before it.
void remember_initial_stats()
{
    initial_data_read = total_data_read;
    initial_data_written = total_data_written;
}
