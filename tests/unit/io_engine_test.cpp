// The buffered, multiplexed engine: frames on the wire, message dispatch,
// forwarding, and the fatal paths. Every scenario runs in a child process so
// that the engine starts from its initial state.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exit.h"
#include "base/role.h"
#include "delta/sender.h"
#include "flist/flist.h"
#include "generator/genmsg.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "options/options.h"
#include "process/main.h"
#include "tests/unit/flist_test_util.h"
#include "tests/unit/io_test_util.h"

namespace {

// Runs `body` as an engine writer on one end of a socket pair and returns
// everything that reached the other end.
template <typename Body>
std::string engine_output(Body body, child_result *res = nullptr)
{
    sock_pair sp;
    int fd = sp.fd[0];
    child_result r = run_in_child([&] {
        make_nonblocking(fd);
        body(fd);
    });
    // The parent's copy of the engine's end has to go first, or slurp_socket would wait for an end
    // of stream that cannot come. The child has already exited by now, so its whole output must
    // have fitted into the socket's buffer: keep scenarios small.
    sp.close_end(0);
    std::string out = slurp_socket(sp.fd[1]);
    // An EXPECT, because googletest's ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(r.code, 0) << r.err;
    if (res)
        *res = r;
    return out;
}

} // namespace

TEST(MultiplexedOutput, FrameHoldsEverythingWrittenSinceTheLastFlush)
{
    // Both write_buf calls land in one five-byte frame. The integer is written before the warning
    // but leaves after it.
    std::string wire = engine_output([](int fd) {
        io_start_multiplex_out(fd);
        write_buf(fd, "abc", 3);
        write_buf(fd, "de", 2);
        io_flush(FULL_FLUSH);
        write_int(fd, 1000);
        send_msg(MSG_WARNING, "careful\n", 8, 0);
        io_flush(FULL_FLUSH);
        send_msg(MSG_DATA, "", 0, 0);
        io_flush(FULL_FLUSH);
    });
    // A queued message goes out before data that is not yet being flushed;
    // an empty data frame is a keepalive.
    EXPECT_EQ(to_hex(wire), to_hex(frame(0, "abcde") + frame(4, "careful\n") + frame(0, le32(1000)) + frame(0, "")));
    // The header is one little-endian word: 1000 is 0x3E8, which gives e8 03 00, and the top byte
    // is the kind plus 7, so kind 0 gives 07.
    EXPECT_EQ(to_hex(frame(0, std::string(1000, 'x')).substr(0, 4)), "e8 03 00 07");
}

TEST(MultiplexedOutput, SendMsgNeedsMultiplexedOutput)
{
    std::string wire = engine_output([](int fd) {
        io_start_buffering_out(fd);
        // With buffering alone there is no frame to carry a message, so send_msg returns 0 and the
        // x must not reach the wire. Once multiplexing is on, the same call returns 1.
        CHILD_CHECK(send_msg(MSG_INFO, "x", 1, 0) == 0);
        write_buf(fd, "plain", 5);
        io_flush(FULL_FLUSH);
        io_start_multiplex_out(fd);
        CHILD_CHECK(send_msg(MSG_INFO, "y", 1, 0) == 1);
        io_flush(FULL_FLUSH);
    });
    EXPECT_EQ(wire, "plain" + frame(MSG_INFO, "y"));
}

TEST(MultiplexedOutput, BandwidthLimitCapsEachWrite)
{
    child_result r;
    std::string wire = engine_output(
        [](int fd) {
            debug_levels[DEBUG_IO] = 2;
            opts.bwlimit = 1;
            // With this cap 1300 bytes need three writes: 512 + 512 + 276. Debug level 2 prints a
            // line for each, which is how the test sees the split; the joined bytes could not show
            // it.
            opts.bwlimit_writemax = 512;
            io_start_buffering_out(fd);
            std::string data(1300, 'b');
            write_buf(fd, data.data(), data.size());
            io_flush(FULL_FLUSH);
        },
        &r);
    EXPECT_EQ(wire, std::string(1300, 'b'));
    EXPECT_EQ(r.out, "[client] out sent=512\n[client] out sent=512\n[client] out sent=276\n");
}

