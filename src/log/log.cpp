// Message output: routing of every text for people by class and role.
#include "log/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "process/cleanup.h"

int msgs2stderr;
int send_msgs_to_gen;
int output_needs_newline;
int got_xfer_error;
int log_initialised;
int logfile_was_closed;
long long initial_data_read, initial_data_written;
short info_levels[COUNT_INFO];
short debug_levels[COUNT_DEBUG];

void rwrite(int code, const char *buf, int len, int is_wire_text)
{
    (void)is_wire_text;
    if (code == OUT_XFER_ERROR)
        got_xfer_error = 1;
    FILE *f = (code == OUT_INFO || code == OUT_CLIENT_INFO) ? stdout : stderr;
    if (code == OUT_LOG_ONLY)
        return;
    fwrite(buf, 1, len, f);
}

void rprintf(int code, const char *fmt, ...)
{
    char buf[BIGPATHBUF_LEN];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (len < 0)
        return;
    if ((size_t)len >= sizeof buf)
        len = sizeof buf - 1;
    rwrite(code, buf, len, 0);
}

void rsyserr(int code, int errcode, const char *fmt, ...)
{
    char buf[BIGPATHBUF_LEN];
    int len = snprintf(buf, sizeof buf, "tovel: ");
    va_list ap;
    va_start(ap, fmt);
    len += vsnprintf(buf + len, sizeof buf - len, fmt, ap);
    va_end(ap);
    if ((size_t)len < sizeof buf)
        len += snprintf(buf + len, sizeof buf - len, ": %s (%d)\n", strerror(errcode), errcode);
    if ((size_t)len >= sizeof buf)
        exit_cleanup(RERR_MESSAGEIO);
    rwrite(code, buf, len, 0);
}

void rflush(int code)
{
    fflush(code == OUT_INFO || code == OUT_CLIENT_INFO ? stdout : stderr);
}
