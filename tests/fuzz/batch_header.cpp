// The head of a batch file: the stream flags, then the protocol version and
// from protocol 30 the compatibility byte, then the checksum seed. Checking
// the flags against the options may end the run and is left out.
#include "fuzz/fuzz.h"

#include <span>

#include "base/settings.h"
#include "io/wirebuf.h"
#include "process/batch.h"

int fuzz_batch_header(const uint8_t *data, size_t size)
{
    opts = option_settings{};
    session = session_state{};
    wire_reader r;
    wire_init_bytes(&r, std::span<const uchar>(data, size), 31);
    int32 protocol, seed;
    if (get_stream_flags(&r) || get_int(&r, &protocol))
        return 0;
    uchar compat = 0;
    if (protocol >= 30)
        get_byte(&r, &compat);
    get_int(&r, &seed);
    return 0;
}
