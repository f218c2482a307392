// A signature as the sender reads it: the header, then the block sums. The
// first byte chooses the protocol and append mode.
#include "fuzz/fuzz.h"

#include <cstdlib>
#include <span>

#include "base/settings.h"
#include "delta/checksum.h"
#include "io/wirebuf.h"

int fuzz_sums(const uint8_t *data, size_t size)
{
    fuzz_input in{data, size};
    uint8_t set = in.take();
    opts = option_settings{};
    session = session_state{};
    session.protocol_version = 26 + set % 6;
    opts.append_mode = (set & 0x80) ? 1 : 0;

    wire_reader r;
    wire_init_bytes(&r, std::span<const uchar>(in.data, in.size), session.protocol_version);
    sum_struct s = {};
    if (get_sums(&r, &s) == WIRE_OK)
        free(s.blocks);
    return 0;
}
