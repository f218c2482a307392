// Sockets of daemon mode: outgoing connections (direct, proxied or through a
// connect program), listening sockets and the accept loop, socket options,
// and loopback socket pairs. Knows nothing of the daemon's line protocol.
#include "daemon/socket.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/exit.h"
#include "daemon/loadparm.h"
#include "daemon/authenticate.h"
#include "lib/compat.h"
#include "log/log.h"
#include "options/options.h"
#include "util/syscall.h"

namespace {

// TOVEL_PROXY text used, terminator included.
constexpr size_t PROXY_SPEC_LEN = 1024;
// Proxy port text kept, terminator included.
constexpr size_t PROXY_PORT_LEN = 10;
// Longest Base64 form of the proxy credentials.
constexpr size_t PROXY_AUTH_MAX = 1020;
// Status line read from the proxy, terminator included.
constexpr size_t PROXY_LINE_LEN = 1024;

// Decides how set_socket_options passes the number of an item: OPT_TIME wraps it in a timeval,
// while OPT_BOOL and OPT_INT both go to the kernel as a plain int.
enum sockopt_kind { OPT_BOOL, OPT_INT, OPT_TIME };

// One option name that set_socket_options accepts, with the level and option number setsockopt
// needs for it. Names are compared with strcmp, so case matters.
struct sockopt_entry {
    const char *name;
    int level;
    int option;
    sockopt_kind kind;
};

// The timeouts take a time value here; the item's number is seconds.
const sockopt_entry socket_options[] = {
    {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, OPT_BOOL},
    {"SO_REUSEADDR", SOL_SOCKET, SO_REUSEADDR, OPT_BOOL},
    {"SO_BROADCAST", SOL_SOCKET, SO_BROADCAST, OPT_BOOL},
    {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, OPT_BOOL},
    {"SO_SNDBUF", SOL_SOCKET, SO_SNDBUF, OPT_INT},
    {"SO_RCVBUF", SOL_SOCKET, SO_RCVBUF, OPT_INT},
    {"SO_SNDLOWAT", SOL_SOCKET, SO_SNDLOWAT, OPT_INT},
    {"SO_RCVLOWAT", SOL_SOCKET, SO_RCVLOWAT, OPT_INT},
    {"SO_SNDTIMEO", SOL_SOCKET, SO_SNDTIMEO, OPT_TIME},
    {"SO_RCVTIMEO", SOL_SOCKET, SO_RCVTIMEO, OPT_TIME},
};

// Meant for error paths: a negative descriptor is skipped, and errno keeps the value of the call
// that failed, so the caller can still report it.
void close_quietly(int fd)
{
    if (fd >= 0) {
        int save = errno;
        close(fd);
        errno = save;
    }
}

// Writes the address as digits, without a reverse name lookup. If the conversion fails, the reason
// goes into the buffer instead, so callers can print it either way.
void numeric_host(const sockaddr *sa, socklen_t len, char *buf, size_t size)
{
    int err = getnameinfo(sa, len, buf, size, nullptr, 0, NI_NUMERICHOST);
    if (err)
        snprintf(buf, size, "*getnameinfo failure: %s*", gai_strerror(err));
}

// Runs on SIGALRM and only leaves a mark: -1 in connect_timeout. connect_with_timeout and
// finish_connect see the negative value after their system call returns and end the run from
// normal code, not from inside the handler.
void contimeout_handler(int)
{
    opts.connect_timeout = -1;
}

// Reads the present flags first, so that only O_NONBLOCK changes and the other status flags
// survive.
int set_blocking_mode(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(fd, F_SETFL, flags);
}

// Waits for a connect in progress on `fd`; 0 when it succeeded, else -1 with
// errno set. A connect time-out that fires meanwhile ends the run.
int finish_connect(int fd)
{
    for (;;) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        int n = poll(&pfd, 1, -1);
        // Tested before the EINTR retry below, because the alarm itself interrupts poll; retrying
        // first would go back to waiting with no alarm left to end it.
        if (opts.connect_timeout < 0)
            exit_cleanup(RERR_CONTIMEOUT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // A writable socket only means the connect attempt is over. Whether it worked is in
        // SO_ERROR, which is copied to errno so that callers report it like a failed connect.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            return -1;
        if (err) {
            errno = err;
            return -1;
        }
        return 0;
    }
}

// connect() that survives interrupted calls; the alarm of --contimeout ends
// the run with RERR_CONTIMEOUT.
int connect_with_timeout(int fd, const sockaddr *sa, socklen_t len)
{
    if (connect(fd, sa, len) == 0)
        return 0;
    if (opts.connect_timeout < 0)
        exit_cleanup(RERR_CONTIMEOUT);
    // After EINTR the kernel goes on connecting in the background, so connect is not called again;
    // finish_connect waits for the outcome. EINPROGRESS is the same situation on a non-blocking
    // socket.
    if (errno != EINTR && errno != EINPROGRESS)
        return -1;
    return finish_connect(fd);
}

// write may take only part of the data, so the loop moves on by what was accepted. With 100 bytes
// and a first write of 60, the second call offers the last 40.
bool write_all(int fd, const char *buf, size_t len)
{
    while (len) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= (size_t)n;
    }
    return true;
}

