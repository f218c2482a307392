// Reading an argument list from the peer: options as lines (or NUL-terminated
// strings) up to the lone "." marker, then paths, expanded as wildcards.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/exit.h"
#include "base/iconv.h"
#include "base/role.h"
#include "common.h"
#include "generator/tovel.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "log/log.h"
#include "options/options.h"
#include "util/util.h"

constexpr int ARGS_GROW = 1000;
constexpr size_t MAX_REQUEST_LEN = 1024;

// The list being built: argv keeps room for its terminating null.
struct arg_list {
    char **argv;
    int argc, maxargs;
    bool in_paths;
    char *request;
    size_t req_len;
};

static void start_args(arg_list *a, const char *mod_name)
{
    a->maxargs = ARGS_GROW;
    a->argc = 0;
    a->in_paths = false;
    a->argv = new_array(char *, a->maxargs);
    a->request = nullptr;
    a->req_len = 0;
    if (mod_name && !opts.protect_args)
        a->argv[a->argc++] = (char *)"toveld";
}

// Takes one line of `len` bytes read into `buf` (of `bufsiz` bytes): an
// option until the "." marker, then a path to expand and, with want_request,
// to add to the request text.
static int add_arg(wire_reader *r, arg_list *a, char *mod_name, char *buf, int len, size_t bufsiz,
                   bool want_request)
{
    // A line that filled the buffer may have lost its tail: refuse it
    // rather than act on a shortened argument.
    if ((size_t)len >= bufsiz - 1)
        return wire_fail(r, RERR_PROTOCOL, "received an argument of %d or more bytes, which is too long [%s]\n",
                         len, who_am_i());
    if (a->argc >= a->maxargs - 1) {
        a->maxargs += ARGS_GROW;
        a->argv = realloc_array(a->argv, char *, a->maxargs);
    }
    if (!a->in_paths) {
        a->argv[a->argc++] = my_strdup(buf, "read_args");
        a->in_paths = buf[0] == '.' && buf[1] == '\0';
        return WIRE_OK;
    }
    if (want_request && a->req_len < MAX_REQUEST_LEN) {
        a->request = realloc_array(a->request, char, a->req_len + (size_t)len + 2);
        if (a->req_len)
            a->request[a->req_len++] = ' ';
        memcpy(a->request + a->req_len, buf, (size_t)len + 1);
        a->req_len += (size_t)len;
    }
    if (mod_name)
        glob_expand_module(mod_name, buf, &a->argv, &a->argc, &a->maxargs);
    else
        glob_expand(buf, &a->argv, &a->argc, &a->maxargs);
    return WIRE_OK;
}

static void finish_args(arg_list *a, char ***argv_p, int *argc_p, char **request_p)
{
    if (a->argc >= a->maxargs) {
        a->maxargs = a->argc + 1;
        a->argv = realloc_array(a->argv, char *, a->maxargs);
    }
    a->argv[a->argc] = nullptr;
    glob_expand(nullptr, nullptr, nullptr, nullptr);

    if (request_p)
        *request_p = a->request ? a->request : my_strdup("", "read_args");
    *argv_p = a->argv;
    *argc_p = a->argc;
}

// Protected arguments come in the transfer character set.
static int arg_line_flags(int rl_nulls)
{
    return (rl_nulls ? RL_EOL_NULLS : 0) | (opts.protect_args && ic_recv != NO_ICONV ? RL_CONVERT : 0);
}

void read_args(int f_in, char *mod_name, char *buf, size_t bufsiz, int rl_nulls,
               char ***argv_p, int *argc_p, char **request_p)
{
    arg_list a;
    start_args(&a, mod_name);
    const int rl_flags = arg_line_flags(rl_nulls);
    wire_reader r;
    wire_init_bytes(&r, {}, session.protocol_version);
    for (;;) {
        int len = read_line(f_in, buf, bufsiz, rl_flags);
        if (len <= 0)
            break;
        add_arg(&r, &a, mod_name, buf, len, bufsiz, request_p != nullptr);
        wire_check(&r);
    }
    finish_args(&a, argv_p, argc_p, request_p);
}

int get_args(wire_reader *r, char *mod_name, char *buf, size_t bufsiz, int rl_nulls,
             char ***argv_p, int *argc_p, char **request_p)
{
    arg_list a;
    start_args(&a, mod_name);
    const int rl_flags = arg_line_flags(rl_nulls);
    std::string_view in((const char *)r->pos, wire_left(r));
    while (wire_ok(r)) {
        int len = read_line_bytes(&in, buf, bufsiz, rl_flags);
        if (len <= 0)
            break;
        add_arg(r, &a, mod_name, buf, len, bufsiz, request_p != nullptr);
    }
    r->pos = r->end - in.size();
    finish_args(&a, argv_p, argc_p, request_p);
    return r->status;
}