namespace {

// Byte i of the test stream.
char stream_byte(size_t i)
{
    // The i / 251 term breaks the period. With i * 7 alone the bytes would repeat after 256, and
    // data displaced by that much would pass; here byte 0 is 0 and byte 256 is (1792 + 1) & 0xFF =
    // 1.
    return (char)((i * 7 + i / 251) & 0xFF);
}

// Writes `total` stream bytes in pseudo-random pieces of up to `max_piece`
// bytes, interleaved with flushes and messages.
[[noreturn]] void stream_writer(int fd, size_t total, size_t max_piece)
{
    alarm(60);
    make_nonblocking(fd);
    io_start_multiplex_out(fd);
    unsigned seed = 12345;
    std::vector<char> chunk(max_piece);
    size_t done = 0;
    while (done < total) {
        // Unsigned arithmetic wraps, and the fixed start value makes sizes and actions the same on
        // each run, so a failure can be repeated.
        seed = seed * 1103515245 + 12345;
        // Adding 1 keeps a piece from being empty; the largest is max_piece, which is also the
        // size of chunk.
        size_t n = 1 + (seed >> 8) % max_piece;
        if (n > total - done)
            n = total - done;
        for (size_t i = 0; i < n; i++)
            chunk[i] = stream_byte(done + i);
        write_buf(fd, chunk.data(), n);
        done += n;
        // Values 4 to 6 do nothing, so plain writes also follow each other directly. The reader
        // must end with io_error equal to 1 however often case 1 comes up: the reported values do
        // not add up.
        switch ((seed >> 4) % 7) {
        case 0:
            io_flush(NORMAL_FLUSH);
            break;
        case 1:
            send_msg_int(MSG_IO_ERROR, 1);
            break;
        case 2:
            send_msg(MSG_NOOP, "", 0, 0);
            send_msg(MSG_DATA, "", 0, 0);
            break;
        case 3:
            send_msg(MSG_NOOP, "", 0, 0);
            break;
        }
    }
    io_flush(FULL_FLUSH);
    // _exit skips the exit handlers and unflushed stdio buffers that fork copied from the test
    // process.
    _exit(0);
}

} // namespace

