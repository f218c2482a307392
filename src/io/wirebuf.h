// A checked reader of wire values. Decoders read every field through the
// typed get_ functions below and check it on the spot; a reader works over a
// byte span (tests, fuzzing, recorded streams) or over the I/O engine's input
// on a descriptor, which it pulls from only as many bytes as the next value
// needs, so the bytes consumed from the peer are exactly those decoded.
//
// Every get_ function returns WIRE_OK or an error status; after the first
// error the reader stays failed and every later get_ returns that status, so
// a decoder may check once after a group of reads. A bad value found by a
// decoder is recorded with wire_fail() (the message and exit code the run is
// to end with); the decoder's caller ends the run with wire_exit().
#pragma once

#include "common.h"

#include <span>

constexpr int WIRE_OK = 0;
constexpr int WIRE_ERR_SHORT = -1; // the bytes ran out in the middle of a value
constexpr int WIRE_ERR_BAD = -2;   // a value out of range; message and code recorded

// Room for the messages of a failure, which may name a path.
constexpr size_t WIRE_MSG_LEN = 2 * PATHBUF_LEN;

struct wire_reader {
    const uchar *pos;
    const uchar *end;
    int f;        // >= 0: more bytes come from the I/O engine's input on this descriptor
    int protocol; // protocol version that decides the 30-forms
    int status;   // WIRE_OK or the first error
    int exit_code; // for WIRE_ERR_BAD (and WIRE_ERR_SHORT, RERR_PROTOCOL)
    char msg[WIRE_MSG_LEN]; // for WIRE_ERR_BAD: the message, newline included
    size_t more;  // offset in msg of a second message, 0 for none
    uchar scratch[16];
};

// A reader over `bytes`, decoding the 30-forms as `protocol` does.
void wire_init_bytes(wire_reader *r, std::span<const uchar> bytes, int protocol);
// A reader over the engine's input on `f` at the session's protocol version.
void wire_init_fd(wire_reader *r, int f);

// Bytes left in the span (for a descriptor reader, those already pulled).
inline size_t wire_left(const wire_reader *r) { return (size_t)(r->end - r->pos); }
inline bool wire_ok(const wire_reader *r) { return r->status == WIRE_OK; }

int get_byte(wire_reader *r, uchar *v);
int get_shortint(wire_reader *r, unsigned short *v);
int get_int(wire_reader *r, int32 *v);
int get_varint(wire_reader *r, int32 *v);
int get_varlong(wire_reader *r, uchar min_bytes, int64 *v);
int get_longint(wire_reader *r, int64 *v);
int get_varint30(wire_reader *r, int32 *v);
int get_varlong30(wire_reader *r, uchar min_bytes, int64 *v);
int get_bytes(wire_reader *r, void *buf, size_t len);
// A string of `len` bytes into `buf` (of `bufsize` bytes) with a terminating
// null; refuses len >= bufsize.
int get_sbuf(wire_reader *r, char *buf, size_t len, size_t bufsize);
// A byte-or-two length then that many bytes; refuses a length that does not
// fit `bufsize` with a terminating null. Stores the length in *lenp.
int get_vstring(wire_reader *r, char *buf, int bufsize, int *lenp);

// Records a bad value: the message (printf format) and the exit code the run
// ends with. Returns WIRE_ERR_BAD. Only the first failure is kept.
int wire_fail(wire_reader *r, int exit_code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Adds a second message to the failure just recorded, printed after the
// first as a message of its own. Returns the reader's status.
int wire_fail_more(wire_reader *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Ends the run for a failed reader: prints its message as an error and exits
// with its code. A reader that ran short ends with a protocol error.
[[noreturn]] void wire_exit(const wire_reader *r);
// wire_exit() when the reader has failed.
inline void wire_check(const wire_reader *r)
{
    if (r->status != WIRE_OK)
        wire_exit(r);
}

// Little-endian fixed-width helpers shared by encoders and decoders.
inline uint32 wire_le32(const uchar *p)
{
    return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}
inline uint64 wire_le64(const uchar *p)
{
    return (uint64)wire_le32(p) | (uint64)wire_le32(p + 4) << 32;
}
