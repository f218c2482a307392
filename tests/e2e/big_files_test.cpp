// Whole-file checksums computed by worker threads, for big files several at
// once and ahead of the data, for small ones over a copy of their data:
// every file must still arrive whole, and a file that does not verify must
// be sent again.
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/e2e.h"

using namespace e2e;

class BigFiles : public ::testing::TestWithParam<transport> {};

INSTANTIATE_TEST_SUITE_P(All, BigFiles,
                         ::testing::Values(transport::local, transport::push, transport::pull),
                         [](const auto &info) { return std::string(transport_name(info.param)); });

// More big files than workers, with small ones between them (checked on
// the data path), a first copy and then an update of some of them.
TEST_P(BigFiles, EveryFileArrivesWhole)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src + "/sub");
    for (int i = 0; i < 7; i++) {
        std::string dir = i % 2 ? src + "/sub/" : src + "/";
        write_file(dir + "big" + std::to_string(i), random_bytes((3 << 20) + i * 4099, 100 + i));
        write_file(dir + "small" + std::to_string(i), random_bytes(1000 * i, 200 + i));
    }
    run_result r = run_tovel(sync_args(GetParam(), {"-a"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tree_diff(src, dest), "");

    // Changed in the middle (the delta path) and one grown, mtimes moved on.
    for (int i : {1, 4}) {
        std::string dir = i % 2 ? src + "/sub/" : src + "/";
        std::string data = read_file(dir + "big" + std::to_string(i));
        data.replace(1 << 20, 5000, random_bytes(5000, 300 + i));
        if (i == 4)
            data += random_bytes(70000, 400);
        write_file(dir + "big" + std::to_string(i), data);
        set_mtime(dir + "big" + std::to_string(i), 1700000000 + i);
    }
    r = run_tovel(sync_args(GetParam(), {"-a", "--no-W"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tree_diff(src, dest), "");
}

// The basis of a file is overwritten after the generator has signed it and
// before the receiver reads it (a slow first file keeps the receiver busy):
// the rebuilt file fails verification, is asked for again and ends right,
// leaving no temporary file. A big file is verified by a worker reading it
// back, a small one by a worker over a copy of its data as it arrives.
struct redo_case {
    const char *name;
    size_t size, slow_size, edit_at;
    const char *bwlimit;
};

class FileRedo : public ::testing::TestWithParam<redo_case> {};

INSTANTIATE_TEST_SUITE_P(Sizes, FileRedo,
                         ::testing::Values(redo_case{"big", 3 << 20, 2 << 20, 100000, "--bwlimit=2000"},
                                           redo_case{"small", 200000, 900000, 70000, "--bwlimit=1000"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(FileRedo, BasisChangedUnderTheGeneratorIsSentAgain)
{
    const redo_case &c = GetParam();
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest);
    std::string basis = random_bytes(c.size, 21);
    std::string wanted = basis;
    wanted.replace(c.edit_at, 3000, random_bytes(3000, 22));
    write_file(src + "/0slow", random_bytes(c.slow_size, 23));
    write_file(src + "/" + c.name, wanted);
    write_file(src + "/tail", random_bytes(5000, 25));
    write_file(dest + "/" + c.name, basis);

    pid_t pid = spawn_tovel({"-rv", "--no-W", "-I", c.bwlimit, src + "/", dest + "/"}, tmp / "out", tmp / "err");
    ASSERT_GT(pid, 0);
    usleep(300 * 1000);
    // Same size, other contents, written in place.
    std::string other = random_bytes(c.size, 24);
    int fd = open((dest + "/" + c.name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), (ssize_t)other.size());
    close(fd);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string err = read_file(tmp / "err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    EXPECT_EQ(tree_diff(src, dest), "");
    EXPECT_NE(err.find(std::string("WARNING: ") + c.name
                       + " failed verification -- update discarded (will try again).\n"),
              std::string::npos)
        << err;
}

// A big file's blocks are reserved from its announced length: one that
// shrinks after the list was made arrives at its new length and keeps no
// blocks past its end; a file that arrives whole takes no more room than
// its data.
TEST(BigFileSpace, NoBlocksAreLeftPastTheEnd)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    write_file(src + "/0slow", random_bytes(600 << 10, 31));
    write_file(src + "/1shrinks", random_bytes(4 << 20, 32));
    write_file(src + "/2whole", random_bytes(3 << 20, 33));

    pid_t pid = spawn_tovel({"-r", "--bwlimit=2000", src + "/", dest + "/"}, tmp / "out", tmp / "err");
    ASSERT_GT(pid, 0);
    usleep(100 * 1000);
    ASSERT_EQ(truncate((src + "/1shrinks").c_str(), 10000), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string err = read_file(tmp / "err");
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_TRUE(read_file(dest + "/1shrinks") == read_file(src + "/1shrinks")) << err;
    EXPECT_TRUE(read_file(dest + "/2whole") == read_file(src + "/2whole")) << err;
    struct stat st;
    ASSERT_EQ(stat((dest + "/1shrinks").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10000);
    EXPECT_LT((off_t)st.st_blocks * 512, (off_t)(1 << 20)) << "blocks past the end were kept";
    ASSERT_EQ(stat((dest + "/2whole").c_str(), &st), 0);
    EXPECT_LE((off_t)st.st_blocks * 512, st.st_size + (256 << 10));
}

// A basis big enough to be closed away from the receiver's thread once the
// new file has replaced it, over each transport; the old file's name then
// holds the new data.
TEST_P(BigFiles, HugeBasisIsReplacedByTheDelta)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest);
    std::string basis = random_bytes(65 << 20, 41);
    std::string wanted = basis;
    wanted.replace(30 << 20, 4096, random_bytes(4096, 42));
    write_file(dest + "/huge", basis);
    write_file(src + "/huge", wanted);
    set_mtime(dest + "/huge", 1600000000);
    run_result r = run_tovel(sync_args(GetParam(), {"-a", "--no-W"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_file(dest + "/huge") == wanted);
    EXPECT_EQ(tree_diff(src, dest), "");
}
