// Network plumbing of daemon mode: the client's outgoing connection (direct,
// through an HTTP proxy or through a connect program), the daemon's listening
// sockets and accept loop, socket options by name, and a connected socket
// pair over the loopback interface. The handshake spoken on these sockets
// belongs to the daemon session.
#pragma once

#include <netdb.h>

// A resolver answer, freed with its holder.
struct addrinfo_holder {
    addrinfo *list = nullptr;
    addrinfo_holder() = default;
    addrinfo_holder(const addrinfo_holder &) = delete;
    addrinfo_holder &operator=(const addrinfo_holder &) = delete;
    ~addrinfo_holder()
    {
        if (list)
            freeaddrinfo(list);
    }
};

// getaddrinfo with hints of the given family (or AF_UNSPEC), socket type and
// AI_* flags; the answer replaces what `res` held. 0 or the resolver's code.
int resolve_addr(const char *host, const char *service, int family, int socktype, int flags,
                 addrinfo_holder *res);

// Runs TOVEL_CONNECT_PROG (with "%H" replaced by `host`) when it is set,
// else connects with open_socket_out. A descriptor, or -1.
int open_socket_out_wrapped(const char *host, int port, const char *bind_addr, int af_hint);
// Connects to `host` and `port`, through the HTTP proxy TOVEL_PROXY names
// when it is set. `af_hint` is an address family or 0 for any. A connect
// time-out ends the run with RERR_CONTIMEOUT. A descriptor, or -1.
int open_socket_out(const char *host, int port, const char *bind_addr, int af_hint);
// Asks the proxy on `fd` for a tunnel to `host` and `port`. 0 or -1.
int establish_proxy_connection(int fd, const char *host, int port, const char *proxy_user,
                               const char *proxy_pass);
// Binds `fd` to `bind_addr` resolved for the family and type. `fd` or -1.
int try_bind_local(int fd, int ai_family, int ai_socktype, const char *bind_addr);
// Bound (not yet listening) sockets for `port`, as a new array ended by -1,
// or null when none could be bound.
int *open_socket_in(int socktype, int port, const char *bind_addr, int af_hint);
// The sockets listening on `port` (on --address, or on every address
// family), ended by -1. A failure ends the run with RERR_SOCKETIO.
int *open_listeners(int port);
// Serves each connection on the listening sockets `sp` in a forked child
// that runs `handler(fd, fd)` and exits with its result. While the daemon's
// "max connections" children are alive, a new connection is not forked for:
// it is given to `refuse(fd, limit)` (when set) in this process and closed.
[[noreturn]] void start_accept_loop(int *sp, int (*handler)(int, int),
                                    void (*refuse)(int fd, int limit) = nullptr);
// Applies a --sockopts style list ("NAME[=VALUE]" items split at blanks,
// tabs and commas) to `fd`.
void set_socket_options(int fd, const char *options);
bool is_a_socket(int fd);
// Two connected TCP sockets over 127.0.0.1. 0, or -1 with nothing left open.
int socketpair_tcp(int fd[2]);
// Runs `command` through the shell with a loopback socket as its standard
// input and output; returns the other end, or -1.
int sock_exec(const char *command);
