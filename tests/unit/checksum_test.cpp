// Weak and strong checksums across protocol versions, block sizing, and the
// signature header and signatures on the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "delta/checksum.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "lib/md5.h"
#include "lib/mdfour.h"
#include "lib/workers.h"
#include "base/exit.h"
#include "base/role.h"
#include "tests/unit/delta_test_util.h"

namespace {

// Reference for get_checksum1, one byte at a time: s1 is the running sum of the bytes and s2 the
// sum of all the values s1 takes. For "abc" s1 goes 97, 195, 294 (0x126) and s2 ends at 97 + 195 +
// 294 = 586 (0x24A), giving 0x024A0126.
uint32 weak_by_definition(const std::string &s)
{
    uint32 s1 = 0, s2 = 0;
    for (char c : s) {
        // The cast through signed char fixes the sign on platforms where plain char is unsigned:
        // 0x80 has to count as -128. Both sums then end in 0xFF80, which is the 0xFF80FF80
        // expected below.
        s1 += (uint32)(int32)(signed char)c;
        s2 += s1;
    }
    // Both sums may wrap at 32 bits without harm, since just the low 16 bits of each reach the
    // result; the shift drops the upper half of s2.
    return (s1 & 0xFFFF) + (s2 << 16);
}

// The protocol and the seed are not arguments: get_checksum2 takes them from the session, so
// callers set both before calling this.
std::string strong(const std::string &block)
{
    char sum[SUM_LENGTH];
    get_checksum2(block.data(), (int32)block.size(), sum);
    return hex_bytes(sum, SUM_LENGTH);
}

std::string md4_hex(const std::string &s)
{
    uint8_t d[16];
    mdfour(d, (const uint8_t *)s.data(), s.size());
    return hex_bytes((const char *)d, 16);
}

std::string md5_hex(const std::string &s)
{
    uint8_t d[16];
    get_md5(d, (const uint8_t *)s.data(), s.size());
    return hex_bytes((const char *)d, 16);
}

// The MD4 state after whole blocks only, without padding.
std::string md4_unpadded(const std::string &s)
{
    // Meant for input whose length is a multiple of 64, as each caller here passes. The digest is
    // read straight after the update, so no length or padding is mixed in; for an empty string it
    // is the state mdfour_begin sets up.
    mdfour_ctx md;
    mdfour_begin(&md);
    if (!s.empty())
        mdfour_update(&md, (const uint8_t *)s.data(), s.size());
    uint8_t d[16];
    mdfour_result(&md, d);
    return hex_bytes((const char *)d, 16);
}

// The seed as four bytes, lowest first: 0x04030201 becomes 01 02 03 04. Going through uint32 makes
// a negative seed shift as a plain bit pattern.
std::string seed_le(int32 seed)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = (char)((uint32)seed >> (8 * i));
    return s;
}

// Feeds data through sum_init, sum_update and sum_end in chunks of `piece` bytes, the last one cut
// to what remains. `piece` must not be zero, or the loop would not advance. The result must not
// depend on it.
std::string streaming(int32 seed, const std::string &data, size_t piece)
{
    sum_init(seed);
    for (size_t i = 0; i < data.size(); i += piece)
        sum_update(data.data() + i, (int32)std::min(piece, data.size() - i));
    char out[SUM_LENGTH];
    EXPECT_EQ(sum_end(out), 16);
    return hex_bytes(out, 16);
}

} // namespace

// The second row shows the sign handling: 0xFF makes s1 and s2 -1, then 0x01 brings s1 back to 0
// and leaves s2 at -1, so the value is 0xFFFF0000. Zero bytes add nothing to either sum, whatever
// the length.
TEST(WeakChecksum, KnownValuesAndSignedBytes)
{
    struct {
        std::string in;
        uint32 want;
    } rows[] = {
        {"abc", 0x024A0126},
        {std::string("\xFF\x01", 2), 0xFFFF0000},
        {std::string("\x80", 1), 0xFF80FF80},
        {"", 0},
        {std::string(700, '\0'), 0},
        {std::string(131072, '\0'), 0},
    };
    for (auto &r : rows)
        EXPECT_EQ(get_checksum1(r.in.data(), (int32)r.in.size()), r.want) << hex_bytes(r.in).substr(0, 16);
}

