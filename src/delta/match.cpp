// The sender's block matcher. Most file positions cost a constant-time roll
// of the weak checksum and a probe of the checksum filters; only those that
// pass look in the hash table, and the strong checksum is computed on a weak
// hit only, at most once per position.
#include "delta/match.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TOVEL_VECTOR_SEARCH 1
#endif

#include "base/exit.h"
#include "base/role.h"
#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/filesum.h"
#include "delta/token.h"
#include "flist/flist.h"
#include "io/compat.h"
#include "io/io.h"
#include "lib/compat.h"
#include "lib/md5.h"
#include "lib/workers.h"
#include "log/log.h"
#include "log/progress.h"
#include "base/settings.h"

int updating_basis_file;
int vector_search = 1;

namespace {

constexpr uint32 TABLE_MIN = 1 << 16;

int32 *hash_table;
uint32 tablesize;
uint32 table_alloc;

// Compact mirrors that keep the per-byte search inside the caches: one bit
// per bucket (set while the bucket is not empty) and, per block, its weak
// checksum and chain link. The chain itself is also kept in the blocks'
// next_in_bucket fields.
uint64_t *bucket_bits;
struct block_tag {
    uint32 sum1;
    int32 next;
};
block_tag *tags;
int32 tags_alloc;

inline bool bucket_used(uint32 key) { return (bucket_bits[key >> 6] >> (key & 63)) & 1; }

// A filter on the full weak checksum: every block sets two bits, chosen by
// two multiplicative hashes, in one 64-bit word, so a clear bit proves that
// no block in any bucket has this checksum. At about 64 bits per block a
// probe lets through about one position in a thousand of unrelated data;
// most positions stop here without touching the table or the blocks.
uint64_t *sum_filter;
uint32 filter_shift;        // word index = (sum * FILTER_MUL1) >> filter_shift
size_t filter_words_alloc;

constexpr uint32 FILTER_MUL1 = 0x9E3779B1u;
constexpr uint32 FILTER_MUL2 = 0x85EBCA77u;

inline uint32 filter_word(uint32 sum, uint32 shift) { return (sum * FILTER_MUL1) >> shift; }
inline uint64_t filter_mask(uint32 sum)
{
    uint32 h = sum * FILTER_MUL2;
    return ((uint64_t)1 << (h >> 26)) | ((uint64_t)1 << ((h >> 20) & 63));
}
inline bool filter_has(const uint64_t *filter, uint32 shift, uint32 sum)
{
    uint64_t mask = filter_mask(sum);
    return (filter[filter_word(sum, shift)] & mask) == mask;
}

// A coarser filter in front of sum_filter, shaped for the vector search:
// one byte per value of a 16-bit hash of the checksum (at most 64 KiB), in
// which every block sets two of the eight bits. The hashes are products of
// the two 16-bit halves, which eight-lane 16-bit arithmetic forms exactly;
// with 32 bits per block about one position in sixty of unrelated data gets
// through to sum_filter.
uint8_t *pre_map;
uint32 pre_shift;           // map index = hash >> pre_shift
size_t pre_alloc;

constexpr uint16_t PRE_MUL1 = 0x9E37;
constexpr uint16_t PRE_MUL2 = 0xC2B3;

inline uint32 pre_index(uint32 sum, uint32 shift)
{
    return (uint16_t)((sum & 0xFFFF) * PRE_MUL1 + (sum >> 16)) >> shift;
}
inline uint8_t pre_bits(uint32 sum)
{
    uint16_t g = (uint16_t)((sum >> 16) * PRE_MUL2 + (sum & 0xFFFF));
    return (uint8_t)((1u << (g >> 13)) | (1u << ((g >> 10) & 7)));
}

OFF_T last_match;
// The worker computing this file's checksum, if any: the data is then not
// fed to the checksum here.
filesum_job *sum_job;
int false_alarms, hash_hits, matches;
int64 data_transfer;
int total_false_alarms, total_hash_hits, total_matches;

void build_hash_table(sum_struct *s)
{
    tablesize = (uint32)(s->count / 8) * 10 + 11;
    if (tablesize < TABLE_MIN)
        tablesize = TABLE_MIN;
    if (tablesize > table_alloc || tablesize < table_alloc - 16384) {
        free(hash_table);
        free(bucket_bits);
        hash_table = nullptr;
        bucket_bits = nullptr;
        hash_table = new_array(int32, tablesize);
        bucket_bits = new_array(uint64_t, tablesize / 64 + 1);
        table_alloc = tablesize;
    }
    memset(hash_table, 0xFF, (size_t)tablesize * sizeof(int32));
    memset(bucket_bits, 0, ((size_t)tablesize / 64 + 1) * sizeof(uint64_t));
    if (s->count > tags_alloc) {
        free(tags);
        tags = nullptr;
        tags = new_array(block_tag, (size_t)s->count);
        tags_alloc = s->count;
    }

    int bits = 16;
    while (bits < 26 && ((int64)1 << bits) < (int64)s->count * 64)
        bits++;
    filter_shift = 32 - (bits - 6);
    size_t words = ((size_t)1 << bits) / 64;
    if (words > filter_words_alloc) {
        free(sum_filter);
        sum_filter = nullptr;
        sum_filter = new_array(uint64_t, words);
        filter_words_alloc = words;
    }
    memset(sum_filter, 0, words * sizeof(uint64_t));

    int pre_bits_log = 12;
    while (pre_bits_log < 16 && ((int64)1 << pre_bits_log) < (int64)s->count * 4)
        pre_bits_log++;
    pre_shift = 16 - pre_bits_log;
    size_t pre_len = (size_t)1 << pre_bits_log;
    if (pre_len > pre_alloc) {
        free(pre_map);
        pre_map = nullptr;
        pre_map = new_array(uint8_t, pre_len);
        pre_alloc = pre_len;
    }
    memset(pre_map, 0, pre_len);

    bool small = tablesize == TABLE_MIN;
    for (int32 i = 0; i < s->count; i++) {
        uint32 sum1 = s->blocks[i].sum1;
        uint32 key = small ? ((sum1 & 0xFFFF) + (sum1 >> 16)) & 0xFFFF : sum1 % tablesize;
        s->blocks[i].next_in_bucket = hash_table[key];
        tags[i].sum1 = sum1;
        tags[i].next = hash_table[key];
        hash_table[key] = i;
        bucket_bits[key >> 6] |= (uint64_t)1 << (key & 63);
        sum_filter[filter_word(sum1, filter_shift)] |= filter_mask(sum1);
        pre_map[pre_index(sum1, pre_shift)] |= pre_bits(sum1);
    }
}

// Emits the literal data since the last match and then `i` (a block, -1
// the end, -2 a flush of literal data), and feeds the whole-file checksum.
void matched(int f, sum_struct *s, map_struct *buf, OFF_T offset, int32 i)
{
    int32 n = (int32)(offset - last_match);
    int32 blen = i >= 0 ? s->blocks[i].len : 0;

    if (DEBUG_GTE(DELTASUM, 2) && i >= 0) {
        rprintf(OUT_INFO, "match at %s last_match=%s j=%d len=%ld n=%ld\n", big_num(offset),
                big_num(last_match), (int)i, (long)blen, (long)n);
    }

    send_token(f, i, buf, last_match, n, blen);
    data_transfer += n;
    if (i >= 0) {
        stats.matched_bytes += blen;
        n += blen;
    }
    for (int32 j = 0; j < n && !sum_job; j += CHUNK_SIZE) {
        int32 n1 = n - j < CHUNK_SIZE ? n - j : CHUNK_SIZE;
        sum_update(map_ptr(buf, last_match + j, n1), n1);
    }
    last_match = offset + blen;
    if (buf && INFO_GTE(PROGRESS, 1))
        show_progress(last_match, buf->file_size);
}

inline int32 sbyte(const char *p) { return (signed char)*p; }

// Rolls over positions where no block can match, as long as everything the
// full loop would map is already in the window and no literal flush or end
// condition is due: the same steps and counts without the per-byte
// bookkeeping. A position whose bucket is in use counts as a hash hit even
// when the filter shows that its chain holds no block with this checksum;
// the count only appears in debug output, so it is kept only then.
// Returns the first position the full loop has to handle.
template <bool SMALL, bool COUNT_HITS>
OFF_T roll_unmatched(const char *base, OFF_T offset, OFF_T stop, int32 k, uint32 &s1_io,
                     uint32 &s2_io)
{
    uint32 s1 = s1_io, s2 = s2_io;
    const uint32 uk = (uint32)k;
    const uint64_t *const filter = sum_filter;
    const uint32 shift = filter_shift;
    int hits = 0;
    for (; offset < stop; offset++) {
        uint32 sum = (s1 & 0xFFFF) | (s2 << 16);
        if (filter_has(filter, shift, sum))
            break;
        if (COUNT_HITS)
            hits += bucket_used(SMALL ? (s1 + s2) & 0xFFFF : sum % tablesize);
        uint32 x = (uint32)(int32)(signed char)base[offset];
        s1 += (uint32)(int32)(signed char)base[offset + k] - x;
        s2 += s1 - uk * x;
    }
    hash_hits += hits;
    s1_io = s1;
    s2_io = s2;
    return offset;
}

// The same roll as roll_unmatched (without hit counting), run as two
// independent streams over the two halves of the range so that the two
// dependency chains overlap; the second half starts from a fresh weak
// checksum of its first block. The first position either stream cannot skip
// is returned, with the checksum state there, exactly as the single stream
// would have found it.
OFF_T roll_unmatched2(const char *base, OFF_T offset, OFF_T stop, int32 k, uint32 &s1_io,
                      uint32 &s2_io)
{
    if (stop - offset < 2 * (OFF_T)k + 256)
        return roll_unmatched<true, false>(base, offset, stop, k, s1_io, s2_io);
    const uint32 uk = (uint32)k;
    const uint64_t *const filter = sum_filter;
    const uint32 shift = filter_shift;
    const OFF_T mid = offset + (stop - offset) / 2;
    const uint32 bsum = get_checksum1(base + mid, k);
    uint32 a1 = s1_io, a2 = s2_io, b1 = bsum & 0xFFFF, b2 = bsum >> 16;
    OFF_T pa = offset, pb = mid;
    bool b_stopped = false;
    // The second half is at least as long as the first, so it cannot run
    // out before the first reaches the middle.
    for (; pa < mid; pa++, pb++) {
        if (filter_has(filter, shift, (a1 & 0xFFFF) | (a2 << 16))) {
            s1_io = a1;
            s2_io = a2;
            return pa;
        }
        if (filter_has(filter, shift, (b1 & 0xFFFF) | (b2 << 16))) {
            b_stopped = true;
            break;
        }
        uint32 xa = (uint32)(int32)(signed char)base[pa];
        uint32 xb = (uint32)(int32)(signed char)base[pb];
        a1 += (uint32)(int32)(signed char)base[pa + k] - xa;
        b1 += (uint32)(int32)(signed char)base[pb + k] - xb;
        a2 += a1 - uk * xa;
        b2 += b1 - uk * xb;
    }
    if (b_stopped) {
        // The first half alone, up to the middle.
        uint32 s1 = a1, s2 = a2;
        OFF_T p = roll_unmatched<true, false>(base, pa, mid, k, s1, s2);
        if (p < mid) {
            s1_io = s1;
            s2_io = s2;
            return p;
        }
        s1_io = b1;
        s2_io = b2;
        return pb;
    }
    // The first half is done; the second goes on alone from where it is.
    s1_io = b1;
    s2_io = b2;
    return roll_unmatched<true, false>(base, pb, stop, k, s1_io, s2_io);
}

#ifdef TOVEL_VECTOR_SEARCH
// Inclusive prefix sums of eight 16-bit lanes.
__attribute__((target("avx2"))) inline __m128i prefix8x16(__m128i v)
{
    v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
    return _mm_add_epi16(v, _mm_slli_si128(v, 8));
}

// The same search as roll_unmatched, 64 positions a step. Only the low 16
// bits of s1 and s2 make up the checksum, so eight positions at a time are
// worked out in 16-bit lanes from the state before them: with d the
// differences of the bytes entering and leaving the window, s1 at lane j is
// s1 plus the sum of d before j, and s2 at lane j is s2 plus the sum of
// (s1 at m+1) - k * x[m] for m before j. Every position is first tested
// against pre_map (the loads of a whole step are issued together, after its
// hashes are known), and only those that pass it are tested against
// sum_filter; a position stops the search only when both let it through.
// Every block passes both, so the full loop sees every position that can
// match, with the checksum state the one-byte roll would have there.
__attribute__((target("avx2"))) OFF_T roll_unmatched_vec(const char *base, OFF_T offset,
                                                         OFF_T stop, int32 k, uint32 &s1_io,
                                                         uint32 &s2_io)
{
    const uint64_t *const filter = sum_filter;
    const uint32 shift = filter_shift;
    // After a match the next position is usually the next block: answer
    // that without a whole step of work.
    if (offset >= stop || filter_has(filter, shift, (s1_io & 0xFFFF) | (s2_io << 16)))
        return offset;

    const __m128i vk = _mm_set1_epi16((short)k);
    const __m128i last_lane = _mm_set1_epi16(0x0F0E);
    const __m128i mul1 = _mm_set1_epi16((short)PRE_MUL1);
    const __m128i mul2 = _mm_set1_epi16((short)PRE_MUL2);
    const __m128i seven = _mm_set1_epi16(7);
    const __m128i bit_of = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, (char)128, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i map_shift = _mm_cvtsi32_si128((int)pre_shift);
    const uint8_t *const map = pre_map;
    __m128i vs1 = _mm_set1_epi16((short)s1_io);
    __m128i vs2 = _mm_set1_epi16((short)s2_io);
    alignas(16) uint16_t s1s[2][64], s2s[2][64], idx[64];
    alignas(16) uint8_t want[64];
    alignas(16) uint64_t got[8];
    // Positions of the previous step that passed pre_map: their sum_filter
    // words were prefetched then and are tested after this step's work.
    uint64_t held = 0;
    int cur = 0;
    // The first held position of step buffer `b` that sum_filter lets
    // through, with the state there stored for the caller; -1 if none.
    auto first_held = [&](int b) {
        for (; held; held &= held - 1) {
            int j = __builtin_ctzll(held);
            if (filter_has(filter, shift, (uint32)s1s[b][j] | ((uint32)s2s[b][j] << 16))) {
                s1_io = s1s[b][j];
                s2_io = s2s[b][j];
                return j;
            }
        }
        return -1;
    };

    OFF_T p = offset;
    for (; p + 64 <= stop; p += 64, cur ^= 1) {
        for (int g = 0; g < 8; g++) {
            const char *q = base + p + 8 * g;
            __m128i x = _mm_cvtepi8_epi16(_mm_loadl_epi64((const __m128i *)q));
            __m128i y = _mm_cvtepi8_epi16(_mm_loadl_epi64((const __m128i *)(q + k)));
            __m128i d = _mm_sub_epi16(y, x);
            __m128i sd = prefix8x16(d);
            __m128i w = _mm_add_epi16(_mm_sub_epi16(sd, _mm_mullo_epi16(x, vk)), vs1);
            __m128i sw = prefix8x16(w);
            __m128i a = _mm_add_epi16(vs1, _mm_sub_epi16(sd, d));
            __m128i b = _mm_add_epi16(vs2, _mm_sub_epi16(sw, w));
            __m128i h = _mm_srl_epi16(_mm_add_epi16(_mm_mullo_epi16(a, mul1), b), map_shift);
            __m128i hb = _mm_add_epi16(_mm_mullo_epi16(b, mul2), a);
            __m128i sel = _mm_packus_epi16(_mm_srli_epi16(hb, 13),
                                           _mm_and_si128(_mm_srli_epi16(hb, 10), seven));
            __m128i bits2 = _mm_shuffle_epi8(bit_of, sel);
            __m128i bits = _mm_or_si128(bits2, _mm_srli_si128(bits2, 8));
            _mm_store_si128((__m128i *)(s1s[cur] + 8 * g), a);
            _mm_store_si128((__m128i *)(s2s[cur] + 8 * g), b);
            _mm_store_si128((__m128i *)(idx + 8 * g), h);
            _mm_storel_epi64((__m128i *)(want + 8 * g), bits);
            vs2 = _mm_add_epi16(vs2, _mm_shuffle_epi8(sw, last_lane));
            vs1 = _mm_add_epi16(vs1, _mm_shuffle_epi8(sd, last_lane));
        }
        for (int g = 0; g < 8; g++) {
            const uint16_t *ix = idx + 8 * g;
            got[g] = (uint64_t)map[ix[0]] | (uint64_t)map[ix[1]] << 8
                     | (uint64_t)map[ix[2]] << 16 | (uint64_t)map[ix[3]] << 24
                     | (uint64_t)map[ix[4]] << 32 | (uint64_t)map[ix[5]] << 40
                     | (uint64_t)map[ix[6]] << 48 | (uint64_t)map[ix[7]] << 56;
        }
        uint64_t pass = 0;
        for (int g = 0; g < 4; g++) {
            __m128i wv = _mm_load_si128((const __m128i *)(want + 16 * g));
            __m128i t = _mm_and_si128(_mm_load_si128((const __m128i *)(got + 2 * g)), wv);
            pass |= (uint64_t)(uint32)_mm_movemask_epi8(_mm_cmpeq_epi8(t, wv)) << (16 * g);
        }
        for (uint64_t m = pass; m; m &= m - 1) {
            int j = __builtin_ctzll(m);
            uint32 sum = (uint32)s1s[cur][j] | ((uint32)s2s[cur][j] << 16);
            __builtin_prefetch(filter + filter_word(sum, shift));
        }
        int j = first_held(cur ^ 1);
        if (j >= 0)
            return p - 64 + j;
        held = pass;
    }
    int j = first_held(cur ^ 1);
    if (j >= 0)
        return p - 64 + j;
    s1_io = (uint16_t)_mm_extract_epi16(vs1, 0);
    s2_io = (uint16_t)_mm_extract_epi16(vs2, 0);
    return roll_unmatched<true, false>(base, p, stop, k, s1_io, s2_io);
}
#endif

// Strong sums of the positions that follow a match, computed ahead: after
// a match the next candidate is the end of the matched block, so while a
// run of matches lasts the sums of the next blocks are the ones wanted.
// Only from protocol 30, whose strong sum is MD5, eight blocks at a time
// (one MD5 lane each). With blocks large enough to share out, the worker
// threads compute batches of up to 32 blocks per thread, reading the file
// beside the window with pread; once the search is half-way through a
// batch, the next one is started in the background. A block whose weak sum
// no block has is skipped, so a run that ends (at an edit or an insertion)
// wastes only weak sums.
constexpr int STRONG_BATCH = CHECKSUM2_BATCH;
constexpr int AHEAD_TASKS_PER_THREAD = 4;
constexpr int AHEAD_MAX = PARALLEL_MAX_WIDTH * AHEAD_TASKS_PER_THREAD * STRONG_BATCH;
constexpr int32 AHEAD_MIN_BLOCK = 8192;
struct strong_cache {
    OFF_T start; // offset of the first cached position; -1 when empty
    int32 blen;
    int32 count; // positions held from start
    bool have[AHEAD_MAX]; // false: skipped for its weak sum
    uint8_t sums[AHEAD_MAX][MD5_DIGEST_LEN];
};
// The batch in use and the one after it, being computed while `ahead_open`.
strong_cache scache[2] = {{-1, 0, 0, {}, {}}, {-1, 0, 0, {}, {}}};
int cur_cache;
bool ahead_open;

// The file being matched, while it may be read beside the window (a
// regular file and more than one thread), else -1; and the threads' read
// buffers, STRONG_BATCH blocks each.
int ahead_fd = -1;
char *ahead_bufs;

void ahead_task(void *ctx, int task, int slot)
{
    strong_cache &c = *(strong_cache *)ctx;
    const int32 blen = c.blen;
    const int first = task * STRONG_BATCH;
    const int n = std::min(STRONG_BATCH, c.count - first);
    char *data = ahead_bufs + (size_t)slot * STRONG_BATCH * blen;
    read_span(ahead_fd, data, (size_t)n * blen, c.start + (OFF_T)first * blen);
    int wanted = 0;
    for (int j = 0; j < n; j++) {
        c.have[first + j] = filter_has(sum_filter, filter_shift,
                                       get_checksum1(data + (size_t)j * blen, blen));
        wanted += c.have[first + j];
    }
    if (wanted == STRONG_BATCH) {
        get_checksum2_batch(data, blen, c.sums + first);
        return;
    }
    for (int j = 0; j < n; j++) {
        if (c.have[first + j])
            get_checksum2(data + (size_t)j * blen, blen, (char *)c.sums[first + j]);
    }
}

// Starts (or, with `wait`, computes) the batch of up to `count` blocks of
// length `l` from `offset` into cache `k`.
void ahead_begin(int k, OFF_T offset, int32 l, int32 count)
{
    strong_cache &c = scache[k];
    c.start = offset;
    c.blen = l;
    c.count = count;
    if (!ahead_bufs)
        ahead_bufs = new_array(char, (size_t)parallel_width() * STRONG_BATCH * l);
    run_parallel_begin((count + STRONG_BATCH - 1) / STRONG_BATCH, ahead_task, &c);
    ahead_open = true;
}

void ahead_end()
{
    if (ahead_open)
        run_parallel_end();
    ahead_open = false;
}

// The index of `offset` in cache `k` if it holds a sum for it, else -1.
int cached_at(int k, OFF_T offset, int32 l)
{
    const strong_cache &c = scache[k];
    if (c.start < 0 || l != c.blen || offset < c.start || (offset - c.start) % l != 0
        || (offset - c.start) / l >= c.count)
        return -1;
    int j = (int)((offset - c.start) / l);
    return c.have[j] ? j : -1;
}

// The strong sum of the `l` bytes at `offset`. `in_run` is true when the
// previous token was a block that ended right here.
void strong_sum_at(map_struct *buf, OFF_T offset, int32 l, OFF_T len, bool in_run, char *sum2)
{
    const bool ahead = ahead_fd >= 0 && l >= AHEAD_MIN_BLOCK;
    const int32 batch = parallel_width() * AHEAD_TASKS_PER_THREAD * STRONG_BATCH;
    int j = cached_at(cur_cache, offset, l);
    if (j < 0 && ahead_open && scache[cur_cache ^ 1].start <= offset) {
        // Past the batch in use: the one after it is wanted now.
        ahead_end();
        cur_cache ^= 1;
        j = cached_at(cur_cache, offset, l);
    }
    if (j < 0 && in_run && session.protocol_version >= 30 && len - offset >= (OFF_T)STRONG_BATCH * l) {
        const OFF_T blocks_left = (len - offset) / l;
        if (ahead && blocks_left >= 2 * STRONG_BATCH) {
            ahead_end();
            ahead_begin(cur_cache, offset, l, (int32)std::min<OFF_T>(blocks_left, batch));
            ahead_end();
            j = scache[cur_cache].have[0] ? 0 : -1;
        } else {
            strong_cache &c = scache[cur_cache];
            get_checksum2_batch(map_ptr(buf, offset, STRONG_BATCH * l), l, c.sums);
            c.start = offset;
            c.blen = l;
            c.count = STRONG_BATCH;
            for (int m = 0; m < STRONG_BATCH; m++)
                c.have[m] = true;
            j = 0;
        }
    }
    if (j < 0) {
        get_checksum2(map_ptr(buf, offset, l), l, sum2);
        return;
    }
    const strong_cache &c = scache[cur_cache];
    memcpy(sum2, c.sums[j], MD5_DIGEST_LEN);
    // Half-way through a full batch: start the next one.
    const OFF_T next = c.start + (OFF_T)c.count * l;
    if (ahead && !ahead_open && c.count == batch && j >= c.count / 2
        && (len - next) / l >= 2 * STRONG_BATCH)
        ahead_begin(cur_cache ^ 1, next, l, (int32)std::min<OFF_T>((len - next) / l, batch));
}

void hash_search(int f, sum_struct *s, map_struct *buf, OFF_T len)
{
    scache[0].start = scache[1].start = -1;
    const int32 blength = s->blength;
    const int32 s2length = s->s2length;
    sum_buf *const blocks = s->blocks;
    int32 k = len < blength ? (int32)len : blength;
    OFF_T aligned_offset = 0;
    int32 want_i = 0, aligned_i = 0;
    char sum2[SUM_LENGTH];

    if (DEBUG_GTE(DELTASUM, 2))
        rprintf(OUT_INFO, "hash search b=%ld len=%s\n", (long)blength, big_num(len));

    const char *map = map_ptr(buf, 0, k);
    uint32 sum = get_checksum1(map, k);
    uint32 s1 = sum & 0xFFFF;
    uint32 s2 = sum >> 16;
    if (DEBUG_GTE(DELTASUM, 3)) {
        rprintf(OUT_INFO, "sum=%.8x k=%ld\n", (unsigned)sum, (long)k);
        rprintf(OUT_INFO, "hash search s->blength=%ld len=%s count=%s\n", (long)blength,
                big_num(len), big_num(s->count));
    }

    const OFF_T end = len + 1 - blocks[s->count - 1].len;
    const bool small = tablesize == TABLE_MIN;
    OFF_T offset = 0;
    const bool trace_offsets = DEBUG_GTE(DELTASUM, 4);
    const bool count_hits = DEBUG_GTE(DELTASUM, 1);
    do {
        if (!trace_offsets && !updating_basis_file && offset > 0 && last_match >= buf->window_start) {
            OFF_T stop = buf->window_start + buf->window_len - k;
            stop = std::min(stop, len - k);
            stop = std::min(stop, last_match + blength + CHUNK_SIZE);
            stop = std::min(stop, end - 1);
            if (offset < stop) {
                const char *base = buf->window_buf - buf->window_start;
                if (!count_hits) {
#ifdef TOVEL_VECTOR_SEARCH
                    if (vector_search && cpu_has_avx2())
                        offset = roll_unmatched_vec(base, offset, stop, k, s1, s2);
                    else
#endif
                        offset = roll_unmatched2(base, offset, stop, k, s1, s2);
                }
                else if (small)
                    offset = roll_unmatched<true, true>(base, offset, stop, k, s1, s2);
                else
                    offset = roll_unmatched<false, true>(base, offset, stop, k, s1, s2);
            }
        }
        bool done_csum2 = false;
        if (trace_offsets) {
            rprintf(OUT_INFO, "offset=%s sum=%04x%04x\n", big_num(offset), (unsigned)(s2 & 0xFFFF),
                    (unsigned)(s1 & 0xFFFF));
        }

        uint32 key;
        sum = (s1 & 0xFFFF) | (s2 << 16);
        key = small ? (s1 + s2) & 0xFFFF : sum % tablesize;
        int32 i = bucket_used(key) ? hash_table[key] : -1;
        if (i >= 0) {
            hash_hits++;
            int32 prev = -1;   // chain predecessor, -1 for the bucket head
            for (; i >= 0; i = tags[i].next) {
                // In place, a block behind us has been overwritten by the
                // receiver unless it was matched where it stands.
                if (updating_basis_file && blocks[i].offset < offset
                    && !(blocks[i].flags & BLOCK_AT_OWN_OFFSET)) {
                    int32 next = tags[i].next;
                    if (prev < 0) {
                        hash_table[key] = next;
                        if (next < 0)
                            bucket_bits[key >> 6] &= ~((uint64_t)1 << (key & 63));
                    } else {
                        tags[prev].next = next;
                        blocks[prev].next_in_bucket = next;
                    }
                    continue;
                }
                prev = i;

                if (sum != tags[i].sum1)
                    continue;
                int32 l = len - offset < blength ? (int32)(len - offset) : blength;
                if (l != blocks[i].len)
                    continue;
                if (DEBUG_GTE(DELTASUM, 3)) {
                    rprintf(OUT_INFO, "potential match at %s i=%ld sum=%08x\n", big_num(offset),
                            (long)i, (unsigned)sum);
                }
                if (!done_csum2) {
                    strong_sum_at(buf, offset, l, len, offset == last_match, sum2);
                    done_csum2 = true;
                }
                if (memcmp(sum2, blocks[i].strong_sum, (size_t)s2length) != 0) {
                    false_alarms++;
                    continue;
                }

                if (updating_basis_file) {
                    while (aligned_offset < offset) {
                        aligned_offset += blength;
                        aligned_i++;
                    }
                    if ((offset == aligned_offset
                         || (sum == 0 && l == blength && aligned_offset + l <= len))
                        && aligned_i < s->count) {
                        bool ok = true;
                        if (i != aligned_i) {
                            if (sum != blocks[aligned_i].sum1 || l != blocks[aligned_i].len
                                || memcmp(sum2, blocks[aligned_i].strong_sum, (size_t)s2length) != 0)
                                ok = false;
                            else
                                i = aligned_i;
                        }
                        // A zero block met before its aligned place: use it
                        // there, if the data there is the same block.
                        if (ok && offset != aligned_offset) {
                            map = map_ptr(buf, aligned_offset, l);
                            sum = get_checksum1(map, l);
                            if (sum != blocks[i].sum1)
                                ok = false;
                            else {
                                get_checksum2(map, l, sum2);
                                if (memcmp(sum2, blocks[i].strong_sum, (size_t)s2length) != 0)
                                    ok = false;
                                else
                                    offset = aligned_offset;
                            }
                        }
                        if (ok) {
                            blocks[i].flags |= BLOCK_AT_OWN_OFFSET;
                            want_i = i;
                        }
                    }
                }

                // Prefer the block after the previous match: consecutive
                // blocks compress into runs.
                if (i != want_i && want_i < s->count
                    && (!updating_basis_file || blocks[want_i].offset >= offset
                        || (blocks[want_i].flags & BLOCK_AT_OWN_OFFSET))
                    && sum == blocks[want_i].sum1 && l == blocks[want_i].len
                    && memcmp(sum2, blocks[want_i].strong_sum, (size_t)s2length) == 0)
                    i = want_i;

                want_i = i + 1;
                matched(f, s, buf, offset, i);
                offset += blocks[i].len - 1;
                k = len - offset < blength ? (int32)(len - offset) : blength;
                map = map_ptr(buf, offset, k);
                sum = get_checksum1(map, k);
                s1 = sum & 0xFFFF;
                s2 = sum >> 16;
                matches++;
                break;
            }
        }

        // Roll the window one byte; the pending literal data stays mapped.
        int64 back = offset - last_match;
        int32 backup = back > 0 ? (int32)back : 0;
        bool more = offset + k < len;
        map = map_ptr(buf, offset - backup, k + (more ? 1 : 0) + backup) + backup;
        int32 x = sbyte(map);
        s1 -= (uint32)x;
        s2 -= (uint32)k * (uint32)x;
        if (more) {
            s1 += (uint32)sbyte(map + k);
            s2 += s1;
        } else
            --k;

        // Keep pending literal data short so it is still in the window
        // when it is sent.
        if (backup >= blength + CHUNK_SIZE && end - offset > CHUNK_SIZE)
            matched(f, s, buf, offset - blength, -2);
    } while (++offset < end);

    matched(f, s, buf, len, -1);
    map_ptr(buf, len - 1, 1);
}

} // namespace

