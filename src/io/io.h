// Buffered, multiplexed I/O on the peer stream and the wire encodings built on
// it. Owns the input, output and message rings and the message dispatch; knows
// nothing of file lists or the generator: the roles that own them install
// handlers for their messages, and file-list data is only forwarded.
#pragma once

#include "common.h"
#include "base/settings.h"

#include <string_view>

struct wire_reader;

// Message codes; a frame header carries code + MPLEX_BASE in its top byte.
constexpr int MPLEX_BASE = 7;
enum msgcode {
    MSG_DATA = 0,
    MSG_XFER_ERROR = 1,
    MSG_INFO = 2,
    MSG_ERROR = 3,
    MSG_WARNING = 4,
    MSG_SOCKET_ERROR = 5,
    MSG_LOG_ONLY = 6,
    MSG_CLIENT_INFO = 7,
    MSG_WIRE_ERROR = 8,
    MSG_REDO = 9,
    MSG_RECV_STATS = 10,
    MSG_IO_ERROR = 22,
    MSG_TIMEOUT = 33,
    MSG_NOOP = 42,
    MSG_ERROR_EXIT = 86,
    MSG_SUCCESS = 100,
    MSG_DELETED = 101,
    MSG_NO_SEND = 102,
};

// A message frame as read: its kind, its payload length and, for the kinds
// with a fixed payload, the value it carries.
struct msg_frame {
    int tag;
    size_t len;
    int32 val;   // REDO, IO_ERROR, TIMEOUT, ERROR_EXIT (0 when empty), SUCCESS, NO_SEND
    int64 total; // RECV_STATS, in this host's byte order (it comes from a local process)
};
// Reads a frame header and checks its length against its kind and against
// what this process takes (its role and the message handlers installed);
// fills m->tag and m->len before checking.
int get_msg_header(wire_reader *r, msg_frame *m);
// Reads and checks the fixed payload of a frame whose header passed;
// nothing for the kinds that carry text or data.
int get_msg_value(wire_reader *r, msg_frame *m);

// The outgoing data ring. A big ring means big writes, so a bulk transfer
// wakes its reader (and switches between processes) less often.
constexpr size_t IO_OUT_RING_SIZE = 262144;

constexpr int IOBUF_KEEP_BUFS = 0;
constexpr int IOBUF_FREE_BUFS = 1;
constexpr int IOBUF_SWITCHING = 2;

// Control indexes of the index stream.
constexpr int NDX_DONE = -1;
constexpr int NDX_FLIST_EOF = -2;
constexpr int NDX_DEL_STATS = -3;
constexpr int NDX_FLIST_OFFSET = -101;

// read_line flags.
constexpr int RL_EOL_NULLS = 1;
constexpr int RL_DUMP_COMMENTS = 2;
constexpr int RL_CONVERT = 4;

