// MD4 message digest (RFC 1320) in the form older peers use: padding is
// applied by the first update whose length is not a whole number of 64-byte
// blocks (a zero-length update included), so a caller that never makes such
// a call gets the unpadded state. Knows nothing of protocols; the caller
// decides whether the high word of the bit count is written.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MD4_DIGEST_LEN = 16;

struct mdfour_ctx {
    uint32_t a, b, c, d;
    uint64_t total;          // bytes fed so far
    int count_high_bits;     // write the high 32 bits of the bit count (on by default)
    int finished;            // padding applied; later updates are ignored
};

void mdfour_begin(mdfour_ctx *md);
void mdfour_update(mdfour_ctx *md, const uint8_t *in, size_t n);
void mdfour_result(const mdfour_ctx *md, uint8_t out[MD4_DIGEST_LEN]);
// Standard MD4 of a whole buffer.
void mdfour(uint8_t out[MD4_DIGEST_LEN], const uint8_t *in, size_t n);
