// Buffered, multiplexed I/O on the peer stream and the wire encodings built on
// it. Owns the input, output and message rings, the message dispatch and the
// forwarding of files-from names and file lists. What a message means to a
// role (a redo, a success, a deletion) is the role's handler's business.
#include "io/io.h"
#include "io/wirebuf.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <poll.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/exit.h"
#include "base/iconv.h"
#include "base/role.h"
#include "io/compat.h"
#include "log/log.h"
#include "base/settings.h"
#include "util/util2.h"

int allowed_lull;
int sock_f_in = -1, sock_f_out = -1;
int64 total_data_read, total_data_written;
int flist_eof;
int kluge_around_eof;
int got_kill_signal = -1;
int batch_fd = -1;
int write_batch_monitor_in = -1, write_batch_monitor_out = -1;
int msgdone_cnt;
int extra_flist_sending_enabled;
time_t last_io_in, last_io_out;

static int select_timeout = 60;
static int raw_read_timeout; // seconds of silence safe_read accepts, 0 for any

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
    {
        time_t quiet_since = raw_read_timeout ? time(nullptr) : 0;
        while (got < len) {
            int wait_secs = select_timeout;
            if (raw_read_timeout) {
                time_t quiet = time(nullptr) - quiet_since;
                if (quiet >= raw_read_timeout) {
                    rprintf(OUT_ERROR, "[%s] io timeout after %d seconds -- exiting\n", who_am_i(),
                            raw_read_timeout);
                    exit_cleanup(RERR_TIMEOUT);
                }
                wait_secs = std::min(wait_secs, raw_read_timeout - (int)quiet);
            }
            struct pollfd pfd = {fd, POLLIN | POLLPRI, 0};
            int cnt = poll(&pfd, 1, wait_secs * 1000);
            if (cnt > 0 && pfd.revents & POLLNVAL) {
                rsyserr(OUT_ERROR, EBADF, "safe_read select failed [%s]", who_am_i());
                exit_cleanup(RERR_FILEIO);
            }
            if (cnt <= 0) {
                if (opts.io_timeout)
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
            if (raw_read_timeout)
                quiet_since = time(nullptr);
        }
    }
done:
    if (DEBUG_GTE(IO, 2))
        rprintf(OUT_INFO, "[%s] safe_read(%d)=%ld\n", who_am_i(), fd, (long)got);
    return got;

read_failed:
    rsyserr(OUT_ERROR, errno, "safe_read failed to read %ld bytes [%s]", (long)len, who_am_i());
    exit_cleanup(RERR_STREAMIO);
}

void set_raw_read_timeout(int secs)
{
    raw_read_timeout = secs > 0 ? secs : 0;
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
        struct pollfd pfd = {fd, POLLOUT, 0};
        int cnt = poll(&pfd, 1, select_timeout * 1000);
        if (cnt > 0 && pfd.revents & POLLNVAL) {
            rsyserr(OUT_ERROR, EBADF, "safe_write select failed on %s [%s]", what_fd_is(fd), who_am_i());
            exit_cleanup(RERR_FILEIO);
        }
    }
}

/* ---------------- other units' state ---------------- */

// Raw byte counts of the peer stream go into the statistics record.
static inline void count_raw_read(ssize_t n) { stats.bytes_read += n; }
static inline void count_raw_written(ssize_t n) { stats.bytes_written += n; }
static inline int64 raw_bytes_read() { return stats.bytes_read; }
static inline void set_raw_bytes_read(int64 n) { stats.bytes_read = n; }

static msg_handler msg_handlers[MSG_NO_SEND + 1];
extra_flist_hook_table extra_flist_hooks;
void (*input_waiting_hook)();
input_idle_hook_table input_idle_hooks;
// How long input may be missing before held-back work is done.
constexpr int INPUT_IDLE_MS = 20;

void set_msg_handler(int code, msg_handler fn)
{
    if (code >= 0 && code <= MSG_NO_SEND)
        msg_handlers[code] = fn;
}

static msg_handler handler_for(int code)
{
    return code >= 0 && code <= MSG_NO_SEND ? msg_handlers[code] : nullptr;
}

/* ---------------- the engine ---------------- */

// Ring sizes; multiples of 256 so that a shortened ring rounds back up.
constexpr size_t IN_RING_SIZE = 262144;
constexpr size_t OUT_RING_SIZE = IO_OUT_RING_SIZE;
// With a bandwidth limit every write is small anyway, and whatever the ring
// holds must trickle out at the limit when the run is interrupted: the ring
// is kept small then.
constexpr size_t OUT_RING_SIZE_LIMITED = 65536;
static size_t out_ring_size = OUT_RING_SIZE;
constexpr size_t MSG_RING_SIZE = 32768;

// What perform_io waits for.
constexpr int PIO_NEED_INPUT = 1;
constexpr int PIO_NEED_OUTROOM = 2;
constexpr int PIO_NEED_MSGROOM = 4;
constexpr int PIO_CONSUME_INPUT = 0x10;
constexpr int PIO_INPUT_AND_CONSUME = PIO_NEED_INPUT | PIO_CONSUME_INPUT;

// Largest text or deletion payload a message may carry.
constexpr size_t MAX_MSG_TEXT = BIGPATHBUF_LEN - 1;
constexpr int32 MAX_EXIT_STATUS = 255;

static int forward_flist_data;
static int ff_forward_fd = -1;
static int ff_reenable_multiplex = -1;
static char ff_lastchar;
static xbuf ff_xb;
static int batch_in_eof;
static int first_text_msg = 1;

static void put_header(xbuf *ring, size_t pos, int code, size_t len)
{
    put_le32((uchar *)ring->buf + pos, ((uint32)(MPLEX_BASE + code) << 24) + (uint32)len);
}

void reduce_iobuf_size(xbuf *ring, size_t new_size)
{
    if (new_size < ring->size) {
        if (DEBUG_GTE(IO, 4))
            rprintf(OUT_INFO, "[%s] reduced size of %s (-%d)\n", who_am_i(),
                    ring == &iobuf.out ? "iobuf.out" : "iobuf.msg", (int)(ring->size - new_size));
        ring->size = new_size;
    }
}

void restore_iobuf_size(xbuf *ring)
{
    if (ring->size % 256) {
        size_t new_size = (ring->size + 255) & ~(size_t)255;
        if (DEBUG_GTE(IO, 4))
            rprintf(OUT_INFO, "[%s] restored size of %s (+%d)\n", who_am_i(),
                    ring == &iobuf.out ? "iobuf.out" : "iobuf.msg", (int)(new_size - ring->size));
        ring->size = new_size;
    }
}

// Debug lines from inside the engine are only written where rwrite writes
// locally; elsewhere they would be queued as messages by the engine itself.
static bool engine_may_log()
{
    return msgs2stderr || (!session.am_server && !send_msgs_to_gen);
}

// Closes the data frame being filled: its header goes into the reserved bytes
// and the next frame's header is reserved right behind it (at position 0 when
// fewer than 4 bytes remain before the ring's end).
static void close_data_frame()
{
    size_t data_len = iobuf.out.len - iobuf.out_empty_len;
    put_header(&iobuf.out, iobuf.raw_data_header_pos, MSG_DATA, data_len);
    iobuf.raw_flushing_ends_before = iobuf.out.pos + iobuf.out.len;
    size_t next = iobuf.raw_flushing_ends_before;
    if (next >= iobuf.out.size)
        next -= iobuf.out.size;
    if (iobuf.out.size - next < 4) {
        reduce_iobuf_size(&iobuf.out, next);
        next = 0;
    }
    iobuf.raw_data_header_pos = next;
    iobuf.out.len += 4;
    if (DEBUG_GTE(IO, 1) && engine_may_log())
        rprintf(OUT_INFO, "[%s] send_msg(%d, %ld)\n", who_am_i(), MSG_DATA, (long)data_len);
}

