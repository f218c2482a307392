// Wire encodings on a plain descriptor: exact bytes for the documented
// examples, decoding back, and the fatal paths for malformed input.
#include <climits>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "io/compat.h"
#include "base/role.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "tests/unit/io_test_util.h"
#include "support/settings_guard.h"

namespace {

struct int_case {
    int64 value;
    const char *hex;
};

// Checks both directions on one socket pair. The encoder's bytes are taken off the socket and
// compared, then the same bytes are fed back to the decoder. A mistake mirrored in encoder and
// decoder would survive the round trip, so only the hex check can catch it.
template <typename Write, typename Read>
void check_round_trip(const int_case &c, Write write, Read read)
{
    sock_pair sp;
    write(sp.fd[0], c.value);
    std::string bytes = sp.drain(1);
    EXPECT_EQ(to_hex(bytes), c.hex) << "encoding " << c.value;
    sp.feed(bytes, 0);
    EXPECT_EQ(read(sp.fd[1]), c.value) << "decoding " << c.hex;
}

} // namespace

TEST(WireEncoding, VarintExamples)
{
    // The leading one bits of the first byte count the bytes that follow, and its remaining bits
    // hold the top of the value. The rest is little-endian. 0x100 is 81 00: one extra byte, top
    // bits 1. 0x4000 is c0 00 40: two extra bytes, top bits 0. Negative values use all 32 bits and
    // so take five bytes.
    const int_case cases[] = {
        {0, "00"},
        {0x7F, "7f"},
        {0x80, "80 80"},
        {0xFF, "80 ff"},
        {0x100, "81 00"},
        {0x3FFF, "bf ff"},
        {0x4000, "c0 00 40"},
        {0x1FFFFF, "df ff ff"},
        {0x200000, "e0 00 00 20"},
        {0xFFFFFFF, "ef ff ff ff"},
        {0x10000000, "f0 00 00 00 10"},
        {0x7FFFFFFF, "f0 ff ff ff 7f"},
        {-1, "f0 ff ff ff ff"},
        {INT32_MIN, "f0 00 00 00 80"},
    };
    for (const auto &c : cases)
        check_round_trip(
            c, [](int f, int64 v) { write_varint(f, (int32)v); }, [](int f) { return (int64)read_varint(f); });
}

TEST(WireEncoding, VarlongExamples)
{
    struct {
        // The shortest form allowed. The first byte holds the top of the value or, through its
        // leading one bits, the number of bytes beyond this minimum; the others are little-endian.
        // With 3, 65536 is 01 00 00, but 0x800000 would set the first byte's high bit and grows to
        // 80 00 00 80. With 4 it fits as 00 00 00 80.
        int min_bytes;
        int_case c;
    } cases[] = {
        {3, {0, "00 00 00"}},
        {3, {1, "00 01 00"}},
        {3, {65535, "00 ff ff"}},
        {3, {65536, "01 00 00"}},
        {3, {0x7FFFFF, "7f ff ff"}},
        {3, {0x800000, "80 00 00 80"}},
        {3, {0xFFFFFF, "80 ff ff ff"}},
        {3, {0x1000000, "81 00 00 00"}},
        {3, {1234567890, "c0 d2 02 96 49"}},
        {3, {1LL << 40, "e1 00 00 00 00 00"}},
        {3, {-1, "fc ff ff ff ff ff ff ff ff"}},
        {4, {1, "00 01 00 00"}},
        {4, {0x800000, "00 00 00 80"}},
        {4, {1234567890, "49 d2 02 96"}},
        {4, {1LL << 40, "c1 00 00 00 00 00"}},
        {4, {-1, "f8 ff ff ff ff ff ff ff ff"}},
        {8, {INT64_MAX, "7f ff ff ff ff ff ff ff"}},
        {8, {-1, "80 ff ff ff ff ff ff ff ff"}},
        {1, {5, "05"}},
        {1, {0xFFFFFFFFFFFF, "fc ff ff ff ff ff ff"}},
    };
    for (const auto &row : cases) {
        // Both sides must use the same minimum, as it is not on the wire: 1 is 00 01 00 with 3 and
        // 00 01 00 00 with 4.
        int m = row.min_bytes;
        check_round_trip(
            row.c, [m](int f, int64 v) { write_varlong(f, v, (uchar)m); },
            [m](int f) { return read_varlong(f, (uchar)m); });
    }
}

