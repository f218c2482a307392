// The token stream of one file as the receiver reads it, in the plain or
// the compressed encoding, against a basis of a few blocks whose bytes feed
// the decompressor's history. The first byte chooses the encoding and the
// protocol, the second the basis size.
#include "fuzz/fuzz.h"

#include <span>

#include "base/settings.h"
#include "delta/token.h"
#include "io/wirebuf.h"

namespace {

constexpr int32 FUZZ_BLOCK_LEN = 700;
constexpr int32 FUZZ_MAX_BLOCKS = 16;
// Items per input: a run reference stands for many blocks.
constexpr int FUZZ_MAX_ITEMS = 1 << 14;

} // namespace

int fuzz_token(const uint8_t *data, size_t size)
{
    static char basis[FUZZ_BLOCK_LEN * FUZZ_MAX_BLOCKS];
    static bool basis_made;
    if (!basis_made) {
        uint32 x = 12345;
        for (char &c : basis) {
            x = x * 1103515245 + 12345;
            c = (char)((x >> 16) % 26 + 'a');
        }
        basis_made = true;
    }

    fuzz_input in{data, size};
    uint8_t set = in.take();
    int32 count = in.take() % (FUZZ_MAX_BLOCKS + 1);
    opts = option_settings{};
    session = session_state{};
    opts.do_compression = (set & 0x01) != 0;
    session.protocol_version = (set & 0x02) ? 31 : 30;

    wire_reader r;
    wire_init_bytes(&r, std::span<const uchar>(in.data, in.size), session.protocol_version);
    for (int i = 0; i < FUZZ_MAX_ITEMS; i++) {
        char *bytes;
        int32 token;
        if (get_token(&r, &bytes, &token) || token == 0)
            break;
        if (token > 0) {
            volatile char first = bytes[0], last = bytes[token - 1];
            (void)first;
            (void)last;
            continue;
        }
        // The receiver ends the run on a block the basis does not have.
        int32 ndx = -(token + 1);
        if (ndx >= count)
            break;
        if (see_token(&r, basis + (size_t)ndx * FUZZ_BLOCK_LEN, FUZZ_BLOCK_LEN))
            break;
    }
    end_token_stream();
    return 0;
}
