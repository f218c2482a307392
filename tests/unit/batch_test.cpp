// The option flags at the head of a batch: which bits are written, and how a
// replay brings its options in line with them for each protocol range.
#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "io/compat.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "log/log.h"
#include "options/options.h"
#include "process/batch.h"
#include "tests/unit/child_capture.h"

namespace {

// Covers the option word of a batch in both directions: write_stream_flags packs the options into
// four bytes, and read_stream_flags or get_stream_flags takes them back for check_batch_flags to
// apply to opts. Options are set from a batch_opts value and printed by state for comparison. The
// protocol version must be set before check_batch_flags runs, because it decides which bits count.
// Most of the work runs in a child, since a mismatch in --iconv ends the process.
struct batch_opts {
    int recurse = 0, xfer_dirs = 0, checksum = 0, compress = 0, inplace = 0, append = 0;
    const char *iconv = nullptr;
};

void apply(const batch_opts &o)
{
    // Starting from a reset keeps options of an earlier test out of this one. Fields not named in
    // a batch_opts value are then off.
    reset_options_for_test();
    opts.recurse = o.recurse;
    opts.xfer_dirs = o.xfer_dirs;
    opts.always_checksum = o.checksum;
    opts.do_compression = o.compress;
    opts.inplace = o.inplace;
    opts.append_mode = o.append;
    opts.iconv_opt = (char *)o.iconv;
}

std::string state()
{
    char buf[128];
    snprintf(buf, sizeof buf, "r=%d d=%d c=%d z=%d inplace=%d append=%d", opts.recurse, opts.xfer_dirs, opts.always_checksum,
             opts.do_compression, opts.inplace, opts.append_mode);
    return buf;
}

// Replays `flags` recorded under `protocol` against the options `now`.
child_result replay(int protocol, int flags, const batch_opts &now)
{
    return run_in_child([&](int) {
        int p[2];
        if (pipe(p) < 0)
            return 99;
        // Bytes go out least-significant first: 0x1181 becomes 81 11 00 00. The cast to unsigned
        // keeps the shift free of sign extension.
        for (int i = 0; i < 4; i++) {
            // Status 99 marks a failure of the test's own plumbing, distinct from the 0 and 1 the
            // tests expect.
            char c = (char)((unsigned)flags >> (8 * i));
            if (write(p[1], &c, 1) != 1)
                return 99;
        }
        close(p[1]);
        apply(now);
        // Raised before the check so that the "Setting" and "Clearing" lines appear in the
        // captured output.
        info_levels[INFO_MISC] = 1;
        read_stream_flags(p[0]);
        session.protocol_version = protocol;
        check_batch_flags();
        printf("%s\n", state().c_str());
        return 0;
    });
}

} // namespace

