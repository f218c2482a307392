// Daemon sockets and client names: listening and connecting on loopback,
// the HTTP proxy handshake against an in-test stand-in, the connect
// program, socket options, the loopback pair, the accept loop, and the
// client's address and confirmed name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/exit.h"
#include "child_capture.h"
#include "daemon/clientname.h"
#include "daemon/loadparm.h"
#include "daemon/socket.h"
#include "log/log.h"
#include "options/options.h"

// The global socket options of the daemon configuration, loaded from a
// written file.
namespace {
// Writes a configuration file holding at most this one setting, loads it and removes it. An empty
// string gives an empty file. The ASSERT macros return from this function only, so a failure here
// is recorded but does not stop the calling test. The process id in the name keeps test programs
// that run side by side apart.
void set_config_socket_options(const std::string &opts)
{
    std::string path = std::string(::testing::TempDir()) + "tovel_sock_conf_" + std::to_string(getpid());
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    if (!opts.empty())
        fprintf(f, "socket options = %s\n", opts.c_str());
    fclose(f);
    ASSERT_TRUE(lp_load(path.c_str(), 0));
    unlink(path.c_str());
}
} // namespace

namespace {

// A listening socket on `host` with a system-chosen port.
struct listener {
    // Stays -1 when the address cannot be bound, for example without IPv6, so users check it
    // before connecting.
    int fd = -1;
    int port = 0;
    explicit listener(const char *host = "127.0.0.1", int family = AF_INET, int backlog = 5)
    {
        sockaddr_storage ss;
        // The zeroed port field asks the system for a free port; getsockname below reads back
        // which one was chosen.
        memset(&ss, 0, sizeof ss);
        socklen_t len;
        if (family == AF_INET) {
            auto *sin = (sockaddr_in *)&ss;
            sin->sin_family = AF_INET;
            inet_pton(AF_INET, host, &sin->sin_addr);
            len = sizeof *sin;
        } else {
            auto *sin6 = (sockaddr_in6 *)&ss;
            sin6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, host, &sin6->sin6_addr);
            len = sizeof *sin6;
        }
        fd = socket(family, SOCK_STREAM, 0);
        if (fd < 0 || bind(fd, (sockaddr *)&ss, len) < 0 || listen(fd, backlog) < 0) {
            if (fd >= 0)
                close(fd);
            fd = -1;
            return;
        }
        getsockname(fd, (sockaddr *)&ss, &len);
        port = ntohs(family == AF_INET ? ((sockaddr_in *)&ss)->sin_port : ((sockaddr_in6 *)&ss)->sin6_port);
    }
    // Closing gives the port up, and some tests use this to obtain a port number that nobody
    // listens on.
    ~listener()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Reads until the other end closes or an error occurs, so it blocks for as long as the peer keeps
// its end open.
std::string read_all(int fd)
{
    std::string s;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, n);
    return s;
}

// Takes one byte per read so that nothing beyond the newline is consumed and the next reader finds
// the rest. The newline is dropped, and at end of stream the result is whatever came before it.
std::string read_line(int fd)
{
    std::string s;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        s += c;
    return s;
}

void write_text(int fd, const std::string &s)
{
    ASSERT_EQ(write(fd, s.data(), s.size()), (ssize_t)s.size());
}

// Asks for the numeric form, which needs no name lookup and can be compared with the address text
// used to connect.
std::string peer_text(int fd)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    char host[NI_MAXHOST] = "";
    getpeername(fd, (sockaddr *)&ss, &len);
    getnameinfo((sockaddr *)&ss, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    return host;
}

std::string temp_path(const std::string &tag)
{
    return std::string(::testing::TempDir()) + "tovel_sock_" + tag + "_" + std::to_string(getpid());
}

// A file that cannot be opened reads as empty text, so a log that was never written simply
// contains no message.
std::string read_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    return f ? slurp(f) : std::string();
}

