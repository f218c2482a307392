// Daemon sessions: the listening daemon's start-up, the line handshake of
// each connection on both sides, and the preparation of a module session
// (identity, confinement, daemon filters, pre/post-transfer commands) before
// the ordinary server roles take over. Configuration, access rules,
// authentication and sockets belong to the other daemon units.
#pragma once

#include <pwd.h>
#include <string_view>
#include <sys/types.h>

#include "common.h"

constexpr int MAX_GID_LIST = 32;

// Arguments from the client travel NUL-terminated (protocol 30 and newer).
extern int rl_nulls;
// The user the client authenticated as (null before, "" when none needed).
extern char *auth_user;
// The module root as configured, cleaned, for messages and the environment.
extern char *full_module_path;
// Groups the module session runs as.
extern gid_t gid_list[MAX_GID_LIST];
extern int gid_count;

// Daemon mode entry; does not return.
[[noreturn]] int daemon_main();
// Serves one connection on f_in/f_out; -1 when it ends without a transfer.
int start_daemon(int f_in, int f_out);
// The greeting exchange of both sides; 0 on success, -1 on failure.
int exchange_protocols(int f_in, int f_out, char *buf, size_t bufsiz, int am_client);

// A peer's greeting line, "@TOVELD: VERSION.SUB" (the newline already
// gone), and the version this side then speaks.
struct daemon_greeting {
    int remote_protocol;
    int remote_sub;  // 0 when the peer sent none
    int protocol;    // the negotiated version
};
constexpr int GREETING_OK = 0;
constexpr int GREETING_NONE = -1;     // not a greeting
constexpr int GREETING_OLD_BETA = -2; // protocol 30 without a sub-protocol
int parse_daemon_greeting(std::string_view line, int our_protocol, daemon_greeting *g);
// The line a client sends after the greeting, read with read_line_old into
// MODULE_LINE_LEN bytes (a longer or NUL-holding line is refused): empty or
// "#list" asks for the module list, another "#" word is a command this
// daemon does not know, anything else names a module.
constexpr size_t MODULE_LINE_LEN = 1024;
constexpr int MODULE_REQ_LIST = 0;
constexpr int MODULE_REQ_COMMAND = 1;
constexpr int MODULE_REQ_MODULE = 2;
int module_request_kind(std::string_view line);
// Prepares and runs one module session; -1 on refusal.
int tovel_module(int f_in, int f_out, int module, const char *addr, const char *host);
void send_listing(int fd);
int path_failure(int f_out, const char *dir, bool was_chdir);
int add_a_group(int f_out, const char *gname);
struct passwd *want_all_groups(int f_out, uid_t uid);
void set_env_str(const char *var, const char *str);
void set_env_num(const char *var, long num);
// Hands the request and arguments to the pre-xfer runner and collects its
// verdict: null when it succeeded, else the message for the client.
char *finish_pre_exec(pid_t pid, int write_fd, int read_fd, const char *request, char **early_argv,
                      char **argv);
// One NUL-terminated string from the runner's pipe, cut to limit-1 bytes;
// its length, or -1 when the pipe ends first or fails.
int read_arg_from_pipe(int fd, char *buf, int limit);
void become_daemon();
void create_pid_file();

// Client side: connects to host (TCP) and runs the transfer; returns its exit
// code, or -1 when the handshake failed.
int start_socket_client(char *host, int remote_argc, char *remote_argv[], int argc, char *argv[]);
// The client's handshake on an open connection: 0 on success, -1 on failure.
int start_inband_exchange(int f_in, int f_out, const char *user, int argc, char **argv);
