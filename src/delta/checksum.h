// Checksums of the delta transfer (the rolling weak sum, the strong block
// sum, whole-file sums) and the block signatures built from them: sizing,
// the signature header, sending a basis file's signatures and reading them.
// The matching itself lives in match.cpp.
#pragma once

#include "common.h"
#include "lib/md5.h"
#include "lib/mdfour.h"

struct wire_reader;

constexpr int SUM_LENGTH = 16;          // strong digest length, MD4 and MD5 alike
constexpr int MAX_DIGEST_LEN = 16;
constexpr int SHORT_SUM_LENGTH = 2;     // first-pass minimum strong-sum length
constexpr int32 BLOCK_SIZE = 700;
constexpr int32 MAX_BLOCK_SIZE = 1 << 17;      // protocol 30 and newer
constexpr int32 OLD_MAX_BLOCK_SIZE = 1 << 29;  // below 30
constexpr int32 CHUNK_SIZE = 32 * 1024;        // literal piece and checksum feed size
constexpr int32 CSUM_CHUNK = 64;

constexpr uint16_t BLOCK_AT_OWN_OFFSET = 0x0001;

// One block of a basis file.
struct sum_buf {
    OFF_T offset;
    int32 len;
    uint32 sum1;
    int32 next_in_bucket;   // -1 ends the hash chain
    uint16_t flags;
    char strong_sum[SUM_LENGTH];
};

// The block signatures of one file. `count` -1 marks a file too large to
// describe; `rem` is the length of a short last block, else 0.
struct sum_struct {
    OFF_T flength;
    sum_buf *blocks;
    int32 count;
    int32 blength;
    int32 rem;
    int32 s2length;
};

extern int csum_length;

// The checksum seed as the four little-endian bytes the digests append.
void seed_bytes(char out[4], int32 seed);
uint32 get_checksum1(const char *buf, int32 len);
void get_checksum2(const char *buf, int32 len, char *sum);
// The strong sums (protocol 30 and newer) of CHECKSUM2_BATCH consecutive
// blocks of `blen` bytes starting at `data`, computed side by side.
constexpr int CHECKSUM2_BATCH = 8;
void get_checksum2_batch(const char *data, int32 blen, uint8_t sums[][MD5_DIGEST_LEN]);
void file_checksum(const char *fname, char *sum, OFF_T size);

// A streaming whole-file checksum: MD5 from protocol 30, before it MD4 over
// the seed and the data, fed in 64-byte pieces. The protocol is read at
// init only, so a context may be fed and ended on another thread.
struct file_sum_ctx {
    int md5;
    int md4_tail_always;
    md5_context m5;
    mdfour_ctx m4;
    uint8_t residue[CSUM_CHUNK];
    int32 residue_len;
};
void file_sum_init(file_sum_ctx *c, int32 seed);
void file_sum_update(file_sum_ctx *c, const char *p, int32 len);
int file_sum_end(file_sum_ctx *c, char *sum);

// One streaming whole-file checksum per process, on the calling thread.
void sum_init(int32 seed);
void sum_update(const char *p, int32 len);
int sum_end(char *sum);

void sum_sizes_sqroot(sum_struct *sum, int64 len);
int generate_and_send_sums(int fd, OFF_T len, int f_out, int fd_copy);
void write_sum_head(int f, const sum_struct *sum);
void read_sum_head(int f, sum_struct *sum);
sum_struct *receive_sums(int f);

// The decoders behind read_sum_head() and receive_sums(): the header, and
// the header with the block sums that follow it (none in append mode). On
// failure no block array is left allocated.
int get_sum_head(wire_reader *r, sum_struct *sum);
int get_sums(wire_reader *r, sum_struct *s);
void free_sums(sum_struct *s);