TEST(BatchFlags, WrittenBitsFollowTheOptions)
{
    child_result r = run_in_child([](int) {
        int p[2];
        if (pipe(p) < 0)
            return 99;
        batch_opts o;
        o.recurse = o.xfer_dirs = o.compress = 1;
        o.append = 2;
        apply(o);
        opts.preserve_uid = opts.preserve_links = 1;
        write_stream_flags(p[1]);
        unsigned char b[4];
        if (read(p[0], b, 4) != 4)
            return 99;
        // The expected 0x418b is bits 0, 1, 3, 7, 8 and 14. Bit 14 is set because append is 2, the
        // value for --append-verify.
        printf("%#x\n", (unsigned)(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // recurse, owner, links, dirs, compress, append-verify
    EXPECT_EQ(r.out, "0x418b\n");
}

TEST(BatchFlags, ReplayTakesTheRecordedValuesTheProtocolKnows)
{
    struct row {
        const char *name;
        int protocol, flags;
        // Rows fill this by position, so reordering the fields of batch_opts would silently change
        // what they mean.
        batch_opts now;
        std::string out;
    };
    // In the first row 0x1181 | 0x40 sets bits 0, 6, 7, 8 and 12: recursion, checksum, dirs,
    // compression and inplace. Under protocol 28 the flags 0x1101 keep just bit 0, and under 29
    // the flags 0x1100 keep bit 8 but not bit 12. An explicit --dirs, value 2, survives protocol
    // 28 while the implied value 1 is cleared with recursion.
    const std::vector<row> rows = {
        {"all compared at 31", 31, 0x1181 | 0x40, {},
         "Setting the --recurse (-r) option to match the batchfile.\n"
         "Setting the --checksum (-c) option to match the batchfile.\n"
         "Setting the --dirs (-d) option to match the batchfile.\n"
         "Setting the --compress (-z) option to match the batchfile.\n"
         "Setting the --inplace option to match the batchfile.\n"
         "r=1 d=1 c=1 z=1 inplace=1 append=0\n"},
        {"cleared when not recorded", 31, 0, {1, 1, 1, 0, 0, 1, nullptr},
         "Clearing the --recurse (-r) option to match the batchfile.\n"
         "Clearing the --checksum (-c) option to match the batchfile.\n"
         "Clearing the --dirs (-d) option to match the batchfile.\n"
         "Clearing the --append option to match the batchfile.\n"
         "r=0 d=0 c=0 z=0 inplace=0 append=0\n"},
        {"append-verify recorded", 31, 1 << 14, {},
         "Setting the --append-verify option to match the batchfile.\nr=0 d=0 c=0 z=0 inplace=0 append=2\n"},
        // Below 29 only the first seven bits count, and recursion implies --dirs.
        {"protocol 28", 28, 0x1101, {},
         "Setting the --recurse (-r) option to match the batchfile.\nr=1 d=1 c=0 z=0 inplace=0 append=0\n"},
        {"protocol 28 without recursion", 28, 0, {1, 1},
         "Clearing the --recurse (-r) option to match the batchfile.\nr=0 d=0 c=0 z=0 inplace=0 append=0\n"},
        {"protocol 28 keeps explicit --dirs", 28, 0, {0, 2}, "r=0 d=2 c=0 z=0 inplace=0 append=0\n"},
        // Below 30 the compression bit counts, --inplace does not.
        {"protocol 29", 29, 0x1100, {},
         "Setting the --compress (-z) option to match the batchfile.\nr=0 d=0 c=0 z=1 inplace=0 append=0\n"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        child_result r = replay(c.protocol, c.flags, c.now);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(BatchFlags, IconvMismatchIsAnError)
{
    // Bit 9 records that --iconv was in use. Unlike the other options it is not adjusted to match:
    // a difference in either direction stops with status 1.
    child_result r = replay(31, 1 << 9, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Please specify the --iconv option to use this batch file.\n"), std::string::npos) << r.err;

    batch_opts with_iconv;
    with_iconv.iconv = "UTF-8";
    r = replay(31, 0, with_iconv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Do not specify the --iconv option to use this batch file.\n"), std::string::npos) << r.err;
}

// The flags decode from the batch's first four bytes, least-significant
// first; a batch cut inside them runs short and leaves the replay state.
TEST(BatchFlags, FlagsDecodeFromBytes)
{
    const uchar head[] = {0x81, 0x00, 0x00, 0x00}; // recurse, dirs
    wire_reader r;
    wire_init_bytes(&r, head, 31);
    ASSERT_EQ(get_stream_flags(&r), WIRE_OK);
    EXPECT_EQ(wire_left(&r), 0u);
    // Zero bytes make a partial store visible: had a short read been kept, the recurse and dirs
    // bits decoded above would be lost and the final state would show zeros.
    const uchar none[] = {0, 0, 0, 0};
    for (size_t cut = 0; cut < sizeof none; cut++) {
        wire_init_bytes(&r, std::span(none, cut), 31);
        EXPECT_EQ(get_stream_flags(&r), WIRE_ERR_SHORT) << "cut at " << cut;
    }
    apply({});
    session.protocol_version = 31;
    // Called in the test process itself, which works because --iconv is absent both from the flags
    // and from the options, so the check does not exit.
    check_batch_flags();
    EXPECT_EQ(state(), "r=1 d=1 c=0 z=0 inplace=0 append=0");
    // The options were changed in this process, not in a child, so they are put back for the tests
    // that follow.
    reset_options_for_test();
}
