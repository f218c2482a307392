// Incremental recursion: the lists sent directory by directory while the
// transfer runs give the same result as one whole list, for every option
// set that has its own path through the lists, locally, over the stand-in
// remote shell both ways and through a daemon; a second run then finds
// nothing to do. Also the order of the lists and the capability letter.
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"

using namespace e2e;

namespace {

constexpr time_t T0 = 1600000000;

enum class way { local, push, pull, daemon_push, daemon_pull };

const char *way_name(way w)
{
    switch (w) {
    case way::local: return "local";
    case way::push: return "push";
    case way::pull: return "pull";
    case way::daemon_push: return "daemon_push";
    case way::daemon_pull: return "daemon_pull";
    }
    return "?";
}

// A daemon serving the test's directory as module "root".
class daemon_proc {
public:
    explicit daemon_proc(const std::string &dir)
    {
        const std::string conf = dir + "/toveld.conf";
        std::string ids = geteuid() == 0 ? "uid = 0\ngid = 0\n" : "";
        write_file(conf, "use chroot = no\n" + ids + "[root]\npath = " + dir + "\nread only = no\ncharset = UTF-8\n");
        port = free_port();
        if (port <= 0)
            return;
        const std::string port_opt = "--port=" + std::to_string(port), conf_opt = "--config=" + conf;
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            execl(tovel_bin(), tovel_bin(), "--daemon", "--no-detach", port_opt.c_str(), conf_opt.c_str(),
                  (char *)nullptr);
            _exit(127);
        }
        setpgid(pid, pid);
        for (int i = 0; i < 100 && !port_open(port); i++)
            usleep(50 * 1000);
    }
    ~daemon_proc()
    {
        if (pid <= 0)
            return;
        kill(-pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
    }
    daemon_proc(const daemon_proc &) = delete;
    daemon_proc &operator=(const daemon_proc &) = delete;

    bool up() const { return port > 0 && port_open(port); }
    std::string url(const std::string &path) const
    {
        return "tovel://127.0.0.1:" + std::to_string(port) + "/root/" + path;
    }

private:
    int port = -1;
    pid_t pid = -1;
};

// One option set of the table. `sources` are the source arguments below
// the test directory (default "src/"); `prepare` adds to the fresh source
// and destinations; `batch` records with the options, then replays.
struct option_row {
    const char *name;
    std::vector<std::string> opts;
    std::vector<std::string> sources = {"src/"};
    bool (*prepare)(const std::string &dir) = nullptr;
    bool batch = false;
};

void build_tree(const std::string &src)
{
    make_tree(src, {{"top.txt", "top\n"},
                    {"a/one.txt", "one\n"},
                    {"a/b/f1", "first\n"},
                    {"a/b/deep/x", "deep\n"},
                    {"a/c/f2", "second\n"},
                    {"d/f3", "third\n"},
                    {"d/e/f4", "fourth\n"},
                    {"empty", "", ENT_DIR},
                    {"sym", "a/one.txt", ENT_SYMLINK}});
    for (const char *p : {"top.txt", "a/one.txt", "a/b/f1", "a/b/deep/x", "a/c/f2", "d/f3", "d/e/f4"})
        set_mtime(src + "/" + p, T0);
    for (const char *p : {"a/b/deep", "a/b", "a/c", "a", "d/e", "d", "empty", "."})
        set_mtime(src + "/" + p, T0 + 1);
}

// Extraneous items in both destinations, in directories of several lists.
bool add_extraneous(const std::string &dir)
{
    for (const char *d : {"dest_inc", "dest_whole"}) {
        make_tree(dir + "/" + d, {{"gone.txt", "x\n"}, {"a/b/gone", "x\n"}, {"d/e/old/x", "x\n"}, {"zz/y", "y\n"}});
    }
    return true;
}

// Hard links within a directory and across directories of different lists.
bool add_hard_links(const std::string &dir)
{
    const std::string src = dir + "/src";
    return link((src + "/a/b/f1").c_str(), (src + "/d/e/link1").c_str()) == 0
           && link((src + "/a/b/f1").c_str(), (src + "/a/c/link2").c_str()) == 0
           && link((src + "/d/f3").c_str(), (src + "/d/link3").c_str()) == 0;
}

bool put_acl(const std::string &path, acl_type_t type, const char *text)
{
    acl_t acl = acl_from_text(text);
    if (!acl)
        return false;
    int rc = acl_set_file(path.c_str(), type, acl);
    acl_free(acl);
    return rc == 0;
}

// Named ACL entries on files of several lists and a default ACL.
bool add_acls(const std::string &dir)
{
    const std::string src = dir + "/src";
    return put_acl(src + "/a/b/f1", ACL_TYPE_ACCESS, "u::rw-,u:1234:r--,g::r--,m::r--,o::---")
           && put_acl(src + "/d/e/f4", ACL_TYPE_ACCESS, "u::rw-,u:1234:r--,g::r--,g:2345:r--,m::r--,o::---")
           && put_acl(src + "/d/f3", ACL_TYPE_ACCESS, "u::rw-,u:1234:r--,g::r--,m::r--,o::---")
           && put_acl(src + "/a/c", ACL_TYPE_DEFAULT, "u::rwx,u:1234:r-x,g::r-x,m::r-x,o::---");
}

std::string acl_of(const std::string &path, acl_type_t type)
{
    acl_t acl = acl_get_file(path.c_str(), type);
    if (!acl)
        return "";
    char *t = acl_to_text(acl, nullptr);
    std::string s = t ? t : "";
    acl_free(t);
    for (char &c : s)
        c = c == '\n' ? ',' : c;
    acl_free(acl);
    return s;
}

bool add_basis(const std::string &dir)
{
    make_tree(dir + "/basis", {{"a/b/f1", "first\n"}, {"d/e/f4", "fourth\n"}, {"d/f3", "changed\n"}});
    set_mtime(dir + "/basis/a/b/f1", T0);
    set_mtime(dir + "/basis/d/e/f4", T0);
    return true;
}

bool add_files_from(const std::string &dir)
{
    write_file(dir + "/list", "a/b\nd/e/f4\ntop.txt\n");
    return true;
}

bool add_latin_names(const std::string &dir)
{
    make_tree(dir + "/src", {{"a/caf\xc3\xa9", "coffee\n"}, {"d/\xc3\xa9t\xc3\xa9/f", "summer\n"}});
    return true;
}

// A second source directory of the same name as one of the first.
bool add_second_root(const std::string &dir)
{
    make_tree(dir + "/other", {{"a/two.txt", "two\n"}, {"a/b/f9", "nine\n"}, {"a/z/f8", "eight\n"}});
    return true;
}

const std::vector<option_row> &rows()
{
    static const std::vector<option_row> r = {
        {"plain", {"-a"}},
        {"delete", {"-a", "--delete"}, {"src/"}, add_extraneous},
        {"delete_delay", {"-a", "--delete-delay"}, {"src/"}, add_extraneous},
        {"hard_links", {"-aH"}, {"src/"}, add_hard_links},
        {"acls", {"-aA"}, {"src/"}, add_acls},
        {"relative", {"-aR"}, {"src/./a/b", "src/./a/c/f2", "src/./d/e"}},
        {"files_from", {"-a", "--files-from=LIST"}, {"src/"}, add_files_from},
        {"link_dest", {"-a", "--link-dest=../basis"}, {"src/"}, add_basis},
        {"compare_dest", {"-a", "--compare-dest=../basis"}, {"src/"}, add_basis},
        {"batch", {"-a"}, {"src/"}, nullptr, true},
        {"iconv", {"-a", "--iconv=UTF-8,ISO-8859-1"}, {"src/"}, add_latin_names},
        {"same_named_sources", {"-a"}, {"src/a", "other/a"}, add_second_root},
    };
    return r;
}

class IncRecursion : public ::testing::TestWithParam<std::tuple<size_t, way>> {};

// The arguments of one run from the test directory `dir` into `dest`.
std::vector<std::string> run_args(const option_row &row, way w, const std::string &dir, const daemon_proc *d,
                                  const std::string &dest, std::vector<std::string> extra)
{
    std::vector<std::string> a;
    for (const std::string &o : row.opts)
        a.push_back(o == "--files-from=LIST" ? "--files-from=" + dir + "/list" : o);
    a.insert(a.end(), extra.begin(), extra.end());
    if (w == way::push || w == way::pull) {
        a.insert(a.end(), {"-e", test_rsh(), "--tovel-path", tovel_bin()});
    }
    // A pull names one source: later ones would need the host again.
    size_t n = w == way::pull || w == way::daemon_pull ? 1 : row.sources.size();
    for (size_t i = 0; i < n; i++) {
        const std::string &s = row.sources[i];
        if (w == way::pull)
            a.push_back("localhost:" + dir + "/" + s);
        else if (w == way::daemon_pull)
            a.push_back(d->url(s));
        else
            a.push_back(dir + "/" + s);
    }
    if (w == way::push)
        a.push_back("localhost:" + dir + "/" + dest + "/");
    else if (w == way::daemon_push)
        a.push_back(d->url(dest + "/"));
    else
        a.push_back(dir + "/" + dest + "/");
    return a;
}

TEST_P(IncRecursion, GivesTheResultOfOneWholeListAndASecondRunFindsNothing)
{
    const option_row &row = rows()[std::get<0>(GetParam())];
    const way w = std::get<1>(GetParam());
    const bool via_daemon = w == way::daemon_push || w == way::daemon_pull;

    temp_dir tmp;
    const std::string dir = tmp.path();
    build_tree(dir + "/src");
    if (row.prepare && !row.prepare(dir)) {
        if (row.prepare == add_acls)
            GTEST_SKIP() << "no ACL support on this file system";
        FAIL() << "preparing " << row.name;
    }
    std::unique_ptr<daemon_proc> d;
    if (via_daemon) {
        d = std::make_unique<daemon_proc>(dir);
        ASSERT_TRUE(d->up());
    }

    for (const char *dest : {"dest_inc", "dest_whole"}) {
        const bool whole = std::string(dest) == "dest_whole";
        std::vector<std::string> mode;
        if (whole)
            mode.push_back("--no-inc-recursive");
        run_result r;
        if (row.batch) {
            const std::string batch = dir + "/batch_" + dest;
            mode.push_back("--write-batch=" + batch);
            r = run_tovel(run_args(row, w, dir, d.get(), std::string("rec_") + dest, mode), 60);
            ASSERT_EQ(r.exit_code, 0) << dest << "\n" << describe(r);
            std::vector<std::string> replay = row.opts;
            replay.insert(replay.end(), {"--read-batch=" + batch, dir + "/" + dest + "/"});
            r = run_tovel(replay, 60);
        } else
            r = run_tovel(run_args(row, w, dir, d.get(), dest, mode), 60);
        ASSERT_EQ(r.exit_code, 0) << dest << "\n" << describe(r);
    }
    tree whole = snapshot(dir + "/dest_whole"), inc = snapshot(dir + "/dest_inc");
    if (row.sources.front() != "src/" || row.prepare == add_files_from) {
        // The destination itself is not in the transfer: only made.
        whole.erase(".");
        inc.erase(".");
    }
    EXPECT_EQ(diff_trees(whole, inc), "");
    if (row.prepare == add_hard_links) {
        EXPECT_EQ(inode_of(dir + "/dest_inc/a/b/f1"), inode_of(dir + "/dest_inc/d/e/link1"));
        EXPECT_EQ(inode_of(dir + "/dest_inc/a/b/f1"), inode_of(dir + "/dest_inc/a/c/link2"));
        EXPECT_EQ(inode_of(dir + "/dest_inc/d/f3"), inode_of(dir + "/dest_inc/d/link3"));
    }
    if (row.prepare == add_acls) {
        for (const char *f : {"a/b/f1", "d/e/f4", "d/f3", "a/c"})
            EXPECT_EQ(acl_of(dir + "/dest_inc/" + f, ACL_TYPE_ACCESS), acl_of(dir + "/src/" + f, ACL_TYPE_ACCESS)) << f;
        EXPECT_EQ(acl_of(dir + "/dest_inc/a/c", ACL_TYPE_DEFAULT), acl_of(dir + "/src/a/c", ACL_TYPE_DEFAULT));
    }
    if (row.prepare == add_basis) {
        // Files the basis has unchanged are linked to it, or left out.
        if (row.opts[1].starts_with("--link-dest"))
            EXPECT_EQ(inode_of(dir + "/dest_inc/a/b/f1"), inode_of(dir + "/basis/a/b/f1"));
        else
            EXPECT_FALSE(exists(dir + "/dest_inc/a/b/f1"));
        EXPECT_EQ(read_file(dir + "/dest_inc/d/f3"), "third\n");
    }

    // A replay is local; its check is too (a daemon cannot set symlink times).
    run_result again = run_tovel(run_args(row, row.batch ? way::local : w, dir, d.get(), "dest_inc", {"-i"}), 60);
    ASSERT_EQ(again.exit_code, 0) << describe(again);
    EXPECT_EQ(again.out, "") << describe(again);
}

INSTANTIATE_TEST_SUITE_P(Table, IncRecursion,
                         ::testing::Combine(::testing::Range<size_t>(0, rows().size()),
                                            ::testing::Values(way::local, way::push, way::pull, way::daemon_push,
                                                              way::daemon_pull)),
                         [](const auto &info) {
                             return std::string(rows()[std::get<0>(info.param)].name) + "_"
                                    + way_name(std::get<1>(info.param));
                         });

// Enough lists that the stream fills while the engine sends them on its own.
TEST(IncRecursionOrder, ManyListsFillTheStreamWhileWaiting)
{
    temp_dir tmp;
    std::vector<entry> entries;
    for (int d = 0; d < 150; d++) {
        for (int f = 0; f < 60; f++)
            entries.push_back({"src/d" + std::to_string(d) + "/f" + std::to_string(f), ""});
    }
    make_tree(tmp.path(), entries);
    for (transport t : {transport::local, transport::push}) {
        const std::string dest = tmp / (std::string("dest_") + transport_name(t));
        run_result r = run_tovel(sync_args(t, {"-a"}, tmp / "src/", dest + "/"), 60);
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(tree_diff(tmp / "src", dest), "") << transport_name(t);
    }
}

// Lists follow the tree depth first, children in sort order, then the end.
TEST(IncRecursionOrder, ListsArriveDepthFirstThenTheEnd)
{
    temp_dir tmp;
    make_tree(tmp / "src", {{"a/b/f", "1\n"}, {"a/c/f", "2\n"}, {"d/f", "3\n"}});
    run_result r = run_tovel({"-a", "--debug=flist3", tmp / "src/", tmp / "dest/"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    std::string order;
    const std::string all = r.out + r.err;
    for (size_t p = 0; (p = all.find("[receiver] ", p)) != std::string::npos; p++) {
        size_t eol = all.find('\n', p);
        std::string line = all.substr(p, eol - p);
        if (line.find("receiving flist for dir") != std::string::npos)
            order += line.substr(line.rfind(' ') + 1) + " ";
        else if (line == "[receiver] flist_eof=1")
            order += "eof";
    }
    // Directory list: "." 0, a 1, d 2, a/b 3, a/c 4.
    EXPECT_EQ(order, "1 3 4 2 eof") << all;
}

// The capability string offers incremental lists only for a recursive run.
TEST(IncRecursionOrder, CapabilityLetterOnlyWhenRecursing)
{
    temp_dir tmp;
    make_tree(tmp / "src", {{"f", "1\n"}});
    const std::string log = tmp / "cmd";
    const std::string rsh = write_script(tmp / "rsh", "echo \"$@\" >> " + log + "\nshift\nexec \"$@\"\n");
    for (const char *o : {"-a", "-lt"}) {
        run_result r = run_tovel({o, "-e", rsh, "--tovel-path", tovel_bin(), tmp / "src/", "h:" + tmp / "dest/"});
        ASSERT_EQ(r.exit_code, 0) << describe(r);
    }
    const std::string cmds = read_file(log);
    size_t nl = cmds.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_NE(cmds.substr(0, nl).find(" -logDtpre.iLs"), std::string::npos) << cmds;
    EXPECT_NE(cmds.substr(nl + 1).find(" -lte.Ls"), std::string::npos) << cmds;
}

} // namespace

// A replayed batch that recorded the resend of a hard-link leader: the
// leader's report on the resend still links the member waiting for it in a
// later list. Destination files linked to each other and updated in place
// make the second one fail verification once (a slow first file keeps the
// receiver busy while the generator signs both).
TEST(IncRecursionBatch, ResendOfALeaderLinksItsLaterMember)
{
    for (transport t : {transport::local, transport::push}) {
        temp_dir tmp;
        const std::string src = tmp / "src", dest = tmp / "dest", replay = tmp / "replay";
        std::string base = random_bytes(256 * 1024, 11), a = base, b = base;
        memcpy(&a[0], "first file changes the shared inode early", 41);
        memcpy(&b[200000], "second file changes late", 24);
        make_tree(src, {{"0slow", random_bytes(2 * 1024 * 1024, 12)}, {"a", a}, {"b", b}, {"m/f", "m\n"}});
        make_dirs(src + "/z");
        ASSERT_EQ(link((src + "/b").c_str(), (src + "/z/b2").c_str()), 0);
        for (const std::string &d : {dest, replay}) {
            make_dirs(d);
            write_file(d + "/a", base);
            ASSERT_EQ(link((d + "/a").c_str(), (d + "/b").c_str()), 0);
        }
        const std::vector<std::string> o = {"-aH", "--inplace", "--no-W", "-I"};
        std::vector<std::string> rec = o;
        rec.insert(rec.end(), {"-v", "--bwlimit=4000", "--write-batch=" + tmp / "batch"});
        run_result r = run_tovel(sync_args(t, rec, src + "/", dest + "/"), 60);
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        ASSERT_NE(r.err.find("WARNING: b failed verification"), std::string::npos) << describe(r);

        std::vector<std::string> play = o;
        play.insert(play.end(), {"--read-batch=" + tmp / "batch", replay + "/"});
        r = run_tovel(play, 60);
        ASSERT_EQ(r.exit_code, 0) << transport_name(t) << "\n" << describe(r);
        EXPECT_EQ(read_file(replay + "/b"), b);
        EXPECT_EQ(inode_of(replay + "/b"), inode_of(replay + "/z/b2"));
    }
}

// A hard-link leader finished in a list that is gone when a later member
// comes: the member is linked to it by the name kept for its group. More
// entries lie between the two than the sender sends ahead, so the member's
// list cannot come before the leader's list was finished and freed.
TEST(IncRecursionHardLinks, MemberLaterThanItsFreedLeadersListIsLinkedToIt)
{
    temp_dir tmp;
    std::vector<entry> entries = {{"src/a/lead", "leader\n"}};
    for (int d = 0; d < 100; d++) {
        for (int f = 0; f < 101; f++)
            entries.push_back({"src/m" + std::to_string(100 + d) + "/f" + std::to_string(f), ""});
    }
    make_tree(tmp.path(), entries);
    make_dirs(tmp / "src/z");
    ASSERT_EQ(link((tmp / "src/a/lead").c_str(), (tmp / "src/z/member").c_str()), 0);
    for (transport t : {transport::local, transport::push, transport::pull}) {
        const std::string dest = tmp / (std::string("dest_") + transport_name(t));
        run_result r = run_tovel(sync_args(t, {"-aH", "--debug=hlink2"}, tmp / "src/", dest + "/"), 60);
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_NE((r.out + r.err).find("): leader is -1 (a/lead)\n"), std::string::npos)
            << transport_name(t) << "\n" << describe(r);
        EXPECT_EQ(inode_of(dest + "/a/lead"), inode_of(dest + "/z/member")) << transport_name(t);
    }
}

// An unreadable directory deep in the tree: its list carries the error to
// the receiver, which then deletes nothing in later lists; the rest arrives
// and the run ends with 23. Between remote peers in protocol 30 the list's
// end cannot carry it and a message follows the list instead; a sender told
// to delete during the transfer stops then, as the receiver would learn of
// the error too late.
TEST(IncRecursionErrors, UnreadableDirectoryInALaterList)
{
    struct row {
        const char *proto;
        transport t;
        bool del;
        int code;
        const char *message;  // in the output, or with code 4 in the errors
    };
    const row rows[] = {
        {"--protocol=31", transport::local, true, 23, "IO error encountered -- skipping file deletion\n"},
        {"--protocol=31", transport::push, true, 23, "IO error encountered -- skipping file deletion\n"},
        {"--protocol=31", transport::pull, true, 23, "IO error encountered -- skipping file deletion\n"},
        {"--protocol=30", transport::local, true, 23, "IO error encountered -- skipping file deletion\n"},
        {"--protocol=30", transport::push, true, 4,
         "FATAL I/O ERROR: dying to avoid a --delete-during issue with a pre-3.0.7 receiver.\n"},
        {"--protocol=30", transport::push, false, 23, ""},
        {"--protocol=30", transport::pull, false, 23, ""},
    };
    for (const row &c : rows) {
        temp_dir tmp;
        const std::string src = tmp / "src", dest = tmp / "dest";
        make_tree(src, {{"a/b/locked/x", "x\n"}, {"a/b/c/y", "y\n"}, {"z/f", "f\n"}});
        make_tree(dest, {{"z/old", "old\n"}});
        chmod((src + "/a/b/locked").c_str(), 0);
        chmod(tmp.path().c_str(), 0755);
        std::vector<std::string> o = {"-a", c.proto};
        if (c.del)
            o.push_back("--delete");
        run_result r = run_tovel_unprivileged(tmp.path(), sync_args(c.t, o, src + "/", dest + "/"));
        chmod((src + "/a/b/locked").c_str(), 0755);
        const std::string how = std::string(c.proto) + " " + transport_name(c.t) + (c.del ? " --delete" : "") + "\n"
                                + describe(r);
        EXPECT_EQ(r.exit_code, c.code) << how;
        EXPECT_NE(r.err.find("locked\" failed: Permission denied (13)\n"), std::string::npos) << how;
        EXPECT_NE((c.code == 4 ? r.err : r.out).find(c.message), std::string::npos) << how;
        EXPECT_TRUE(exists(dest + "/z/old")) << how;
        if (c.code == 23) {
            EXPECT_EQ(read_file(dest + "/a/b/c/y"), "y\n") << how;
            EXPECT_EQ(read_file(dest + "/z/f"), "f\n") << how;
        }
    }
}
