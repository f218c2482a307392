// The command line: the option tables, the process-wide settings named after
// the options, their consistency rules, and the argument list for the server.
#pragma once

#include "common.h"
#include "base/settings.h"

struct wire_reader;

// The settings themselves live in base/settings.h.

int parse_arguments(int *argc_p, const char ***argv_p);
void option_error();
int64 parse_size_arg(char **size_arg, char def_suf);
void set_refuse_options(const char *list);
int create_refuse_error(int which);
char *check_for_hostspec(char *s, char **host_ptr, int *port_ptr);
char *parse_hostspec(char *str, char **path_start_ptr, int *port_ptr);
int count_args(const char **argv);
void server_options(char **args, int *argc_p);
void usage(int f);
void daemon_usage(int f);
void print_tovel_version(int f);

// --dparam settings, "name=value", null-terminated; applied by the daemon
// configuration through apply_dparam_settings().
extern const char **dparam_list;
extern int dparam_count;
int apply_dparam_settings();

// Set by the daemon session before it parses a module request: the module's
// "refuse options" list (null when none). Its "charset" is session.module_charset.
extern const char *module_refuse_options;

// The text option_error() prints (empty when no error was recorded).
const char *option_error_text();

/* Output verbosity words for --info and --debug. */

// Priorities of a word's setting: a setting replaces one of lower or equal priority.
constexpr int DEFAULT_PRIORITY = 0; // -v and words added by other options
constexpr int HELP_PRIORITY = 1;    // the help listing
constexpr int USER_PRIORITY = 2;    // --info / --debug
constexpr int LIMIT_PRIORITY = 3;   // a daemon's cap

// Where a word is meaningful (bits of `where`).
constexpr short W_CLI = 1, W_SRV = 2, W_SND = 4, W_REC = 8;

struct output_struct {
    const char *name;
    const char *help;
    uchar namelen;
    uchar flag;     // the word's index; must equal its position in the table
    short where;
    short priority; // of the setting in force
};

// Tables of COUNT_INFO / COUNT_DEBUG words plus a terminator whose help text
// is the option name ("--info" / "--debug").
extern output_struct info_words[], debug_words[];

void parse_output_words(output_struct *words, short *levels, const char *str, int priority);
void set_output_verbosity(int level, int priority);
void limit_output_verbosity(int level);
void reset_output_levels();
void negate_output_levels();
// "--info=..." / "--debug=..." for a peer whose role bits are `where`, or null.
char *make_output_option(output_struct *words, short *levels, int where);
void output_item_help(output_struct *words);

/* The argument list for the server (server_args.cpp). */

void send_protected_args(int fd, char **args);
void read_args(int f_in, char *mod_name, char *buf, size_t bufsiz, int rl_nulls,
               char ***argv_p, int *argc_p, char **request_p);
// read_args over the reader's bytes, whose end ends the list; an argument
// too long for `buf` is recorded in the reader (the list built so far is
// still returned, for the caller to free). Returns the reader's status.
int get_args(wire_reader *r, char *mod_name, char *buf, size_t bufsiz, int rl_nulls,
             char ***argv_p, int *argc_p, char **request_p);

// Puts every option setting back to its default.
void reset_option_globals();
// Also clears the parser's own state (refusals, rule lists, word levels).
void reset_options_for_test();
