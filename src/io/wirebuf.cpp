// The checked wire reader: value decoding over a byte span, refilled from the
// I/O engine's input for a descriptor reader. Owns the decoding of the
// integer and string forms; the engine owns buffering and framing.
#include "io/wirebuf.h"

#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "base/exit.h"
#include "base/role.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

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

// Equal null pointers make the reader start empty, and `f` at -1 marks it as a span reader until
// wire_init_fd sets a descriptor.
static void wire_init(wire_reader *r, int protocol)
{
    r->pos = r->end = nullptr;
    r->f = -1;
    r->protocol = protocol;
    r->status = WIRE_OK;
    r->exit_code = 0;
    r->msg[0] = '\0';
    r->more = 0;
}

// The reader keeps pointers into `bytes` and copies nothing here, so the caller's storage must
// outlive the reader.
void wire_init_bytes(wire_reader *r, std::span<const uchar> bytes, int protocol)
{
    wire_init(r, protocol);
    r->pos = bytes.data();
    r->end = bytes.data() + bytes.size();
}

// Takes the session's protocol version as it stands now; a later change to it does not reach this
// reader.
void wire_init_fd(wire_reader *r, int f)
{
    wire_init(r, session.protocol_version);
    r->f = f;
}

// Records only the first failure: once the status is set, later calls return it and leave the
// message and exit code alone. A caller can therefore run several reads and test the status at the
// end.
int wire_fail(wire_reader *r, int exit_code, const char *fmt, ...)
{
    if (r->status != WIRE_OK)
        return r->status;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r->msg, sizeof r->msg, fmt, ap);
    va_end(ap);
    r->status = WIRE_ERR_BAD;
    r->exit_code = exit_code;
    return WIRE_ERR_BAD;
}

// Adds a second message behind the first one's NUL in the same buffer. After a 10-character first
// message, `at` and then `more` become 11. Since `at` is at least 1, a nonzero `more` also shows
// that the slot is taken. Nothing is added unless wire_fail came first, or when the first message
// fills the buffer.
int wire_fail_more(wire_reader *r, const char *fmt, ...)
{
    size_t at = strlen(r->msg) + 1;
    if (r->status != WIRE_ERR_BAD || r->more || at >= sizeof r->msg)
        return r->status;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r->msg + at, sizeof r->msg - at, fmt, ap);
    va_end(ap);
    r->more = at;
    return r->status;
}

void wire_exit(const wire_reader *r)
{
    if (r->status == WIRE_ERR_BAD) {
        if (r->msg[0])
            rprintf(OUT_ERROR, "%s", r->msg);
        if (r->more)
            rprintf(OUT_ERROR, "%s", r->msg + r->more);
        exit_cleanup(r->exit_code);
    }
    // A short read stores no text of its own, so it gets this general message.
    rprintf(OUT_ERROR, "protocol data ended in the middle of a value [%s]\n", who_am_i());
    exit_cleanup(RERR_PROTOCOL);
}

// Makes the next `len` bytes available at r->pos. A descriptor reader pulls
// exactly those bytes from the engine (which ends the run itself on end of
// input); a span reader fails short.
static inline int need(wire_reader *r, size_t len)
{
    if (r->status != WIRE_OK)
        return r->status;
    if ((size_t)(r->end - r->pos) >= len)
        return WIRE_OK;
    // Scratch is refilled from its start, so whatever was pulled before must be used up first;
    // otherwise the unread bytes would be overwritten.
    if (r->f < 0 || r->pos != r->end || len > sizeof r->scratch) {
        r->status = WIRE_ERR_SHORT;
        r->exit_code = RERR_PROTOCOL;
        return WIRE_ERR_SHORT;
    }
    read_buf(r->f, (char *)r->scratch, len);
    r->pos = r->scratch;
    r->end = r->scratch + len;
    return WIRE_OK;
}

int get_byte(wire_reader *r, uchar *v)
{
    if (int rc = need(r, 1))
        return rc;
    *v = *r->pos++;
    return WIRE_OK;
}

int get_shortint(wire_reader *r, unsigned short *v)
{
    if (int rc = need(r, 2))
        return rc;
    *v = (unsigned short)(r->pos[0] | r->pos[1] << 8);
    r->pos += 2;
    return WIRE_OK;
}

int get_int(wire_reader *r, int32 *v)
{
    if (int rc = need(r, 4))
        return rc;
    *v = (int32)wire_le32(r->pos);
    r->pos += 4;
    return WIRE_OK;
}

// The leading byte gives the count of bytes that follow and holds the value's top bits. For 0x81
// 0x02, `extra` is 1, b[0] is 0x02 and b[1] is 0x81 & 0x7F = 1, giving 0x0102 = 258. A lead below
// 0x80 is the value itself.
int get_varint(wire_reader *r, int32 *v)
{
    uchar lead;
    if (int rc = get_byte(r, &lead))
        return rc;
    int extra = int_byte_extra[lead / 4];
    if (extra > 4)
        return wire_fail(r, RERR_STREAMIO, "Overflow in read_varint()\n");
    uchar b[8] = {};
    if (extra) {
        if (int rc = get_bytes(r, b, extra))
            return rc;
        b[extra] = (uchar)(lead & ((1 << (8 - extra)) - 1));
    } else {
        b[0] = lead;
    }
    *v = (int32)wire_le32(b);
    return WIRE_OK;
}

