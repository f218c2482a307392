// Read windows over files (sliding, reuse, zeros for what cannot be read)
// and the buffered and sparse writer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "delta/fileio.h"
#include "options/options.h"
#include "tests/unit/delta_test_util.h"
#include "support/settings_guard.h"

TEST(MapFile, WindowSizeRoundsToHintAndAlignment)
{
    struct {
        int32 window, hint, want;
    } rows[] = {
        {262144, 700, 263168},
        {262144, 64, 262144},
        {16384, 0, 16384},
        {1000, 0, 1024},
    };
    for (auto &r : rows) {
        map_struct *m = map_file(-1, 0, r.window, r.hint);
        EXPECT_EQ(m->window_default, r.want) << r.window << "/" << r.hint;
        unmap_file(m);
    }
}

// Forward and backward requests of many sizes against a small window must
// always return the file's bytes, whichever way the window had to move.
TEST(MapFile, ReturnsFileBytesForAnyRequestPattern)
{
    const std::string d = random_bytes(50000, 21);
    temp_file f(d);
    map_struct *m = map_file(f.fd, (OFF_T)d.size(), 4096, 700);
    EXPECT_EQ(map_ptr(m, 0, 0), nullptr);

    struct {
        OFF_T off;
        int32 len;
    } reqs[] = {{0, 700}, {1, 700}, {3000, 3000}, {5000, 4000}, {100, 10}, {49000, 1000},
                {49999, 1}, {20000, 20000}, {20500, 700}, {0, 50000}, {12345, 6789}};
    for (auto &r : reqs) {
        const char *p = map_ptr(m, r.off, r.len);
        ASSERT_EQ(std::string(p, (size_t)r.len), d.substr((size_t)r.off, (size_t)r.len))
            << "offset " << r.off << " len " << r.len;
    }
    // A one-byte forward scan across the whole file, as the matcher does.
    for (OFF_T off = 0; off + 700 <= (OFF_T)d.size(); off += 97)
        ASSERT_EQ(std::string(map_ptr(m, off, 700), 700), d.substr((size_t)off, 700));
    EXPECT_EQ(unmap_file(m), 0);
}

TEST(MapFile, BytesPastTheEndReadAsZerosAndAreReported)
{
    const std::string d = random_bytes(3000, 22);
    temp_file f(d);

    // The caller believes the file is longer than it is.
    map_struct *m = map_file(f.fd, 5000, 262144, 0);
    const char *p = map_ptr(m, 2500, 1500);
    EXPECT_EQ(std::string(p, 500), d.substr(2500));
    EXPECT_EQ(std::string(p + 500, 1000), std::string(1000, '\0'));
    EXPECT_EQ(unmap_file(m), ENODATA);

    // A request that runs past file_size still gets a window big enough.
    f.rewind();
    m = map_file(f.fd, 3000, 1024, 0);
    p = map_ptr(m, 2900, 300);
    EXPECT_EQ(std::string(p, 100), d.substr(2900));
    EXPECT_EQ(std::string(p + 100, 200), std::string(200, '\0'));
    EXPECT_EQ(unmap_file(m), ENODATA);

    // The file shrinks after it was mapped.
    f.rewind();
    m = map_file(f.fd, 3000, 1024, 0);
    EXPECT_EQ(std::string(map_ptr(m, 0, 1000), 1000), d.substr(0, 1000));
    ASSERT_EQ(ftruncate(f.fd, 1500), 0);
    p = map_ptr(m, 1024, 1976);
    EXPECT_EQ(std::string(p, 476), d.substr(1024, 476));
    EXPECT_EQ(std::string(p + 476, 1500), std::string(1500, '\0'));
    EXPECT_EQ(unmap_file(m), ENODATA);
}

TEST(WriteFile, BufferedWritesReachTheFileOnFlush)
{
    temp_file f;
    const std::string d = random_bytes(600000, 23);
    size_t pieces[] = {1, 1000, 262143, 2, 300000};
    size_t pos = 0;
    for (size_t n : pieces) {
        n = std::min(n, d.size() - pos);
        ASSERT_EQ(write_file(f.fd, d.data() + pos, (int)n), (int)n);
        pos += n;
    }
    ASSERT_EQ(write_file(f.fd, d.data() + pos, (int)(d.size() - pos)), (int)(d.size() - pos));
    ASSERT_GE(flush_write_file(f.fd), 0);
    EXPECT_EQ(f.contents(), d);
}

// Zero runs become holes: nothing is written for them, and the last one
// gets its length from the final truncate.
TEST(WriteFile, SparseModeSeeksOverZeros)
{
    settings_guard settings;
    opts.sparse_files = 1;
    struct {
        std::string data;
        off_t size_before_end;   // file size before sparse_end
    } rows[] = {
        {std::string(1024, '\0'), 0},
        {std::string(100, '\0') + "data" + std::string(100, '\0'), 104},
        {"head" + std::string(5000, '\0') + "tail" + std::string(3000, '\0'), 5008},
        {random_bytes(4000, 24), 4000},
    };
    for (auto &r : rows) {
        temp_file f;
        ASSERT_EQ(write_file(f.fd, r.data.data(), (int)r.data.size()), (int)r.data.size());
        struct stat st;
        ASSERT_EQ(fstat(f.fd, &st), 0);
        EXPECT_EQ(st.st_size, r.size_before_end);
        EXPECT_EQ(sparse_end(f.fd, (OFF_T)r.data.size()), 0);
        EXPECT_EQ(f.contents(), r.data);
    }
}
