// Runs a piece of code in a forked child with stdout and stderr captured and
// one end of a socket pair offered as the peer stream, so tests can drive the
// process-wide output routing and the exit path without touching the runner.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Test helpers have internal linkage so that helpers of the same name in
// other test files cannot collide.
namespace {

struct child_result {
    std::string out, err;
    std::string peer; // bytes the child wrote to its peer stream
    int status;       // exit code, or 128 + signal number
};

inline std::string slurp(FILE *f)
{
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// Splits a multiplexed stream into (message code, payload) frames.
inline std::vector<std::pair<int, std::string>> split_frames(const std::string &s)
{
    std::vector<std::pair<int, std::string>> frames;
    size_t pos = 0;
    while (s.size() - pos >= 4) {
        const unsigned char *h = (const unsigned char *)s.data() + pos;
        size_t len = h[0] | h[1] << 8 | h[2] << 16;
        if (s.size() - pos - 4 < len)
            break;
        frames.emplace_back(h[3] - 7, s.substr(pos + 4, len));
        pos += 4 + len;
    }
    return frames;
}

// `body(peer_fd)` runs in the child; its result is the child's exit code
// unless it ends the process itself. The parent reads the peer stream until
// the child closes it or sends an error-exit message, then hangs up, as a
// peer would.
template <class Body>
child_result run_in_child(Body body)
{
    FILE *out = tmpfile(), *err = tmpfile();
    int sv[2];
    if (!out || !err || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        return {"", "", "", -1};
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        close(sv[0]);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        int code = body(sv[1]);
        fflush(stdout);
        fflush(stderr);
        _exit(code);
    }
    close(sv[1]);
    child_result r;
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[0], buf, sizeof buf)) > 0) {
        r.peer.append(buf, n);
        bool error_exit = false;
        for (auto &fr : split_frames(r.peer))
            error_exit |= fr.first == 86;
        if (error_exit)
            break;
    }
    close(sv[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

} // namespace
