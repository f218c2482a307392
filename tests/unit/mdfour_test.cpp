/*
 * Checks the MD4 functions of lib/mdfour.h: one-call digests against known answers, then a context
 * whose result is read between updates. Reading the result does not finish the context, so the
 * updates alone decide what the second test sees.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/mdfour.h"

namespace {

std::string hex(const uint8_t *d, int n)
{
    std::string s;
    char b[3];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

} // namespace

TEST(Mdfour, MatchesReferenceVectors)
{
    struct {
        std::string in;
        const char *want;
    } rows[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (auto &r : rows) {
        uint8_t d[MD4_DIGEST_LEN];
        mdfour(d, (const uint8_t *)r.in.data(), r.in.size());
        EXPECT_EQ(hex(d, 16), r.want) << "input \"" << r.in << "\"";
    }
}

// Padding happens only on an update that is not a whole number of blocks;
// without one the result is the bare state, and later updates change nothing.
TEST(Mdfour, PaddingOnlyOnPartialUpdate)
{
    mdfour_ctx md;
    uint8_t d[MD4_DIGEST_LEN];
    mdfour_begin(&md);
    mdfour_result(&md, d);
    // The four MD4 start words as little-endian bytes; nothing has been padded yet.
    EXPECT_EQ(hex(d, 16), "0123456789abcdeffedcba9876543210");

    // An empty update counts as a partial one: it pads, which gives the digest of the empty
    // message and closes the context to the "abc" that follows.
    mdfour_update(&md, (const uint8_t *)"", 0);
    mdfour_result(&md, d);
    EXPECT_EQ(hex(d, 16), "31d6cfe0d16ae931b73c59d7e0c089c0");
    mdfour_update(&md, (const uint8_t *)"abc", 3);
    mdfour_result(&md, d);
    EXPECT_EQ(hex(d, 16), "31d6cfe0d16ae931b73c59d7e0c089c0");
}
