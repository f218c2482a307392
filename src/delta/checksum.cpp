// Checksums of the delta transfer and the block signatures built from them.
// MD5 serves protocol 30 and newer, the MD4 form of lib/mdfour older ones.
#include "delta/checksum.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "base/exit.h"
#include "base/role.h"
#include "delta/fileio.h"
#include "io/compat.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "lib/compat.h"
#include "lib/md5.h"
#include "lib/mdfour.h"
#include "lib/workers.h"
#include "log/log.h"
#include "base/settings.h"
#include "util/syscall.h"

int csum_length = SHORT_SUM_LENGTH;

// The checksum seed as the four little-endian bytes the digests append.
void seed_bytes(char out[4], int32 seed)
{
    uint32 s = (uint32)seed;
    out[0] = (char)s;
    out[1] = (char)(s >> 8);
    out[2] = (char)(s >> 16);
    out[3] = (char)(s >> 24);
}

namespace {

// Signed-byte view: every byte counts as -128..127.
inline int32 sb(const char *p, int32 i) { return (signed char)p[i]; }

void begin_md4(mdfour_ctx *md)
{
    mdfour_begin(md);
    md->count_high_bits = session.protocol_version >= 27;
}

// Older peers leave out the final, padding update when it would be empty.
inline bool md4_wants_tail(int32 n) { return n > 0 || session.protocol_version >= 27; }

} // namespace

// The weak checksum: s1 is the sum of the (signed) bytes, s2 the sum of
// the running s1 after each byte. Both only matter modulo 2^16, and every
// form below is exact modulo 2^32, so they all give the same result.
static uint32 checksum1_scalar(const char *buf, int32 len, uint32 s1, uint32 s2)
{
    int32 i = 0;
    for (; i < len - 4; i += 4) {
        s2 += 4 * (s1 + sb(buf, i)) + 3 * sb(buf, i + 1) + 2 * sb(buf, i + 2) + sb(buf, i + 3);
        s1 += sb(buf, i) + sb(buf, i + 1) + sb(buf, i + 2) + sb(buf, i + 3);
    }
    for (; i < len; i++) {
        s1 += sb(buf, i);
        s2 += s1;
    }
    return (s1 & 0xFFFF) + (s2 << 16);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

// 32 bytes per step: for a chunk, s2 gains 32 * s1 (the s1 before it) plus
// the sum of (32 - t) * b[t], and s1 gains the sum of the chunk. The byte
// products are formed by multiplying unsigned weights with signed bytes.
__attribute__((target("avx2"))) static uint32 checksum1_avx2(const char *buf, int32 len)
{
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i ones16 = _mm256_set1_epi16(1);
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                                             18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3,
                                             2, 1);
    __m256i v_s1 = _mm256_setzero_si256();
    __m256i v_s2 = _mm256_setzero_si256();
    __m256i v_prev = _mm256_setzero_si256();
    int32 i = 0;
    for (; i + 32 <= len; i += 32) {
        __m256i bytes = _mm256_loadu_si256((const __m256i *)(buf + i));
        v_prev = _mm256_add_epi32(v_prev, v_s1);
        v_s1 = _mm256_add_epi32(v_s1, _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, bytes), ones16));
        v_s2 = _mm256_add_epi32(v_s2, _mm256_madd_epi16(_mm256_maddubs_epi16(weights, bytes), ones16));
    }
    uint32 lanes[8];
    uint32 s1 = 0, s2 = 0, prev = 0;
    _mm256_storeu_si256((__m256i *)lanes, v_s1);
    for (uint32 v : lanes)
        s1 += v;
    _mm256_storeu_si256((__m256i *)lanes, v_s2);
    for (uint32 v : lanes)
        s2 += v;
    _mm256_storeu_si256((__m256i *)lanes, v_prev);
    for (uint32 v : lanes)
        prev += v;
    s2 += 32 * prev;
    return checksum1_scalar(buf + i, len - i, s1, s2);
}

#endif

uint32 get_checksum1(const char *buf, int32 len)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (len >= 64 && cpu_has_avx2())
        return checksum1_avx2(buf, len);
#endif
    return checksum1_scalar(buf, len, 0, 0);
}

