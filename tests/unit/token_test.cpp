// Token streams, plain and compressed: round trips against a basis, the
// exact bytes of the documented layouts, and refusal of bad streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <zlib.h>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/token.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "base/exit.h"
#include "base/role.h"
#include "tests/unit/delta_test_util.h"

namespace {

// One step of a file: `lit` literal bytes, then `token` (a block, -1 the
// end, -2 a flush).
struct step {
    int32 lit;
    int32 token;
};

struct basis_t {
    std::string data;
    int32 blength;
    int32 count() const { return (int32)((data.size() + blength - 1) / blength); }
    std::string block(int32 i) const { return data.substr((size_t)i * blength, (size_t)blength); }
};

// Sends the steps as the matcher would: the new file holds the literal
// bytes followed by each referenced block. Returns the new file's bytes.
std::string send_steps(int f, const basis_t &b, const std::vector<step> &steps, uint32 seed)
{
    std::string lit_src = random_bytes(1 << 20, seed);
    // Literal data that repeats itself compresses, and exercises history.
    for (size_t i = 4096; i < lit_src.size(); i += 8192)
        lit_src.replace(i, 2048, lit_src, i - 4096, 2048);
    std::string newd;
    size_t lit_pos = 0;
    for (auto &s : steps) {
        newd += lit_src.substr(lit_pos, (size_t)s.lit);
        lit_pos += (size_t)s.lit;
        if (s.token >= 0)
            newd += b.block(s.token);
    }
    temp_file nf(newd);
    map_struct *m = map_file(nf.fd, (OFF_T)newd.size(), 262144 * 2, b.blength);
    OFF_T off = 0;
    for (auto &s : steps) {
        int32 blen = s.token >= 0 ? (int32)b.block(s.token).size() : 0;
        send_token(f, s.token, m, off, s.lit, blen);
        off += s.lit + blen;
    }
    unmap_file(m);
    return newd;
}

// The receiver's side: rebuild the file from the stream and the basis.
std::string receive_file(int f, const basis_t &b)
{
    std::string out;
    for (;;) {
        char *data;
        int32 n = recv_token(f, &data);
        if (n == 0)
            break;
        if (n > 0) {
            out.append(data, (size_t)n);
            continue;
        }
        int32 i = -(n + 1);
        check_token_block(i, b.count());
        std::string blk = b.block(i);
        see_token(blk.data(), (int32)blk.size());
        out += blk;
    }
    return out;
}

std::string wire_of(const std::vector<step> &steps, int compress)
{
    opts.do_compression = compress;
    basis_t b{random_bytes(80000, 1), 1};   // one-byte blocks keep the history feed cheap
    temp_file w;
    std::string newd = send_steps(w.fd, b, steps, 2);
    return hex_bytes(w.contents());
}

} // namespace

TEST(TokenStream, RoundTripsPlainAndCompressed)
{
    const basis_t small{random_bytes(700 * 20 + 99, 31), 700};
    const basis_t big{random_bytes(131072 * 3, 32), 131072};
    struct {
        const char *name;
        const basis_t *basis;
        std::vector<step> steps;
    } rows[] = {
        {"empty file", &small, {{0, -1}}},
        {"literal only, longer than a piece", &small, {{100000, -1}}},
        {"literal of exactly one piece", &small, {{32768, -1}}},
        {"blocks, runs, jumps back and far", &small,
         {{0, 0}, {0, 1}, {500, 5}, {0, 6}, {0, 7}, {0, 2}, {10, 20}, {0, 3}, {777, -1}}},
        {"short last block", &small, {{3, 20}, {0, -1}}},
        {"flush of literal data between tokens", &small,
         {{40000, -2}, {40000, -2}, {1000, 3}, {0, 4}, {0, -2}, {5, -1}}},
        {"blocks longer than one history piece", &big, {{10, 0}, {0, 1}, {200000, 2}, {50, 0}, {0, -1}}},
    };
    for (int compress : {0, 1}) {
        for (int proto : {30, 31}) {
            for (auto &r : rows) {
                protocol_guard g(proto);
                opts.do_compression = compress;
                temp_file w;
                std::string sent = send_steps(w.fd, *r.basis, r.steps, 7);
                w.rewind();
                EXPECT_EQ(receive_file(w.fd, *r.basis), sent)
                    << r.name << (compress ? " compressed" : " plain") << " protocol " << proto;
                EXPECT_EQ(lseek(w.fd, 0, SEEK_CUR), (off_t)w.contents().size()) << r.name;
            }
        }
    }
}

