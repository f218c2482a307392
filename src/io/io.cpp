// Buffered, multiplexed I/O on the peer stream and the wire encodings built on
// it. Owns the input, output and message rings, the message dispatch and the
// generator's bookkeeping of receiver reports; knows nothing of file lists
// beyond forwarding them.
#include "io/io.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/select.h>
#include <unistd.h>

#include "io/compat.h"
#include "log/log.h"
#include "options/options.h"
#include "process/cleanup.h"
#include "process/main.h"

int io_timeout;
int allowed_lull;
int bwlimit;
size_t bwlimit_writemax;
int sock_f_in = -1, sock_f_out = -1;
int64 total_data_read, total_data_written;
int flist_eof;
int kluge_around_eof;
int got_kill_signal = -1;
int batch_fd = -1;
int write_batch_monitor_in = -1, write_batch_monitor_out = -1;
int msgdone_cnt;
int ignore_timeout;
time_t last_io_in, last_io_out;

static int select_timeout = 60;

struct io_state {
    xbuf in, out, msg;
    int in_fd = -1;
    int out_fd = -1;
    int in_multiplexed;
    size_t out_empty_len;
    size_t raw_data_header_pos;
    size_t raw_flushing_ends_before;
    size_t raw_input_ends_before;
};
static io_state iobuf;

// Little-endian helpers for the fixed-width forms.
static inline void put_le32(uchar *p, uint32 v)
{
    p[0] = (uchar)v;
    p[1] = (uchar)(v >> 8);
    p[2] = (uchar)(v >> 16);
    p[3] = (uchar)(v >> 24);
}

static inline uint32 get_le32(const uchar *p)
{
    return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

static inline uint64 get_le64(const uchar *p)
{
    return (uint64)get_le32(p) | (uint64)get_le32(p + 4) << 32;
}

// Bytes that follow a variable-length leading byte, indexed by the byte / 4.
static const uchar int_byte_extra[64] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x00-0x3F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x40-0x7F
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x80-0xBF
    2, 2, 2, 2, 2, 2, 2, 2,                         // 0xC0-0xDF
    3, 3, 3, 3,                                     // 0xE0-0xEF
    4, 4,                                           // 0xF0-0xF7
    5,                                              // 0xF8-0xFB
    6,                                              // 0xFC-0xFF
};

/* ---------------- direct descriptors ---------------- */

static const char *what_fd_is(int fd)
{
    static char buf[32];
    if (fd == sock_f_out)
        return "socket";
    if (fd == iobuf.out_fd)
        return "message fd";
    if (fd == batch_fd)
        return "batch file";
    snprintf(buf, sizeof buf, "fd %d", fd);
    return buf;
}

size_t safe_read(int fd, char *buf, size_t len)
{
    if (fd == iobuf.in_fd && iobuf.in.buf) {
        rprintf(OUT_ERROR, "safe_read() called on the buffered input [%s]\n", who_am_i());
        exit_cleanup(RERR_UNSUPPORTED);
    }
    size_t got = 0;
    ssize_t n = read(fd, buf, len);
    if (n >= 0) {
        got = (size_t)n;
        if (got == len || n == 0)
            goto done;
    } else if (errno != EINTR && errno != EWOULDBLOCK && errno != EAGAIN) {
        goto read_failed;
    }
    while (got < len) {
        fd_set r_fds, e_fds;
        FD_ZERO(&r_fds);
        FD_SET(fd, &r_fds);
        FD_ZERO(&e_fds);
        FD_SET(fd, &e_fds);
        struct timeval tv = {select_timeout, 0};
        int cnt = select(fd + 1, &r_fds, nullptr, &e_fds, &tv);
        if (cnt <= 0) {
            if (cnt < 0 && errno == EBADF) {
                rsyserr(OUT_ERROR, errno, "safe_read select failed [%s]", who_am_i());
                exit_cleanup(RERR_FILEIO);
            }
            if (io_timeout)
                maybe_send_keepalive(time(nullptr), MSK_ALLOW_FLUSH);
            continue;
        }
        n = read(fd, buf + got, len - got);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR || errno == EWOULDBLOCK || errno == EAGAIN)
                continue;
            goto read_failed;
        }
        got += n;
    }
