// The character-set converters and their one conversion routine.
#include "base/iconv.h"

#include <cerrno>
#include <cstring>
#include <langinfo.h>
#include <string>

#include "base/exit.h"
#include "base/role.h"
#include "log/log.h"
#include "base/settings.h"

// Never enlarges the ring: a new_size at or above the current size changes nothing.
static void shorten_plain(xbuf *ring, size_t new_size)
{
    if (new_size < ring->size)
        ring->size = new_size;
}

// iconvbufs calls through this without a null check, so it must point to a function at all times.
void (*shorten_ring)(xbuf *ring, size_t new_size) = shorten_plain;

iconv_t ic_chck = NO_ICONV, ic_send = NO_ICONV, ic_recv = NO_ICONV;

const char *default_charset()
{
    // This follows the current locale: before setlocale has run, it names the set of the "C"
    // locale.
    return nl_langinfo(CODESET);
}

// Resetting to NO_ICONV makes a second close harmless, which lets setup_iconv run again.
static void close_converter(iconv_t *ic)
{
    if (*ic != NO_ICONV)
        iconv_close(*ic);
    *ic = NO_ICONV;
}

// The set named by --iconv for this side: a client takes the part before a
// comma, a server the part after it; a daemon module's charset overrides
// what a client asks its server to use. "" and "." mean the locale's set.
static std::string iconv_charset()
{
    std::string set;
    if (session.am_daemon && session.am_server && session.module_charset && *session.module_charset)
        set = session.module_charset;
    else if (const char *comma = strchr(opts.iconv_opt, ','))
        set = session.am_server ? std::string(comma + 1) : std::string(opts.iconv_opt, comma - opts.iconv_opt);
    else
        set = opts.iconv_opt;
    // A missing half ends up here too: with "latin1," the server's part is empty and becomes the
    // locale's set.
    if (set.empty() || set == ".")
        set = default_charset();
    return set;
}

void setup_iconv()
{
    close_converter(&ic_chck);
    close_converter(&ic_send);
    close_converter(&ic_recv);

    if (!session.am_server && !opts.allow_8bit_chars) {
        const char *defset = default_charset();
        // Converting a set to itself changes nothing but fails on invalid bytes. Failure to open
        // it is not fatal, unlike the two below.
        ic_chck = iconv_open(defset, defset);
        int err = errno;
        if (DEBUG_GTE(ICONV, 2)) {
            if (ic_chck == NO_ICONV)
                rprintf(OUT_INFO, "msg checking via isprint() (iconv_open(\"%s\", \"%s\") errno: %d)\n", defset,
                        defset, err);
            else
                rprintf(OUT_INFO, "msg checking charset: %s\n", defset);
        }
    }

    // iconv_charset passes iconv_opt to strchr, so null must stop here; a module charset alone
    // therefore opens no converter.
    if (!opts.iconv_opt)
        return;

    std::string set = iconv_charset();
    const char *cs = set.c_str();
    if ((ic_send = iconv_open("UTF-8", cs)) == NO_ICONV) {
        rprintf(OUT_ERROR, "iconv_open(\"%s\", \"%s\") failed\n", "UTF-8", cs);
        exit_cleanup(RERR_UNSUPPORTED);
    }
    if ((ic_recv = iconv_open(cs, "UTF-8")) == NO_ICONV) {
        rprintf(OUT_ERROR, "iconv_open(\"%s\", \"%s\") failed\n", cs, "UTF-8");
        exit_cleanup(RERR_UNSUPPORTED);
    }
    if (DEBUG_GTE(ICONV, 1))
        rprintf(OUT_INFO, "[%s] charset: %s\n", who_am_i(), *cs ? cs : "[LOCALE]");
}

// Output grows by twice the input, in whole kilobytes (never by nothing).
static size_t grow_step(size_t in_len)
{
    // For example, 600 bytes of input give 1200, rounded up to 2048; empty input gives 0, hence
    // the 1024 below.
    size_t step = (in_len * 2 + 1023) & ~(size_t)1023;
    return step ? step : 1024;
}