// Literal data compressed against the data of a referenced block: the
// history both sides feed must agree. A block spans several history pieces;
// from protocol 31 they are consecutive, below it each starts again at the
// block's start, so different parts of the block end up in the window.
TEST(TokenStream, CompressedLiteralRefersToBlockHistory)
{
    struct {
        int proto;
        size_t copy_from;   // a stretch the deflate window still holds
    } rows[] = {{31, 110000}, {30, 40000}};
    for (auto &r : rows) {
        protocol_guard g(r.proto);
        opts.do_compression = 1;
        basis_t b{random_bytes(131072 * 2, 41), 131072};
        std::string newd = b.block(0) + b.data.substr(r.copy_from, 20000);
        temp_file nf(newd), w;
        map_struct *m = map_file(nf.fd, (OFF_T)newd.size(), 393216, b.blength);
        send_token(w.fd, 0, m, 0, 0, 131072);
        send_token(w.fd, -1, m, 131072, 20000, 0);
        unmap_file(m);
        EXPECT_LT(w.contents().size(), 2000u) << "protocol " << r.proto;
        w.rewind();
        EXPECT_EQ(receive_file(w.fd, b), newd) << "protocol " << r.proto;
    }
}

TEST(TokenStream, WireLayout)
{
    protocol_guard g(31);
    struct {
        const char *name;
        int compress;
        std::vector<step> steps;
        const char *hex;
    } rows[] = {
        {"empty file, plain", 0, {{0, -1}}, "00000000"},
        {"empty file, compressed", 1, {{0, -1}}, "00"},
        {"blocks, plain", 0, {{0, 0}, {0, 9}, {0, -1}}, "ffffffff" "f6ffffff" "00000000"},
        {"relative runs", 1, {{0, 0}, {0, 1}, {0, 5}, {0, 6}, {0, 7}, {0, -1}}, "c00100" "c40200" "00"},
        {"single relative block", 1, {{0, 3}, {0, -1}}, "83" "00"},
        {"far and backward tokens use the long form", 1, {{0, 2}, {0, 70}, {0, 1}, {0, -1}},
         "82" "2046000000" "2001000000" "00"},
    };
    for (auto &r : rows)
        EXPECT_EQ(wire_of(r.steps, r.compress), r.hex) << r.name;

    // Two pieces of literal data: 32768 and 1 byte, each with its length.
    std::string hex = wire_of({{32769, -1}}, 0);
    EXPECT_EQ(hex.substr(0, 8), "00800000");
    EXPECT_EQ(hex.substr(8 + 2 * 32768, 8), "01000000");
    EXPECT_EQ(hex.size(), (size_t)2 * (4 + 32768 + 4 + 1 + 4));

    // 70000 consecutive blocks: a run can hold 65536 blocks.
    std::vector<step> many;
    for (int32 i = 0; i < 70000; i++)
        many.push_back({0, i});
    many.push_back({0, -1});
    EXPECT_EQ(wire_of(many, 1), "c0ffff" "c16f11" "00");
}

namespace {

// The receiver's side over a byte span: tokens until the end of the file or
// the first failure, the result rebuilt against the basis in *out.
int decode_span(wire_reader *r, const basis_t &b, std::string *out)
{
    for (;;) {
        char *data;
        int32 n;
        if (int rc = get_token(r, &data, &n))
            return rc;
        if (n == 0)
            return WIRE_OK;
        if (n > 0) {
            out->append(data, (size_t)n);
            continue;
        }
        int32 i = -(n + 1);
        if (i >= b.count())
            return wire_fail(r, RERR_STREAMIO, "block %d past the basis\n", (int)i);
        std::string blk = b.block(i);
        see_token(blk.data(), (int32)blk.size());
        *out += blk;
    }
}

std::span<const uchar> span_of(const std::string &s)
{
    return std::span((const uchar *)s.data(), s.size());
}

} // namespace

