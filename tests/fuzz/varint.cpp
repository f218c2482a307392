// The variable-length integers both ways: what decodes re-encodes to bytes
// that decode to the same value, and a value encoded decodes back to
// itself. Each item is a kind byte, then the bytes to decode or the value
// to encode.
#include "fuzz/fuzz.h"

#include <span>
#include <sys/socket.h>
#include <unistd.h>

#include "io/io.h"
#include "io/wirebuf.h"

namespace {

// The encoders write to a descriptor: one end of a socket pair, read back
// from the other.
int fuzz_fd[2] = {-1, -1};

size_t read_back(uchar *buf, size_t len)
{
    ssize_t n = recv(fuzz_fd[1], buf, len, MSG_DONTWAIT);
    return n > 0 ? (size_t)n : 0;
}

void encode(int kind, uchar min_bytes, int64 v)
{
    if (kind == 0)
        write_varint(fuzz_fd[0], (int32)v);
    else
        write_varlong(fuzz_fd[0], v, min_bytes);
}

int decode(wire_reader *r, int kind, uchar min_bytes, int64 *v)
{
    if (kind == 0) {
        int32 i;
        int rc = get_varint(r, &i);
        *v = i;
        return rc;
    }
    return get_varlong(r, min_bytes, v);
}

// Encodes v, decodes the bytes, and traps unless the value comes back and
// every byte is used.
void round_trip(int kind, uchar min_bytes, int64 v)
{
    encode(kind, min_bytes, v);
    uchar buf[32];
    size_t n = read_back(buf, sizeof buf);
    wire_reader r;
    wire_init_bytes(&r, std::span<const uchar>(buf, n), 31);
    int64 back;
    if (decode(&r, kind, min_bytes, &back) != WIRE_OK || back != v || wire_left(&r) != 0)
        __builtin_trap();
}

} // namespace

int fuzz_varint(const uint8_t *data, size_t size)
{
    if (fuzz_fd[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM, 0, fuzz_fd) != 0)
        return 0;
    fuzz_input in{data, size};
    while (in.size > 0) {
        uint8_t k = in.take();
        int kind = k & 1;
        // Below 3 a minimum cannot carry the largest values; the encoder
        // refuses them, so only decoding runs there.
        uchar min_bytes = (uchar)(1 + (k >> 1) % 8);
        bool encodable = kind == 0 || min_bytes >= 3;
        if (k & 0x80) {
            int64 v = 0;
            for (int i = 0; i < 8; i++)
                v = (int64)((uint64)v << 8 | in.take());
            if (encodable)
                round_trip(kind, min_bytes, kind == 0 ? (int32)v : v);
            continue;
        }
        wire_reader r;
        wire_init_bytes(&r, std::span<const uchar>(in.data, in.size), 31);
        int64 v;
        int rc = decode(&r, kind, min_bytes, &v);
        in.data += in.size - wire_left(&r);
        in.size = wire_left(&r);
        if (rc != WIRE_OK)
            break;
        if (encodable)
            round_trip(kind, min_bytes, v);
    }
    return 0;
}
