// Message output: routes every text for people by class and role (terminal,
// peer, generator, log file, syslog) and sanitises what reaches a terminal.
// Owns the log file and syslog; the message frames themselves are the I/O
// engine's business and the daemon's settings the daemon's, both reached
// through the hooks they install.
#include "log/log.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iconv.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "base/exit.h"
#include "base/iconv.h"
#include "base/role.h"
#include "base/settings.h"

int msgs2stderr;
int send_msgs_to_gen;
int output_needs_newline;
int got_xfer_error;
int log_initialised;
int logfile_was_closed;
int daemon_start_to_stderr;
short info_levels[COUNT_INFO];
short debug_levels[COUNT_DEBUG];

log_hook_table log_hooks;

static FILE *logfile_fp;
static int syslog_open;
static int in_logit; // guards against a log call nested in another

// Messages kept for the peer while its channel is not open: each is the class
// byte, the conversion flag byte, the text and a NUL.
constexpr size_t HELD_MAX = 8192;
static bool holding_for_peer;
static std::string held_for_peer;


static int have_logfile()
{
    return opts.logfile_name && *opts.logfile_name;
}

static void format_log_time(char *buf, size_t size)
{
    time_t now = time(nullptr);
    struct tm tm_buf;
    struct tm *tm = localtime_r(&now, &tm_buf);
    if (!tm || !strftime(buf, size, "%Y/%m/%d %H:%M:%S", tm))
        snprintf(buf, size, "%lld", (long long)now);
}

void syslog_init()
{
    if (syslog_open)
        return;
    int facility = session.am_daemon && log_hooks.syslog_facility ? log_hooks.syslog_facility(1) : LOG_DAEMON;
    openlog("toveld", LOG_PID | LOG_NDELAY, facility);
    syslog_open = 1;
}

static void syslog_close()
{
    if (syslog_open) {
        closelog();
        syslog_open = 0;
    }
}

void logfile_open()
{
    mode_t old_umask = umask(022 | session.orig_umask);
    logfile_fp = fopen(opts.logfile_name, "a");
    umask(old_umask);
    if (!logfile_fp) {
        int fopen_errno = errno;
        // Keep logging through syslog, and say so there too.
        syslog_init();
        rsyserr(OUT_ERROR, fopen_errno, "failed to open log-file %s", opts.logfile_name);
        rprintf(OUT_ERROR, "Ignoring \"log file\" setting.\n");
    }
}

void logfile_close()
{
    if (logfile_fp) {
        fclose(logfile_fp);
        logfile_fp = nullptr;
        logfile_was_closed = 1;
    }
}

void logfile_reopen()
{
    if (logfile_was_closed) {
        logfile_was_closed = 0;
        logfile_open();
    }
}

void log_init(int restart)
{
    if (log_initialised) {
        if (!restart)
            return;
        // A daemon entering a module: keep what already serves the module.
        const char *cur = opts.logfile_name ? opts.logfile_name : "";
        const char *want = log_hooks.module_log_file ? log_hooks.module_log_file() : "";
        if (strcmp(cur, want) != 0) {
            if (logfile_fp) {
                fclose(logfile_fp);
                logfile_fp = nullptr;
            } else {
                syslog_close();
            }
            logfile_was_closed = 0;
            opts.logfile_name = nullptr;
        } else if (*cur) {
            return;
        } else if (!log_hooks.syslog_facility
                   || log_hooks.syslog_facility(1) == log_hooks.syslog_facility(0)) {
            return;
        } else {
            syslog_close();
        }
    }

    log_initialised = 1;

    // Loads the time-zone data now, before a daemon may chroot.
    char tbuf[64];
    format_log_time(tbuf, sizeof tbuf);

    if (session.am_daemon && !opts.logfile_name && log_hooks.module_log_file)
        opts.logfile_name = (char *)log_hooks.module_log_file();

    if (have_logfile())
        logfile_open();
    else
        syslog_init();
}

void logit(int priority, const char *text)
{
    if (logfile_was_closed)
        logfile_reopen();
    if (logfile_fp) {
        char tbuf[64];
        format_log_time(tbuf, sizeof tbuf);
        fprintf(logfile_fp, "%s [%d] %s", tbuf, (int)getpid(), text);
        fflush(logfile_fp);
    } else {
        syslog(priority, "%s", text);
    }
}

