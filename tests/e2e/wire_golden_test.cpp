// The bytes on the wire, pinned: a push and a pull of a fixed tree over a
// recording remote shell, each direction turned into a transcript that does
// not depend on timing (the bytes before multiplexing, the data stream, the
// messages) and compared whole with a checked-in golden file. What differs
// between runs or machines is kept out: the sender's statistics, directory
// lengths, and the order in which directories list their entries. After a
// deliberate change of the wire, TOVEL_UPDATE_GOLDEN=1 rewrites the golden
// files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "support/e2e.h"
#include "support/wire_record.h"

using namespace e2e;

namespace {

constexpr const char *GOLDEN_DIR = TOVEL_SOURCE_DIR "/tests/data/golden";
constexpr const char *GOLDEN_SEED_OPT = "--checksum-seed=20240611";
constexpr time_t GOLDEN_MTIME = 1700000000;  // every item of the source tree
constexpr time_t GOLDEN_OLD_MTIME = 1600000000;
constexpr size_t GOLDEN_BIG_SIZE = 128 * 1024;  // some 190 blocks

struct wire_case {
    const char *name;              // stem of the golden file
    std::vector<std::string> opts; // besides -rlpt --delete and the seed
    int protocol;                  // the version the peers agree on
};

void PrintTo(const wire_case &c, std::ostream *os)
{
    *os << c.name;
}

const wire_case WIRE_CASES[] = {
    {"default", {}, 31},
    {"verbose", {"-v"}, 31},  // a push's deletion travels as a message
    {"compress", {"-z"}, 31},
    {"protocol30", {"--protocol=30"}, 30},
    {"protocol29", {"--protocol=29"}, 29},
};

void set_times(const std::string &path, time_t t)
{
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Creates `path` with `contents`, then gives it `mode` (not filtered by the
// umask) and time `t`.
void put_file(const std::string &path, const std::string &contents, mode_t mode, time_t t)
{
    write_file(path, contents, mode);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    set_times(path, t);
}

void put_dir(const std::string &path, mode_t mode)
{
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string big_contents()
{
    return random_bytes(GOLDEN_BIG_SIZE, 7);
}

// The order in which a directory lists its entries is the order they go on
// the wire, and it depends on the file system (hash order with a seed of
// its own on ext4, newest first on tmpfs). So the top-level items are named
// one by one on the command line, in an order of the test's choosing (not
// sorted: the receiver sorts), and every directory below holds one entry.
const char *const GOLDEN_TOP_ITEMS[] = {"run.sh", "big.bin", "dir1", "link", "empty", "same.txt"};

// The source: files of several sizes and modes, an empty file, a symlink,
// and directories two levels deep; every time fixed.
void make_source(const std::string &src)
{
    put_dir(src, 0755);
    put_dir(src + "/dir1", 0755);
    put_dir(src + "/dir1/dir2", 0750);
    put_file(src + "/big.bin", big_contents(), 0644, GOLDEN_MTIME);
    put_file(src + "/empty", "", 0600, GOLDEN_MTIME);
    put_file(src + "/same.txt", "this file is already up to date\n", 0644, GOLDEN_MTIME);
    put_file(src + "/run.sh", "#!/bin/sh\necho golden\n", 0755, GOLDEN_MTIME);
    put_file(src + "/dir1/dir2/deep.txt", "second level\n", 0640, GOLDEN_MTIME);
    ASSERT_EQ(symlink("dir1/dir2/deep.txt", (src + "/link").c_str()), 0);
    set_times(src + "/link", GOLDEN_MTIME);
    // Directories last, deepest first: creating their entries moved them.
    set_times(src + "/dir1/dir2", GOLDEN_MTIME);
    set_times(src + "/dir1", GOLDEN_MTIME);
}

// The destination before the transfer: an older big.bin with a few bytes
// changed in two places (so that matched blocks and literals travel), the
// unchanged file, and in dir1/dir2 one file the source lacks.
void make_destination(const std::string &dest)
{
    put_dir(dest, 0755);
    put_dir(dest + "/dir1", 0755);
    put_dir(dest + "/dir1/dir2", 0755);
    std::string old = big_contents();
    for (size_t at : {GOLDEN_BIG_SIZE / 2, GOLDEN_BIG_SIZE - 10})
        old.replace(at, 5, "EDIT!");
    put_file(dest + "/big.bin", old, 0644, GOLDEN_OLD_MTIME);
    put_file(dest + "/same.txt", "this file is already up to date\n", 0644, GOLDEN_MTIME);
    put_file(dest + "/dir1/dir2/extra.txt", "not in the source\n", 0644, GOLDEN_OLD_MTIME);
    set_times(dest + "/dir1/dir2", GOLDEN_OLD_MTIME);
    set_times(dest + "/dir1", GOLDEN_OLD_MTIME);
}

// Bytes each side writes before its output is multiplexed: its protocol
// version; the server then adds the compatibility flags (from 30) and the
// checksum seed.
constexpr size_t CLIENT_RAW_LEN = 4;
size_t server_raw_len(int protocol) { return protocol >= 30 ? 9 : 8; }

// Which directions are multiplexed: the server's output always (from 23);
// the client's from 30, when the receiving side sends messages to the
// sender.
bool client_multiplexed(int protocol) { return protocol >= 30; }

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// Total of the sizes the file list carries: files and symlink targets.
int64_t listed_size(const tree &t)
{
    int64_t total = 0;
    for (const auto &[name, e] : t)
        total += e.size;
    return total;
}

// A sending server ends its data with its statistics, followed from 31 by
// its echo of the end marker: bytes read, bytes written, the total size and,
// from 29, the file-list build and transfer times in milliseconds. The byte
// counts include frame headers, whose number depends on when each side
// flushed, and the times are clock readings: all but the total size vary
// from run to run, so the statistics are cut out of the data and replaced by
// a line naming the total size. Each figure is a 3-byte varlong from 30 (for
// values below 2^23), else a 4-byte int.
std::string cut_sender_stats(std::string &data, int protocol, int64_t total_size)
{
    const size_t width = protocol >= 30 ? 3 : 4, fields = 5, tail = protocol >= 31 ? 1 : 0;
    if (data.size() < width * fields + tail)
        return "-- broken: no sender statistics at the end of the data\n";
    size_t start = data.size() - tail - width * fields;
    int64_t values[fields];
    for (size_t i = 0; i < fields; i++) {
        const unsigned char *b = (const unsigned char *)data.data() + start + i * width;
        if (width == 3 && b[0] >= 0x80)
            return "-- broken: sender statistics of an unexpected width\n";
        values[i] = width == 3 ? b[1] | b[2] << 8 | b[0] << 16
                               : (int64_t)(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24);
    }
    if (values[2] != total_size)
        return "-- broken: the data does not end with the sender statistics of total size "
               + std::to_string(total_size) + "\n";
    data.erase(start, width * fields);
    return "-- sender statistics cut from the end of the data: " + std::to_string(fields)
           + " figures of " + std::to_string(width) + " bytes, total size "
           + std::to_string(total_size) + "\n";
}

// Transmit flags of a file-list entry, as far as -rlpt uses them.
constexpr unsigned LIST_SAME_MODE = 0x0002, LIST_EXTENDED = 0x0004, LIST_SAME_NAME = 0x0020,
                   LIST_LONG_NAME = 0x0040, LIST_SAME_MTIME = 0x0080, LIST_MTIME_NSEC = 0x2000;

// Walks the file list that starts at `data[pos]`, as -rlpt sends it (no
// owners, groups, devices, hard links, checksums or ACLs), and marks in
// `hidden` the length field of every directory: that length is whatever the
// file system reports (4096 on ext4, a function of the entries on tmpfs),
// not something the test controls. Returns the number of entries, or -1
// when the list does not parse.
int hide_dir_lengths(std::string_view data, size_t pos, int protocol, std::string &hidden)
{
    bool ok = true;
    auto take = [&](size_t n) -> const unsigned char * {
        if (!ok || data.size() - pos < n) {
            ok = false;
            return nullptr;
        }
        pos += n;
        return (const unsigned char *)data.data() + pos - n;
    };
    auto byte = [&]() -> unsigned {
        const unsigned char *b = take(1);
        return b ? *b : 0;
    };
    auto int4 = [&]() -> int64_t {
        const unsigned char *b = take(4);
        return b ? (int32_t)(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24) : 0;
    };
    // A varint or varlong: the leading byte's top set bits count the extra
    // bytes that follow the `low` bytes after it.
    auto var = [&](size_t low) -> int64_t {
        unsigned lead = byte();
        size_t extra = 0;
        while (extra < 8 && (lead & (0x80 >> extra)))
            extra++;
        const unsigned char *b = take(low + extra);
        if (!b || low + extra > 8)
            return ok = false, 0;
        uint64_t v = 0;
        for (size_t i = 0; i < low + extra; i++)
            v |= (uint64_t)b[i] << (8 * i);
        if (low + extra < 8)
            v |= (uint64_t)(lead & ((1u << (8 - extra)) - 1)) << (8 * (low + extra));
        return (int64_t)v;
    };
    auto varint30 = [&]() { return protocol >= 30 ? (int64_t)(int32_t)var(0) : int4(); };
    auto length = [&]() -> int64_t {
        if (protocol >= 30)
            return var(2);
        int64_t v = int4();
        if (v == -1)
            ok = false;  // no length here needs the 64-bit form
        return v;
    };

    int entries = 0;
    uint32_t mode = 0;
    while (ok) {
        unsigned flags = byte();
        if (flags == 0)
            break;
        if (flags & LIST_EXTENDED)
            flags |= byte() << 8;
        if (flags & LIST_SAME_NAME)
            byte();
        take(flags & LIST_LONG_NAME ? varint30() : byte());
        size_t length_at = pos;
        length();
        size_t length_end = pos;
        if (!(flags & LIST_SAME_MTIME))
            protocol >= 30 ? var(3) : int4();
        if (protocol >= 31 && (flags & LIST_MTIME_NSEC))
            var(0);
        if (!(flags & LIST_SAME_MODE))
            mode = (uint32_t)int4();
        if (S_ISDIR(mode) && ok)
            std::fill(hidden.begin() + length_at, hidden.begin() + length_end, 1);
        if (S_ISLNK(mode))
            take(varint30());
        entries++;
    }
    return ok ? entries : -1;
}

std::string describe_direction(const char *title, const wire::direction &d,
                               const std::string &hidden, const std::string &note)
{
    std::string out = std::string("== ") + title + "\n";
    out += "-- before multiplexing: " + std::to_string(d.raw.size()) + " bytes\n";
    out += wire::hex_dump(d.raw);
    out += std::string("-- ") + (d.multiplexed ? "data" : "plain stream") + ": "
           + std::to_string(d.data.size()) + " bytes\n";
    out += wire::hex_dump(d.data, hidden);
    out += note;
    if (d.multiplexed) {
        out += "-- messages: " + std::to_string(d.messages.size()) + "\n";
        for (const wire::message &m : d.messages) {
            out += "message " + std::to_string(m.code) + ", " + std::to_string(m.payload.size())
                   + " bytes\n";
            out += wire::hex_dump(m.payload);
        }
    }
    if (!d.error.empty())
        out += "-- broken: " + d.error + "\n";
    return out;
}

// A sending client's data begins with its filter list, here empty: the int 0.
constexpr size_t FILTER_LIST_END_LEN = 4;

// The transcript of the run recorded in `rec`: the remote command, then each
// direction. `tmp` is the test's directory, named TMP in the command.
std::string transcript_of(const std::string &rec, const std::string &tmp, transport t, int proto,
                          const tree &source)
{
    wire::direction up = wire::demultiplex(read_file(rec + "/client.raw"), CLIENT_RAW_LEN,
                                           client_multiplexed(proto));
    wire::direction down = wire::demultiplex(read_file(rec + "/server.raw"), server_raw_len(proto), true);
    std::string down_note;
    if (t == transport::pull)
        down_note = cut_sender_stats(down.data, proto, listed_size(source));

    // The sender's data begins with its file list.
    wire::direction &sent = t == transport::push ? up : down;
    std::string hidden(sent.data.size(), 0);
    int entries = hide_dir_lengths(sent.data, t == transport::push ? FILTER_LIST_END_LEN : 0, proto, hidden);
    EXPECT_EQ(entries, (int)source.size()) << "the file list did not parse";

    std::string command = replace_all(read_file(rec + "/command"), TOVEL_BIN, "tovel");
    command = replace_all(command, tmp, "TMP");
    return "remote command: " + command + "\n"
           + describe_direction("client to server", up, t == transport::push ? hidden : "", "")
           + describe_direction("server to client", down, t == transport::pull ? hidden : "", down_note);
}

// Compares `transcript` with the golden file `name`, or writes the file when
// TOVEL_UPDATE_GOLDEN is 1. A mismatch leaves this run's transcript in the
// working directory for a diff.
void check_golden(const std::string &name, const std::string &transcript)
{
    ASSERT_EQ(transcript.find("-- broken"), std::string::npos) << transcript;
    std::string golden = std::string(GOLDEN_DIR) + "/" + name + ".txt";
    const char *update = getenv("TOVEL_UPDATE_GOLDEN");
    if (update && strcmp(update, "1") == 0) {
        make_dirs(GOLDEN_DIR);
        write_file(golden, transcript);
        return;
    }
    ASSERT_TRUE(exists(golden)) << golden << " is missing; TOVEL_UPDATE_GOLDEN=1 writes it";
    if (transcript != read_file(golden)) {
        char cwd[4096];
        std::string actual = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + name + ".actual";
        write_file(actual, transcript);
        ADD_FAILURE() << "the stream differs from " << golden << "; this run's transcript is in "
                      << actual << " (TOVEL_UPDATE_GOLDEN=1 rewrites the golden file)";
    }
}

class WireGolden : public ::testing::TestWithParam<std::tuple<wire_case, transport>> {};

TEST_P(WireGolden, StreamMatchesTranscript)
{
    const auto &[wcase, t] = GetParam();
    temp_dir tmp;
    const std::string src = tmp / "src", dest = tmp / "dest", rec = tmp / "rec";
    ASSERT_NO_FATAL_FAILURE(make_source(src));
    ASSERT_NO_FATAL_FAILURE(make_destination(dest));
    make_dirs(rec);

    // Lists sent directory by directory are retired as the receiver reports
    // back, so where the sender's end indexes fall among the file data
    // depends on timing: the pinned stream is the one whole list.
    std::vector<std::string> opts = {"-rlpt", "--delete", "--no-inc-recursive", GOLDEN_SEED_OPT};
    opts.insert(opts.end(), wcase.opts.begin(), wcase.opts.end());
    std::vector<std::string> args = opts;
    args.insert(args.end(), {"-e", wire::recording_rsh(rec), "--tovel-path", TOVEL_BIN});
    for (const char *item : GOLDEN_TOP_ITEMS)
        args.push_back((t == transport::pull ? "localhost:" : "") + src + "/" + item);
    args.push_back(t == transport::push ? "localhost:" + dest + "/" : dest + "/");
    run_result r = run_tovel(args);
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    if (std::find(opts.begin(), opts.end(), "-v") == opts.end()) {
        EXPECT_EQ(r.out, "");
    }
    // The roots themselves are not part of the transfer.
    tree source = snapshot(src), result = snapshot(dest);
    source.erase(".");
    result.erase(".");
    EXPECT_EQ(diff_trees(source, result, {.owners = false}), "");

    std::string options;
    for (const std::string &o : opts)
        options += " " + o;
    std::string transcript = "# Wire transcript of a " + std::string(transport_name(t)) + " with"
                             + options + "\n"
                             "# Regenerate: TOVEL_UPDATE_GOLDEN=1 ctest -R WireGolden\n"
                             + transcript_of(rec, tmp.path(), t, wcase.protocol, source);
    check_golden(std::string(wcase.name) + "-" + transport_name(t), transcript);
}

INSTANTIATE_TEST_SUITE_P(Cases, WireGolden,
                         ::testing::Combine(::testing::ValuesIn(WIRE_CASES),
                                            ::testing::Values(transport::push, transport::pull)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_"
                                    + transport_name(std::get<1>(info.param));
                         });

} // namespace
