// The matcher end to end: signatures of a basis, the token stream for a new
// file, and a decoder that rebuilds the new file from basis and stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/role.h"
#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/match.h"
#include "delta/token.h"
#include "flist/flist.h"
#include "io/io.h"
#include "log/log.h"
#include "lib/workers.h"
#include "process/main.h"
#include "tests/unit/delta_test_util.h"

namespace {

struct delta_result {
    std::string rebuilt;
    std::vector<int32> blocks;   // block tokens in stream order
    int64 literal = 0, matched = 0;
    bool checksum_ok = false;
    std::string stream;          // the bytes the sender wrote
};

// Generator, sender and receiver of one file, through temporary files.
delta_result run_delta(const std::string &basis, const std::string &newd, OFF_T claimed_len = -1)
{
    temp_file bf(basis), sums, nf(newd), wire;
    EXPECT_EQ(generate_and_send_sums(bf.fd, (OFF_T)basis.size(), sums.fd, -1), 0);
    sums.rewind();
    sum_struct *s = receive_sums(sums.fd);

    OFF_T len = claimed_len >= 0 ? claimed_len : (OFF_T)newd.size();
    map_struct *m = len ? map_file(nf.fd, len, std::max(3 * s->blength, 262144), s->blength) : nullptr;
    int64 lit0 = stats.literal_bytes, mat0 = stats.matched_bytes;
    match_sums(wire.fd, s, m, len);
    unmap_file(m);

    delta_result r;
    r.literal = stats.literal_bytes - lit0;
    r.matched = stats.matched_bytes - mat0;
    r.stream = wire.contents();
    wire.rewind();
    sum_init(session.checksum_seed);
    for (;;) {
        char *data;
        int32 n = recv_token(wire.fd, &data);
        if (n == 0)
            break;
        if (n > 0) {
            r.rebuilt.append(data, (size_t)n);
            sum_update(data, n);
            continue;
        }
        int32 i = -(n + 1);
        check_token_block(i, s->count);
        r.blocks.push_back(i);
        std::string blk = basis.substr((size_t)i * s->blength, (size_t)s->blocks[i].len);
        see_token(blk.data(), (int32)blk.size());
        sum_update(blk.data(), (int32)blk.size());
        r.rebuilt += blk;
    }
    char want[SUM_LENGTH], got[SUM_LENGTH];
    sum_end(want);
    read_buf(wire.fd, got, (size_t)checksum_len);
    r.checksum_ok = memcmp(want, got, (size_t)checksum_len) == 0;
    EXPECT_EQ(lseek(wire.fd, 0, SEEK_CUR), (off_t)wire.contents().size()) << "bytes left in stream";
    free_sums(s);
    return r;
}

std::string edited(const std::string &b)
{
    std::string n = b;
    n.replace(100000, 100, random_bytes(100, 90));            // overwrite
    n.insert(300000, random_bytes(5000, 91));                 // insertion
    n.erase(500000, 3000);                                    // deletion
    std::string moved = n.substr(700000, 50000);              // moved region
    n.erase(700000, 50000);
    n.insert(200000, moved);
    return n;
}

} // namespace

TEST(DeltaMatch, EditedFileRebuildsExactlyWithMostDataMatched)
{
    const std::string basis = random_bytes(1000000, 80);
    const std::string newd = edited(basis);
    struct {
        int proto, compress;
        int32 seed;
    } rows[] = {{31, 0, 0}, {31, 1, 1234}, {30, 1, 0}, {29, 0, 5}, {27, 1, 0}, {26, 0, 0}};
    for (auto &row : rows) {
        protocol_guard g(row.proto);
        opts.do_compression = row.compress;
        session.checksum_seed = row.seed;
        delta_result r = run_delta(basis, newd);
        std::string where = "protocol " + std::to_string(row.proto) + (row.compress ? " compressed" : " plain");
        ASSERT_EQ(r.rebuilt.size(), newd.size()) << where;
        EXPECT_TRUE(r.rebuilt == newd) << where;
        EXPECT_TRUE(r.checksum_ok) << where;
        EXPECT_EQ(r.literal + r.matched, (int64)newd.size()) << where;
        // 5100 changed bytes; each of the five edit points may cost up to
        // two blocks (1000 bytes here) of literal data around it.
        EXPECT_LE(r.literal, 5100 + 5 * 2 * 1000) << where;
    }
}

