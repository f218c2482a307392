// Hard links: files that share an inode on the sending side arrive sharing
// one inode, locally and over the stand-in remote shell in both directions,
// on a first copy and on updates where the destination's groups differ.
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/e2e.h"

using namespace e2e;

namespace {

constexpr time_t T0 = 1600000000;

nlink_t links_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

void link_file(const std::string &from, const std::string &to)
{
    ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// Groups of three (one member in a subdirectory) and two, a lone file, and a
// pair whose second name is excluded from the transfer.
void build_linked_tree(const std::string &src)
{
    make_dirs(src + "/sub");
    write_file(src + "/a", "three names\n");
    link_file(src + "/a", src + "/b");
    link_file(src + "/a", src + "/sub/c");
    write_file(src + "/p", random_bytes(5000, 7));
    link_file(src + "/p", src + "/q");
    write_file(src + "/solo", "alone\n");
    write_file(src + "/kept", "partner excluded\n");
    link_file(src + "/kept", src + "/skipped");
    for (const char *f : {"a", "p", "solo", "kept"})
        set_mtime(src + "/" + f, T0);
}

class HardLinks : public ::testing::TestWithParam<transport> {};

INSTANTIATE_TEST_SUITE_P(All, HardLinks,
                         ::testing::Values(transport::local, transport::push, transport::pull),
                         [](const auto &info) { return std::string(transport_name(info.param)); });

TEST_P(HardLinks, GroupsArriveAsLinksAndSecondRunChangesNothing)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    build_linked_tree(src);

    run_result r = run_tovel(sync_args(GetParam(), {"-aH", "--exclude=skipped"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;

    EXPECT_EQ(inode_of(dest + "/a"), inode_of(dest + "/b"));
    EXPECT_EQ(inode_of(dest + "/a"), inode_of(dest + "/sub/c"));
    EXPECT_EQ(links_of(dest + "/a"), 3u);
    EXPECT_EQ(inode_of(dest + "/p"), inode_of(dest + "/q"));
    EXPECT_EQ(links_of(dest + "/p"), 2u);
    EXPECT_EQ(links_of(dest + "/solo"), 1u);
    // The only member in the list is an ordinary file.
    EXPECT_EQ(links_of(dest + "/kept"), 1u);
    EXPECT_FALSE(exists(dest + "/skipped"));
    EXPECT_EQ(read_file(dest + "/sub/c"), "three names\n");
    EXPECT_EQ(read_file(dest + "/q"), read_file(src + "/p"));

    r = run_tovel(sync_args(GetParam(), {"-aHi", "--exclude=skipped"}, src + "/", dest + "/"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

// Updates against a destination whose groups are not the source's: a member
// that is a separate file, a new name in a group whose first member is
// unchanged, and a name that left its group with new contents.
TEST_P(HardLinks, UpdateRelinksMembersAndSplitsChangedOnes)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    build_linked_tree(src);
    ASSERT_EQ(run_tovel(sync_args(GetParam(), {"-aH"}, src + "/", dest + "/")).exit_code, 0);

    // Destination: b replaced by a separate copy with other contents.
    ASSERT_EQ(unlink((dest + "/b").c_str()), 0);
    write_file(dest + "/b", "replaced\n");
    // Source: a new name in the a group, and q leaves the p group.
    link_file(src + "/a", src + "/sub/d");
    ASSERT_EQ(unlink((src + "/q").c_str()), 0);
    write_file(src + "/q", "now on its own\n");
    set_mtime(src + "/q", T0 + 5);

    run_result r = run_tovel(sync_args(GetParam(), {"-aH"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ino_t a = inode_of(dest + "/a");
    EXPECT_EQ(inode_of(dest + "/b"), a);
    EXPECT_EQ(inode_of(dest + "/sub/c"), a);
    EXPECT_EQ(inode_of(dest + "/sub/d"), a);
    EXPECT_EQ(links_of(dest + "/a"), 4u);
    EXPECT_EQ(read_file(dest + "/b"), "three names\n");
    EXPECT_NE(inode_of(dest + "/q"), inode_of(dest + "/p"));
    EXPECT_EQ(read_file(dest + "/q"), "now on its own\n");
    EXPECT_EQ(read_file(dest + "/p"), read_file(src + "/p"));
    EXPECT_EQ(links_of(dest + "/p"), 1u);
}

// The first member of a group in the sorted list is transferred and every
// later one is linked to it, with and without incremental recursion.
TEST_P(HardLinks, FirstSortedMemberIsTransferredAndLaterOnesLinkedToIt)
{
    for (const char *recursion : {"--inc-recursive", "--no-inc-recursive"}) {
        SCOPED_TRACE(recursion);
        temp_dir tmp;
        std::string src = tmp / "src", dest = tmp / "dest";
        make_dirs(src + "/d1");
        write_file(src + "/a", "linked\n");
        link_file(src + "/a", src + "/d1/b");
        link_file(src + "/a", src + "/d1/c");

        run_result r = run_tovel(sync_args(GetParam(), {"-aHi", recursion}, src + "/", dest + "/"));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // A pushing client itemizes what it sends.
        std::string sent = GetParam() == transport::push ? "<f" : ">f";
        EXPECT_EQ(r.out, "cd+++++++++ ./\n" +
                             sent + "+++++++++ a\n"
                             "cd+++++++++ d1/\n"
                         "hf+++++++++ d1/b => a\n"
                         "hf+++++++++ d1/c => a\n");
        EXPECT_EQ(inode_of(dest + "/d1/b"), inode_of(dest + "/a"));
        EXPECT_EQ(inode_of(dest + "/d1/c"), inode_of(dest + "/a"));
    }
}

// A group the sender cannot read: each member in turn takes the place of the
// one that did not arrive, and the run ends with code 23 instead of waiting
// for a leader that never comes.
TEST_P(HardLinks, UnreadableGroupEndsWithCode23)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src + "/d1");
    write_file(src + "/ok", "fine\n");
    write_file(src + "/a", "locked\n", 0000);
    link_file(src + "/a", src + "/d1/b");
    link_file(src + "/a", src + "/d1/c");
    chmod(tmp.path().c_str(), 0755);

    run_result r = run_tovel_unprivileged(tmp.path(), sync_args(GetParam(), {"-rlptH"}, src + "/", dest + "/"));
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_code, 23) << describe(r);
    EXPECT_EQ(read_file(dest + "/ok"), "fine\n");
    for (const char *name : {"/a", "/d1/b", "/d1/c"})
        EXPECT_FALSE(exists(dest + name)) << name;
}

// A group whose contents changed: the member in transfer is the leader, and
// every other member is linked to the new file once it is in place.
TEST_P(HardLinks, ChangedGroupIsSentOnceAndRelinked)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    build_linked_tree(src);
    ASSERT_EQ(run_tovel(sync_args(GetParam(), {"-aH"}, src + "/", dest + "/")).exit_code, 0);

    write_file(src + "/a", "three names, new text\n");
    set_mtime(src + "/a", T0 + 9);
    // The destination's c was split off from its group.
    ASSERT_EQ(unlink((dest + "/sub/c").c_str()), 0);
    write_file(dest + "/sub/c", "three names\n");
    set_mtime(dest + "/sub/c", T0);

    run_result r = run_tovel(sync_args(GetParam(), {"-aH", "--stats"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Number of regular files transferred: 1\n"), std::string::npos) << r.out;
    ino_t a = inode_of(dest + "/a");
    EXPECT_EQ(inode_of(dest + "/b"), a);
    EXPECT_EQ(inode_of(dest + "/sub/c"), a);
    EXPECT_EQ(read_file(dest + "/sub/c"), "three names, new text\n");
}

TEST(HardLinksLocal, ItemizedLinesNameTheLeader)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    write_file(src + "/x", "x\n");
    link_file(src + "/x", src + "/y");
    link_file(src + "/x", src + "/z");
    set_mtime(src + "/x", T0);
    set_mtime(src, T0);

    run_result r = run_tovel({"-aHi", src + "/", dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "cd+++++++++ ./\n"
                     ">f+++++++++ x\n"
                     "hf+++++++++ y => x\n"
                     "hf+++++++++ z => x\n");

    // A missing name is linked to the first member, which is up to date;
    // a name that already is a link to it is left alone.
    ASSERT_EQ(unlink((dest + "/y").c_str()), 0);
    set_mtime(dest, T0);
    r = run_tovel({"-aHi", src + "/", dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "hf+++++++++ y => x\n");
    EXPECT_EQ(inode_of(dest + "/y"), inode_of(dest + "/x"));
    EXPECT_EQ(links_of(dest + "/z"), 3u);
}

TEST(HardLinksLocal, DryRunReportsLinksAndMakesNothing)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest);
    write_file(src + "/x", "x\n");
    link_file(src + "/x", src + "/y");
    set_mtime(src + "/x", T0);
    set_mtime(src, T0);
    set_mtime(dest, T0);

    run_result r = run_tovel({"-aHin", src + "/", dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, ">f+++++++++ x\n"
                     "hf+++++++++ y => x\n");
    EXPECT_FALSE(exists(dest + "/x"));
    EXPECT_FALSE(exists(dest + "/y"));
}

TEST_P(HardLinks, DeleteRemovesExtraneousFilesAndKeepsGroups)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    build_linked_tree(src);
    make_dirs(dest + "/sub");
    write_file(dest + "/extra", "gone soon\n");
    write_file(dest + "/sub/extra", "gone soon\n");
    link_file(dest + "/extra", dest + "/b"); // a member in the way, linked to an extraneous file

    run_result r = run_tovel(sync_args(GetParam(), {"-aH", "--delete"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(exists(dest + "/extra"));
    EXPECT_FALSE(exists(dest + "/sub/extra"));
    ino_t a = inode_of(dest + "/a");
    EXPECT_EQ(inode_of(dest + "/b"), a);
    EXPECT_EQ(inode_of(dest + "/sub/c"), a);
    EXPECT_EQ(links_of(dest + "/a"), 3u);
    EXPECT_EQ(read_file(dest + "/b"), "three names\n");
    EXPECT_EQ(inode_of(dest + "/skipped"), inode_of(dest + "/kept"));
}

} // namespace

namespace {

// Before protocol 30 groups travel as device and inode numbers, which the
// receiver turns into group numbers itself.
TEST(HardLinksOverRemoteShell, OlderProtocolsRecreateGroups)
{
    for (const char *proto : {"27", "28", "29", "30"}) {
        SCOPED_TRACE(proto);
        for (transport t : {transport::push, transport::pull}) {
            SCOPED_TRACE(transport_name(t));
            temp_dir tmp;
            std::string src = tmp / "src", dest = tmp / "dest";
            make_dirs(src);
            build_linked_tree(src);
            run_result r = run_tovel(sync_args(t, {"-aH", std::string("--protocol=") + proto}, src + "/", dest + "/"));
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(inode_of(dest + "/b"), inode_of(dest + "/a"));
            EXPECT_EQ(inode_of(dest + "/sub/c"), inode_of(dest + "/a"));
            EXPECT_EQ(inode_of(dest + "/q"), inode_of(dest + "/p"));
            EXPECT_EQ(inode_of(dest + "/skipped"), inode_of(dest + "/kept"));
            EXPECT_EQ(links_of(dest + "/solo"), 1u);
        }
    }
}

// The first member, which a missing group transfers, is skipped (--update
// keeps a newer destination file): the member after it takes its place.
TEST(HardLinksLocal, SkippedFirstMemberHandsTheTransferOn)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest);
    write_file(src + "/a", "group\n");
    link_file(src + "/a", src + "/b");
    link_file(src + "/a", src + "/c");
    set_mtime(src + "/a", T0);
    write_file(dest + "/a", "newer here\n");
    set_mtime(dest + "/a", T0 + 100);

    run_result r = run_tovel({"-aHu", src + "/", dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dest + "/a"), "newer here\n");
    EXPECT_EQ(links_of(dest + "/a"), 1u);
    EXPECT_EQ(read_file(dest + "/b"), "group\n");
    EXPECT_EQ(inode_of(dest + "/c"), inode_of(dest + "/b"));
}

// Symlinks and FIFOs with several names are groups too: the first is made,
// the others are hard links to it.
TEST(HardLinksLocal, SymlinkAndFifoGroupsAreLinked)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    ASSERT_EQ(symlink("target", (src + "/l1").c_str()), 0);
    ASSERT_EQ(linkat(AT_FDCWD, (src + "/l1").c_str(), AT_FDCWD, (src + "/l2").c_str(), 0), 0);
    ASSERT_EQ(mkfifo((src + "/f1").c_str(), 0644), 0);
    link_file(src + "/f1", src + "/f2");
    set_mtime(src, T0);

    run_result r = run_tovel({"-aHi", src + "/", dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "cd+++++++++ ./\n"
                     "cS+++++++++ f1\n"
                     "hS+++++++++ f2 => f1\n"
                     "cL+++++++++ l1 -> target\n"
                     "hL+++++++++ l2 => l1\n");
    EXPECT_EQ(inode_of(dest + "/l2"), inode_of(dest + "/l1"));
    EXPECT_EQ(inode_of(dest + "/f2"), inode_of(dest + "/f1"));

    r = run_tovel({"-aHi", src + "/", dest + "/"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

// Linked members count as done for --remove-source-files, like the one sent,
// and a non-empty directory in a member's way is replaced with --force.
TEST_P(HardLinks, RemoveSourceFilesRemovesEveryMember)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    build_linked_tree(src);
    // An up-to-date first member leads; the directory is in the way of a link to it.
    make_dirs(dest + "/b/inner");
    write_file(dest + "/a", "three names\n");
    set_mtime(dest + "/a", T0);
    write_file(dest + "/b/inner/f", "in the way\n");

    run_result r = run_tovel(
        sync_args(GetParam(), {"-aH", "--force", "--remove-source-files"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char *f : {"a", "b", "sub/c", "p", "q", "solo", "kept", "skipped"})
        EXPECT_FALSE(exists(src + "/" + f)) << f;
    EXPECT_EQ(inode_of(dest + "/b"), inode_of(dest + "/a"));
    EXPECT_EQ(inode_of(dest + "/sub/c"), inode_of(dest + "/a"));
    EXPECT_EQ(read_file(dest + "/b"), "three names\n");
}

TEST(HardLinksLocal, ItemInAMembersWayIsReplacedByTheLink)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest + "/b");
    write_file(src + "/a", "a\n");
    link_file(src + "/a", src + "/b");
    ASSERT_EQ(symlink("a", (src + "/c").c_str()), 0); // not a member: a plain symlink
    set_mtime(src + "/a", T0);
    set_mtime(src, T0);
    write_file(dest + "/a", "a\n");
    set_mtime(dest + "/a", T0);
    write_file(dest + "/b/f", "in the way\n");
    set_mtime(dest, T0);

    run_result r = run_tovel({"-aHi", "--force", src + "/", dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "*deleting   b/f\n"
                     "hf+++++++++ b => a\n"
                     "cL+++++++++ c -> a\n");
    EXPECT_EQ(inode_of(dest + "/b"), inode_of(dest + "/a"));
}

// A peer that puts a regular file and a symlink into one group (before
// protocol 30 the groups travel as inode numbers, which a stand-in shell
// rewrites here) must not turn the file's name into that symlink.
TEST(HardLinksFromHostilePeer, FileIsNeverLinkedToASymlinkLeader)
{
    temp_dir tmp;
    const std::string src = tmp / "src", dest = tmp / "dest", outside = tmp / "outside";
    make_dirs(src);
    make_dirs(dest);
    make_dirs(outside);
    write_file(src + "/m", "file\n");
    link_file(src + "/m", src + "/m2");
    ASSERT_EQ(symlink(outside.c_str(), (src + "/s").c_str()), 0);
    ASSERT_EQ(linkat(AT_FDCWD, (src + "/s").c_str(), AT_FDCWD, (src + "/s2").c_str(), 0), 0);

    // The symlink's inode number, as the 4 little-endian bytes on the wire,
    // becomes the file's.
    auto wire_bytes = [](ino_t ino) {
        std::string out;
        char buf[8];
        for (int i = 0; i < 4; i++) {
            snprintf(buf, sizeof buf, "\\x%02x", (unsigned)(ino >> (8 * i)) & 0xFF);
            out += buf;
        }
        return out;
    };
    ino_t file_ino = inode_of(src + "/m"), link_ino = inode_of(src + "/s");
    ASSERT_LE(file_ino, 0x7FFFFFFFu);
    ASSERT_LE(link_ino, 0x7FFFFFFFu);
    std::string rewrite = "perl -e '$| = 1; while (sysread(STDIN, $b, 65536)) { $b =~ s/" +
                          wire_bytes(link_ino) + "/" + wire_bytes(file_ino) +
                          "/g; syswrite(STDOUT, $b); }'";
    std::string rsh = e2e::write_script(
        tmp / "rewriting-rsh",
        "while [ $# -gt 0 ]; do\n"
        "    case \"$1\" in -l) shift 2 ;; -*) shift ;; *) break ;; esac\n"
        "done\n"
        "shift\n"
        "fifo=" + tmp / "in" + "\nrm -f \"$fifo\"; mkfifo \"$fifo\"\nexec 3<&0\n" + rewrite +
            " <&3 > \"$fifo\" &\nrw=$!\nsh -c \"$*\" < \"$fifo\"\nrc=$?\nkill $rw\nexit $rc\n");

    run_result r = run_tovel({"-aH", "--protocol=29", "-e", rsh, "--tovel-path", TOVEL_BIN,
                              src + "/", "localhost:" + dest + "/"});
    EXPECT_NE(r.exit_code, 0) << e2e::describe(r);
    EXPECT_NE(r.err.find("its hard-link leader m is of another type"), std::string::npos)
        << e2e::describe(r);
    struct stat st;
    for (const char *name : {"/m", "/m2"}) {
        bool is_symlink = lstat((dest + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        EXPECT_FALSE(is_symlink) << name;
    }
}

// A symlink member whose leader was skipped is made as a symlink itself,
// never as a hard link to its target's text.
TEST(HardLinksLocal, SymlinkMemberAfterSkippedLeaderIsASymlink)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest);
    ASSERT_EQ(symlink("target", (src + "/l1").c_str()), 0);
    ASSERT_EQ(linkat(AT_FDCWD, (src + "/l1").c_str(), AT_FDCWD, (src + "/l2").c_str(), 0), 0);
    write_file(dest + "/l1", "kept by --ignore-existing\n");

    run_result r = run_tovel({"-aH", "--ignore-existing", src + "/", dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_EQ(read_file(dest + "/l1"), "kept by --ignore-existing\n");
    char buf[64] = {};
    ASSERT_GT(readlink((dest + "/l2").c_str(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "target");
}

} // namespace