// One line from the proxy, byte by byte so nothing after it is consumed.
// 1 for a line (newline dropped, cut to the buffer), 0 at end of file
// before a newline, -1 on a read error.
int read_proxy_line(int fd, char *buf, size_t size)
{
    size_t n = 0;
    for (;;) {
        char ch;
        ssize_t got = read(fd, &ch, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0) {
            buf[n] = '\0';
            return 0;
        }
        if (ch == '\n')
            break;
        // Leaves room for the terminator: with a 1024-byte buffer 1023 characters are kept, and
        // the rest of a longer line is read and dropped, so the next call starts on a new line.
        if (n + 1 < size)
            buf[n++] = ch;
    }
    buf[n] = '\0';
    return 1;
}

// The listening daemon's connection processes that have not been reaped.
volatile sig_atomic_t live_children;

// SIGCHLD handler. Several exits can be merged into one signal, hence the loop until no finished
// child is left. errno is put back because the handler may interrupt code that is about to read
// it.
void reap_children(int)
{
    int save = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        live_children = live_children - 1;
    errno = save;
}

// Connections turned away stay open, their input read and dropped, until the
// client closes or REFUSED_LINGER seconds pass: closing while the client is
// still sending its greeting and module name would reset the connection, and
// the client would lose the refusal.
struct refused_conn {
    // Owned by the list: the descriptor is closed when its entry is removed.
    int fd;
    time_t since;
};
constexpr size_t REFUSED_MAX = 64;
constexpr int REFUSED_LINGER = 10;

// Sends the refusal, then shuts down only the sending side, so the client sees the end of the data
// while its own input can still be read. When 64 connections are already waiting, the oldest is
// closed to make room; entries are appended and removed in order, so the front is the oldest.
void turn_away(std::vector<refused_conn> &refused, int fd, int limit, void (*refuse)(int, int))
{
    if (refuse)
        refuse(fd, limit);
    shutdown(fd, SHUT_WR);
    if (refused.size() >= REFUSED_MAX) {
        close(refused.front().fd);
        refused.erase(refused.begin());
    }
    refused.push_back({fd, time(nullptr)});
}

