// Throughput of the delta engine's hot paths: the digests, the weak
// checksum, the rolling search, matching a file against its own
// signatures, compressed tokens against plain zlib at the same level, and
// decoding a token stream.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/match.h"
#include "delta/token.h"
#include "io/compat.h"
#include "io/io.h"
#include "lib/md5.h"
#include "lib/mdfour.h"
#include "options/options.h"

namespace {

constexpr size_t BIG = 256u << 20;

std::string random_bytes(size_t n, uint64_t seed)
{
    std::string s(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&s[i], &x, 8);
    }
    return s;
}

// Words from a small vocabulary: compresses about as well as source text.
std::string text_like(size_t n)
{
    static const char *words[] = {"the ", "delta ", "block ", "checksum ", "file ", "of ", "and ",
                                  "sender\n", "receiver ", "window ", "match ", "stream ", "data ",
                                  "0x1f ", "int32 ", "return;\n", "{\n", "}\n"};
    std::string s;
    s.reserve(n + 16);
    uint64_t x = 88172645463325252ull;
    while (s.size() < n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s += words[x % (sizeof words / sizeof *words)];
    }
    s.resize(n);
    return s;
}

// An in-memory file, so that the benchmarks measure the code, not a disk.
struct mem_file {
    int fd;
    OFF_T len;
    explicit mem_file(const std::string &data) : len((OFF_T)data.size())
    {
        fd = memfd_create("tovel-bench", 0);
        for (size_t done = 0; done < data.size();) {
            ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n <= 0)
                abort();
            done += (size_t)n;
        }
    }
    ~mem_file() { close(fd); }
};

const std::string &big_random()
{
    static const std::string d = random_bytes(BIG, 1);
    return d;
}