done:
    if (DEBUG_GTE(IO, 2))
        rprintf(OUT_INFO, "[%s] safe_read(%d)=%ld\n", who_am_i(), fd, (long)got);
    return got;

read_failed:
    rsyserr(OUT_ERROR, errno, "safe_read failed to read %ld bytes [%s]", (long)len, who_am_i());
    exit_cleanup(RERR_STREAMIO);
}

void safe_write(int fd, const char *buf, size_t len)
{
    if (fd == iobuf.out_fd && iobuf.out.buf) {
        rprintf(OUT_ERROR, "safe_write() called on the buffered output [%s]\n", who_am_i());
        exit_cleanup(RERR_UNSUPPORTED);
    }
    while (len) {
        ssize_t n = write(fd, buf, len);
        if (n > 0) {
            buf += n;
            len -= n;
            continue;
        }
        if (n < 0 && errno != EINTR && errno != EWOULDBLOCK && errno != EAGAIN) {
            rsyserr(OUT_ERROR, errno, "safe_write failed to write %ld bytes to %s [%s]",
                    (long)len, what_fd_is(fd), who_am_i());
            exit_cleanup(RERR_STREAMIO);
        }
        if (n < 0 && errno == EINTR)
            continue;
        fd_set w_fds;
        FD_ZERO(&w_fds);
        FD_SET(fd, &w_fds);
        struct timeval tv = {select_timeout, 0};
        int cnt = select(fd + 1, nullptr, &w_fds, nullptr, &tv);
        if (cnt < 0 && errno == EBADF) {
            rsyserr(OUT_ERROR, errno, "safe_write select failed on %s [%s]", what_fd_is(fd), who_am_i());
            exit_cleanup(RERR_FILEIO);
        }
    }
}

/* ---------------- byte streams ---------------- */

void write_buf(int f, const char *buf, size_t len)
{
    safe_write(f, buf, len);
    if (f == write_batch_monitor_out)
        safe_write(batch_fd, buf, len);
}

void read_buf(int f, char *buf, size_t len)
{
    if (safe_read(f, buf, len) != len)
        whine_about_eof(1);
    if (f == write_batch_monitor_in)
        safe_write(batch_fd, buf, len);
}

/* ---------------- encoders ---------------- */

void write_byte(int f, uchar v)
{
    write_buf(f, (const char *)&v, 1);
}

void write_shortint(int f, unsigned short v)
{
    uchar b[2] = {(uchar)v, (uchar)(v >> 8)};
    write_buf(f, (const char *)b, 2);
}

void write_int(int f, int32 v)
{
    uchar b[4];
    put_le32(b, (uint32)v);
    write_buf(f, (const char *)b, 4);
}

// b[1..4] hold the value least significant first; b[0] becomes the leading
// byte, which carries as many high bits of the top byte as fit beside the
// length marker.
void write_varint(int f, int32 v)
{
    uchar b[5];
    put_le32(b + 1, (uint32)v);
    int cnt = 4;
    while (cnt > 1 && b[cnt] == 0)
        cnt--;
    int bit = 1 << (8 - cnt);
    if (b[cnt] >= bit) {
        b[0] = (uchar)~(bit - 1);
        cnt++;
    } else if (cnt > 1) {
        b[0] = (uchar)(b[cnt] | ~(bit * 2 - 1));
    } else {
        b[0] = b[1];
    }
    write_buf(f, (const char *)b, cnt);
}