void tend_refused(std::vector<refused_conn> &refused)
{
    const time_t now = time(nullptr);
    for (size_t i = 0; i < refused.size();) {
        char buf[512];
        ssize_t n;
        // MSG_DONTWAIT keeps a silent client from holding up the accept loop. The loop ends with 0
        // when the client has closed, or with -1 and EAGAIN when there is nothing to read at the
        // moment.
        while ((n = recv(refused[i].fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        bool gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        // For a connection refused at second 100, second 109 keeps it and second 110 closes it.
        // After erase the next entry has moved to index i, so i advances only when an entry stays.
        if (gone || now - refused[i].since >= REFUSED_LINGER) {
            close(refused[i].fd);
            refused.erase(refused.begin() + (ptrdiff_t)i);
        } else {
            i++;
        }
    }
}

} // namespace

// With TOVEL_CONNECT_PROG set, the connection is a socket to that program, and bind_addr and
// af_hint play no part. Otherwise the call goes straight to open_socket_out.
int open_socket_out_wrapped(const char *host, int port, const char *bind_addr, int af_hint)
{
    const char *prog = getenv("TOVEL_CONNECT_PROG");
    if (DEBUG_GTE(CONNECT, 1)) {
        rprintf(OUT_INFO, "%sopening tcp connection to %s port %d\n",
                prog ? "Using TOVEL_CONNECT_PROG instead of " : "", host, port);
    }
    if (!prog)
        return open_socket_out(host, port, bind_addr, af_hint);

    std::string cmd;
    // %H becomes the host and %% a single percent sign; other text, including a percent sign
    // before another character, is copied as it is. For host "box", "link %H 50%%" becomes "link
    // box 50%".
    for (const char *p = prog; *p; p++) {
        if (p[0] == '%' && p[1] == 'H') {
            cmd += host;
            p++;
        } else if (p[0] == '%' && p[1] == '%') {
            cmd += '%';
            p++;
        } else {
            cmd += *p;
        }
    }
    return sock_exec(cmd.c_str());
}

// Tries each resolved address in turn and returns the first connected socket, or -1. With
// TOVEL_PROXY set, the addresses are those of the proxy, and host and port are used only in the
// request sent to it.
int open_socket_out(const char *host, int port, const char *bind_addr, int af_hint)
{
    char proxy_buf[PROXY_SPEC_LEN];
    char portbuf[16];
    const char *h = host;
    char *proxy_user = nullptr, *proxy_pass = nullptr;
    bool proxied = false;

    const char *proxy = getenv("TOVEL_PROXY");
    if (proxy && *proxy) {
        // The text is split in place, so it needs a private copy. proxy_user, proxy_pass and h
        // point into this buffer, which must not be wiped while they are still needed.
        strlcpy(proxy_buf, proxy, sizeof proxy_buf);
        char *hostpart = proxy_buf;
        // The last @ ends the credentials and the first colon ends the user name, so a password
        // may hold both characters. "ann:a@b:c@gate:3128" gives user "ann", password "a@b:c", host
        // "gate" and port "3128".
        if (char *at = strrchr(proxy_buf, '@')) {
            *at = '\0';
            proxy_user = proxy_buf;
            hostpart = at + 1;
            char *colon = strchr(proxy_user, ':');
            if (!colon) {
                rprintf(OUT_ERROR, "invalid proxy specification: should be USER:PASS@HOST:PORT\n");
                explicit_bzero(proxy_buf, sizeof proxy_buf);
                return -1;
            }
            *colon = '\0';
            proxy_pass = colon + 1;
        }
        char *colon = strrchr(hostpart, ':');
        if (!colon) {
            rprintf(OUT_ERROR, "invalid proxy specification: should be HOST:PORT\n");
            explicit_bzero(proxy_buf, sizeof proxy_buf);
            return -1;
        }
        *colon = '\0';
        strlcpy(portbuf, colon + 1, PROXY_PORT_LEN);
        h = hostpart;
        proxied = true;
        if (DEBUG_GTE(CONNECT, 1))
            rprintf(OUT_INFO, "connection via http proxy %s port %s\n", h, portbuf);
    } else {
        snprintf(portbuf, sizeof portbuf, "%d", port);
    }

    addrinfo_holder res;
    int err = resolve_addr(h, portbuf, af_hint, SOCK_STREAM, 0, &res);
    if (err) {
        rprintf(OUT_ERROR, "tovel: getaddrinfo: %s %s: %s\n", h, portbuf, gai_strerror(err));
        if (proxied)
            explicit_bzero(proxy_buf, sizeof proxy_buf);
        return -1;
    }

    // Connect errors are kept back, so an address that fails before another one works causes no
    // error output at normal verbosity. The ai pointers lead into res, which must outlive this
    // list.
    struct failure {
        const addrinfo *ai;
        int err;
    };
    std::vector<failure> failures;
    int s = -1;
    for (const addrinfo *ai = res.list; ai; ai = ai->ai_next) {
        s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s < 0)
            continue;
        if (bind_addr && *bind_addr && try_bind_local(s, ai->ai_family, ai->ai_socktype, bind_addr) < 0) {
            close(s);
            s = -1;
            continue;
        }
        struct sigaction old_alarm;
        if (opts.connect_timeout > 0) {
            // sa_flags stays 0, without SA_RESTART, so the alarm interrupts a blocking connect
            // instead of letting it resume.
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = contimeout_handler;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGALRM, &sa, &old_alarm);
            alarm((unsigned)opts.connect_timeout);
        }
        // Set before connect, because the receive buffer size affects the window scaling that TCP
        // agrees on during the handshake.
        set_socket_options(s, opts.sockopts);
        int rc = connect_with_timeout(s, ai->ai_addr, ai->ai_addrlen);
        // Saved at once, since the alarm and sigaction calls below may change errno before the
        // failure is recorded.
        int connect_errno = errno;
        if (opts.connect_timeout > 0) {
            alarm(0);
            sigaction(SIGALRM, &old_alarm, nullptr);
        }
        if (rc < 0) {
            failures.push_back({ai, connect_errno});
            close(s);
            s = -1;
            continue;
        }
        // The connect alarm is already off here. establish_proxy_connection prints its own errors,
        // so a failure is not added to the list; the loop just goes on to the next address.
        if (proxied && establish_proxy_connection(s, host, port, proxy_user, proxy_pass) != 0) {
            close(s);
            s = -1;
            continue;
        }
        if (DEBUG_GTE(CONNECT, 2)) {
            char buf[NI_MAXHOST + 64];
            numeric_host(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf);
            rprintf(OUT_INFO, "Connected to %s (%s)\n", h, buf);
        }
        break;
    }
    if (proxied)
        explicit_bzero(proxy_buf, sizeof proxy_buf);

    if (s < 0 || DEBUG_GTE(CONNECT, 2)) {
        for (const failure &f : failures) {
            char buf[NI_MAXHOST + 64];
            numeric_host(f.ai->ai_addr, f.ai->ai_addrlen, buf, sizeof buf);
            rsyserr(OUT_ERROR, f.err, "failed to connect to %s (%s)", h, buf);
        }
    }
    return s;
}

