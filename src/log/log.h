// Message output: every text for people goes through rwrite, reached by
// rprintf and rsyserr. Routing depends on the role (client, server, receiver
// on a server, daemon); the log file and syslog are kept here too.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

enum logcode {
    OUT_NONE = 0,
    OUT_XFER_ERROR = 1,
    OUT_INFO = 2,
    OUT_ERROR = 3,
    OUT_WARNING = 4,
    OUT_SOCKET_ERROR = 5,
    OUT_LOG_ONLY = 6,
    OUT_CLIENT_INFO = 7,
    OUT_WIRE_ERROR = 8,
};

// Longest text a log line carries; longer texts are cut.
constexpr int LOG_LINE_MAX = 2047;

// Formats into a 5120-byte buffer; a longer text ends in "[...]" (and the
// format's final newline, if it has one).
void rprintf(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "tovel: TEXT: STRERROR (ERRNO)\n"; a text that does not fit ends the run.
void rsyserr(int code, int errcode, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Routes one message of class `code`. `is_wire_text` marks text that is in
// the transfer character set (it came from the peer).
void rwrite(int code, const char *buf, int len, int is_wire_text);
// Flushes the stream a message of class `code` would use.
void rflush(int code);

// A daemon's server cannot send messages until its message channel is open,
// and drops them meanwhile. While holding is on, the messages for the client
// that it drops are kept instead (a few kilobytes at most), and
// log_release_held sends them, once the channel is open, in their order.
void log_hold_for_peer(bool on);
void log_release_held();

// Sets up the log file or syslog on first need; `restart` is for a daemon
// entering a module, whose settings may name another destination.
void log_init(int restart);
void logfile_open();
// Closes the log file; the next log line reopens it (a daemon closes it while
// idle so that it can be rotated). To stop logging, clear logfile_name too.
void logfile_close();
void logfile_reopen();
void syslog_init();
// Writes one line to the log file ("YYYY/MM/DD hh:mm:ss [pid] text") or, with
// no file, to syslog at `priority`.
void logit(int priority, const char *text);

// Where messages meet units above the foundation. Each hook is installed at
// program start by the unit that owns the resource; one not installed acts
// as if that resource were absent (no multiplexed output, no daemon).
struct log_hook_table {
    // Queues a message frame as it is (the I/O engine's send_msg); returns 0
    // when output is not multiplexed.
    int (*send_msg)(int code, const char *buf, size_t len, int convert);
    // The same for a text of class `code` to the peer, under the message
    // code the peer's protocol knows for it.
    int (*send_text)(int code, const char *buf, size_t len, int convert);
    // The daemon configuration's log file for the current module.
    const char *(*module_log_file)();
    // Its syslog facility for the current module (`for_module`) or the
    // global section.
    int (*syslog_facility)(int for_module);
};
extern log_hook_table log_hooks;

// Writes `len` bytes to `f`, escaping control bytes (and, with `use_isprint`,
// unprintable ones) as a backslash, '#' and three octal digits. A backslash
// that starts such a sequence in the text is escaped itself, so the output
// stays unambiguous. A failed write ends the run with RERR_MESSAGEIO.
void filtered_fwrite(FILE *f, const char *buf, int len, int use_isprint);

extern int msgs2stderr;
// The reader of the message output went away (EPIPE); the run ends quietly.
extern int messages_output_closed;
extern int send_msgs_to_gen;
extern int output_needs_newline;
extern int got_xfer_error;
extern int log_initialised;
extern int logfile_was_closed;
// Set while a listening daemon starts up: what it logs is shown on stderr
// as well, since no client is there to be told why the start failed.
extern int daemon_start_to_stderr;

// Output-level words (indexes into info_levels / debug_levels).
enum info_word {
    INFO_BACKUP, INFO_COPY, INFO_DEL, INFO_FLIST, INFO_MISC, INFO_MOUNT, INFO_NAME,
    INFO_PROGRESS, INFO_REMOVE, INFO_SKIP, INFO_STATS, INFO_SYMSAFE,
    COUNT_INFO
};
enum debug_word {
    DEBUG_ACL, DEBUG_BACKUP, DEBUG_BIND, DEBUG_CHDIR, DEBUG_CONNECT, DEBUG_CMD, DEBUG_DEL,
    DEBUG_DELTASUM, DEBUG_DUP, DEBUG_EXIT, DEBUG_FILTER, DEBUG_FLIST, DEBUG_FUZZY,
    DEBUG_GENR, DEBUG_HASH, DEBUG_HLINK, DEBUG_ICONV, DEBUG_IO, DEBUG_OWN, DEBUG_PROTO,
    DEBUG_RECV, DEBUG_SEND, DEBUG_TIME,
    COUNT_DEBUG
};
extern short info_levels[COUNT_INFO];
extern short debug_levels[COUNT_DEBUG];

#define INFO_GTE(word, lvl) (info_levels[INFO_##word] >= (lvl))
#define INFO_EQ(word, lvl) (info_levels[INFO_##word] == (lvl))
#define DEBUG_GTE(word, lvl) (debug_levels[DEBUG_##word] >= (lvl))
#define DEBUG_EQ(word, lvl) (debug_levels[DEBUG_##word] == (lvl))
