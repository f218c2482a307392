// Deleting what the sender does not have: every moment of deletion, locally
// and over the stand-in remote shell both ways; contents before their
// directory; links removed as links; --max-delete; dry runs; and the cases
// where deletion must hold back.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/e2e.h"

using namespace e2e;

namespace {

// Lines of the output that report a deletion, in order.
std::vector<std::string> deletion_lines(const std::string &out)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(pos, end - pos);
        if (line.rfind("deleting ", 0) == 0)
            lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

// A source tree and a destination holding it plus extraneous items: a file,
// a nested tree, and a symlink to a directory outside the destination.
struct extraneous_case {
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest", outside = tmp / "outside";

    extraneous_case()
    {
        make_dirs(src + "/keep");
        write_file(src + "/f", "f");
        write_file(src + "/keep/g", "g");
        make_dirs(dest + "/keep");
        write_file(dest + "/f", "f");
        write_file(dest + "/keep/g", "g");
        write_file(dest + "/keep/stale", "s");
        make_dirs(dest + "/gone/sub");
        write_file(dest + "/gone/sub/deep", "d");
        write_file(dest + "/gone/file", "x");
        make_dirs(outside);
        write_file(outside + "/precious", "p");
        symlink(outside.c_str(), (dest + "/to_outside").c_str());
    }
};

using moment_case = std::tuple<transport, const char *>;

class DeletionMoment : public ::testing::TestWithParam<moment_case> {};

INSTANTIATE_TEST_SUITE_P(
    All, DeletionMoment,
    ::testing::Combine(::testing::Values(transport::local, transport::push, transport::pull),
                       ::testing::Values("--delete", "--delete-before", "--delete-during",
                                         "--delete-delay", "--delete-after")),
    [](const auto &info) {
        std::string opt = std::get<1>(info.param) + 2;
        for (char &c : opt)
            if (c == '-')
                c = '_';
        return std::string(transport_name(std::get<0>(info.param))) + "_" + opt;
    });

TEST_P(DeletionMoment, ExtraneousItemsGoContentsFirstAndLinksAreNotFollowed)
{
    extraneous_case c;
    run_result r = run_tovel(
        sync_args(std::get<0>(GetParam()), {"-av", std::get<1>(GetParam())}, c.src + "/", c.dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;

    EXPECT_EQ(diff_trees(snapshot(c.src), snapshot(c.dest), {.times = false, .dir_times = false}), "");
    EXPECT_EQ(read_file(c.outside + "/precious"), "p");

    // Within one directory from the last name to the first in the list's
    // order (files before directories), a directory's contents before it.
    std::vector<std::string> want = {"deleting gone/sub/deep", "deleting gone/sub/", "deleting gone/file",
                                     "deleting gone/", "deleting to_outside", "deleting keep/stale"};
    EXPECT_EQ(deletion_lines(r.out), want) << r.out;
}

class DeletionOverTransport : public ::testing::TestWithParam<transport> {};

INSTANTIATE_TEST_SUITE_P(All, DeletionOverTransport,
                         ::testing::Values(transport::local, transport::push, transport::pull),
                         [](const auto &info) { return std::string(transport_name(info.param)); });

TEST_P(DeletionOverTransport, DryRunReportsButDeletesNothing)
{
    extraneous_case c;
    tree before = snapshot(c.dest);
    run_result r = run_tovel(sync_args(GetParam(), {"-avn", "--delete"}, c.src + "/", c.dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(diff_trees(before, snapshot(c.dest)), "");
    EXPECT_EQ(deletion_lines(r.out).size(), 6u) << r.out;
}

// --max-delete=0 stops every counted deletion; an item in the way of a new
// one of another type still goes, and the run ends with code 25.
TEST_P(DeletionOverTransport, MaxDeleteZeroRemovesOnlyItemsInTheWay)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src + "/was_file");
    write_file(src + "/was_dir", "now a file");
    make_dirs(dest + "/was_dir");
    write_file(dest + "/was_file", "x");
    write_file(dest + "/extra1", "1");
    write_file(dest + "/extra2", "2");

    run_result r = run_tovel(
        sync_args(GetParam(), {"-a", "--delete", "--max-delete=0"}, src + "/", dest + "/"));
    EXPECT_EQ(r.exit_code, 25) << r.err;
    EXPECT_NE(r.err.find("Deletions stopped due to --max-delete limit (2 skipped)\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(dest + "/was_dir"), "now a file");
    struct stat st;
    ASSERT_EQ(lstat((dest + "/was_file").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(exists(dest + "/extra1"));
    EXPECT_TRUE(exists(dest + "/extra2"));
}

// A non-empty directory in the way of a file is kept and reported unless
// deletion (or --force) allows removing its contents.
TEST_P(DeletionOverTransport, NonEmptyDirectoryInTheWayNeedsDelete)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    write_file(src + "/x", "file");
    make_dirs(dest + "/x/inner");
    write_file(dest + "/x/inner/f", "f");

    run_result r = run_tovel(sync_args(GetParam(), {"-a"}, src + "/", dest + "/"));
    EXPECT_EQ(r.exit_code, 23) << r.err;
    EXPECT_NE(r.out.find("cannot delete non-empty directory: x\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("could not make way for new regular file: x\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dest + "/x/inner/f"), "f");

    r = run_tovel(sync_args(GetParam(), {"-a", "--delete"}, src + "/", dest + "/"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dest + "/x"), "file");
}

// An I/O error on the sending side means the list may be incomplete: no
// deletion happens then, unless --ignore-errors says otherwise.
TEST_P(DeletionOverTransport, SenderErrorSuppressesDeletionUnlessIgnored)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    write_file(src + "/f", "f");
    make_dirs(dest);
    write_file(dest + "/extra", "e");
    symlink("nowhere", (src + "/dangling").c_str());

    std::vector<std::string> args = sync_args(GetParam(), {"-r", "-L", "--delete"}, src + "/", dest + "/");
    run_result r = run_tovel(args);
    EXPECT_EQ(r.exit_code, 23) << r.err;
    EXPECT_NE(r.out.find("IO error encountered -- skipping file deletion\n"), std::string::npos)
        << r.out << r.err;
    EXPECT_TRUE(exists(dest + "/extra"));

    args.insert(args.begin(), "--ignore-errors");
    r = run_tovel(args);
    EXPECT_EQ(r.exit_code, 23) << r.err;
    EXPECT_FALSE(exists(dest + "/extra"));
    EXPECT_EQ(read_file(dest + "/f"), "f");
}

// Deletions remembered during the transfer that outgrow the in-memory list
// spill into a temporary file; all of them happen, and nothing is left.
TEST(DeleteDelay, LongListSpillsAndIsDeletedCompletely)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    write_file(src + "/f", "f");
    make_dirs(dest + "/many");
    std::string pad(150, 'p');
    for (int i = 0; i < 300; i++)
        write_file(dest + "/many/" + std::to_string(i) + pad, "");

    run_result r = run_tovel({"-a", "--delete-delay", "--stats", src + "/", dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(diff_trees(snapshot(src), snapshot(dest), {.times = false, .dir_times = false}), "");
    EXPECT_NE(r.out.find("Number of deleted files: 301 (reg: 300, dir: 1)"), std::string::npos) << r.out;
}

} // namespace

// A listed name the source no longer has removes the destination's item of
// that name; a name kept by a rule stays; other destination items are left.
TEST_P(DeletionOverTransport, MissingArgumentsDeleteTheirDestinationItems)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest + "/gone-dir");
    write_file(src + "/a", "new a\n");
    write_file(dest + "/a", "old\n");
    write_file(dest + "/gone", "x\n");
    write_file(dest + "/gone-dir/f", "x\n");
    write_file(dest + "/kept.o", "x\n");
    write_file(dest + "/unlisted", "x\n");
    write_file(tmp / "list", "a\ngone\ngone-dir\nkept.o\n");

    run_result r = run_tovel(sync_args(GetParam(),
                                       {"-a", "--force", "--delete-missing-args", "--exclude=*.o",
                                        "--files-from=" + tmp / "list"},
                                       src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dest + "/a"), "new a\n");
    EXPECT_FALSE(exists(dest + "/gone"));
    EXPECT_FALSE(exists(dest + "/gone-dir"));
    EXPECT_TRUE(exists(dest + "/kept.o"));
    EXPECT_TRUE(exists(dest + "/unlisted"));
}