// Asks the proxy for a tunnel to host:port and reads its whole reply header. On 0 the next byte on
// fd comes from the far end; on -1 an error has been printed, and closing fd is left to the
// caller.
int establish_proxy_connection(int fd, const char *host, int port, const char *proxy_user,
                               const char *proxy_pass)
{
    char auth_b64[PROXY_AUTH_MAX + 1];
    const char *auth_head = "", *auth = "";
    if (proxy_user && proxy_pass) {
        std::string cred = std::string(proxy_user) + ":" + proxy_pass;
        // Base64 turns 3 bytes into 4 characters, so the 1020 allowed hold 765 bytes of user,
        // colon and password. The extra byte of auth_b64 is for the terminator.
        if (base64_len(cred.size(), 1) > PROXY_AUTH_MAX) {
            explicit_bzero(cred.data(), cred.size());
            rprintf(OUT_ERROR, "authentication information is too long\n");
            return -1;
        }
        base64_encode(cred.data(), (int)cred.size(), auth_b64, 1);
        explicit_bzero(cred.data(), cred.size());
        // Starts with a line break because the request line has not been ended yet. Without
        // credentials both strings stay empty, and the final "\r\n\r\n" ends the request line and
        // the header together.
        auth_head = "\r\nProxy-Authorization: Basic ";
        auth = auth_b64;
    }

    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", port);
    std::string request = std::string("CONNECT ") + host + ":" + port_text + " HTTP/1.0" + auth_head + auth +
                          "\r\n\r\n";
    bool sent = write_all(fd, request.data(), request.size());
    // Kept for the message below, as the wiping comes between the write and the report.
    int write_errno = errno;
    explicit_bzero(request.data(), request.size());
    explicit_bzero(auth_b64, sizeof auth_b64);
    if (!sent) {
        rsyserr(OUT_ERROR, write_errno, "failed to write to proxy");
        return -1;
    }

    char line[PROXY_LINE_LEN];
    int got = read_proxy_line(fd, line, sizeof line);
    if (got < 0) {
        rsyserr(OUT_ERROR, errno, "failed to read from proxy");
        return -1;
    }
    size_t len = strlen(line);
    if (len && line[len - 1] == '\r')
        line[--len] = '\0';
    const char *cp = line;
    bool ok = got > 0 && strncmp(cp, "HTTP/", 5) == 0;
    if (ok) {
        // Skips the version and the spaces, then looks only at the first digit of the status.
        // "HTTP/1.1 200 OK" stops at the 2 and passes; "HTTP/1.0 407" stops at the 4 and fails.
        for (cp += 5; (*cp >= '0' && *cp <= '9') || *cp == '.'; cp++) {
        }
        while (*cp == ' ')
            cp++;
        ok = *cp == '2';
    }
    if (!ok) {
        rprintf(OUT_ERROR, "bad response from proxy -- %s\n", line);
        return -1;
    }

    // The headers that follow end with an empty line.
    for (;;) {
        got = read_proxy_line(fd, line, sizeof line);
        if (got <= 0) {
            // End of file does not set errno, so a header cut short is reported as ECONNRESET.
            rsyserr(OUT_ERROR, got < 0 ? errno : ECONNRESET, "failed to read from proxy");
            return -1;
        }
        if (!line[0] || strcmp(line, "\r") == 0)
            break;
    }
    return 0;
}