TEST(WireEncoding, FixedWidthAndLongintExamples)
{
    const int_case ints[] = {
        {0, "00 00 00 00"}, {1, "01 00 00 00"}, {-1, "ff ff ff ff"}, {0x12345678, "78 56 34 12"},
        {INT32_MIN, "00 00 00 80"},
    };
    for (const auto &c : ints)
        check_round_trip(
            c, [](int f, int64 v) { write_int(f, (int32)v); }, [](int f) { return (int64)read_int(f); });

    // Values from 0 to 0x7FFFFFFF travel as a plain int. Others follow an escape of four ff bytes
    // as eight little-endian bytes. An int of -1 would look like the escape, so -1 has to take the
    // long form too.
    const int_case longints[] = {
        {5, "05 00 00 00"},
        {0x7FFFFFFF, "ff ff ff 7f"},
        {1LL << 31, "ff ff ff ff 00 00 00 80 00 00 00 00"},
        {-2, "ff ff ff ff fe ff ff ff ff ff ff ff"},
        {-1, "ff ff ff ff ff ff ff ff ff ff ff ff"},
    };
    for (const auto &c : longints)
        check_round_trip(c, write_longint, read_longint);

    // 65535 must come back as a positive number, not as -1.
    const int_case shorts[] = {{0, "00 00"}, {0x1234, "34 12"}, {65535, "ff ff"}};
    for (const auto &c : shorts)
        check_round_trip(
            c, [](int f, int64 v) { write_shortint(f, (unsigned short)v); },
            [](int f) { return (int64)read_shortint(f); });
}

TEST(WireEncoding, ProtocolDependentFormsFollowTheVersion)
{
    // The protocol version is changed in the test process itself, not in a child, hence the guard.
    settings_guard settings;
    struct {
        // Version 29 falls back to the older forms, so 0x100 is a four-byte int and 0x10000 a
        // short longint. Version 30 switches to varint and varlong, here 81 00 and 01 00 00.
        int proto;
        const char *varint_hex, *varlong_hex;
    } cases[] = {
        {29, "00 01 00 00", "00 00 01 00"},
        {30, "81 00", "01 00 00"},
    };
    for (const auto &c : cases) {
        session.protocol_version = c.proto;
        sock_pair sp;
        write_varint30(sp.fd[0], 0x100);
        EXPECT_EQ(to_hex(sp.drain()), c.varint_hex) << c.proto;
        write_varlong30(sp.fd[0], 0x10000, 3);
        EXPECT_EQ(to_hex(sp.drain()), c.varlong_hex) << c.proto;
    }
}

TEST(WireEncoding, NdxSequenceFromFreshState)
{
    // Indexes are sent as differences from the previous one, so the expected bytes hold only from
    // the initial state.
    reset_ndx_state();
    // The state starts at -1, so 0 is the step 01. From 5 to 300 is 295 = 0x127, too big for one
    // byte: fe 01 27. A step of 0 also needs the fe form, as a lone 00 means -1. From 300 to 40000
    // exceeds 15 bits, so fe is followed by the full value with the high bit set. Going back to 3
    // does the same.
    const int_case steps[] = {
        {0, "01"},
        {1, "01"},
        {2, "01"},
        {5, "03"},
        {300, "fe 01 27"},
        {300, "fe 00 00"},
        {40000, "fe 80 40 9c 00"},
        {-2, "ff 01"},
        {-2, "ff fe 00 00"},
        {-101, "ff 63"},
        {-102, "ff 01"},
        {-1, "00"},
        {3, "fe 80 03 00 00"},
        {4, "01"},
    };
    // Negative indexes carry an ff prefix and step by magnitude from a previous value of their
    // own: -2 to -101 is 99 = 0x63. Since that state is separate, the step to 3 is still measured
    // from 40000, and -1 alters neither.
    sock_pair sp;
    std::string stream;
    for (const auto &s : steps) {
        write_ndx(sp.fd[0], (int32)s.value);
        std::string bytes = sp.drain();
        EXPECT_EQ(to_hex(bytes), s.hex) << "ndx " << s.value;
        stream += bytes;
    }
    // Decoding starts only after all the writing is done. It works because the reader keeps
    // previous values of its own; sharing the writer's would turn the first 01 into 5.
    sp.feed(stream, 0);
    for (const auto &s : steps)
        EXPECT_EQ(read_ndx(sp.fd[1]), s.value);
}

