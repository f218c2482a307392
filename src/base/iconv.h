// The file-name character-set converters: with --iconv, names travel as
// UTF-8 and each side converts to and from its own set. Part of the
// foundation because messages, the I/O engine and the file list all convert.
#pragma once

#include <iconv.h>

#include "common.h"

// A converter that is not open is NO_ICONV.
inline const iconv_t NO_ICONV = (iconv_t)-1;
extern iconv_t ic_chck;  // local set to itself: checks that messages are printable
extern iconv_t ic_send;  // local set to UTF-8
extern iconv_t ic_recv;  // UTF-8 to local set

// iconvbufs flags.
constexpr int ICONV_GROW_OUT = 0x01;      // allocate or enlarge a linear output buffer as needed
constexpr int ICONV_KEEP_BAD = 0x02;      // copy bytes invalid in the input set through unchanged
constexpr int ICONV_KEEP_PARTIAL = 0x04;  // copy an incomplete trailing sequence through unchanged
constexpr int ICONV_RING_OUT = 0x08;      // the output buffer is circular
constexpr int ICONV_RESET = 0x10;         // reset the shift state first

// Opens the converters for this process's role; call once options are known.
// A set that cannot be opened ends the run with RERR_UNSUPPORTED.
void setup_iconv();

// Converts in->len bytes from in->pos, appending to `out` (out->len grows);
// the last byte of `out` is always left free for a terminating NUL. `in`
// advances past what was converted. Returns 0, or -1 with errno E2BIG (no
// room), EILSEQ (invalid input) or EINVAL (incomplete input).
int iconvbufs(iconv_t ic, xbuf *in, xbuf *out, int flags);

// The locale's character-set name.
const char *default_charset();

// Called when a circular output buffer must end early because the next
// character does not fit before its physical end (the I/O engine installs
// its own, which keeps its ring bookkeeping); the default just shortens it.
extern void (*shorten_ring)(xbuf *ring, size_t new_size);
