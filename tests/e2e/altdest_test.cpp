// Alternate basis directories and the fuzzy basis, locally and over the
// stand-in remote shell both ways: an identical file in a basis directory is
// skipped, copied or hard-linked; a changed one is rebuilt from it; --fuzzy
// rebuilds a new file from a similarly named one.
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/e2e.h"

using namespace e2e;

namespace {

constexpr time_t T0 = 1600000000;
constexpr size_t FILE_SIZE = 256 * 1024;

// The "Literal data" figure of --stats output, or -1 when absent.
long literal_bytes(const std::string &out)
{
    size_t pos = out.find("Literal data: ");
    if (pos == std::string::npos)
        return -1;
    std::string digits;
    for (size_t i = pos + 14; i < out.size() && out[i] != ' '; i++) {
        if (out[i] != ',')
            digits += out[i];
    }
    return strtol(digits.c_str(), nullptr, 10);
}

// `data` with a few bytes changed in the middle.
std::string edited(std::string data)
{
    data.replace(data.size() / 2, 8, "EDITED!!");
    return data;
}

void put(const std::string &path, const std::string &data, time_t mtime)
{
    write_file(path, data);
    chmod(path.c_str(), 0644);
    set_mtime(path, mtime);
}

enum class expect { absent, copied, linked };

struct dest_case {
    const char *option;
    expect same;  // what becomes of the unchanged file
};

const dest_case dest_cases[] = {
    {"--compare-dest", expect::absent},
    {"--copy-dest", expect::copied},
    {"--link-dest", expect::linked},
};

class BasisDir : public ::testing::TestWithParam<std::tuple<dest_case, transport>> {};

INSTANTIATE_TEST_SUITE_P(
    All, BasisDir,
    ::testing::Combine(::testing::ValuesIn(dest_cases),
                       ::testing::Values(transport::local, transport::push, transport::pull)),
    [](const auto &info) {
        std::string name = std::get<0>(info.param).option + 2;
        for (char &c : name)
            if (c == '-')
                c = '_';
        return name + "_" + transport_name(std::get<1>(info.param));
    });

// The unchanged file needs no data; the changed one travels as a delta
// against the basis directory's copy.
TEST_P(BasisDir, UnchangedFileIsTakenFromItAndChangedFileUsesItAsBasis)
{
    const auto [c, t] = GetParam();
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest", basis = tmp / "basis";
    make_dirs(src);
    make_dirs(basis);
    std::string same = random_bytes(FILE_SIZE, 1), old = random_bytes(FILE_SIZE, 2);
    put(src + "/same", same, T0);
    put(basis + "/same", same, T0);
    put(src + "/changed", edited(old), T0 + 5);
    put(basis + "/changed", old, T0);
    set_mtime(src, T0);

    std::string opt = std::string(c.option) + "=../basis";
    run_result r = run_tovel(sync_args(t, {"-a", "--no-whole-file", "--stats", "--info=name2", opt}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nsame is uptodate\n"), std::string::npos) << r.out;

    EXPECT_EQ(read_file(dest + "/changed"), edited(old));
    long literal = literal_bytes(r.out);
    EXPECT_GE(literal, 0) << r.out;
    EXPECT_LT(literal, (long)FILE_SIZE / 16) << r.out;

    switch (c.same) {
    case expect::absent:
        EXPECT_FALSE(exists(dest + "/same"));
        break;
    case expect::copied:
        ASSERT_TRUE(exists(dest + "/same"));
        EXPECT_EQ(read_file(dest + "/same"), same);
        EXPECT_NE(inode_of(dest + "/same"), inode_of(basis + "/same"));
        break;
    case expect::linked:
        ASSERT_TRUE(exists(dest + "/same"));
        EXPECT_EQ(inode_of(dest + "/same"), inode_of(basis + "/same"));
        break;
    }
    // Nothing of the basis directory changes.
    EXPECT_EQ(read_file(basis + "/changed"), old);
    EXPECT_EQ(read_file(basis + "/same"), same);
}

class BasisDirOverTransport : public ::testing::TestWithParam<transport> {};

INSTANTIATE_TEST_SUITE_P(All, BasisDirOverTransport,
                         ::testing::Values(transport::local, transport::push, transport::pull),
                         [](const auto &info) { return std::string(transport_name(info.param)); });

// Of several directories the best match counts: an identical file in the
// second beats a merely same-named one in the first, and a file found only
// in the second is still the delta basis.
TEST_P(BasisDirOverTransport, SeveralDirectoriesAreSearchedForTheBestMatch)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(tmp / "one");
    make_dirs(tmp / "two");
    std::string a = random_bytes(FILE_SIZE, 3), b = random_bytes(FILE_SIZE, 4);
    put(src + "/a", a, T0);
    put(tmp / "one/a", random_bytes(FILE_SIZE, 5), T0 + 9);
    put(tmp / "two/a", a, T0);
    put(src + "/b", edited(b), T0);
    put(tmp / "two/b", b, T0 + 9);
    set_mtime(src, T0);

    run_result r = run_tovel(sync_args(GetParam(),
                                       {"-a", "--no-whole-file", "--stats", "--link-dest=../one",
                                        "--link-dest=../two"},
                                       src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(inode_of(dest + "/a"), inode_of(tmp / "two/a"));
    EXPECT_EQ(read_file(dest + "/b"), edited(b));
    EXPECT_LT(literal_bytes(r.out), (long)FILE_SIZE / 16) << r.out;
}

// A destination that already is the link is left alone (up to date, not
// relinked); one that differs is replaced by the link.
TEST_P(BasisDirOverTransport, LinkDestDoesNotRedoAnExistingLink)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest", basis = tmp / "basis";
    make_dirs(src);
    make_dirs(basis);
    make_dirs(dest);
    std::string data = random_bytes(4096, 6);
    put(src + "/linked", data, T0);
    put(basis + "/linked", data, T0);
    ASSERT_EQ(link((basis + "/linked").c_str(), (dest + "/linked").c_str()), 0);
    put(src + "/stale", data, T0);
    put(basis + "/stale", data, T0);
    put(dest + "/stale", "old contents", T0 - 100);
    set_mtime(src, T0);
    set_mtime(dest, T0);

    run_result r = run_tovel(sync_args(GetParam(), {"-aii", "--link-dest=../basis"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, ".d          ./\n"
                     ".f          linked\n"
                     "hf          stale\n");
    EXPECT_EQ(inode_of(dest + "/linked"), inode_of(basis + "/linked"));
    EXPECT_EQ(inode_of(dest + "/stale"), inode_of(basis + "/stale"));
}

// Directories and symlinks found identical in a --compare-dest directory:
// the directory is still made (its contents need a home), the symlink is not.
TEST_P(BasisDirOverTransport, CompareDestSkipsAnIdenticalSymlink)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest", basis = tmp / "basis";
    make_dirs(src + "/sub");
    make_dirs(basis + "/sub");
    ASSERT_EQ(symlink("target", (src + "/sub/link").c_str()), 0);
    ASSERT_EQ(symlink("target", (basis + "/sub/link").c_str()), 0);
    ASSERT_EQ(symlink("elsewhere", (basis + "/sub/other").c_str()), 0);
    ASSERT_EQ(symlink("new-target", (src + "/sub/other").c_str()), 0);

    run_result r = run_tovel(sync_args(GetParam(), {"-a", "--compare-dest=../basis"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    struct stat st;
    EXPECT_EQ(lstat((dest + "/sub/link").c_str(), &st), -1);
    ASSERT_EQ(lstat((dest + "/sub/other").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A new file is rebuilt from the most similar name in its directory (and,
// with -yy, in the basis directories) instead of being sent whole.
TEST_P(BasisDirOverTransport, FuzzyBasisIsASimilarlyNamedFile)
{
    struct row {
        const char *name;
        std::vector<std::string> opts;
        const char *similar;  // where the similar file lies, below the temp dir
    };
    const row rows[] = {
        {"beside the destination", {"-y"}, "dest/report-2024.txt"},
        {"in a basis directory", {"-yy", "--compare-dest=../basis"}, "basis/report-2024.txt"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        temp_dir tmp;
        std::string src = tmp / "src", dest = tmp / "dest";
        make_dirs(src);
        make_dirs(dest);
        make_dirs(tmp / "basis");
        std::string data = random_bytes(FILE_SIZE, 7);
        put(src + "/report-2025.txt", edited(data), T0);
        put(tmp / w.similar, data, T0 - 50);
        // Far-off names, an empty file of nearly the right name: no basis.
        put(dest + "/zzzzzzzzzzzzzzzzzzzzzz.bin", random_bytes(FILE_SIZE, 8), T0 - 50);
        put(dest + "/report-2025.tx", "", T0 - 50);
        set_mtime(src, T0);

        std::vector<std::string> opts = {"-a", "--no-whole-file", "--stats"};
        opts.insert(opts.end(), w.opts.begin(), w.opts.end());
        run_result r = run_tovel(sync_args(GetParam(), opts, src + "/", dest + "/"));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(read_file(dest + "/report-2025.txt"), edited(data));
        EXPECT_LT(literal_bytes(r.out), (long)FILE_SIZE / 16) << r.out;
        EXPECT_EQ(read_file(tmp / w.similar), data);
    }
}

}  // namespace
