// The token stream of one file, in the plain encoding or compressed. The
// compressed form keeps one deflate stream per process for the whole run;
// each referenced block also goes into its history (and through the
// receiver's inflater) so later literal data can refer back to its bytes.
#include "delta/token.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "base/exit.h"
#include "base/role.h"
#include "delta/checksum.h"
#include "delta/fileio.h"
#include "io/compat.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "lib/wildmatch.h"
#include "log/log.h"
#include "base/settings.h"

namespace {

// Deflate output for CHUNK_SIZE input can exceed it a little.
constexpr int32 AVAIL_OUT_SIZE = CHUNK_SIZE * 1001 / 1000 + 16;

int compression_level = Z_DEFAULT_COMPRESSION;
bool compression_level_set;

int file_compression_level()
{
    return compression_level_set ? compression_level : opts.def_compress_level;
}

int bad_block_token(wire_reader *r, int64 t)
{
    return wire_fail(r, RERR_STREAMIO, "invalid block token %lld [%s]\n", (long long)t, who_am_i());
}

// ---- plain encoding ----

// Literal pieces go as a positive 32-bit length and the bytes; a token t
// as the 32-bit value -(t + 1), so the end of the file is 0.
void simple_send_token(int f, int32 token, map_struct *buf, OFF_T offset, int32 n)
{
    for (int32 l = 0; l < n;) {
        int32 n1 = n - l < CHUNK_SIZE ? n - l : CHUNK_SIZE;
        write_int(f, n1);
        write_buf(f, map_ptr(buf, offset + l, n1), (size_t)n1);
        l += n1;
    }
    if (token != -2)
        write_int(f, -(token + 1));
}

char *plain_buf;
int32 plain_residue;

int simple_recv_token(wire_reader *r, char **data, int32 *token)
{
    if (!plain_buf)
        plain_buf = new_array(char, CHUNK_SIZE);
    if (plain_residue == 0) {
        int32 i;
        if (get_int(r, &i))
            return r->status;
        if (i <= 0) {
            *token = i;
            return WIRE_OK;
        }
        plain_residue = i;
    }
    int32 n = plain_residue < CHUNK_SIZE ? plain_residue : CHUNK_SIZE;
    if (get_bytes(r, plain_buf, (size_t)n))
        return r->status;
    plain_residue -= n;
    *data = plain_buf;
    *token = n;
    return WIRE_OK;
}

// ---- compressed encoding, sending side ----

z_stream tx_strm;
bool tx_ready;
char *obuf;            // [2-byte chunk head][up to MAX_DATA_COUNT deflate bytes]
int32 last_token = -1;
int32 run_start;
int32 last_run_end;
bool flush_pending;

void write_run(int f)
{
    int32 r = last_token - run_start;
    int64 d = (int64)run_start - last_run_end;
    if (d >= 0 && d <= 63)
        write_byte(f, (uchar)((r ? TOK_RUN_REL : TOK_BLOCK_REL) + d));
    else {
        write_byte(f, (uchar)(r ? TOK_RUN_ABS : TOK_BLOCK_ABS));
        write_int(f, run_start);
    }
    if (r) {
        write_byte(f, (uchar)(r & 0xFF));
        write_byte(f, (uchar)(r >> 8));
    }
    last_run_end = last_token;
}

// Literal data through the deflater. Every chunk on the wire is a flag
// byte 0x40 + (count >> 8), the low count byte, and the bytes. A sync flush
// ends with 00 00 FF FF; those 4 bytes are held back (the receiver puts
// them in itself at the next token) and carried to the next chunk if more
// output follows.
void send_deflated_data(int f, int32 token, map_struct *buf, OFF_T offset, int32 nb)
{
    tx_strm.avail_in = 0;
    tx_strm.next_out = (Bytef *)obuf + 2;
    tx_strm.avail_out = MAX_DATA_COUNT;
    int flush;
    bool room_full;
    do {
        if (tx_strm.avail_in == 0 && nb != 0) {
            int32 n1 = nb < CHUNK_SIZE ? nb : CHUNK_SIZE;
            tx_strm.next_in = (Bytef *)map_ptr(buf, offset, n1);
            tx_strm.avail_in = (uInt)n1;
            offset += n1;
            nb -= n1;
        }
        flush = nb == 0 && token != -2 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
        int r = deflate(&tx_strm, flush);
        if (r != Z_OK && !(r == Z_BUF_ERROR && tx_strm.avail_in == 0)) {
            rprintf(OUT_ERROR, "deflate returned %d\n", r);
            exit_cleanup(RERR_STREAMIO);
        }
        room_full = tx_strm.avail_out == 0;
        if ((nb == 0 && tx_strm.avail_in == 0) || room_full) {
            int32 n = MAX_DATA_COUNT - (int32)tx_strm.avail_out;
            if (flush != Z_NO_FLUSH)
                n -= 4;
            if (n > 0) {
                obuf[0] = (char)(TOK_DEFLATED + (n >> 8));
                obuf[1] = (char)(n & 0xFF);
                write_buf(f, obuf, (size_t)n + 2);
            }
            if (flush != Z_NO_FLUSH) {
                memmove(obuf + 2, obuf + 2 + n, 4);
                tx_strm.next_out = (Bytef *)obuf + 6;
                tx_strm.avail_out = MAX_DATA_COUNT - 4;
            } else {
                tx_strm.next_out = (Bytef *)obuf + 2;
                tx_strm.avail_out = MAX_DATA_COUNT;
            }
        }
    } while (nb != 0 || tx_strm.avail_in != 0 || room_full);
    flush_pending = token == -2;
}

// Matched data costs no compression work: the receiver puts each block's
// bytes into its inflater's window, and the deflater is told the same bytes
// with deflateSetDictionary, which a raw stream accepts whenever a sync
// flush has consumed all input. Only the last window's worth of them can be
// referred to, so the blocks of a run are remembered as one stretch of the
// new file (they follow each other there) and handed over, at most
// DEFLATE_WINDOW bytes of its end, only when literal data comes next.
constexpr int32 DEFLATE_WINDOW = 32768;

OFF_T history_start;   // the stretch of matched data not yet in the window
OFF_T history_end;

void set_history(const char *data, int32 len)
{
    int r = deflateSetDictionary(&tx_strm, (const Bytef *)data, (uInt)len);
    if (r != Z_OK) {
        rprintf(OUT_ERROR, "deflate on token returned %d (%d bytes left)\n", r, (int)len);
        exit_cleanup(RERR_STREAMIO);
    }
}

void flush_history(map_struct *buf)
{
    int64 len = history_end - history_start;
    if (len <= 0)
        return;
    int32 n = len < DEFLATE_WINDOW ? (int32)len : DEFLATE_WINDOW;
    set_history(map_ptr(buf, history_end - n, n), n);
    history_start = history_end;
}

// A matched block's bytes go into the history as the receiver feeds them:
// pieces of at most MAX_HISTORY_PIECE bytes, consecutive from protocol 31
// on, each taken from the block's start again below it.
void send_block_history(map_struct *buf, OFF_T offset, int32 toklen)
{
    if (session.protocol_version >= 31 || toklen <= MAX_HISTORY_PIECE) {
        if (history_end != offset)
            flush_history(buf);
        if (history_start == history_end)
            history_start = offset;
        history_end = offset + toklen;
        return;
    }
    flush_history(buf);
    for (; toklen > 0; toklen -= MAX_HISTORY_PIECE) {
        int32 n1 = toklen < MAX_HISTORY_PIECE ? toklen : MAX_HISTORY_PIECE;
        int32 skip = n1 > DEFLATE_WINDOW ? n1 - DEFLATE_WINDOW : 0;
        set_history(map_ptr(buf, offset + skip, n1 - skip), n1 - skip);
    }
}

void send_deflated_token(int f, int32 token, map_struct *buf, OFF_T offset, int32 nb,
                         int32 toklen)
{
    if (last_token == -1) {
        int level = file_compression_level();
        if (!tx_ready) {
            memset(&tx_strm, 0, sizeof tx_strm);
            if (deflateInit2(&tx_strm, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
                rprintf(OUT_ERROR, "compression init failed\n");
                exit_cleanup(RERR_PROTOCOL);
            }
            obuf = new_array(char, AVAIL_OUT_SIZE);
            tx_ready = true;
        } else {
            deflateReset(&tx_strm);
            deflateParams(&tx_strm, level, Z_DEFAULT_STRATEGY);
        }
        last_run_end = 0;
        run_start = token;
        flush_pending = false;
        history_start = history_end = 0;
    } else if (last_token == -2) {
        run_start = token;
    } else if (nb != 0 || token != last_token + 1 || (int64)token >= (int64)run_start + MAX_RUN_TOKENS) {
        write_run(f);
        run_start = token;
    }
    last_token = token;

    if (nb != 0 || flush_pending) {
        flush_history(buf);
        send_deflated_data(f, token, buf, offset, nb);
    }

    if (token == -1) {
        write_byte(f, TOK_END);
        last_token = -1;
    } else if (token >= 0 && toklen > 0)
        send_block_history(buf, offset + nb, toklen);
}

// ---- compressed encoding, receiving side ----

enum { R_INIT, R_IDLE, R_RUNNING, R_INFLATING, R_INFLATED };

z_stream rx_strm;
bool rx_ready;
char *cbuf;   // one chunk of deflate input
char *dbuf;   // inflated output
int recv_state = R_INIT;
int32 rx_token;
int32 rx_run;
int32 saved_flag;   // flag byte + 0x10000, 0 when none

// Inflates the pending input into the discard buffer; returns Z_OK, or
// the error inflate reported.
int inflate_discard(int flush)
{
    do {
        rx_strm.next_out = (Bytef *)dbuf;
        rx_strm.avail_out = AVAIL_OUT_SIZE;
        int r = inflate(&rx_strm, flush);
        if (r == Z_BUF_ERROR)
            break;
        if (r != Z_OK)
            return r;
    } while (rx_strm.avail_in != 0 || rx_strm.avail_out == 0);
    return Z_OK;
}

int recv_deflated_token(wire_reader *rd, char **data, int32 *token)
{
    for (;;) {
        switch (recv_state) {
        case R_INIT:
            if (!rx_ready) {
                memset(&rx_strm, 0, sizeof rx_strm);
                if (inflateInit2(&rx_strm, -15) != Z_OK)
                    return wire_fail(rd, RERR_PROTOCOL, "inflate init failed\n");
                cbuf = new_array(char, MAX_DATA_COUNT);
                dbuf = new_array(char, AVAIL_OUT_SIZE);
                rx_ready = true;
            } else
                inflateReset(&rx_strm);
            recv_state = R_IDLE;
            rx_token = 0;
            break;

        case R_IDLE:
        case R_INFLATED: {
            int flag;
            if (saved_flag) {
                flag = saved_flag & 0xFF;
                saved_flag = 0;
            } else {
                uchar b;
                if (get_byte(rd, &b))
                    return rd->status;
                flag = b;
            }
            if ((flag & 0xC0) == TOK_DEFLATED) {
                // The 14-bit count never exceeds the chunk buffer.
                uchar low;
                if (get_byte(rd, &low))
                    return rd->status;
                int32 n = ((flag & 0x3F) << 8) + low;
                if (get_bytes(rd, cbuf, (size_t)n))
                    return rd->status;
                rx_strm.next_in = (Bytef *)cbuf;
                rx_strm.avail_in = (uInt)n;
                recv_state = R_INFLATING;
                break;
            }
            if (recv_state == R_INFLATED) {
                rx_strm.next_out = (Bytef *)dbuf;
                rx_strm.avail_out = AVAIL_OUT_SIZE;
                int r = inflate(&rx_strm, Z_SYNC_FLUSH);
                int32 n = AVAIL_OUT_SIZE - (int32)rx_strm.avail_out;
                if (r != Z_OK && r != Z_BUF_ERROR)
                    return wire_fail(rd, RERR_STREAMIO, "inflate flush returned %d (%d bytes)\n", r, (int)n);
                if (n > 0 && r != Z_BUF_ERROR) {
                    saved_flag = flag + 0x10000;
                    *data = dbuf;
                    *token = n;
                    return WIRE_OK;
                }
                // The sender held back the end of its sync flush; put it in.
                if (!inflateSyncPoint(&rx_strm))
                    return wire_fail(rd, RERR_STREAMIO, "decompressor lost sync!\n");
                static const char sync_tail[4] = {0, 0, (char)0xFF, (char)0xFF};
                rx_strm.next_in = (Bytef *)sync_tail;
                rx_strm.avail_in = 4;
                if (int zr = inflate_discard(Z_SYNC_FLUSH))
                    return wire_fail(rd, RERR_STREAMIO, "inflate flush returned %d\n", zr);
                recv_state = R_IDLE;
            }
            if (flag == TOK_END) {
                recv_state = R_INIT;
                *token = 0;
                return WIRE_OK;
            }
            int64 t;
            if (flag & TOK_BLOCK_REL) {
                t = (int64)rx_token + (flag & 0x3F);
                flag >>= 6;
            } else {
                int32 abs_token;
                if (get_int(rd, &abs_token))
                    return rd->status;
                t = abs_token;
            }
            // A negative or overflowing number would read as the end of
            // the file or as literal data.
            if (t < 0 || t > INT32_MAX - 1)
                return bad_block_token(rd, t);
            rx_token = (int32)t;
            if (flag & 1) {
                // The run count: 16 bits, least-significant byte first.
                unsigned short run;
                if (get_shortint(rd, &run))
                    return rd->status;
                rx_run = run;
                if (rx_run == 0 || (int64)rx_token + rx_run > INT32_MAX - 1)
                    return bad_block_token(rd, (int64)rx_token + rx_run);
                recv_state = R_RUNNING;
            }
            *token = -1 - rx_token;
            return WIRE_OK;
        }

        case R_INFLATING: {
            rx_strm.next_out = (Bytef *)dbuf;
            rx_strm.avail_out = AVAIL_OUT_SIZE;
            int r = inflate(&rx_strm, Z_NO_FLUSH);
            int32 n = AVAIL_OUT_SIZE - (int32)rx_strm.avail_out;
            if (r != Z_OK)
                return wire_fail(rd, RERR_STREAMIO, "inflate returned %d (%d bytes)\n", r, (int)n);
            if (rx_strm.avail_in == 0)
                recv_state = R_INFLATED;
            if (n > 0) {
                *data = dbuf;
                *token = n;
                return WIRE_OK;
            }
            break;
        }

        case R_RUNNING:
            ++rx_token;
            if (--rx_run == 0)
                recv_state = R_IDLE;
            *token = -1 - rx_token;
            return WIRE_OK;
        }
    }
}

// The receiver's copy of the sender's history feed: the block's bytes go
// through the inflater as stored deflate blocks (a 5-byte header: 0, the
// length and its complement, least-significant byte first). A stream the
// inflater cannot take is the peer's fault and recorded in `rd`.
int see_deflate_token(wire_reader *rd, const char *data, int32 toklen)
{
    for (int32 j = 0; toklen > 0;) {
        int32 n1 = toklen < MAX_HISTORY_PIECE ? toklen : MAX_HISTORY_PIECE;
        const char *p = session.protocol_version >= 31 ? data + j : data;
        toklen -= n1;
        j += n1;
        char hdr[5] = {0, (char)(n1 & 0xFF), (char)(n1 >> 8), (char)(~n1 & 0xFF),
                       (char)((~n1 >> 8) & 0xFF)};
        rx_strm.next_in = (Bytef *)hdr;
        rx_strm.avail_in = 5;
        int r = inflate_discard(Z_SYNC_FLUSH);
        if (r == Z_OK) {
            rx_strm.next_in = (Bytef *)p;
            rx_strm.avail_in = (uInt)n1;
            r = inflate_discard(Z_SYNC_FLUSH);
        }
        if (r == Z_OK && rx_strm.avail_in)
            r = Z_BUF_ERROR;
        if (r != Z_OK)
            return wire_fail(rd, RERR_STREAMIO, "inflate (token) returned %d\n", r);
    }
    return WIRE_OK;
}

} // namespace

void send_token(int f, int32 token, map_struct *buf, OFF_T offset, int32 n, int32 toklen)
{
    if (!opts.do_compression)
        simple_send_token(f, token, buf, offset, n);
    else
        send_deflated_token(f, token, buf, offset, n, toklen);
}

int get_token(wire_reader *r, char **data, int32 *token)
{
    int rc = opts.do_compression ? recv_deflated_token(r, data, token) : simple_recv_token(r, data, token);
    // Nothing of the broken stream carries over to the next one.
    if (rc != WIRE_OK)
        end_token_stream();
    return rc;
}

int32 recv_token(int f, char **data)
{
    wire_reader r;
    wire_init_fd(&r, f);
    int32 token;
    if (get_token(&r, data, &token) != WIRE_OK)
        wire_exit(&r);
    return token;
}

int see_token(wire_reader *r, const char *data, int32 toklen)
{
    return opts.do_compression ? see_deflate_token(r, data, toklen) : WIRE_OK;
}

void see_token(const char *data, int32 toklen)
{
    wire_reader r;
    wire_init_bytes(&r, {}, session.protocol_version);
    if (see_token(&r, data, toklen) != WIRE_OK)
        wire_exit(&r);
}

void end_token_stream()
{
    recv_state = R_INIT;
    saved_flag = 0;
    plain_residue = 0;
}

void check_token_block(int32 ndx, int32 count)
{
    if (ndx < 0 || ndx >= count) {
        rprintf(OUT_ERROR, "invalid block token %ld (basis has %ld blocks) [%s]\n", (long)ndx,
                (long)count, who_am_i());
        exit_cleanup(RERR_STREAMIO);
    }
}

// ---- choosing the level per file ----

const char *module_dont_compress;

namespace {

// One level of the suffix tree: nodes sorted by ascending (signed) char.
struct suffix_node {
    signed char letter;
    bool word_end;
    suffix_node *next;       // next node on this level
    suffix_node *children;   // the level below
};

suffix_node *suffix_tree;
char **match_list;           // wildcard patterns, null-terminated
int match_count;
int default_level;
bool compression_inited;

void add_match_pattern(const char *pat, size_t len)
{
    match_list = (char **)my_alloc(match_list, (size_t)match_count + 2, sizeof(char *),
                                   "add_nocompress_suffixes");
    char *p = (char *)my_alloc(nullptr, len + 1, 1, "add_nocompress_suffixes");
    memcpy(p, pat, len);
    p[len] = '\0';
    match_list[match_count++] = p;
    match_list[match_count] = nullptr;
}

void clear_lists()
{
    for (int i = 0; i < match_count; i++)
        free(match_list[i]);
    free(match_list);
    match_list = nullptr;
    match_count = 0;
    // The tree's nodes are few and live for the process; dropping the root
    // is enough to make it empty.
    suffix_tree = nullptr;
}

} // namespace

// Adds a lower-case suffix; "[abc]" stands for each of its characters.
void add_suffix(const char *suf)
{
    const char *open = strchr(suf, '[');
    if (open) {
        const char *close = strchr(open + 1, ']');
        if (close && close - open - 1 > 1) {
            size_t head = (size_t)(open - suf);
            size_t rest = strlen(close + 1);
            char *buf = (char *)my_alloc(nullptr, head + 1 + rest + 1, 1, "add_suffix");
            memcpy(buf, suf, head);
            memcpy(buf + head + 1, close + 1, rest + 1);
            for (const char *c = open + 1; c < close; c++) {
                buf[head] = *c;
                add_suffix(buf);
            }
            free(buf);
            return;
        }
        if (close && close == open + 1) {
            // "[]" stands for no character at all: nothing to add.
            return;
        }
    }

    suffix_node **level = &suffix_tree;
    suffix_node *node = nullptr;
    for (const char *p = suf; *p; p++) {
        signed char ch = (signed char)*p;
        suffix_node **link = level;
        while (*link && (*link)->letter < ch)
            link = &(*link)->next;
        if (!*link || (*link)->letter != ch) {
            suffix_node *n = (suffix_node *)my_calloc(1, sizeof(suffix_node), "add_suffix");
            n->letter = ch;
            n->next = *link;
            *link = n;
        }
        node = *link;
        level = &node->children;
    }
    if (node)
        node->word_end = true;
}

// Space-separated patterns: "*.SUFFIX" goes into the suffix tree, "*"
// alone turns compression off for every file, anything else is a wildcard.
void add_nocompress_suffixes(const char *str)
{
    char *copy = my_strdup(str, "add_nocompress_suffixes");
    for (char *p = copy; *p; p++)
        *p = (char)tolower((unsigned char)*p);
    for (char *tok = copy; *tok;) {
        while (*tok == ' ')
            tok++;
        if (!*tok)
            break;
        char *end = tok;
        while (*end && *end != ' ')
            end++;
        size_t len = (size_t)(end - tok);
        if (len == 1 && *tok == '*') {
            clear_lists();
            default_level = 0;
            break;
        }
        bool plain_suffix = len > 2 && tok[0] == '*' && tok[1] == '.';
        for (char *c = tok + 2; plain_suffix && c < end; c++)
            plain_suffix = *c != '.' && *c != '?' && *c != '*';
        if (plain_suffix) {
            char save = *end;
            *end = '\0';
            add_suffix(tok + 2);
            *end = save;
        } else
            add_match_pattern(tok, len);
        tok = end;
    }
    free(copy);
}

void init_set_compression()
{
    compression_inited = true;
    default_level = opts.def_compress_level;
    if (opts.skip_compress) {
        char *copy = my_strdup(opts.skip_compress, "set_compression");
        for (char *p = copy; *p; p++)
            *p = (char)tolower((unsigned char)*p);
        for (char *s = strtok(copy, "/"); s; s = strtok(nullptr, "/"))
            add_suffix(s);
        free(copy);
    }
    if (module_dont_compress)
        add_nocompress_suffixes(module_dont_compress);
}

void set_compression(const char *fname)
{
    if (!opts.do_compression)
        return;
    if (!compression_inited)
        init_set_compression();

    compression_level = default_level;
    compression_level_set = true;
    if (!match_list && !suffix_tree)
        return;

    const char *base = strrchr(fname, '/');
    base = base ? base + 1 : fname;
    for (int i = 0; i < match_count; i++) {
        if (iwildmatch(match_list[i], base)) {
            compression_level = 0;
            return;
        }
    }

    const char *dot = strrchr(base, '.');
    if (!dot || dot == base)
        return;
    const suffix_node *level = suffix_tree, *node = nullptr;
    for (const char *p = dot + 1; *p; p++) {
        signed char ch = (signed char)tolower((unsigned char)*p);
        while (level && level->letter < ch)
            level = level->next;
        if (!level || level->letter != ch)
            return;
        node = level;
        level = node->children;
    }
    if (node && node->word_end)
        compression_level = 0;
}

int current_compression_level()
{
    return file_compression_level();
}