// Returns a getaddrinfo code, to be printed with gai_strerror and not strerror. A list already in
// the holder is freed first, so one holder can serve several lookups without leaking.
int resolve_addr(const char *host, const char *service, int family, int socktype, int flags,
                 addrinfo_holder *res)
{
    if (res->list) {
        freeaddrinfo(res->list);
        res->list = nullptr;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    hints.ai_flags = flags;
    return getaddrinfo(host, service, &hints, &res->list);
}

// Binds fd to the first local address that accepts it. The lookup is limited to the family and
// type of the socket, and without a service the port is 0, so the kernel picks one. On -1 the
// caller still owns fd.
int try_bind_local(int fd, int ai_family, int ai_socktype, const char *bind_addr)
{
    addrinfo_holder res;
    int err = resolve_addr(bind_addr, nullptr, ai_family, ai_socktype, AI_PASSIVE, &res);
    if (err) {
        rprintf(OUT_ERROR, "tovel: getaddrinfo %s: %s\n", bind_addr, gai_strerror(err));
        return -1;
    }
    for (const addrinfo *ai = res.list; ai; ai = ai->ai_next) {
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            return fd;
    }
    return -1;
}

// Opens one bound socket per resolved address and returns them as a malloc'd array ended by -1, or
// null if none could be bound. The sockets are not listening yet; open_listeners does that.
int *open_socket_in(int socktype, int port, const char *bind_addr, int af_hint)
{
    char portbuf[16];
    snprintf(portbuf, sizeof portbuf, "%d", port);
    // An empty address counts as none. A null host together with AI_PASSIVE gives the wildcard
    // addresses, so the sockets accept on all interfaces.
    if (bind_addr && !*bind_addr)
        bind_addr = nullptr;
    addrinfo_holder res;
    int err = resolve_addr(bind_addr, portbuf, af_hint, socktype, AI_PASSIVE, &res);
    if (err) {
        rprintf(OUT_ERROR, "tovel: getaddrinfo: bind address %s: %s\n", bind_addr ? bind_addr : "<any>",
                gai_strerror(err));
        return nullptr;
    }

    std::vector<int> bound;
    std::string errmsgs;
    char msg[512];
    for (const addrinfo *ai = res.list; ai; ai = ai->ai_next) {
        int s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s < 0) {
            snprintf(msg, sizeof msg, "socket(%d,%d,%d) failed: %s\n", ai->ai_family, ai->ai_socktype,
                     ai->ai_protocol, strerror(errno));
            errmsgs += msg;
            continue;
        }
        int one = 1;
        // Lets a restarted daemon bind its port while old connections are still in TIME_WAIT.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // An IPv6 wildcard socket must not claim the IPv4 port as well, or
        // binding the IPv4 address next to it fails.
        if (ai->ai_family == AF_INET6)
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        // Only a null opts.sockopts falls back to the configuration; an empty string is still
        // chosen, and then no options are set.
        set_socket_options(s, opts.sockopts ? opts.sockopts : lp_socket_options());
        if (bind(s, ai->ai_addr, ai->ai_addrlen) < 0) {
            snprintf(msg, sizeof msg, "bind() failed: %s (address-family %d)\n", strerror(errno), ai->ai_family);
            errmsgs += msg;
            close(s);
            continue;
        }
        bound.push_back(s);
    }

    // Failures for single addresses are normal, for instance where IPv6 is turned off, so they are
    // logged only if no socket was bound or debugging asks for them.
    if (!errmsgs.empty() && (bound.empty() || DEBUG_GTE(BIND, 1)))
        rprintf(OUT_LOG_ONLY, "%s", errmsgs.c_str());
    if (bound.empty()) {
        rprintf(OUT_ERROR, "unable to bind any inbound sockets on port %d\n", port);
        return nullptr;
    }
    // One more slot than sockets: descriptors 5 and 6 are returned as 5, 6, -1. Callers find the
    // end by the negative entry.
    int *socks = (int *)malloc((bound.size() + 1) * sizeof(int));
    if (!socks)
        out_of_memory("open_socket_in");
    for (size_t i = 0; i < bound.size(); i++)
        socks[i] = bound[i];
    socks[bound.size()] = -1;
    return socks;
}

