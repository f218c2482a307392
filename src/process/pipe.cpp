// Starting the peer of a client: the remote-shell command vector and its
// word splitting, the piped remote-shell child, and the forked local child of
// a local copy. The server's own arguments are built by the options unit.
#include "process/pipe.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/exit.h"
#include "base/iconv.h"
#include "generator/chmod.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "options/options.h"
#include "process/main.h"
#include "process/pending.h"

int split_rsh_words(char *cmd, char **words, int max_words, char *bad_quote)
{
    int count = 0;
    char *in = cmd;
    while (*in) {
        if (*in == ' ') {
            in++;
            continue;
        }
        if (count >= max_words)
            return SPLIT_OVERFLOW;
        // The word is rebuilt in place: quotes are dropped, so the write
        // position never runs ahead of the read position.
        char *out = in;
        words[count++] = out;
        char quote = 0;
        for (; *in; in++) {
            if (quote) {
                if (*in != quote)
                    *out++ = *in;
                else if (in[1] == quote)
                    *out++ = *in++;
                else
                    quote = 0;
            } else if (*in == ' ') {
                break;
            } else if (*in == '"' || *in == '\'') {
                quote = *in;
            } else {
                *out++ = *in;
            }
        }
        if (quote) {
            *bad_quote = quote;
            return SPLIT_UNBALANCED;
        }
        if (*in)
            in++;
        *out = '\0';
    }
    return count;
}

char *shell_quote_word(const char *word)
{
    static const char SHELL_SPECIALS[] = " \t'\"\\$`;&|<>()*?[]{}~#!";
    // At worst every byte becomes three ('\n' for a newline); an empty
    // word, which the split would drop, becomes ''.
    size_t len = strlen(word);
    char *out = new_array(char, 3 * len + 3);
    char *p = out;
    if (!len) {
        *p++ = '\'';
        *p++ = '\'';
    }
    for (const char *w = word; *w; w++) {
        if (*w == '\n') {
            *p++ = '\'';
            *p++ = '\n';
            *p++ = '\'';
            continue;
        }
        if (strchr(SHELL_SPECIALS, *w))
            *p++ = '\\';
        *p++ = *w;
    }
    *p = '\0';
    return out;
}

[[noreturn]] static void args_overflow()
{
    rprintf(OUT_ERROR, "internal: args[] overflowed in do_cmd()\n");
    exit_cleanup(RERR_SYNTAX);
}

// True when the last path component of the shell program is one of the
// shells whose stdout must stay blocking.
static bool is_blocking_shell(const char *prog)
{
    const char *base = strrchr(prog, '/');
    base = base ? base + 1 : prog;
    return strcmp(base, "rsh") == 0 || strcmp(base, "remsh") == 0;
}

pid_t do_cmd(char *cmd, char *machine, char *user, char **remote_argv, int remote_argc,
             int *f_in_p, int *f_out_p)
{
    // server_options may append up to its own limit before the slot count is
    // checked, so the vector has room beyond MAX_ARGS for it to write into.
    char *args[2 * MAX_ARGS];
    int argc = 0;
    char *cmd_copy = nullptr;
    int first_quoted = -1; // the first slot the remote shell reads as a word of its own
    pid_t pid;

    if (!opts.read_batch && !session.local_server) {
        if (!cmd || !*cmd)
            cmd = getenv("TOVEL_RSH");
        if (!cmd || !*cmd)
            cmd = (char *)"ssh";
        cmd_copy = my_strdup(cmd, "do_cmd");

        char bad_quote = 0;
        argc = split_rsh_words(cmd_copy, args, MAX_RSH_WORDS, &bad_quote);
        if (argc == SPLIT_UNBALANCED) {
            rprintf(OUT_ERROR, "Missing trailing-%c in remote-shell command.\n", bad_quote);
            exit_cleanup(RERR_SYNTAX);
        }
        if (argc == SPLIT_OVERFLOW)
            args_overflow();

        // "-l user" among the shell words already names the remote login.
        bool dash_l_set = false;
        for (int i = 0; i + 1 < argc; i++) {
            if (strcmp(args[i], "-l") == 0 && args[i + 1][0] != '-')
                dash_l_set = true;
        }

        args[argc++] = machine;
        // Over a shell to a daemon, a user the shell already names leaves the
        // address's user to the daemon login.
        if (user && !(session.daemon_over_rsh && dash_l_set)) {
            args[argc++] = (char *)"-l";
            args[argc++] = user;
        }
        args[argc++] = opts.tovel_path;
        first_quoted = argc;

        if (opts.blocking_io < 0 && argc > 0 && is_blocking_shell(args[0]))
            opts.blocking_io = 1;

        server_options(args, &argc);
        if (argc >= MAX_ARGS - 2)
            args_overflow();
    }

    args[argc++] = (char *)".";

    // Over a shell to a daemon the module path travels in the daemon exchange.
    if (!session.daemon_over_rsh) {
        for (int i = 0; i < remote_argc; i++) {
            if (argc >= MAX_ARGS - 1)
                args_overflow();
            char *path = remote_argv[i];
            if (*path == '-') {
                // Keep a path that starts with a dash from reading as an option.
                size_t len = strlen(path) + 3;
                char *safe = new_array(char, len);
                snprintf(safe, len, "./%s", path);
                path = safe;
            }
            args[argc++] = path;
        }
    }
    args[argc] = nullptr;

    if (DEBUG_GTE(CMD, 2)) {
        for (int i = 0; i < argc; i++)
            rprintf(OUT_CLIENT_INFO, "cmd[%d]=%s ", i, args[i] ? args[i] : "(null)");
        rprintf(OUT_CLIENT_INFO, "\n");
    }

    if (opts.read_batch) {
        int from_gen_pipe[2];
        set_allow_inc_recurse();
        if (fd_pair(from_gen_pipe) < 0) {
            rsyserr(OUT_ERROR, errno, "pipe");
            exit_cleanup(RERR_IPC);
        }
        session.batch_gen_fd = from_gen_pipe[0];
        *f_out_p = from_gen_pipe[1];
        *f_in_p = batch_fd;
        pid = -1;
        setup_iconv();
    } else if (session.local_server) {
        // A local copy gains nothing from deltas: both files are on this disk.
        if (opts.whole_file < 0 && !opts.write_batch)
            opts.whole_file = 1;
        set_allow_inc_recurse();
        pid = local_child(argc, args, f_in_p, f_out_p, child_main);
        setup_iconv();
    } else {
        // The remote shell joins the words with spaces and splits them again:
        // everything after the program path is quoted, up to the null that
        // starts the protected arguments (those travel on the stream as is).
        for (int i = first_quoted; first_quoted >= 0 && i < argc && args[i]; i++)
            args[i] = shell_quote_word(args[i]);
        pid = piped_child(args, f_in_p, f_out_p);
        setup_iconv();
        if (opts.protect_args > 0 && !session.daemon_over_rsh)
            send_protected_args(*f_out_p, args);
    }

    free(cmd_copy);
    return pid;
}

