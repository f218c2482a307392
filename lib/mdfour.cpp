// MD4 message digest with the padding behaviour described in mdfour.h.
#include "lib/mdfour.h"

#include <cstring>

namespace {

// Computes MD4 over a state of four 32-bit words held in the context. Starting loads the
// constants, updates compress whole 64-byte blocks straight from the caller's buffer, and the
// result step only writes the words out little-endian. No partial block is carried between
// updates: a length that is not a positive multiple of 64 sends its remainder to the tail step,
// which pads and ends the message. A caller feeding pieces must therefore keep every piece but the
// last at whole blocks.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le32(const uint8_t *p)
{
    // The casts come before the shifts because a uint8_t promotes to signed int, which a high byte
    // shifted by 24 could overflow.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

#define MD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD4_G(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
// The round steps read X from the enclosing scope and overwrite their first argument; the call
// sites rotate the register names instead of moving values.
#define R1(a, b, c, d, k, s) (a) = rotl((a) + MD4_F(b, c, d) + X[k], s)
#define R2(a, b, c, d, k, s) (a) = rotl((a) + MD4_G(b, c, d) + X[k] + 0x5A827999u, s)
#define R3(a, b, c, d, k, s) (a) = rotl((a) + MD4_H(b, c, d) + X[k] + 0x6ED9EBA1u, s)

void mdfour_block(mdfour_ctx *md, const uint8_t *p)
{
    uint32_t X[16];
    for (int i = 0; i < 16; i++)
        X[i] = load_le32(p + 4 * i);
    uint32_t a = md->a, b = md->b, c = md->c, d = md->d;

    R1(a, b, c, d, 0, 3);  R1(d, a, b, c, 1, 7);  R1(c, d, a, b, 2, 11);  R1(b, c, d, a, 3, 19);
    R1(a, b, c, d, 4, 3);  R1(d, a, b, c, 5, 7);  R1(c, d, a, b, 6, 11);  R1(b, c, d, a, 7, 19);
    R1(a, b, c, d, 8, 3);  R1(d, a, b, c, 9, 7);  R1(c, d, a, b, 10, 11); R1(b, c, d, a, 11, 19);
    R1(a, b, c, d, 12, 3); R1(d, a, b, c, 13, 7); R1(c, d, a, b, 14, 11); R1(b, c, d, a, 15, 19);

    R2(a, b, c, d, 0, 3);  R2(d, a, b, c, 4, 5);  R2(c, d, a, b, 8, 9);   R2(b, c, d, a, 12, 13);
    R2(a, b, c, d, 1, 3);  R2(d, a, b, c, 5, 5);  R2(c, d, a, b, 9, 9);   R2(b, c, d, a, 13, 13);
    R2(a, b, c, d, 2, 3);  R2(d, a, b, c, 6, 5);  R2(c, d, a, b, 10, 9);  R2(b, c, d, a, 14, 13);
    R2(a, b, c, d, 3, 3);  R2(d, a, b, c, 7, 5);  R2(c, d, a, b, 11, 9);  R2(b, c, d, a, 15, 13);

    R3(a, b, c, d, 0, 3);  R3(d, a, b, c, 8, 9);  R3(c, d, a, b, 4, 11);  R3(b, c, d, a, 12, 15);
    R3(a, b, c, d, 2, 3);  R3(d, a, b, c, 10, 9); R3(c, d, a, b, 6, 11);  R3(b, c, d, a, 14, 15);
    R3(a, b, c, d, 1, 3);  R3(d, a, b, c, 9, 9);  R3(c, d, a, b, 5, 11);  R3(b, c, d, a, 13, 15);
    R3(a, b, c, d, 3, 3);  R3(d, a, b, c, 11, 9); R3(c, d, a, b, 7, 11);  R3(b, c, d, a, 15, 15);

    md->a += a;
    md->b += b;
    md->c += c;
    md->d += d;
}

// Hashes the last 0-63 bytes with the 0x80 marker, zeros and the bit count.
void mdfour_tail(mdfour_ctx *md, const uint8_t *in, size_t n)
{
    uint8_t buf[128];
    uint64_t bits = md->total << 3;
    uint32_t lo = (uint32_t)bits;
    // The high word is nonzero only from 2^29 bytes on, so the flag changes no digest of a shorter
    // message.
    uint32_t hi = md->count_high_bits ? (uint32_t)(bits >> 32) : 0;

    memset(buf, 0, sizeof buf);
    if (n)
        memcpy(buf, in, n);
    buf[n] = 0x80;
    // The marker and the 8-byte count need 9 bytes after the data: 55 + 9 fills one block exactly,
    // while 56 needs a second.
    size_t padded = n <= 55 ? 64 : 128;
    for (int i = 0; i < 4; i++) {
        buf[padded - 8 + i] = (uint8_t)(lo >> (8 * i));
        buf[padded - 4 + i] = (uint8_t)(hi >> (8 * i));
    }
    mdfour_block(md, buf);
    if (padded == 128)
        mdfour_block(md, buf + 64);
}

inline void store_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

} // namespace

void mdfour_begin(mdfour_ctx *md)
{
    md->a = 0x67452301;
    md->b = 0xefcdab89;
    md->c = 0x98badcfe;
    md->d = 0x10325476;
    md->total = 0;
    md->count_high_bits = 1;
    md->finished = 0;
}

void mdfour_update(mdfour_ctx *md, const uint8_t *in, size_t n)
{
    if (md->finished)
        return;
    // Decided before the loop, which reduces n to the remainder and would make whole blocks look
    // like a zero-length call.
    int pad = n == 0 || n % 64 != 0;
    md->total += n;
    for (; n >= 64; n -= 64, in += 64)
        mdfour_block(md, in);
    if (pad) {
        mdfour_tail(md, in, n);
        md->finished = 1;
    }
}

void mdfour_result(const mdfour_ctx *md, uint8_t out[MD4_DIGEST_LEN])
{
    store_le32(out, md->a);
    store_le32(out + 4, md->b);
    store_le32(out + 8, md->c);
    store_le32(out + 12, md->d);
}

void mdfour(uint8_t out[MD4_DIGEST_LEN], const uint8_t *in, size_t n)
{
    mdfour_ctx md;
    mdfour_begin(&md);
    size_t whole = n & ~(size_t)63;
    if (whole)
        mdfour_update(&md, in, whole);
    // Runs even with nothing left, because only this call pads: 128 bytes give a 128-byte update,
    // then an empty one.
    mdfour_update(&md, in + whole, n - whole);
    mdfour_result(&md, out);
}
