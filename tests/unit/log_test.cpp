/*
 * Checks how messages are escaped, formatted, routed and logged by comparing the exact text that
 * comes out. The escaping test calls filtered_fwrite in this process through a temporary file. The
 * others pass a lambda to run_in_child, set the globals for one role inside it, then send a
 * message and let the parent inspect stdout, stderr, the peer bytes or the exit status. Because
 * those globals change in the child, rows and tests do not affect one another. Tests that write a
 * log file also read it back and remove it in the parent.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <iconv.h>
#include <cstring>
#include <regex>
#include <string>

#include "base/exit.h"
#include "base/iconv.h"
#include "base/role.h"
#include "child_capture.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "options/options.h"
#include "process/main.h"
#include "process/pending.h"

namespace {

std::string filtered(const std::string &in, int use_isprint)
{
    FILE *f = tmpfile();
    filtered_fwrite(f, in.data(), (int)in.size(), use_isprint);
    return slurp(f);
}

// The tag keeps tests apart and the pid keeps simultaneous runs apart. Callers build the path
// before starting the child, since getpid() inside it would give a different name.
std::string temp_path(const char *tag)
{
    return std::string(::testing::TempDir()) + "tovel_log_" + tag + "_" + std::to_string(getpid());
}

// A file that cannot be opened reads as empty, so a log that was never written fails the caller's
// text checks instead of passing a null stream on.
std::string read_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    return f ? slurp(f) : std::string();
}

} // namespace

TEST(MessageFilter, EscapesControlBytesAndAmbiguousBackslashes)
{
    // An escape is a backslash, '#' and three octal digits, so newline (10) becomes \#012. A
    // backslash is itself escaped, as \#134, just where '#' and three digits follow, because that
    // text would otherwise read as an escape; "\#12x" has two digits and stays as it is. With
    // use_isprint set, 0x7f and the two bytes of the accented letter are escaped too; without it
    // they pass through. Tab is kept and carriage return is not.
    struct row {
        const char *in;
        int use_isprint;
        const char *want;
    } rows[] = {
        {"a\nb", 1, "a\\#012b"},
        {"a\nb", 0, "a\\#012b"},
        {"tab\there", 1, "tab\there"},
        {"cr\rx", 1, "cr\\#015x"},
        {"\x01", 0, "\\#001"},
        {"\\#123", 1, "\\#134#123"},
        {"x\\#1234", 0, "x\\#134#1234"},
        {"\\#12", 1, "\\#12"},
        {"\\#12x", 1, "\\#12x"},
        {"back\\slash", 1, "back\\slash"},
        {"\x7f", 1, "\\#177"},
        {"\x7f", 0, "\x7f"},
        {"caf\xc3\xa9", 1, "caf\\#303\\#251"},
        {"caf\xc3\xa9", 0, "caf\xc3\xa9"},
    };
    for (const row &r : rows)
        EXPECT_EQ(filtered(r.in, r.use_isprint), r.want) << "input: " << r.in;
}

TEST(MessageRouting, ClientSendsEachClassToItsStream)
{
    // Each row gives a message class, the two switches that can redirect or silence it, and the
    // text expected on each stream. Quiet drops the two info classes but leaves warnings and
    // errors alone, and a log-only message reaches neither stream, even with msgs2stderr set.
    struct row {
        int code;
        int to_stderr, be_quiet;
        const char *out, *err;
        int xfer_error;
    } rows[] = {
        {OUT_INFO, 0, 0, "m\n", "", 0},
        {OUT_CLIENT_INFO, 0, 0, "m\n", "", 0},
        {OUT_ERROR, 0, 0, "", "m\n", 0},
        {OUT_WARNING, 0, 0, "", "m\n", 0},
        {OUT_SOCKET_ERROR, 0, 0, "", "m\n", 0},
        {OUT_WIRE_ERROR, 0, 0, "", "m\n", 0},
        {OUT_XFER_ERROR, 0, 0, "", "m\n", 1},
        {OUT_LOG_ONLY, 0, 0, "", "", 0},
        {OUT_INFO, 1, 0, "", "m\n", 0},
        {OUT_CLIENT_INFO, 1, 0, "", "m\n", 0},
        {OUT_LOG_ONLY, 1, 0, "", "", 0},
        {OUT_INFO, 0, 1, "", "", 0},
        {OUT_CLIENT_INFO, 0, 1, "", "", 0},
        {OUT_WARNING, 0, 1, "", "m\n", 0},
        {OUT_ERROR, 0, 1, "", "m\n", 0},
    };
    for (const row &r : rows) {
        child_result c = run_in_child([&](int) {
            msgs2stderr = r.to_stderr;
            opts.quiet = r.be_quiet;
            rprintf(r.code, "m\n");
            // The flag is set in the child's memory, so it travels back as the exit status, which
            // the parent compares with the xfer_error column.
            return got_xfer_error;
        });
        SCOPED_TRACE(testing::Message() << "class " << r.code << " msgs2stderr " << r.to_stderr
                                        << " quiet " << r.be_quiet);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.status, r.xfer_error);
    }
}

TEST(MessageRouting, OpenProgressLineIsEndedFirst)
{
    child_result c = run_in_child([](int) {
        // Stands for a progress line still waiting for its newline. The newline must go to stdout,
        // where that line is, although the message goes to stderr. Returning the flag shows that
        // rprintf also cleared it; otherwise the next message would add another blank line.
        output_needs_newline = 1;
        rprintf(OUT_ERROR, "oops\n");
        return output_needs_newline;
    });
    EXPECT_EQ(c.out, "\n");
    EXPECT_EQ(c.err, "oops\n");
    EXPECT_EQ(c.status, 0);
}

TEST(MessageRouting, CarriageReturnsAtTheEndsAreNotEscaped)
{
    child_result c = run_in_child([](int) {
        // The doubled percent sign is printf quoting for one. Both carriage returns sit at an end
        // of the message and pass unchanged, while one in the middle of a text is escaped as
        // \#015.
        rprintf(OUT_INFO, "\r  50%%\r");
        rprintf(OUT_INFO, "line\n");
        return 0;
    });
    EXPECT_EQ(c.out, "\r  50%\rline\n");
}

TEST(MessageRouting, FileNameWithNewlineIsShownEscaped)
{
    child_result c = run_in_child([](int) {
        // The newline inside the argument is escaped and the one ending the format is kept, so a
        // file name cannot split a message into two lines.
        rprintf(OUT_INFO, "deleting %s\n", "two\nlines");
        return 0;
    });
    EXPECT_EQ(c.out, "deleting two\\#012lines\n");
}

TEST(MessageRouting, TextShownThroughConverterKeepsValidCharacters)
{
    // With a converter set, valid multibyte characters survive. The byte 0xff can never occur in
    // UTF-8 and is shown as \#377, and a valid but unprintable 0x01 is still escaped. The last row
    // turns the two UTF-8 bytes of the accented letter into the single Latin-1 byte 0xe9.
    struct row {
        int code;
        const char *to, *from; // the converter set up for this row
        bool wire;             // ic_recv instead of ic_chck
        const char *text, *shown;
    } rows[] = {
        {OUT_INFO, "UTF-8", "UTF-8", false, "caf\xc3\xa9\n", "caf\xc3\xa9\n"},
        {OUT_INFO, "UTF-8", "UTF-8", false, "bad\xff!\n", "bad\\#377!\n"},
        {OUT_INFO, "UTF-8", "UTF-8", false, "a\tb\x01\n", "a\tb\\#001\n"},
        // Text in the transfer character set is converted for showing.
        {OUT_WIRE_ERROR, "ISO-8859-1", "UTF-8", true, "caf\xc3\xa9\n", "caf\xe9\n"},
    };
    for (const row &r : rows) {
        child_result c = run_in_child([&](int) {
            iconv_t ic = iconv_open(r.to, r.from);
            // 99 is a status no row expects, so a platform without this conversion fails with the
            // "no converter" text rather than with a confusing mismatch.
            if (ic == (iconv_t)-1)
                return 99;
            (r.wire ? ic_recv : ic_chck) = ic;
            rprintf(r.code, "%s", r.text);
            return 0;
        });
        ASSERT_EQ(c.status, 0) << "no converter " << r.from << " -> " << r.to;
        // The info rows print to stdout and the wire error to stderr; joining the two streams lets
        // one comparison serve both.
        EXPECT_EQ(c.out + c.err, r.shown) << r.text;
    }
}

TEST(MessageRouting, BadClassOrLengthEndsWithDiagnosticsError)
{
    child_result c = run_in_child([](int) {
        // rwrite must end the process itself. If it came back, the child would return 0 and the
        // status check would fail.
        rwrite(99, "x\n", 2, 0);
        return 0;
    });
    EXPECT_EQ(c.status, RERR_MESSAGEIO);
    // rfind with position 0 matches at the very start only, so this is a prefix test; further exit
    // diagnostics may follow the line.
    EXPECT_EQ(c.err.rfind("Unknown logcode in rwrite(): 99 [client]\n", 0), 0u) << c.err;

    c = run_in_child([](int) {
        rwrite(OUT_INFO, "x\n", -1, 0);
        return 0;
    });
    EXPECT_EQ(c.status, RERR_MESSAGEIO);
    EXPECT_EQ(c.out, "");
}

TEST(MessageFormat, OverlongMessageIsCutWithMarker)
{
    // Must stay longer than BIGPATHBUF_LEN, or nothing would be cut.
    const std::string big(6000, 'x');
    // The marker takes the place of the end of the text, and a newline closing the format is put
    // back after it, so a cut message still ends its line.
    struct row {
        const char *fmt;
        const char *tail;
    } rows[] = {
        {"%s\n", "xx[...]\n"},
        {"%s", "xx[...]"},
    };
    for (const row &r : rows) {
        child_result c = run_in_child([&](int) {
            rprintf(OUT_INFO, r.fmt, big.c_str());
            return 0;
        });
        // The marker and newline count towards the limit. This has to be an ASSERT: with output
        // shorter than the tail, the subtraction below would wrap around and substr would throw.
        ASSERT_EQ(c.out.size(), (size_t)BIGPATHBUF_LEN - 1) << r.fmt;
        EXPECT_EQ(c.out.substr(c.out.size() - strlen(r.tail)), r.tail);
    }
}

TEST(MessageFormat, SystemErrorAddsTextAndNumber)
{
    child_result c = run_in_child([](int) {
        rsyserr(OUT_ERROR, ENOENT, "open %s", "foo");
        return 0;
    });
    // The literal 2 is the value of ENOENT; the error text comes from strerror so that the check
    // does not depend on its wording.
    EXPECT_EQ(c.err, std::string("tovel: open foo: ") + strerror(ENOENT) + " (2)\n");
}

TEST(MessageFormat, SystemErrorThatDoesNotFitEndsWithoutShowingIt)
{
    // The argument alone fills BIGPATHBUF_LEN bytes, leaving no room for the error text. Unlike an
    // overlong rprintf, which is cut and shown, this ends the process, and no part of the text may
    // appear on stderr.
    const std::string big(BIGPATHBUF_LEN, 'y');
    child_result c = run_in_child([&](int) {
        rsyserr(OUT_ERROR, EIO, "%s", big.c_str());
        return 0;
    });
    EXPECT_EQ(c.status, RERR_MESSAGEIO);
    EXPECT_EQ(c.err.find("yyyy"), std::string::npos);
}

TEST(MessageRouting, ServerSendsTextToClientWithOldCodesBelowProtocol30)
{
    // From protocol 30 each class has its own message code. At 29 an error is sent as
    // MSG_XFER_ERROR and a warning as MSG_INFO, so its severity is lost on the way.
    struct row {
        int protocol, code, msg_code;
    } rows[] = {
        {31, OUT_ERROR, MSG_ERROR},     {31, OUT_WARNING, MSG_WARNING},
        {31, OUT_INFO, MSG_INFO},       {31, OUT_XFER_ERROR, MSG_XFER_ERROR},
        {29, OUT_ERROR, MSG_XFER_ERROR}, {29, OUT_WARNING, MSG_INFO},
        {29, OUT_INFO, MSG_INFO},
    };
    for (const row &r : rows) {
        child_result c = run_in_child([&](int peer) {
            session.am_server = 1;
            session.protocol_version = r.protocol;
            io_start_multiplex_out(peer);
            rprintf(r.code, "note\n");
            // Pushes out the buffered frame before the child ends; without it the parent might
            // find nothing in c.peer.
            io_flush(FULL_FLUSH);
            return 0;
        });
        SCOPED_TRACE(testing::Message() << "protocol " << r.protocol << " class " << r.code);
        auto frames = split_frames(c.peer);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].first, r.msg_code);
        EXPECT_EQ(frames[0].second, "note\n");
        EXPECT_EQ(c.out + c.err, "");
    }
}

TEST(MessageRouting, ServerWritesToStderrBeforeMultiplexing)
{
    child_result c = run_in_child([](int) {
        session.am_server = 1;
        // No multiplexed output has been started, so there is no frame to carry the text. Even an
        // info message goes to stderr here, whereas a client would print it to stdout.
        rprintf(OUT_INFO, "early\n");
        return 0;
    });
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "early\n");
}

TEST(MessageRouting, ReceiverOnServerHandsEverythingToGenerator)
{
    child_result c = run_in_child([](int peer) {
        session.am_server = 1;
        session.am_receiver = 1;
        // Protocol 29 is chosen on purpose: on this path the codes are not translated for old
        // peers, so the warning stays MSG_WARNING instead of turning into MSG_INFO. Log-only and
        // client-only messages are forwarded as well, in the order of the calls.
        send_msgs_to_gen = 1;
        session.protocol_version = 29;
        io_start_multiplex_out(peer);
        rprintf(OUT_WARNING, "w\n");
        rprintf(OUT_LOG_ONLY, "l\n");
        rprintf(OUT_CLIENT_INFO, "c\n");
        io_flush(FULL_FLUSH);
        return 0;
    });
    auto frames = split_frames(c.peer);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], std::make_pair((int)MSG_WARNING, std::string("w\n")));
    EXPECT_EQ(frames[1], std::make_pair((int)MSG_LOG_ONLY, std::string("l\n")));
    EXPECT_EQ(frames[2], std::make_pair((int)MSG_CLIENT_INFO, std::string("c\n")));
    EXPECT_EQ(c.out + c.err, "");
}

TEST(LogFile, LinesCarryTimeAndPidAndSkipClientOnlyText)
{
    const std::string path = temp_path("lines");
    // Removes what an interrupted earlier run may have left, since old lines would be read back
    // along with the new ones.
    unlink(path.c_str());
    child_result c = run_in_child([&](int) {
        opts.logfile_name = (char *)path.c_str();
        rprintf(OUT_INFO, "hello\n");
        rprintf(OUT_CLIENT_INFO, "just for you\n");
        rprintf(OUT_LOG_ONLY, "only logged\n");
        rprintf(OUT_WARNING, "careful\n");
        return (int)getpid();
    });
    EXPECT_EQ(c.out, "hello\njust for you\n");
    EXPECT_EQ(c.err, "careful\n");
    std::string log = read_file(path);
    unlink(path.c_str());
    // The child's pid is only known as its exit status, modulo 256.
    std::regex line(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) \[(\d+)\] (.*)\n)");
    std::vector<std::string> texts;
    // Group 2 is the pid and group 3 the text. An exit status keeps the low eight bits, so pid
    // 4660 (0x1234) comes back as 52 (0x34), and the logged pid is masked the same way before
    // comparing.
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        EXPECT_EQ(std::stoi((*it)[2]) & 0xff, c.status);
        texts.push_back((*it)[3]);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"hello", "only logged", "careful"})) << log;
}

TEST(LogFile, ClosedFileIsReopenedAndLongTextIsCut)
{
    const std::string path = temp_path("reopen");
    unlink(path.c_str());
    const std::string big(3000, 'z');
    run_in_child([&](int) {
        opts.logfile_name = (char *)path.c_str();
        rprintf(OUT_LOG_ONLY, "first\n");
        // The next message has to open the file again by itself. Finding "first" afterwards also
        // shows that reopening appends instead of truncating.
        logfile_close();
        rprintf(OUT_LOG_ONLY, "%s\n", big.c_str());
        return 0;
    });
    std::string log = read_file(path);
    unlink(path.c_str());
    ASSERT_NE(log.find("] first\n"), std::string::npos) << log;
    size_t start = log.find("] zzz");
    ASSERT_NE(start, std::string::npos);
    // Adding 2 skips the bracket and space, so the count runs from the first z to the end of the
    // file, line ending included. The time and pid in front are not part of LOG_LINE_MAX.
    EXPECT_EQ(log.size() - (start + 2), (size_t)LOG_LINE_MAX);
}

TEST(LogFile, DaemonListenerOnlyLogs)
{
    const std::string path = temp_path("daemon");
    unlink(path.c_str());
    child_result c = run_in_child([&](int) {
        // A daemon without am_server set is the listener. Its errors and info go to the log alone,
        // while client-only text still goes to stdout and stays out of the log.
        session.am_daemon = 1;
        opts.logfile_name = (char *)path.c_str();
        rprintf(OUT_ERROR, "bind failed\n");
        rprintf(OUT_INFO, "listening\n");
        rprintf(OUT_CLIENT_INFO, "not for the log\n");
        return 0;
    });
    std::string log = read_file(path);
    unlink(path.c_str());
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.out, "not for the log\n");
    EXPECT_NE(log.find("] bind failed\n"), std::string::npos);
    EXPECT_NE(log.find("] listening\n"), std::string::npos);
    EXPECT_EQ(log.find("not for the log"), std::string::npos);
}

TEST(LogFile, UnopenableFileIsReportedAndIgnored)
{
    child_result c = run_in_child([](int) {
        // The directory is missing, so opening fails even for root, which a permission check would
        // not stop.
        opts.logfile_name = (char *)"/nonexistent-dir/tovel.log";
        rprintf(OUT_INFO, "still shown\n");
        return 0;
    });
    EXPECT_EQ(c.out, "still shown\n");
    // The system's error text follows the colon and differs between platforms, so the checks match
    // the parts around it.
    EXPECT_NE(c.err.find("failed to open log-file /nonexistent-dir/tovel.log: "), std::string::npos)
        << c.err;
    EXPECT_NE(c.err.find("Ignoring \"log file\" setting.\n"), std::string::npos);
}

TEST(LogFile, SuccessfulExitLogsByteCounts)
{
    const std::string path = temp_path("exit");
    unlink(path.c_str());
    run_in_child([&](int) {
        opts.logfile_name = (char *)path.c_str();
        stats.bytes_written = 1234567;
        stats.bytes_read = 89;
        stats.total_size = 4096;
        log_exit(0, "main.cpp", 1);
        return 0;
    });
    std::string log = read_file(path);
    unlink(path.c_str());
    EXPECT_NE(log.find("] sent 1,234,567 bytes  received 89 bytes  total size 4,096\n"),
              std::string::npos)
        << log;
}
