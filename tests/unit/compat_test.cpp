// Protocol negotiation against a scripted peer: the bytes each side writes,
// the agreed version, the option adjustments and the refusals.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "filter/exclude.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "options/options.h"
#include "tests/unit/io_test_util.h"

namespace {

// The defaults describe a client that receives, recurses and speaks the current version, so a case
// names only what differs. Those cases use designated initializers, which must follow the order of
// declaration; moving a field here can break them.
struct side_setup {
    int server = 0;
    int sender = 0;
    int local = 0;
    int protocol = PROTOCOL_VERSION;
    const char *client_caps = nullptr; // the -e value a server received
    int recurse = 1;
    // Zero means no seed was asked for, and a server then takes one from its clock, so server
    // cases that compare exact bytes set it.
    int seed_opt = 0;
    int delete_mode = 0;
    int fuzzy = 0;
    int preserve_uid = 0, preserve_gid = 0, preserve_acls = 0;
    int read_batch = 0;
    int inc_recurse_supported = 1;
};

struct outcome {
    child_result r;
    std::string wrote; // what this side sent to its peer
};

// Runs setup_protocol in a child against `peer_bytes`; the child prints the
// negotiated state on stdout as "proto compat inc_recurse seed delete_before
// delete_during extra uid gid receiver_symlink_times".
outcome negotiate(const side_setup &s, const std::string &peer_bytes)
{
    sock_pair sp;
    // The peer's bytes are queued and its end closed before the child starts. A side that wants
    // more than the case provides therefore meets end of file instead of hanging.
    sp.feed(peer_bytes, 1);
    sp.close_end(1);
    int fd = sp.fd[0];
    outcome o;
    // Output goes to a pipe of its own, because the other end of the socket is already closed and
    // could not receive it. The pipe is emptied only after the child has run, so what is written
    // must fit in its buffer.
    int wpipe[2];
    if (pipe(wpipe) != 0)
        return o;
    o.r = run_in_child([&] {
        session.am_server = s.server;
        session.am_sender = s.sender;
        session.local_server = s.local;
        session.protocol_version = s.protocol;
        opts.shell_cmd = (char *)s.client_caps;
        opts.recurse = s.recurse;
        opts.checksum_seed_opt = s.seed_opt;
        opts.delete_mode = s.delete_mode;
        opts.fuzzy_basis = s.fuzzy;
        opts.preserve_uid = s.preserve_uid;
        opts.preserve_gid = s.preserve_gid;
        opts.preserve_acls = s.preserve_acls;
        opts.read_batch = s.read_batch;
        // Reading a batch is treated as a local run, whatever the case says in `local`.
        session.local_server = session.local_server || s.read_batch;
        inc_recurse_supported = s.inc_recurse_supported;
        setup_protocol(wpipe[1], fd);
        printf("%d %d %d %d %d %d %d %d %d %d\n", session.protocol_version, session.compat_flags, session.inc_recurse, session.checksum_seed,
               opts.delete_before, opts.delete_during, file_extra_cnt, uid_ndx, gid_ndx, session.receiver_symlink_times);
    });
    // The parent's copy of the write end has to go first, or reading the pipe to its end would
    // wait forever.
    close(wpipe[1]);
    o.wrote = slurp_socket(wpipe[0]);
    close(wpipe[0]);
    return o;
}

} // namespace