void write_varlong(int f, int64 v, uchar min_bytes)
{
    if (min_bytes < 1 || min_bytes > 8) {
        rprintf(OUT_ERROR, "write_varlong() called with min_bytes %d [%s]\n", min_bytes, who_am_i());
        exit_cleanup(RERR_UNSUPPORTED);
    }
    uchar b[9];
    uint64 u = (uint64)v;
    for (int i = 1; i <= 8; i++)
        b[i] = (uchar)(u >> (8 * (i - 1)));
    int m = min_bytes;
    int cnt = 8;
    if (m < 8) {
        while (cnt > m && b[cnt] == 0)
            cnt--;
    }
    int bit = 1 << (7 - cnt + m);
    if (b[cnt] >= bit) {
        // The leading byte can announce at most 6 extra bytes, so a minimum
        // below 3 cannot carry the largest values; refuse rather than send
        // bytes the reader would split differently.
        if (cnt + 1 - m > 6) {
            rprintf(OUT_ERROR, "write_varlong() cannot send %lld in %d bytes [%s]\n", (long long)v, m,
                    who_am_i());
            exit_cleanup(RERR_UNSUPPORTED);
        }
        b[0] = (uchar)~(bit - 1);
        cnt++;
    } else if (cnt > m) {
        b[0] = (uchar)(b[cnt] | ~(bit * 2 - 1));
    } else {
        b[0] = b[cnt];
    }
    write_buf(f, (const char *)b, cnt);
}

// 0..0x7FFFFFFF travel as a plain int; anything else as the int -1 followed
// by the full 8-byte value.
void write_longint(int f, int64 v)
{
    if (v >= 0 && v <= 0x7FFFFFFF) {
        write_int(f, (int32)v);
        return;
    }
    uchar b[12];
    put_le32(b, 0xFFFFFFFFu);
    put_le32(b + 4, (uint32)(uint64)v);
    put_le32(b + 8, (uint32)((uint64)v >> 32));
    write_buf(f, (const char *)b, 12);
}

void write_varint30(int f, int32 v)
{
    if (protocol_version < 30)
        write_int(f, v);
    else
        write_varint(f, v);
}

void write_varlong30(int f, int64 v, uchar min_bytes)
{
    if (protocol_version < 30)
        write_longint(f, v);
    else
        write_varlong(f, v, min_bytes);
}

void write_sbuf(int f, const char *str)
{
    write_buf(f, str, strlen(str));
}

// A length below 128 is one byte; up to 0x7FFF two bytes, the first with its
// top bit set.
void write_vstring(int f, const char *str, int len)
{
    uchar lenbuf[2];
    int cnt = 0;
    if (len < 0 || len > 0x7FFF) {
        rprintf(OUT_ERROR, "attempting to send over-long vstring (%d > %d)\n", len, 0x7FFF);
        exit_cleanup(RERR_PROTOCOL);
    }
    if (len > 0x7F)
        lenbuf[cnt++] = (uchar)(len / 0x100 + 0x80);
    lenbuf[cnt++] = (uchar)len;
    write_buf(f, (const char *)lenbuf, cnt);
    if (len)
        write_buf(f, str, len);
}

// Previous index values of the delta coding: [0] the non-negative side,
// [1] the negative side (stored as a positive number).
static int32 ndx_prev_write[2] = {-1, 1};
static int32 ndx_prev_read[2] = {-1, 1};

void reset_ndx_state()
{
    ndx_prev_write[0] = ndx_prev_read[0] = -1;
    ndx_prev_write[1] = ndx_prev_read[1] = 1;
}

// From protocol 30 an index is a delta against the previous one of its sign:
// -1 is the single byte 0x00; negative values get a 0xFF prefix; a delta of
// 1..253 is one byte; other deltas up to 0x7FFF are 0xFE plus two bytes; all
// else is 0xFE plus the absolute value in four bytes, top bit of the first set.
void write_ndx(int f, int32 ndx)
{
    if (protocol_version < 30 || read_batch) {
        write_int(f, ndx);
        return;
    }
    uchar b[6];
    int cnt = 0;
    int64 num, diff;
    if (ndx >= 0) {
        num = ndx;
        diff = num - ndx_prev_write[0];
        ndx_prev_write[0] = (int32)num;
    } else if (ndx == NDX_DONE) {
        b[0] = 0;
        write_buf(f, (const char *)b, 1);
        return;
    } else {
        b[cnt++] = 0xFF;
        num = -(int64)ndx;
        diff = num - ndx_prev_write[1];
        ndx_prev_write[1] = (int32)num;
    }
    if (diff > 0 && diff < 0xFE) {
        b[cnt++] = (uchar)diff;
    } else if (diff < 0 || diff > 0x7FFF) {
        b[cnt++] = 0xFE;
        b[cnt++] = (uchar)((num >> 24) | 0x80);
        b[cnt++] = (uchar)num;
        b[cnt++] = (uchar)(num >> 8);
        b[cnt++] = (uchar)(num >> 16);
    } else {
        b[cnt++] = 0xFE;
        b[cnt++] = (uchar)(diff >> 8);
        b[cnt++] = (uchar)diff;
    }
    write_buf(f, (const char *)b, cnt);
}

