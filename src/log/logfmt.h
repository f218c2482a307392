// Per-file log lines: the --out-format and log-file-format escapes, the
// itemized-change string of %i, and the choice of which items get a line.
#pragma once

#include <sys/types.h>

struct file_struct;

// What a daemon's log lines tell of the session (%a, %h, %P, %u; %m is the
// module name). The daemon fills it in once the client is admitted; where
// a field is null its escape stays in the line as written.
struct daemon_log_info {
    const char *client_addr = nullptr;
    const char *client_host = nullptr;
    const char *module_path = nullptr;
    const char *user = nullptr;
};
extern daemon_log_info daemon_log;

// The eleven characters of %i for an item of type `mode` (12 bytes with the
// terminator); `op` "send" on the sending side.
void item_change_string(char *buf, int iflags, mode_t mode, const char *op);

// Expands `format` for one item and outputs the line with class `code`.
// `op` is "send", "recv" or "del."; `fname` overrides the entry's name;
// `hlink` names a hard-link or alternate basis target, or is null.
void log_formatted(int code, const char *format, const char *op, file_struct *file,
                   const char *fname, int iflags, const char *hlink);

// The client line (unless `code` is OUT_LOG_ONLY) and the log-file line
// (unless `code` is OUT_CLIENT_INFO) for one item.
void log_item(int code, file_struct *file, int iflags, const char *hlink);

// Logs an item the generator reported without a transfer, when it deserves
// a line; `buf` is its extra name.
void maybe_log_item(file_struct *file, int iflags, int itemizing, const char *buf);

// True when `format` has an escape with the letter `esc`.
int log_format_has(const char *format, char esc);

// Reports a deletion: a line on the client (sent there as a message when
// this is a server) and one in the log file.
void log_delete(const char *fname, int mode);

// Notes the payload counters at the start of a file, for the %b of its line.
void remember_initial_stats();