TEST(ProtocolNegotiation, AgreedVersionAndExchangedBytes)
{
    const std::string seed_7 = le32(7);
    // `peer` holds the version as four bytes, then one byte of compatibility flags from protocol
    // 30 on, then the seed, except that a server reads only the version and writes the flags and
    // seed itself. A zero flags byte is spelled std::string("\0", 1), as the plain literal would
    // append nothing. In `state`, "31 5 1 7 ..." is version 31, flags 5, incremental recursion on,
    // seed 7. A sender has two extra slots and a receiver one, so owner and group on a sender land
    // in slots 3 and 4. The client string "31.2i" brings a server down to 30.
    struct {
        const char *name;
        side_setup side;
        std::string peer;
        std::string wrote;
        const char *state;
    } cases[] = {
        {"two current peers", {}, le32(31) + "\x05" + seed_7, le32(31), "31 5 1 7 0 0 1 0 0 1\n"},
        {"client limited to 30", {.protocol = 30}, le32(31) + "\x04" + seed_7, le32(30), "30 4 0 7 0 0 1 0 0 1\n"},
        {"peer at 29, --delete means before", {.delete_mode = 1}, le32(29) + seed_7, le32(31),
         "29 0 0 7 1 0 1 0 0 1\n"},
        {"--delete at 30 means during", {.delete_mode = 1}, le32(30) + std::string("\0", 1) + seed_7, le32(31),
         "30 0 0 7 0 1 1 0 0 1\n"},
        {"sender slots for owner and group", {.sender = 1, .preserve_uid = 1, .preserve_gid = 1},
         le32(31) + std::string("\0", 1) + seed_7, le32(31), "31 0 0 7 0 0 4 3 4 0\n"},
        {"sending client, receiver sets symlink times", {.sender = 1}, le32(31) + "\x02" + seed_7, le32(31),
         "31 2 0 7 0 0 2 0 0 1\n"},
        {"sending server, client sets symlink times", {.server = 1, .sender = 1, .client_caps = ".Ls", .seed_opt = 9},
         le32(31), le32(31) + "\x06" + le32(9), "31 6 0 9 0 0 2 0 0 1\n"},
        {"sending server, client without symlink times", {.server = 1, .sender = 1, .client_caps = ".s", .seed_opt = 9},
         le32(31), le32(31) + "\x06" + le32(9), "31 6 0 9 0 0 2 0 0 0\n"},
        {"server with a seed option", {.server = 1, .client_caps = ".is", .seed_opt = 1}, le32(31), le32(31) + "\x07" + le32(1),
         "31 7 1 1 0 0 1 0 0 1\n"},
        {"server, client without incremental recursion", {.server = 1, .client_caps = ".s", .seed_opt = 9},
         le32(31), le32(31) + "\x06" + le32(9), "31 6 0 9 0 0 1 0 0 1\n"},
        {"server of a build without incremental lists", {.server = 1, .client_caps = ".is", .seed_opt = 9, .inc_recurse_supported = 0},
         le32(31), le32(31) + "\x06" + le32(9), "31 6 0 9 0 0 1 0 0 1\n"},
        {"server, client understands safe lists", {.server = 1, .client_caps = ".isf", .seed_opt = 9}, le32(30),
         le32(31) + "\x0f" + le32(9), "30 15 1 9 0 0 1 0 0 1\n"},
        {"reading a batch writes nothing", {.read_batch = 1}, le32(30) + std::string("\0", 1) + seed_7, "",
         "30 0 0 7 0 0 1 0 0 1\n"},
        {"server of a pre-release client", {.server = 1, .client_caps = "31.2i", .seed_opt = 9}, le32(31),
         le32(30) + "\x07" + le32(9), "30 7 1 9 0 0 1 0 0 1\n"},
    };
    for (const auto &c : cases) {
        outcome o = negotiate(c.side, c.peer);
        EXPECT_EQ(o.r.code, 0) << c.name << ": " << o.r.err;
        EXPECT_EQ(o.r.out, c.state) << c.name;
        // Hex keeps the NUL and control bytes readable when a comparison fails.
        EXPECT_EQ(to_hex(o.wrote), to_hex(c.wrote)) << c.name;
    }
}

TEST(ProtocolNegotiation, ServerSeedDefaultsToItsClock)
{
    // The clock is read on both sides of the run, so the seed must lie between the two values,
    // however long the child takes.
    time_t before = time(nullptr);
    outcome o = negotiate({.server = 1, .client_caps = ".is"}, le32(31));
    time_t after = time(nullptr);
    // Nine bytes are four of version, one of flags and four of seed.
    ASSERT_EQ(o.wrote.size(), 9u);
    int32_t seed = 0;
    // The seed starts at offset 5, lowest byte first. The cast to uint8_t keeps a byte of 0x80 or
    // more from being sign-extended over the higher bits.
    for (int i = 0; i < 4; i++)
        seed |= (int32_t)(uint8_t)o.wrote[5 + i] << (8 * i);
    EXPECT_GE(seed, before);
    EXPECT_LE(seed, after);
}

