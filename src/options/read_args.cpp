// Reading an argument list from the peer: options as lines (or NUL-terminated
// strings) up to the lone "." marker, then paths, expanded as wildcards.
#include <cstdlib>
#include <cstring>

#include "base/exit.h"
#include "base/iconv.h"
#include "base/role.h"
#include "common.h"
#include "generator/tovel.h"
#include "io/io.h"
#include "log/log.h"
#include "options/options.h"
#include "util/util.h"

constexpr int ARGS_GROW = 1000;
constexpr size_t MAX_REQUEST_LEN = 1024;

void read_args(int f_in, char *mod_name, char *buf, size_t bufsiz, int rl_nulls,
               char ***argv_p, int *argc_p, char **request_p)
{
    int maxargs = ARGS_GROW, argc = 0;
    bool in_paths = false;
    char **argv = new_array(char *, maxargs);
    size_t req_len = 0;
    char *request = nullptr;
    // Protected arguments come in the transfer character set.
    const int rl_flags = (rl_nulls ? RL_EOL_NULLS : 0) | (opts.protect_args && ic_recv != NO_ICONV ? RL_CONVERT : 0);

    if (mod_name && !opts.protect_args)
        argv[argc++] = (char *)"toveld";

    for (;;) {
        int len = read_line(f_in, buf, bufsiz, rl_flags);
        if (len <= 0)
            break;
        // A line that filled the buffer may have lost its tail: refuse it
        // rather than act on a shortened argument.
        if ((size_t)len >= bufsiz - 1) {
            rprintf(OUT_ERROR, "received an argument of %d or more bytes, which is too long [%s]\n",
                    len, who_am_i());
            exit_cleanup(RERR_PROTOCOL);
        }
        if (argc >= maxargs - 1) {
            maxargs += ARGS_GROW;
            argv = realloc_array(argv, char *, maxargs);
        }
        if (!in_paths) {
            argv[argc++] = my_strdup(buf, "read_args");
            in_paths = buf[0] == '.' && buf[1] == '\0';
            continue;
        }
        if (request_p && req_len < MAX_REQUEST_LEN) {
            request = realloc_array(request, char, req_len + (size_t)len + 2);
            if (req_len)
                request[req_len++] = ' ';
            memcpy(request + req_len, buf, (size_t)len + 1);
            req_len += (size_t)len;
        }
        if (mod_name)
            glob_expand_module(mod_name, buf, &argv, &argc, &maxargs);
        else
            glob_expand(buf, &argv, &argc, &maxargs);
    }

    if (argc >= maxargs) {
        maxargs = argc + 1;
        argv = realloc_array(argv, char *, maxargs);
    }
    argv[argc] = nullptr;
    glob_expand(nullptr, nullptr, nullptr, nullptr);

    if (request_p)
        *request_p = request ? request : my_strdup("", "read_args");
    *argv_p = argv;
    *argc_p = argc;
}