// A stream recorded from the encoder decodes from its bytes alone, to its
// last byte; cut anywhere it runs short, and the next stream decodes afresh.
TEST(TokenStream, RecordedStreamDecodesFromBytes)
{
    const basis_t b{random_bytes(700 * 80 + 99, 51), 700};
    const std::vector<step> steps = {{300, 0}, {0, 1}, {0, 5}, {200, 70}, {0, 71}, {0, 2},
                                     {1200, -2}, {0, 80}, {40, -1}};
    for (int compress : {1, 0}) {
        protocol_guard g(31);
        opts.do_compression = compress;
        temp_file w;
        const std::string sent = send_steps(w.fd, b, steps, 9);
        const std::string wire = w.contents();
        const char *how = compress ? "compressed" : "plain";
        for (size_t cut = 0; cut < wire.size(); cut++) {
            wire_reader r;
            wire_init_bytes(&r, span_of(wire).first(cut), 31);
            std::string got;
            ASSERT_EQ(decode_span(&r, b, &got), WIRE_ERR_SHORT) << how << " cut at " << cut;
            ASSERT_EQ(r.exit_code, RERR_PROTOCOL);
        }
        wire_reader r;
        wire_init_bytes(&r, span_of(wire), 31);
        std::string got;
        ASSERT_EQ(decode_span(&r, b, &got), WIRE_OK) << how;
        EXPECT_EQ(got, sent) << how;
        EXPECT_EQ(wire_left(&r), 0u) << how;
    }
}

TEST(TokenStream, BadValuesRecordTheirMessage)
{
    const std::string who = std::string(" [") + who_am_i() + "]\n";
    struct {
        const char *name;
        int compress;
        std::string bytes;
        std::string message;
    } rows[] = {
        {"negative block number", 1, std::string("\x20\xFF\xFF\xFF\xFF", 5), "invalid block token -1" + who},
        {"block number at the top", 1, std::string("\x20\xFF\xFF\xFF\x7F", 5),
         "invalid block token 2147483647" + who},
        {"run of no blocks", 1, std::string("\x21\x00\x00\x00\x00\x00\x00", 7), "invalid block token 0" + who},
        {"run past the top", 1, std::string("\x21\xFE\xFF\xFF\x7F\x01\x00", 7),
         "invalid block token 2147483647" + who},
        {"relative run past the top", 1, std::string("\x20\xFE\xFF\xFF\x7F" "\xC0\x01\x00", 8),
         "invalid block token 2147483647" + who},
        {"garbage deflate data", 1, std::string("\x40\x04\xFF\xFF\xFF\xFF", 6),
         "inflate returned -3 (0 bytes)\n"},
    };
    for (auto &c : rows) {
        protocol_guard g(31);
        opts.do_compression = c.compress;
        basis_t b{random_bytes(700 * 3, 5), 700};
        wire_reader r;
        wire_init_bytes(&r, span_of(c.bytes), 31);
        char *data;
        int32 n;
        int rc;
        while ((rc = get_token(&r, &data, &n)) == WIRE_OK && n != 0) {
        }
        EXPECT_EQ(rc, WIRE_ERR_BAD) << c.name;
        EXPECT_EQ(r.msg, c.message) << c.name;
        EXPECT_EQ(r.exit_code, RERR_STREAMIO) << c.name;
    }
}

namespace {

void decode_bytes(const std::string &bytes, int32 count)
{
    opts.do_compression = 1;
    temp_file w(bytes);
    basis_t b{random_bytes((size_t)count * 700, 5), 700};
    receive_file(w.fd, b);
    _exit(0);
}

} // namespace