[[noreturn]] static void write_failed(int err)
{
    msgs2stderr = 1;
    iobuf.out_fd = -2;
    iobuf.out.len = iobuf.msg.len = 0;
    iobuf.raw_flushing_ends_before = 0;
    rsyserr(OUT_SOCKET_ERROR, err, "[%s] write error", who_am_i());
    drain_multiplex_messages();
    exit_cleanup(RERR_SOCKETIO);
}

// Writes what the chosen ring can give in one piece and advances it.
static void write_from_ring(xbuf *ring)
{
    size_t n;
    if (ring == &iobuf.out && iobuf.raw_flushing_ends_before)
        n = iobuf.raw_flushing_ends_before - iobuf.out.pos;
    else
        n = ring->len;
    if (n > ring->size - ring->pos)
        n = ring->size - ring->pos;
    if (opts.bwlimit_writemax && n > opts.bwlimit_writemax)
        n = opts.bwlimit_writemax;
    ssize_t cnt = write(iobuf.out_fd, ring->buf + ring->pos, n);
    if (cnt <= 0) {
        if (cnt < 0 && (errno == EINTR || errno == EWOULDBLOCK || errno == EAGAIN))
            return;
        write_failed(cnt < 0 ? errno : EIO);
    }
    if (opts.io_timeout)
        last_io_out = time(nullptr);
    count_raw_written(cnt);

    ring->pos += cnt;
    ring->len -= cnt;
    if (ring->pos == ring->size) {
        ring->pos = 0;
        if (ring == &iobuf.out && iobuf.raw_flushing_ends_before)
            iobuf.raw_flushing_ends_before -= ring->size;
        restore_iobuf_size(ring);
    }
    if (ring == &iobuf.out && iobuf.raw_flushing_ends_before && ring->pos == iobuf.raw_flushing_ends_before)
        iobuf.raw_flushing_ends_before = 0;
    size_t empty_level = ring == &iobuf.out ? iobuf.out_empty_len : 0;
    if (ring->len == empty_level && !(ring == &iobuf.out && iobuf.raw_flushing_ends_before)) {
        ring->pos = 0;
        if (ring == &iobuf.out)
            iobuf.raw_data_header_pos = 0;
        restore_iobuf_size(ring);
    }
    // Only now, with the ring consistent again, may other code run.
    if (DEBUG_GTE(IO, 2) && engine_may_log())
        rprintf(OUT_INFO, "[%s] %s sent=%ld\n", who_am_i(), ring == &iobuf.out ? "out" : "msg", (long)cnt);
    if (opts.bwlimit_writemax)
        sleep_for_bwlimit((int)cnt);
}

// Reads what the descriptor has into the free stretch after the buffered
// input; returns the count read (0 when nothing was, or at end of file).
static ssize_t read_into_ring()
{
    xbuf *in = &iobuf.in;
    size_t w = in->pos + in->len;
    size_t room;
    if (w < in->size) {
        room = in->size - w;
    } else {
        w -= in->size;
        room = in->pos - w;
    }
    ssize_t n = read(iobuf.in_fd, in->buf + w, room);
    if (n > 0) {
        if (opts.io_timeout)
            last_io_in = time(nullptr);
        count_raw_read(n);
        in->len += n;
        if (DEBUG_GTE(IO, 2) && engine_may_log())
            rprintf(OUT_INFO, "[%s] recv=%ld\n", who_am_i(), (long)n);
        return n;
    }
    if (n < 0) {
        if (errno == EINTR || errno == EWOULDBLOCK || errno == EAGAIN)
            return 0;
        int err = errno;
        if (iobuf.in_fd == sock_f_in) {
            if (session.am_sender)
                msgs2stderr = 1;
            rsyserr(OUT_SOCKET_ERROR, err, "read error");
        } else {
            rsyserr(OUT_ERROR, err, "read error");
        }
        exit_cleanup(RERR_SOCKETIO);
    }
    if (opts.read_batch && !session.am_generator)
        batch_in_eof = 1;
    else
        iobuf.in_fd = -2;
    return 0;
}