TEST(DeltaMatch, IdenticalAndShiftedFiles)
{
    protocol_guard g(31);
    const std::string basis = random_bytes(70000, 81);   // 100 blocks of 700
    delta_result same = run_delta(basis, basis);
    EXPECT_EQ(same.literal, 0);
    ASSERT_EQ(same.blocks.size(), 100u);
    for (int32 i = 0; i < 100; i++)
        EXPECT_EQ(same.blocks[i], i);

    delta_result shifted = run_delta(basis, "inserted" + basis);
    EXPECT_TRUE(shifted.rebuilt == "inserted" + basis);
    EXPECT_EQ(shifted.literal, 8);
    EXPECT_EQ(shifted.blocks.size(), 100u);

    delta_result empty = run_delta(basis, "");
    EXPECT_EQ(empty.rebuilt, "");
    EXPECT_TRUE(empty.checksum_ok);

    // No basis blocks at all: the whole file goes as literal data.
    delta_result fresh = run_delta("", basis);
    EXPECT_TRUE(fresh.rebuilt == basis);
    EXPECT_EQ(fresh.literal, (int64)basis.size());
}

// Enough small blocks that the hash table and the checksum filter both
// outgrow their minimum sizes; the search must still find every block.
TEST(DeltaMatch, ManySmallBlocksAllFoundAfterAShift)
{
    protocol_guard g(31);
    opts.block_size = 64;
    const std::string basis = random_bytes(64 * 100000, 82);
    const std::string newd = "xyz" + basis;
    delta_result r = run_delta(basis, newd);
    EXPECT_TRUE(r.rebuilt == newd);
    EXPECT_TRUE(r.checksum_ok);
    EXPECT_EQ(r.literal, 3);
    EXPECT_EQ(r.blocks.size(), 100000u);
}

// Equal blocks: the highest index is found first, but the block after the
// previous match wins when it matches too, so the tokens form one run.
TEST(DeltaMatch, PrefersTheBlockAfterThePreviousMatch)
{
    protocol_guard g(31);
    std::string blk = random_bytes(700, 82);
    std::string basis;
    for (int i = 0; i < 10; i++)
        basis += blk;
    delta_result r = run_delta(basis, basis);
    std::vector<int32> want = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(r.blocks, want);
}

// In place, a block the receiver has already overwritten cannot be used,
// and a block of zeros found early is taken at its own offset, so that the
// receiver can seek over it instead of writing.
TEST(DeltaMatch, InPlaceUsesOnlyBlocksTheReceiverStillHas)
{
    protocol_guard g(31);
    const std::string a = random_bytes(700, 83), b = random_bytes(700, 84), c = random_bytes(700, 85);
    const std::string z(700, '\0');
    const std::string b_zero_tail = random_bytes(400, 86) + std::string(300, '\0');
    struct {
        const char *name;
        std::string basis, newd;
        std::vector<int32> blocks;
        int64 literal;
    } rows[] = {
        {"moved back block", a + b + c, b + a + c, {1, 2}, 700},
        {"zero blocks at their own offsets", a + z + z, b_zero_tail + z + z, {1, 2}, 700},
    };
    updating_basis_file = 1;
    for (auto &r : rows) {
        delta_result d = run_delta(r.basis, r.newd);
        EXPECT_TRUE(d.rebuilt == r.newd) << r.name;
        EXPECT_EQ(d.blocks, r.blocks) << r.name;
        EXPECT_EQ(d.literal, r.literal) << r.name;
    }
    updating_basis_file = 0;
}