// Every length (the unrolled and vector paths have their own tails) must
// agree with the byte-at-a-time definition, high bytes included.
TEST(WeakChecksum, EqualsDefinitionForEveryLength)
{
    std::string data = random_bytes(3000, 7);
    for (size_t len = 0; len <= 300; len++)
        ASSERT_EQ(get_checksum1(data.data(), (int32)len), weak_by_definition(data.substr(0, len)))
            << "len " << len;
    // Starting at data + 1 also covers a buffer that begins at an odd offset. The longest case,
    // 2999, ends exactly at the last of the 3000 bytes.
    for (size_t len : {700u, 1023u, 2048u, 2999u})
        ASSERT_EQ(get_checksum1(data.data() + 1, (int32)len), weak_by_definition(data.substr(1, len)))
            << "len " << len;
}

// Rolling the window one byte at a time, and shrinking it at the end,
// keeps the exact checksum of the current window.
TEST(WeakChecksum, RollingUpdateStaysExact)
{
    std::string data = random_bytes(5000, 3);
    const int32 k0 = 700;
    uint32 sum = get_checksum1(data.data(), k0);
    // The checksum holds just the low 16 bits of each sum. That is enough to roll from, because
    // additions, subtractions and products modulo 65536 do not depend on the lost upper bits.
    uint32 s1 = sum & 0xFFFF, s2 = sum >> 16;
    int32 k = k0;
    for (size_t off = 0; off + 1 < data.size(); off++) {
        int32 x = (signed char)data[off]; // NOLINT(bugprone-signed-char-misuse): the weak sum adds signed bytes
        s1 -= (uint32)x;
        // The byte leaving the window was part of all k running values of s1, so it is in s2 k
        // times. This must use the window length from before any shrinking below.
        s2 -= (uint32)k * (uint32)x;
        // While a byte follows the window it slides at full length; after that it shrinks. With
        // 5000 bytes and k = 700 the last full window starts at 4300, and the final one is the
        // single byte at 4999.
        if (off + k < data.size()) {
            // s1 takes the new byte before it is added to s2. Rolling "ab" (195, 292) to "bc":
            // removing 97 gives 98 and 98, then adding 99 gives 197 and 295, the same as summing
            // "bc" afresh.
            s1 += (uint32)(int32)(signed char)data[off + k];
            s2 += s1;
        } else
            k--;
        uint32 rolled = (s1 & 0xFFFF) | (s2 << 16);
        ASSERT_EQ(rolled, get_checksum1(data.data() + off + 1, k)) << "offset " << off + 1;
    }
}

TEST(StrongChecksum, DigestAndSeedPerProtocol)
{
    // The lengths are picked around MD4's 64-byte pieces: 64 and 128 are whole pieces, 100 leaves
    // a tail of 36, and 60 becomes a whole piece once the four seed bytes follow.
    const std::string b64 = random_bytes(64, 1), b128 = random_bytes(128, 2), b100 = random_bytes(100, 3);
    const std::string b60 = random_bytes(60, 4);
    // Four different bytes, so a seed hashed in the wrong byte order would give a different
    // digest.
    const int32 seed = 0x04030201;
    struct {
        int protocol;
        int32 seed;
        const std::string *block;
        std::string want;
    } rows[] = {
        // Protocol 26: whole blocks hash to the bare state, no padding.
        {26, 0, &b64, md4_unpadded(b64)},
        {26, 0, &b128, md4_unpadded(b128)},
        {26, 0, &b100, md4_hex(b100)},
        // Protocol 27 to 29: standard MD4, seed after the data.
        {27, 0, &b64, md4_hex(b64)},
        {27, 0, &b128, md4_hex(b128)},
        {29, 0, &b100, md4_hex(b100)},
        {29, seed, &b100, md4_hex(b100 + seed_le(seed))},
        {29, seed, &b64, md4_hex(b64 + seed_le(seed))},
        // A seed that fills the last piece to 64 bytes: bare state at 26.
        {26, seed, &b60, md4_unpadded(b60 + seed_le(seed))},
        {27, seed, &b60, md4_hex(b60 + seed_le(seed))},
        // Protocol 30 and newer: MD5, seed after the data when non-zero.
        {30, 0, &b100, md5_hex(b100)},
        {31, seed, &b100, md5_hex(b100 + seed_le(seed))},
    };
    for (auto &r : rows) {
        protocol_guard g(r.protocol);
        session.checksum_seed = r.seed;
        EXPECT_EQ(strong(*r.block), r.want) << "protocol " << r.protocol << " seed " << r.seed
                                            << " len " << r.block->size();
    }

    protocol_guard g(26);
    session.checksum_seed = 0;
    char sum[SUM_LENGTH];
    // With no data and no seed nothing is hashed, so protocol 26 returns MD4's starting state as
    // it stands.
    get_checksum2("", 0, sum);
    EXPECT_EQ(hex_bytes(sum, 16), "0123456789abcdeffedcba9876543210");
}