// A long stream of odd-sized writes, flushes and messages, read back in odd
// sizes, so that frames and messages wrap around both rings.
TEST(MultiplexedStream, LongStreamSurvivesRingWrapsBothWays)
{
    // The first case moves pieces of up to 70000 bytes through default socket buffers, the second
    // moves small ones through buffers requested at 4096 bytes. A sndbuf of 0 leaves the sizes
    // alone.
    struct {
        size_t total, max_piece;
        int sndbuf;
    } cases[] = {{3000000, 70000, 0}, {4000000, 3000, 4096}};
    for (const auto &c : cases) {
        sock_pair sp;
        int wfd = sp.fd[0], rfd = sp.fd[1];
        if (c.sndbuf) {
            setsockopt(wfd, SOL_SOCKET, SO_SNDBUF, &c.sndbuf, sizeof c.sndbuf);
            setsockopt(rfd, SOL_SOCKET, SO_RCVBUF, &c.sndbuf, sizeof c.sndbuf);
        }
        size_t total = c.total;
        // Writer and reader have to run at the same time, since the stream is millions of bytes
        // long and the writer stalls once the socket is full. Hence a plain fork here, with
        // run_in_child only for the reading side.
        pid_t writer = fork();
        if (writer == 0) {
            close(rfd);
            stream_writer(wfd, total, c.max_piece);
        }
        // Closed before the reader is forked. An inherited copy of the write end would keep the
        // reader from seeing the end of the stream if the writer died early.
        sp.close_end(0);
        child_result r = run_in_child(
            [&] {
                make_nonblocking(rfd);
                io_start_multiplex_in(rfd);
                unsigned seed = 999;
                std::vector<char> buf(40000);
                size_t done = 0;
                while (done < total) {
                    seed = seed * 1103515245 + 12345;
                    size_t n = 1 + (seed >> 8) % 40000;
                    if (n > total - done)
                        n = total - done;
                    read_buf(rfd, buf.data(), n);
                    for (size_t i = 0; i < n; i++) {
                        if (buf[i] != stream_byte(done + i)) {
                            // The offset travels in r.err and so ends up in the failure text of
                            // the parent's check.
                            fprintf(stderr, "byte %zu differs\n", done + i);
                            _exit(98);
                        }
                    }
                    done += n;
                }
                // Only the payload of data frames counts here, not the headers, keepalives and
                // messages that came in between.
                CHILD_CHECK(total_data_read == (int64)total);
                CHILD_CHECK(io_error == 1);
            },
            60);
        int status;
        // The parent still holds the reading end, so a writer whose reader gave up sees a full
        // socket and no error. The writer's own alarm then ends it, and with it this wait.
        waitpid(writer, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "writer status " << status;
        EXPECT_EQ(r.code, 0) << r.err;
    }
}

// A frame that ends 2 bytes before the ring's end: the next header cannot
// fit there, so the ring is shortened, the header goes to position 0, and
// the ring gets its full size back once it wraps. A one-page pipe drained a
// page at a time makes every write exactly 4096 bytes, so the positions are
// known.
TEST(MultiplexedOutput, HeaderAtTheRingEndShortensTheRing)
{
    // Frame 1 with its header ends at A_LEN + 4; frame 2's header and data
    // end 2 bytes before the ring's end.
    constexpr size_t B_LEN = 5526, A_LEN = IO_OUT_RING_SIZE - B_LEN - 10;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // F_SETPIPE_SZ returns the size really set, rounded up to whole pages, so this also checks
    // that a page is 4096 bytes.
    ASSERT_EQ(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
    std::string filler(4096, 'F');
    // The full pipe holds back the child's first write until the parent starts to read.
    ASSERT_EQ(write(p[1], filler.data(), filler.size()), 4096);
    int log = temp_fd();
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // Debug lines go to stdout, which is redirected to a file that the parent reads once the
        // child is done.
        dup2(log, 1);
        alarm(20);
        make_nonblocking(p[1]);
        io_start_multiplex_out(p[1]); // header reserved at 0
        std::string a(A_LEN, 'a'), b(B_LEN, 'b');
        write_buf(p[1], a.data(), a.size());
        io_flush(NORMAL_FLUSH); // closes frame 1 (ends at A_LEN + 4) and writes one page
        write_buf(p[1], b.data(), b.size()); // data now ends 2 bytes before the ring's end
        debug_levels[DEBUG_IO] = 4;
        // Until frame 2 is closed and under way; its successor's header is
        // then reserved and "tail" goes in behind it before frame 2 is out.
        while (stats.bytes_written <= (int64)A_LEN + 4)
            io_flush(NORMAL_FLUSH);
        // The loop stops at the first write that reaches past frame 1, at most 4096 bytes beyond
        // it. Frame 2 takes 4 + 5526 = 5530 bytes, so at least 1434 of them are still waiting and
        // the ring has not wrapped when "tail" goes in.
        CHILD_CHECK(stats.bytes_written < (int64)IO_OUT_RING_SIZE - 2);
        write_buf(p[1], "tail", 4);
        io_flush(FULL_FLUSH);
        debug_levels[DEBUG_IO] = 0;
        fflush(stdout);
        _exit(0);
    }
    // Without this the read loop below would never see the end of the pipe.
    close(p[1]);
    usleep(100000);
    std::string wire;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) {
        wire.append(buf, n);
        // The pause gives the child time to fill the page again, so that reads and writes keep
        // moving whole pages.
        usleep(2000);
    }
    close(p[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string want = filler + frame(0, std::string(A_LEN, 'a')) + frame(0, std::string(B_LEN, 'b')) + frame(0, "tail");
    EXPECT_EQ(wire.size(), want.size());
    // Compared as a bool, so that a mismatch does not print both streams in full.
    EXPECT_TRUE(wire == want);
    std::string text = slurp_fd(log);
    // The two log lines prove that the ring was really shortened and restored; the wire bytes
    // alone do not tell.
    EXPECT_NE(text.find("[client] reduced size of iobuf.out (-2)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[client] restored size of iobuf.out (+2)\n"), std::string::npos) << text;
    close(log);
}

TEST(MultiplexedInput, KeepalivesAndMessagesAreInvisibleToReaders)
{
    // The last data byte stands behind the warning, so the read of five bytes cannot finish before
    // all the messages have been handled.
    std::string input = frame(0, "ab") + frame(0, "") + frame(MSG_IO_ERROR, le32(2)) + frame(MSG_NOOP, "")
                        + frame(0, "cd") + frame(MSG_WARNING, "remote says hi\n") + frame(0, "e");
    child_result r = with_mplex_input(input, [](int fd) {
        char buf[6] = {};
        read_buf(fd, buf, 5);
        CHILD_CHECK(std::string(buf) == "abcde");
        CHILD_CHECK(io_error == 2);
        CHILD_CHECK(total_data_read == 5);
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "remote says hi\n");
}

TEST(MultiplexedInput, BadFramesEndTheRun)
{
    // Inputs with NUL bytes give their length, since a plain literal would stop at the first one.
    // The kind is the top byte minus 7, so 0x03 gives -4. In the cut-off cases the count in the
    // message is of raw bytes, header included: frame(0, "abc") has 7 bytes, of which 6 arrive.
    struct {
        const char *name;
        std::string input;
        int generator;
        int code;
        const char *message;
    } cases[] = {
        {"unknown code", frame(50, ""), 0, 12, "unexpected tag 50 [client]\n"},
        {"code below zero", std::string("\0\0\0\x03", 4), 0, 12, "unexpected tag -4 [client]\n"},
        {"text too long", frame(MSG_INFO, std::string(5120, 'x')), 0, 12, "multiplexing overflow 2:5120 [client]\n"},
        {"int message of 3 bytes", frame(MSG_IO_ERROR, "abc"), 0, 12, "invalid multi-message 22:3 [client]\n"},
        {"redo outside the generator", frame(MSG_REDO, le32(1)), 0, 12, "invalid multi-message 9:4 [client]\n"},
        {"stats of 4 bytes", frame(MSG_RECV_STATS, le32(1)), 1, 12, "invalid multi-message 10:4 [generator]\n"},
        {"log-only text outside the generator", frame(MSG_LOG_ONLY, "x"), 0, 12,
         "invalid multi-message 6:1 [client]\n"},
        {"timeout of zero", frame(MSG_TIMEOUT, le32(0)), 0, 12, "invalid multi-message 33:4 [client]\n"},
        // An exit code the process could not pass on faithfully (0, or one
        // that the system would cut to 8 bits) must not end the run as success.
        {"error exit with code 0", frame(MSG_ERROR_EXIT, le32(0)), 0, 12, "invalid multi-message 86:4 [client]\n"},
        {"error exit with code 256", frame(MSG_ERROR_EXIT, le32(256)), 0, 12, "invalid multi-message 86:4 [client]\n"},
        {"error exit with a negative code", frame(MSG_ERROR_EXIT, le32(-1)), 0, 12, "invalid multi-message 86:4 [client]\n"},
        {"end inside a frame", frame(0, "abc").substr(0, 6), 0, 12,
         "tovel: connection unexpectedly closed (6 bytes received so far) [client]\n"},
        {"end inside a header", std::string("\x05\0", 2), 0, 12,
         "tovel: connection unexpectedly closed (2 bytes received so far) [client]\n"},
        {"end inside a message", frame(MSG_ERROR, "truncated").substr(0, 8), 0, 12,
         "tovel: connection unexpectedly closed (8 bytes received so far) [client]\n"},
    };
    for (const auto &c : cases) {
        int gen = c.generator;
        child_result r = with_mplex_input(c.input, [gen](int fd) {
            session.am_starting_up = 0;
            session.am_server = 0;
            session.am_generator = gen;
            session.am_receiver = !gen;
            // The cases outside the generator stay in the start-up phase, and their expected
            // messages end in [client]. The generator case runs past it and is named [generator].
            if (!gen)
                session.am_starting_up = 1;
            char buf[16];
            // Asks for 16 bytes, more than any case delivers as data, so the read can end only
            // through the error.
            read_buf(fd, buf, sizeof buf);
        });
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(without_exit_line(r.err), c.message) << c.name;
    }
}

TEST(MultiplexedInput, ErrorExitFromPeerEndsWithItsCode)
{
    struct {
        int protocol;
        int sender;
        // What the engine must send back before it exits. At protocol 31 that is an empty
        // MSG_ERROR_EXIT frame, whether or not it is the sender.
        std::string ack;
    } cases[] = {
        {31, 0, frame(MSG_ERROR_EXIT, "")},
        {31, 1, frame(MSG_ERROR_EXIT, "")},
        {30, 0, ""},
    };
    for (const auto &c : cases) {
        sock_pair sp;
        sp.feed(frame(MSG_ERROR_EXIT, le32(23)), 1);
        int fd = sp.fd[0];
        int proto = c.protocol, sender = c.sender;
        std::string got;
        size_t want = c.ack.size();
        child_result r = run_with_peer(
            sp.fd[1],
            [&] {
                make_nonblocking(fd);
                session.protocol_version = proto;
                session.am_sender = sender;
                io_start_multiplex_in(fd);
                io_start_multiplex_out(fd);
                char buf[4];
                read_buf(fd, buf, 4);
            },
            [&](int peer) { got = read_exact_timeout(peer, want, 5000); });
        // This end was handed to run_with_peer; -1 takes it out of the pair.
        sp.fd[1] = -1;
        EXPECT_EQ(r.code, 23) << c.protocol;
        EXPECT_EQ(r.err, "") << c.protocol; // the peer has printed the error
        EXPECT_EQ(to_hex(got), to_hex(c.ack)) << c.protocol;
    }
}

TEST(MultiplexedInput, ReportsArePassedOnByTheMiddleProcess)
{
    struct {
        const char *name;
        int generator; // else a receiver
        std::string in, out;
    } cases[] = {
        {"receiver passes on I/O errors", 0, frame(MSG_IO_ERROR, le32(2)), frame(MSG_IO_ERROR, le32(2))},
        {"receiver passes on no-send", 0, frame(MSG_NO_SEND, le32(9)), frame(MSG_NO_SEND, le32(9))},
        {"generator passes on a directory deletion", 1, frame(MSG_DELETED, std::string("sub\0", 4)),
         frame(MSG_DELETED, std::string("sub\0", 4))},
        {"generator passes on an error exit", 1, frame(MSG_ERROR_EXIT, le32(23)), frame(MSG_ERROR_EXIT, le32(23))},
    };
    for (const auto &c : cases) {
        sock_pair in, out;
        // The extra data frame gives the child something to wait for. The report lies ahead of it,
        // so it has been handled by the time z is read.
        in.feed(c.in + frame(0, "z"), 1);
        in.close_end(1);
        int in_fd = in.fd[0], out_fd = out.fd[0];
        int gen = c.generator;
        child_result r = run_in_child([&] {
            session.am_starting_up = 0;
            session.am_generator = gen;
            session.am_receiver = !gen;
            make_nonblocking(in_fd);
            make_nonblocking(out_fd);
            io_start_multiplex_in(in_fd);
            io_start_multiplex_out(out_fd);
            char z;
            read_buf(in_fd, &z, 1);
            io_flush(FULL_FLUSH);
        });
        EXPECT_EQ(to_hex(out.drain(1)), to_hex(c.out)) << c.name;
        // The fourth byte of a frame is its kind plus 7, here 86 + 7 = 93 for an error exit. That
        // case never gets as far as z: the child passes the code on and exits with it, while the
        // others end normally.
        EXPECT_EQ(r.code, c.in[3] == MSG_ERROR_EXIT + 7 ? 23 : 0) << c.name << ": " << r.err;
    }
}

TEST(MultiplexedInput, FileListForwardingCopiesWhatIsReadUntilStopped)
{
    sock_pair in, out;
    in.feed(frame(0, "LIST") + frame(0, "DATA") + frame(0, "rest"), 1);
    in.close_end(1);
    int in_fd = in.fd[0], out_fd = out.fd[0];
    child_result r = run_in_child([&] {
        session.am_receiver = 1;
        make_nonblocking(in_fd);
        make_nonblocking(out_fd);
        io_start_multiplex_in(in_fd);
        io_start_multiplex_out(out_fd);
        char buf[8];
        // From here to stop_flist_forward, what read_buf delivers is also copied to the output,
        // after the number given here. The 8 bytes cover LIST and DATA; "rest" is read after the
        // stop and must not be copied.
        start_flist_forward(5);
        read_buf(in_fd, buf, 8);
        stop_flist_forward();
        read_buf(in_fd, buf, 4);
        io_flush(FULL_FLUSH);
    });
    EXPECT_EQ(r.code, 0) << r.err;
    // The frames are taken apart first, so the test does not depend on how the copies were split.
    EXPECT_EQ(to_hex(deframe(out.drain(1))), to_hex(le32(5) + "LISTDATA"));
}

TEST(MultiplexedInput, UnknownShortOptionOfAnOldPeerGetsAHint)
{
    const char *hint = "*** Try using \"--old-d\" if remote tovel is <= 2.6.3 ***\n";
    // The hint is expected when a cluster of short options has a d at its end or before an e, as
    // in -vde.Lsf. A cluster without d, a d before y, a long option or a different complaint gets
    // none.
    struct {
        const char *text;
        bool hint;
    } cases[] = {
        {"tovel: on remote machine: -vlogDtprd: unknown option\n", true},
        {"tovel: on remote machine: -vde.Lsf: unknown option\n", true},
        {"tovel: on remote machine: -vlogtpr: unknown option\n", false},
        {"tovel: on remote machine: --delete: unknown option\n", false},
        {"tovel: on remote machine: -vdy: unknown option\n", false},
        {"tovel: on remote machine: -vd: no such thing\n", false},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        child_result r = with_mplex_input(frame(MSG_XFER_ERROR, text) + frame(0, "z"), [](int fd) {
            opts.list_only = 1;
            char z;
            read_buf(fd, &z, 1);
        });
        EXPECT_EQ(r.code, 0) << c.text;
        // The hint comes before the peer's own text, which is printed in each case. The message
        // does not end the run, so the child can still read z and exit with 0.
        EXPECT_EQ(r.err, c.hint ? std::string(hint) + text : text) << c.text;
    }
}

TEST(MultiplexedInput, DaemonTimeoutIsAdoptedWhenShorter)
{
    struct {
        // An own value of 0 means no timeout, so the offer is taken. Otherwise the smaller one
        // wins: 60 against 20 gives 20, 10 against 20 stays 10.
        int own, offered, result;
    } cases[] = {{0, 20, 20}, {60, 20, 20}, {10, 20, 10}};
    for (const auto &c : cases) {
        int own = c.own, result = c.result;
        child_result r = with_mplex_input(frame(MSG_TIMEOUT, le32(c.offered)) + frame(0, "z"), [own, result](int fd) {
            info_levels[INFO_MISC] = 2;
            set_io_timeout(own);
            char z;
            read_buf(fd, &z, 1);
            CHILD_CHECK(opts.io_timeout == result);
            // Half the timeout, rounded up in integers: 20 gives 21 / 2 = 10, and 10 gives 11 / 2
            // = 5.
            CHILD_CHECK(allowed_lull == (result + 1) / 2);
        });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.own && c.own <= c.offered ? "" : "Setting --timeout=20 to match server\n");
    }
}

TEST(IoTimeout, SilentPeerEndsTheRun)
{
    // Plain output: nothing keeps the connection busy, so the timeout fires.
    sock_pair sp;
    int fd = sp.fd[0];
    time_t start = time(nullptr);
    child_result r = run_in_child([&] {
        make_nonblocking(fd);
        set_io_timeout(2);
        io_start_multiplex_in(fd);
        io_start_buffering_out(fd);
        // The parent keeps the other end open and sends nothing, so this read meets silence and
        // not an end of stream.
        read_int(fd);
    });
    time_t took = time(nullptr) - start;
    EXPECT_EQ(r.code, 30);
    EXPECT_EQ(without_exit_line(r.err), "[client] io timeout after 2 seconds -- exiting\n");
    // The clock starts at the first check, one select wait in.
    EXPECT_GE(took, 2);
    EXPECT_LE(took, 6);
}

TEST(IoTimeout, PeerThatStopsReadingEndsTheRun)
{
    // Multiplexed output to a peer that neither reads nor writes: once the
    // socket is full no write succeeds, keepalives included.
    sock_pair sp;
    int fd = sp.fd[0];
    child_result r = run_in_child([&] {
        make_nonblocking(fd);
        set_io_timeout(2);
        io_start_multiplex_out(fd);
        std::string chunk(30000, 'w');
        // The loop has no exit of its own; the engine has to end the process from inside
        // write_buf.
        for (;;)
            write_buf(fd, chunk.data(), chunk.size());
    });
    EXPECT_EQ(r.code, 30);
    EXPECT_EQ(without_exit_line(r.err), "[client] io timeout after 2 seconds -- exiting\n");
}

TEST(IoTimeout, KeepalivesGoOutAfterHalfTheTimeout)
{
    sock_pair sp;
    int fd = sp.fd[0];
    child_result r = run_in_child([&] {
        make_nonblocking(fd);
        set_io_timeout(2);
        CHILD_CHECK(allowed_lull == 1);
        io_start_multiplex_in(fd);
        io_start_multiplex_out(fd);
        // The keepalives stop the 2-second timeout from firing although the peer is silent, so the
        // alarm has to end the read. Three seconds leave room for two empty frames, 8 bytes.
        alarm(3);
        read_int(fd);
    });
    // run_in_child reports death by a signal as 128 plus the signal's number.
    EXPECT_EQ(r.code, 128 + SIGALRM);
    std::string wire = sp.drain(1);
    EXPECT_GE(wire.size(), 8u) << to_hex(wire);
    EXPECT_EQ(wire.substr(0, 8), frame(0, "") + frame(0, "")) << to_hex(wire);
}

TEST(IoTimeout, PendingSignalEndsTheRunAfterQueuedMessagesGoOut)
{
    sock_pair sp;
    int fd = sp.fd[0];
    std::string got;
    child_result r = run_with_peer(
        sp.fd[1],
        [&] {
            make_nonblocking(fd);
            io_start_multiplex_out(fd);
            send_msg(MSG_WARNING, "bye\n", 4, 0);
            // Set directly, in place of a signal handler. The engine notices it in the calls that
            // follow, sends the warning that is already queued and exits with 20.
            got_kill_signal = SIGTERM;
            write_buf(fd, "x", 1);
            io_flush(FULL_FLUSH);
        },
        [&](int peer) { got = read_exact_timeout(peer, 8, 5000); });
    sp.fd[1] = -1;
    EXPECT_EQ(r.code, 20) << r.err;
    EXPECT_EQ(to_hex(got), to_hex(frame(MSG_WARNING, "bye\n")));
}

namespace {

// Runs a files-from forwarding engine in a child: `file` is the list's
// contents, `setup` prepares the output side. The parent reads `first`
// bytes, then lets the child finish and returns everything it sent.
template <typename Setup>
std::string forwarded(const std::string &file, size_t first, Setup setup, int *status)
{
    sock_pair sp;
    int pfd[2];
    if (pipe(pfd) != 0)
        return "pipe failed";
    // Written before anyone reads, so the list has to fit into the pipe's buffer; the lists used
    // here are a few bytes long.
    if (write(pfd[1], file.data(), file.size()) != (ssize_t)file.size())
        return "pipe write failed";
    // Closed before the fork, so that no process holds a write end and the child meets the end of
    // the list after its last byte.
    close(pfd[1]);
    int fd = sp.fd[0];
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        make_nonblocking(fd);
        io_start_buffering_in(fd);
        setup(fd);
        start_filesfrom_forwarding(pfd[0]);
        char c;
        // Nothing calls the forwarding directly: the engine does it while it waits for this byte,
        // which the parent sends only after `first` bytes have arrived.
        read_buf(fd, &c, 1);
        // A message right after the list shows the state of the output: it is dropped on plain
        // buffered output and framed on multiplexed output.
        send_msg_int(MSG_IO_ERROR, 1);
        write_buf(fd, "q", 1);
        io_flush(FULL_FLUSH);
        _exit(0);
    }
    close(pfd[0]);
    sp.close_end(0);
    std::string got = read_exact(sp.fd[1], first);
    // A failure goes into the returned text, where it makes the caller's comparison fail.
    if (write(sp.fd[1], "z", 1) != 1)
        got += "<write failed>";
    got += slurp_socket(sp.fd[1]);
    waitpid(pid, status, 0);
    return got;
}

} // namespace

TEST(FilesFromForwarding, LineEndsAndBlankLinesYieldTheSameNames)
{
    // In `names` each name ends in a NUL, and one more NUL ends the list, so an empty file yields
    // just that one. The explicit length 7 counts a, NUL, b/c, NUL, NUL.
    struct {
        const char *name;
        std::string file;
        int from0;
        std::string names;
    } cases[] = {
        {"LF", "a\nb/c\n", 0, std::string("a\0b/c\0\0", 7)},
        {"CRLF with blank lines", "\r\na\r\n\r\n\r\nb/c\r\n", 0, std::string("a\0b/c\0\0", 7)},
        {"no final line end", "a\nb/c", 0, std::string("a\0b/c\0\0", 7)},
        {"NUL-separated", std::string("a\0\0b\nc\0", 7), 1, std::string("a\0b\nc\0\0", 7)},
        {"empty file", "", 0, std::string("\0", 1)},
    };
    for (const auto &c : cases) {
        int status = -1;
        int from0 = c.from0;
        std::string got = forwarded(c.file, c.names.size(), [from0](int fd) {
            opts.eol_nulls = from0;
            io_start_buffering_out(fd);
        }, &status);
        // The q arrives unframed and without the MSG_IO_ERROR sent before it, since this output is
        // not multiplexed.
        EXPECT_EQ(to_hex(got), to_hex(c.names + "q")) << c.name;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    }
}

TEST(FilesFromForwarding, OlderPeerGetsPlainNamesThenMultiplexingAgain)
{
    int status = -1;
    // The pending x is closed off as a frame first; then the names go out bare, with no header
    // around them.
    std::string head = frame(0, "x") + std::string("a\0b\0\0", 5);
    std::string got = forwarded("a\nb\n", head.size(), [](int fd) {
        session.protocol_version = 30;
        io_start_multiplex_out(fd);
        write_buf(fd, "x", 1);
    }, &status);
    EXPECT_EQ(to_hex(got), to_hex(head + frame(MSG_IO_ERROR, le32(1)) + frame(0, "q")));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A success note names a file the sender may remove: an index that names no
// file of its lists ends the run before any entry is looked at.
TEST(SenderBookkeeping, SuccessForAnIndexThatIsNoFileEndsTheRun)
{
    struct {
        int ndx;
        const char *err;
    } cases[] = {
        {0, "File-list index 0 is not a file (successful_send) [sender]\n"},
        {11, "File-list index 11 not in 0 - 10 (successful_send) [sender]\n"},
    };
    for (const auto &c : cases) {
        child_result r = with_mplex_input(frame(MSG_SUCCESS, le32(c.ndx)), [](int fd) {
            session.am_sender = 1;
            session.am_generator = 0;
            // Without a handler MSG_SUCCESS is refused as an invalid message, and the index would
            // not be looked at.
            install_sender_msg_handlers();
            session.am_starting_up = 0;
            opts.remove_source_files = 1;
            // With ten entries the reported range is 0 - 10: 11 is the first index past it, while
            // 0 lies inside it but names no file.
            install_test_flist(10);
            char buf[4];
            read_buf(fd, buf, sizeof buf);
        });
        EXPECT_EQ(r.code, 2) << c.ndx;
        EXPECT_EQ(without_exit_line(r.err), c.err) << c.ndx;
    }
}
