// Helpers for the I/O tests: a connected socket pair and byte-string
// conversions for comparing wire output with hex text.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