void get_checksum2(const char *buf, int32 len, char *sum)
{
    char seed[4];
    seed_bytes(seed, session.checksum_seed);
    int32 seedlen = session.checksum_seed ? 4 : 0;

    if (session.protocol_version >= 30) {
        md5_context m;
        md5_begin(&m);
        md5_update(&m, (const uint8_t *)buf, (size_t)len);
        if (seedlen)
            md5_update(&m, (const uint8_t *)seed, 4);
        md5_result(&m, (uint8_t *)sum);
        return;
    }

    // The digest covers the block followed by the seed, in 64-byte pieces
    // from the start. Whole pieces come straight from the block; the last
    // partial piece of the block and the seed are joined in a small buffer.
    mdfour_ctx md;
    begin_md4(&md);
    int32 whole = len & ~(CSUM_CHUNK - 1);
    if (whole)
        mdfour_update(&md, (const uint8_t *)buf, (size_t)whole);
    uint8_t tail[2 * CSUM_CHUNK];
    int32 tlen = len - whole;
    memcpy(tail, buf + whole, (size_t)tlen);
    memcpy(tail + tlen, seed, (size_t)seedlen);
    tlen += seedlen;
    int32 tpos = 0;
    if (tlen >= CSUM_CHUNK) {
        mdfour_update(&md, tail, CSUM_CHUNK);
        tpos = CSUM_CHUNK;
    }
    if (md4_wants_tail(tlen - tpos))
        mdfour_update(&md, tail + tpos, (size_t)(tlen - tpos));
    mdfour_result(&md, (uint8_t *)sum);
}

void get_checksum2_batch(const char *data, int32 blen, uint8_t sums[][MD5_DIGEST_LEN])
{
    const uint8_t *blocks[CHECKSUM2_BATCH];
    for (int j = 0; j < CHECKSUM2_BATCH; j++)
        blocks[j] = (const uint8_t *)data + (size_t)j * blen;
    char seed[4];
    seed_bytes(seed, session.checksum_seed);
    md5_many(blocks, CHECKSUM2_BATCH, (size_t)blen, (const uint8_t *)seed,
             session.checksum_seed ? 4 : 0, sums);
}

void file_checksum(const char *fname, char *sum, OFF_T size)
{
    constexpr int32 FEED = 65536;   // whole 64-byte pieces per map request
    memset(sum, 0, MAX_DIGEST_LEN);
    int fd = do_open(fname, O_RDONLY, 0);
    if (fd < 0)
        return;
    map_struct *buf = map_file(fd, size, 262144, CSUM_CHUNK);

    OFF_T i = 0;
    if (session.protocol_version >= 30) {
        md5_context m;
        md5_begin(&m);
        for (; i < size; i += FEED) {
            int32 n = size - i < FEED ? (int32)(size - i) : FEED;
            md5_update(&m, (const uint8_t *)map_ptr(buf, i, n), (size_t)n);
        }
        md5_result(&m, (uint8_t *)sum);
    } else {
        mdfour_ctx md;
        begin_md4(&md);
        OFF_T whole = size & ~(OFF_T)(CSUM_CHUNK - 1);
        for (; i < whole; i += FEED) {
            int32 n = whole - i < FEED ? (int32)(whole - i) : FEED;
            mdfour_update(&md, (const uint8_t *)map_ptr(buf, i, n), (size_t)n);
        }
        int32 rest = (int32)(size - whole);
        if (md4_wants_tail(rest)) {
            const char *p = rest ? map_ptr(buf, whole, rest) : "";
            mdfour_update(&md, (const uint8_t *)p, (size_t)rest);
        }
        mdfour_result(&md, (uint8_t *)sum);
    }
    close(fd);
    unmap_file(buf);
}

void file_sum_init(file_sum_ctx *c, int32 seed)
{
    c->md5 = session.protocol_version >= 30;
    if (c->md5) {
        md5_begin(&c->m5);
        return;
    }
    begin_md4(&c->m4);
    c->md4_tail_always = session.protocol_version >= 27;
    c->residue_len = 0;
    char s[4];
    seed_bytes(s, seed);
    file_sum_update(c, s, 4);
}