// Connects through open_socket_out to a listener and checks that bytes flow
// both ways.
void expect_round_trip(const char *host, int family, const char *bind_addr)
{
    listener l(host, family);
    // The skip leaves only this helper, but the running test is then reported as skipped unless
    // something fails.
    if (l.fd < 0)
        GTEST_SKIP() << host << " is not available here";
    // The kernel completes the connection through the listen queue, so this returns before accept
    // is called and one thread can play both ends.
    int c = open_socket_out(host, l.port, bind_addr, family);
    ASSERT_GE(c, 0);
    int a = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(a, 0);
    // Both ends are on the same loopback address, so the peer seen by the listener equals `host`,
    // whether or not the client bound an address first.
    EXPECT_EQ(peer_text(a), host);
    write_text(c, "ping\n");
    EXPECT_EQ(read_line(a), "ping");
    write_text(a, "pong\n");
    EXPECT_EQ(read_line(c), "pong");
    close(a);
    close(c);
}

} // namespace

TEST(SocketOut, ConnectsOverIpv4WithAndWithoutBindAddress)
{
    // An inherited proxy setting would send the connection to that proxy and not to the local
    // listener.
    unsetenv("TOVEL_PROXY");
    expect_round_trip("127.0.0.1", AF_INET, nullptr);
    expect_round_trip("127.0.0.1", AF_INET, "127.0.0.1");
}

TEST(SocketOut, ConnectsOverIpv6Loopback)
{
    unsetenv("TOVEL_PROXY");
    expect_round_trip("::1", AF_INET6, nullptr);
}

TEST(SocketOut, RefusedConnectionIsReportedPerAddress)
{
    int port;
    {
        // The listener lives only for this block. Its port is closed again before the connect,
        // which is what gets the connection refused.
        listener l;
        port = l.port;
    }
    // The child gives the call a stderr of its own, so the message can be compared. Its status is
    // 0 when the connect failed as expected.
    child_result r = run_in_child([&](int) {
        unsetenv("TOVEL_PROXY");
        return open_socket_out("127.0.0.1", port, nullptr, AF_INET) < 0 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("failed to connect to 127.0.0.1 (127.0.0.1): Connection refused"), std::string::npos)
        << r.err;
}

TEST(SocketOut, ConnectTimeoutEndsWithItsExitCode)
{
    // A listener that never accepts, with its queue full, drops new SYNs.
    listener l("127.0.0.1", AF_INET, 0);
    ASSERT_GE(l.fd, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        // Non-blocking, because once the queue is full a plain connect would hang here. The
        // sockets stay open until the child has finished, or the queue would not remain full.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons((uint16_t)l.port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)connect(s, (sockaddr *)&sin, sizeof sin);
        fillers.push_back(s);
    }
    // Gives the kernel a tenth of a second to settle the pending connections before the timed
    // attempt.
    usleep(100000);
    struct timeval start, end;
    gettimeofday(&start, nullptr);
    // The timeout ends the whole process with its exit code, so it has to run in a child. Status 0
    // would mean that open_socket_out came back.
    child_result r = run_in_child([&](int) {
        unsetenv("TOVEL_PROXY");
        opts.connect_timeout = 1;
        open_socket_out("127.0.0.1", l.port, nullptr, AF_INET);
        return 0;
    });
    gettimeofday(&end, nullptr);
    for (int s : fillers)
        close(s);
    EXPECT_EQ(r.status, RERR_CONTIMEOUT) << r.err;
    // The bound is generous for a one-second timeout on a slow machine, but well below the time
    // the kernel spends on its own retries.
    EXPECT_LT(end.tv_sec - start.tv_sec, 10);
}

TEST(SocketIn, BindsListensAndReportsBusyPorts)
{
    // Port 0 lets the system choose. The result is an array that ends with -1, and the caller
    // closes the sockets and frees the array.
    int *socks = open_socket_in(SOCK_STREAM, 0, "127.0.0.1", AF_INET);
    ASSERT_NE(socks, nullptr);
    ASSERT_GE(socks[0], 0);
    EXPECT_EQ(socks[1], -1);
    int one = 0;
    socklen_t len = sizeof one;
    getsockopt(socks[0], SOL_SOCKET, SO_REUSEADDR, &one, &len);
    EXPECT_NE(one, 0);
    // With SO_REUSEADDR set on both, Linux lets two sockets bind one port as long as neither
    // listens. Without this call the second bind could succeed.
    ASSERT_EQ(listen(socks[0], 5), 0);
    sockaddr_in sin;
    len = sizeof sin;
    getsockname(socks[0], (sockaddr *)&sin, &len);
    int port = ntohs(sin.sin_port);

    // The port is held by a listener now, so a second bind fails.
    child_result r = run_in_child([&](int) { return open_socket_in(SOCK_STREAM, port, "127.0.0.1", AF_INET) ? 1 : 0; });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("unable to bind any inbound sockets on port " + std::to_string(port)), std::string::npos)
        << r.err;
    close(socks[0]);
    free(socks);
}