TEST(WireEncoding, NdxBeforeProtocol30IsPlainInt)
{
    settings_guard settings;
    session.protocol_version = 29;
    sock_pair sp;
    write_ndx(sp.fd[0], -101);
    std::string bytes = sp.drain();
    // -101 is 0xFFFFFF9B, sent low byte first and without any difference coding.
    EXPECT_EQ(to_hex(bytes), "9b ff ff ff");
    sp.feed(bytes, 0);
    EXPECT_EQ(read_ndx(sp.fd[1]), -101);
}

TEST(WireEncoding, VstringLengthForms)
{
    struct {
        // Lengths below 128 take one byte. Longer ones take two, the first with its high bit set
        // and the upper seven bits of the length: 300 is 0x12C, so 81 2c. The largest possible
        // length is therefore 0x7FFF.
        size_t len;
        const char *prefix_hex;
    } cases[] = {{0, "00"}, {3, "03"}, {127, "7f"}, {128, "80 80"}, {300, "81 2c"}, {0x7FFF, "ff ff"}};
    for (const auto &c : cases) {
        std::string str(c.len, 'x');
        sock_pair sp;
        write_vstring(sp.fd[0], str.data(), (int)c.len);
        std::string bytes = sp.drain();
        size_t plen = c.len < 128 ? 1 : 2;
        ASSERT_EQ(bytes.size(), plen + c.len);
        EXPECT_EQ(to_hex(bytes.substr(0, plen)), c.prefix_hex);
        EXPECT_EQ(bytes.substr(plen), str);
        sp.feed(bytes, 0);
        // One byte more than the text, for the terminator. The filler is not NUL, so the c_str
        // comparison below fails if read_vstring does not write one.
        std::string back(c.len + 1, '?');
        EXPECT_EQ(read_vstring(sp.fd[1], back.data(), (int)c.len + 1), (int)c.len);
        EXPECT_EQ(back.c_str(), str);
    }
}

TEST(WireEncoding, VstringThatFillsTheBufferIsRefusedUnread)
{
    sock_pair sp;
    write_vstring(sp.fd[0], "abcd", 4);
    // Four letters would fit, but not their terminator, so the limit in the message is 3.
    char buf[4];
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_vstring(sp.fd[1], buf, 4), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "over-long vstring received (4 > 3)\n");
    // Only the length byte has been consumed; the text is still in the socket.
    EXPECT_EQ(sp.drain(), "abcd");
}

TEST(WireEncoding, StringsAndRawBytes)
{
    sock_pair sp;
    write_sbuf(sp.fd[0], "abc");
    write_byte(sp.fd[0], 0xFE);
    io_printf(sp.fd[0], "%s=%d\n", "n", 42);
    std::string bytes = sp.drain();
    EXPECT_EQ(bytes, std::string("abc\xfe") + "n=42\n");
    sp.feed(bytes, 0);
    char buf[8];
    // Three bytes are read and a NUL is added. As buf starts uninitialised and none was sent, the
    // string comparison depends on that NUL.
    read_sbuf(sp.fd[1], buf, 3);
    EXPECT_STREQ(buf, "abc");
    // The byte comes back unsigned, as 254 and not -2.
    EXPECT_EQ(read_byte(sp.fd[1]), 0xFE);
}

using WireEncodingDeath = testing::Test;