using TokenStreamDeathTest = ::testing::Test;

TEST(TokenStreamDeathTest, BadStreamsAreRefused)
{
    struct {
        const char *name;
        std::string bytes;
        const char *message;
    } rows[] = {
        {"block past the basis", std::string("\x20\x05\x00\x00\x00", 5), "invalid block token 5"},
        {"run past the basis", std::string("\xC0\x05\x00", 3), "invalid block token"},
        {"negative block number", std::string("\x20\xFF\xFF\xFF\xFF", 5), "invalid block token -1"},
        {"run of no blocks", std::string("\x21\x00\x00\x00\x00\x00\x00", 7), "invalid block token"},
        {"garbage deflate data", std::string("\x40\x04\xFF\xFF\xFF\xFF", 6), "inflate returned"},
    };
    for (auto &r : rows)
        EXPECT_EXIT(decode_bytes(r.bytes, 3), ::testing::ExitedWithCode(12), r.message) << r.name;

    // The plain stream refers to blocks by -(i + 1).
    auto plain = [] {
        opts.do_compression = 0;
        temp_file w;
        write_int(w.fd, -4);
        w.rewind();
        basis_t b{random_bytes(700 * 3, 5), 700};
        receive_file(w.fd, b);
        _exit(0);
    };
    EXPECT_EXIT(plain(), ::testing::ExitedWithCode(12), "invalid block token 3");
}

namespace {

struct level_case {
    const char *name;
    int level;
};

// The lists are built once per process, so each configuration runs in a
// child of its own; the child reports the first name that got the wrong level.
void check_levels(const char *skip, const char *module_list, std::vector<level_case> cases)
{
    opts.do_compression = 1;
    opts.def_compress_level = 6;
    opts.skip_compress = skip ? strdup(skip) : nullptr;
    module_dont_compress = module_list;
    for (auto &c : cases) {
        set_compression(c.name);
        if (current_compression_level() != c.level) {
            fprintf(stderr, "%s: level %d, wanted %d\n", c.name, current_compression_level(), c.level);
            _exit(1);
        }
    }
    _exit(0);
}

const char *const default_dont_compress =
    "*.gz *.zip *.z *.rpm *.deb *.iso *.bz2 *.t[gb]z *.7z *.mp[34] *.mov *.avi *.ogg *.jpg *.jpeg "
    "*.png *.lzo *.rzip *.lzma *.rar *.ace *.gpg *.xz *.txz *.lz *.tlz";

} // namespace

using CompressionLevelDeathTest = ::testing::Test;

TEST(CompressionLevelDeathTest, ChosenFromNameAndLists)
{
    auto ok = ::testing::ExitedWithCode(0);
    EXPECT_EXIT(check_levels(nullptr, default_dont_compress,
                             {{"foo.tar.gz", 0}, {".gz", 6}, {"X.GZ", 0}, {"dir.gz/notes.txt", 6},
                              {"a.tgz", 0}, {"a.tbz", 0}, {"a.tcz", 6}, {"s.mp3", 0}, {"s.mp5", 6},
                              {"a.g", 6}, {"a.gzz", 6}, {"noext", 6}}),
                ok, "");
    EXPECT_EXIT(check_levels("GZ/t[ab]r/[]x/[q", nullptr,
                             {{"a.gz", 0}, {"a.tar", 0}, {"a.tbr", 0}, {"a.tcr", 6}, {"a.x", 6},
                              {"a.[q", 0}, {"a.txt", 6}}),
                ok, "");
    EXPECT_EXIT(check_levels(nullptr, "core* *.Bak *.t?z",
                             {{"CORE.1", 0}, {"x/core", 0}, {"a.BAK", 0}, {"a.tgz", 0}, {"a.txt", 6}}),
                ok, "");
    EXPECT_EXIT(check_levels(nullptr, "*.gz *", {{"a.txt", 0}, {"a.gz", 0}}), ok, "");
    EXPECT_EXIT(check_levels(nullptr, nullptr, {{"a.gz", 6}}), ok, "");
}