void file_sum_update(file_sum_ctx *c, const char *p, int32 len)
{
    if (len <= 0)
        return;
    if (c->md5) {
        md5_update(&c->m5, (const uint8_t *)p, (size_t)len);
        return;
    }
    if (c->residue_len) {
        int32 take = CSUM_CHUNK - c->residue_len;
        if (take > len)
            take = len;
        memcpy(c->residue + c->residue_len, p, (size_t)take);
        c->residue_len += take;
        p += take;
        len -= take;
        if (c->residue_len < CSUM_CHUNK)
            return;
        mdfour_update(&c->m4, c->residue, CSUM_CHUNK);
        c->residue_len = 0;
    }
    int32 whole = len & ~(CSUM_CHUNK - 1);
    if (whole)
        mdfour_update(&c->m4, (const uint8_t *)p, (size_t)whole);
    c->residue_len = len - whole;
    memcpy(c->residue, p + whole, (size_t)c->residue_len);
}

int file_sum_end(file_sum_ctx *c, char *sum)
{
    if (c->md5) {
        md5_result(&c->m5, (uint8_t *)sum);
        return MD5_DIGEST_LEN;
    }
    // Older peers leave out the final, padding update when it would be empty.
    if (c->residue_len > 0 || c->md4_tail_always)
        mdfour_update(&c->m4, c->residue, (size_t)c->residue_len);
    c->residue_len = 0;
    mdfour_result(&c->m4, (uint8_t *)sum);
    return MD4_DIGEST_LEN;
}

// The streaming checksum of the data path: one per process, from sum_init
// to sum_end.
static file_sum_ctx ss;

void sum_init(int32 seed) { file_sum_init(&ss, seed); }
void sum_update(const char *p, int32 len) { file_sum_update(&ss, p, len); }
int sum_end(char *sum) { return file_sum_end(&ss, sum); }

static int32 max_block_length(int protocol)
{
    return protocol < 30 ? OLD_MAX_BLOCK_SIZE : MAX_BLOCK_SIZE;
}

void sum_sizes_sqroot(sum_struct *sum, int64 len)
{
    if (len < 0) {
        sum->count = -1;
        return;
    }

    int32 blength;
    if (opts.block_size)
        blength = (int32)opts.block_size;
    else if (len <= (int64)BLOCK_SIZE * BLOCK_SIZE)
        blength = BLOCK_SIZE;
    else {
        int32 max_blength = max_block_length(session.protocol_version);
        int64 c = 1;
        for (int64 l = len; l >>= 2;)
            c <<= 1;
        if ((int32)c < 0 || c >= max_blength)
            blength = max_blength;
        else {
            int64 b = 0;
            do {
                b |= c;
                if (len < b * b)
                    b &= ~c;
                c >>= 1;
            } while (c >= 8);
            blength = b > BLOCK_SIZE ? (int32)b : BLOCK_SIZE;
        }
    }

    int32 s2length;
    if (session.protocol_version < 27)
        s2length = csum_length;
    else if (csum_length == SUM_LENGTH)
        s2length = SUM_LENGTH;
    else {
        int32 b = 10;
        for (int64 l = len; l >>= 1;)
            b += 2;
        for (int32 c = blength; (c >>= 1) && b;)
            b--;
        s2length = (b - 24) / 8;
        if (s2length < csum_length)
            s2length = csum_length;
        if (s2length > SUM_LENGTH)
            s2length = SUM_LENGTH;
    }

    sum->flength = len;
    sum->blength = blength;
    sum->s2length = s2length;
    sum->rem = (int32)(len % blength);
    int64 count = len / blength + (sum->rem != 0);
    sum->count = count > INT32_MAX ? -1 : (int32)count;
    sum->blocks = nullptr;

    if (sum->count && DEBUG_GTE(DELTASUM, 2)) {
        rprintf(OUT_INFO, "count=%s rem=%ld blength=%ld s2length=%d flength=%s\n",
                big_num(sum->count), (long)sum->rem, (long)sum->blength, sum->s2length,
                big_num(sum->flength));
    }
}