static char *perform_io(size_t needed, int flags)
{
    xbuf *in = &iobuf.in;
    if (in->len == 0 && in->pos != 0) {
        if (iobuf.raw_input_ends_before)
            iobuf.raw_input_ends_before -= in->pos;
        in->pos = 0;
    }

    switch (flags & 7) {
    case 0:
        break;
    case PIO_NEED_INPUT:
        if (needed > in->size) {
            rprintf(OUT_ERROR, "need to read %ld bytes, iobuf.in.buf is only %ld bytes.\n", (long)needed,
                    (long)in->size);
            exit_cleanup(RERR_PROTOCOL);
        }
        if (DEBUG_GTE(IO, 3) && msgs2stderr)
            rprintf(OUT_INFO, "[%s] perform_io(%ld, %sinput)\n", who_am_i(), (long)needed,
                    flags & PIO_CONSUME_INPUT ? "consume&" : "");
        break;
    case PIO_NEED_OUTROOM:
        if (needed > iobuf.out.size - iobuf.out_empty_len) {
            msgs2stderr = 1;
            rprintf(OUT_ERROR, "need to write %ld bytes, iobuf.out.buf is only %ld bytes.\n", (long)needed,
                    (long)(iobuf.out.size - iobuf.out_empty_len));
            exit_cleanup(RERR_PROTOCOL);
        }
        if (DEBUG_GTE(IO, 3) && msgs2stderr)
            rprintf(OUT_INFO, "[%s] perform_io(%ld, outroom) needs to flush %ld\n", who_am_i(), (long)needed,
                    iobuf.out.len + needed > iobuf.out.size ? (long)(iobuf.out.len + needed - iobuf.out.size) : 0L);
        break;
    case PIO_NEED_MSGROOM:
        if (needed > iobuf.msg.size) {
            msgs2stderr = 1;
            rprintf(OUT_ERROR, "need to write %ld bytes, iobuf.msg.buf is only %ld bytes.\n", (long)needed,
                    (long)iobuf.msg.size);
            exit_cleanup(RERR_PROTOCOL);
        }
        if (DEBUG_GTE(IO, 3) && msgs2stderr)
            rprintf(OUT_INFO, "[%s] perform_io(%ld, msgroom) needs to flush %ld\n", who_am_i(), (long)needed,
                    iobuf.msg.len + needed > iobuf.msg.size ? (long)(iobuf.msg.len + needed - iobuf.msg.size) : 0L);
        break;
    default:
        rprintf(OUT_ERROR, "invalid perform_io() flags %d [%s]\n", flags, who_am_i());
        exit_cleanup(RERR_UNSUPPORTED);
    }
    if ((flags & 7) == 0 && DEBUG_GTE(IO, 3) && msgs2stderr)
        rprintf(OUT_INFO, "[%s] perform_io(%ld, %d)\n", who_am_i(), (long)needed, flags);

    for (;;) {
        switch (flags & 7) {
        case PIO_NEED_INPUT:
            if (in->len >= needed)
                goto done;
            break;
        case PIO_NEED_OUTROOM:
            if (iobuf.out.len + needed <= iobuf.out.size)
                goto done;
            break;
        case PIO_NEED_MSGROOM:
            if (iobuf.msg.len + needed <= iobuf.msg.size)
                goto done;
            break;
        }

        // At most three waits: peer input, the files-from source, peer output.
        struct pollfd pfds[3];
        int nfds = 0, in_i = -1, ff_i = -1, out_i = -1;
        if (iobuf.in_fd >= 0 && in->size > in->len && !batch_in_eof) {
            in_i = nfds;
            pfds[nfds++] = {iobuf.in_fd, POLLIN | POLLPRI, 0};
        }
        if (ff_forward_fd >= 0 && iobuf.out.size - iobuf.out.len > 4096) {
            ff_i = nfds;
            pfds[nfds++] = {ff_forward_fd, POLLIN | POLLPRI, 0};
        }

        xbuf *out_ring = nullptr;
        if (iobuf.out_fd >= 0) {
            if (!iobuf.raw_flushing_ends_before
                && (iobuf.msg.len || iobuf.out.len <= iobuf.out_empty_len || (flags & 7) == PIO_NEED_MSGROOM)) {
                if (iobuf.msg.len)
                    out_ring = &iobuf.msg;
            } else {
                if (iobuf.out_empty_len && !iobuf.raw_flushing_ends_before)
                    close_data_frame();
                out_ring = &iobuf.out;
            }
            if (out_ring) {
                out_i = nfds;
                pfds[nfds++] = {iobuf.out_fd, POLLOUT, 0};
            }
        }

        if (!nfds) {
            switch (flags & 7) {
            case PIO_NEED_INPUT:
                if (kluge_around_eof == 2)
                    exit_cleanup(RERR_OK);
                if (iobuf.in_fd == -2 || batch_in_eof)
                    whine_about_eof(1);
                rprintf(OUT_ERROR, "error in perform_io: no fd for input.\n");
                exit_cleanup(RERR_PROTOCOL);
            case PIO_NEED_OUTROOM:
            case PIO_NEED_MSGROOM:
                msgs2stderr = 1;
                drain_multiplex_messages();
                if (iobuf.out_fd == -2)
                    whine_about_eof(1);
                rprintf(OUT_ERROR, "error in perform_io: no fd for output.\n");
                exit_cleanup(RERR_PROTOCOL);
            default:
                goto done;
            }
        }

        if (got_kill_signal > 0)
            handle_kill_signal(1);

        if (extra_flist_sending_enabled) {
            if (!extra_flist_hooks.send || extra_flist_hooks.lookahead() >= 10000 || !iobuf.in_multiplexed)
                extra_flist_sending_enabled = 0;
        }
        // Work held back for the peer is done once no input came for a while.
        bool idle_work = (flags & 7) == PIO_NEED_INPUT && input_idle_hooks.holding && input_idle_hooks.holding();
        int wait_ms = extra_flist_sending_enabled ? 0 : idle_work ? INPUT_IDLE_MS : select_timeout * 1000;
        int cnt = poll(pfds, nfds, wait_ms);
        if (cnt < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            msgs2stderr = 1;
            exit_cleanup(RERR_SOCKETIO);
        }
        for (int i = 0; i < nfds; i++) {
            if (pfds[i].revents & POLLNVAL) {
                msgs2stderr = 1;
                exit_cleanup(RERR_SOCKETIO);
            }
        }
        if (cnt == 0) {
            if (extra_flist_sending_enabled) {
                // The list's own writes wait here too: not for another list.
                extra_flist_sending_enabled = 0;
                extra_flist_hooks.send(sock_f_out, -1);
                extra_flist_sending_enabled = !flist_eof;
            } else if (idle_work) {
                input_idle_hooks.finish();
            } else {
                check_timeout((flags & PIO_NEED_INPUT) != 0);
            }
            continue;
        }

        constexpr short READY_IN = POLLIN | POLLPRI | POLLHUP | POLLERR;
        if (in_i >= 0 && pfds[in_i].revents & READY_IN) {
            if (read_into_ring() > 0 && opts.io_timeout && (flags & PIO_NEED_INPUT))
                maybe_send_keepalive(last_io_in, 0);
        }

        if (out_i >= 0 && iobuf.out_fd >= 0 && pfds[out_i].revents & (POLLOUT | POLLHUP | POLLERR))
            write_from_ring(out_ring);

        if (got_kill_signal > 0)
            handle_kill_signal(1);

        if (iobuf.in_multiplexed > 0 && !(flags & PIO_NEED_INPUT)) {
            while (!iobuf.raw_input_ends_before && in->len > 512)
                read_a_msg();
            if (input_waiting_hook && in->len > 512)
                input_waiting_hook();
        }

        if (ff_i >= 0 && ff_forward_fd >= 0 && pfds[ff_i].revents & READY_IN)
            forward_filesfrom_data();
    }

done:
    char *data = in->buf ? in->buf + in->pos : nullptr;
    if ((flags & PIO_INPUT_AND_CONSUME) == PIO_INPUT_AND_CONSUME) {
        in->pos += needed;
        in->len -= needed;
        if (in->pos >= in->size) {
            in->pos -= in->size;
            if (iobuf.raw_input_ends_before)
                iobuf.raw_input_ends_before -= in->size;
        }
        if (iobuf.raw_input_ends_before == in->pos)
            iobuf.raw_input_ends_before = 0;
    }
    return data;
}

// Copies `len` awaited ring bytes starting at `data`, wrapping at the end.
static void copy_from_in_ring(char *dst, const char *data, size_t len)
{
    size_t first = (size_t)(iobuf.in.buf + iobuf.in.size - data);
    if (first >= len) {
        memcpy(dst, data, len);
    } else {
        memcpy(dst, data, first);
        memcpy(dst + first, iobuf.in.buf, len - first);
    }
}

// Reads bytes from the input ring ignoring frames: message headers and bodies.
static void raw_read_buf(char *buf, size_t len)
{
    while (len) {
        size_t siz = len < iobuf.in.size ? len : iobuf.in.size;
        char *data = perform_io(siz, PIO_INPUT_AND_CONSUME);
        copy_from_in_ring(buf, data, siz);
        buf += siz;
        len -= siz;
    }
}

void write_buf(int f, const char *buf, size_t len)
{
    if (f != iobuf.out_fd || !iobuf.out.buf) {
        safe_write(f, buf, len);
    } else {
        total_data_written += len;
        const char *p = buf;
        size_t left = len;
        while (left) {
            // Pieces of at most half the ring, each with room left for the
            // next frame header and a possible shortening of the ring.
            size_t siz = left < out_ring_size / 2 ? left : out_ring_size / 2;
            size_t need = siz + 2 * iobuf.out_empty_len;
            if (iobuf.out.len + need > iobuf.out.size)
                perform_io(need, PIO_NEED_OUTROOM);
            size_t w = iobuf.out.pos + iobuf.out.len;
            if (w >= iobuf.out.size)
                w -= iobuf.out.size;
            size_t first = iobuf.out.size - w;
            if (first >= siz) {
                memcpy(iobuf.out.buf + w, p, siz);
            } else {
                memcpy(iobuf.out.buf + w, p, first);
                memcpy(iobuf.out.buf, p + first, siz - first);
            }
            iobuf.out.len += siz;
            p += siz;
            left -= siz;
        }
    }
    if (f == write_batch_monitor_out && batch_fd >= 0)
        safe_write(batch_fd, buf, len);
}