TEST(ProtocolNegotiation, RefusalsEndTheRun)
{
    // In the first case the letters "Welc" are taken as a version, 0x636c6557, far beyond any real
    // one. The case of --protocol 32 has a peer at 35 so that the lower of the two stays 32. A
    // live peer newer than this side is simply negotiated down, but a batch cannot adapt, so 31
    // against 30 is refused there. The hang-up delivers two of the four version bytes and is the
    // one case with exit code 12.
    struct {
        const char *name;
        side_setup side;
        std::string peer;
        int code;
        const char *err;
    } cases[] = {
        {"greeting line from a noisy shell", {}, "Welcome to the host\n", 2,
         "protocol version mismatch -- is your shell clean?\n(see the tovel man page for an explanation)\n"},
        {"peer below the oldest version", {}, le32(19), 2,
         "protocol version mismatch -- is your shell clean?\n(see the tovel man page for an explanation)\n"},
        {"--protocol too low here", {.protocol = 19}, le32(31), 2, "--protocol must be at least 20 on the Client.\n"},
        {"--protocol too high here", {.protocol = 32}, le32(35) + std::string("\0", 1) + le32(0), 2,
         "--protocol must be no more than 31 on the Client.\n"},
        {"batch from a newer program", {.protocol = 30, .read_batch = 1}, le32(31), 2,
         "The protocol version in the batch file is too new (31 > 30).\n"},
        {"fuzzy on protocol 28", {.fuzzy = 1}, le32(28), 2, "--fuzzy requires protocol 29 or higher (negotiated 28).\n"},
        {"acls on protocol 29", {.preserve_acls = 1}, le32(29), 2,
         "--acls requires protocol 30 or higher (negotiated 29).\n"},
        {"peer hangs up", {}, le32(31).substr(0, 2), 12,
         "tovel: connection unexpectedly closed (0 bytes received so far) [client]\n"},
    };
    for (const auto &c : cases) {
        outcome o = negotiate(c.side, c.peer);
        EXPECT_EQ(o.r.code, c.code) << c.name;
        EXPECT_EQ(without_exit_line(o.r.err), c.err) << c.name;
    }
}

TEST(ProtocolNegotiation, VeryOldPeerIsReported)
{
    // At 24 there is no flags byte, so the seed follows the version directly.
    outcome o = negotiate({}, le32(24) + le32(0));
    EXPECT_EQ(o.r.code, 0) << o.r.err;
    // The notice goes to stdout ahead of the state line, and the run carries on with code 0.
    EXPECT_EQ(o.r.out, "Server is very old version of tovel, upgrade recommended.\n24 0 0 0 0 0 1 0 0 1\n");
}