int messages_output_closed;
// The stream whose reader went away; nothing more is written to it.
static FILE *closed_stream;

// A reader that closed the output early (`tovel -v ... | head`) is no error
// to report: the rest of what would be said there is dropped, and the run
// ends with the closed-output code without an error line.
[[noreturn]] static void output_failed(FILE *f)
{
    if (errno == EPIPE) {
        closed_stream = f;
        messages_output_closed = 1;
    }
    exit_cleanup(RERR_MESSAGEIO);
}

void filtered_fwrite(FILE *f, const char *buf, int len, int use_isprint)
{
    const char *run = buf; // start of bytes that pass unchanged
    const char *end = buf + len;
    for (const char *s = buf; s < end; s++) {
        uchar c = (uchar)*s;
        bool passes = c == '\t' || (c > 31 && (!use_isprint || isprint(c)));
        if (passes && c == '\\' && end - s >= 5 && s[1] == '#' && isdigit((uchar)s[2])
            && isdigit((uchar)s[3]) && isdigit((uchar)s[4]))
            passes = false;
        if (passes)
            continue;
        if ((s > run && fwrite(run, s - run, 1, f) != 1) || fprintf(f, "\\#%03o", c) < 0)
            output_failed(f);
        run = s + 1;
    }
    if (end > run && fwrite(run, end - run, 1, f) != 1)
        output_failed(f);
}

// Shows text through a converter, 1024 bytes at a time; bytes the converter
// rejects are shown escaped and skipped.
static void converted_fwrite(FILE *f, iconv_t ic, const char *buf, int len)
{
    char convbuf[1024];
    char *in = (char *)buf;
    size_t in_left = len;
    iconv(ic, nullptr, nullptr, nullptr, nullptr);
    while (in_left) {
        char *out = convbuf;
        size_t out_left = sizeof convbuf;
        size_t r = iconv(ic, &in, &in_left, &out, &out_left);
        int err = r == (size_t)-1 ? errno : 0;
        if (out > convbuf)
            filtered_fwrite(f, convbuf, out - convbuf, 0);
        if (!err || err == EINTR || (err == E2BIG && out > convbuf))
            continue;
        if (fprintf(f, "\\#%03o", (uchar)*in) < 0)
            output_failed(f);
        in++;
        in_left--;
    }
}

