// Helpers for the I/O tests: a connected socket pair and byte-string
// conversions for comparing wire output with hex text.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

#include "io/io.h"

// Test helpers have internal linkage so that helpers of the same name in
// other test files cannot collide.
namespace {

struct sock_pair {
    int fd[2] = {-1, -1};
    sock_pair()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) < 0)
            ADD_FAILURE() << "socketpair failed";
    }
    ~sock_pair()
    {
        close_end(0);
        close_end(1);
    }
    sock_pair(const sock_pair &) = delete;
    sock_pair &operator=(const sock_pair &) = delete;
    void close_end(int i)
    {
        if (fd[i] >= 0)
            close(fd[i]);
        fd[i] = -1;
    }
    // Everything currently readable on end i, without waiting.
    std::string drain(int i = 1)
    {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.append(buf, n);
        }
        return out;
    }
    void feed(const std::string &bytes, int i = 0)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = write(fd[i], bytes.data() + off, bytes.size() - off);
            if (n <= 0)
                break;
            off += n;
        }
    }
};

inline std::string to_hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string from_hex(const std::string &hex)
{
    std::string out;
    size_t i = 0;
    while (i < hex.size()) {
        if (hex[i] == ' ') {
            i++;
            continue;
        }
        out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
        i += 2;
    }
    return out;
}


// Result of running a scenario in a child process.
struct child_result {
    int code = -1;   // exit code, or 128 + signal
    std::string out; // what it wrote on stdout
    std::string err; // what it wrote on stderr
};

inline std::string slurp_fd(int fd)
{
    std::string s;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, n);
    return s;
}

inline int temp_fd()
{
    char name[] = "/tmp/tovel-io-test-XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    return fd;
}

// Stderr without the exit path's final "tovel error:" or "tovel warning:"
// line, leaving the messages a scenario itself is about.
inline std::string without_exit_line(const std::string &err)
{
    std::string out;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(at, end - at);
        if (line.rfind("tovel error: ", 0) != 0 && line.rfind("tovel warning: ", 0) != 0)
            out += line;
        at = end;
    }
    return out;
}

// Runs `fn` in a forked child, so process-wide engine state starts fresh and
// fatal exits can be observed. The child ends with 0 when `fn` returns and is
// killed by an alarm after `limit` seconds.
template <typename Fn>
child_result run_in_child(Fn fn, unsigned limit = 20)
{
    int out_fd = temp_fd(), err_fd = temp_fd();
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        signal(SIGPIPE, SIG_IGN);
        alarm(limit);
        fn();
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    child_result r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp_fd(out_fd);
    r.err = slurp_fd(err_fd);
    close(out_fd);
    close(err_fd);
    return r;
}

// Like run_in_child, but the parent plays the peer on `peer_fd` while the
// child runs: `peer(peer_fd)` is called, then `peer_fd` is closed (the peer
// hangs up) and the child is waited for.
template <typename Fn, typename Peer>
child_result run_with_peer(int peer_fd, Fn fn, Peer peer, unsigned limit = 20)
{
    int out_fd = temp_fd(), err_fd = temp_fd();
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(peer_fd);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        signal(SIGPIPE, SIG_IGN);
        alarm(limit);
        fn();
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    peer(peer_fd);
    close(peer_fd);
    child_result r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp_fd(out_fd);
    r.err = slurp_fd(err_fd);
    close(out_fd);
    close(err_fd);
    return r;
}

// A failed check inside a child: report where and end with 99.
#define CHILD_CHECK(cond)                                                                   \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);       \
            fflush(stderr);                                                                 \
            _exit(99);                                                                      \
        }                                                                                   \
    } while (0)

inline void make_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads exactly n bytes (blocking), or fewer at end of file.
inline std::string read_exact(int fd, size_t n)
{
    std::string s;
    char buf[4096];
    while (s.size() < n) {
        ssize_t got = read(fd, buf, std::min(sizeof buf, n - s.size()));
        if (got <= 0)
            break;
        s.append(buf, got);
    }
    return s;
}

// Reads n bytes, giving up after `ms` milliseconds without progress.
inline std::string read_exact_timeout(int fd, size_t n, int ms)
{
    std::string s;
    char buf[4096];
    while (s.size() < n) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, ms) <= 0)
            break;
        ssize_t got = read(fd, buf, std::min(sizeof buf, n - s.size()));
        if (got <= 0)
            break;
        s.append(buf, got);
    }
    return s;
}

// Reads until end of file.
inline std::string slurp_socket(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, n);
    return s;
}

// One frame: 4-byte header (code + 7 in the top byte) and the payload.
inline std::string frame(int code, const std::string &payload)
{
    uint32_t h = ((uint32_t)(code + 7) << 24) + (uint32_t)payload.size();
    std::string s;
    for (int i = 0; i < 4; i++)
        s += (char)(h >> (8 * i));
    return s + payload;
}

// The data payload of a multiplexed stream, frames joined; a message frame
// appears as "<code:payload>" so that its place in the stream shows.
inline std::string deframe(const std::string &wire)
{
    std::string out;
    size_t at = 0;
    while (at + 4 <= wire.size()) {
        uint32_t h = (uint8_t)wire[at] | (uint8_t)wire[at + 1] << 8 | (uint8_t)wire[at + 2] << 16
                     | (uint32_t)(uint8_t)wire[at + 3] << 24;
        size_t len = h & 0xFFFFFF;
        int code = (int)(h >> 24) - 7;
        std::string payload = wire.substr(at + 4, len);
        if (code == 0)
            out += payload;
        else
            out += "<" + std::to_string(code) + ":" + payload + ">";
        at += 4 + len;
    }
    if (at != wire.size())
        out += "<truncated>";
    return out;
}

inline std::string le32(int32_t v)
{
    std::string s;
    for (int i = 0; i < 4; i++)
        s += (char)((uint32_t)v >> (8 * i));
    return s;
}

// Feeds `input` to an engine reading multiplexed input on one end of a
// socket pair (the other end then closed), and runs `body` in the child.
template <typename Body>
child_result with_mplex_input(const std::string &input, Body body)
{
    sock_pair sp;
    sp.feed(input, 1);
    sp.close_end(1);
    int fd = sp.fd[0];
    return run_in_child([&] {
        make_nonblocking(fd);
        io_start_multiplex_in(fd);
        body(fd);
    });
}

} // namespace