void match_sums(int f, sum_struct *s, map_struct *buf, OFF_T len, filesum_job *started)
{
    char file_sum[MAX_DIGEST_LEN];

    last_match = 0;
    false_alarms = 0;
    hash_hits = 0;
    matches = 0;
    data_transfer = 0;

    sum_init(session.checksum_seed);
    // A big file is checksummed by a worker reading it alongside the search;
    // the sum covers the file's first `len` bytes either way.
    sum_job = nullptr;
    if (buf && opts.append_mode == 0 && len >= SENDER_SUM_MIN_SIZE)
        sum_job = started ? started : filesum_start(buf->fd, len, session.checksum_seed);
    else if (started)
        filesum_cancel(started);

    if (opts.append_mode > 0) {
        // The receiver keeps its first flength bytes; a source that has
        // since shrunk below that has nothing more to send.
        OFF_T keep = s->flength < len ? s->flength : len;
        if (keep < 0)
            keep = 0;
        if (opts.append_mode == 2) {
            for (OFF_T j = 0; j < keep; j += CHUNK_SIZE) {
                int32 n1 = keep - j < CHUNK_SIZE ? (int32)(keep - j) : CHUNK_SIZE;
                sum_update(map_ptr(buf, j, n1), n1);
            }
        }
        last_match = keep;
        s->count = 0;
    }

    struct stat st;
    if (len > 0 && s->count > 0 && buf && parallel_width() > 1 && fstat(buf->fd, &st) == 0
        && S_ISREG(st.st_mode))
        ahead_fd = buf->fd;
    if (len > 0 && s->count > 0) {
        build_hash_table(s);
        if (DEBUG_GTE(DELTASUM, 2))
            rprintf(OUT_INFO, "built hash table\n");
        hash_search(f, s, buf, len);
        if (DEBUG_GTE(DELTASUM, 2))
            rprintf(OUT_INFO, "done hash search\n");
    } else {
        for (OFF_T j = last_match + CHUNK_SIZE; j < len; j += CHUNK_SIZE)
            matched(f, s, buf, j, -2);
        matched(f, s, buf, len, -1);
    }

    ahead_end();
    ahead_fd = -1;
    free(ahead_bufs);
    ahead_bufs = nullptr;

    int sum_len;
    int sum_read_error = 0;
    if (sum_job) {
        filesum_close(sum_job, len);
        sum_len = filesum_finish(sum_job, file_sum, &sum_read_error);
        sum_job = nullptr;
    } else
        sum_len = sum_end(file_sum);
    if (sum_len != checksum_len)
        overflow_exit("checksum_len");

    // A read error made the data wrong: make the checksum wrong too, so the
    // receiver rejects the file and asks for it again.
    if (buf && (buf->read_error || sum_read_error)) {
        bool all_zero = true;
        for (int j = 0; j < sum_len; j++)
            all_zero = all_zero && file_sum[j] == 0;
        if (all_zero)
            file_sum[sum_len - 1] = 1;
        else
            memset(file_sum, 0, (size_t)sum_len);
    }

    if (DEBUG_GTE(DELTASUM, 2))
        rprintf(OUT_INFO, "sending file_sum\n");
    write_buf(f, file_sum, (size_t)sum_len);

    if (DEBUG_GTE(DELTASUM, 2)) {
        rprintf(OUT_INFO, "false_alarms=%d hash_hits=%d matches=%d\n", false_alarms, hash_hits,
                matches);
    }
    total_hash_hits += hash_hits;
    total_false_alarms += false_alarms;
    total_matches += matches;
    stats.literal_bytes += data_transfer;
}

void match_report()
{
    if (DEBUG_GTE(DELTASUM, 1)) {
        rprintf(OUT_INFO, "total: matches=%d  hash_hits=%d  false_alarms=%d data=%s\n",
                total_matches, total_hash_hits, total_false_alarms,
                big_num(stats.literal_bytes));
    }
}
