// The token stream of one file: literal data and references to basis
// blocks, in the plain encoding or through one raw deflate stream per run.
// Owns the compressor and decompressor and the per-file compression level;
// knows nothing of how blocks are matched or written.
#pragma once

#include "common.h"

struct map_struct;
struct wire_reader;

// Flag bytes of the compressed encoding.
constexpr int TOK_END = 0x00;
constexpr int TOK_BLOCK_ABS = 0x20;   // 32-bit block number follows
constexpr int TOK_RUN_ABS = 0x21;     // block number, then a 16-bit run count
constexpr int TOK_DEFLATED = 0x40;    // 0x40-0x7F: 14-bit count of deflate bytes
constexpr int TOK_BLOCK_REL = 0x80;   // 0x80-0xBF: previous run end + 0..63
constexpr int TOK_RUN_REL = 0xC0;     // 0xC0-0xFF: as above, then a run count

constexpr int32 MAX_DATA_COUNT = 16383;     // deflate bytes per chunk
constexpr int32 MAX_RUN_TOKENS = 65536;     // blocks per run
constexpr int32 MAX_HISTORY_PIECE = 0xFFFF; // block bytes per history feed

// Sends the n literal bytes at `offset` of `buf`, then `token` (a block
// number, -1 for the end of the file, -2 for a flush of literal data
// alone). `toklen` is the referenced block's length.
void send_token(int f, int32 token, map_struct *buf, OFF_T offset, int32 n, int32 toklen);

// The next item: n > 0 literal bytes at *data, 0 the end of the file, a
// negative v block -(v + 1).
int32 recv_token(int f, char **data);

// The decoder behind recv_token(): the next item from `r` into *token.
// After a failure the next call starts a new file's stream.
int get_token(wire_reader *r, char **data, int32 *token);

// Tells the decompressor about a referenced block's bytes (compressed
// encoding only); ends the run when the stream so far cannot take them.
void see_token(const char *data, int32 toklen);
// The same for a decoder: the failure is recorded in `r`.
int see_token(wire_reader *r, const char *data, int32 toklen);

// Forgets a stream left unfinished, so that the next get_token() starts a
// new file's stream.
void end_token_stream();

// Ends the run when a block reference names a block the basis does not
// have; the receiver calls it for every block token.
void check_token_block(int32 ndx, int32 count);

// Per-file compression level from the file name and the no-compress lists:
// the --skip-compress suffixes and, when a daemon module is served, its
// "dont compress" patterns, which the daemon session puts here before the
// transfer (null outside a daemon).
extern const char *module_dont_compress;
void set_compression(const char *fname);
int current_compression_level();
void init_set_compression();
void add_suffix(const char *suf);
void add_nocompress_suffixes(const char *str);