// Does not return null: if there is nothing to listen on, or a listen call fails, the run ends
// with RERR_SOCKETIO.
int *open_listeners(int port)
{
    int *sp = open_socket_in(SOCK_STREAM, port, opts.bind_address, opts.default_af_hint);
    if (!sp)
        exit_cleanup(RERR_SOCKETIO);
    for (int *p = sp; *p >= 0; p++) {
        if (listen(*p, lp_listen_backlog()) < 0) {
            rsyserr(OUT_ERROR, errno, "listen() on socket failed");
            exit_cleanup(RERR_SOCKETIO);
        }
    }
    return sp;
}

// The parent stays in this loop for good and each accepted connection gets its own process.
// handler runs in the child, with the connection as both input and output, and its result becomes
// the exit status.
void start_accept_loop(int *sp, int (*handler)(int, int), void (*refuse)(int fd, int limit))
{
    std::vector<struct pollfd> fds;
    for (int *p = sp; *p >= 0; p++)
        fds.push_back({*p, POLLIN, 0});
    const size_t listeners = fds.size();
    std::vector<refused_conn> refused;

    for (;;) {
        // Idle: let the log be rotated.
        logfile_close();

        // The listeners keep the first places and the refused connections are added again behind
        // them each round, so the accept scan below can stop at the listeners count.
        fds.resize(listeners);
        for (auto &pfd : fds)
            pfd.revents = 0;
        for (const refused_conn &r : refused)
            fds.push_back({r.fd, POLLIN, 0});
        // Without refused connections the wait has no limit. With some, poll wakes at least once a
        // second so that tend_refused can close those past their time; this is why it runs before
        // the test for ready sockets.
        int ready = poll(fds.data(), fds.size(), refused.empty() ? -1 : 1000);
        if (!refused.empty())
            tend_refused(refused);
        if (ready < 1)
            continue;
        int fd = -1;
        for (size_t i = 0; i < listeners; i++) {
            if (fds[i].revents & POLLIN) {
                fd = accept(fds[i].fd, nullptr, nullptr);
                // One connection per round is enough: another listener that is ready is still
                // ready at the next poll.
                break;
            }
        }
        if (fd < 0)
            continue;

        install_signal_handler(SIGCHLD, reap_children);

        // The count is changed here and in the handler: keep the handler
        // out while it is checked and the child is counted.
        sigset_t chld, saved;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld, &saved);
        int limit = lp_daemon_max_connections();
        // A limit of 0 or less means no limit. With a limit of 2, the third connection is turned
        // away while two children are alive.
        if (limit > 0 && live_children >= limit) {
            sigprocmask(SIG_SETMASK, &saved, nullptr);
            turn_away(refused, fd, limit, refuse);
            continue;
        }
        // Without the block, a signal between reading and writing the count would lose an update:
        // the parent reads 3, the handler stores 2, and the parent then stores 4 where 3 is right.
        pid_t pid = fork();
        if (pid > 0)
            live_children = live_children + 1;
        if (pid == 0) {
            // The signal mask is inherited through fork, so the child must unblock SIGCHLD for its
            // own children.
            sigprocmask(SIG_SETMASK, &saved, nullptr);
            for (int *p = sp; *p >= 0; p++)
                close(*p);
            logfile_reopen();
            int ret = handler(fd, fd);
            close(fd);
            close_all();
            exit(ret);
        }
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        if (pid < 0) {
            rsyserr(OUT_ERROR, errno, "could not create child server process");
            close(fd);
            // Gives the system time to recover, as fork usually fails for lack of processes or
            // memory and trying again at once would likely fail too.
            sleep(2);
            continue;
        }
        // The child has its own copy. If the parent kept this one, the connection would stay open
        // after the child ends, and descriptors would run out.
        close(fd);
    }
}

