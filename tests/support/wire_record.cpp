// Recording remote shell and stream transcripts; see wire_record.h.
#include "support/wire_record.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wire {

namespace {

// Frame header: little-endian, message code + 7 in the top byte, payload
// length in the low 24 bits.
constexpr int WIRE_MPLEX_BASE = 7;
constexpr size_t WIRE_HEADER_LEN = 4;

bool write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= n;
    }
    return true;
}

// One direction of the relay: bytes read from `from` wait in `pending`
// until `to` takes them; what `to` took is appended to the recording.
struct pipe_leg {
    int from, to, record;
    std::string pending;
    bool eof = false;
    char name;   // 'c' for the client's bytes, 's' for the server's
    int turns;   // where each step of the relay is noted
};

// Reads what `leg.from` has (at most one buffer, so the other direction is
// not starved); marks end of file and errors alike.
void fill(pipe_leg &leg)
{
    char buf[65536];
    ssize_t n = read(leg.from, buf, sizeof buf);
    if (n > 0)
        leg.pending.append(buf, n);
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        leg.eof = true;
}

// Writes what `leg.to` takes now; false when it is gone.
bool drain(pipe_leg &leg)
{
    ssize_t n = write(leg.to, leg.pending.data(), leg.pending.size());
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    write_all(leg.record, leg.pending.data(), n);
    char turn[32];
    int len = snprintf(turn, sizeof turn, "%c %zd\n", leg.name, n);
    write_all(leg.turns, turn, len);
    leg.pending.erase(0, n);
    return true;
}