void read_buf(int f, char *buf, size_t len)
{
    if (f != iobuf.in_fd || !iobuf.in.buf) {
        if (safe_read(f, buf, len) != len)
            whine_about_eof(1);
    } else {
        char *p = buf;
        size_t left = len;
        while (left) {
            size_t siz = left;
            if (iobuf.in_multiplexed) {
                while (!iobuf.raw_input_ends_before)
                    read_a_msg();
                size_t frame_left = iobuf.raw_input_ends_before - iobuf.in.pos;
                if (siz > frame_left)
                    siz = frame_left;
            }
            if (siz > iobuf.in.size)
                siz = iobuf.in.size;
            char *data = perform_io(siz, PIO_INPUT_AND_CONSUME);
            copy_from_in_ring(p, data, siz);
            p += siz;
            left -= siz;
        }
        total_data_read += len;
        if (forward_flist_data)
            write_buf(iobuf.out_fd, buf, len);
    }
    if (f == write_batch_monitor_in && batch_fd >= 0)
        safe_write(batch_fd, buf, len);
}

int io_start_buffering_in(int fd)
{
    if (iobuf.in.buf) {
        if (iobuf.in_fd == -1) {
            iobuf.in_fd = fd;
        } else if (iobuf.in_fd != fd) {
            rprintf(OUT_ERROR, "io_start_buffering_in(%d) while buffering fd %d [%s]\n", fd, iobuf.in_fd,
                    who_am_i());
            exit_cleanup(RERR_UNSUPPORTED);
        }
        return 0;
    }
    alloc_xbuf(&iobuf.in, IN_RING_SIZE);
    iobuf.in_fd = fd;
    return 1;
}

int io_start_buffering_out(int fd)
{
    if (iobuf.out.buf) {
        if (iobuf.out_fd == -1) {
            iobuf.out_fd = fd;
        } else if (iobuf.out_fd != fd) {
            rprintf(OUT_ERROR, "io_start_buffering_out(%d) while buffering fd %d [%s]\n", fd, iobuf.out_fd,
                    who_am_i());
            exit_cleanup(RERR_UNSUPPORTED);
        }
        return 0;
    }
    out_ring_size = opts.bwlimit > 0 ? OUT_RING_SIZE_LIMITED : OUT_RING_SIZE;
    alloc_xbuf(&iobuf.out, out_ring_size);
    iobuf.out_fd = fd;
    return 1;
}

void io_end_buffering_in(int mode)
{
    if (!iobuf.in.buf)
        return;
    if (mode == IOBUF_FREE_BUFS)
        free_xbuf(&iobuf.in);
    else
        iobuf.in.pos = iobuf.in.len = 0;
    iobuf.raw_input_ends_before = 0;
    iobuf.in_fd = -1;
}

void io_end_buffering_out(int mode)
{
    if (!iobuf.out.buf)
        return;
    io_flush(FULL_FLUSH);
    if (mode == IOBUF_FREE_BUFS) {
        free_xbuf(&iobuf.out);
        free_xbuf(&iobuf.msg);
    }
    if (iobuf.out_fd != -2)
        iobuf.out_fd = -1;
}

void io_start_multiplex_out(int fd)
{
    if (iobuf.out_empty_len && iobuf.out_fd == fd)
        return;
    io_flush(FULL_FLUSH);
    if (!iobuf.msg.buf)
        alloc_xbuf(&iobuf.msg, MSG_RING_SIZE);
    iobuf.out_empty_len = 4;
    io_start_buffering_out(fd);
    got_kill_signal = 0;
    size_t hdr = iobuf.out.pos + iobuf.out.len;
    if (hdr >= iobuf.out.size)
        hdr -= iobuf.out.size;
    if (iobuf.out.size - hdr < 4) {
        reduce_iobuf_size(&iobuf.out, hdr);
        hdr = 0;
    }
    iobuf.raw_data_header_pos = hdr;
    iobuf.out.len += 4;
}

void io_start_multiplex_in(int fd)
{
    iobuf.in_multiplexed = 1;
    io_start_buffering_in(fd);
}

int io_end_multiplex_out(int mode)
{
    int ret = iobuf.out_empty_len ? iobuf.out_fd : -1;
    if (mode == IOBUF_SWITCHING)
        io_flush(FULL_FLUSH);
    else
        io_end_buffering_out(mode);
    iobuf.out.len = 0;
    iobuf.out.pos = 0;
    iobuf.raw_data_header_pos = 0;
    iobuf.out_empty_len = 0;
    if (iobuf.out.buf)
        restore_iobuf_size(&iobuf.out);
    if (got_kill_signal > 0)
        handle_kill_signal(0);
    got_kill_signal = -1;
    return ret;
}

int io_end_multiplex_in(int mode)
{
    int ret = iobuf.in_multiplexed ? iobuf.in_fd : -1;
    if (iobuf.raw_input_ends_before) {
        if (mode != IOBUF_KEEP_BUFS) {
            rprintf(OUT_ERROR, "io_end_multiplex_in(%d) inside a data frame [%s]\n", mode, who_am_i());
            exit_cleanup(RERR_UNSUPPORTED);
        }
        iobuf.raw_input_ends_before = 0;
    }
    iobuf.in_multiplexed = 0;
    if (mode != IOBUF_SWITCHING)
        io_end_buffering_in(mode);
    return ret;
}

void io_set_sock_fds(int f_in, int f_out)
{
    sock_f_in = f_in;
    sock_f_out = f_out;
}

void set_io_timeout(int secs)
{
    opts.io_timeout = secs;
    allowed_lull = (opts.io_timeout + 1) / 2;
    if (!opts.io_timeout || allowed_lull > 60)
        select_timeout = 60;
    else
        select_timeout = allowed_lull;
    if (opts.read_batch)
        allowed_lull = 0;
}

void io_flush(int flush_type)
{
    if (iobuf.out.len > iobuf.out_empty_len) {
        if (flush_type == FULL_FLUSH)
            perform_io(iobuf.out.size - iobuf.out_empty_len, PIO_NEED_OUTROOM);
        else
            perform_io(iobuf.out.size - iobuf.out.len + 1, PIO_NEED_OUTROOM);
    }
    if (iobuf.msg.len)
        perform_io(iobuf.msg.size, PIO_NEED_MSGROOM);
}

void maybe_flush_socket(int important)
{
    if (flist_eof && iobuf.out.buf && iobuf.out.len > iobuf.out_empty_len
        && (important || time(nullptr) - last_io_out >= 5))
        io_flush(NORMAL_FLUSH);
}