// 60 data bytes plus the 4 leading seed bytes make one whole piece, so
// protocol 26 gives the bare state; protocol 27 pads.
TEST(StreamingChecksum, SeedLeadsBelow30AndIsIgnoredFrom30)
{
    // Unlike a block sum, which leaves out a zero seed, the streaming sum below protocol 30 hashes
    // four seed bytes even when they are zero. That is why the rows with seed 0 still expect
    // seed_le(0) in front.
    const std::string d60 = random_bytes(60, 4), d1000 = random_bytes(1000, 5);
    const int32 seed = 12345;
    struct {
        int protocol;
        int32 seed;
        const std::string *data;
        std::string want;
    } rows[] = {
        {26, 0, &d60, md4_unpadded(seed_le(0) + d60)},
        {27, 0, &d60, md4_hex(seed_le(0) + d60)},
        {29, seed, &d1000, md4_hex(seed_le(seed) + d1000)},
        {30, seed, &d1000, md5_hex(d1000)},
    };
    for (auto &r : rows) {
        protocol_guard g(r.protocol);
        // The piece sizes move the 64-byte boundaries around: single bytes, just under, exactly
        // and over one MD4 piece, and 4096, which passes either input in a single call.
        for (size_t piece : {1u, 63u, 64u, 100u, 4096u})
            EXPECT_EQ(streaming(r.seed, *r.data, piece), r.want)
                << "protocol " << r.protocol << " piece " << piece;
    }
}

TEST(FileChecksum, WholeFileDigestAndUnreadableFile)
{
    // d64 holds 128 bytes, two whole MD4 pieces, for the unpadded case at protocol 26. The 300000
    // bytes of d are not a multiple of 64 and so get the padded digest at 29.
    const std::string d = random_bytes(300000, 6), d64 = random_bytes(128, 7);
    temp_file f(d), f64(d64);
    char sum[SUM_LENGTH];
    {
        protocol_guard g(31);
        session.checksum_seed = 99;   // never used for file checksums
        file_checksum(f.path.c_str(), sum, (OFF_T)d.size());
        EXPECT_EQ(hex_bytes(sum, 16), md5_hex(d));
    }
    {
        protocol_guard g(29);
        file_checksum(f.path.c_str(), sum, (OFF_T)d.size());
        EXPECT_EQ(hex_bytes(sum, 16), md4_hex(d));
    }
    {
        protocol_guard g(26);
        file_checksum(f64.path.c_str(), sum, (OFF_T)d64.size());
        EXPECT_EQ(hex_bytes(sum, 16), md4_unpadded(d64));
    }
    // Filling the buffer first shows that the zeros expected below were written by the failing
    // call and were not simply left there.
    memset(sum, 0x55, sizeof sum);
    file_checksum("/nonexistent/tovel/file", sum, 10);
    EXPECT_EQ(hex_bytes(sum, 16), std::string(32, '0'));
}