int open_record(const std::string &path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// The recording remote shell: argv is "BINARY --wire-record DIR ...".
int record_main(int argc, char **argv)
{
    if (argc < 3)
        return 255;
    std::string dir = argv[2];
    // Like the plain stand-in shell: drop the shell's options, the host and
    // an optional "-l USER" after it.
    int i = 3;
    while (i < argc && argv[i][0] == '-') {
        bool takes_value = argv[i][1] && !argv[i][2] && strchr("lopiF", argv[i][1]);
        i += takes_value ? 2 : 1;
    }
    i++;
    if (i + 1 < argc && strcmp(argv[i], "-l") == 0)
        i += 2;
    std::string command;
    for (; i < argc; i++)
        command += (command.empty() ? "" : " ") + std::string(argv[i]);

    int cmd_fd = open_record(dir + "/command");
    int client_rec = open_record(dir + "/client.raw");
    int server_rec = open_record(dir + "/server.raw");
    int turns = open_record(dir + "/turns");
    if (cmd_fd < 0 || client_rec < 0 || server_rec < 0 || turns < 0)
        return 255;
    write_all(cmd_fd, command.data(), command.size());
    close(cmd_fd);

    int to_server[2], from_server[2];
    if (pipe2(to_server, O_CLOEXEC) != 0 || pipe2(from_server, O_CLOEXEC) != 0)
        return 255;
    pid_t pid = fork();
    if (pid < 0)
        return 255;
    if (pid == 0) {
        dup2(to_server[0], 0);
        dup2(from_server[1], 1);
        execl("/bin/sh", "sh", "-c", command.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(to_server[0]);
    close(from_server[1]);
    signal(SIGPIPE, SIG_IGN);
    // The client's descriptors may be non-blocking already; all four are
    // made so, and poll decides when to move bytes.
    for (int fd : {0, 1, to_server[1], from_server[0]})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    pipe_leg up{0, to_server[1], client_rec, {}, false, 'c', turns};
    pipe_leg down{from_server[0], 1, server_rec, {}, false, 's', turns};
    // The run is over when the server's output has ended and reached the
    // client; the client keeps its own output open until this shell exits.
    while (!(down.eof && down.pending.empty())) {
        struct pollfd pfd[4];
        int n = 0, up_in = -1, up_out = -1, down_in = -1, down_out = -1;
        if (!up.eof && up.pending.size() < (1u << 20))
            up_in = n, pfd[n++] = {up.from, POLLIN, 0};
        if (!up.pending.empty() && up.to >= 0)
            up_out = n, pfd[n++] = {up.to, POLLOUT, 0};
        if (!down.eof && down.pending.size() < (1u << 20))
            down_in = n, pfd[n++] = {down.from, POLLIN, 0};
        if (!down.pending.empty())
            down_out = n, pfd[n++] = {down.to, POLLOUT, 0};
        if (poll(pfd, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (up_in >= 0 && pfd[up_in].revents)
            fill(up);
        if (down_in >= 0 && pfd[down_in].revents)
            fill(down);
        if (up_out >= 0 && pfd[up_out].revents && !drain(up)) {
            // The server no longer reads: what it did not take was never
            // part of the conversation.
            close(up.to);
            up.to = -1;
            up.pending.clear();
        }
        if (down_out >= 0 && pfd[down_out].revents && !drain(down))
            break;
        if (up.eof && up.pending.empty() && up.to >= 0) {
            close(up.to);
            up.to = -1;
        }
    }
    close(1);
    close(client_rec);
    close(server_rec);
    close(turns);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return 255;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// The client starts this binary as its remote shell; it then records
// instead of running tests. glibc passes the arguments to constructors.
__attribute__((constructor)) void run_as_recorder(int argc, char **argv, char **)
{
    if (argc > 1 && strcmp(argv[1], WIRE_RECORD_ARG) == 0)
        _exit(record_main(argc, argv));
}

} // namespace

std::string recording_rsh(const std::string &dir)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "false";
    return std::string(self, n) + " " + WIRE_RECORD_ARG + " " + dir;
}

direction demultiplex(std::string_view stream, size_t raw_len, bool multiplexed)
{
    direction d;
    d.multiplexed = multiplexed;
    d.raw = stream.substr(0, raw_len);
    std::string_view rest = stream.substr(d.raw.size());
    if (!multiplexed) {
        d.data = rest;
        return d;
    }
    while (!rest.empty()) {
        if (rest.size() < WIRE_HEADER_LEN) {
            d.error = "stream ends inside a frame header";
            break;
        }
        const unsigned char *h = (const unsigned char *)rest.data();
        uint32_t header = h[0] | h[1] << 8 | h[2] << 16 | (uint32_t)h[3] << 24;
        int code = (int)(header >> 24) - WIRE_MPLEX_BASE;
        size_t len = header & 0xFFFFFF;
        if (rest.size() - WIRE_HEADER_LEN < len) {
            d.error = "stream ends inside a frame of code " + std::to_string(code);
            break;
        }
        std::string_view payload = rest.substr(WIRE_HEADER_LEN, len);
        if (code == 0)
            d.data += payload;
        else
            d.messages.push_back({code, std::string(payload)});
        rest.remove_prefix(WIRE_HEADER_LEN + len);
    }
    return d;
}

std::string hex_dump(std::string_view bytes, std::string_view hidden)
{
    constexpr size_t PER_LINE = 32;
    std::string out;
    char buf[32];
    for (size_t off = 0; off < bytes.size(); off += PER_LINE) {
        size_t n = std::min(PER_LINE, bytes.size() - off);
        snprintf(buf, sizeof buf, "%06zx ", off);
        out += buf;
        for (size_t i = 0; i < PER_LINE; i++) {
            if (i < n && off + i < hidden.size() && hidden[off + i]) {
                out += " ??";
            } else if (i < n) {
                snprintf(buf, sizeof buf, " %02x", (unsigned char)bytes[off + i]);
                out += buf;
            } else {
                out += "   ";
            }
        }
        out += "  |";
        for (size_t i = 0; i < n; i++) {
            unsigned char c = bytes[off + i];
            if (off + i < hidden.size() && hidden[off + i])
                out += '?';
            else
                out += c >= 0x20 && c < 0x7f ? (char)c : '.';
        }
        out += "|\n";
    }
    return out;
}

} // namespace wire