void BM_md5(benchmark::State &state)
{
    const std::string &d = big_random();
    size_t n = (size_t)state.range(0);
    uint8_t out[16];
    size_t pos = 0;
    for (auto _ : state) {
        if (pos + n > d.size())
            pos = 0;
        get_md5(out, (const uint8_t *)d.data() + pos, n);
        pos += n;
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}
BENCHMARK(BM_md5)->Arg(8192)->Arg(16384)->Arg(BIG);

void BM_mdfour(benchmark::State &state)
{
    const std::string &d = big_random();
    size_t n = (size_t)state.range(0);
    uint8_t out[16];
    for (auto _ : state) {
        mdfour(out, (const uint8_t *)d.data(), n);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}
BENCHMARK(BM_mdfour)->Arg(8192);

void BM_checksum1_700(benchmark::State &state)
{
    const std::string d = random_bytes(700 * 1500, 2);
    uint32 acc = 0;
    for (auto _ : state) {
        for (size_t off = 0; off + 700 <= d.size(); off += 700)
            acc += get_checksum1(d.data() + off, 700);
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 1500 * 700);
}
BENCHMARK(BM_checksum1_700);

// The bare one-byte roll of the weak checksum over the whole file, with
// no lookup at all: the floor under any search that tries every position
// one after another on this machine.
void BM_weak_roll_floor(benchmark::State &state)
{
    const std::string &d = big_random();
    const int32 k = 16384;
    const char *p = d.data();
    const size_t n = d.size() - (size_t)k;
    for (auto _ : state) {
        uint32 sum = get_checksum1(p, k);
        uint32 s1 = sum & 0xFFFF, s2 = sum >> 16, hits = 0;
        for (size_t i = 0; i < n; i++) {
            // A test per position keeps the loop from being collapsed.
            hits += ((s1 & 0xFFFF) | (s2 << 16)) == 0x5A5A5A5A;
            uint32 x = (uint32)(int32)(signed char)p[i];
            s1 += (uint32)(int32)(signed char)p[i + k] - x;
            s2 += s1 - (uint32)k * x;
        }
        benchmark::DoNotOptimize(hits);
        benchmark::DoNotOptimize(s2);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}
BENCHMARK(BM_weak_roll_floor)->Unit(benchmark::kMillisecond)->UseRealTime();

// Signatures of `basis` as the sender holds them.
sum_struct *signatures_of(const std::string &basis)
{
    mem_file bf(basis);
    mem_file wire("");
    generate_and_send_sums(bf.fd, bf.len, wire.fd, -1);
    lseek(wire.fd, 0, SEEK_SET);
    return receive_sums(wire.fd);
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

map_struct *map_like_sender(const mem_file &nf, int32 blength)
{
    lseek(nf.fd, 0, SEEK_SET);
    return map_file(nf.fd, nf.len, std::max(3 * blength, 262144), blength);
}

// What any sender pays for a file sent entirely as literal data: reading it
// through the map, the literal tokens cut at the chunk size, and the
// whole-file digest of the bytes. The search itself is the rest.
void send_all_literal(int f, map_struct *m, OFF_T len)
{
    char file_sum[MAX_DIGEST_LEN];
    sum_init(session.checksum_seed);
    OFF_T off = 0;
    for (; off + CHUNK_SIZE < len; off += CHUNK_SIZE) {
        send_token(f, -2, m, off, CHUNK_SIZE, 0);
        sum_update(map_ptr(m, off, CHUNK_SIZE), CHUNK_SIZE);
    }
    int32 n = (int32)(len - off);
    send_token(f, -1, m, off, n, 0);
    sum_update(map_ptr(m, off, n), n);
    sum_end(file_sum);
    benchmark::DoNotOptimize(file_sum);
}

struct match_times {
    double match;     // seconds per match_sums call
    double reference; // seconds per reference call
};

// Times match_sums and, untimed by the framework, `reference` on the same
// data in every iteration, so that the counters compare figures taken
// under the same load.
template <typename Ref>
match_times run_match(benchmark::State &state, const std::string &basis,
                      const std::string &newd, Ref reference)
{
    session.protocol_version = 31;
    sum_struct *s = signatures_of(basis);
    mem_file nf(newd);
    int devnull = open("/dev/null", O_WRONLY);
    match_times t = {0, 0};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        map_struct *m = map_like_sender(nf, s->blength);
        match_sums(devnull, s, m, nf.len);
        unmap_file(m);
        t.match += seconds_since(t0);

        state.PauseTiming();
        t0 = std::chrono::steady_clock::now();
        reference(devnull, nf, s->blength);
        t.reference += seconds_since(t0);
        state.ResumeTiming();
    }
    close(devnull);
    state.SetBytesProcessed((int64_t)state.iterations() * nf.len);
    free_sums(s);
    double n = state.iterations() > 0 ? (double)state.iterations() : 1;
    t.match /= n;
    t.reference /= n;
    return t;
}

// Nothing matches: every position is a filter probe and a roll, and the
// whole file goes out as literal data. `search_MB/s` is the rate of the
// search alone: the end-to-end time less that of sending the same file as
// plain literal data (`literal_ms`).
void BM_rolling_search_nomatch(benchmark::State &state)
{
    static const std::string other = random_bytes(BIG, 3);
    const std::string &d = big_random();
    match_times t = run_match(state, other, d, [](int f, const mem_file &nf, int32 blength) {
        map_struct *m = map_like_sender(nf, blength);
        send_all_literal(f, m, nf.len);
        unmap_file(m);
    });
    double search = t.match - t.reference;
    state.counters["literal_ms"] = t.reference * 1e3;
    state.counters["search_ms"] = search * 1e3;
    state.counters["search_MB/s"] = search > 0 ? (double)d.size() / 1e6 / search : 0;
}
BENCHMARK(BM_rolling_search_nomatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every block matches: one weak and one strong sum per block plus the
// whole-file checksum. `x_md5` is the time in units of one MD5 pass over
// the same data (`md5_ms`), which bounds it from below twice over.
void BM_match_self(benchmark::State &state)
{
    const std::string &d = big_random();
    match_times t = run_match(state, d, d, [&d](int, const mem_file &, int32) {
        uint8_t out[16];
        get_md5(out, (const uint8_t *)d.data(), d.size());
        benchmark::DoNotOptimize(out);
    });
    state.counters["md5_ms"] = t.reference * 1e3;
    state.counters["x_md5"] = t.reference > 0 ? t.match / t.reference : 0;
}
BENCHMARK(BM_match_self)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_md5_file_pass(benchmark::State &state)
{
    const std::string &d = big_random();
    uint8_t out[16];
    for (auto _ : state) {
        get_md5(out, (const uint8_t *)d.data(), d.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d.size());
}
BENCHMARK(BM_md5_file_pass)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string &text_data()
{
    static const std::string d = text_like(64u << 20);
    return d;
}

// A whole file as compressed literal data, cut as the matcher cuts it.
void BM_tokens_compressed(benchmark::State &state)
{
    session.protocol_version = 31;
    opts.do_compression = 1;
    opts.def_compress_level = (int)state.range(0);
    const std::string &d = text_data();
    mem_file nf(d);
    int devnull = open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        lseek(nf.fd, 0, SEEK_SET);
        map_struct *m = map_file(nf.fd, nf.len, 262144, 700);
        OFF_T off = 0;
        for (; off + CHUNK_SIZE < nf.len; off += CHUNK_SIZE)
            send_token(devnull, -2, m, off, CHUNK_SIZE, 0);
        send_token(devnull, -1, m, off, (int32)(nf.len - off), 0);
        unmap_file(m);
    }
    close(devnull);
    opts.do_compression = 0;
    state.SetBytesProcessed((int64_t)state.iterations() * nf.len);
}
BENCHMARK(BM_tokens_compressed)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// zlib alone: raw deflate of the same data in the same 32 KiB inputs.
void BM_zlib_deflate(benchmark::State &state)
{
    const std::string &d = text_data();
    std::vector<unsigned char> out(65536);
    for (auto _ : state) {
        z_stream z;
        memset(&z, 0, sizeof z);
        deflateInit2(&z, (int)state.range(0), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        size_t off = 0;
        while (off < d.size()) {
            size_t n = std::min((size_t)CHUNK_SIZE, d.size() - off);
            z.next_in = (Bytef *)d.data() + off;
            z.avail_in = (uInt)n;
            off += n;
            int flush = off == d.size() ? Z_SYNC_FLUSH : Z_NO_FLUSH;
            do {
                z.next_out = out.data();
                z.avail_out = (uInt)out.size();
                deflate(&z, flush);
            } while (z.avail_in || z.avail_out == 0);
        }
        deflateEnd(&z);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d.size());
}
BENCHMARK(BM_zlib_deflate)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// The receiver's side of a token-heavy stream: 100 literal bytes and a
// block reference, over and over, plain (arg 0) or compressed (arg 1). The
// stream is recorded once and decoded from the start each iteration.
void BM_tokens_recv(benchmark::State &state)
{
    session.protocol_version = 31;
    opts.do_compression = (int)state.range(0);
    opts.def_compress_level = 1;
    const std::string &d = text_data();
    constexpr int32 STEPS = 200000;
    mem_file nf(d.substr(0, (size_t)STEPS * 100));
    mem_file wire("");
    map_struct *m = map_file(nf.fd, nf.len, 262144, 700);
    for (int32 i = 0; i < STEPS - 1; i++)
        send_token(wire.fd, i * 3, m, (OFF_T)i * 100, 100, 0);
    send_token(wire.fd, -1, m, (OFF_T)(STEPS - 1) * 100, 100, 0);
    unmap_file(m);
    // Decoded through the engine's input ring, as from a peer.
    io_start_buffering_in(wire.fd);
    int64_t literal = 0;
    for (auto _ : state) {
        lseek(wire.fd, 0, SEEK_SET);
        char *data;
        int32 n;
        while ((n = recv_token(wire.fd, &data)) != 0)
            literal += n > 0 ? n : 0;
    }
    if (literal != (int64_t)state.iterations() * STEPS * 100)
        state.SkipWithError("the stream did not decode to its literal data");
    io_end_buffering_in(IOBUF_FREE_BUFS);
    opts.do_compression = 0;
    state.SetBytesProcessed(literal);
}
BENCHMARK(BM_tokens_recv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