// Writes all of buf to the backup copy; false on a write error.
static bool write_copy(int fd, const char *buf, int32 len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, (size_t)len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        buf += n;
        len -= (int32)n;
    }
    return true;
}

// Blocks whose strong sums are computed together.
constexpr int SUMS_BATCH = CHECKSUM2_BATCH;

namespace {

// The signatures of a large regular basis are made in passes of many
// blocks: the tasks of a pass (each a run of blocks, read with pread into
// its thread's own buffer) run on the worker threads, then this thread sends
// the pass's sums in file order. Blocks are independent, so the sums and
// their order are those of the one-block-at-a-time loop.
constexpr int32 SIGN_TASK_BYTES = 256 * 1024;  // at least SUMS_BATCH blocks
constexpr int32 SIGN_PASS_BLOCKS = 65536;

struct sign_pass {
    int fd;
    OFF_T len;
    int32 blength;
    int32 task_blocks;   // a multiple of SUMS_BATCH
    int32 first;         // first block of the pass
    int32 end;           // block after the pass's last
    char *data;          // task_blocks * blength bytes per thread
    uint32 *sum1;        // per block of the pass
    char (*strong)[SUM_LENGTH];
};

void sign_task(void *ctx, int task, int slot)
{
    const sign_pass &p = *(const sign_pass *)ctx;
    int32 from = p.first + task * p.task_blocks;
    int32 to = std::min(p.end, from + p.task_blocks);
    OFF_T offset = (OFF_T)from * p.blength;
    OFF_T stop = std::min(p.len, (OFF_T)to * p.blength);
    char *data = p.data + (size_t)slot * p.task_blocks * p.blength;
    read_span(p.fd, data, (size_t)(stop - offset), offset);

    int32 i = from;
    for (; session.protocol_version >= 30 && i + SUMS_BATCH <= to
           && (OFF_T)(i + SUMS_BATCH) * p.blength <= p.len;
         i += SUMS_BATCH) {
        const char *blocks = data + (size_t)(i - from) * p.blength;
        uint8_t strong[SUMS_BATCH][MD5_DIGEST_LEN];
        get_checksum2_batch(blocks, p.blength, strong);
        for (int j = 0; j < SUMS_BATCH; j++) {
            p.sum1[i - p.first + j] = get_checksum1(blocks + (size_t)j * p.blength, p.blength);
            memcpy(p.strong[i - p.first + j], strong[j], MD5_DIGEST_LEN);
        }
    }
    for (; i < to; i++) {
        const char *b = data + (size_t)(i - from) * p.blength;
        OFF_T at = (OFF_T)i * p.blength;
        int32 n1 = p.len - at < p.blength ? (int32)(p.len - at) : p.blength;
        p.sum1[i - p.first] = get_checksum1(b, n1);
        get_checksum2(b, n1, p.strong[i - p.first]);
    }
}

// Sends the sums of every block of `sum`, read from the regular file `fd`.
void send_sums_parallel(int fd, const sum_struct &sum, int f_out, int width)
{
    sign_pass p = {};
    p.fd = fd;
    p.len = sum.flength;
    p.blength = sum.blength;
    p.task_blocks = std::max<int32>(SUMS_BATCH, SIGN_TASK_BYTES / sum.blength / SUMS_BATCH * SUMS_BATCH);
    const int32 pass_blocks = std::min(sum.count, SIGN_PASS_BLOCKS);
    p.data = new_array(char, (size_t)width * p.task_blocks * sum.blength);
    p.sum1 = new_array(uint32, (size_t)pass_blocks);
    p.strong = (char (*)[SUM_LENGTH])new_array(char, (size_t)pass_blocks * SUM_LENGTH);
    for (p.first = 0; p.first < sum.count; p.first = p.end) {
        p.end = sum.count - p.first < pass_blocks ? sum.count : p.first + pass_blocks;
        int tasks = (int)((p.end - p.first + p.task_blocks - 1) / p.task_blocks);
        run_parallel(tasks, sign_task, &p);
        for (int32 i = 0; i < p.end - p.first; i++) {
            write_int(f_out, (int32)p.sum1[i]);
            write_buf(f_out, p.strong[i], (size_t)sum.s2length);
        }
    }
    free(p.strong);
    free(p.sum1);
    free(p.data);
}

} // namespace