TEST(IncRecurseDecision, OptionsThatNeedTheWholeList)
{
    // The letter i in `caps` decides only for a remote server; a local one is allowed without it.
    // --delete-after rules out incremental recursion on the receiver, not on the sender.
    struct {
        const char *name;
        int server, local, sender, recurse, qsort, del_after;
        const char *caps;
        int allowed;
    } cases[] = {
        {"recursive client", 0, 0, 1, 1, 0, 0, nullptr, 1},
        {"no recursion", 0, 0, 1, 0, 0, 0, nullptr, 0},
        {"--use-qsort", 0, 0, 1, 1, 1, 0, nullptr, 0},
        {"receiver with --delete-after", 0, 0, 0, 1, 0, 1, nullptr, 0},
        {"sender with --delete-after", 0, 0, 1, 1, 0, 1, nullptr, 1},
        {"server, client said i", 1, 0, 1, 1, 0, 0, ".is", 1},
        {"server, client did not say i", 1, 0, 1, 1, 0, 0, ".s", 0},
        {"local server needs no i", 1, 1, 0, 1, 0, 0, nullptr, 1},
    };
    // This test sets the globals in the test process itself, with no child to contain them, which
    // is why they are put back at the end.
    inc_recurse_supported = 1;
    for (const auto &c : cases) {
        session.am_server = c.server;
        session.local_server = c.local;
        session.am_sender = c.sender;
        opts.recurse = c.recurse;
        opts.use_qsort = c.qsort;
        opts.delete_after = c.del_after;
        opts.shell_cmd = (char *)c.caps;
        // Set afresh for every row, because the call below may have cleared it for the row before.
        opts.allow_inc_recurse = 1;
        set_allow_inc_recurse();
        EXPECT_EQ(opts.allow_inc_recurse, c.allowed) << c.name;
        // With no capability string client_info must be empty, not left over from an earlier row.
        EXPECT_STREQ(client_info, c.caps ? c.caps : "") << c.name;
    }
    // The settings of the last row, which was allowed, are still in force, so the build switch
    // alone makes the difference.
    inc_recurse_supported = 0;
    opts.allow_inc_recurse = 1;
    set_allow_inc_recurse();
    EXPECT_EQ(opts.allow_inc_recurse, 0) << "a build without incremental lists";
    session.am_server = session.local_server = session.am_sender = opts.recurse = opts.use_qsort = opts.delete_after = 0;
    opts.shell_cmd = nullptr;
    opts.allow_inc_recurse = 1;
}

TEST(ProtocolNegotiation, RelativePartialDirBecomesAnExclude)
{
    // The rule is added for a relative directory on a client; a remote server and an absolute
    // directory get none. It is perishable from protocol 30 on, as the two "part" rows at 29 and
    // 30 show.
    struct {
        const char *name;
        int sender, protocol, server;
        const char *dir;
        const char *rule; // "pattern flags", or "" for none
    } cases[] = {
        {"receiving client", 0, 31, 0, ".~tmp~", ".~tmp~ dir-only perishable"},
        {"sending client at 29", 1, 29, 0, "part", "part dir-only"},
        {"sending client at 30", 1, 30, 0, "part", "part dir-only perishable"},
        {"absolute directory", 0, 31, 0, "/var/tmp/p", ""},
        {"remote server", 0, 31, 1, "part", ""},
    };
    for (const auto &c : cases) {
        side_setup side;
        side.sender = c.sender;
        side.server = c.server;
        side.client_caps = ".is";
        // A server reads only the version. A client also reads the flags byte, present from 30 on,
        // and a seed, here 0.
        std::string peer = le32(c.protocol) + (c.server ? "" : (c.protocol >= 30 ? std::string("\0", 1) : "") + le32(0));
        const char *dir = c.dir;
        sock_pair sp;
        sp.feed(peer, 1);
        sp.close_end(1);
        int fd = sp.fd[0];
        child_result r = run_in_child([&] {
            session.am_server = side.server;
            session.am_sender = side.sender;
            session.protocol_version = c.protocol;
            opts.shell_cmd = (char *)side.client_caps;
            opts.partial_dir = (char *)dir;
            install_filter_hooks();
            // The bytes sent are of no interest here, as AgreedVersionAndExchangedBytes compares
            // them.
            int devnull = open("/dev/null", O_WRONLY);
            setup_protocol(devnull, fd);
            // A pattern that contains the directory is printed as just the directory, so anything
            // added around the name does not matter to the comparison.
            for (filter_rule *rule = filter_list.head; rule; rule = rule->next)
                printf("%s%s%s\n", strstr(rule->pattern, dir) ? dir : rule->pattern, rule->rflags & RULE_DIR_ONLY ? " dir-only" : "",
                       rule->rflags & RULE_PERISHABLE ? " perishable" : "");
        });
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, *c.rule ? std::string(c.rule) + "\n" : "") << c.name;
    }
}