// Bytes that could not be read go out as zeros, and the checksum is made
// wrong so that the receiver rejects the result.
TEST(DeltaMatch, ReadErrorFalsifiesTheChecksum)
{
    protocol_guard g(31);
    const std::string basis = random_bytes(20000, 86);
    delta_result r = run_delta(basis, basis.substr(0, 15000), 20000);
    EXPECT_EQ(r.rebuilt.size(), 20000u);
    EXPECT_FALSE(r.checksum_ok);
}

// Basis blocks scattered through random data with gaps of every length
// modulo 64 (none, short, and longer than the literal chunk), for block
// lengths that are and are not multiples of eight: every block is found
// wherever it lands, and the vector search, the portable two-stream search
// and the one-position search that debug counting selects agree token for
// token.
TEST(DeltaMatch, ScatteredBlocksFoundAtEveryAlignment)
{
    protocol_guard g(31);
    for (long blen : {64L, 997L, 4096L}) {
        opts.block_size = blen;
        const std::string basis = random_bytes((size_t)blen * 200, 87);
        std::string newd;
        std::vector<int32> order;
        int64 gaps = 0;
        for (int32 n = 0; n < 200; n++) {
            int32 i = (n * 73) % 200;
            size_t gap = n == 50 ? 100000 : (size_t)((n * 37) % 131);
            newd += random_bytes(gap, 1000 + (uint32_t)n);
            gaps += (int64)gap;
            newd.append(basis, (size_t)i * blen, (size_t)blen);
            order.push_back(i);
        }
        newd += random_bytes(77, 999);
        gaps += 77;

        std::string where = "block length " + std::to_string(blen);
        delta_result fast = run_delta(basis, newd);
        ASSERT_TRUE(fast.rebuilt == newd) << where;
        EXPECT_EQ(fast.literal, gaps) << where;
        EXPECT_EQ(fast.blocks, order) << where;

        vector_search = 0;
        delta_result portable = run_delta(basis, newd);
        vector_search = 1;
        EXPECT_EQ(portable.blocks, fast.blocks) << where;
        EXPECT_EQ(portable.literal, fast.literal) << where;

        debug_levels[DEBUG_DELTASUM] = 1;
        delta_result slow = run_delta(basis, newd);
        debug_levels[DEBUG_DELTASUM] = 0;
        EXPECT_EQ(slow.blocks, fast.blocks) << where;
        EXPECT_EQ(slow.literal, fast.literal) << where;
    }
}

// Large blocks in long runs have their strong sums computed ahead on worker
// threads, skipping blocks whose weak sum no block has: runs broken by
// overwrites, shifted by insertions, repeated and ended short at the end of
// the file give the stream the one-thread search gives, byte for byte.
TEST(DeltaMatch, SumsComputedAheadGiveTheSameStream)
{
    protocol_guard g(31);
    session.checksum_seed = 4321;
    for (long blen : {8192L, 20000L}) {
        opts.block_size = blen;
        const std::string basis = random_bytes((size_t)blen * 300 + 123, 92);
        std::string newd = basis;
        newd.replace((size_t)blen * 40 + 10, 4096, random_bytes(4096, 93));   // overwrite
        newd.insert((size_t)blen * 100 + 7, random_bytes(55, 94));           // shift
        newd.insert((size_t)blen * 150, basis.substr(0, (size_t)blen * 20));  // repeat
        newd.resize(newd.size() - (size_t)blen * 3 / 2);                     // cut short

        std::string where = "block length " + std::to_string(blen);
        set_parallel_width(1);
        delta_result one = run_delta(basis, newd);
        set_parallel_width(4);
        delta_result many = run_delta(basis, newd);
        set_parallel_width(0);
        ASSERT_TRUE(many.rebuilt == newd) << where;
        EXPECT_TRUE(many.checksum_ok) << where;
        EXPECT_LE(many.literal, 4096 + 55 + 4 * 2 * blen) << where;
        EXPECT_TRUE(many.stream == one.stream) << where;
    }
}
