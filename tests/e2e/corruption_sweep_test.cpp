// A corrupted stream must end the server cleanly. A real push and pull of a
// tree with a symlink, hard links, a delta and a deletion are recorded over
// the recording remote shell; then mutated copies of what the client sent
// (single-byte flips over the file list and the token data, truncations,
// duplicated chunks) are replayed into the recorded server command. Every
// run must end by itself with no signal and no sanitizer report, an error
// exit must say why, nothing may change outside the destination, and a run
// that exits 0 may leave only files whose contents are the old or the new.
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/wire_record.h"

using namespace e2e;

namespace {

// Past the ten seconds a receiver waits at the end for its generator.
constexpr int SWEEP_TIMEOUT_SEC = 20;
constexpr size_t SWEEP_CLIENT_RAW_LEN = 4; // the protocol version, before the frames
// Sampled positions, so that the sweep stays within a CI budget (see
// mutations_of for the full sweep): every
// FLIST_STRIDE-th byte of the start of the stream (the file list), about
// TAIL_FLIPS spread over the rest (requests, sums and tokens), a truncation
// every TRUNC_STRIDE bytes and DUP_COUNT duplicated chunks.
constexpr size_t SWEEP_FLIST_BYTES = 400;
constexpr size_t SWEEP_FLIST_STRIDE = 5;
constexpr size_t SWEEP_TAIL_FLIPS = 40;
constexpr size_t SWEEP_TRUNC_STRIDE = 100;
constexpr size_t SWEEP_DUP_COUNT = 8;
constexpr size_t SWEEP_DUP_LEN = 24;
// The client's closing bytes (the end of the last phase and its goodbye)
// fit in this many.
constexpr size_t SWEEP_LAST_WORDS = 48;
constexpr size_t SWEEP_BIG_SIZE = 24 * 1024;
constexpr time_t SWEEP_MTIME = 1700000000;

struct mutation {
    std::string what;
    std::string bytes;
    bool cut_short; // ends before the client's last words: cannot end well
};

// The mutated copies of `in`: a sample, or with TOVEL_SWEEP_FULL=1 a flip
// at every position.
std::vector<mutation> mutations_of(const std::string &in)
{
    const char *full_env = getenv("TOVEL_SWEEP_FULL");
    const bool full = full_env && strcmp(full_env, "1") == 0;
    std::vector<mutation> out;
    static const unsigned char masks[] = {0x01, 0x80, 0xFF, 0x10, 0x7F};
    auto flip = [&](size_t pos) {
        std::string b = in;
        b[pos] = (char)(b[pos] ^ masks[pos % sizeof masks]);
        out.push_back({"flip at " + std::to_string(pos), b, false});
    };
    size_t flist_end = std::min(in.size(), SWEEP_CLIENT_RAW_LEN + SWEEP_FLIST_BYTES);
    // The version word is left alone: a changed one makes the rest of the
    // recording a stream of another protocol, not a corrupted one.
    for (size_t pos = SWEEP_CLIENT_RAW_LEN; pos < flist_end; pos += full ? 1 : SWEEP_FLIST_STRIDE)
        flip(pos);
    if (in.size() > flist_end) {
        size_t stride = full ? 1 : std::max<size_t>(1, (in.size() - flist_end) / SWEEP_TAIL_FLIPS);
        for (size_t pos = flist_end; pos < in.size(); pos += stride)
            flip(pos);
    }
    for (size_t len = 0; len < in.size(); len += SWEEP_TRUNC_STRIDE)
        out.push_back({"cut at " + std::to_string(len), in.substr(0, len), len + SWEEP_LAST_WORDS <= in.size()});
    for (size_t i = 0; i < SWEEP_DUP_COUNT; i++) {
        size_t pos = SWEEP_CLIENT_RAW_LEN + (in.size() - SWEEP_CLIENT_RAW_LEN) * i / SWEEP_DUP_COUNT;
        std::string b = in;
        b.insert(pos, in.substr(pos, SWEEP_DUP_LEN));
        out.push_back({"chunk repeated at " + std::to_string(pos), b, false});
    }
    return out;
}

// When the client sent its bytes: its stream up to `client_end` went out
// once the server had sent `server_before` bytes.
struct replay_step {
    size_t client_end;
    size_t server_before;
};

std::vector<replay_step> schedule_of(const std::string &turns)
{
    std::vector<replay_step> steps;
    std::istringstream in(turns);
    char who;
    size_t n, client = 0, server = 0;
    while (in >> who >> n) {
        if (who == 'c') {
            client += n;
            steps.push_back({client, server});
        } else
            server += n;
    }
    return steps;
}

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A server whose output stops for this long gets the client's next bytes
// anyway: a mutated stream may send it down another path.
constexpr long long REPLAY_IDLE_MS = 60;
constexpr long long REPLAY_CLOSE_MS = 200;

// Runs `command` through the shell in `cwd` with `bytes` as its input, paced
// as the client sent them: each step waits until the server has written what
// it had written when the client went on (or has gone quiet). A server
// reading ahead sees what it saw in the recorded run, not the whole stream
// at once.
run_result replay(const std::string &command, const std::string &cwd, const std::string &bytes,
                  const std::vector<replay_step> &steps)
{
    run_result res;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        return res;
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        execl("/bin/sh", "sh", "-c", command.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    int in_fd = in[1], out_fd = out[0], err_fd = err[0];
    for (int fd : {in_fd, out_fd, err_fd})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    size_t step = 0, in_pos = 0, allowed = 0;
    long long deadline = now_ms() + SWEEP_TIMEOUT_SEC * 1000LL, last_output = now_ms(), reaped_at = -1;
    int status = 0;
    while (out_fd >= 0 || err_fd >= 0 || reaped_at < 0) {
        long long now = now_ms();
        if (now >= deadline) {
            res.timed_out = true;
            break;
        }
        if (reaped_at >= 0 && now - reaped_at > 1000)
            break;
        while (step < steps.size()
               && (res.out.size() >= steps[step].server_before || now - last_output >= REPLAY_IDLE_MS)) {
            allowed = steps[step++].client_end;
            last_output = now;
        }
        if (step == steps.size())
            allowed = bytes.size();
        allowed = std::min(allowed, bytes.size());
        if (in_fd >= 0 && in_pos < allowed) {
            ssize_t w = write(in_fd, bytes.data() + in_pos, allowed - in_pos);
            if (w > 0)
                in_pos += w;
            else if (w < 0 && errno != EAGAIN && errno != EINTR)
                in_pos = bytes.size();
        }
        // Like the client, keep the input open while the server still
        // talks: an end of input makes a server waiting for its goodbye wait
        // for its other half instead.
        if (in_fd >= 0 && in_pos == bytes.size() && step == steps.size()
            && (out_fd < 0 || now - last_output >= REPLAY_CLOSE_MS)) {
            close(in_fd);
            in_fd = -1;
        }
        struct pollfd pfd[2];
        int n = 0;
        if (out_fd >= 0)
            pfd[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0)
            pfd[n++] = {err_fd, POLLIN, 0};
        poll(pfd, n, 10);
        for (int *fd : {&out_fd, &err_fd}) {
            if (*fd < 0)
                continue;
            char buf[65536];
            ssize_t r;
            while ((r = read(*fd, buf, sizeof buf)) > 0) {
                (fd == &out_fd ? res.out : res.err).append(buf, r);
                last_output = now_ms();
            }
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                close(*fd);
                *fd = -1;
            }
        }
        if (reaped_at < 0 && waitpid(pid, &status, WNOHANG) == pid)
            reaped_at = now_ms();
    }
    kill(-pid, SIGKILL);
    if (reaped_at < 0)
        waitpid(pid, &status, 0);
    for (int fd : {in_fd, out_fd, err_fd})
        if (fd >= 0)
            close(fd);
    set_wait_status(res, status);
    return res;
}

// Whether the server said why it stopped: on its error output, or in a
// message frame after its first bytes (the protocol version, the flags and
// the seed).
bool said_why(const run_result &r)
{
    if (!r.err.empty())
        return true;
    constexpr size_t SERVER_RAW_LEN = 9;
    return !wire::demultiplex(r.out, SERVER_RAW_LEN, true).messages.empty();
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_tree(const std::string &root)
{
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string big_contents()
{
    return random_bytes(SWEEP_BIG_SIZE, 11);
}

// The source: files, a symlink, two hard links to one file, a subdirectory.
void make_source(const std::string &src)
{
    make_tree(src, {{"sub", "", ENT_DIR},
                    {"a.txt", "alpha\n"},
                    {"big.bin", big_contents()},
                    {"sub/deep.txt", "deep inside\n"},
                    {"link", "a.txt", ENT_SYMLINK},
                    {"h1", "linked twice\n"}});
    ASSERT_EQ(link((src + "/h1").c_str(), (src + "/h2").c_str()), 0);
    // Fixed times make the recorded bytes the same from run to run.
    for (const char *p : {"a.txt", "big.bin", "sub/deep.txt", "link", "h1", "sub", "."})
        set_mtime(src + "/" + p, SWEEP_MTIME);
}

// The destination before the run: an older big.bin (a delta travels) and a
// file the source lacks (a deletion).
void make_destination(const std::string &dest)
{
    std::string old = big_contents();
    old.replace(SWEEP_BIG_SIZE / 3, 6, "EDITED");
    make_tree(dest, {{"sub", "", ENT_DIR}, {"big.bin", old}, {"sub/gone.txt", "to be deleted\n"}});
    set_mtime(dest + "/big.bin", 1600000000);
}

// Contents of every file of a tree, by path.
std::set<std::string> contents_of(const tree &t)
{
    std::set<std::string> out;
    for (const auto &[path, e] : t)
        if (S_ISREG(e.mode))
            out.insert(e.content);
    return out;
}

// The names directly below `dir`, so that a stray file beside the
// destination shows.
std::set<std::string> top_level(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &[path, e] : snapshot(dir))
        if (path != "." && path.find('/') == std::string::npos)
            names.insert(path);
    return names;
}

class CorruptionSweep : public ::testing::TestWithParam<transport> {};

TEST_P(CorruptionSweep, MutatedClientStreamsEndTheServerCleanly)
{
    const bool push = GetParam() == transport::push;
    temp_dir tmp;
    const std::string src = tmp / "src", dest = tmp / "dest", rec = tmp / "rec", outside = tmp / "outside";
    ASSERT_NO_FATAL_FAILURE(make_source(src));
    ASSERT_NO_FATAL_FAILURE(make_destination(dest));
    make_dirs(rec);
    make_tree(outside, {{"keep.txt", "outside the destination\n"}});

    std::vector<std::string> args = {"-rlptH", "--delete", "--checksum-seed=20240611",
                                     "-e", wire::recording_rsh(rec), "--tovel-path", TOVEL_BIN};
    args.push_back(push ? src + "/" : "localhost:" + src + "/");
    args.push_back(push ? "localhost:" + dest + "/" : dest + "/");
    run_result r = run_tovel(args);
    ASSERT_EQ(r.exit_code, 0) << describe(r);

    const std::string command = read_file(rec + "/command");
    const std::string client = read_file(rec + "/client.raw");
    const std::vector<replay_step> steps = schedule_of(read_file(rec + "/turns"));
    ASSERT_GT(client.size(), SWEEP_CLIENT_RAW_LEN);
    // What the server may touch: the destination of a push; a pull's
    // server only reads.
    const tree source = snapshot(src), outside_before = snapshot(outside);
    const std::set<std::string> top_before = top_level(tmp.path());
    remove_tree(dest);
    ASSERT_NO_FATAL_FAILURE(make_destination(dest));
    const tree old_dest = snapshot(dest);
    std::set<std::string> allowed = contents_of(source);
    for (const std::string &c : contents_of(old_dest))
        allowed.insert(c);

    // The unchanged stream replays to a clean end, or the sweep proves nothing.
    std::vector<mutation> runs = {{"unchanged", client, false}};
    for (mutation &m : mutations_of(client))
        runs.push_back(std::move(m));

    for (const mutation &m : runs) {
        SCOPED_TRACE(m.what);
        if (push) {
            remove_tree(dest);
            ASSERT_NO_FATAL_FAILURE(make_destination(dest));
        }
        run_result s = replay(command, rec, m.bytes, steps);
        EXPECT_FALSE(s.timed_out) << describe(s);
        EXPECT_EQ(s.term_signal, 0) << describe(s);
        EXPECT_EQ(s.err.find("Sanitizer"), std::string::npos) << describe(s);
        EXPECT_EQ(s.err.find("runtime error:"), std::string::npos) << describe(s);
        if (m.what == "unchanged") {
            EXPECT_EQ(s.exit_code, 0) << describe(s);
        }
        if (m.cut_short) {
            EXPECT_NE(s.exit_code, 0) << describe(s);
        }
        if (s.exit_code != 0) {
            EXPECT_TRUE(said_why(s)) << "an error exit without a message: " << describe(s);
        }
        EXPECT_EQ(diff_trees(outside_before, snapshot(outside)), "");
        EXPECT_EQ(top_level(tmp.path()), top_before);
        EXPECT_EQ(diff_trees(source, snapshot(src)), "");
        if (push && s.exit_code == 0) {
            for (const auto &[path, e] : snapshot(dest)) {
                if (S_ISREG(e.mode)) {
                    EXPECT_TRUE(allowed.count(e.content)) << path << " holds bytes of neither version";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, CorruptionSweep, ::testing::Values(transport::push, transport::pull),
                         [](const auto &info) { return std::string(transport_name(info.param)); });

} // namespace