TEST(WireEncodingDeath, MalformedOrTruncatedInputEndsTheRun)
{
    // The first two inputs are long enough but announce too much: f8 asks for five extra bytes
    // where a varint has at most four, and fc asks for six beyond a minimum of 4, ten in all. The
    // others stop early; fe 80, for instance, needs three more bytes and gets one.
    struct {
        const char *name;
        std::string input;
        void (*decode)(int f);
        int code;
        const char *message;
    } cases[] = {
        {"varint with five extra bytes", from_hex("f8 00 00 00 00 00"), [](int f) { read_varint(f); }, 12,
         "Overflow in read_varint"},
        {"varlong past nine bytes", from_hex("fc 00 00 00 00 00 00 00 00 00"),
         [](int f) { read_varlong(f, 4); }, 12, "Overflow in read_varlong"},
        {"int cut short", from_hex("01 02"), [](int f) { read_int(f); }, 12,
         "connection unexpectedly closed"},
        {"longint escape cut short", from_hex("ff ff ff ff 01"), [](int f) { read_longint(f); }, 12,
         "connection unexpectedly closed"},
        {"ndx cut short", from_hex("fe 80 01"), [](int f) { read_ndx(f); }, 12,
         "connection unexpectedly closed"},
    };
    for (const auto &c : cases) {
        // The statement runs in a child process, so the exit does not end the tests, and the
        // message is matched as a regular expression against its stderr. The writing end is closed
        // there, so that short input ends instead of blocking.
        EXPECT_EXIT(
            {
                sock_pair sp;
                sp.feed(c.input, 0);
                sp.close_end(0);
                c.decode(sp.fd[1]);
            },
            testing::ExitedWithCode(c.code), c.message)
            << c.name;
    }
}

TEST(WireEncodingDeath, OversizedOutputIsRefused)
{
    // 0x8000 is one more than the 15 bits of the two-byte length form can hold.
    EXPECT_EXIT(
        {
            sock_pair sp;
            std::string big(0x8000, 'x');
            write_vstring(sp.fd[0], big.data(), (int)big.size());
        },
        testing::ExitedWithCode(2), "attempting to send over-long vstring \\(32768 > 32767\\)");
    // The parentheses are escaped because the expected text is a regular expression.
    EXPECT_EXIT(
        {
            sock_pair sp;
            std::string big(5120, 'x');
            io_printf(sp.fd[0], "%s", big.c_str());
        },
        testing::ExitedWithCode(2), "io_printf\\(\\) was too long for the buffer");
}

TEST(LineReading, FlagsSelectTerminatorsAndComments)
{
    struct {
        const char *name;
        std::string input;
        // With RL_DUMP_COMMENTS, blank lines are skipped along with those that begin with # or ;.
        // Without it a blank line is returned as an empty string.
        int flags;
        // Includes the terminator: 5 leaves room for abcd, and efgh is thrown away up to the line
        // end, so the next call starts at xy.
        size_t bufsize;
        std::vector<std::string> lines; // then a 0-length read at the end
    } cases[] = {
        {"newline and CR end lines", "one\ntwo\r\nthree", 0, 64, {"one", "two", "", "three"}},
        {"NUL ends lines", std::string("a b\nc\0d", 7), RL_EOL_NULLS, 64, {"a b\nc", "d"}},
        {"comments and blanks skipped", "# c\n\n;x\nreal\n\nlast\n", RL_DUMP_COMMENTS, 64, {"real", "last"}},
        {"CRLF with comments skipped", "a\r\n#b\r\nc\r\n", RL_DUMP_COMMENTS, 64, {"a", "c"}},
        {"over-long line is cut and the rest dropped", "abcdefgh\nxy\n", 0, 5, {"abcd", "xy"}},
    };
    for (const auto &c : cases) {
        sock_pair sp;
        sp.feed(c.input, 0);
        sp.close_end(0);
        std::vector<char> buf(c.bufsize);
        for (const auto &want : c.lines) {
            // The length alone cannot tell a blank line from the end of input, since both give 0;
            // the list of expected lines keeps them apart.
            int n = read_line(sp.fd[1], buf.data(), buf.size(), c.flags);
            EXPECT_EQ(std::string(buf.data(), n), want) << c.name;
        }
        EXPECT_EQ(read_line(sp.fd[1], buf.data(), buf.size(), c.flags), 0) << c.name;
        // The same lines from bytes.
        std::string_view in(c.input);
        for (const auto &want : c.lines) {
            // Each call moves the view past what it consumed, so the loop walks through the input
            // as it did on the socket.
            int n = read_line_bytes(&in, buf.data(), buf.size(), c.flags);
            EXPECT_EQ(std::string(buf.data(), n), want) << c.name;
        }
        EXPECT_EQ(read_line_bytes(&in, buf.data(), buf.size(), c.flags), 0) << c.name;
    }
}