int send_msg(int code, const char *buf, size_t len, int convert)
{
    if (!iobuf.out_empty_len || !iobuf.msg.buf)
        return 0;
    if (len > 0xFFFFFF) {
        rprintf(OUT_ERROR, "send_msg(%d) of %ld bytes is too long [%s]\n", code, (long)len, who_am_i());
        exit_cleanup(RERR_UNSUPPORTED);
    }
    if (DEBUG_GTE(IO, 1) && convert >= 0 && (code != MSG_INFO || msgs2stderr))
        rprintf(OUT_INFO, "[%s] send_msg(%d, %ld)\n", who_am_i(), code, (long)len);
    const bool converting = convert > 0 && ic_send != NO_ICONV;
    size_t needed = (converting ? 2 * len : len) + 7;
    xbuf *msg = &iobuf.msg;
    if (msg->len + needed > msg->size)
        perform_io(needed, PIO_NEED_MSGROOM);

    size_t pos = msg->pos + msg->len;
    if (pos >= msg->size)
        pos -= msg->size;
    if (msg->size - pos < 4) {
        reduce_iobuf_size(msg, pos);
        pos = 0;
    }
    size_t hdr = pos;
    if (converting) {
        // The text goes into the ring in the transfer character set; bad
        // bytes pass through unchanged so that nothing is lost.
        size_t before = msg->len;
        msg->len += 4;
        xbuf in{(char *)buf, 0, len, len};
        iconvbufs(ic_send, &in, msg, ICONV_RESET | ICONV_KEEP_BAD | ICONV_KEEP_PARTIAL | ICONV_RING_OUT);
        if (in.len) {
            rprintf(OUT_ERROR, "overflowed iobuf.msg buffer in send_msg\n");
            exit_cleanup(RERR_UNSUPPORTED);
        }
        size_t conv_len = msg->len - before - 4;
        put_header(msg, hdr, code, conv_len);
        if (DEBUG_GTE(IO, 1))
            rprintf(OUT_INFO, "[%s] converted msg len=%ld\n", who_am_i(), (long)conv_len);
        return 1;
    }
    pos += 4;
    if (pos == msg->size)
        pos = 0;
    size_t first = msg->size - pos;
    if (first >= len) {
        memcpy(msg->buf + pos, buf, len);
    } else {
        memcpy(msg->buf + pos, buf, first);
        memcpy(msg->buf, buf + first, len - first);
    }
    put_header(msg, hdr, code, len);
    // A shortened ring counts its dropped tail bytes as free again only
    // when it is restored, so length is the distance travelled.
    msg->len += 4 + len;
    return 1;
}

void send_msg_int(int code, int num)
{
    uchar b[4];
    put_le32(b, (uint32)num);
    if (DEBUG_GTE(IO, 1))
        rprintf(OUT_INFO, "[%s] send_msg_int(%d, %d)\n", who_am_i(), code, num);
    send_msg(code, (const char *)b, 4, -1);
}

void maybe_send_keepalive(time_t now, int flags)
{
    if (flags & MSK_ACTIVE_RECEIVER)
        last_io_in = now;
    if (now - last_io_out < allowed_lull)
        return;
    if (session.am_receiver && !(opts.io_timeout && now - last_io_in < opts.io_timeout))
        return;
    if (iobuf.out.len <= iobuf.out_empty_len && !iobuf.msg.len) {
        send_msg(MSG_DATA, "", 0, -1);
    }
    if (flags & MSK_ALLOW_FLUSH) {
        if (iobuf.msg.len)
            perform_io(iobuf.msg.size, PIO_NEED_MSGROOM);
        else if (iobuf.out.len > iobuf.out_empty_len)
            io_flush(NORMAL_FLUSH);
    }
}

void check_timeout(int allow_keepalive)
{
    if (!opts.io_timeout)
        return;
    time_t now = time(nullptr);
    if (allow_keepalive)
        maybe_send_keepalive(now, 0);
    if (!last_io_in)
        last_io_in = now;
    if (session.am_receiver)
        return;
    time_t t = last_io_out > last_io_in ? last_io_out : last_io_in;
    if (now - t >= opts.io_timeout) {
        if (session.am_server)
            msgs2stderr = 1;
        rprintf(OUT_ERROR, "[%s] io timeout after %d seconds -- exiting\n", who_am_i(), opts.io_timeout);
        exit_cleanup(RERR_TIMEOUT);
    }
}

void sleep_for_bwlimit(int bytes_written)
{
    static struct timeval prior_tv;
    static int64 total_written;
    constexpr int64 ONE_SEC = 1000000;
    if (opts.bwlimit <= 0)
        return;
    total_written += bytes_written;
    struct timeval start_tv;
    gettimeofday(&start_tv, nullptr);
    if (prior_tv.tv_sec) {
        int64 elapsed = (int64)(start_tv.tv_sec - prior_tv.tv_sec) * ONE_SEC + (start_tv.tv_usec - prior_tv.tv_usec);
        total_written -= elapsed * opts.bwlimit / (ONE_SEC / 1024);
        if (total_written < 0)
            total_written = 0;
    }
    int64 sleep_usec = total_written * (ONE_SEC / 1024) / opts.bwlimit;
    if (sleep_usec < ONE_SEC / 10) {
        prior_tv = start_tv;
        return;
    }
    struct timeval tv = {(time_t)(sleep_usec / ONE_SEC), (suseconds_t)(sleep_usec % ONE_SEC)};
    select(0, nullptr, nullptr, nullptr, &tv);
    gettimeofday(&prior_tv, nullptr);
    int64 elapsed = (int64)(prior_tv.tv_sec - start_tv.tv_sec) * ONE_SEC + (prior_tv.tv_usec - start_tv.tv_usec);
    total_written = (sleep_usec - elapsed) * opts.bwlimit / (ONE_SEC / 1024);
}

void whine_about_eof(int allow_kluge)
{
    if (kluge_around_eof && allow_kluge) {
        if (kluge_around_eof > 0)
            exit_cleanup(RERR_OK);
        // A receiver waiting for its goodbye: the generator's signal is
        // expected to end it within this time.
        for (int i = 0; i < 500; i++)
            usleep(20000);
    }
    char num[32];
    snprintf(num, sizeof num, "%lld", (long long)raw_bytes_read());
    rprintf(OUT_ERROR, "tovel: connection unexpectedly closed (%s bytes received so far) [%s]\n", num, who_am_i());
    // A remote shell that ended before the far side sent its protocol
    // version: most often there is no tovel on the remote PATH.
    if (session.remote_protocol == 0 && !session.am_server && !session.local_server && cleanup_child_pid != -1) {
        rprintf(OUT_ERROR, "tovel: the remote side never started: if its shell found no \"%s\", install tovel in a\n",
                opts.tovel_path);
        rprintf(OUT_ERROR, "directory on the remote PATH, or name the remote program with --tovel-path=PROGRAM\n");
    }
    exit_cleanup(RERR_STREAMIO);
}

void drain_multiplex_messages()
{
    while (iobuf.in_multiplexed > 0 && iobuf.in.len) {
        if (iobuf.raw_input_ends_before) {
            size_t frame_left = iobuf.raw_input_ends_before - iobuf.in.pos;
            iobuf.raw_input_ends_before = 0;
            if (frame_left >= iobuf.in.len) {
                iobuf.in.pos = iobuf.in.len = 0;
                break;
            }
            iobuf.in.pos += frame_left;
            if (iobuf.in.pos >= iobuf.in.size)
                iobuf.in.pos -= iobuf.in.size;
            iobuf.in.len -= frame_left;
        }
        read_a_msg();
    }
}

void noop_io_until_death()
{
    // A daemon that fails before it reads anything must still drain the
    // client's stream: closing a socket with unread data resets the
    // connection, and the client would lose the error message on the way.
    // The client multiplexes from protocol 30 on, so its answer to our
    // error-exit message is seen and ends the wait.
    if (session.am_daemon && session.am_server && !iobuf.in.buf && iobuf.out.buf && sock_f_in >= 0) {
        if (session.protocol_version >= 30)
            io_start_multiplex_in(sock_f_in);
        else
            io_start_buffering_in(sock_f_in);
    }
    if (!iobuf.in.buf || !iobuf.out.buf || iobuf.in_fd < 0 || iobuf.out_fd < 0 || kluge_around_eof)
        return;
    kluge_around_eof = 2;
    if (!opts.io_timeout)
        set_io_timeout(60);
    char buf[1024];
    for (;;)
        read_buf(iobuf.in_fd, buf, sizeof buf);
}

