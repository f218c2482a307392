// Small fixtures for the delta-transfer unit tests: temporary files used as
// peer streams and basis files, and a guard that restores the protocol
// settings a test changes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include "delta/checksum.h"
#include "flist/flist.h"
#include "io/compat.h"
#include "options/options.h"
#include "support/settings_guard.h"

// Test helpers have internal linkage so that helpers of the same name in
// other test files cannot collide.
namespace {

struct temp_file {
    int fd = -1;
    std::string path;

    explicit temp_file(const std::string &content = "")
    {
        char tmpl[] = "/tmp/tovel-delta-XXXXXX";
        fd = mkstemp(tmpl);
        path = tmpl;
        write_all(content);
        rewind();
    }
    ~temp_file()
    {
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
    }
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;

    void write_all(const std::string &s)
    {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = write(fd, s.data() + done, s.size() - done);
            if (n <= 0)
                abort();
            done += (size_t)n;
        }
    }
    void rewind() { lseek(fd, 0, SEEK_SET); }
    std::string contents() const
    {
        std::string out;
        char buf[65536];
        off_t pos = 0;
        ssize_t n;
        while ((n = pread(fd, buf, sizeof buf, pos)) > 0) {
            out.append(buf, (size_t)n);
            pos += n;
        }
        return out;
    }
};

// Restores the negotiated settings and the pass settings after a test.
struct protocol_guard {
    settings_guard settings;
    run_state_guard run_state;
    int csum = csum_length;
    explicit protocol_guard(int p) { session.protocol_version = p; }
    ~protocol_guard() { csum_length = csum; }
};

// Deterministic pseudo-random bytes.
inline std::string random_bytes(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = (char)(x >> 24);
    }
    return s;
}

inline std::string hex_bytes(const char *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", (unsigned char)p[i]);
        s += b;
    }
    return s;
}
inline std::string hex_bytes(const std::string &s) { return hex_bytes(s.data(), s.size()); }

} // namespace