int generate_and_send_sums(int fd, OFF_T len, int f_out, int fd_copy)
{
    sum_struct sum;
    sum_sizes_sqroot(&sum, len);
    if (sum.count < 0)
        return -1;
    write_sum_head(f_out, &sum);

    if (opts.append_mode > 0 && fd_copy < 0)
        return 0;

    struct stat st;
    const int width = parallel_width();
    if (width > 1 && fd_copy < 0 && !DEBUG_GTE(DELTASUM, 3)
        && (OFF_T)sum.count * sum.blength >= 2 * (OFF_T)SIGN_TASK_BYTES
        && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        send_sums_parallel(fd, sum, f_out, width);
        return 0;
    }

    map_struct *mapbuf = len > 0 ? map_file(fd, len, 262144, sum.blength) : nullptr;
    OFF_T offset = 0;
    bool copy_ok = true;
    // From protocol 30 the strong sums are MD5 digests of equal-length,
    // independent blocks: take the full blocks eight at a time.
    const int32 full_blocks = sum.rem ? sum.count - 1 : sum.count;
    const bool batch = session.protocol_version >= 30 && fd_copy < 0 && !DEBUG_GTE(DELTASUM, 3);
    int32 i = 0;
    for (; batch && i + SUMS_BATCH <= full_blocks; i += SUMS_BATCH) {
        const char *map = map_ptr(mapbuf, offset, SUMS_BATCH * sum.blength);
        uint8_t strong[SUMS_BATCH][MD5_DIGEST_LEN];
        get_checksum2_batch(map, sum.blength, strong);
        for (int j = 0; j < SUMS_BATCH; j++) {
            write_int(f_out, (int32)get_checksum1(map + (size_t)j * sum.blength, sum.blength));
            write_buf(f_out, (const char *)strong[j], (size_t)sum.s2length);
        }
        offset += (OFF_T)SUMS_BATCH * sum.blength;
    }
    for (; i < sum.count; i++) {
        int32 n1 = len - offset < sum.blength ? (int32)(len - offset) : sum.blength;
        const char *map = map_ptr(mapbuf, offset, n1);
        if (fd_copy >= 0) {
            if (copy_ok && !write_copy(fd_copy, map, n1)) {
                rsyserr(OUT_XFER_ERROR, errno, "write failed on backup copy");
                copy_ok = false;
            }
            if (opts.append_mode > 0) {
                offset += n1;
                continue;
            }
        }
        char sum2[SUM_LENGTH];
        uint32 sum1 = get_checksum1(map, n1);
        get_checksum2(map, n1, sum2);
        if (DEBUG_GTE(DELTASUM, 3)) {
            rprintf(OUT_INFO, "chunk[%s] offset=%s len=%ld sum1=%08lx\n", big_num(i),
                    big_num(offset), (long)n1, (unsigned long)sum1);
        }
        write_int(f_out, (int32)sum1);
        write_buf(f_out, sum2, (size_t)sum.s2length);
        offset += n1;
    }
    unmap_file(mapbuf);
    return 0;
}

// The header: count, block length, strong-sum length (protocol 27 and
// newer only), remainder, each a 32-bit integer. All zero means no basis.
void write_sum_head(int f, const sum_struct *sum)
{
    static const sum_struct null_sum = {};
    if (!sum)
        sum = &null_sum;
    write_int(f, sum->count);
    write_int(f, sum->blength);
    if (session.protocol_version >= 27)
        write_int(f, sum->s2length);
    write_int(f, sum->rem);
}