// Default sizing follows the square root of the file length, rounded down to a multiple of 8, with
// 700 as the floor and a cap that depends on the protocol. For 10000000 the root is 3162, so
// blocks are 3160 bytes: 3164 full ones and a last one of 1760, hence count 3165. A rem of 0 means
// that the last block is full.
TEST(BlockSizing, LengthsAndStrongSumLengths)
{
    struct {
        int64 len;
        int protocol;
        int32 blength, s2length, count, rem;
    } rows[] = {
        {1, 31, 700, 2, 1, 1},
        {1000, 31, 700, 2, 2, 300},
        {490000, 31, 700, 2, 700, 0},
        {490001, 26, 700, 2, 701, 1},
        {1000000, 29, 1000, 2, 1000, 0},
        {10000000, 27, 3160, 2, 3165, 1760},
        {100000000, 31, 10000, 3, 10000, 0},
        {1000000000, 30, 31616, 3, 31630, 17536},
        {4294967296LL, 27, 65536, 4, 65536, 0},
        {1099511627776LL, 31, 131072, 6, 8388608, 0},
        {1099511627776LL, 29, 1048576, 5, 1048576, 0},
        {1099511627776LL, 26, 1048576, 2, 1048576, 0},
        {0, 31, 700, 2, 0, 0},
    };
    // At 2^40 bytes the cap decides: protocol 31 stops at 131072 and gets 8388608 blocks with
    // 6-byte sums, while 29 allows the full root of 1048576 and gets by with 5. Protocol 26 stays
    // at 2 bytes for the same file.
    for (auto &r : rows) {
        protocol_guard g(r.protocol);
        sum_struct s;
        sum_sizes_sqroot(&s, r.len);
        EXPECT_EQ(s.blength, r.blength) << r.len << " at protocol " << r.protocol;
        EXPECT_EQ(s.s2length, r.s2length) << r.len << " at protocol " << r.protocol;
        EXPECT_EQ(s.count, r.count) << r.len << " at protocol " << r.protocol;
        EXPECT_EQ(s.rem, r.rem) << r.len << " at protocol " << r.protocol;
        EXPECT_EQ(s.flength, r.len);
    }
}

TEST(BlockSizing, OptionRedoPassAndOverflow)
{
    protocol_guard g(31);
    sum_struct s;

    opts.block_size = 500;   // used as given, below the usual floor
    sum_sizes_sqroot(&s, 1200);
    EXPECT_EQ(s.blength, 500);
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(s.rem, 200);
    // Back to the default sizing, or the redo cases below would also be cut into 500-byte blocks.
    opts.block_size = 0;

    csum_length = SUM_LENGTH;   // redo pass: full strong sums
    sum_sizes_sqroot(&s, 1000);
    EXPECT_EQ(s.s2length, 16);
    {
        // Protocol 26 gave 2-byte sums at any length in the table above, so this shows that
        // csum_length raises them there too.
        protocol_guard old(26);
        sum_sizes_sqroot(&s, 100000000);
        EXPECT_EQ(s.s2length, 16);
    }
    // csum_length is shared by the whole process. Left at full length it would change later sizes,
    // and also what read_sum_head reports below protocol 27.
    csum_length = SHORT_SUM_LENGTH;

    // A count of -1 is how sum_sizes_sqroot reports a length it cannot describe: a negative one
    // here, and 2^33 one-byte blocks below.
    sum_sizes_sqroot(&s, -5);
    EXPECT_EQ(s.count, -1);
    opts.block_size = 1;   // more blocks than a 32-bit count holds
    sum_sizes_sqroot(&s, 1LL << 33);
    EXPECT_EQ(s.count, -1);
}

TEST(SumHead, FieldsOnTheWirePerProtocol)
{
    sum_struct s = {};
    s.count = 3;
    s.blength = 700;
    s.s2length = 5;
    s.rem = 12;
    // Each field is a little-endian 32-bit integer, so 700 (0x2BC) is bc020000. Protocol 31 sends
    // count, block length, strong sum length and remainder; 26 leaves out the sum length and sends
    // 12 bytes instead of 16.
    struct {
        int protocol;
        const char *hex;
    } rows[] = {
        {31, "03000000bc020000050000000c000000"},
        {26, "03000000bc0200000c000000"},
    };
    for (auto &r : rows) {
        protocol_guard g(r.protocol);
        temp_file t;
        write_sum_head(t.fd, &s);
        EXPECT_EQ(hex_bytes(t.contents()), r.hex);
        t.rewind();
        sum_struct back;
        read_sum_head(t.fd, &back);
        EXPECT_EQ(back.count, 3);
        EXPECT_EQ(back.blength, 700);
        // Below protocol 27 the sum length does not travel, so the reader fills it in from
        // csum_length instead of the 5 that was set before writing.
        EXPECT_EQ(back.s2length, r.protocol < 27 ? csum_length : 5);
        EXPECT_EQ(back.rem, 12);

        // The same bytes from a span, at the reader's own protocol.
        session.protocol_version = 31;
        const std::string bytes = t.contents();
        wire_reader wr;
        // The session now says 31 while the reader is told the row's protocol. If decoding went by
        // the session, the 12 bytes of the protocol 26 row would run short. The span does not own
        // its bytes, so the string has to outlive the reader.
        wire_init_bytes(&wr, std::span((const uchar *)bytes.data(), bytes.size()), r.protocol);
        sum_struct span_back;
        ASSERT_EQ(get_sum_head(&wr, &span_back), WIRE_OK);
        EXPECT_EQ(span_back.count, 3);
        EXPECT_EQ(span_back.blength, 700);
        EXPECT_EQ(span_back.s2length, r.protocol < 27 ? csum_length : 5);
        EXPECT_EQ(span_back.rem, 12);
        EXPECT_EQ(wire_left(&wr), 0u);
    }
    protocol_guard g(31);
    temp_file t;
    // A null sum is sent as an empty header: four zero integers at this protocol.
    write_sum_head(t.fd, nullptr);
    EXPECT_EQ(hex_bytes(t.contents()), std::string(32, '0'));
}

