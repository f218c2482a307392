// Permission bits of received items, and the checks on index requests.
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_capture.h"
#include "flist/flist.h"
#include "generator/tovel.h"
#include "io/compat.h"
#include "io/io.h"
#include "options/options.h"
#include "support/settings_guard.h"


namespace {

struct mode_case {
    const char *name;
    mode_t list_mode, existing_mode;
    int exists, executability;
    mode_t want;
};

// Where the result is worked out: 0666 limited by the default 0755 gives 0644, and 04755 loses its
// set-id bit to give 0755. With executability on, 0640 is readable by owner and group, so it gains
// 0110 and becomes 0750, while 0711 stays as it is because source and destination are both
// executable already.
const mode_case mode_cases[] = {
    // New items take the source bits within the default, without set-id bits.
    {"new_setuid_dropped", S_IFREG | 04755, 0, 0, 0, S_IFREG | 0755},
    {"new_limited_by_umask", S_IFREG | 0666, 0, 0, 0, S_IFREG | 0644},
    {"new_directory", S_IFDIR | 0777, 0, 0, 0, S_IFDIR | 0755},
    // Existing items keep their bits...
    {"existing_kept", S_IFREG | 0755, S_IFREG | 0600, 1, 0, S_IFREG | 0600},
    // ...and with --executability follow the source's execute state.
    {"exec_added_where_readable", S_IFREG | 0755, S_IFREG | 0640, 1, 1, S_IFREG | 0750},
    {"exec_removed", S_IFREG | 0644, S_IFREG | 0755, 1, 1, S_IFREG | 0644},
    {"exec_kept", S_IFREG | 0700, S_IFREG | 0711, 1, 1, S_IFREG | 0711},
    {"exec_not_for_directories", S_IFDIR | 0755, S_IFDIR | 0640, 1, 1, S_IFDIR | 0640},
};

class DestMode : public ::testing::TestWithParam<mode_case> {};

TEST_P(DestMode, GivesTheExpectedBits)
{
    const mode_case &c = GetParam();
    settings_guard settings;
    opts.preserve_executability = c.executability;
    // The 0755 is the default that limits new items; rows with exists set to 0 pass an existing
    // mode of 0, as there is nothing to keep.
    mode_t got = dest_mode(c.list_mode, c.existing_mode, 0755, c.exists);
    EXPECT_EQ(got, c.want) << std::oct << got;
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, DestMode, ::testing::ValuesIn(mode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Malformed requests from the peer end the run with a protocol error.
struct bad_request {
    const char *name;
    int32 ndx;
    const char *message;
    // The defaults let rows leave these out: a single trailing 1 turns on incremental lists, and
    // 1, 1 also marks the lists as ended.
    int inc_recurse = 0, lists_ended = 0;
};

// The same index can be refused for different reasons: -101 fails without incremental lists, and
// again with them once the lists have ended. Each text stops at the opening bracket, so whatever
// follows it is not compared.
const bad_request bad_requests[] = {
    {"control_index_between_lists", -50, "Invalid file index: -50 (-1 - -1) ["},
    {"directory_list_without_incremental_lists", -101, "Invalid file index: -101 (-1 - -1) ["},
    {"file_index_without_a_list", 0, "File-list index 0 not in 0 - -1 (read_ndx_and_attrs) ["},
    {"control_index_between_incremental_lists", -50, "Invalid file index: -50 (-1 - -1) [", 1},
    {"list_of_an_unknown_directory", -105, "Invalid dir index: -105 (-101 - -100) [", 1},
    {"second_end_of_the_lists", -2, "Invalid file index: -2 (-1 - -1) [", 1, 1},
    {"list_after_the_end", -101, "Invalid file index: -101 (-1 - -1) [", 1, 1},
};

class BadRequest : public ::testing::TestWithParam<bad_request> {};

TEST_P(BadRequest, EndsTheRunWithProtocolError)
{
    const bad_request &c = GetParam();
    // A refused request ends the process, so the call runs in a child, which also keeps the
    // changed session globals out of the other tests.
    child_result r = run_in_child([&](int) {
        int sv[2];
        // The few bytes of one request fit in the socket's buffer, so a single process can write
        // them all and then read them back. The 99 tells a failed setup from a refusal.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
            return 99;
        session.protocol_version = 31;
        session.inc_recurse = c.inc_recurse;
        flist_eof = c.lists_ended;
        write_ndx(sv[1], c.ndx);
        write_shortint(sv[1], IF_TRANSFER);
        int iflags, xlen;
        uchar type;
        char xname[PATHBUF_LEN];
        read_ndx_and_attrs(sv[0], -1, &iflags, &type, xname, &xlen);
        return 0;
    });
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(All, BadRequest, ::testing::ValuesIn(bad_requests),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A fuzzy basis name is a plain base name; a path from the peer would open
// another file of this host as the basis and let its blocks be copied.
struct xname_case {
    const char *name;
    const char *xname;
    bool refused;
};

// The two dots need their own row because they contain no slash, unlike the other refused names.
const xname_case xname_cases[] = {
    {"plain_name", "old-copy.txt", false},
    {"parent_path", "../../etc/passwd", true},
    {"absolute_path", "/etc/passwd", true},
    {"subdirectory_path", "sub/file", true},
    {"dot_dot", "..", true},
};

class FuzzyBasisName : public ::testing::TestWithParam<xname_case> {};

TEST_P(FuzzyBasisName, OnlyPlainNamesAreAccepted)
{
    const xname_case &c = GetParam();
    child_result r = run_in_child([&](int) {
        struct {
            // The two extra bytes hold the one-letter base name and its terminator, which the zero
            // initialisation supplies.
            alignas(file_struct) char bytes[sizeof(file_struct) + 2];
        } storage = {};
        file_struct *files[1];
        file_list fl = {};
        auto *f = (file_struct *)storage.bytes;
        f->mode = S_IFREG | 0644;
        f->basename[0] = 'f';
        files[0] = f;
        fl.files = fl.sorted = files;
        fl.used = 1;
        // The only list is its own predecessor, and it is both first and current, so index 0 finds
        // the entry above.
        fl.prev = &fl;
        first_flist = cur_flist = &fl;

        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
            return 99;
        session.protocol_version = 31;
        write_ndx(sv[1], 0);
        // The flags announce the fields that follow, so the basis type byte and then the name must
        // be written in this order.
        write_shortint(sv[1], IF_TRANSFER | IF_BASIS_TYPE | IF_XNAME);
        write_byte(sv[1], BASIS_FUZZY);
        write_vstring(sv[1], c.xname, (int)strlen(c.xname));
        int iflags, xlen;
        uchar type;
        char xname[PATHBUF_LEN];
        // 98 means the request was accepted but came back with another index or name.
        return read_ndx_and_attrs(sv[0], -1, &iflags, &type, xname, &xlen) == 0
                       && strcmp(xname, c.xname) == 0
                   ? 0
                   : 98;
    });
    if (c.refused) {
        EXPECT_EQ(r.status, 2) << r.err;
        // Status 2 would fit other protocol errors too, so the message shows that the name was the
        // cause.
        EXPECT_NE(r.err.find("received an unsafe basis name: "), std::string::npos) << r.err;
    } else
        EXPECT_EQ(r.status, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(All, FuzzyBasisName, ::testing::ValuesIn(xname_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// An older peer may send any number of keep-alives (the list's count with
// IF_NEW alone) before the next request; they cost no stack.
TEST(OldPeerKeepalive, ManyInARowAreSkipped)
{
    child_result r = run_in_child([&](int) {
        struct {
            alignas(file_struct) char bytes[sizeof(file_struct) + 2];
        } storage = {};
        file_struct *files[1];
        file_list fl = {};
        auto *f = (file_struct *)storage.bytes;
        f->mode = S_IFREG | 0644;
        f->basename[0] = 'f';
        files[0] = f;
        fl.files = fl.sorted = files;
        fl.used = 1;
        fl.prev = &fl;
        first_flist = cur_flist = &fl;
        // At this version the index travels as a plain 4-byte integer, which lets the writer below
        // build its messages by hand.
        session.protocol_version = 29;

        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
            return 99;
        // At 6 bytes each this is 1,800,000 bytes. A reader that recursed once per keep-alive
        // would have under 28 bytes per call on an 8 MiB stack.
        constexpr int KEEPALIVES = 300000;
        // The stream is too long to count on the socket buffering it, so a second process writes
        // while this one reads.
        pid_t writer = fork();
        if (writer == 0) {
            close(sv[0]);
            // Index 1 as a 4-byte int, then the 2-byte flags.
            const char keepalive[6] = {1, 0, 0, 0, (char)(IF_NEW & 0xFF), (char)(IF_NEW >> 8)};
            std::string wire;
            for (int i = 0; i < KEEPALIVES; i++)
                wire.append(keepalive, sizeof keepalive);
            const char request[6] = {0, 0, 0, 0, (char)(IF_TRANSFER & 0xFF), (char)(IF_TRANSFER >> 8)};
            wire.append(request, sizeof request);
            safe_write(sv[1], wire.data(), wire.size());
            _exit(0);
        }
        // With this copy closed, a writer that stops early gives the reader an end of file instead
        // of an endless wait.
        close(sv[1]);
        int iflags, xlen;
        uchar type;
        char xname[PATHBUF_LEN];
        int32 ndx = read_ndx_and_attrs(sv[0], -1, &iflags, &type, xname, &xlen);
        // A keep-alive handed back by mistake would show index 1 and IF_NEW, so both values are
        // checked.
        return ndx == 0 && iflags == IF_TRANSFER ? 0 : 98;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