namespace {

// A new file as the matcher would cut it: literal data taken from `from`
// (a stretch of the basis, so it can be compressed against the window when
// that stretch was matched recently) or fresh random bytes, then a run of
// blocks.
struct piece {
    int32 lit;        // literal bytes
    int32 lit_from;   // basis offset the literal copies, -1 for random bytes
    int32 first;      // first block of the run after it
    int32 count;      // blocks in the run (0: none)
};

std::vector<step> steps_of(const basis_t &b, const std::vector<piece> &pieces, std::string *lit)
{
    std::vector<step> steps;
    uint32 seed = 100;
    for (auto &p : pieces) {
        *lit += p.lit_from < 0 ? random_bytes((size_t)p.lit, seed++) : b.data.substr((size_t)p.lit_from, (size_t)p.lit);
        steps.push_back({p.lit, p.count ? p.first : -2});
        for (int32 i = 1; i < p.count; i++)
            steps.push_back({0, p.first + i});
    }
    steps.push_back({0, -1});
    return steps;
}

// Sends `steps` with the literal bytes taken in order from `lit`; returns
// the new file's bytes.
std::string send_with_literal(int f, const basis_t &b, const std::vector<step> &steps, const std::string &lit)
{
    std::string newd;
    size_t lit_pos = 0;
    for (auto &s : steps) {
        newd += lit.substr(lit_pos, (size_t)s.lit);
        lit_pos += (size_t)s.lit;
        if (s.token >= 0)
            newd += b.block(s.token);
    }
    temp_file nf(newd);
    map_struct *m = map_file(nf.fd, (OFF_T)newd.size(), 262144, b.blength);
    OFF_T off = 0;
    for (auto &s : steps) {
        int32 blen = s.token >= 0 ? (int32)b.block(s.token).size() : 0;
        send_token(f, s.token, m, off, s.lit, blen);
        off += s.lit + blen;
    }
    unmap_file(m);
    return newd;
}

// An independent receiver built on plain zlib alone: raw inflate with a
// 32 KiB window, deflated chunks inflated as they come, the held-back sync
// tail 00 00 FF FF put in before each token that follows deflated data, and
// every referenced block fed to the inflater as stored blocks of at most
// 65535 bytes (consecutive from protocol 31, each from the block's start
// below it). Returns false when zlib reports an error.
bool plain_zlib_decode(const std::string &wire, const basis_t &b, int proto, std::string *out)
{
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return false;
    std::vector<char> sink(1 << 16);
    auto feed = [&](const void *p, size_t n, int flush, bool keep) {
        z.next_in = (Bytef *)p;
        z.avail_in = (uInt)n;
        do {
            z.next_out = (Bytef *)sink.data();
            z.avail_out = (uInt)sink.size();
            int r = inflate(&z, flush);
            if (r != Z_OK && r != Z_BUF_ERROR)
                return false;
            if (keep)
                out->append(sink.data(), sink.size() - z.avail_out);
            if (r == Z_BUF_ERROR)
                break;
        } while (z.avail_in != 0 || z.avail_out == 0);
        return z.avail_in == 0;
    };
    auto see_block = [&](int32 i) {
        std::string blk = b.block(i);
        for (size_t j = 0; j < blk.size(); j += MAX_HISTORY_PIECE) {
            size_t n = std::min(blk.size() - j, (size_t)MAX_HISTORY_PIECE);
            const char *p = blk.data() + (proto >= 31 ? j : 0);
            const unsigned char hdr[5] = {0, (unsigned char)n, (unsigned char)(n >> 8), (unsigned char)~n,
                                          (unsigned char)(~n >> 8)};
            if (!feed(hdr, 5, Z_SYNC_FLUSH, false) || !feed(p, n, Z_SYNC_FLUSH, false))
                return false;
        }
        *out += blk;
        return true;
    };
    size_t at = 0;
    int32 last = 0;
    bool inflated = false;
    bool ok = true;
    auto byte = [&] {
        if (at < wire.size())
            return (unsigned char)wire[at++];
        ok = false;
        return (unsigned char)TOK_END;
    };
    auto int32_at = [&] {
        uint32 v = 0;
        for (int k = 0; k < 4; k++)
            v |= (uint32)byte() << (8 * k);
        return (int32)v;
    };
    while (ok) {
        int flag = byte();
        if ((flag & 0xC0) == TOK_DEFLATED) {
            size_t n = (size_t)(flag & 0x3F) << 8 | byte();
            if (n > wire.size() - at)
                return false;
            ok = feed(wire.data() + at, n, Z_NO_FLUSH, true);
            at += n;
            inflated = true;
            continue;
        }
        if (inflated) {
            static const char tail[4] = {0, 0, (char)0xFF, (char)0xFF};
            ok = feed(tail, 4, Z_SYNC_FLUSH, true);
            inflated = false;
        }
        if (flag == TOK_END)
            break;
        int32 t = flag & 0x80 ? last + (flag & 0x3F) : int32_at();
        int32 run = 0;
        if (flag & (flag & 0x80 ? 0x40 : 0x01)) {
            run = byte();
            run |= byte() << 8;
        }
        for (int32 k = 0; ok && k <= run; k++)
            ok = see_block(t + k);
        last = t + run;
    }
    inflateEnd(&z);
    return ok && at == wire.size();
}

} // namespace

