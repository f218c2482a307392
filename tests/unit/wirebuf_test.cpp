// The checked wire reader over byte spans: decoding of each form, truncated
// input, out-of-range leading bytes, and the failure that sticks.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/wirebuf.h"
#include "base/exit.h"

namespace {

// Takes ints so that rows can mix hex values above 0x7F with character literals; each value is cut
// to one byte, so entries should stay within 0 to 255.
std::vector<uchar> bytes_of(std::initializer_list<int> v)
{
    std::vector<uchar> out;
    for (int b : v)
        out.push_back((uchar)b);
    return out;
}

} // namespace

// Expected values follow from the lead byte. For a varint, 0xC0 announces two more bytes, low byte
// first, so 00 40 gives 0x4000. A varlong with a minimum of 3 keeps its top byte in front: 01 02
// 03 is 0x01, then 0x0302, giving 0x010302. A longint is four little-endian bytes unless they are
// all 0xFF, in which case eight more hold the value.
TEST(WireReader, DecodesEachIntegerForm)
{
    struct row {
        std::vector<uchar> in;
        int kind; // 0 varint, 1 varlong(3), 2 longint, 3 int, 4 varint30 at 29
        int64 want;
    } rows[] = {
        {bytes_of({0x00}), 0, 0},
        {bytes_of({0x7F}), 0, 0x7F},
        {bytes_of({0x80, 0x80}), 0, 0x80},
        {bytes_of({0xC0, 0x00, 0x40}), 0, 0x4000},
        {bytes_of({0xF0, 0xFF, 0xFF, 0xFF, 0xFF}), 0, -1},
        {bytes_of({0x00, 0x00, 0x00}), 1, 0},
        {bytes_of({0x01, 0x02, 0x03}), 1, 0x010302},
        {bytes_of({0x80, 0x00, 0x00, 0x01}), 1, 0x010000},
        {bytes_of({0x05, 0x00, 0x00, 0x00}), 2, 5},
        {bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 1, 0, 0, 0}), 2, 0x100000001LL},
        {bytes_of({0xFE, 0xFF, 0xFF, 0xFF}), 3, -2},
        {bytes_of({0x80, 0x00, 0x00, 0x00}), 4, 0x80},
    };
    for (const row &c : rows) {
        wire_reader r;
        // At 29 varint30 is a plain four-byte integer, so 80 00 00 00 is 0x80. Read as a varint,
        // the same input would give 0 and leave two bytes over.
        wire_init_bytes(&r, c.in, c.kind == 4 ? 29 : 31);
        int64 got = 0;
        int rc;
        int32 v32;
        switch (c.kind) {
        case 0: rc = get_varint(&r, &v32); got = v32; break;
        case 1: rc = get_varlong(&r, 3, &got); break;
        case 2: rc = get_longint(&r, &got); break;
        case 3: rc = get_int(&r, &v32); got = v32; break;
        default: rc = get_varint30(&r, &v32); got = v32; break;
        }
        EXPECT_EQ(rc, WIRE_OK) << "kind " << c.kind << " want " << c.want;
        EXPECT_EQ(got, c.want) << "kind " << c.kind;
        // Checking that nothing is left catches a decoder that gets the right value but consumes
        // the wrong number of bytes.
        EXPECT_EQ(wire_left(&r), 0u) << "kind " << c.kind << " want " << c.want;
    }
}

TEST(WireReader, EveryTruncationFailsShortAndSticks)
{
    // Three items back to back: a three-byte varint, a two-byte varint (0x81 carries the high
    // bits, so 81 02 is 0x0102), and a string with length byte 3 and its letters. The cuts from 0
    // to 8 therefore land both between items and inside them.
    const std::vector<uchar> full = bytes_of({0xC0, 0x00, 0x40, 0x81, 0x02, 0x03, 'a', 'b', 'c'});
    for (size_t cut = 0; cut < full.size(); cut++) {
        wire_reader r;
        wire_init_bytes(&r, std::span<const uchar>(full.data(), cut), 31);
        int32 a, b;
        char s[8];
        int len = -1;
        // These results are ignored because a failure sticks: with a cut at 4 the second varint
        // runs short, and get_vstring still reports it.
        get_varint(&r, &a);
        get_varint(&r, &b);
        int rc = get_vstring(&r, s, sizeof s, &len);
        EXPECT_EQ(rc, WIRE_ERR_SHORT) << "cut at " << cut;
        EXPECT_EQ(r.status, WIRE_ERR_SHORT);
        EXPECT_EQ(r.exit_code, RERR_PROTOCOL);
        uchar x;
        EXPECT_EQ(get_byte(&r, &x), WIRE_ERR_SHORT) << "a failed reader stays failed";
    }
    wire_reader r;
    wire_init_bytes(&r, full, 31);
    int32 a, b;
    char s[8];
    int len;
    ASSERT_EQ(get_varint(&r, &a) | get_varint(&r, &b) | get_vstring(&r, s, sizeof s, &len), WIRE_OK);
    EXPECT_EQ(a, 0x4000);
    EXPECT_EQ(b, 0x0102);
    EXPECT_STREQ(s, "abc");
}

// The string buffer holds 4 bytes, one kept for the terminator, hence the limit of 3 in the
// messages. In the last row the length itself takes two bytes, 80 05, and is still read as 5.
TEST(WireReader, OutOfRangeValuesRecordTheMessageAndCode)
{
    struct row {
        std::vector<uchar> in;
        int kind; // 0 varint, 1 varlong(4), 2 vstring into 4 bytes
        const char *msg;
        int code;
    } rows[] = {
        {bytes_of({0xF8, 0, 0, 0, 0, 0}), 0, "Overflow in read_varint()\n", RERR_STREAMIO},
        {bytes_of({0xFC, 0, 0, 0, 0, 0, 0, 0, 0}), 1, "Overflow in read_varlong()\n", RERR_STREAMIO},
        {bytes_of({0x04, 'a', 'b', 'c', 'd'}), 2, "over-long vstring received (4 > 3)\n", RERR_PROTOCOL},
        {bytes_of({0x80, 0x05}), 2, "over-long vstring received (5 > 3)\n", RERR_PROTOCOL},
    };
    for (const row &c : rows) {
        wire_reader r;
        wire_init_bytes(&r, c.in, 31);
        int32 v32;
        int64 v64;
        char s[4];
        int len;
        int rc = c.kind == 0 ? get_varint(&r, &v32) : c.kind == 1 ? get_varlong(&r, 4, &v64)
                                                                   : get_vstring(&r, s, sizeof s, &len);
        EXPECT_EQ(rc, WIRE_ERR_BAD) << c.msg;
        EXPECT_STREQ(r.msg, c.msg);
        EXPECT_EQ(r.exit_code, c.code) << c.msg;
    }
}

// Both calls return the same status, so only the message and exit code can show that the second
// failure did not overwrite the first.
TEST(WireReader, TheFirstFailureIsKept)
{
    wire_reader r;
    wire_init_bytes(&r, std::span<const uchar>(), 31);
    EXPECT_EQ(wire_fail(&r, RERR_PROTOCOL, "first %d\n", 1), WIRE_ERR_BAD);
    EXPECT_EQ(wire_fail(&r, RERR_STREAMIO, "second\n"), WIRE_ERR_BAD);
    EXPECT_STREQ(r.msg, "first 1\n");
    EXPECT_EQ(r.exit_code, RERR_PROTOCOL);
}
