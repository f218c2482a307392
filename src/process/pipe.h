// Starting the peer of a client: a remote shell that runs the program in
// server mode, a forked local child for a local copy, or (reading a batch) no
// process at all. Knows the command vector; the server's arguments come from
// the options unit.
#pragma once

#include <sys/types.h>

// The command vector holds at most this many slots, the last one the null.
constexpr int MAX_ARGS = 1000;
// Most words a remote-shell command may split into.
constexpr int MAX_RSH_WORDS = 860;

// Splits a remote-shell command into words in place. Words are separated by
// spaces; a single or double quote opens a stretch that runs to the same
// quote, the quote doubled inside it stands for itself, and quotes do not end
// a word. Returns the word count, SPLIT_UNBALANCED (the open quote is left in
// *bad_quote) or SPLIT_OVERFLOW when more than max_words words are found.
constexpr int SPLIT_UNBALANCED = -1;
constexpr int SPLIT_OVERFLOW = -2;
int split_rsh_words(char *cmd, char **words, int max_words, char *bad_quote);

// `word` written for a POSIX shell so that it reads back as one word, as
// given: a backslash before each character the shell would act on, a
// newline in single quotes (a backslash before it would join the lines), and
// an empty word as ''. Returns a new string.
char *shell_quote_word(const char *word);

// Starts the peer and returns its pid (-1 when reading a batch), with the
// descriptors to read from and write to.
pid_t do_cmd(char *cmd, char *machine, char *user, char **remote_argv, int remote_argc,
             int *f_in_p, int *f_out_p);
// Runs `command` with a socket pair as its stdin and another as its stdout.
pid_t piped_child(char **command, int *f_in_p, int *f_out_p);
// Forks a child that runs the receiving server in-process through child_main.
pid_t local_child(int argc, char **argv, int *f_in_p, int *f_out_p,
                  int (*child_main)(int, char **));