int get_sum_head(wire_reader *r, sum_struct *sum)
{
    sum->blocks = nullptr;
    sum->flength = 0;
    if (get_int(r, &sum->count))
        return r->status;
    if (sum->count < 0)
        return wire_fail(r, RERR_PROTOCOL, "Invalid checksum count %ld [%s]\n", (long)sum->count, who_am_i());
    // A header with blocks needs a positive block length: a zero length
    // would never advance the matcher.
    if (get_int(r, &sum->blength))
        return r->status;
    if (sum->blength < 0 || sum->blength > max_block_length(r->protocol)
        || (sum->count > 0 && sum->blength == 0))
        return wire_fail(r, RERR_PROTOCOL, "Invalid block length %ld [%s]\n", (long)sum->blength, who_am_i());
    // Blocks need at least one strong byte, or every weak hit would count
    // as a match.
    if (r->protocol < 27)
        sum->s2length = csum_length;
    else if (get_int(r, &sum->s2length))
        return r->status;
    if (sum->s2length < 0 || sum->s2length > SUM_LENGTH || (sum->count > 0 && sum->s2length == 0))
        return wire_fail(r, RERR_PROTOCOL, "Invalid checksum length %d [%s]\n", sum->s2length, who_am_i());
    // Without blocks there can be no short last block either.
    if (get_int(r, &sum->rem))
        return r->status;
    if (sum->rem < 0 || sum->rem > sum->blength || (sum->count == 0 && sum->rem != 0))
        return wire_fail(r, RERR_PROTOCOL, "Invalid remainder length %ld [%s]\n", (long)sum->rem, who_am_i());
    return WIRE_OK;
}

void read_sum_head(int f, sum_struct *sum)
{
    wire_reader r;
    wire_init_fd(&r, f);
    if (get_sum_head(&r, sum) != WIRE_OK)
        wire_exit(&r);
}

int get_sums(wire_reader *r, sum_struct *s)
{
    if (get_sum_head(r, s))
        return r->status;
    if (opts.append_mode > 0) {
        s->flength = (OFF_T)s->count * s->blength;
        if (s->rem)
            s->flength -= s->blength - s->rem;
        return WIRE_OK;
    }
    if (s->count == 0)
        return WIRE_OK;

    // The array grows as the blocks arrive, so a count that the peer does
    // not back with data costs no more memory than the data it sends.
    size_t alloc = std::min<size_t>((size_t)s->count, 65536);
    s->blocks = new_array(sum_buf, alloc);
    OFF_T offset = 0;
    // A slow peer on an old protocol hears from us while a long list
    // arrives; a byte span has no peer waiting.
    int32 lull_mod = r->f >= 0 && r->protocol < 31 && allowed_lull ? allowed_lull * 5 : 0;
    for (int32 i = 0; i < s->count; i++) {
        if ((size_t)i == alloc) {
            alloc = std::min<size_t>((size_t)s->count, alloc * 2);
            s->blocks = (sum_buf *)my_alloc(s->blocks, alloc, sizeof(sum_buf), "receive_sums");
        }
        sum_buf *b = &s->blocks[i];
        int32 sum1;
        if (get_int(r, &sum1) || get_bytes(r, b->strong_sum, (size_t)s->s2length)) {
            free(s->blocks);
            s->blocks = nullptr;
            return r->status;
        }
        b->sum1 = (uint32)sum1;
        b->offset = offset;
        b->flags = 0;
        b->next_in_bucket = -1;
        b->len = i == s->count - 1 && s->rem != 0 ? s->rem : s->blength;
        offset += b->len;

        if (lull_mod && !(i % lull_mod))
            maybe_send_keepalive(time(nullptr), MSK_ALLOW_FLUSH);
    }
    s->flength = offset;
    return WIRE_OK;
}

sum_struct *receive_sums(int f)
{
    sum_struct *s = (sum_struct *)my_calloc(1, sizeof(sum_struct), "receive_sums");
    wire_reader r;
    wire_init_fd(&r, f);
    if (get_sums(&r, s) != WIRE_OK)
        wire_exit(&r);

    if (DEBUG_GTE(DELTASUM, 3)) {
        rprintf(OUT_INFO, "count=%s n=%ld rem=%ld\n", big_num(s->count), (long)s->blength,
                (long)s->rem);
        for (int32 i = 0; s->blocks && i < s->count; i++) {
            const sum_buf *b = &s->blocks[i];
            rprintf(OUT_INFO, "chunk[%d] len=%d offset=%s sum1=%08x\n", (int)i, (int)b->len,
                    big_num(b->offset), (unsigned)b->sum1);
        }
    }
    return s;
}

void free_sums(sum_struct *s)
{
    if (!s)
        return;
    free(s->blocks);
    free(s);
}