// Appends the converted input after what `out` already holds. On -1, errno gives the reason, the
// output made so far is kept and `in` starts at the first unconverted byte.
int iconvbufs(iconv_t ic, xbuf *in, xbuf *out, int flags)
{
    // A ring is never reallocated, even with ICONV_GROW_OUT, since its contents may wrap around
    // the end.
    const bool grow = (flags & ICONV_GROW_OUT) && !(flags & ICONV_RING_OUT);

    if (!out->size && grow) {
        alloc_xbuf(out, grow_step(in->len));
    } else if (out->len + 1 >= out->size) {
        if (!grow) {
            errno = E2BIG;
            return -1;
        }
        realloc_xbuf(out, out->size + grow_step(in->len));
    }

    // Returns the converter to its initial shift state, so nothing carries over from an earlier
    // text.
    if (flags & ICONV_RESET)
        iconv(ic, nullptr, nullptr, nullptr, nullptr);

    char *ibuf = in->buf + in->pos;
    size_t icnt = in->len;
    size_t opos = out->pos + out->len;
    size_t ocnt;
    // One byte always stays free in a ring. With size 100, pos 30 and len 80, writing starts at 10
    // with 19 bytes of room; with len 20 it starts at 50 and may use all 50 up to the end, as the
    // gap then lies before pos.
    if (flags & ICONV_RING_OUT) {
        if (opos >= out->size) {
            opos -= out->size;
            ocnt = out->pos - opos - 1;
        } else
            ocnt = out->size - opos - (out->pos ? 0 : 1);
    } else
        ocnt = out->size - opos - 1;
    char *obuf = out->buf + opos;

    int err = 0;
    while (icnt) {
        if (iconv(ic, &ibuf, &icnt, &obuf, &ocnt) != (size_t)-1)
            continue;
        err = errno;
        if (err == EINTR) {
            err = 0;
            continue;
        }
        if (err == EINVAL || err == EILSEQ) {
            if (!(flags & (err == EINVAL ? ICONV_KEEP_PARTIAL : ICONV_KEEP_BAD)))
                break;
            if (ocnt) {
                // Pass the offending byte through and go on after it.
                *obuf++ = *ibuf++;
                ocnt--;
                icnt--;
                err = 0;
                continue;
            }
            // No room for the raw byte: handled as a full buffer, after which iconv meets the same
            // byte again.
            err = E2BIG;
        }
        if (err != E2BIG) {
            rsyserr(OUT_ERROR, err, "unexpected error from iconv()");
            exit_cleanup(RERR_UNSUPPORTED);
        }
        opos = obuf - out->buf;
        // Once wrapped, opos stays below out->pos, so this cannot happen twice in a call; pos > 1
        // ensures at least one byte of room.
        if ((flags & ICONV_RING_OUT) && out->pos > 1 && opos > out->pos) {
            // The free space at the physical end is too small for the next
            // character: cut the ring there and continue at its start.
            if (opos < out->size)
                shorten_ring(out, opos);
            obuf = out->buf;
            ocnt = out->pos - 1;
            err = 0;
            continue;
        }
        if (!grow)
            break;
        size_t step = grow_step(in->len);
        realloc_xbuf(out, out->size + step);
        // The buffer may have moved, so the write position is rebuilt from its offset.
        obuf = out->buf + opos;
        ocnt += step;
        err = 0;
    }

    opos = obuf - out->buf;
    // Undoes the wrap using the possibly shortened size: cut to 98, with pos 30 and writing ended
    // at 10, this gives 108 and a len of 78.
    if ((flags & ICONV_RING_OUT) && opos < out->pos)
        opos += out->size;
    out->len = opos - out->pos;
    in->len = icnt;
    in->pos = ibuf - in->buf;
    errno = err;
    return err ? -1 : 0;
}
