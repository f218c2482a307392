// The buffer conversion between character sets: the first byte chooses the
// pair of sets, the flags and the size of the output buffer; the rest is the
// text. The ring-buffer form belongs to the I/O engine and is left out.
#include "fuzz/fuzz.h"

#include <cerrno>
#include <cstdlib>
#include <iconv.h>

#include "base/iconv.h"

namespace {

const char *const FUZZ_SETS[][2] = {
    {"UTF-8", "ISO-8859-1"}, {"ISO-8859-1", "UTF-8"}, {"UTF-8", "UTF-16"}, {"UTF-16", "UTF-8"},
};
constexpr int FUZZ_SET_CNT = sizeof FUZZ_SETS / sizeof FUZZ_SETS[0];

} // namespace

int fuzz_iconv(const uint8_t *data, size_t size)
{
    static iconv_t converters[FUZZ_SET_CNT];
    static bool opened;
    if (!opened) {
        for (int i = 0; i < FUZZ_SET_CNT; i++)
            converters[i] = iconv_open(FUZZ_SETS[i][0], FUZZ_SETS[i][1]);
        opened = true;
    }
    fuzz_input in_bytes{data, size};
    uint8_t set = in_bytes.take();
    iconv_t ic = converters[set % FUZZ_SET_CNT];
    if (ic == NO_ICONV)
        return 0;
    int flags = (set >> 2) & (ICONV_GROW_OUT | ICONV_KEEP_BAD | ICONV_KEEP_PARTIAL);
    flags |= ICONV_RESET;

    xbuf in = {(char *)in_bytes.data, 0, in_bytes.size, in_bytes.size};
    xbuf out = {};
    if (!(flags & ICONV_GROW_OUT))
        alloc_xbuf(&out, 1 + (set >> 5) * 7);
    iconvbufs(ic, &in, &out, flags);
    if (in.pos + in.len != in_bytes.size || out.len >= out.size)
        __builtin_trap();
    free(out.buf);
    return 0;
}
