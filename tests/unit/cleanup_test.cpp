/*
 * Drives the process exit path in forked children and checks what remains afterwards: the exit
 * status, the last line on stderr, in the log or on the peer stream, and the temporary or partial
 * file. Each child sets up its session and the cleanup state first, then calls exit_cleanup or
 * _exit_cleanup, which must not return. If it did, the body's -1 would show up as status 255. The
 * parent makes its checks after run_in_child has collected the child.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "base/exit.h"
#include "child_capture.h"
#include "flist/flist.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "options/options.h"
#include "process/cleanup.h"


namespace {

// Any stat failure counts as absent, and a symlink is followed, so one that points nowhere is
// absent too.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

TEST(ExitCodes, EachCodeHasItsText)
{
    struct row {
        int code;
        const char *text;
    } rows[] = {
        {RERR_OK, nullptr},
        {RERR_SYNTAX, "syntax or usage error"},
        {RERR_STREAMIO, "error in tovel protocol data stream"},
        {RERR_PARTIAL, "some files/attrs were not transferred (see previous errors)"},
        {RERR_VANISHED, "some files vanished before they could be transferred"},
        {RERR_DEL_LIMIT, "the --max-delete limit stopped deletions"},
        {RERR_CONTIMEOUT, "timeout waiting for daemon connection"},
        {RERR_CMD_NOTFOUND, "remote command not found"},
        {6, nullptr},
        {128, nullptr},
    };
    // Codes without a text, such as 6, must give null. The exit path then prints its own wording,
    // as the test with code 42 shows.
    for (const row &r : rows) {
        const char *got = rerr_name(r.code);
        if (r.text) {
            EXPECT_STREQ(got, r.text) << r.code;
        } else {
            EXPECT_EQ(got, nullptr) << r.code;
        }
    }
}

TEST(ExitPath, IoErrorFlagsDecideCodeAndFinalLine)
{
    // The child asks for code 0, so any other status comes from the recorded errors. When flags
    // are combined, a general error outranks vanished files, and those outrank the deletion limit.
    // A null line means that the text is not compared.
    struct row {
        int io_err, xfer_err;
        int want;
        const char *line;
    } rows[] = {
        {0, 0, 0, ""},
        {IOERR_GENERAL, 0, RERR_PARTIAL,
         "tovel error: some files/attrs were not transferred (see previous errors) (code 23) at "
         "main.cpp(7) [client=3.1.0]\n"},
        {0, 1, RERR_PARTIAL,
         "tovel error: some files/attrs were not transferred (see previous errors) (code 23) at "
         "main.cpp(7) [client=3.1.0]\n"},
        {IOERR_VANISHED, 0, RERR_VANISHED,
         "tovel warning: some files vanished before they could be transferred (code 24) at "
         "main.cpp(7) [client=3.1.0]\n"},
        {IOERR_DEL_LIMIT, 0, RERR_DEL_LIMIT,
         "tovel error: the --max-delete limit stopped deletions (code 25) at main.cpp(7) "
         "[client=3.1.0]\n"},
        {IOERR_VANISHED | IOERR_DEL_LIMIT, 0, RERR_VANISHED, nullptr},
        {IOERR_GENERAL | IOERR_VANISHED, 0, RERR_PARTIAL, nullptr},
    };
    for (const row &r : rows) {
        child_result c = run_in_child([&](int) {
            session.protocol_version = 30;
            io_error = r.io_err;
            got_xfer_error = r.xfer_err;
            _exit_cleanup(0, "main.cpp", 7);
            return -1;
        });
        SCOPED_TRACE(testing::Message() << "io_error " << r.io_err << " xfer " << r.xfer_err);
        EXPECT_EQ(c.status, r.want);
        if (r.line) {
            EXPECT_EQ(c.err, r.line);
        }
        EXPECT_EQ(c.out, "");
    }
}

TEST(ExitPath, ExitRequestedByPeerPrintsNoSecondLine)
{
    child_result c = run_in_child([](int) {
        // A negative line number marks an exit that the other side asked for. The status is still
        // passed on, but nothing is printed, as the peer has the explanation already.
        _exit_cleanup(RERR_PARTIAL, "io.cpp", -40);
        return -1;
    });
    EXPECT_EQ(c.status, RERR_PARTIAL);
    EXPECT_EQ(c.out + c.err, "");
}

TEST(ExitPath, ServerEndedByPeerOnlyLogsItsLine)
{
    const std::string path =
        std::string(::testing::TempDir()) + "tovel_peerexit_" + std::to_string(getpid());
    // Removes a leftover log of the same name, so the line searched for below can come from this
    // run alone.
    unlink(path.c_str());
    child_result c = run_in_child([&](int peer) {
        session.am_server = 1;
        session.protocol_version = 31;
        opts.logfile_name = (char *)path.c_str();
        io_start_multiplex_out(peer);
        _exit_cleanup(RERR_PARTIAL, "io.cpp", -40);
        return -1;
    });
    std::string log;
    // If the log could not be opened the string stays empty, and the search below fails and says
    // so. slurp closes the file.
    if (FILE *f = fopen(path.c_str(), "r"))
        log = slurp(f);
    unlink(path.c_str());
    EXPECT_EQ(c.status, RERR_PARTIAL);
    EXPECT_EQ(c.peer, "");
    EXPECT_EQ(c.out + c.err, "");
    // The negative line number is written as a positive 40. The search starts at the closing
    // bracket, so the varying text at the start of the log line does not matter.
    EXPECT_NE(log.find("] tovel error: some files/attrs were not transferred (see previous errors) "
                       "(code 23) at io.cpp(40) [server=3.1.0]\n"),
              std::string::npos)
        << log;
}

TEST(ExitPath, UnexplainedCodeIsNamedSo)
{
    child_result c = run_in_child([](int) {
        session.protocol_version = 30;
        _exit_cleanup(42, "x.cpp", 3);
        return -1;
    });
    EXPECT_EQ(c.status, 42);
    EXPECT_EQ(c.err, "tovel error: unexplained error (code 42) at x.cpp(3) [client=3.1.0]\n");
}

TEST(ExitPath, FatalExitRemovesTemporaryFile)
{
    // Keeping the data takes three things at once: literal data received, the partial option and a
    // destination name. Each row lacks at least one, so the temporary file must go and no
    // destination may appear. The next test has all three.
    struct row {
        int got_literal, partial;
        bool keep_name;
    } rows[] = {
        {0, 0, false},
        {1, 0, true},
        {0, 1, true}, // nothing received yet: nothing worth keeping
        {1, 1, false},
    };
    const std::string dir =
        std::string(::testing::TempDir()) + "tovel_cleanup_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const std::string tmp = dir + "/.file.XXXXXX", dest = dir + "/file";
    for (const row &r : rows) {
        // Opened before the fork, so the child inherits the same descriptor number and can hand it
        // to cleanup_set.
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "data", 4), 4);
        child_result c = run_in_child([&](int) {
            install_exit_hooks();
            session.protocol_version = 30;
            opts.keep_partial = r.partial;
            cleanup_set(tmp.c_str(), r.keep_name ? dest.c_str() : nullptr, nullptr, -1, fd);
            cleanup_got_literal = r.got_literal;
            exit_cleanup(RERR_FILEIO);
            return -1;
        });
        // The parent has its own copy of the descriptor, which stays open whatever the child does
        // with its own.
        close(fd);
        SCOPED_TRACE(testing::Message() << "literal " << r.got_literal << " partial " << r.partial
                                        << " keep-name " << r.keep_name);
        EXPECT_EQ(c.status, RERR_FILEIO);
        EXPECT_FALSE(exists(tmp));
        EXPECT_FALSE(exists(dest));
        // A file left behind by a failed row must not disturb the next one.
        unlink(tmp.c_str());
    }
    rmdir(dir.c_str());
}

TEST(ExitPath, InterruptWithPartialKeepsDataUnderDestinationWithTimeZero)
{
    const std::string dir =
        std::string(::testing::TempDir()) + "tovel_partial_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const std::string tmp = dir + "/.file.Ab12Cd", dest = dir + "/file";
    child_result c = run_in_child([&](int) {
        install_exit_hooks();
        session.protocol_version = 30;
        opts.keep_partial = 1;
        opts.preserve_times = 1;
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Setup failures return 90, 91 or 92, which tell the broken step apart from the expected
        // RERR_SIGNAL.
        if (fd < 0 || write(fd, "half of it", 10) != 10)
            return 90;
        struct stat st;
        if (fstat(fd, &st) < 0)
            return 91;
        file_struct *file = make_file(tmp.c_str(), nullptr, &st, 0, FILTER_NONE);
        if (!file)
            return 92;
        cleanup_set(tmp.c_str(), dest.c_str(), file, -1, fd);
        cleanup_got_literal = 1;
        exit_cleanup(RERR_SIGNAL);
        return -1;
    });
    // The result is collected and the directory emptied before the checks, because a failing
    // ASSERT_TRUE leaves the test at once and would skip any removal after it.
    struct stat st;
    bool kept = stat(dest.c_str(), &st) == 0;
    std::string data;
    if (FILE *f = fopen(dest.c_str(), "r"))
        data = slurp(f);
    unlink(dest.c_str());
    unlink(tmp.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(c.status, RERR_SIGNAL) << c.err;
    ASSERT_TRUE(kept) << c.err;
    EXPECT_EQ(data, "half of it");
    // The kept file gets time zero although preserve_times is on and the file entry carries the
    // temporary file's own time.
    EXPECT_EQ(st.st_mtime, 0);
    EXPECT_FALSE(exists(tmp));
}

TEST(ExitPath, FailureInsideCleanupResumesWithNextStage)
{
    // Writing the final error line fails (stderr is closed), which re-enters
    // the exit path; the first code must survive and the process must end.
    child_result c = run_in_child([](int) {
        session.protocol_version = 30;
        close(2);
        exit_cleanup(RERR_FILESELECT);
        return -1;
    });
    EXPECT_EQ(c.status, RERR_FILESELECT);
}

TEST(ExitPath, LargerChildStatusRaisesTheCode)
{
    // The child's status replaces the process's own code when it is larger: a timeout does, a
    // syntax error does not. Death by a signal counts as RERR_TERMINATED.
    struct row {
        int child_code, child_signal, own_code, want;
    } rows[] = {
        {RERR_TIMEOUT, 0, RERR_FILEIO, RERR_TIMEOUT},
        {RERR_SYNTAX, 0, RERR_FILEIO, RERR_FILEIO},
        {0, SIGKILL, RERR_FILEIO, RERR_TERMINATED},
    };
    for (const row &r : rows) {
        child_result c = run_in_child([&](int) {
            install_exit_hooks();
            session.protocol_version = 30;
            int p[2];
            if (pipe(p) < 0)
                return -1;
            pid_t kid = fork();
            if (kid == 0) {
                if (r.child_signal)
                    raise(r.child_signal);
                _exit(r.child_code);
            }
            // This process must give up its own write end, or the read below would wait for an end
            // of file that cannot come.
            close(p[1]);
            // The write end closes with the grandchild: it has ended.
            char ch;
            while (read(p[0], &ch, 1) > 0) {
            }
            // The pipe closes while the grandchild is still exiting, a moment before its status
            // can be collected. The pause gives it time to finish.
            usleep(20000);
            // Names the process whose status the exit path is to take into account.
            cleanup_child_pid = kid;
            exit_cleanup(r.own_code);
            return -1;
        });
        EXPECT_EQ(c.status, r.want) << "child " << r.child_code << " signal " << r.child_signal
                                    << " own " << r.own_code;
    }
}

TEST(ExitPath, FailingServerSendsErrorExitToClient)
{
    // A running server has no terminal of its own, so both the message and the code go to the
    // client as multiplexed frames, and stdout and stderr stay empty.
    child_result c = run_in_child([](int peer) {
        session.am_server = 1;
        session.am_starting_up = 0;
        session.am_sender = 1;
        session.protocol_version = 31;
        io_start_multiplex_out(peer);
        io_start_multiplex_in(peer);
        _exit_cleanup(RERR_FILESELECT, "flist.cpp", 12);
        return -1;
    });
    auto frames = split_frames(c.peer);
    // An assertion, because the frames are indexed right after it.
    ASSERT_EQ(frames.size(), 2u) << c.peer;
    EXPECT_EQ(frames[0].first, MSG_ERROR);
    EXPECT_EQ(frames[0].second,
              "tovel error: errors selecting input/output files, dirs (code 3) at flist.cpp(12) "
              "[sender=3.1.0]\n");
    // The payload is the exit code 3 as a 32-bit little-endian integer. The explicit length of 4
    // is needed because the string would otherwise end at its first zero byte. run_in_child stops
    // reading once this frame arrives and hangs up.
    EXPECT_EQ(frames[1], std::make_pair((int)MSG_ERROR_EXIT, std::string("\3\0\0\0", 4)));
    EXPECT_EQ(c.out + c.err, "");
}
