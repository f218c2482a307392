/*
 * Checks the MD5 functions of lib/md5.h in three steps that lean on each other. One-call digests
 * are held against known answers; a context fed in pieces must then reach the one-call digest; and
 * md5_many must reach, for each message, what a context gives for the message followed by the
 * suffix. Digests are compared as hex text, so a mismatch can be read in the test output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/md5.h"

namespace {

std::string hex(const uint8_t *d, int n)
{
    std::string s;
    // Two digits and the NUL that snprintf writes; %02x keeps a leading zero, so 0x0c gives "0c".
    char b[3];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string md5_hex(const std::string &in)
{
    uint8_t d[MD5_DIGEST_LEN];
    get_md5(d, (const uint8_t *)in.data(), in.size());
    return hex(d, MD5_DIGEST_LEN);
}

} // namespace

TEST(Md5, MatchesReferenceVectors)
{
    struct {
        std::string in;
        const char *want;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto &r : rows)
        EXPECT_EQ(md5_hex(r.in), r.want) << "input \"" << r.in << "\"";
}

// Feeding the same bytes in uneven pieces (straddling block edges, empty
// updates, unaligned starts) must give the one-shot digest.
TEST(Md5, StreamingInUnevenPiecesEqualsOneShot)
{
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 131 + (i >> 7));
    uint8_t want[MD5_DIGEST_LEN];
    get_md5(want, data.data(), data.size());

    // The first three pieces fill one 64-byte block exactly; after a whole block, 65 leaves a byte
    // over, which 127 completes to three blocks. One pass is 1634 bytes, so three passes make 4902
    // and the fourth ends with a piece cut to 34 bytes.
    const size_t pieces[] = {1, 0, 63, 64, 65, 127, 3, 200, 56, 55, 1000};
    md5_context ctx;
    md5_begin(&ctx);
    size_t pos = 0;
    for (size_t i = 0; pos < data.size(); i++) {
        size_t n = std::min(pieces[i % std::size(pieces)], data.size() - pos);
        md5_update(&ctx, data.data() + pos, n);
        pos += n;
    }
    uint8_t got[MD5_DIGEST_LEN];
    md5_result(&ctx, got);
    EXPECT_EQ(hex(got, 16), hex(want, 16));
}

// Many messages at once (eight lanes where the CPU allows) give the same
// digests as one at a time, for lengths around every chunk and padding edge,
// with and without a suffix, and counts that leave a remainder of lanes.
TEST(Md5, ManyMessagesAtOnceEqualOneAtATime)
{
    // MD5 padding needs at least 9 bytes, so 55 is the longest tail that fits one block and 56
    // spills over; 51 and 52 reach the same edges with the 4-byte suffix.
    const size_t lens[] = {0, 1, 51, 52, 55, 56, 59, 60, 63, 64, 65, 119, 120, 128, 700, 4096, 8191};
    const uint8_t seed[4] = {0x78, 0x56, 0x34, 0x12};
    for (size_t len : lens) {
        for (size_t suffix_len : {(size_t)0, (size_t)4}) {
            // Two groups of eight and three left over.
            const int n = 19;
            // The spare byte keeps data() usable when len is 0.
            std::vector<std::vector<uint8_t>> data(n, std::vector<uint8_t>(len + 1));
            std::vector<const uint8_t *> ptrs(n);
            for (int m = 0; m < n; m++) {
                for (size_t i = 0; i < len; i++)
                    data[m][i] = (uint8_t)(i * 7 + m * 31 + (i >> 5));
                ptrs[m] = data[m].data();
            }
            std::vector<uint8_t> out((size_t)n * MD5_DIGEST_LEN);
            auto got = reinterpret_cast<uint8_t(*)[MD5_DIGEST_LEN]>(out.data());
            md5_many(ptrs.data(), n, len, seed, suffix_len, got);
            for (int m = 0; m < n; m++) {
                md5_context ctx;
                md5_begin(&ctx);
                md5_update(&ctx, ptrs[m], len);
                md5_update(&ctx, seed, suffix_len);
                uint8_t want[MD5_DIGEST_LEN];
                md5_result(&ctx, want);
                EXPECT_EQ(hex(got[m], 16), hex(want, 16)) << "len " << len << " suffix " << suffix_len
                                                          << " message " << m;
            }
        }
    }
}
