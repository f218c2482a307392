// MD5 message digest (RFC 1321): the strong checksum of protocol 30 and newer.
// Self-contained; knows nothing of protocols or seeds.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MD5_DIGEST_LEN = 16;

struct md5_context {
    uint32_t a, b, c, d;
    uint64_t total;       // bytes fed so far
    uint8_t buffer[64];   // partial block, total % 64 bytes valid
};

void md5_begin(md5_context *ctx);
void md5_update(md5_context *ctx, const uint8_t *input, size_t length);
void md5_result(md5_context *ctx, uint8_t digest[MD5_DIGEST_LEN]);
void get_md5(uint8_t digest[MD5_DIGEST_LEN], const uint8_t *input, size_t length);

// Digests of `n` messages of `len` bytes each, every one followed by the same
// `suffix`: out[i] = MD5(msgs[i] || suffix). Eight at a time where the CPU
// has AVX2, one at a time otherwise; the results are the same.
void md5_many(const uint8_t *const msgs[], int n, size_t len, const uint8_t *suffix,
              size_t suffix_len, uint8_t out[][MD5_DIGEST_LEN]);