namespace {

// Builds the header bytes in memory for get_sum_head, in the same layout that write_int produces
// for the descriptor reader.
std::vector<uchar> ints_le(const std::vector<int32> &fields)
{
    std::vector<uchar> out;
    for (int32 v : fields)
        for (int i = 0; i < 4; i++)
            out.push_back((uchar)((uint32)v >> (8 * i)));
    return out;
}

// Runs inside a death test child, so the session can be changed without restoring it. Reaching
// _exit(0) means that read_sum_head accepted the header; a refusal has to end the process earlier
// with its own code.
void read_head_of(int protocol, std::vector<int32> fields)
{
    session.protocol_version = protocol;
    temp_file t;
    for (int32 v : fields)
        write_int(t.fd, v);
    t.rewind();
    sum_struct s;
    read_sum_head(t.fd, &s);
    _exit(0);
}

// One refused header, its fields in wire order: count, block length, sum length, remainder, with
// no sum length at protocol 26. Most rows break a single limit. A remainder of 5 is within the
// block length of 700 and is refused because the count is 0, and a block length of 0 is refused
// when there are blocks.
struct bad_head {
    int protocol;
    std::vector<int32> fields;
    const char *message;
} const bad_heads[] = {
    {31, {-1, 700, 2, 0}, "Invalid checksum count -1"},
    {31, {2, -700, 2, 0}, "Invalid block length -700"},
    {31, {2, 131073, 2, 0}, "Invalid block length 131073"},
    {29, {2, 536870913, 2, 0}, "Invalid block length 536870913"},
    {31, {2, 0, 2, 0}, "Invalid block length 0"},
    {31, {2, 700, 17, 0}, "Invalid checksum length 17"},
    {31, {2, 700, -1, 0}, "Invalid checksum length -1"},
    {31, {2, 700, 0, 0}, "Invalid checksum length 0"},
    {31, {2, 700, 2, 701}, "Invalid remainder length 701"},
    {31, {2, 700, 2, -3}, "Invalid remainder length -3"},
    {31, {0, 700, 2, 5}, "Invalid remainder length 5"},
    {26, {2, 700, 701}, "Invalid remainder length 701"},
};

} // namespace

TEST(SumHead, BadFieldsRecordTheirMessage)
{
    for (const bad_head &c : bad_heads) {
        const std::vector<uchar> in = ints_le(c.fields);
        wire_reader r;
        wire_init_bytes(&r, in, c.protocol);
        sum_struct s;
        // The span reader reports failure by its return value and keeps the message and exit code
        // for the caller, so this test needs no child process, unlike the descriptor reader below.
        EXPECT_EQ(get_sum_head(&r, &s), WIRE_ERR_BAD) << c.message;
        EXPECT_EQ(r.msg, std::string(c.message) + " [" + who_am_i() + "]\n");
        EXPECT_EQ(r.exit_code, RERR_PROTOCOL) << c.message;
    }
}

using SumHeadDeathTest = ::testing::Test;