// Takes a list such as "SO_SNDBUF=65536, TCP_NODELAY": the first item sets 65536, and the second,
// having no number, sets 1. An unknown name or a failed call is printed and the remaining items
// are still applied.
void set_socket_options(int fd, const char *options)
{
    if (!options || !*options)
        return;
    // strtok_r and the cut at the equals sign write into the text, so they work on a copy and the
    // caller's string stays whole.
    std::string list(options);
    char *save;
    for (char *tok = strtok_r(list.data(), " \t,", &save); tok; tok = strtok_r(nullptr, " \t,", &save)) {
        int value = 1;
        if (char *eq = strchr(tok, '=')) {
            *eq = '\0';
            value = atoi(eq + 1);
        }
        const sockopt_entry *opt = nullptr;
        for (const sockopt_entry &e : socket_options) {
            if (strcmp(e.name, tok) == 0) {
                opt = &e;
                break;
            }
        }
        if (!opt) {
            rprintf(OUT_ERROR, "Unknown socket option %s\n", tok);
            continue;
        }
        int rc;
        if (opt->kind == OPT_TIME) {
            struct timeval tv = {value, 0};
            rc = setsockopt(fd, opt->level, opt->option, &tv, sizeof tv);
        } else {
            rc = setsockopt(fd, opt->level, opt->option, &value, sizeof value);
        }
        if (rc < 0)
            rsyserr(OUT_ERROR, errno, "failed to set socket option %s", tok);
    }
}

// SO_TYPE can be read from sockets only, so a pipe, a file or a closed descriptor gives false.
bool is_a_socket(int fd)
{
    int type;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// Builds a connected pair by connecting to a temporary listener on the loopback address. On
// success both ends are in blocking mode and belong to the caller; on failure both entries are -1
// and errno tells why.
int socketpair_tcp(int fd[2])
{
    fd[0] = fd[1] = -1;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0)
        return -1;

    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    // Declared ahead of the first goto, because C++ does not allow a jump past an initialised
    // variable into its scope.
    bool in_progress = false;
    // Binding with port 0 lets the kernel choose a free port; getsockname then writes it into sin,
    // which the connect below uses.
    if (bind(listener, (sockaddr *)&sin, sizeof sin) < 0 || listen(listener, 1) < 0
        || getsockname(listener, (sockaddr *)&sin, &len) < 0)
        goto failed;
    // One thread plays both sides, so the connect must not block: the accept that answers it comes
    // only afterwards.
    if ((fd[1] = socket(AF_INET, SOCK_STREAM, 0)) < 0 || set_blocking_mode(fd[1], false) < 0)
        goto failed;
    if (connect(fd[1], (sockaddr *)&sin, sizeof sin) < 0) {
        if (errno != EINPROGRESS)
            goto failed;
        in_progress = true;
    }
    do
        fd[0] = accept(listener, nullptr, nullptr);
    while (fd[0] < 0 && errno == EINTR);
    if (fd[0] < 0)
        goto failed;
    close(listener);
    // Marks the listener as closed, so that a later jump to failed does not close the same number
    // twice.
    listener = -1;
    if (set_blocking_mode(fd[1], true) < 0)
        goto failed;
    if (in_progress && finish_connect(fd[1]) < 0)
        goto failed;
    return 0;

failed:
    close_quietly(listener);
    close_quietly(fd[0]);
    close_quietly(fd[1]);
    fd[0] = fd[1] = -1;
    return -1;
}

// Runs command through the shell, with one end of a socket pair as its standard input and output,
// and returns the other end. The child is not waited for here.
int sock_exec(const char *command)
{
    int fd[2];
    if (socketpair_tcp(fd) != 0) {
        rsyserr(OUT_ERROR, errno, "socketpair_tcp failed");
        return -1;
    }
    if (DEBUG_GTE(CMD, 1))
        rprintf(OUT_INFO, "Running socket program: \"%s\"\n", command);
    pid_t pid = fork();
    if (pid < 0) {
        rsyserr(OUT_ERROR, errno, "fork");
        exit_cleanup(RERR_IPC);
    }
    if (pid == 0) {
        close(fd[0]);
        if (dup2(fd[1], STDIN_FILENO) < 0 || dup2(fd[1], STDOUT_FILENO) < 0) {
            fprintf(stderr, "Failed to run \"%s\"\n", command);
            // _exit leaves out the exit handlers and stdio buffers copied from the parent, which
            // would otherwise run or be written a second time.
            _exit(1);
        }
        // If the descriptor is itself 0 or 1, it is one of the two the program needs and must stay
        // open.
        if (fd[1] > STDOUT_FILENO)
            close(fd[1]);
        execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
        fprintf(stderr, "Failed to run \"%s\"\n", command);
        _exit(1);
    }
    // With this copy closed, the parent reads end of file once the program has closed its end.
    close(fd[1]);
    return fd[0];
}