// `min_bytes` counts the leading byte, which is sent first but is the most significant. With
// min_bytes 3, the bytes 0x81 0x02 0x03 call for one more; if that is 0x04, b holds 02 03 04 01
// and the value is 0x01040302.
int get_varlong(wire_reader *r, uchar min_bytes, int64 *v)
{
    if (min_bytes < 1 || min_bytes > 8)
        return wire_fail(r, RERR_UNSUPPORTED, "read_varlong() called with min_bytes %d [%s]\n", min_bytes,
                         who_am_i());
    uchar first[8];
    uchar b[16] = {};
    if (int rc = get_bytes(r, first, min_bytes))
        return rc;
    uchar lead = first[0];
    memcpy(b, first + 1, min_bytes - 1);
    int extra = int_byte_extra[lead / 4];
    if (extra) {
        // At most eight bytes may follow the lead, which keeps its final position at 8 or below.
        if (min_bytes + extra > 9)
            return wire_fail(r, RERR_STREAMIO, "Overflow in read_varlong()\n");
        if (int rc = get_bytes(r, b + min_bytes - 1, extra))
            return rc;
        lead &= (uchar)((1 << (8 - extra)) - 1);
    }
    // The masked leading byte sits above every byte read; at position 8 it
    // falls outside the 64-bit value.
    b[min_bytes - 1 + extra] = lead;
    *v = (int64)wire_le64(b);
    return WIRE_OK;
}

// A 32-bit -1 is the escape for a full 64-bit value, so such a value takes 12 bytes on the wire.
// Other 32-bit values, negative ones included, are sign-extended.
int get_longint(wire_reader *r, int64 *v)
{
    int32 num;
    if (int rc = get_int(r, &num))
        return rc;
    if (num != -1) {
        *v = num;
        return WIRE_OK;
    }
    uchar b[8];
    if (int rc = get_bytes(r, b, 8))
        return rc;
    *v = (int64)wire_le64(b);
    return WIRE_OK;
}

int get_varint30(wire_reader *r, int32 *v)
{
    return r->protocol < 30 ? get_int(r, v) : get_varint(r, v);
}

int get_varlong30(wire_reader *r, uchar min_bytes, int64 *v)
{
    return r->protocol < 30 ? get_longint(r, v) : get_varlong(r, min_bytes, v);
}

// Unlike need(), this has no scratch-size limit, because the remainder goes straight into the
// caller's buffer.
int get_bytes(wire_reader *r, void *buf, size_t len)
{
    if (r->status != WIRE_OK)
        return r->status;
    size_t have = (size_t)(r->end - r->pos);
    if (have >= len) {
        if (len) {
            memcpy(buf, r->pos, len);
            r->pos += len;
        }
        return WIRE_OK;
    }
    // A short span is used up and `buf` is left untouched.
    if (r->f < 0) {
        r->pos = r->end;
        r->status = WIRE_ERR_SHORT;
        r->exit_code = RERR_PROTOCOL;
        return WIRE_ERR_SHORT;
    }
    // Use what was pulled already (a reader that pulled nothing has no
    // buffer), then take the rest straight from the engine.
    if (have)
        memcpy(buf, r->pos, have);
    r->pos = r->end;
    read_buf(r->f, (char *)buf + have, len - have);
    return WIRE_OK;
}

int get_sbuf(wire_reader *r, char *buf, size_t len, size_t bufsize)
{
    // Refusing a length equal to `bufsize` keeps room for the NUL, and the check comes before any
    // string byte is read.
    if (len >= bufsize)
        return wire_fail(r, RERR_PROTOCOL, "over-long string received (%zu > %zu)\n", len, bufsize - 1);
    if (int rc = get_bytes(r, buf, len))
        return rc;
    buf[len] = '\0';
    return WIRE_OK;
}

// The length takes one byte up to 127, else two with the high bit set on the first: 0x81 0x2C
// gives 1 * 256 + 44 = 300. The largest possible is 32767. `*lenp` is set only on success.
int get_vstring(wire_reader *r, char *buf, int bufsize, int *lenp)
{
    uchar b;
    if (int rc = get_byte(r, &b))
        return rc;
    int len = b;
    if (len & 0x80) {
        if (int rc = get_byte(r, &b))
            return rc;
        len = (len & ~0x80) * 0x100 + b;
    }
    if (len >= bufsize)
        return wire_fail(r, RERR_PROTOCOL, "over-long vstring received (%d > %d)\n", len, bufsize - 1);
    if (len && get_bytes(r, buf, len))
        return r->status;
    buf[len] = '\0';
    *lenp = len;
    return WIRE_OK;
}
