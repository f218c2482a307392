// The main job: copying a tree, locally and over the stand-in remote shell,
// then updating it: the quick check, delta transfer, itemized output and the
// per-file options.
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/e2e.h"

using namespace e2e;

namespace {

constexpr time_t T0 = 1600000000;

// A tree with the awkward cases: empty and large files, sizes around the
// 700-byte block length, an empty directory, symlinks, names with spaces, a
// newline and UTF-8, restrictive modes, a FIFO and (as root) a device node.
void build_mixed_tree(const std::string &root)
{
    make_dirs(root + "/sub/deeper");
    make_dirs(root + "/empty dir");
    make_dirs(root + "/private");
    write_file(root + "/empty", "");
    write_file(root + "/large", random_bytes(3 * 1024 * 1024 + 17, 1));
    for (int size : {699, 700, 701, 1400, 490000}) {
        write_file(root + "/sub/block" + std::to_string(size), random_bytes(size, size));
    }
    write_file(root + "/name with spaces", "spaces\n");
    write_file(root + "/new\nline", "newline\n");
    write_file(root + "/sub/\xc3\xbcnic\xc3\xb8" "de.txt", "utf8\n");
    write_file(root + "/sub/deeper/tool", "#!/bin/sh\n", 0755);
    write_file(root + "/private/secret", "s\n", 0600);
    ASSERT_EQ(symlink("large", (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink("../nowhere", (root + "/sub/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(mknod((root + "/chardev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        // Owners and groups that are nobody's on this machine travel as numbers.
        ASSERT_EQ(lchown((root + "/sub/block700").c_str(), 4321, 8765), 0);
        ASSERT_EQ(lchown((root + "/link").c_str(), 4322, 8766), 0);
    }
    chmod((root + "/private").c_str(), 0700);

    // Times last, deepest first, so that no later change moves them.
    for (const char *f : {"empty", "large", "name with spaces", "new\nline", "fifo", "private/secret",
                          "sub/deeper/tool", "sub/\u00fcnic\u00f8de.txt"})
        set_mtime(root + "/" + f, T0 + 10);
    for (int size : {699, 700, 701, 1400, 490000})
        set_mtime(root + "/sub/block" + std::to_string(size), T0 + size);
    if (geteuid() == 0)
        set_mtime(root + "/chardev", T0 + 20);
    for (const char *d : {"sub/deeper", "sub", "empty dir", "private", "."})
        set_mtime(root + "/" + d, T0 + 100);
}

class SyncOverTransport : public ::testing::TestWithParam<transport> {};

INSTANTIATE_TEST_SUITE_P(All, SyncOverTransport,
                         ::testing::Values(transport::local, transport::push, transport::pull),
                         [](const auto &info) { return std::string(transport_name(info.param)); });

TEST_P(SyncOverTransport, ArchiveCopyMakesIdenticalTreeAndSecondRunDoesNothing)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    build_mixed_tree(src);

    run_result r = run_tovel(sync_args(GetParam(), {"-a"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(diff_trees(snapshot(src), snapshot(dest)), "");

    r = run_tovel(sync_args(GetParam(), {"-ai"}, src + "/", dest + "/"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(diff_trees(snapshot(src), snapshot(dest)), "");
}

TEST_P(SyncOverTransport, ChangedBigFileIsRebuiltByDelta)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest);
    std::string old_data = random_bytes(4 * 1024 * 1024, 7);
    std::string new_data = old_data;
    for (size_t off : {1000u, 900000u, 2500000u})
        memcpy(&new_data[off], "CHANGED-BYTES", 13);
    new_data.insert(3000000, "an insertion that shifts everything after it");
    write_file(src + "/big", new_data);
    write_file(dest + "/big", old_data);
    set_mtime(src + "/big", T0);

    run_result r = run_tovel(
        sync_args(GetParam(), {"-a", "--no-whole-file", "--stats"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dest + "/big"), new_data);
    // Four touched blocks of about 2 KiB each travel; the rest is matched.
    size_t pos = r.out.find("Literal data: ");
    ASSERT_NE(pos, std::string::npos) << r.out;
    long literal = strtol(r.out.c_str() + pos + 14, nullptr, 10);
    EXPECT_GT(literal, 0);
    EXPECT_LT(literal, 64 * 1024) << r.out;
}

TEST_P(SyncOverTransport, DryRunChangesNothing)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    build_mixed_tree(src);
    make_dirs(dest);
    write_file(dest + "/large", "old");
    tree before = snapshot(dest);

    run_result r = run_tovel(sync_args(GetParam(), {"-a", "-n", "-i"}, src + "/", dest + "/"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A pushing client shows what it sends with "<".
    std::string dir = GetParam() == transport::push ? "<" : ">";
    EXPECT_NE(r.out.find(dir + "f+++++++++ empty\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(dir + "f.st...... large\n"), std::string::npos) << r.out;
    EXPECT_EQ(diff_trees(before, snapshot(dest)), "");
}

// Itemized output, compared whole.
TEST(Itemize, NewThenChangedItemsProduceTheirStrings)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src + "/d");
    write_file(src + "/a", "aaaa");
    write_file(src + "/d/b", "bbbb");
    ASSERT_EQ(symlink("a", (src + "/l").c_str()), 0);
    for (const char *f : {"a", "d/b", "d", "."})
        set_mtime(src + "/" + f, T0);

    run_result r = run_tovel({"-ai", src + "/", dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "cd+++++++++ ./\n"
                     ">f+++++++++ a\n"
                     "cL+++++++++ l -> a\n"
                     "cd+++++++++ d/\n"
                     ">f+++++++++ d/b\n");

    set_mtime(src + "/a", T0 + 5);
    r = run_tovel({"-ai", "--size-only", src + "/", dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, ".f..t...... a\n");

    write_file(src + "/d/b", "bbbbb");
    set_mtime(src + "/d/b", T0);
    set_mtime(src + "/d", T0);
    chmod((src + "/a").c_str(), 0600);
    r = run_tovel({"-ai", src + "/", dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, ".f...p..... a\n"
                     ">f.s....... d/b\n");
}

// One row per per-file option: the starting destination, the option, and
// what the destination file holds afterwards.
struct option_case {
    const char *name;
    std::vector<std::string> opts;
    const char *src_data;
    time_t src_time;
    const char *dest_data;  // null: the destination file does not exist
    time_t dest_time;
    const char *want;       // null: the file must not exist afterwards
};

const option_case option_cases[] = {
    {"existing_skips_new", {"--existing"}, "new", T0, nullptr, 0, nullptr},
    {"existing_updates_old", {"--existing"}, "new", T0, "old", T0 - 9, "new"},
    {"ignore_existing", {"--ignore-existing"}, "new", T0, "old", T0 - 9, "old"},
    {"update_keeps_newer", {"-u"}, "new", T0, "old", T0 + 9, "old"},
    {"update_replaces_older", {"-u"}, "new", T0, "old", T0 - 9, "new"},
    {"size_only_same_size", {"--size-only"}, "new", T0, "old", T0 - 9, "old"},
    {"same_time_and_size", {}, "new", T0, "old", T0, "old"},
    {"ignore_times", {"-I"}, "new", T0, "old", T0, "new"},
    {"checksum_same_meta", {"-c"}, "new", T0, "old", T0, "new"},
    {"checksum_same_data", {"-c"}, "same", T0, "same", T0 - 9, "same"},
    {"max_size", {"--max-size=2"}, "new", T0, nullptr, 0, nullptr},
    {"min_size", {"--min-size=10"}, "new", T0, nullptr, 0, nullptr},
    {"min_size_ok", {"--min-size=3"}, "new", T0, nullptr, 0, "new"},
    {"whole_file", {"-W"}, "new data", T0, "old data", T0 - 9, "new data"},
    {"no_whole_file", {"--no-W"}, "new data", T0, "old data", T0 - 9, "new data"},
    {"append_adds_tail", {"--append"}, "abcdef", T0, "XYZ", T0 - 9, "XYZdef"},
    {"append_skips_longer", {"--append"}, "abc", T0, "XYZW", T0 - 9, "XYZW"},
    {"append_verify_redoes", {"--append-verify"}, "abcdef", T0, "XYZ", T0 - 9, "abcdef"},
    {"temp_dir", {"-T", "@TMP@"}, "new", T0, "old", T0 - 9, "new"},
    {"partial_dir", {"--partial-dir=.part"}, "new", T0, "old", T0 - 9, "new"},
    {"delay_updates", {"--delay-updates"}, "new", T0, "old", T0 - 9, "new"},
    {"compressed_delta", {"-z", "--no-W"}, "new data, new data", T0, "old data, new data", T0 - 9,
     "new data, new data"},
};

class PerFileOption : public ::testing::TestWithParam<std::tuple<option_case, transport>> {};

TEST_P(PerFileOption, LeavesTheExpectedFile)
{
    const auto &[c, t] = GetParam();
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest);
    make_dirs(tmp / "tmpdir");
    write_file(src + "/f", c.src_data);
    set_mtime(src + "/f", c.src_time);
    if (c.dest_data) {
        write_file(dest + "/f", c.dest_data);
        set_mtime(dest + "/f", c.dest_time);
    }
    std::vector<std::string> opts = {"-rt"};
    for (const auto &o : c.opts)
        opts.push_back(o == "@TMP@" ? tmp / "tmpdir" : o);

    run_result r = run_tovel(sync_args(t, opts, src + "/", dest + "/"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.want)
        EXPECT_EQ(read_file(dest + "/f"), c.want);
    else
        EXPECT_FALSE(exists(dest + "/f"));
    // No temporary or partial file is left behind.
    tree left = snapshot(dest);
    for (const auto &kv : left)
        EXPECT_TRUE(kv.first == "." || kv.first == "f") << "left behind: " << kv.first;
    EXPECT_TRUE(snapshot(tmp / "tmpdir").size() == 1);
}

INSTANTIATE_TEST_SUITE_P(
    All, PerFileOption,
    ::testing::Combine(::testing::ValuesIn(option_cases),
                       ::testing::Values(transport::local, transport::push, transport::pull)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_"
               + transport_name(std::get<1>(info.param));
    });

TEST(Inplace, RewritesTheSameInodeAndTruncates)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest);
    std::string old_data = random_bytes(200000, 3);
    std::string new_data = old_data.substr(0, 150000);
    memcpy(&new_data[70000], "XXXX", 4);
    write_file(src + "/f", new_data);
    write_file(dest + "/f", old_data);
    ino_t before = inode_of(dest + "/f");

    run_result r = run_tovel({"-a", "--inplace", "--no-W", src + "/", dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dest + "/f"), new_data);
    EXPECT_EQ(inode_of(dest + "/f"), before);
}

TEST(Inplace, OtherModesReplaceTheInode)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest);
    write_file(src + "/f", "new contents");
    write_file(dest + "/f", "old contents");
    set_mtime(dest + "/f", T0);
    ino_t before = inode_of(dest + "/f");
    run_result r = run_tovel({"-a", src + "/", dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(inode_of(dest + "/f"), before);
}

// Types that change: a file where a directory was, a symlink where a file
// was, and back.
TEST_P(SyncOverTransport, ItemsOfAnotherTypeAreReplaced)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src + "/was_file");
    write_file(src + "/was_dir", "now a file");
    write_file(src + "/target", "t");
    ASSERT_EQ(symlink("target", (src + "/was_plain").c_str()), 0);
    make_dirs(dest + "/was_dir");
    write_file(dest + "/was_file", "x");
    write_file(dest + "/was_plain", "plain");

    run_result r = run_tovel(sync_args(GetParam(), {"-a"}, src + "/", dest + "/"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(diff_trees(snapshot(src), snapshot(dest)), "");
}

// A single file sent to a name that holds a device or special file is
// refused, and the node is left as it was.
TEST_P(SyncOverTransport, DeviceOrSpecialDestinationOfAFileIsRefused)
{
    struct row {
        const char *name;
        mode_t type;
        bool via_symlink;
    } rows[] = {{"fifo", S_IFIFO, false}, {"chardev", S_IFCHR, false}, {"link-to-fifo", S_IFIFO, true}};
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        if (c.type == S_IFCHR && geteuid() != 0)
            continue;
        temp_dir tmp;
        const std::string node = tmp / "node", named = c.via_symlink ? tmp / "link" : node;
        write_file(tmp / "file", "data\n");
        ASSERT_EQ(mknod(node.c_str(), c.type | 0644, c.type == S_IFCHR ? makedev(1, 3) : 0), 0);
        if (c.via_symlink) {
            ASSERT_EQ(symlink("node", named.c_str()), 0);
        }

        run_result r = run_tovel(sync_args(GetParam(), {"-a"}, tmp / "file", named));
        EXPECT_EQ(r.exit_code, 23) << describe(r);
        EXPECT_NE(r.err.find("refusing to replace the device or special file \"" + named +
                             "\" with a regular file\n"),
                  std::string::npos)
            << describe(r);
        struct stat st;
        ASSERT_EQ(lstat(node.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        ASSERT_EQ(lstat(named.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.via_symlink);
    }
}

// A directory that is not writable by its owner is filled first and gets its
// mode at the end of the run.
TEST(Directories, ReadOnlyDirectoryIsFilledThenGetsItsMode)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src + "/ro");
    write_file(src + "/ro/f", "x");
    chmod((src + "/ro").c_str(), 0555);
    chmod(tmp.path().c_str(), 0755);
    run_result r = run_tovel_unprivileged(tmp.path(), {"-rlpt", src + "/", dest + "/"});
    chmod((src + "/ro").c_str(), 0755);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dest + "/ro/f"), "x");
    struct stat st;
    ASSERT_EQ(stat((dest + "/ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    chmod((dest + "/ro").c_str(), 0755);
}

// Hard-linked destination files updated in place: writing the first changes
// the basis of the second after its signatures were made, so the second
// fails verification, is requested again and ends right. A slow first file
// keeps the receiver busy while the generator signs both.
TEST(Redo, BasisChangedAfterSignaturesIsSentAgain)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest);
    std::string base = random_bytes(256 * 1024, 11);
    std::string a = base, b = base;
    memcpy(&a[0], "first file changes the shared inode early", 41);
    memcpy(&b[200000], "second file changes late", 24);
    write_file(src + "/a", a);
    write_file(src + "/b", b);
    write_file(src + "/0slow", random_bytes(2 * 1024 * 1024, 12));
    write_file(dest + "/a", base);
    ASSERT_EQ(link((dest + "/a").c_str(), (dest + "/b").c_str()), 0);

    run_result r = run_tovel(
        {"-rv", "--inplace", "--no-W", "-I", "--bwlimit=4000", src + "/", dest + "/"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dest + "/b"), b);
    EXPECT_NE(r.err.find("WARNING: b failed verification -- update retained (will try again).\n"),
              std::string::npos)
        << r.err;
}

// A non-empty directory standing where a file goes is removed only with
// --force; without it the file fails, the rest of the run goes on, and the
// run ends with code 23.
TEST_P(SyncOverTransport, DirectoryInTheWayNeedsForce)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    write_file(src + "/x", "file");
    write_file(src + "/y", "other");
    make_dirs(dest + "/x/inner");

    run_result r = run_tovel(sync_args(GetParam(), {"-a"}, src + "/", dest + "/"));
    EXPECT_EQ(r.exit_code, 23) << r.err;
    EXPECT_TRUE(exists(dest + "/x/inner"));
    EXPECT_EQ(read_file(dest + "/y"), "other");

    r = run_tovel(sync_args(GetParam(), {"-a", "--force"}, src + "/", dest + "/"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dest + "/x"), "file");
}

// --remove-source-files removes the sources of files that arrived, and of
// files that were already up to date.
TEST_P(SyncOverTransport, RemoveSourceFilesRemovesWhatArrived)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src + "/sub");
    make_dirs(dest);
    write_file(src + "/sub/new", "new");
    write_file(src + "/same", "same");
    set_mtime(src + "/same", T0);
    write_file(dest + "/same", "same");
    set_mtime(dest + "/same", T0);

    run_result r = run_tovel(
        sync_args(GetParam(), {"-a", "--remove-source-files"}, src + "/", dest + "/"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dest + "/sub/new"), "new");
    EXPECT_FALSE(exists(src + "/sub/new"));
    EXPECT_FALSE(exists(src + "/same"));
    EXPECT_TRUE(exists(src + "/sub"));  // directories stay
}

// Per-file failures do not stop the run; they decide the exit code.
TEST_P(SyncOverTransport, UnreadableFileEndsWithCode23)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    write_file(src + "/ok", "fine");
    write_file(src + "/locked", "secret", 0000);
    chmod(tmp.path().c_str(), 0755);
    run_result r = run_tovel_unprivileged(
        tmp.path(), sync_args(GetParam(), {"-rlpt"}, src + "/", dest + "/"));
    EXPECT_EQ(r.exit_code, 23) << r.err;
    EXPECT_EQ(read_file(dest + "/ok"), "fine");
    EXPECT_FALSE(exists(dest + "/locked"));
}

}  // namespace

// A --files-from list on the client selects the same files whichever side
// reads the tree; empty lines are skipped. When the server sends, the names
// travel to it over the connection and an empty name ends them.
TEST_P(SyncOverTransport, FilesFromListSelectsExactlyItsNames)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src + "/d/e");
    write_file(src + "/a", "a\n");
    write_file(src + "/b", "b\n");
    write_file(src + "/d/e/f", "f\n");
    write_file(src + "/d/g", "g\n");
    write_file(tmp / "list", "a\n\nd/e/f\n");

    run_result r = run_tovel(sync_args(GetParam(), {"-a", "--files-from=" + tmp / "list"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    tree got = snapshot(dest);
    std::vector<std::string> names;
    for (const auto &e : got)
        names.push_back(e.first);
    EXPECT_EQ(names, (std::vector<std::string>{".", "a", "d", "d/e", "d/e/f"}));
    EXPECT_EQ(read_file(dest + "/d/e/f"), "f\n");
}