void io_printf(int f, const char *fmt, ...)
{
    char buf[BIGPATHBUF_LEN];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (len < 0)
        exit_cleanup(RERR_PROTOCOL);
    if (len >= (int)sizeof buf) {
        rprintf(OUT_ERROR, "io_printf() was too long for the buffer.\n");
        exit_cleanup(RERR_PROTOCOL);
    }
    write_sbuf(f, buf);
}

uchar read_byte(int f)
{
    uchar c;
    read_buf(f, (char *)&c, 1);
    return c;
}

unsigned short read_shortint(int f)
{
    uchar b[2];
    read_buf(f, (char *)b, 2);
    return (unsigned short)(b[0] | b[1] << 8);
}

int32 read_int(int f)
{
    uchar b[4];
    read_buf(f, (char *)b, 4);
    return (int32)get_le32(b);
}

int32 read_varint(int f)
{
    uchar b[8] = {};
    uchar lead = read_byte(f);
    int extra = int_byte_extra[lead / 4];
    if (extra > 4) {
        rprintf(OUT_ERROR, "Overflow in read_varint()\n");
        exit_cleanup(RERR_STREAMIO);
    }
    if (extra) {
        read_buf(f, (char *)b, extra);
        b[extra] = (uchar)(lead & ((1 << (8 - extra)) - 1));
    } else {
        b[0] = lead;
    }
    return (int32)get_le32(b);
}

int64 read_varlong(int f, uchar min_bytes)
{
    if (min_bytes < 1 || min_bytes > 8) {
        rprintf(OUT_ERROR, "read_varlong() called with min_bytes %d [%s]\n", min_bytes, who_am_i());
        exit_cleanup(RERR_UNSUPPORTED);
    }
    uchar first[8];
    uchar b[16] = {};
    read_buf(f, (char *)first, min_bytes);
    uchar lead = first[0];
    memcpy(b, first + 1, min_bytes - 1);
    int extra = int_byte_extra[lead / 4];
    if (extra) {
        if (min_bytes + extra > 9) {
            rprintf(OUT_ERROR, "Overflow in read_varlong()\n");
            exit_cleanup(RERR_STREAMIO);
        }
        read_buf(f, (char *)b + min_bytes - 1, extra);
        lead &= (uchar)((1 << (8 - extra)) - 1);
    }
    // The masked leading byte sits above every byte read; at position 8 it
    // falls outside the 64-bit value.
    b[min_bytes - 1 + extra] = lead;
    return (int64)get_le64(b);
}

int64 read_longint(int f)
{
    int32 num = read_int(f);
    if (num != -1)
        return num;
    uchar b[8];
    read_buf(f, (char *)b, 8);
    return (int64)get_le64(b);
}

int32 read_varint30(int f)
{
    return protocol_version < 30 ? read_int(f) : read_varint(f);
}

int64 read_varlong30(int f, uchar min_bytes)
{
    return protocol_version < 30 ? read_longint(f) : read_varlong(f, min_bytes);
}

void read_sbuf(int f, char *buf, size_t len)
{
    read_buf(f, buf, len);
    buf[len] = '\0';
}