TEST(LineReading, GreetingLines)
{
    struct {
        const char *name;
        std::string input;
        size_t bufsize;
        // Whether input that stops without a newline still counts as a line. The text read so far
        // is left in the buffer either way.
        int eof_ok;
        // 1 for a complete line, 0 for a failure. With 5 bytes, abc succeeds but abcd fails,
        // although it would just fit with its terminator.
        int result;
        const char *line;
    } cases[] = {
        {"CR dropped", "@TOVELD: 31.0\r\n", 64, 0, 1, "@TOVELD: 31.0"},
        {"NUL fails", std::string("ab\0c\n", 5), 64, 0, 0, "ab"},
        {"end of input fails", "abc", 64, 0, 0, "abc"},
        {"end of input allowed", "abc", 64, 1, 1, "abc"},
        {"line fills the buffer", "abcd\n", 5, 0, 0, "abcd"},
        {"line just fits", "abc\n", 5, 0, 1, "abc"},
    };
    for (const auto &c : cases) {
        sock_pair sp;
        sp.feed(c.input, 0);
        sp.close_end(0);
        // The filler makes a missing terminator visible, which matters for the failing cases as
        // well: they too must leave a proper string behind.
        std::vector<char> buf(c.bufsize, '?');
        EXPECT_EQ(read_line_old(sp.fd[1], buf.data(), buf.size(), c.eof_ok), c.result) << c.name;
        EXPECT_STREQ(buf.data(), c.line) << c.name;
        std::string_view in(c.input);
        EXPECT_EQ(read_line_old_bytes(&in, buf.data(), buf.size(), c.eof_ok), c.result) << c.name;
        EXPECT_STREQ(buf.data(), c.line) << c.name;
    }
}

namespace {

// Does nothing, because the header checks only ask whether a handler is set.
void ignore_msg(int32, const char *) {}

// A frame header: the kind plus 7 in the top byte, the length below.
std::string frame_header(int tag, uint32 len)
{
    // The length is not masked, so it must stay below 2^24 or it would spill into the kind.
    uint32 w = (uint32)(tag + MPLEX_BASE) << 24 | len;
    return std::string{(char)w, (char)(w >> 8), (char)(w >> 16), (char)(w >> 24)};
}

// Separate bits, so that a case can combine them. HANDLERS is no role; it makes set_role install
// the message handlers.
constexpr int GEN = 1, SENDER = 2, RECEIVER = 4, SERVER = 8, HANDLERS = 16;

// Sets each flag and handler to on or off, never leaving one alone, so that nothing carries over
// from the previous case.
void set_role(int role)
{
    session.am_generator = (role & GEN) != 0;
    session.am_sender = (role & SENDER) != 0;
    session.am_receiver = (role & RECEIVER) != 0;
    session.am_server = (role & SERVER) != 0;
    session.inc_recurse = 0;
    for (int code : {MSG_REDO, MSG_SUCCESS, MSG_NO_SEND})
        set_msg_handler(code, role & HANDLERS ? ignore_msg : nullptr);
}

std::string wire_message(const wire_reader &r)
{
    // The message is looked at only for WIRE_ERR_BAD; other states give an empty string, which the
    // callers expect when a case names no error.
    return r.status == WIRE_ERR_BAD ? std::string(r.msg) : std::string();
}

} // namespace

