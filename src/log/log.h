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

void rprintf(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void rsyserr(int code, int errcode, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void rwrite(int code, const char *buf, int len, int is_wire_text);
void rflush(int code);

void log_init(int restart);
void logfile_open();
void logfile_close();
void logfile_reopen();
void syslog_init();
void logit(int priority, const char *text);
void remember_initial_stats();

// Writes `len` bytes to `f`, escaping control bytes (and, with `use_isprint`,
// unprintable ones) as a backslash, '#' and three octal digits. A backslash
// that starts such a sequence in the text is escaped itself, so the output
// stays unambiguous. A failed write ends the run with RERR_MESSAGEIO.
void filtered_fwrite(FILE *f, const char *buf, int len, int use_isprint);

extern int msgs2stderr;
extern int send_msgs_to_gen;
extern int output_needs_newline;
extern int got_xfer_error;
extern int log_initialised;
extern int logfile_was_closed;
extern long long initial_data_read, initial_data_written;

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