// Long runs of matched blocks between literal pieces: the matched data goes
// into both sides' history without being compressed, so literal data after
// a run may refer only to what the receiver's window holds. Each stream
// decodes byte for byte, through the receiver and through plain zlib.
TEST(TokenStream, MatchedRunsBetweenLiteralsDecode)
{
    const basis_t small{random_bytes(1000 * 200 + 17, 61), 1000};
    const basis_t big{random_bytes(131072 * 3, 62), 131072};
    struct {
        const char *name;
        const basis_t *basis;
        std::vector<piece> pieces;
    } rows[] = {
        {"literal copies the run just matched", &small,
         {{3000, -1, 10, 20}, {8000, 22000, 40, 3}, {5000, 41000, 0, 0}}},
        {"run longer than the window, literal copies its start and its end", &small,
         {{500, -1, 0, 60}, {4000, 1000, 100, 50}, {6000, 145000, 150, 1}, {3000, 2000, 0, 0}}},
        {"short runs keep earlier literal data in the window", &small,
         {{9000, -1, 5, 2}, {9000, 60000, 7, 1}, {2000, 6000, 8, 2}, {9000, 60000, 199, 1}}},
        {"flushed literal data after a run", &small,
         {{100, -1, 30, 40}, {40000, 50000, 0, 0}, {40000, 30000, 80, 10}, {2000, 89000, 0, 0}}},
        {"runs of blocks that are not in order", &small,
         {{0, -1, 120, 30}, {0, -1, 10, 30}, {700, 130000, 60, 5}, {700, 35000, 0, 0}}},
        {"blocks longer than one history piece", &big,
         {{10, -1, 0, 2}, {30000, 240000, 2, 1}, {30000, 1000, 1, 1}, {20000, 65535 * 2 + 100, 0, 0}}},
    };
    for (int proto : {30, 31}) {
        for (int level : {0, 1, 6, 9}) {
            for (auto &r : rows) {
                protocol_guard g(proto);
                opts.do_compression = 1;
                opts.def_compress_level = level;
                std::string lit;
                std::vector<step> steps = steps_of(*r.basis, r.pieces, &lit);
                temp_file w;
                const std::string sent = send_with_literal(w.fd, *r.basis, steps, lit);
                const std::string where = std::string(r.name) + ", level " + std::to_string(level) +
                                          ", protocol " + std::to_string(proto);
                w.rewind();
                EXPECT_EQ(receive_file(w.fd, *r.basis), sent) << where;
                std::string got;
                EXPECT_TRUE(plain_zlib_decode(w.contents(), *r.basis, proto, &got)) << where;
                EXPECT_EQ(got, sent) << where;
            }
        }
    }
}