TEST(MessageFrames, EachKindTakesOnlyItsLengthAndRole)
{
    settings_guard keep;
    struct {
        const char *name;
        int tag;
        // The length announced in the header. No payload follows it in these cases, so a refusal
        // rests on the header alone.
        uint32 len;
        int role;
        const char *error; // the message before " [who]", or null
    } cases[] = {
        {"data of any length", MSG_DATA, 0xFFFFFF, 0, nullptr},
        {"text up to the text limit", MSG_INFO, BIGPATHBUF_LEN - 1, 0, nullptr},
        {"text past it", MSG_ERROR, BIGPATHBUF_LEN, 0, "multiplexing overflow 3:5120"},
        {"log-only text to a generator", MSG_LOG_ONLY, 3, GEN, nullptr},
        {"log-only text to another role", MSG_LOG_ONLY, 3, SENDER, "invalid multi-message 6:3"},
        {"redo with a handler", MSG_REDO, 4, HANDLERS, nullptr},
        {"redo without one", MSG_REDO, 4, 0, "invalid multi-message 9:4"},
        {"redo of another length", MSG_REDO, 5, HANDLERS, "invalid multi-message 9:5"},
        {"statistics to a generator", MSG_RECV_STATS, 8, GEN, nullptr},
        {"statistics to another role", MSG_RECV_STATS, 8, RECEIVER, "invalid multi-message 10:8"},
        {"I/O error of 3 bytes", MSG_IO_ERROR, 3, 0, "invalid multi-message 22:3"},
        {"timeout to a client", MSG_TIMEOUT, 4, RECEIVER, nullptr},
        {"timeout to a server", MSG_TIMEOUT, 4, SERVER, "invalid multi-message 33:4"},
        {"keep-alive with a payload", MSG_NOOP, 1, 0, "invalid multi-message 42:1"},
        {"error exit without a code", MSG_ERROR_EXIT, 0, 0, nullptr},
        {"error exit of 2 bytes", MSG_ERROR_EXIT, 2, 0, "invalid multi-message 86:2"},
        {"success without a handler", MSG_SUCCESS, 4, 0, "invalid multi-message 100:4"},
        {"deletion past the text limit", MSG_DELETED, BIGPATHBUF_LEN, 0, "invalid multi-message 101:5120"},
        {"no-send to a receiver without a handler", MSG_NO_SEND, 4, RECEIVER, nullptr},
        {"no-send to a sender without one", MSG_NO_SEND, 4, SENDER, "invalid multi-message 102:4"},
        {"an unknown kind", 50, 0, 0, "unexpected tag 50"},
    };
    for (const auto &c : cases) {
        set_role(c.role);
        // Taken after set_role, since the name in the message depends on the role.
        const std::string who = std::string("[") + who_am_i() + "]\n";
        std::string bytes = frame_header(c.tag, c.len);
        wire_reader r;
        wire_init_bytes(&r, std::span((const uchar *)bytes.data(), bytes.size()), 31);
        msg_frame m;
        int status = get_msg_header(&r, &m);
        // Kind and length are filled in even when the frame is refused.
        EXPECT_EQ(m.tag, c.tag) << c.name;
        EXPECT_EQ(m.len, c.len) << c.name;
        EXPECT_EQ(status, c.error ? WIRE_ERR_BAD : WIRE_OK) << c.name;
        EXPECT_EQ(wire_message(r), c.error ? std::string(c.error) + " " + who : "") << c.name;
        if (c.error) {
            EXPECT_EQ(r.exit_code, RERR_STREAMIO) << c.name;
        }
    }
    set_role(0);
    // Zero to three bytes are an unfinished header. That has to be told apart from a bad one,
    // because more input may still complete it.
    for (size_t cut = 0; cut < 4; cut++) {
        wire_reader r;
        wire_init_bytes(&r, std::span((const uchar *)"\x00\x00\x00", cut), 31);
        msg_frame m;
        EXPECT_EQ(get_msg_header(&r, &m), WIRE_ERR_SHORT) << "cut at " << cut;
    }
}

