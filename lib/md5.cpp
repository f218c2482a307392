// MD5 message digest (RFC 1321). Whole 64-byte blocks are hashed straight
// from the caller's buffer; only a partial block is copied.
#include "lib/md5.h"

#include <cstring>

#include "lib/compat.h"

namespace {

// The count n must stay within 1 to 31, because a count of 0 would shift right by 32, which is
// undefined for a 32-bit value. The counts used below run from 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Reads a message word with its lowest byte first, at whatever alignment p has. The bytes 01 02 03
// 04 give 0x04030201 on either branch.
inline uint32_t load_le32(const uint8_t *p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    // Copying instead of dereferencing a cast pointer keeps unaligned input and aliasing well
    // defined. The caller's buffer may start at an odd address.
    memcpy(&v, p, 4);
    return v;
#else
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
#endif
}

// Writes byte by byte, so the digest comes out in the same order whatever the machine's byte order
// or the alignment of p.
inline void store_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// The four round functions; G is written in its additive form, whose two
// halves do not depend on each other and so schedule better.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Each STEP macro relies on an array named X in the calling scope and overwrites only its first
// argument. Callers rotate the order of a, b, c and d from step to step instead of moving values
// between variables, so after four steps the names are back in their first positions.
#define STEP_F(a, b, c, d, k, s, t) ((a) = (b) + rotl((a) + MD5_F(b, c, d) + X[k] + (t), s))
// The terms d & b and ~d & c can never have the same bit set, so adding them gives the same value
// as OR-ing them. That is what allows each to be added into the sum separately.
#define STEP_G(a, b, c, d, k, s, t) ((a) = (b) + rotl((a) + ((d) & (b)) + ((~(d)) & (c)) + X[k] + (t), s))
#define STEP_H(a, b, c, d, k, s, t) ((a) = (b) + rotl((a) + MD5_H(b, c, d) + X[k] + (t), s))
#define STEP_I(a, b, c, d, k, s, t) ((a) = (b) + rotl((a) + MD5_I(b, c, d) + X[k] + (t), s))

// Folds nblocks consecutive 64-byte blocks into the state in ctx. It touches neither ctx->total
// nor ctx->buffer, so the caller keeps those in step, and a count of zero leaves the state as it
// was.
void md5_blocks(md5_context *ctx, const uint8_t *p, size_t nblocks)
{
    // The state is kept in locals across all the blocks and written back once after the loop.
    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
    for (; nblocks; nblocks--, p += 64) {
        uint32_t X[16];
        for (int i = 0; i < 16; i++)
            X[i] = load_le32(p + 4 * i);
        // The state before this block is kept because it is added back after the 64 steps. The
        // next block starts from that sum.
        uint32_t aa = a, bb = b, cc = c, dd = d;

        // The first round takes the words in order, 0 to 15. Order matters throughout, since each
        // step uses the result of the one before it.
        STEP_F(a, b, c, d, 0, 7, 0xd76aa478);
        STEP_F(d, a, b, c, 1, 12, 0xe8c7b756);
        STEP_F(c, d, a, b, 2, 17, 0x242070db);
        STEP_F(b, c, d, a, 3, 22, 0xc1bdceee);
        STEP_F(a, b, c, d, 4, 7, 0xf57c0faf);
        STEP_F(d, a, b, c, 5, 12, 0x4787c62a);
        STEP_F(c, d, a, b, 6, 17, 0xa8304613);
        STEP_F(b, c, d, a, 7, 22, 0xfd469501);
        STEP_F(a, b, c, d, 8, 7, 0x698098d8);
        STEP_F(d, a, b, c, 9, 12, 0x8b44f7af);
        STEP_F(c, d, a, b, 10, 17, 0xffff5bb1);
        STEP_F(b, c, d, a, 11, 22, 0x895cd7be);
        STEP_F(a, b, c, d, 12, 7, 0x6b901122);
        STEP_F(d, a, b, c, 13, 12, 0xfd987193);
        STEP_F(c, d, a, b, 14, 17, 0xa679438e);
        STEP_F(b, c, d, a, 15, 22, 0x49b40821);

        // From here the word index advances by 5 modulo 16, starting at 1: 1, 6, 11, 0 and so on.
        STEP_G(a, b, c, d, 1, 5, 0xf61e2562);
        STEP_G(d, a, b, c, 6, 9, 0xc040b340);
        STEP_G(c, d, a, b, 11, 14, 0x265e5a51);
        STEP_G(b, c, d, a, 0, 20, 0xe9b6c7aa);
        STEP_G(a, b, c, d, 5, 5, 0xd62f105d);
        STEP_G(d, a, b, c, 10, 9, 0x02441453);
        STEP_G(c, d, a, b, 15, 14, 0xd8a1e681);
        STEP_G(b, c, d, a, 4, 20, 0xe7d3fbc8);
        STEP_G(a, b, c, d, 9, 5, 0x21e1cde6);
        STEP_G(d, a, b, c, 14, 9, 0xc33707d6);
        STEP_G(c, d, a, b, 3, 14, 0xf4d50d87);
        STEP_G(b, c, d, a, 8, 20, 0x455a14ed);
        STEP_G(a, b, c, d, 13, 5, 0xa9e3e905);
        STEP_G(d, a, b, c, 2, 9, 0xfcefa3f8);
        STEP_G(c, d, a, b, 7, 14, 0x676f02d9);
        STEP_G(b, c, d, a, 12, 20, 0x8d2a4c8a);

        // The word index now advances by 3 modulo 16, starting at 5: 5, 8, 11, 14, 1.
        STEP_H(a, b, c, d, 5, 4, 0xfffa3942);
        STEP_H(d, a, b, c, 8, 11, 0x8771f681);
        STEP_H(c, d, a, b, 11, 16, 0x6d9d6122);
        STEP_H(b, c, d, a, 14, 23, 0xfde5380c);
        STEP_H(a, b, c, d, 1, 4, 0xa4beea44);
        STEP_H(d, a, b, c, 4, 11, 0x4bdecfa9);
        STEP_H(c, d, a, b, 7, 16, 0xf6bb4b60);
        STEP_H(b, c, d, a, 10, 23, 0xbebfbc70);
        STEP_H(a, b, c, d, 13, 4, 0x289b7ec6);
        STEP_H(d, a, b, c, 0, 11, 0xeaa127fa);
        STEP_H(c, d, a, b, 3, 16, 0xd4ef3085);
        STEP_H(b, c, d, a, 6, 23, 0x04881d05);
        STEP_H(a, b, c, d, 9, 4, 0xd9d4d039);
        STEP_H(d, a, b, c, 12, 11, 0xe6db99e5);
        STEP_H(c, d, a, b, 15, 16, 0x1fa27cf8);
        STEP_H(b, c, d, a, 2, 23, 0xc4ac5665);

        // The word index now advances by 7 modulo 16, starting at 0: 0, 7, 14, 5.
        STEP_I(a, b, c, d, 0, 6, 0xf4292244);
        STEP_I(d, a, b, c, 7, 10, 0x432aff97);
        STEP_I(c, d, a, b, 14, 15, 0xab9423a7);
        STEP_I(b, c, d, a, 5, 21, 0xfc93a039);
        STEP_I(a, b, c, d, 12, 6, 0x655b59c3);
        STEP_I(d, a, b, c, 3, 10, 0x8f0ccc92);
        STEP_I(c, d, a, b, 10, 15, 0xffeff47d);
        STEP_I(b, c, d, a, 1, 21, 0x85845dd1);
        STEP_I(a, b, c, d, 8, 6, 0x6fa87e4f);
        STEP_I(d, a, b, c, 15, 10, 0xfe2ce6e0);
        STEP_I(c, d, a, b, 6, 15, 0xa3014314);
        STEP_I(b, c, d, a, 13, 21, 0x4e0811a1);
        STEP_I(a, b, c, d, 4, 6, 0xf7537e82);
        STEP_I(d, a, b, c, 11, 10, 0xbd3af235);
        STEP_I(c, d, a, b, 2, 15, 0x2ad7d2bb);
        STEP_I(b, c, d, a, 9, 21, 0xeb86d391);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    ctx->a = a;
    ctx->b = b;
    ctx->c = c;
    ctx->d = d;
}

} // namespace

// Must run before the first md5_update. The buffer needs no clearing, since a total of 0 means
// that none of its bytes are in use.
void md5_begin(md5_context *ctx)
{
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
    ctx->total = 0;
}

// Accepts the message in pieces of any size. Between calls the buffer holds the last total & 63
// bytes, so it is never left full: a block is hashed as soon as its 64th byte arrives.
void md5_update(md5_context *ctx, const uint8_t *input, size_t length)
{
    if (!length)
        return;
    // Has to be taken before total grows, as it says how many bytes earlier calls left in the
    // buffer.
    size_t held = (size_t)(ctx->total & 63);
    ctx->total += length;
    if (held) {
        // Tops up the partial block first. With 60 bytes held and 10 arriving, take is 4, the
        // buffer is hashed, and the other 6 bytes fall through to the final copy.
        size_t take = 64 - held;
        if (take > length) {
            memcpy(ctx->buffer + held, input, length);
            return;
        }
        memcpy(ctx->buffer + held, input, take);
        md5_blocks(ctx, ctx->buffer, 1);
        input += take;
        length -= take;
    }
    if (length >= 64) {
        md5_blocks(ctx, input, length / 64);
        // Skips the whole blocks just hashed: for a length of 200 the pointer moves by 192 and 8
        // bytes remain.
        input += length & ~(size_t)63;
        length &= 63;
    }
    // The buffer is empty at this point, so the remainder goes to its start, which agrees with the
    // new total & 63.
    if (length)
        memcpy(ctx->buffer, input, length);
}

// Pads and hashes the tail, then writes the digest. The padding is folded into the state of ctx
// itself, so the context needs md5_begin before it is used for another message.
void md5_result(md5_context *ctx, uint8_t digest[MD5_DIGEST_LEN])
{
    // The padding records the message length in bits, not bytes.
    uint64_t bits = ctx->total << 3;
    size_t held = (size_t)(ctx->total & 63);
    uint8_t pad[128];
    memcpy(pad, ctx->buffer, held);
    pad[held] = 0x80;
    // The tail needs room for the 0x80 marker and the 8-byte length. With 55 bytes held, 55 + 1 +
    // 8 is exactly 64; with 56 a second block is needed.
    size_t padded = held < 56 ? 64 : 128;
    memset(pad + held + 1, 0, padded - held - 1 - 8);
    // The length is stored lowest byte first in the last 8 bytes of the final block.
    for (int i = 0; i < 8; i++)
        pad[padded - 8 + i] = (uint8_t)(bits >> (8 * i));
    md5_blocks(ctx, pad, padded / 64);

    store_le32(digest, ctx->a);
    store_le32(digest + 4, ctx->b);
    store_le32(digest + 8, ctx->c);
    store_le32(digest + 12, ctx->d);
}

void get_md5(uint8_t digest[MD5_DIGEST_LEN], const uint8_t *input, size_t length)
{
    md5_context ctx;
    md5_begin(&ctx);
    md5_update(&ctx, input, length);
    md5_result(&ctx, digest);
}

// ---------------------------------------------------------------------------
// Several messages of one length at once: the eight 32-bit lanes of an AVX2
// register each carry one message's state, so eight independent digests cost
// about as much as one. Used for the block signatures of a basis file, which
// are many equal-length, independent messages.

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

// AVX2 has no 32-bit rotate instruction, so it is built from two shifts and an OR.
#define V_ROTL(x, n) _mm256_or_si256(_mm256_slli_epi32((x), (n)), _mm256_srli_epi32((x), 32 - (n)))
#define V_ADD(x, y) _mm256_add_epi32((x), (y))
// Picks y where a bit of x is set and z where it is clear, without needing a complement.
#define V_F(x, y, z) _mm256_xor_si256((z), _mm256_and_si256((x), _mm256_xor_si256((y), (z))))
// The andnot intrinsic complements its first operand, so d has to come first to give ~d & c.
#define V_G(b, c, d) V_ADD(_mm256_and_si256((d), (b)), _mm256_andnot_si256((d), (c)))
#define V_H(x, y, z) _mm256_xor_si256(_mm256_xor_si256((x), (y)), (z))
// XOR with all ones stands in for the complement of z, so a vector named ones must be in scope
// where this is used.
#define V_I(x, y, z) _mm256_xor_si256((y), _mm256_or_si256((x), _mm256_xor_si256((z), ones)))
// Like the scalar steps, this reads X from the calling scope. The constant t is copied to all
// eight lanes, since every message is at the same step.
#define V_STEP(fn, a, b, c, d, k, s, t)                                                          \
    a = V_ADD(b, V_ROTL(V_ADD(V_ADD(a, fn), V_ADD(X[k], _mm256_set1_epi32((int)(t)))), s))
#define VSTEP_F(a, b, c, d, k, s, t) V_STEP(V_F(b, c, d), a, b, c, d, k, s, t)
#define VSTEP_G(a, b, c, d, k, s, t) V_STEP(V_G(b, c, d), a, b, c, d, k, s, t)
#define VSTEP_H(a, b, c, d, k, s, t) V_STEP(V_H(b, c, d), a, b, c, d, k, s, t)
#define VSTEP_I(a, b, c, d, k, s, t) V_STEP(V_I(b, c, d), a, b, c, d, k, s, t)

// Runs `nchunks` 64-byte chunks of each of the eight lanes' data through the
// eight states held in st[0..3] (A, B, C, D).
__attribute__((target("avx2"))) void md5_chunks_x8(__m256i st[4], const uint8_t *const p[8],
                                                   size_t nchunks)
{
    const __m256i ones = _mm256_set1_epi32(-1);
    __m256i a = st[0], b = st[1], c = st[2], d = st[3];
    for (size_t n = 0; n < nchunks; n++) {
        __m256i X[16];
        const size_t off = n * 64;
        for (int i = 0; i < 16; i++) {
            // Turns eight separate messages into lanes: X[i] holds word i of every message, with
            // p[0] in the lowest lane. One offset serves all of them, so each pointer must have
            // nchunks * 64 readable bytes.
            X[i] = _mm256_setr_epi32((int)load_le32(p[0] + off + 4 * i), (int)load_le32(p[1] + off + 4 * i),
                                     (int)load_le32(p[2] + off + 4 * i), (int)load_le32(p[3] + off + 4 * i),
                                     (int)load_le32(p[4] + off + 4 * i), (int)load_le32(p[5] + off + 4 * i),
                                     (int)load_le32(p[6] + off + 4 * i), (int)load_le32(p[7] + off + 4 * i));
        }
        __m256i aa = a, bb = b, cc = c, dd = d;
        VSTEP_F(a, b, c, d, 0, 7, 0xd76aa478);
        VSTEP_F(d, a, b, c, 1, 12, 0xe8c7b756);
        VSTEP_F(c, d, a, b, 2, 17, 0x242070db);
        VSTEP_F(b, c, d, a, 3, 22, 0xc1bdceee);
        VSTEP_F(a, b, c, d, 4, 7, 0xf57c0faf);
        VSTEP_F(d, a, b, c, 5, 12, 0x4787c62a);
        VSTEP_F(c, d, a, b, 6, 17, 0xa8304613);
        VSTEP_F(b, c, d, a, 7, 22, 0xfd469501);
        VSTEP_F(a, b, c, d, 8, 7, 0x698098d8);
        VSTEP_F(d, a, b, c, 9, 12, 0x8b44f7af);
        VSTEP_F(c, d, a, b, 10, 17, 0xffff5bb1);
        VSTEP_F(b, c, d, a, 11, 22, 0x895cd7be);
        VSTEP_F(a, b, c, d, 12, 7, 0x6b901122);
        VSTEP_F(d, a, b, c, 13, 12, 0xfd987193);
        VSTEP_F(c, d, a, b, 14, 17, 0xa679438e);
        VSTEP_F(b, c, d, a, 15, 22, 0x49b40821);
        VSTEP_G(a, b, c, d, 1, 5, 0xf61e2562);
        VSTEP_G(d, a, b, c, 6, 9, 0xc040b340);
        VSTEP_G(c, d, a, b, 11, 14, 0x265e5a51);
        VSTEP_G(b, c, d, a, 0, 20, 0xe9b6c7aa);
        VSTEP_G(a, b, c, d, 5, 5, 0xd62f105d);
        VSTEP_G(d, a, b, c, 10, 9, 0x02441453);
        VSTEP_G(c, d, a, b, 15, 14, 0xd8a1e681);
        VSTEP_G(b, c, d, a, 4, 20, 0xe7d3fbc8);
        VSTEP_G(a, b, c, d, 9, 5, 0x21e1cde6);
        VSTEP_G(d, a, b, c, 14, 9, 0xc33707d6);
        VSTEP_G(c, d, a, b, 3, 14, 0xf4d50d87);
        VSTEP_G(b, c, d, a, 8, 20, 0x455a14ed);
        VSTEP_G(a, b, c, d, 13, 5, 0xa9e3e905);
        VSTEP_G(d, a, b, c, 2, 9, 0xfcefa3f8);
        VSTEP_G(c, d, a, b, 7, 14, 0x676f02d9);
        VSTEP_G(b, c, d, a, 12, 20, 0x8d2a4c8a);
        VSTEP_H(a, b, c, d, 5, 4, 0xfffa3942);
        VSTEP_H(d, a, b, c, 8, 11, 0x8771f681);
        VSTEP_H(c, d, a, b, 11, 16, 0x6d9d6122);
        VSTEP_H(b, c, d, a, 14, 23, 0xfde5380c);
        VSTEP_H(a, b, c, d, 1, 4, 0xa4beea44);
        VSTEP_H(d, a, b, c, 4, 11, 0x4bdecfa9);
        VSTEP_H(c, d, a, b, 7, 16, 0xf6bb4b60);
        VSTEP_H(b, c, d, a, 10, 23, 0xbebfbc70);
        VSTEP_H(a, b, c, d, 13, 4, 0x289b7ec6);
        VSTEP_H(d, a, b, c, 0, 11, 0xeaa127fa);
        VSTEP_H(c, d, a, b, 3, 16, 0xd4ef3085);
        VSTEP_H(b, c, d, a, 6, 23, 0x04881d05);
        VSTEP_H(a, b, c, d, 9, 4, 0xd9d4d039);
        VSTEP_H(d, a, b, c, 12, 11, 0xe6db99e5);
        VSTEP_H(c, d, a, b, 15, 16, 0x1fa27cf8);
        VSTEP_H(b, c, d, a, 2, 23, 0xc4ac5665);
        VSTEP_I(a, b, c, d, 0, 6, 0xf4292244);
        VSTEP_I(d, a, b, c, 7, 10, 0x432aff97);
        VSTEP_I(c, d, a, b, 14, 15, 0xab9423a7);
        VSTEP_I(b, c, d, a, 5, 21, 0xfc93a039);
        VSTEP_I(a, b, c, d, 12, 6, 0x655b59c3);
        VSTEP_I(d, a, b, c, 3, 10, 0x8f0ccc92);
        VSTEP_I(c, d, a, b, 10, 15, 0xffeff47d);
        VSTEP_I(b, c, d, a, 1, 21, 0x85845dd1);
        VSTEP_I(a, b, c, d, 8, 6, 0x6fa87e4f);
        VSTEP_I(d, a, b, c, 15, 10, 0xfe2ce6e0);
        VSTEP_I(c, d, a, b, 6, 15, 0xa3014314);
        VSTEP_I(b, c, d, a, 13, 21, 0x4e0811a1);
        VSTEP_I(a, b, c, d, 4, 6, 0xf7537e82);
        VSTEP_I(d, a, b, c, 11, 10, 0xbd3af235);
        VSTEP_I(c, d, a, b, 2, 15, 0x2ad7d2bb);
        VSTEP_I(b, c, d, a, 9, 21, 0xeb86d391);
        // The additions wrap within each 32-bit lane, so no carry passes from one message to the
        // next.
        a = V_ADD(a, aa);
        b = V_ADD(b, bb);
        c = V_ADD(c, cc);
        d = V_ADD(d, dd);
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
}

// Computes eight digests, each of a message followed by the same suffix. The target attribute lets
// the compiler use AVX2 here whatever the flags for the rest of the file, so the processor must be
// checked before the call. The suffix may be at most 56 bytes: with 63 bytes left over, 63 + 56 +
// 1 + 8 exactly fills the 128-byte tail.
__attribute__((target("avx2"))) void md5_many_x8(const uint8_t *const msgs[8], size_t len,
                                                 const uint8_t *suffix, size_t suffix_len,
                                                 uint8_t out[][MD5_DIGEST_LEN])
{
    // The same starting values as in md5_begin, repeated in every lane.
    __m256i st[4] = {_mm256_set1_epi32(0x67452301), _mm256_set1_epi32((int)0xefcdab89),
                     _mm256_set1_epi32((int)0x98badcfe), _mm256_set1_epi32(0x10325476)};
    const size_t whole = len / 64;
    md5_chunks_x8(st, msgs, whole);

    // The rest of each message, the suffix and the padding: one or two
    // chunks, laid out alike for every lane because the lengths are equal.
    uint8_t tails[8][128];
    const size_t rest = len - whole * 64;
    const size_t used = rest + suffix_len;
    // For a length of 700 and a 4-byte suffix, 10 whole chunks leave 60 bytes, so used is 64 and
    // the marker and length push the tail to 128 bytes.
    const size_t tail_len = used + 1 + 8 <= 64 ? 64 : 128;
    // Counts the suffix as well, since it is part of the hashed message.
    const uint64_t bits = (uint64_t)(len + suffix_len) * 8;
    const uint8_t *tp[8];
    for (int l = 0; l < 8; l++) {
        uint8_t *t = tails[l];
        memcpy(t, msgs[l] + whole * 64, rest);
        if (suffix_len)
            memcpy(t + rest, suffix, suffix_len);
        t[used] = 0x80;
        // Also clears the 8 length bytes, which the next loop then fills in.
        memset(t + used + 1, 0, tail_len - used - 1);
        for (int i = 0; i < 8; i++)
            t[tail_len - 8 + i] = (uint8_t)(bits >> (8 * i));
        tp[l] = t;
    }
    md5_chunks_x8(st, tp, tail_len / 64);

    // The aligned store below requires a 32-byte boundary.
    alignas(32) uint32_t words[4][8];
    for (int i = 0; i < 4; i++)
        _mm256_store_si256((__m256i *)words[i], st[i]);
    // Transposes back: words[i] holds state word i for all lanes, while a digest needs the four
    // words of one lane together.
    for (int l = 0; l < 8; l++)
        for (int i = 0; i < 4; i++)
            store_le32(out[l] + 4 * i, words[i][l]);
}

} // namespace
#endif

// Writes to out[i] the digest of msgs[i] followed by the suffix, for n messages that all have
// length len. The vector and scalar paths give the same digests, so the choice affects only speed.
void md5_many(const uint8_t *const msgs[], int n, size_t len, const uint8_t *suffix,
              size_t suffix_len, uint8_t out[][MD5_DIGEST_LEN])
{
    int i = 0;
#if defined(__x86_64__) || defined(__i386__)
    // The tail buffers hold the last partial chunk, the suffix and the
    // padding in two chunks; callers pass at most a 4-byte seed.
    if (suffix_len <= 56 && cpu_has_avx2()) {
        // Takes full groups of eight only: for n = 19 it handles 16 messages and leaves i at 16
        // for the loop below.
        for (; i + 8 <= n; i += 8)
            md5_many_x8(msgs + i, len, suffix, suffix_len, out + i);
    }
#endif
    // Finishes what the groups of eight left over, or handles every message when the suffix is too
    // long or AVX2 is not available.
    for (; i < n; i++) {
        md5_context m;
        md5_begin(&m);
        md5_update(&m, msgs[i], len);
        if (suffix_len)
            md5_update(&m, suffix, suffix_len);
        md5_result(&m, out[i]);
    }
}
