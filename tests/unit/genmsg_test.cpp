// The generator's record of its receiver's reports: the redo and hard-link
// queues, the entry status that updates the list counts, the files in
// flight, and the message handlers the generator installs. Every scenario
// runs in a child process so that the engine starts from its initial state.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/role.h"
#include "flist/flist.h"
#include "generator/genmsg.h"
#include "io/io.h"
#include "options/options.h"
#include "tests/unit/flist_test_util.h"
#include "tests/unit/io_test_util.h"

TEST(GeneratorBookkeeping, ReceiverReportsAreQueuedAndCounted)
{
    std::string input = frame(MSG_REDO, le32(7)) + frame(MSG_REDO, le32(3)) + frame(0, le32(-1))
                        + frame(0, le32(-2)) + frame(MSG_RECV_STATS, std::string("\x10\x27\0\0\0\0\0\0", 8))
                        + frame(0, le32(-1)) + frame(0, le32(-7));
    child_result r = with_mplex_input(input, [](int) {
        session.am_generator = 1;
        install_generator_msg_handlers();
        session.am_starting_up = 0;
        install_test_flist(10);
        wait_for_receiver(); // redo 7
        wait_for_receiver(); // redo 3
        CHILD_CHECK(msgdone_cnt == 0);
        wait_for_receiver(); // done marker
        CHILD_CHECK(msgdone_cnt == 1);
        wait_for_receiver(); // end of the file lists
        CHILD_CHECK(flist_eof == 1);
        wait_for_receiver(); // statistics
        CHILD_CHECK(stats.bytes_read == 10000);
        wait_for_receiver();
        CHILD_CHECK(msgdone_cnt == 2);
        CHILD_CHECK(get_redo_num() == 7);
        CHILD_CHECK(get_redo_num() == 3);
        CHILD_CHECK(get_redo_num() == -1);
        wait_for_receiver(); // -7 is no valid report
    });
    EXPECT_EQ(r.code, 12) << r.err;
}

TEST(GeneratorBookkeeping, EntryStatusUpdatesListCountsAndQueues)
{
    sock_pair sp;
    int fd = sp.fd[0];
    child_result r = run_in_child([&] {
        session.am_generator = 1;
        install_generator_msg_handlers();
        session.am_starting_up = 0;
        session.inc_recurse = 1;
        opts.preserve_hard_links = 1;
        opts.remove_source_files = 1;
        make_nonblocking(fd);
        io_start_multiplex_out(fd);
        install_test_flist(10);
        for (int ndx : {1, 2, 3, 4})
            increment_active_files(ndx, 0, 0);
        got_flist_entry_status(FES_SUCCESS, 1); // plain file: told to the sender
        got_flist_entry_status(FES_SUCCESS, 2); // hard-linked: its group goes on
        got_flist_entry_status(FES_NO_SEND, 3); // hard-linked, not sent
        got_flist_entry_status(FES_REDO, 4);
        CHILD_CHECK(first_flist->in_progress == -4 + 2);
        CHILD_CHECK(first_flist->to_redo == 1);
        CHILD_CHECK(get_hlink_num() == 2);
        CHILD_CHECK(get_hlink_num() == -2);
        CHILD_CHECK(get_hlink_num() == 3);
        CHILD_CHECK(get_hlink_num() == -1);
        CHILD_CHECK(get_redo_num() == 4);
        io_flush(FULL_FLUSH);
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(to_hex(sp.drain(1)), to_hex(frame(MSG_SUCCESS, le32(1)) + frame(MSG_SUCCESS, le32(2))));
}

TEST(GeneratorBookkeeping, ReportForAnIndexThatIsNoFileEndsTheRun)
{
    struct {
        int ndx;
        const char *err;
    } cases[] = {
        {0, "File-list index 0 is not a file (got_flist_entry_status) [generator]\n"},
        {11, "File-list index 11 not in 0 - 10 (got_flist_entry_status) [generator]\n"},
    };
    for (const auto &c : cases) {
        child_result r = with_mplex_input(frame(MSG_REDO, le32(c.ndx)), [](int) {
            session.am_generator = 1;
            install_generator_msg_handlers();
        install_generator_msg_handlers();
            session.am_starting_up = 0;
            install_test_flist(10);
            wait_for_receiver();
        });
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(without_exit_line(r.err), c.err);
    }
}