TEST(SocketIn, CommandLineSocketOptionsWinOverTheConfiguration)
{
    // Opens a socket and returns two digits, keepalive first and no-delay second, so "10" means
    // keepalive alone. If no socket could be opened the text is empty and matches neither
    // expectation.
    auto keepalive_and_nodelay = [] {
        int *socks = open_socket_in(SOCK_STREAM, 0, "127.0.0.1", AF_INET);
        EXPECT_NE(socks, nullptr);
        if (!socks)
            return std::string();
        int keep = 0, nodelay = 0;
        socklen_t len = sizeof keep;
        getsockopt(socks[0], SOL_SOCKET, SO_KEEPALIVE, &keep, &len);
        len = sizeof nodelay;
        getsockopt(socks[0], IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
        close(socks[0]);
        free(socks);
        return std::to_string(keep != 0) + std::to_string(nodelay != 0);
    };
    set_config_socket_options("SO_KEEPALIVE");
    EXPECT_EQ(keepalive_and_nodelay(), "10");
    opts.sockopts = (char *)"TCP_NODELAY";
    // "01" shows that the command line replaces the configured list and does not add to it, since
    // keepalive is off again.
    EXPECT_EQ(keepalive_and_nodelay(), "01");
    // Both settings are global to the test program, so they are cleared for the tests that follow.
    opts.sockopts = nullptr;
    set_config_socket_options("");
}

TEST(SocketOptions, SetsNamedOptionsAndSkipsUnknownOnes)
{
    child_result r = run_in_child([](int) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        // Comma, space and tab all separate options. The unknown name stands before the last
        // option to show that the rest of the list is still applied.
        set_socket_options(s, "SO_SNDBUF=65536,TCP_NODELAY SO_BOGUS\tSO_RCVTIMEO=3");
        int sndbuf = 0, nodelay = 0;
        struct timeval tv = {0, 0};
        socklen_t len = sizeof sndbuf;
        getsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
        len = sizeof nodelay;
        getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
        len = sizeof tv;
        getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
        // Linux reports twice the buffer size it was asked for, so the test accepts anything from
        // 65536 up.
        printf("%d %d %ld\n", sndbuf >= 65536, nodelay, (long)tv.tv_sec);
        // An empty or null list does nothing; the exact match on stderr below would catch an extra
        // message.
        set_socket_options(s, "");
        set_socket_options(s, nullptr);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1 1 3\n");
    EXPECT_EQ(r.err, "Unknown socket option SO_BOGUS\n");
}

TEST(Resolver, HintsDecideWhatAnAddressTextResolvesTo)
{
    // AI_NUMERICHOST rules out name lookups, so "localhost" fails while address texts resolve. The
    // IPv6 loopback text fails under AF_INET because the family does not fit. A row without a
    // service expects port 0.
    struct row {
        const char *host;
        const char *service;
        int family, socktype, flags;
        int want_family; // 0: the lookup fails
        int want_port;
    };
    const row rows[] = {
        {"127.0.0.1", "873", AF_UNSPEC, SOCK_STREAM, AI_NUMERICHOST, AF_INET, 873},
        {"::1", nullptr, AF_INET6, SOCK_STREAM, AI_NUMERICHOST, AF_INET6, 0},
        {"::1", nullptr, AF_INET, SOCK_STREAM, AI_NUMERICHOST, 0, 0},
        {"localhost", nullptr, AF_UNSPEC, SOCK_STREAM, AI_NUMERICHOST, 0, 0},
        {nullptr, "8730", AF_INET, SOCK_STREAM, AI_PASSIVE, AF_INET, 8730},
    };
    // One holder serves all rows, so each successful lookup has to replace the list of the one
    // before.
    addrinfo_holder res;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.host ? r.host : "<any>") + " family " + std::to_string(r.family));
        int err = resolve_addr(r.host, r.service, r.family, r.socktype, r.flags, &res);
        if (!r.want_family) {
            EXPECT_NE(err, 0);
            continue;
        }
        ASSERT_EQ(err, 0) << gai_strerror(err);
        // Every entry is checked, not just the first, because a lookup may return several.
        for (const addrinfo *ai = res.list; ai; ai = ai->ai_next) {
            EXPECT_EQ(ai->ai_family, r.want_family);
            EXPECT_EQ(ai->ai_socktype, r.socktype);
            int port = ai->ai_family == AF_INET ? ntohs(((const sockaddr_in *)ai->ai_addr)->sin_port)
                                                : ntohs(((const sockaddr_in6 *)ai->ai_addr)->sin6_port);
            EXPECT_EQ(port, r.want_port);
        }
        if (r.flags & AI_PASSIVE) {
            // With no host, AI_PASSIVE means the wildcard address, the one a server binds to
            // accept on all interfaces.
            EXPECT_EQ(((const sockaddr_in *)res.list->ai_addr)->sin_addr.s_addr, htonl(INADDR_ANY));
        }
    }
}