// Connects the child's stdin and stdout to its ends of the two socket pairs
// and closes everything else of them.
static void connect_child_stdio(int to_child[2], int from_child[2])
{
    if (dup2(to_child[0], STDIN_FILENO) < 0 || close(to_child[1]) < 0 || close(from_child[0]) < 0
        || dup2(from_child[1], STDOUT_FILENO) < 0) {
        rsyserr(OUT_ERROR, errno, "Failed to dup/close");
        exit_cleanup(RERR_IPC);
    }
    if (to_child[0] != STDIN_FILENO)
        close(to_child[0]);
    if (from_child[1] != STDOUT_FILENO)
        close(from_child[1]);
}

// Makes the two socket pairs and forks; in the parent, keeps its ends.
static pid_t fork_with_pairs(int to_child[2], int from_child[2], int *f_in_p, int *f_out_p)
{
    if (fd_pair(to_child) < 0 || fd_pair(from_child) < 0) {
        rsyserr(OUT_ERROR, errno, "pipe");
        exit_cleanup(RERR_IPC);
    }
    pid_t pid = do_fork();
    if (pid == -1) {
        rsyserr(OUT_ERROR, errno, "fork");
        exit_cleanup(RERR_IPC);
    }
    if (pid == 0)
        return 0;
    if (close(from_child[1]) < 0 || close(to_child[0]) < 0) {
        rsyserr(OUT_ERROR, errno, "Failed to close");
        exit_cleanup(RERR_IPC);
    }
    *f_in_p = from_child[0];
    *f_out_p = to_child[1];
    return pid;
}

pid_t piped_child(char **command, int *f_in_p, int *f_out_p)
{
    int to_child[2], from_child[2];

    if (DEBUG_GTE(CMD, 1))
        print_child_argv("opening connection using:", command);

    pid_t pid = fork_with_pairs(to_child, from_child, f_in_p, f_out_p);
    if (pid == 0) {
        // Until the exec, a stop request from our parent must end this
        // process as it would end the shell, not run our own exit path.
        signal(SIGUSR1, SIG_DFL);
        signal(SIGUSR2, SIG_DFL);
        connect_child_stdio(to_child, from_child);
        set_blocking(STDIN_FILENO);
        if (opts.blocking_io > 0)
            set_blocking(STDOUT_FILENO);
        execvp(command[0], command);
        rsyserr(OUT_ERROR, errno, "Failed to exec %s", command[0]);
        exit_cleanup(RERR_IPC);
    }
    return pid;
}

pid_t local_child(int argc, char **argv, int *f_in_p, int *f_out_p,
                  int (*child_main)(int, char **))
{
    int to_child[2], from_child[2];

    // The local child always receives; the client is its sender.
    if (!session.am_sender) {
        rprintf(OUT_ERROR, "internal: local_child started by a receiving client\n");
        exit_cleanup(RERR_UNSUPPORTED);
    }

    pid_t pid = fork_with_pairs(to_child, from_child, f_in_p, f_out_p);
    if (pid == 0) {
        session.am_sender = 0;
        session.am_server = 1;
        opts.filesfrom_fd = -1;
        opts.munge_symlinks = 0;
        chmod_modes = nullptr;
        if (opts.logfile_name) {
            logfile_close();
            opts.logfile_name = nullptr;
        }

        // -M options are this child's own command line (entry 0 is "ARG0"
        // and counted).
        if (opts.remote_option_cnt) {
            int rc = opts.remote_option_cnt;
            const char **rv = (const char **)opts.remote_options;
            if (!parse_arguments(&rc, &rv)) {
                option_error();
                exit_cleanup(RERR_SYNTAX);
            }
        }

        connect_child_stdio(to_child, from_child);
        setup_iconv();
        child_main(argc, argv);
    }
    return pid;
}
