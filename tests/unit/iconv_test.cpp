// File-name character-set conversion: the buffer rules of iconvbufs (partial
// and invalid input, full and growing output, the circular buffer) and the
// choice of character set by role.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/iconv.h"
#include "child_capture.h"
#include "generator/tovel.h"
#include "log/log.h"
#include "options/options.h"
#include "support/settings_guard.h"

namespace {

// An open converter, closed when the test ends.
struct converter {
    iconv_t ic;
    converter(const char *to, const char *from) : ic(iconv_open(to, from)) {}
    ~converter()
    {
        if (ic != NO_ICONV)
            iconv_close(ic);
    }
};

xbuf in_buf(const std::string &s)
{
    return xbuf{(char *)s.data(), 0, s.size(), s.size()};
}

struct bad_input_case {
    const char *name;
    std::string input;  // UTF-8, converted to Latin-1
    int flags;
    int want_ret, want_errno;
    size_t want_in_pos;
    std::string want_out;
};

const bad_input_case bad_input_cases[] = {
    {"invalid_byte_stops", "ab\xff" "cd", ICONV_RESET, -1, EILSEQ, 2, "ab"},
    {"invalid_byte_kept", "ab\xff" "cd", ICONV_RESET | ICONV_KEEP_BAD, 0, 0, 5, "ab\xff" "cd"},
    {"partial_tail_stops", "ab\xc3", ICONV_RESET, -1, EINVAL, 2, "ab"},
    {"partial_tail_kept", "ab\xc3", ICONV_RESET | ICONV_KEEP_PARTIAL, 0, 0, 3, "ab\xc3"},
    // Keeping partial input does not let an invalid byte through.
    {"keep_partial_not_bad", "a\xff", ICONV_KEEP_PARTIAL, -1, EILSEQ, 1, "a"},
    {"multibyte_converted", "caf\xc3\xa9", 0, 0, 0, 5, "caf\xe9"},
};

class BadInput : public ::testing::TestWithParam<bad_input_case> {};

TEST_P(BadInput, StopsOrPassesThroughAsFlagged)
{
    const bad_input_case &c = GetParam();
    converter cv("ISO-8859-1", "UTF-8");
    ASSERT_NE(cv.ic, NO_ICONV);
    char area[64];
    xbuf in = in_buf(c.input), out{area, 0, 0, sizeof area};
    errno = 12345;
    EXPECT_EQ(iconvbufs(cv.ic, &in, &out, c.flags), c.want_ret);
    if (c.want_ret < 0) {
        EXPECT_EQ(errno, c.want_errno);
    }
    EXPECT_EQ(in.pos, c.want_in_pos);
    EXPECT_EQ(in.len, c.input.size() - c.want_in_pos);
    EXPECT_EQ(std::string(area, out.len), c.want_out);
}

INSTANTIATE_TEST_SUITE_P(All, BadInput, ::testing::ValuesIn(bad_input_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ConvertOutput, FullLinearBufferFailsWithoutConsumingInput)
{
    converter cv("UTF-8", "ISO-8859-1");
    char area[4] = "abc";
    std::string text = "xyz";
    xbuf in = in_buf(text), out{area, 0, 3, sizeof area};
    EXPECT_EQ(iconvbufs(cv.ic, &in, &out, 0), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(in.pos, 0u);
    EXPECT_EQ(in.len, 3u);
    EXPECT_EQ(out.len, 3u);
}

TEST(ConvertOutput, ShortBufferKeepsItsLastByteFreeAndStopsMidInput)
{
    converter cv("UTF-8", "ISO-8859-1");
    char area[5];
    std::string text = "abcdef";
    xbuf in = in_buf(text), out{area, 0, 0, sizeof area};
    EXPECT_EQ(iconvbufs(cv.ic, &in, &out, 0), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(out.len, 4u);
    EXPECT_EQ(in.pos, 4u);
    EXPECT_EQ(in.len, 2u);
    // A Latin-1 letter that becomes two bytes does not fit a single free byte.
    char small[3];
    std::string e_acute = "a\xe9";
    xbuf in2 = in_buf(e_acute), out2{small, 0, 0, sizeof small};
    EXPECT_EQ(iconvbufs(cv.ic, &in2, &out2, 0), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(out2.len, 1u);
    EXPECT_EQ(in2.pos, 1u);
}

TEST(ConvertOutput, GrowingBufferIsAllocatedAndEnlarged)
{
    converter cv("UTF-8", "ISO-8859-1");
    std::string text(3000, '\xe9');
    xbuf in = in_buf(text), out{nullptr, 0, 0, 0};
    ASSERT_EQ(iconvbufs(cv.ic, &in, &out, ICONV_GROW_OUT), 0);
    EXPECT_EQ(in.len, 0u);
    ASSERT_EQ(out.len, 6000u);
    EXPECT_GT(out.size, out.len);
    EXPECT_EQ(out.size % 1024, 0u);
    for (size_t i = 0; i < out.len; i += 2)
        ASSERT_EQ(std::string(out.buf + i, 2), "\xc3\xa9") << i;

    // A full buffer with the grow flag is enlarged before converting.
    std::string more = "ab";
    xbuf in2 = in_buf(more);
    out.len = out.size - 1;
    size_t old_size = out.size;
    ASSERT_EQ(iconvbufs(cv.ic, &in2, &out, ICONV_GROW_OUT), 0);
    EXPECT_GT(out.size, old_size);
    EXPECT_EQ(std::string(out.buf + old_size - 1, 2), "ab");
    free_xbuf(&out);
}

TEST(ConvertOutput, RingWrapsWhenACharacterDoesNotFitAtTheEnd)
{
    converter cv("UTF-8", "ISO-8859-1");
    char area[16];
    memset(area, '.', sizeof area);
    // Valid data at 8..14, one free byte at the physical end, 0..7 free.
    xbuf out{area, 8, 7, sizeof area};
    std::string text = "\xe9z";
    xbuf in = in_buf(text);
    ASSERT_EQ(iconvbufs(cv.ic, &in, &out, ICONV_RING_OUT), 0);
    EXPECT_EQ(out.size, 15u);   // the unusable byte is cut off
    EXPECT_EQ(out.len, 7u + 3); // distance travelled from pos, wrapping at the new size
    EXPECT_EQ(std::string(area, 3), "\xc3\xa9z");
    EXPECT_EQ(area[15], '.');

    // The ring never grows and never reaches its start position.
    char tiny[8];
    xbuf ring{tiny, 4, 3, sizeof tiny};
    std::string big = "abcdef";
    xbuf in2 = in_buf(big);
    EXPECT_EQ(iconvbufs(cv.ic, &in2, &ring, ICONV_RING_OUT | ICONV_GROW_OUT), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(ring.size, sizeof tiny);
    EXPECT_EQ(ring.len, 3u + 1 + 3); // 7, then 0..2: position 3 stays free
    EXPECT_EQ(in2.pos, 4u);
}

// Runs setup_iconv with the given role and option value and returns what its
// sending converter makes of `name` ("!" when it cannot convert it).
std::string sent_form(bool server, const char *opt, const std::string &name)
{
    settings_guard settings;
    reset_options_for_test();
    session.am_server = server;
    opts.iconv_opt = (char *)opt;
    setup_iconv();
    char area[64];
    xbuf in = in_buf(name), out{area, 0, 0, sizeof area};
    std::string r = iconvbufs(ic_send, &in, &out, ICONV_RESET) < 0 ? "!" : std::string(area, out.len);
    // Close everything again so later tests see no converters.
    opts.iconv_opt = nullptr;
    session.am_server = 1;
    setup_iconv();
    session.am_server = 0;
    return r;
}

TEST(SetupIconv, ClientUsesTheLocalHalfAndServerTheRemoteHalf)
{
    const std::string latin1 = "caf\xe9", utf8 = "caf\xc3\xa9";
    EXPECT_EQ(sent_form(false, "ISO-8859-1,UTF-8", latin1), utf8);
    EXPECT_EQ(sent_form(false, "ISO-8859-1,UTF-8", utf8), "caf\xc3\x83\xc2\xa9");
    EXPECT_EQ(sent_form(true, "ISO-8859-1,UTF-8", utf8), utf8);
    EXPECT_EQ(sent_form(true, "ISO-8859-1,UTF-8", latin1), "!");
    // Without a comma both sides use the one set named.
    EXPECT_EQ(sent_form(true, "ISO-8859-1", latin1), utf8);
    // "." and an empty half are the locale's set, which converts plain text.
    EXPECT_EQ(sent_form(false, ".,UTF-8", "plain"), "plain");
    EXPECT_EQ(sent_form(true, "UTF-8,", "plain"), "plain");
}

TEST(SetupIconv, UnknownSetEndsTheRunAndDebugNamesTheSet)
{
    child_result bad = run_in_child([](int) {
        reset_options_for_test();
        opts.iconv_opt = (char *)"NO-SUCH-SET-X,UTF-8";
        setup_iconv();
        return 0;
    });
    EXPECT_EQ(bad.status, 4);
    EXPECT_NE(bad.err.find("iconv_open(\"UTF-8\", \"NO-SUCH-SET-X\") failed\n"), std::string::npos) << bad.err;

    child_result dbg = run_in_child([](int) {
        reset_options_for_test();
        session.am_server = 1;
        debug_levels[DEBUG_ICONV] = 1;
        opts.iconv_opt = (char *)"UTF-8,ISO-8859-1";
        setup_iconv();
        return 0;
    });
    EXPECT_EQ(dbg.status, 0);
    EXPECT_NE((dbg.out + dbg.err).find("] charset: ISO-8859-1\n"), std::string::npos) << dbg.out << dbg.err;
}

} // namespace