TEST(SumHeadDeathTest, BadFieldsAreRefused)
{
    for (const bad_head &c : bad_heads)
        EXPECT_EXIT(read_head_of(c.protocol, c.fields), ::testing::ExitedWithCode(2), c.message);

    // The limits themselves, the empty header and a remainder equal to the
    // block length are accepted.
    const std::vector<int32> ok[] = {{2, 131072, 16, 131072}, {0, 0, 0, 0}, {1, 700, 1, 700}};
    // Exit code 0 comes from read_head_of itself, so it shows that the header was accepted. The
    // empty pattern matches whatever is on stderr.
    for (auto &f : ok)
        EXPECT_EXIT(read_head_of(31, f), ::testing::ExitedWithCode(0), "");
}

// A count far above the blocks that follow costs the reader only what the
// peer actually sent: the stream ends (code 12), memory never runs out (22).
TEST(SumHeadDeathTest, CountWithoutItsBlocksEndsAtEndOfData)
{
    // The header itself is valid, with a remainder equal to the block length, so it is the missing
    // blocks that end the read. The 16-byte sums alone would take 1.6 GB if room for all 100000000
    // were set aside first.
    EXPECT_EXIT(
        {
            session.protocol_version = 31;
            temp_file t;
            for (int32 v : {100000000, 700, 16, 700})
                write_int(t.fd, v);
            t.rewind();
            receive_sums(t.fd);
            _exit(0);
        },
        ::testing::ExitedWithCode(12), "");
}

// The generator's signatures of a basis file, read back as the sender reads
// them: one entry per block, offsets and lengths consecutive, sums those of
// the block's bytes.
TEST(Signatures, GeneratedSignaturesReadBackPerBlock)
{
    protocol_guard g(31);
    session.checksum_seed = 777;
    // Five full blocks and a last one of 123 bytes, 3623 in total. That is small enough for the
    // default block length of 700.
    const std::string basis = random_bytes(700 * 5 + 123, 11);
    temp_file bf(basis), wire;
    // The last argument is a descriptor for a copy of the basis; -1 asks for none. The append test
    // below passes a real one.
    ASSERT_EQ(generate_and_send_sums(bf.fd, (OFF_T)basis.size(), wire.fd, -1), 0);
    wire.rewind();
    sum_struct *s = receive_sums(wire.fd);
    ASSERT_EQ(s->count, 6);
    EXPECT_EQ(s->blength, 700);
    EXPECT_EQ(s->rem, 123);
    // The file length is not among the header fields. The receiver works it out from them: 5 * 700
    // + 123 = 3623.
    EXPECT_EQ(s->flength, (OFF_T)basis.size());
    for (int32 i = 0; i < s->count; i++) {
        const sum_buf &b = s->blocks[i];
        std::string block = basis.substr((size_t)i * 700, i == 5 ? 123 : 700);
        EXPECT_EQ(b.offset, (OFF_T)i * 700);
        EXPECT_EQ(b.len, (int32)block.size());
        EXPECT_EQ(b.sum1, get_checksum1(block.data(), b.len));
        // Just the first s2length bytes of each strong sum are sent, which is twice as many hex
        // digits. strong() hashes with the seed still set in the session, the one the generator
        // used.
        EXPECT_EQ(hex_bytes(b.strong_sum, s->s2length), strong(block).substr(0, 2 * s->s2length));
    }
    free_sums(s);
    // The read position is at the end of the stream, so the receiver took all the bytes the
    // generator sent.
    EXPECT_EQ(lseek(wire.fd, 0, SEEK_CUR), (off_t)wire.contents().size());
}