void handle_kill_signal(int flush_ok)
{
    got_kill_signal = -1;
    flush_ok_after_signal = flush_ok;
    exit_cleanup(RERR_SIGNAL);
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
    if (session.protocol_version < 30)
        write_int(f, v);
    else
        write_varint(f, v);
}

void write_varlong30(int f, int64 v, uchar min_bytes)
{
    if (session.protocol_version < 30)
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
    if (session.protocol_version < 30 || opts.read_batch) {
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

// The variable-length forms decode through the checked reader, which pulls
// exactly the bytes of the value from the engine.
int32 read_varint(int f)
{
    wire_reader r;
    wire_init_fd(&r, f);
    int32 v;
    if (get_varint(&r, &v))
        wire_exit(&r);
    return v;
}

int64 read_varlong(int f, uchar min_bytes)
{
    wire_reader r;
    wire_init_fd(&r, f);
    int64 v;
    if (get_varlong(&r, min_bytes, &v))
        wire_exit(&r);
    return v;
}

int64 read_longint(int f)
{
    wire_reader r;
    wire_init_fd(&r, f);
    int64 v;
    if (get_longint(&r, &v))
        wire_exit(&r);
    return v;
}

int32 read_varint30(int f)
{
    return session.protocol_version < 30 ? read_int(f) : read_varint(f);
}

int64 read_varlong30(int f, uchar min_bytes)
{
    return session.protocol_version < 30 ? read_longint(f) : read_varlong(f, min_bytes);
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
    if (session.protocol_version < 30)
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

// read_line's work over any byte source: next(&ch) gives one byte, or false
// at the end of the input.
template <class next_byte>
static int line_from(next_byte next, char *buf, size_t bufsize, int flags)
{
    if (bufsize == 0)
        return 0;
    for (;;) {
        size_t len = 0;
        bool got_eof = false;
        char ch;
        for (;;) {
            if (!next(&ch)) {
                got_eof = true;
                break;
            }
            if (flags & RL_EOL_NULLS ? ch == '\0' : ch == '\r' || ch == '\n')
                break;
            if (len < bufsize - 1)
                buf[len++] = ch;
        }
        buf[len] = '\0';
        if ((flags & RL_CONVERT) && len && ic_recv != NO_ICONV) {
            // Names from the peer arrive in the transfer character set;
            // bytes that do not convert are kept as they are.
            char conv[BIGPATHBUF_LEN];
            xbuf in{buf, 0, len, len}, out{conv, 0, 0, bufsize < sizeof conv ? bufsize : sizeof conv};
            iconvbufs(ic_recv, &in, &out, ICONV_RESET | ICONV_KEEP_BAD | ICONV_KEEP_PARTIAL);
            memcpy(buf, conv, out.len);
            len = out.len;
            buf[len] = '\0';
        }
        if (flags & RL_DUMP_COMMENTS) {
            if (len == 0 || *buf == '#' || *buf == ';') {
                if (got_eof)
                    return 0;
                continue;
            }
        }
        return (int)len;
    }
}

// read_line_old's work over any byte source, as line_from.
template <class next_byte>
static int line_old_from(next_byte next, char *buf, size_t bufsize, int eof_ok)
{
    if (bufsize == 0)
        return 0;
    size_t len = 0;
    while (len < bufsize - 1) {
        char ch;
        if (!next(&ch)) {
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

// One byte from the front of *in; false at its end.
static bool next_byte_of(std::string_view *in, char *ch)
{
    if (in->empty())
        return false;
    *ch = in->front();
    in->remove_prefix(1);
    return true;
}

int read_line(int f, char *buf, size_t bufsize, int flags)
{
    return line_from([f](char *ch) { return read_line_byte(f, ch) != 0; }, buf, bufsize, flags);
}

int read_line_bytes(std::string_view *in, char *buf, size_t bufsize, int flags)
{
    return line_from([in](char *ch) { return next_byte_of(in, ch); }, buf, bufsize, flags);
}

int read_line_old(int f, char *buf, size_t bufsize, int eof_ok)
{
    if (f == iobuf.in_fd && iobuf.in.buf) {
        rprintf(OUT_ERROR, "read_line_old() called on the buffered input [%s]\n", who_am_i());
        exit_cleanup(RERR_UNSUPPORTED);
    }
    return line_old_from([f](char *ch) { return safe_read(f, ch, 1) == 1; }, buf, bufsize, eof_ok);
}

int read_line_old_bytes(std::string_view *in, char *buf, size_t bufsize, int eof_ok)
{
    return line_old_from([in](char *ch) { return next_byte_of(in, ch); }, buf, bufsize, eof_ok);
}


/* ---------------- the message channel ---------------- */

static int bad_msg(wire_reader *r, const msg_frame *m)
{
    return wire_fail(r, RERR_STREAMIO, "invalid multi-message %d:%lu [%s%s]\n", m->tag, (unsigned long)m->len,
                     who_am_i(), session.inc_recurse ? "/inc" : "");
}

int get_msg_header(wire_reader *r, msg_frame *m)
{
    m->tag = -MPLEX_BASE;
    m->len = 0;
    m->val = 0;
    m->total = 0;
    uchar hdr[4];
    if (get_bytes(r, hdr, sizeof hdr))
        return r->status;
    // The top byte is the kind plus MPLEX_BASE, the low three the length.
    const uint32 word = wire_le32(hdr);
    m->len = word & 0xFFFFFF;
    m->tag = (int)(word >> 24) - MPLEX_BASE;

    switch (m->tag) {
    case MSG_DATA:
        return WIRE_OK;
    case MSG_SOCKET_ERROR:
    case MSG_LOG_ONLY:
    case MSG_CLIENT_INFO:
    case MSG_WIRE_ERROR:
        // Only a generator takes these, from its own receiver.
        if (!session.am_generator)
            return bad_msg(r, m);
        [[fallthrough]];
    case MSG_XFER_ERROR:
    case MSG_INFO:
    case MSG_ERROR:
    case MSG_WARNING:
        if (m->len > MAX_MSG_TEXT)
            return wire_fail(r, RERR_STREAMIO, "multiplexing overflow %d:%lu [%s%s]\n", m->tag,
                             (unsigned long)m->len, who_am_i(), session.inc_recurse ? "/inc" : "");
        return WIRE_OK;
    case MSG_REDO:
    case MSG_SUCCESS:
        if (m->len != 4 || !handler_for(m->tag))
            return bad_msg(r, m);
        return WIRE_OK;
    case MSG_RECV_STATS:
        if (m->len != 8 || !session.am_generator)
            return bad_msg(r, m);
        return WIRE_OK;
    case MSG_IO_ERROR:
        if (m->len != 4)
            return bad_msg(r, m);
        return WIRE_OK;
    case MSG_TIMEOUT:
        if (m->len != 4 || session.am_server || session.am_generator)
            return bad_msg(r, m);
        return WIRE_OK;
    case MSG_NOOP:
        if (m->len != 0)
            return bad_msg(r, m);
        return WIRE_OK;
    case MSG_ERROR_EXIT:
        if (m->len != 0 && m->len != 4)
            return bad_msg(r, m);
        return WIRE_OK;
    case MSG_DELETED:
        if (m->len > MAX_MSG_TEXT)
            return bad_msg(r, m);
        return WIRE_OK;
    case MSG_NO_SEND:
        // A receiver without a handler passes the index on to its generator.
        if (m->len != 4 || (!handler_for(m->tag) && !session.am_receiver))
            return bad_msg(r, m);
        return WIRE_OK;
    default:
        return wire_fail(r, RERR_STREAMIO, "unexpected tag %d [%s%s]\n", m->tag, who_am_i(),
                         session.inc_recurse ? "/inc" : "");
    }
}

int get_msg_value(wire_reader *r, msg_frame *m)
{
    switch (m->tag) {
    case MSG_RECV_STATS: {
        uchar b[8];
        if (get_bytes(r, b, sizeof b) == WIRE_OK)
            memcpy(&m->total, b, sizeof b);
        return r->status;
    }
    case MSG_ERROR_EXIT:
        if (m->len == 0)
            return r->status;
        // The code becomes this process's exit status: 0 would report
        // success, and one outside 1..255 would be cut to 8 bits.
        if (get_int(r, &m->val) == WIRE_OK && (m->val <= 0 || m->val > MAX_EXIT_STATUS))
            return bad_msg(r, m);
        return r->status;
    case MSG_TIMEOUT:
        // Only a positive value makes sense; zero or less would switch the
        // timeout off or make it fire at once.
        if (get_int(r, &m->val) == WIRE_OK && m->val <= 0)
            return bad_msg(r, m);
        return r->status;
    case MSG_REDO:
    case MSG_SUCCESS:
    case MSG_IO_ERROR:
    case MSG_NO_SEND:
        return get_int(r, &m->val);
    default:
        return r->status;
    }
}

void read_a_msg()
{
    char data[BIGPATHBUF_LEN];
    uchar hdr[4];

    iobuf.in_multiplexed = -1;
    raw_read_buf((char *)hdr, 4);
    wire_reader r;
    wire_init_bytes(&r, hdr, session.protocol_version);
    msg_frame m;
    get_msg_header(&r, &m);
    const int tag = m.tag;
    const size_t msg_bytes = m.len;
    if (DEBUG_GTE(IO, 1) && msgs2stderr)
        rprintf(OUT_INFO, "[%s] got msg=%d, len=%ld\n", who_am_i(), tag, (long)msg_bytes);
    wire_check(&r);
    if (tag != MSG_DATA) {
        // The payload follows at once, outside any data frame.
        raw_read_buf(data, msg_bytes);
        wire_init_bytes(&r, std::span<const uchar>((const uchar *)data, msg_bytes), session.protocol_version);
        get_msg_value(&r, &m);
        wire_check(&r);
    }

    switch (tag) {
    case MSG_DATA:
        if (iobuf.raw_input_ends_before) {
            rprintf(OUT_ERROR, "data frame started inside another [%s]\n", who_am_i());
            exit_cleanup(RERR_UNSUPPORTED);
        }
        if (msg_bytes)
            iobuf.raw_input_ends_before = iobuf.in.pos + msg_bytes;
        break;
    case MSG_SOCKET_ERROR:
    case MSG_LOG_ONLY:
    case MSG_CLIENT_INFO:
    case MSG_WIRE_ERROR:
        if (tag == MSG_SOCKET_ERROR)
            msgs2stderr = 1;
        [[fallthrough]];
    case MSG_XFER_ERROR:
    case MSG_INFO:
    case MSG_ERROR:
    case MSG_WARNING:
        if (first_text_msg) {
            first_text_msg = 0;
            if (opts.list_only && !session.am_sender && tag == MSG_XFER_ERROR) {
                data[msg_bytes] = '\0';
                check_for_d_option_error(data);
            }
        }
        // A generator's texts come from its own receiver and are in the
        // local character set; anything else comes from the peer.
        rwrite(tag, data, (int)msg_bytes, !session.am_generator);
        break;
    case MSG_REDO:
        handler_for(tag)(m.val, nullptr);
        break;
    case MSG_RECV_STATS:
        set_raw_bytes_read(m.total);
        break;
    case MSG_IO_ERROR:
        io_error |= m.val;
        if (session.am_receiver)
            send_msg_int(MSG_IO_ERROR, m.val);
        break;
    case MSG_TIMEOUT:
        if (!opts.io_timeout || opts.io_timeout > m.val) {
            if (INFO_GTE(MISC, 2))
                rprintf(OUT_INFO, "Setting --timeout=%d to match server\n", m.val);
            set_io_timeout(m.val);
        }
        break;
    case MSG_NOOP:
        if (session.am_sender)
            maybe_send_keepalive(time(nullptr), MSK_ALLOW_FLUSH);
        break;
    case MSG_ERROR_EXIT: {
        const int32 val = m.val;
        if (DEBUG_GTE(EXIT, 3))
            rprintf(OUT_INFO, "[%s] got MSG_ERROR_EXIT with %ld bytes\n", who_am_i(), (long)msg_bytes);
        if (msg_bytes == 0) {
            if (!session.am_sender && !session.am_generator) {
                if (DEBUG_GTE(EXIT, 3))
                    rprintf(OUT_INFO, "[%s] sending MSG_ERROR_EXIT (len 0)\n", who_am_i());
                send_msg(MSG_ERROR_EXIT, "", 0, 0);
                io_flush(FULL_FLUSH);
            }
        } else if (session.protocol_version >= 31) {
            if (session.am_generator || session.am_receiver) {
                if (DEBUG_GTE(EXIT, 3))
                    rprintf(OUT_INFO, "[%s] sending MSG_ERROR_EXIT with exit_code %d\n", who_am_i(), val);
                send_msg_int(MSG_ERROR_EXIT, val);
            } else {
                if (DEBUG_GTE(EXIT, 3))
                    rprintf(OUT_INFO, "[%s] sending MSG_ERROR_EXIT (len 0)\n", who_am_i());
                send_msg(MSG_ERROR_EXIT, "", 0, 0);
            }
            // Delivered now: the exit path does not always drain output.
            io_flush(FULL_FLUSH);
        }
        // The peer has reported the error; a negative line keeps the exit
        // path from printing it again or answering with its own message.
        _exit_cleanup(val, __FILE__, -__LINE__);
    }
    case MSG_SUCCESS:
        handler_for(tag)(m.val, nullptr);
        break;
    case MSG_DELETED:
        if (session.am_generator) {
            send_msg(MSG_DELETED, data, msg_bytes, 1);
        } else if (msg_handler note_deletion = handler_for(tag)) {
            size_t len = msg_bytes;
            bool is_dir = len > 0 && data[len - 1] == '\0';
            if (is_dir)
                len--;
            data[len] = '\0';
            if (ic_recv != NO_ICONV) {
                // The name arrives in the transfer character set.
                char shown[BIGPATHBUF_LEN];
                xbuf in{data, 0, len, len}, out{shown, 0, 0, sizeof shown};
                iconvbufs(ic_recv, &in, &out, ICONV_RESET | ICONV_KEEP_BAD | ICONV_KEEP_PARTIAL);
                shown[out.len] = '\0';
                note_deletion(is_dir ? S_IFDIR : S_IFREG, shown);
            } else
                note_deletion(is_dir ? S_IFDIR : S_IFREG, data);
        }
        break;
    case MSG_NO_SEND:
        if (handler_for(tag))
            handler_for(tag)(m.val, nullptr);
        else
            send_msg_int(MSG_NO_SEND, m.val);
        break;
    }

    iobuf.in_multiplexed = 1;
}

/* ---------------- forwarding ---------------- */

void start_filesfrom_forwarding(int fd)
{
    if (session.protocol_version < 31 && iobuf.out_empty_len) {
        // Older peers read the names from a plain stream.
        iobuf.msg.pos = iobuf.msg.len = 0;
            ff_reenable_multiplex = io_end_multiplex_out(IOBUF_SWITCHING);
    }
    ff_forward_fd = fd;
    ff_lastchar = '\0';
    alloc_xbuf(&ff_xb, 2048);
}

// Writes `n` bytes of --files-from text in the transfer character set: each
// NUL-ended name is converted and ended with one NUL again; a piece without
// a NUL (the end of a name cut by the holding buffer) is converted as is.
static void write_converted_names(const char *p, size_t n)
{
    xbuf out{nullptr, 0, 0, 0};
    const char *end = p + n;
    while (p < end) {
        size_t len = strnlen(p, end - p);
        xbuf in{(char *)p, 0, len, len};
        if (iconvbufs(ic_send, &in, &out, ICONV_RESET | ICONV_KEEP_BAD | ICONV_KEEP_PARTIAL | ICONV_GROW_OUT) < 0) {
            rsyserr(OUT_ERROR, errno, "[%s] cannot convert --files-from name", who_am_i());
            exit_cleanup(RERR_PROTOCOL);
        }
        p += len;
        if (p < end) {
            out.buf[out.len++] = '\0'; // the converter always leaves this byte free
            p++;
        }
    }
    if (out.len)
        write_buf(iobuf.out_fd, out.buf, out.len);
    free_xbuf(&out);
}

size_t squeeze_names(char *buf, size_t held, size_t len, bool eol_nulls, char lastchar)
{
    if (!eol_nulls) {
        for (size_t i = held; i < len; i++) {
            if (buf[i] == '\n' || buf[i] == '\r')
                buf[i] = '\0';
        }
    }
    size_t t = 0;
    char prev = lastchar;
    for (size_t i = 0; i < len; i++) {
        if (buf[i] == '\0' && prev == '\0')
            continue;
        prev = buf[t++] = buf[i];
    }
    return t;
}

void forward_filesfrom_data()
{
    ssize_t len = read(ff_forward_fd, ff_xb.buf + ff_xb.len, ff_xb.size - ff_xb.len);
    if (len <= 0) {
        if (len < 0 && (errno == EINTR || errno == EWOULDBLOCK || errno == EAGAIN))
            return;
        // End of the list: one NUL after a complete name, two after a
        // partial one (ending it, then the empty name that ends the list).
        ff_forward_fd = -1;
        if (ff_xb.len) {
            // A held, unconverted last name that had no line end.
            write_converted_names(ff_xb.buf, ff_xb.len);
            ff_lastchar = ff_xb.buf[ff_xb.len - 1];
        }
        char zeros[2] = {0, 0};
        write_buf(iobuf.out_fd, zeros, ff_lastchar ? 2 : 1);
        free_xbuf(&ff_xb);
        if (ff_reenable_multiplex >= 0) {
            int fd = ff_reenable_multiplex;
            ff_reenable_multiplex = -1;
            io_start_multiplex_out(fd);
        }
        return;
    }
    if (DEBUG_GTE(IO, 2) && engine_may_log())
        rprintf(OUT_INFO, "[%s] files-from read=%ld\n", who_am_i(), (long)len);

    char *t = ff_xb.buf + squeeze_names(ff_xb.buf, ff_xb.len, ff_xb.len + (size_t)len, opts.eol_nulls, ff_lastchar);
    ff_xb.len = 0;
    if (session.filesfrom_convert && ic_send != NO_ICONV) {
        // Convert whole names only; a name still being read stays in the
        // holding buffer unless it fills it.
        char *done = t;
        while (done > ff_xb.buf && done[-1] != '\0')
            done--;
        if (done == ff_xb.buf && t - ff_xb.buf == (ptrdiff_t)ff_xb.size)
            done = t;
        if (done > ff_xb.buf) {
            write_converted_names(ff_xb.buf, done - ff_xb.buf);
            ff_lastchar = done[-1];
        }
        ff_xb.len = t - done;
        memmove(ff_xb.buf, done, ff_xb.len);
        return;
    }
    if (t > ff_xb.buf) {
        write_buf(iobuf.out_fd, ff_xb.buf, t - ff_xb.buf);
        ff_lastchar = t[-1];
    }
}

void start_flist_forward(int ndx)
{
    write_int(iobuf.out_fd, ndx);
    forward_flist_data = 1;
}

void stop_flist_forward()
{
    forward_flist_data = 0;
}

void check_for_d_option_error(const char *msg)
{
    static const char prefix[] = "tovel: on remote machine: -";
    static const char valid_opts[] = "BCDHIKLPRSTWabceghlnopqrtuvxz";
    if (strncmp(msg, prefix, sizeof prefix - 1) != 0)
        return;
    const char *dopts = msg + sizeof prefix - 1;
    if (*dopts == '-')
        return;
    const char *colon = strchr(dopts, ':');
    if (!colon || strncmp(colon, ": unknown option", 16) != 0)
        return;
    if (!memchr(dopts, 'd', colon - dopts))
        return;
    for (const char *p = dopts; p < colon && *p != 'e'; p++) {
        if (*p != 'd' && !strchr(valid_opts, *p))
            return;
    }
    rprintf(OUT_WARNING, "*** Try using \"--old-d\" if remote tovel is <= 2.6.3 ***\n");
}

bool io_data_frame_open()
{
    return iobuf.raw_input_ends_before != 0;
}

int io_input_fd()
{
    return iobuf.in_fd;
}

/* ---------------- hooks for the foundation ---------------- */

// A text of class `code` for the peer, under the code its protocol knows.
static int send_text(int code, const char *buf, size_t len, int convert)
{
    if (session.protocol_version < 30) {
        // Older clients know only these two text codes.
        if (code == OUT_ERROR)
            code = MSG_XFER_ERROR;
        else if (code == OUT_WARNING)
            code = MSG_INFO;
    }
    return send_msg(code, buf, len, convert);
}

static void flush_all_output()
{
    io_flush(FULL_FLUSH);
}

static void tell_peer(int exit_code, int send)
{
    if (session.protocol_version < 31 && !session.am_receiver)
        return;
    if (send) {
        if (DEBUG_GTE(EXIT, 3)) {
            rprintf(OUT_INFO, "[%s] sending MSG_ERROR_EXIT with exit_code %d\n", who_am_i(),
                    exit_code);
        }
        send_msg_int(MSG_ERROR_EXIT, exit_code);
    }
    // The messages that say why leave first; then a live stream is drained
    // until the peer closes. A daemon that failed before the transfer drains
    // the client's stream first instead (its held messages go out while it
    // waits), so that the client's unread data cannot reset the connection.
    if (!(session.am_daemon && session.am_server))
        io_flush(FULL_FLUSH);
    noop_io_until_death();
    io_flush(FULL_FLUSH);
}

void install_io_hooks()
{
    log_hooks.send_msg = send_msg;
    log_hooks.send_text = send_text;
    exit_hooks.flush_output = flush_all_output;
    exit_hooks.tell_peer = tell_peer;
    shorten_ring = reduce_iobuf_size;
}

// Programs and tests that link the engine get its hooks without a call.
[[maybe_unused]] static const bool IO_HOOKS_INSTALLED = (install_io_hooks(), true);