int read_vstring(int f, char *buf, int bufsize)
{
    int len = read_byte(f);
    if (len & 0x80)
        len = (len & ~0x80) * 0x100 + read_byte(f);
    if (len >= bufsize) {
        rprintf(OUT_ERROR, "over-long vstring received (%d > %d)\n", len, bufsize - 1);
        return -1;
    }
    if (len)
        read_buf(f, buf, len);
    buf[len] = '\0';
    return len;
}

int32 read_ndx(int f)
{
    if (protocol_version < 30)
        return read_int(f);
    uchar b[4];
    int32 *prev;
    read_buf(f, (char *)b, 1);
    if (b[0] == 0)
        return NDX_DONE;
    bool negative = b[0] == 0xFF;
    if (negative) {
        read_buf(f, (char *)b, 1);
        prev = &ndx_prev_read[1];
    } else {
        prev = &ndx_prev_read[0];
    }
    // Unsigned arithmetic: a hostile delta may wrap but never overflows.
    uint32 num;
    if (b[0] == 0xFE) {
        read_buf(f, (char *)b, 2);
        if (b[0] & 0x80) {
            uchar c = b[0], d = b[1];
            read_buf(f, (char *)b, 2);
            num = (uint32)d | (uint32)b[0] << 8 | (uint32)b[1] << 16 | (uint32)(c & 0x7F) << 24;
        } else {
            num = ((uint32)b[0] << 8 | b[1]) + (uint32)*prev;
        }
    } else {
        num = b[0] + (uint32)*prev;
    }
    *prev = (int32)num;
    return negative ? (int32)(0u - num) : (int32)num;
}

// One byte at a time: from the engine's input through read_buf, otherwise
// straight from the descriptor, where end of file ends the line.
static int read_line_byte(int f, char *ch)
{
    if (f == iobuf.in_fd && iobuf.in.buf) {
        read_buf(f, ch, 1);
        return 1;
    }
    if (safe_read(f, ch, 1) != 1)
        return 0;
    if (f == write_batch_monitor_in)
        safe_write(batch_fd, ch, 1);
    return 1;
}

int read_line(int f, char *buf, size_t bufsize, int flags)
{
    if (bufsize == 0)
        return 0;
    for (;;) {
        size_t len = 0;
        bool got_eof = false, got_any = false;
        char ch;
        for (;;) {
            if (!read_line_byte(f, &ch)) {
                got_eof = true;
                break;
            }
            got_any = true;
            if (flags & RL_EOL_NULLS ? ch == '\0' : ch == '\r' || ch == '\n')
                break;
            if (len < bufsize - 1)
                buf[len++] = ch;
        }
        buf[len] = '\0';
        if (flags & RL_DUMP_COMMENTS) {
            if (len == 0 || *buf == '#' || *buf == ';') {
                if (got_eof)
                    return 0;
                continue;
            }
        }
        (void)got_any;
        return (int)len;
    }
}

int read_line_old(int f, char *buf, size_t bufsize, int eof_ok)
{
    if (f == iobuf.in_fd && iobuf.in.buf) {
        rprintf(OUT_ERROR, "read_line_old() called on the buffered input [%s]\n", who_am_i());
        exit_cleanup(RERR_UNSUPPORTED);
    }
    if (bufsize == 0)
        return 0;
    size_t len = 0;
    while (len < bufsize - 1) {
        char ch;
        if (safe_read(f, &ch, 1) != 1) {
            if (!eof_ok)
                break;
            buf[len] = '\0';
            return 1;
        }
        if (ch == '\0')
            break;
        if (ch == '\n') {
            buf[len] = '\0';
            return 1;
        }
        if (ch != '\r')
            buf[len++] = ch;
    }
    buf[len] = '\0';
    return 0;
}

/* ---------------- engine (placeholder until the rings land) ---------------- */

void maybe_send_keepalive(time_t, int) {}

void whine_about_eof(int allow_kluge)
{
    (void)allow_kluge;
    rprintf(OUT_ERROR, "tovel: connection unexpectedly closed (%s bytes received so far) [%s]\n",
            "0", who_am_i());
    exit_cleanup(RERR_STREAMIO);
}