// Large bases are signed on several threads; the bytes sent must be those
// of the single-threaded loop, whatever the block length (the default, a
// tiny one over several passes, around the per-task size, the largest), a
// short or no last block, the digest and the seed.
TEST(Signatures, ParallelSignaturesEqualSerialOnes)
{
    struct row {
        size_t size;
        int32 block_size;   // 0: the default for the size
        int protocol;
        int32 seed;
    };
    // The explicit sizes control how the file divides. With 8-byte blocks the row has 65539 full
    // ones and a tail of 5; 32768 divides 2 MiB into exactly 64 with no short block; 32767 and
    // 32769 leave tails of 65 and 32704.
    const row rows[] = {
        {0, 0, 31, 0},
        {512 * 1024, 0, 31, 0},
        {1024 * 1024 + 123, 0, 31, 777},
        {1024 * 1024 + 123, 0, 29, 777},
        {8 * 65536 + 3 * 8 + 5, 8, 31, 5},
        {2 * 1024 * 1024 + 1, 32767, 31, 0},
        {2 * 1024 * 1024, 32768, 31, 9},
        {2 * 1024 * 1024 - 1, 32769, 31, 0},
        {5 * MAX_BLOCK_SIZE + 17, MAX_BLOCK_SIZE, 31, 0},
        {1024 * 1024 + 100, 700, 27, 1},
    };
    for (const row &r : rows) {
        protocol_guard g(r.protocol);
        opts.block_size = r.block_size;
        session.checksum_seed = r.seed;
        const std::string basis = random_bytes(r.size, (uint32_t)r.size);
        temp_file bf(basis);
        std::string wires[2];
        for (int parallel = 0; parallel < 2; parallel++) {
            // Pass 0 runs on one thread and is the reference; pass 1 repeats the work with a width
            // of 4.
            set_parallel_width(parallel ? 4 : 1);
            bf.rewind();
            temp_file wire;
            ASSERT_EQ(generate_and_send_sums(bf.fd, (OFF_T)basis.size(), wire.fd, -1), 0);
            wires[parallel] = wire.contents();
        }
        set_parallel_width(0);
        // Two empty outputs would also compare equal. Even the empty basis sends a header, so the
        // stream must have bytes.
        EXPECT_GT(wires[0].size(), 0u);
        // Comparing inside EXPECT_TRUE keeps the raw signature bytes out of the failure report.
        EXPECT_TRUE(wires[0] == wires[1]) << "size " << r.size << " block " << r.block_size
                                          << " protocol " << r.protocol;
    }
}

// Signatures cut anywhere run short and leave nothing allocated; whole,
// they decode from the span to the end.
TEST(Signatures, EveryTruncationRunsShort)
{
    protocol_guard g(31);
    const std::string basis = random_bytes(700 * 2 + 50, 13);
    temp_file bf(basis), wire;
    ASSERT_EQ(generate_and_send_sums(bf.fd, (OFF_T)basis.size(), wire.fd, -1), 0);
    const std::string bytes = wire.contents();
    const std::span<const uchar> all((const uchar *)bytes.data(), bytes.size());
    // The cuts run from no bytes at all to one byte short, so they fall inside the header as well
    // as inside each of the three block entries.
    for (size_t cut = 0; cut < bytes.size(); cut++) {
        wire_reader r;
        wire_init_bytes(&r, all.first(cut), 31);
        sum_struct s;
        EXPECT_EQ(get_sums(&r, &s), WIRE_ERR_SHORT) << "cut at " << cut;
        // s is left uninitialised on purpose of the check: get_sums has to set blocks to null even
        // when the header itself is cut, so that a caller has nothing to free after a failure.
        EXPECT_EQ(s.blocks, nullptr) << "cut at " << cut;
    }
    wire_reader r;
    wire_init_bytes(&r, all, 31);
    sum_struct s;
    ASSERT_EQ(get_sums(&r, &s), WIRE_OK);
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(s.flength, (OFF_T)basis.size());
    EXPECT_EQ(s.blocks[2].len, 50);
    EXPECT_EQ(s.blocks[2].offset, 1400);
    EXPECT_EQ(s.blocks[1].sum1, get_checksum1(basis.data() + 700, 700));
    EXPECT_EQ(wire_left(&r), 0u);
    // The sum_struct is a local here, so just its block array is released; free_sums is for the
    // structs that receive_sums returns.
    free(s.blocks);
}

TEST(Signatures, AppendModeSendsHeaderOnlyAndCopiesBlocks)
{
    protocol_guard g(31);
    // The setting stays on for the read as well: receive_sums gets nothing but the descriptor, and
    // the header still announces blocks that do not follow it.
    opts.append_mode = 1;
    const std::string basis = random_bytes(1000, 12);
    temp_file bf(basis), wire, copy;
    ASSERT_EQ(generate_and_send_sums(bf.fd, (OFF_T)basis.size(), wire.fd, copy.fd), 0);
    EXPECT_EQ(wire.contents().size(), 16u);
    EXPECT_EQ(copy.contents(), basis);
    wire.rewind();
    sum_struct *s = receive_sums(wire.fd);
    EXPECT_EQ(s->flength, 1000);
    EXPECT_EQ(s->blocks, nullptr);
    free_sums(s);
}