TEST(SocketPair, GivesTwoConnectedBlockingLoopbackEnds)
{
    int fd[2];
    ASSERT_EQ(socketpair_tcp(fd), 0);
    // Building the pair within one process may call for non-blocking sockets, but callers must get
    // both ends back in blocking mode.
    EXPECT_EQ(fcntl(fd[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(fd[1], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(peer_text(fd[0]), "127.0.0.1");
    write_text(fd[0], "one\n");
    EXPECT_EQ(read_line(fd[1]), "one");
    write_text(fd[1], "two\n");
    EXPECT_EQ(read_line(fd[0]), "two");
    EXPECT_TRUE(is_a_socket(fd[0]));
    close(fd[0]);
    close(fd[1]);

    // A pipe is the counterexample: a valid descriptor that is not a socket.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_FALSE(is_a_socket(p[0]));
    close(p[0]);
    close(p[1]);
}

TEST(ConnectProgram, RunsTheShellCommandOnASocket)
{
    child_result r = run_in_child([](int) {
        // The returned descriptor is both input and output of the command. read_all ends when the
        // shell exits and its side closes.
        int fd = sock_exec("read x; echo \"got $x\"");
        if (fd < 0)
            return 1;
        if (write(fd, "ping\n", 5) != 5)
            return 2;
        printf("[%s]", read_all(fd).c_str());

        // TOVEL_CONNECT_PROG replaces connecting; "%H" is the host, "%%" a "%".
        setenv("TOVEL_CONNECT_PROG", "echo '%H %% %x'", 1);
        // Turns on the connect message, which goes to stdout and so appears in the expected output
        // before the bracketed reply.
        debug_levels[DEBUG_CONNECT] = 1;
        fd = open_socket_out_wrapped("some.host", 873, nullptr, AF_INET);
        if (fd < 0)
            return 3;
        printf("[%s]", read_all(fd).c_str());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // The unknown escape %x passes through unchanged.
    EXPECT_EQ(r.out, "[got ping\n]Using TOVEL_CONNECT_PROG instead of opening tcp connection to some.host port 873\n"
                     "[some.host % %x\n]");
}

namespace {

// Serves one connection as an HTTP proxy would: records the request up to
// the blank line, then sends `reply`.
struct proxy_stand_in {
    // The thread uses the listener and the request, so both are declared first and exist before it
    // starts. It also holds `this`, so the object must stay where it was built.
    listener l;
    std::string request;
    std::thread thread;
    explicit proxy_stand_in(std::string reply)
    {
        thread = std::thread([this, reply] {
            int a = accept(l.fd, nullptr, nullptr);
            if (a < 0)
                return;
            char c;
            // Stops after the blank line or when the client closes. Reading single bytes avoids
            // waiting for more than the request contains.
            while (request.find("\r\n\r\n") == std::string::npos && read(a, &c, 1) == 1)
                request += c;
            if (!reply.empty() && write(a, reply.data(), reply.size()) < 0)
                request += "(write failed)";
            close(a);
        });
    }
    ~proxy_stand_in()
    {
        // Unblocks accept when the client never connected.
        shutdown(l.fd, SHUT_RDWR);
        // The thread has to finish before the members it uses are destroyed; destroying a joinable
        // std::thread would end the program.
        thread.join();
    }
};

} // namespace

TEST(Proxy, TunnelsThroughAStandInAndRefusesBadReplies)
{
    // With ":p" this makes 782 bytes of credentials, which Base64 turns into 1044 characters, more
    // than the client accepts.
    const std::string long_user(780, 'u');
    // `want_request` counts only for rows that succeed. The "auth" row also ends its reply lines
    // with a bare newline, which the client has to accept, and the "cut" row ends before the blank
    // line.
    struct row {
        const char *tag;
        std::string creds; // "USER:PASS@" or empty
        std::string reply;
        bool want_ok;
        std::string want_request;
        std::string want_err;
    } rows[] = {
        {"plain", "", "HTTP/1.0 200 Connection established\r\nProxy-agent: t\r\n\r\nDATA", true,
         "CONNECT target.example:873 HTTP/1.0\r\n\r\n", ""},
        {"auth", "user:pass@", "HTTP/1.1 200 OK\n\nDATA", true,
         "CONNECT target.example:873 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n", ""},
        {"407", "", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, "",
         "bad response from proxy -- HTTP/1.1 407 Proxy Authentication Required\n"},
        {"garbled", "", "SSH-2.0-nope\r\n", false, "", "bad response from proxy -- SSH-2.0-nope\n"},
        {"cut", "", "HTTP/1.0 200 OK\r\nX: y\r\n", false, "", "failed to read from proxy"},
        {"toolong", long_user + ":p@", "", false, "", "authentication information is too long\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.tag);
        proxy_stand_in proxy(r.reply);
        std::string proxy_value = r.creds + "127.0.0.1:" + std::to_string(proxy.l.port);
        child_result res = run_in_child([&](int) {
            setenv("TOVEL_PROXY", proxy_value.c_str(), 1);
            // The target name travels inside the CONNECT line and is left to the proxy, so it need
            // not resolve here.
            int fd = open_socket_out("target.example", 873, nullptr, AF_INET);
            if (fd < 0)
                return 1;
            printf("%s", read_all(fd).c_str());
            return 0;
        });
        EXPECT_EQ(res.status, r.want_ok ? 0 : 1) << res.err;
        if (r.want_ok) {
            // The client must read no further than the blank line. Bytes it took beyond that would
            // be missing from what the caller reads.
            EXPECT_EQ(res.out, "DATA");
            EXPECT_EQ(proxy.request, r.want_request);
        }
        // An empty `want_err` is found in any text, so this checks nothing for rows without a
        // message.
        EXPECT_NE(res.err.find(r.want_err), std::string::npos) << res.err;
        // The password of the "auth" row must not show up in the error output.
        EXPECT_EQ(res.err.find("pass"), std::string::npos) << res.err;
    }
}

TEST(Proxy, MalformedProxySettingsAreRefused)
{
    // Each part is checked for its own colon. The second row has one in HOST:PORT but none before
    // the @, and the third has it the other way round, so the two messages differ.
    struct row {
        const char *proxy_value, *want_err;
    } rows[] = {
        {"proxyhost", "invalid proxy specification: should be HOST:PORT\n"},
        {"userpass@proxyhost:3128", "invalid proxy specification: should be USER:PASS@HOST:PORT\n"},
        {"u:p@proxyhost", "invalid proxy specification: should be HOST:PORT\n"},
    };
    for (const row &r : rows) {
        child_result res = run_in_child([&](int) {
            setenv("TOVEL_PROXY", r.proxy_value, 1);
            return open_socket_out("target.example", 873, nullptr, AF_INET) < 0 ? 0 : 1;
        });
        EXPECT_EQ(res.status, 0) << r.proxy_value;
        // Compares the whole stderr text, so a second message after the refusal would fail too.
        EXPECT_EQ(res.err, r.want_err) << r.proxy_value;
    }
}

namespace {

// Answers a single line and returns. The client reads to end of stream, so the connection has to
// close after the handler is done.
int greet_handler(int f_in, int f_out)
{
    std::string name = read_line(f_in);
    std::string reply = "hello " + name + "\n";
    if (write(f_out, reply.data(), reply.size()) < 0)
        return 1;
    return 0;
}

} // namespace

TEST(AcceptLoop, ServesEachConnectionInItsOwnChild)
{
    int port;
    {
        // Parent and child both need the number before the fork, so a short-lived listener finds a
        // free port and releases it.
        listener probe;
        port = probe.port;
    }
    // Text still in the stdio buffers would be copied by fork and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Ends the child by itself if the parent dies before it can kill it.
        alarm(30);
        opts.bind_address = (char *)"127.0.0.1";
        opts.default_af_hint = AF_INET;
        start_accept_loop(open_listeners(port), greet_handler);
    }
    ASSERT_GT(pid, 0);
    // Wait until the loop listens.
    for (int tries = 0; tries < 200; tries++) {
        // Up to 200 tries, 10 ms apart, allow about two seconds for the start. The try that
        // succeeds is itself a client that leaves without sending a name, and the loop has to
        // outlast it.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons((uint16_t)port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = connect(s, (sockaddr *)&sin, sizeof sin) == 0;
        close(s);
        if (up)
            break;
        usleep(10000);
    }
    // A second client is needed to show that the loop goes on after the first one has been served.
    for (const char *who : {"first", "second"}) {
        int c = open_socket_out("127.0.0.1", port, nullptr, AF_INET);
        ASSERT_GE(c, 0);
        write_text(c, std::string(who) + "\n");
        EXPECT_EQ(read_all(c), std::string("hello ") + who + "\n");
        close(c);
    }
    // The loop has no end of its own, so the child is killed, and waitpid keeps it from staying
    // behind as a zombie.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

namespace {

// A null `want_name` or `log_text` means that the value is not checked.
struct name_case {
    std::vector<std::pair<const char *, const char *>> env;
    const char *want_addr, *want_name, *log_text;
};

// client_addr and client_name of a daemon over a remote shell, in a fresh
// child each time (both are computed once per process).
child_result remote_shell_names(const name_case &c, const std::string &log_path)
{
    return run_in_child([&](int) {
        // The tests may themselves run in an ssh session, whose variables would otherwise decide
        // the result.
        for (const char *var : {"REMOTE_HOST", "SSH_CONNECTION", "SSH_CLIENT", "SSH2_CLIENT"})
            unsetenv(var);
        for (auto &kv : c.env)
            setenv(kv.first, kv.second, 1);
        // Both flags together, with no socket on descriptor 0, describe a daemon started by a
        // remote shell.
        session.am_server = 1;
        session.am_daemon = 1;
        opts.logfile_name = strdup(log_path.c_str());
        // The address is printed twice so that the test can see that repeated calls agree.
        printf("%s|%s|%s", client_addr(0), client_name(0), client_addr(0));
        return 0;
    });
}

} // namespace

TEST(ClientName, RemoteShellDaemonTakesTheAddressFromTheEnvironment)
{
    // The rows fix the precedence: REMOTE_HOST beats SSH_CLIENT, which beats SSH2_CLIENT. Only the
    // first word of an SSH variable is the address. The last row leaves the name open, as what
    // that address is called depends on the system.
    name_case cases[] = {
        {{}, "0.0.0.0", "UNKNOWN", nullptr},
        {{{"SSH_CONNECTION", "127.0.0.1 50000 127.0.0.1 22"}}, "127.0.0.1", "localhost", nullptr},
        {{{"SSH_CLIENT", "127.0.0.1 50000 22"}, {"REMOTE_HOST", "bogus-address"}}, "bogus-address", "UNKNOWN",
         "malformed address bogus-address: "},
        {{{"SSH2_CLIENT", "127.0.0.1"}, {"SSH_CLIENT", "127.0.0.2 1 22"}}, "127.0.0.2", nullptr, nullptr},
    };
    for (const name_case &c : cases) {
        std::string log_path = temp_path("names");
        // Removes a log left by an earlier run or row, whose text could satisfy the search below.
        unlink(log_path.c_str());
        child_result r = remote_shell_names(c, log_path);
        std::string log = read_file(log_path);
        unlink(log_path.c_str());
        SCOPED_TRACE(c.want_addr);
        EXPECT_EQ(r.status, 0) << r.err;
        // The output is address, name, address, so the first and last bars delimit the two
        // addresses even when the name is not known in advance.
        std::string addr = r.out.substr(0, r.out.find('|'));
        EXPECT_EQ(addr, c.want_addr);
        EXPECT_EQ(r.out.substr(r.out.rfind('|') + 1), c.want_addr);
        if (c.want_name) {
            EXPECT_EQ(r.out, std::string(c.want_addr) + "|" + c.want_name + "|" + c.want_addr);
        }
        if (c.log_text) {
            EXPECT_NE(log.find(c.log_text), std::string::npos) << log;
        }
    }
}

TEST(ClientName, SocketPeerIsNamedOnlyWhenTheForwardLookupAgrees)
{
    child_result r = run_in_child([](int) {
        int fd[2];
        if (socketpair_tcp(fd) != 0)
            return 1;
        printf("%s|%s", client_addr(fd[0]), client_name(fd[0]));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "127.0.0.1|localhost");

    // A daemon whose connection is not a socket cannot name its client.
    r = run_in_child([](int) {
        int p[2];
        if (pipe(p) < 0)
            return 1;
        // The failed getpeername ends the process with RERR_SOCKETIO, so the return after it would
        // show up as status 0.
        client_addr(p[0]);
        return 0;
    });
    EXPECT_EQ(r.status, RERR_SOCKETIO);
    EXPECT_NE(r.err.find("getpeername on fd"), std::string::npos) << r.err;

    // A name whose addresses do not include the peer's is not believed.
    std::string log_path = temp_path("spoof");
    unlink(log_path.c_str());
    r = run_in_child([&](int) {
        setenv("SSH_CONNECTION", "10.9.8.7 1 2 3", 1);
        session.am_server = 1;
        session.am_daemon = 1;
        opts.logfile_name = strdup(log_path.c_str());
        sockaddr_storage ss = {};
        auto *sin = (sockaddr_in *)&ss;
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, "10.9.8.7", &sin->sin_addr);
        // Claims a name that resolves to loopback, not to the peer's address. The buffer is both
        // input and output: on a mismatch check_name returns -1 and replaces the claim with
        // UNKNOWN.
        char name[NI_MAXHOST] = "localhost";
        int rc = check_name(0, &ss, name, sizeof name);
        printf("%d %s", rc, name);
        return 0;
    });
    std::string log = read_file(log_path);
    unlink(log_path.c_str());
    EXPECT_EQ(r.out, "-1 UNKNOWN");
    EXPECT_NE(log.find("10.9.8.7 is not a known address for \"localhost\": spoofed address?"), std::string::npos)
        << log;
}

TEST(ClientName, AddressComparisonNeedsSameFamilyAndBytes)
{
    sockaddr_in a4 = {}, b4 = {};
    a4.sin_family = b4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &a4.sin_addr);
    inet_pton(AF_INET, "192.0.2.2", &b4.sin_addr);
    b4.sin_port = htons(99); // ports do not matter
    sockaddr_in6 a6 = {};
    a6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &a6.sin6_addr);

    // Stores the pointer and copies nothing, so the socket address has to outlive the result.
    auto ai_of = [](sockaddr *sa, socklen_t len) {
        addrinfo ai = {};
        ai.ai_family = sa->sa_family;
        ai.ai_addr = sa;
        ai.ai_addrlen = len;
        return ai;
    };
    // Copies a family-specific address into the larger general structure, with the rest zeroed, as
    // the comparison takes that type.
    auto ss_of = [](const void *sa, size_t len) {
        sockaddr_storage ss = {};
        memcpy(&ss, sa, len);
        return ss;
    };
    // Same address as `a4` but a different port, so the first check below passes only if the port
    // is ignored.
    sockaddr_in a4_other_port = a4;
    a4_other_port.sin_port = htons(1234);
    addrinfo ai4 = ai_of((sockaddr *)&a4_other_port, sizeof a4);
    addrinfo ai6 = ai_of((sockaddr *)&a6, sizeof a6);
    sockaddr_storage s_a4 = ss_of(&a4, sizeof a4), s_b4 = ss_of(&b4, sizeof b4), s_a6 = ss_of(&a6, sizeof a6);

    // Zero means equal, as with memcmp. The last check pairs IPv6 with IPv4, where the family
    // alone has to decide.
    EXPECT_EQ(compare_addrinfo_sockaddr(&ai4, &s_a4), 0);
    EXPECT_NE(compare_addrinfo_sockaddr(&ai4, &s_b4), 0);
    EXPECT_EQ(compare_addrinfo_sockaddr(&ai6, &s_a6), 0);
    EXPECT_NE(compare_addrinfo_sockaddr(&ai6, &s_a4), 0);
}