void rwrite(int code, const char *buf, int len, int is_wire_text)
{
    if (len < 0)
        exit_cleanup(RERR_MESSAGEIO);

    FILE *f = msgs2stderr ? stderr : stdout;

    if (!msgs2stderr && send_msgs_to_gen) {
        // A receiver on a server: the generator routes it further.
        if (log_hooks.send_msg && log_hooks.send_msg(code, buf, len, 0))
            return;
    }

    if (code == OUT_WIRE_ERROR)
        is_wire_text = 1;

    if (msgs2stderr) {
        if (!session.am_daemon) {
            if (code == OUT_LOG_ONLY)
                return;
            goto output_msg;
        }
        if (code == OUT_CLIENT_INFO)
            return;
        code = OUT_LOG_ONLY;
    }

    if (code == OUT_SOCKET_ERROR || code == OUT_WIRE_ERROR)
        code = OUT_ERROR;

    if (code == OUT_CLIENT_INFO) {
        code = OUT_INFO; // shown, never logged
    } else if (session.am_daemon || have_logfile()) {
        if (!in_logit) {
            if (!log_initialised)
                log_init(0);
            in_logit = 1;
            char msg[LOG_LINE_MAX + 1];
            int n = len > LOG_LINE_MAX ? LOG_LINE_MAX : len;
            memcpy(msg, buf, n);
            msg[n] = '\0';
            logit(code == OUT_INFO || code == OUT_LOG_ONLY ? LOG_INFO : LOG_WARNING, msg);
            in_logit = 0;
        }
        if (daemon_start_to_stderr && session.am_daemon && !session.am_server) {
            if (fwrite(buf, 1, (size_t)len, stderr) != (size_t)len)
                exit_cleanup(RERR_MESSAGEIO);
            return;
        }
        if (code == OUT_LOG_ONLY || (session.am_daemon && !session.am_server))
            return;
    } else if (code == OUT_LOG_ONLY) {
        return;
    }

    if (opts.quiet && code == OUT_INFO)
        return;

    if (session.am_server) {
        if (log_hooks.send_text && log_hooks.send_text(code, buf, len, !is_wire_text))
            return;
        if (session.am_daemon) {
            if (holding_for_peer && held_for_peer.size() + (size_t)len + 3 <= HELD_MAX) {
                held_for_peer += (char)code;
                held_for_peer += (char)!is_wire_text;
                held_for_peer.append(buf, (size_t)len);
                held_for_peer += '\0';
            }
            return;
        }
        // Not multiplexed yet: stderr reaches the client through the shell.
        f = stderr;
    }

output_msg:
    switch (code) {
    case OUT_XFER_ERROR:
        got_xfer_error = 1;
        [[fallthrough]];
    case OUT_ERROR:
    case OUT_WARNING:
    case OUT_SOCKET_ERROR:
    case OUT_WIRE_ERROR:
        f = stderr;
        break;
    case OUT_INFO:
    case OUT_LOG_ONLY:
    case OUT_CLIENT_INFO:
        break;
    default:
        fprintf(stderr, "Unknown logcode in rwrite(): %d [%s]\n", code, who_am_i());
        exit_cleanup(RERR_MESSAGEIO);
    }

    if (f == closed_stream)
        return;
    if (output_needs_newline && closed_stream != stdout) {
        // End the open progress line on stdout before anything else shows.
        fputc('\n', stdout);
        fflush(stdout);
        output_needs_newline = 0;
    }

    char line_end = '\0';
    if (len && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
        line_end = buf[--len];
    if (len && buf[0] == '\r') {
        if (fputc('\r', f) == EOF)
            exit_cleanup(RERR_MESSAGEIO);
        buf++;
        len--;
    }

    iconv_t ic = is_wire_text && ic_recv != NO_ICONV ? ic_recv : ic_chck;
    if (ic == NO_ICONV)
        filtered_fwrite(f, buf, len, !opts.allow_8bit_chars);
    else
        converted_fwrite(f, ic, buf, len);

    if (line_end) {
        if (fputc(line_end, f) == EOF || fflush(f) == EOF)
            output_failed(f);
    }
}

void log_hold_for_peer(bool on)
{
    holding_for_peer = on;
    if (!on)
        held_for_peer.clear();
}

void log_release_held()
{
    std::string held;
    held.swap(held_for_peer);
    holding_for_peer = false;
    if (!log_hooks.send_text)
        return;
    for (size_t at = 0; at < held.size();) {
        size_t end = held.find('\0', at);
        if (end == std::string::npos)
            break;
        if (end < at + 2)
            break;
        log_hooks.send_text(held[at], held.data() + at + 2, end - at - 2, held[at + 1]);
        at = end + 1;
    }
}

void rprintf(int code, const char *fmt, ...)
{
    char buf[BIGPATHBUF_LEN];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);

    if (len >= (int)sizeof buf) {
        // Too long: mark the cut, keeping the line end the format asked for.
        static const char ELLIPSIS[] = "[...]";
        size_t fmt_len = strlen(fmt);
        bool nl = fmt_len && fmt[fmt_len - 1] == '\n';
        len = sizeof buf - 1;
        char *tail = buf + len - (sizeof ELLIPSIS - 1) - (nl ? 1 : 0);
        memcpy(tail, ELLIPSIS, sizeof ELLIPSIS - 1);
        if (nl)
            buf[len - 1] = '\n';
    }
    rwrite(code, buf, len, 0);
}

void rsyserr(int code, int errcode, const char *fmt, ...)
{
    char buf[BIGPATHBUF_LEN];
    size_t len = snprintf(buf, sizeof buf, "tovel: ");
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, sizeof buf - len, fmt, ap);
    va_end(ap);
    if (n < 0 || (len += n) >= sizeof buf)
        exit_cleanup(RERR_MESSAGEIO);
    n = snprintf(buf + len, sizeof buf - len, ": %s (%d)\n", strerror(errcode), errcode);
    if (n < 0 || (len += n) >= sizeof buf)
        exit_cleanup(RERR_MESSAGEIO);
    rwrite(code, buf, (int)len, 0);
}

void rflush(int code)
{
    if (session.am_daemon || code == OUT_LOG_ONLY)
        return;
    if (session.am_server || msgs2stderr || (code != OUT_INFO && code != OUT_CLIENT_INFO))
        fflush(stderr);
    else
        fflush(stdout);
}