// Fixed-width and variable-length encoders (little-endian on the wire).
void write_byte(int f, uchar v);
void write_shortint(int f, unsigned short v);
void write_int(int f, int32 v);
void write_varint(int f, int32 v);
void write_varlong(int f, int64 v, uchar min_bytes);
void write_longint(int f, int64 v);
void write_varint30(int f, int32 v);
void write_varlong30(int f, int64 v, uchar min_bytes);
void write_buf(int f, const char *buf, size_t len);
void write_sbuf(int f, const char *str);
void write_vstring(int f, const char *str, int len);
void write_ndx(int f, int32 ndx);
void io_printf(int f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

uchar read_byte(int f);
unsigned short read_shortint(int f);
int32 read_int(int f);
int32 read_varint(int f);
int64 read_varlong(int f, uchar min_bytes);
int64 read_longint(int f);
int32 read_varint30(int f);
int64 read_varlong30(int f, uchar min_bytes);
void read_buf(int f, char *buf, size_t len);
void read_sbuf(int f, char *buf, size_t len);
int read_vstring(int f, char *buf, int bufsize);
int32 read_ndx(int f);
int read_line(int f, char *buf, size_t bufsize, int flags);
int read_line_old(int f, char *buf, size_t bufsize, int eof_ok);
// The same two over bytes: each takes its line from the front of *in, whose
// end reads as the end of the file.
int read_line_bytes(std::string_view *in, char *buf, size_t bufsize, int flags);
int read_line_old_bytes(std::string_view *in, char *buf, size_t bufsize, int eof_ok);
// Start both index-coding pairs afresh, as at process start (used by tests).
void reset_ndx_state();

// Direct descriptor I/O with blocking-until-complete semantics.
size_t safe_read(int fd, char *buf, size_t len);
// Bounds the silence safe_read waits through on a non-blocking descriptor:
// after `secs` seconds without a byte the process ends with RERR_TIMEOUT.
// 0 (the default) waits without limit. The daemon's handshake uses it.
void set_raw_read_timeout(int secs);
void safe_write(int fd, const char *buf, size_t len);

// The engine. Reads and writes on its input and output descriptors go
// through rings; writes leave only when a flush or a wait makes room, and a
// data frame's header is filled in when the frame is flushed. The end of
// input where a value is expected, a read or write error, or io_timeout
// seconds without traffic end the run (codes 12, 10, 30).
int io_start_buffering_in(int fd);
int io_start_buffering_out(int fd);
void io_end_buffering_in(int mode);
void io_end_buffering_out(int mode);
void io_start_multiplex_out(int fd);
void io_start_multiplex_in(int fd);
int io_end_multiplex_out(int mode);
int io_end_multiplex_in(int mode);
void io_set_sock_fds(int f_in, int f_out);
void set_io_timeout(int secs);
void io_flush(int flush_type);
// Shortens a ring so that a 4-byte header never straddles its end (by at
// most 3 bytes); restore rounds the size back up to its multiple of 256.
void reduce_iobuf_size(xbuf *ring, size_t new_size);
void restore_iobuf_size(xbuf *ring);
constexpr int NORMAL_FLUSH = 0;
constexpr int FULL_FLUSH = 1;
// Queues a message frame; returns 0 (and queues nothing) when output is not
// multiplexed. Queued messages go out before data not yet being flushed.
int send_msg(int code, const char *buf, size_t len, int convert);
void send_msg_int(int code, int num);
void maybe_send_keepalive(time_t now, int flags);
void maybe_flush_socket(int important);
void check_timeout(int allow_keepalive);
[[noreturn]] void whine_about_eof(int allow_kluge);
void drain_multiplex_messages();
// Reads and discards input until the peer closes (then exits quietly);
// returns at once when there is no open buffered stream both ways.
void noop_io_until_death();
void handle_kill_signal(int flush_ok);
void sleep_for_bwlimit(int bytes_written);
void read_a_msg();
// Installs the engine's hooks into the foundation (messages to the peer, the
// exit path's flush and goodbye).
void install_io_hooks();
void start_filesfrom_forwarding(int fd);
// Turns --files-from text into NUL-ended names in place, as they are sent
// on: the line ends of the new bytes buf[held..len) become NULs (unless the
// text is NUL-separated already), then every run of NULs in buf[0..len)
// shrinks to one and empty names drop. `lastchar` is the last byte sent
// before buf (NUL at the start). Returns the length kept.
size_t squeeze_names(char *buf, size_t held, size_t len, bool eol_nulls, char lastchar);
void forward_filesfrom_data();
void start_flist_forward(int ndx);
void stop_flist_forward();
void check_for_d_option_error(const char *msg);

// What a message means to the role that gets it, installed by that role.
// read_a_msg has checked the length; `val` is the index an index message
// carries (MSG_REDO, MSG_SUCCESS, MSG_NO_SEND) or, for MSG_DELETED, the
// item's type (S_IFDIR or S_IFREG) with `name` its name in the local set.
// A code without a handler is passed on by a middle process (MSG_NO_SEND
// in a receiver, MSG_DELETED in a generator), else refused as invalid.
typedef void (*msg_handler)(int32 val, const char *name);
void set_msg_handler(int code, msg_handler fn);

// Installed by a unit that sends file lists directory by directory: the
// engine sends more of them while it would otherwise wait, as long as
// `lookahead` (entries sent but not finished) stays below 10000.
struct extra_flist_hook_table {
    int (*lookahead)();
    void (*send)(int f, int at_least);
};
extern extra_flist_hook_table extra_flist_hooks;

// Called while the engine waits for output room with more than 512 bytes of
// multiplexed input buffered (the generator reads its receiver's reports).
extern void (*input_waiting_hook)();

// Installed by a unit that holds back work the peer may be waiting for (the
// receiver's files still being verified): when the engine needs input,
// `holding` says there is such work and no input comes for a short while,
// it calls `finish` before it waits on.
struct input_idle_hook_table {
    bool (*holding)();
    void (*finish)();
};
extern input_idle_hook_table input_idle_hooks;

// For a reader that takes data and messages from the multiplexed input in
// turns: whether a data frame is being read, and the input descriptor.
bool io_data_frame_open();
int io_input_fd();

// maybe_send_keepalive flags
constexpr int MSK_ALLOW_FLUSH = 1;
constexpr int MSK_ACTIVE_RECEIVER = 2;

extern int allowed_lull;
extern int sock_f_in, sock_f_out;
extern int64 total_data_read, total_data_written;
extern int flist_eof;
extern int kluge_around_eof;
extern int got_kill_signal;
extern int batch_fd;
// Descriptors whose traffic is copied to batch_fd while recording a batch; -1 none.
extern int write_batch_monitor_in, write_batch_monitor_out;
extern int msgdone_cnt;
// The sender may send further file lists while it waits on its descriptors.
extern int extra_flist_sending_enabled;
extern time_t last_io_in, last_io_out;