TEST(MessageFrames, FixedPayloadsAreCheckedByValue)
{
    settings_guard keep;
    set_role(0);
    const std::string who = std::string("[") + who_am_i() + "]\n";
    // A timeout must be above 0 and an exit code between 1 and 255: 0x17 is 23 and passes, while
    // 00 01 00 00 is 256 and fails. An error exit without payload is valid and leaves the value at
    // 0.
    struct {
        int tag;
        std::string payload;
        int status;
        // The decoded value is stored before it is judged, so refused cases show it too, such as
        // -1 and 256.
        int32 val;
        const char *error;
    } cases[] = {
        {MSG_IO_ERROR, std::string("\x05\x00\x00\x00", 4), WIRE_OK, 5, nullptr},
        {MSG_TIMEOUT, std::string("\x3c\x00\x00\x00", 4), WIRE_OK, 60, nullptr},
        {MSG_TIMEOUT, std::string("\x00\x00\x00\x00", 4), WIRE_ERR_BAD, 0, "invalid multi-message 33:4"},
        {MSG_TIMEOUT, std::string("\xff\xff\xff\xff", 4), WIRE_ERR_BAD, -1, "invalid multi-message 33:4"},
        {MSG_ERROR_EXIT, std::string("\x17\x00\x00\x00", 4), WIRE_OK, 23, nullptr},
        {MSG_ERROR_EXIT, std::string("\xff\x00\x00\x00", 4), WIRE_OK, 255, nullptr},
        {MSG_ERROR_EXIT, std::string("\x00\x01\x00\x00", 4), WIRE_ERR_BAD, 256, "invalid multi-message 86:4"},
        {MSG_ERROR_EXIT, std::string("\x00\x00\x00\x00", 4), WIRE_ERR_BAD, 0, "invalid multi-message 86:4"},
        {MSG_ERROR_EXIT, "", WIRE_OK, 0, nullptr},
        {MSG_NO_SEND, std::string("\x07\x00\x00", 3), WIRE_ERR_SHORT, 0, nullptr},
    };
    for (const auto &c : cases) {
        wire_reader r;
        wire_init_bytes(&r, std::span((const uchar *)c.payload.data(), c.payload.size()), 31);
        // The no-send case claims 4 bytes but supplies 3, which must give WIRE_ERR_SHORT. The
        // other cases claim exactly what they carry.
        msg_frame m{c.tag, c.tag == MSG_NO_SEND ? 4 : c.payload.size(), 0, 0};
        EXPECT_EQ(get_msg_value(&r, &m), c.status) << c.tag << " " << to_hex(c.payload);
        EXPECT_EQ(m.val, c.val) << c.tag << " " << to_hex(c.payload);
        EXPECT_EQ(wire_message(r), c.error ? std::string(c.error) + " " + who : "") << c.tag;
    }
    // The statistics total travels in this host's byte order.
    int64 total = 0x0102030405060708;
    wire_reader r;
    // Reads the integer's own memory, so the test holds on hosts of either byte order. All eight
    // bytes differ, so a swap would change the value.
    wire_init_bytes(&r, std::span((const uchar *)&total, sizeof total), 31);
    msg_frame m{MSG_RECV_STATS, 8, 0, 0};
    EXPECT_EQ(get_msg_value(&r, &m), WIRE_OK);
    EXPECT_EQ(m.total, total);
}

TEST(FilesFromText, PiecesSqueezeToNulEndedNames)
{
    struct {
        const char *name;
        std::string buf;
        size_t held; // bytes already squeezed at the front
        bool eol_nulls;
        // The byte sent just before this piece. After a NUL, leading line ends are only blank
        // lines and vanish. After any other byte the first one ends the name that was being sent,
        // so "\nc" becomes NUL and c.
        char lastchar;
        std::string kept;
    } cases[] = {
        {"line ends become one NUL", "a\r\n\nb\n", 0, false, '\0', std::string("a\0b\0", 4)},
        {"leading ends after a sent NUL drop", "\n\nc", 0, false, '\0', "c"},
        {"an end after a name still being sent stays", "\nc", 0, false, 'x', std::string("\0c", 2)},
        {"held bytes keep their line ends", "a\nb\nc", 3, false, '\0', std::string("a\nb\0c", 5)},
        {"NUL-separated text keeps newlines", std::string("a\n\0\0b", 5), 0, true, '\0', std::string("a\n\0b", 4)},
        {"nothing but ends", "\r\n", 0, false, '\0', ""},
    };
    for (const auto &c : cases) {
        // A copy, because the names are squeezed in place.
        std::string buf = c.buf;
        // The result is the number of bytes kept from the front, held ones included. With 3 held,
        // "a\nb" stays as it is and only the newline after it becomes a NUL.
        size_t n = squeeze_names(buf.data(), c.held, buf.size(), c.eol_nulls, c.lastchar);
        EXPECT_EQ(to_hex(buf.substr(0, n)), to_hex(c.kept)) << c.name;
    }
}
