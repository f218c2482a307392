/*
 * Tests the functions that clean, join, confine and describe path names and those that change,
 * create or expand directories and arguments. Functions that read the recorded working directory
 * or the module variables run under PathState, which saves those globals before a test and puts
 * them back after it. Tests that touch the file system build on that with TempTree, which adds a
 * scratch directory and restores the real working directory. The recorded directory curr_dir and
 * the real one are separate state, and change_dir is where they meet.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "options/options.h"
#include "util/util.h"
#include "support/settings_guard.h"

namespace {

struct clean_case {
    const char *in;
    int flags;
    const char *out;
};

constexpr int KD = CLEAN_KEEP_DOTS, KS = CLEAN_KEEP_SLASH, DL = CLEAN_DROP_LAST_DOT,
              CD = CLEAN_COLLAPSE_DOTDOT;

TEST(CleanFname, Table)
{
    // Repeated slashes collapse with or without flags; the flags decide on dots, a final slash and
    // "..". Tracing "a/../../b" with CD: the first ".." removes a, the second has nothing left to
    // remove and stays, giving "../b". Without DL a last "." stays in "a/.", while in "a/./" it
    // goes because a slash follows. An empty name becomes ".", so the buffer needs room for two
    // bytes even then.
    const clean_case cases[] = {
        {"a//b/./c/", 0, "a/b/c"},
        {"a//b/./c/", KD, "a/b/./c"},
        {"a/b/../c", CD, "a/c"},
        {"a/../../b", CD, "../b"},
        {"../a/..", CD, ".."},
        {"/../a", CD, "/a"},
        {"a/.", DL, "a"},
        {"a/b/", KS, "a/b/"},
        {"", 0, "."},
        {"", KD | KS | DL | CD, "."},
        {"/", 0, "/"},
        {"/", KS, "/"},
        {"//a//", 0, "/a"},
        {"./a", 0, "a"},
        {"./a", KD, "./a"},
        {"./", 0, "."},
        {".", 0, "."},
        {".", DL, "."},
        {"a/./", 0, "a"},
        {"a/.", 0, "a/."},
        {"a/..", 0, "a/.."},
        {"...", 0, "..."},
        {"a/.../b", CD, "a/.../b"},
        {"a/..b/../c", CD, "a/c"},
        {"a//b", KS, "a/b"},
        {"a/b//", KS, "a/b/"},
        {"a/b/../", CD | KS, "a/"},
        {"a/b/.", DL | CD, "a/b"},
        {"/a/../.", DL | CD, "/"},
        // A ".." that cannot be collapsed stays and protects what is before it.
        {"../..", CD, "../.."},
        {"..", CD, ".."},
        {"a/b/../..", CD, "."},
        {"a/b/../../..", CD, ".."},
        {"../x/../../y", CD, "../../y"},
        // The parent of the root is the root.
        {"/..", CD, "/"},
        {"/a/b/../../..", CD, "/"},
        {"/a/b/../../../c", CD, "/c"},
        // With dots kept, a ".." cancels the real element, not a ".".
        {"a/./../b", KD | CD, "b"},
        {"./..", KD | CD, "./.."},
        {"./a/..", KD | CD, "."},
        {"/./..", KD | CD, "/."},
    };
    for (const clean_case &c : cases) {
        char buf[PATHBUF_LEN];
        strcpy(buf, c.in);
        int len = clean_fname(buf, c.flags);
        EXPECT_STREQ(buf, c.out) << "input '" << c.in << "' flags " << c.flags;
        EXPECT_EQ(len, (int)strlen(buf)) << "input '" << c.in << "'";
    }
    EXPECT_EQ(clean_fname(nullptr, 0), 0);
}

// Saves and restores the process-wide state the path functions read.
class PathState : public testing::Test {
protected:
    void SetUp() override
    {
        change_dir(nullptr, CHDIR_PATH_ONLY); // fills curr_dir on first use
        // curr_dir is overwritten in place, so its text is copied, while for the module variables
        // keeping the pointers is enough.
        saved_curr_dir = curr_dir;
        saved_module_dir = module_dir;
        saved_module_dirlen = module_dirlen;
        saved_module_id = module_id;
        saved_module_name = curr_module_name;
    }
    void TearDown() override
    {
        // Text and length are restored together, since curr_dir_len has to match curr_dir. The
        // process's real working directory is not touched here.
        strcpy(curr_dir, saved_curr_dir.c_str());
        curr_dir_len = saved_curr_dir.size();
        module_dir = saved_module_dir;
        module_dirlen = saved_module_dirlen;
        module_id = saved_module_id;
        curr_module_name = saved_module_name;
    }
    // Changes only the record and performs no chdir, so /srv/pub or /home/u need not exist; it
    // suits functions that work on the text alone.
    void set_curr_dir(const char *dir)
    {
        strcpy(curr_dir, dir);
        curr_dir_len = strlen(dir);
    }

    settings_guard settings;
    std::string saved_curr_dir;
    char *saved_module_dir;
    unsigned saved_module_dirlen;
    int saved_module_id;
    const char *saved_module_name;
};

// depth is how many leading ".." elements a relative name may keep. In rows with a nullptr rootdir
// an absolute name is placed under module_dir, while an empty rootdir drops the leading slash.
struct sanitize_case {
    const char *in;
    const char *rootdir; // "(null)" for a null rootdir
    int depth;
    int relative;
    int flags;
    const char *out;
};

using SanitizePath = PathState;
char srv_m[] = "/srv/m";

TEST_F(SanitizePath, ConfinesToTheModuleRoot)
{
    module_dir = srv_m;
    // A ".." first cancels a real element before it, then uses up depth, and beyond that is
    // dropped. With depth 2, "a/../../.." loses a to the first ".." and keeps the other two; with
    // depth 1, "../../x" keeps one and becomes "../x".
    const sanitize_case cases[] = {
        {"/etc/x", nullptr, 5, 0, 0, "/srv/m/etc/x"},
        {"/etc/x", "", 0, 0, 0, "etc/x"},
        {"/etc/x", "/", 0, 0, 0, "/etc/x"},
        {"../../x", nullptr, 1, 0, 0, "../x"},
        {"a/../../b", nullptr, 0, 0, 0, "b"},
        {"./a/./b", nullptr, 0, 0, 0, "a/b"},
        {"/", "", 0, 0, 0, "."},
        {"", nullptr, 0, 0, 0, "."},
        {"..", nullptr, 0, 0, 0, "."},
        {"../x", nullptr, 0, 0, 0, "x"},
        {"../../..", nullptr, 2, 0, 0, "../../"},
        {"a/../../..", nullptr, 2, 0, 0, "../.."},
        {"../a/../..", nullptr, 1, 0, 0, "../"},
        {"x/../..", nullptr, 1, 0, 0, ".."},
        // An absolute name may never climb, whatever the depth.
        {"/../../etc/passwd", nullptr, 3, 0, 0, "/srv/m/etc/passwd"},
        {"/../a/../..", "/", 0, 0, 0, "/"},
        {"a/b/", nullptr, 0, 0, 0, "a/b/"},
        {"//a//b", nullptr, 0, 0, 0, "/srv/m/a/b"},
        {"a//b", nullptr, 0, 0, 0, "a/b"},
        // Dots stay only with relative paths and the keep-dots flag.
        {"a/./b", nullptr, 0, 1, SANITIZE_KEEP_DOTS, "a/./b"},
        {"a/./b", nullptr, 0, 0, SANITIZE_KEEP_DOTS, "a/b"},
        {"a/./b", nullptr, 0, 1, 0, "a/b"},
        {"a/./../b", nullptr, 0, 1, SANITIZE_KEEP_DOTS, "b"},
        {"./../x", nullptr, 1, 1, SANITIZE_KEEP_DOTS, "./../x"},
        {"./../../x", nullptr, 1, 1, SANITIZE_KEEP_DOTS, "./../x"},
    };
    for (const sanitize_case &c : cases) {
        opts.relative_paths = c.relative;
        char *got = sanitize_path(nullptr, c.in, c.rootdir, c.depth, c.flags);
        EXPECT_STREQ(got, c.out) << "input '" << c.in << "' depth " << c.depth;
        free(got);
        // The same into a caller's buffer.
        char buf[PATHBUF_LEN];
        EXPECT_STREQ(sanitize_path(buf, c.in, c.rootdir, c.depth, c.flags), c.out);
    }
}

TEST_F(SanitizePath, InPlaceNeverAddsAPrefix)
{
    // When source and destination are the same buffer, a prefix would overwrite input not yet
    // read, so an absolute name comes out relative: "/../x" gives "x" and not "/srv/m/x".
    module_dir = srv_m;
    opts.relative_paths = 0;
    const struct {
        const char *in;
        int depth;
        const char *out;
    } cases[] = {
        {"/../x", 0, "x"}, {"../../x", 1, "../x"}, {"//a/./b/", 0, "a/b/"}, {"/", 0, "."}, {"a/..", 0, "."},
    };
    for (const auto &c : cases) {
        char buf[PATHBUF_LEN];
        strcpy(buf, c.in);
        EXPECT_EQ(sanitize_path(buf, buf, nullptr, c.depth, 0), buf);
        EXPECT_STREQ(buf, c.out) << "input '" << c.in << "'";
    }
}

TEST_F(SanitizePath, OverlongResultIntoABufferIsRefused)
{
    std::string root(1000, 'r');
    root[0] = '/';
    char buf[PATHBUF_LEN];
    std::string in = "/" + std::string(22, 'x'); // 1000 + 23 = 1023
    // The longest result accepted into a buffer is 1022 characters, one less than PATHBUF_LEN
    // would allow with its terminator.
    EXPECT_EQ(sanitize_path(buf, in.c_str(), root.c_str(), 0, 0), nullptr);
    in.pop_back(); // 1022 fits
    ASSERT_NE(sanitize_path(buf, in.c_str(), root.c_str(), 0, 0), nullptr);
    EXPECT_EQ(strlen(buf), 1000 + 22u);
    std::string rel(1023, 'y');
    EXPECT_EQ(sanitize_path(buf, rel.c_str(), nullptr, 0, 0), nullptr);
    rel.pop_back();
    EXPECT_NE(sanitize_path(buf, rel.c_str(), nullptr, 0, 0), nullptr);
    // A new allocation has no such limit.
    char *big = sanitize_path(nullptr, (rel + rel).c_str(), nullptr, 0, 0);
    EXPECT_EQ(strlen(big), 2 * rel.size());
    free(big);
}

// Whatever a peer sends, the result never names anything above the root:
// at most `depth` leading ".." elements and no ".." anywhere else.
TEST_F(SanitizePath, RandomNamesNeverClimbAboveTheRoot)
{
    // "..." and "..x" begin like ".." but are ordinary names, and "" yields doubled slashes.
    const char *parts[] = {"a", "b", "..", ".", "", "...", "..x"};
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 20000; iter++) {
        std::string in = rng() % 4 == 0 ? "/" : "";
        int n = rng() % 9;
        for (int i = 0; i < n; i++) {
            if (i)
                in += '/';
            in += parts[rng() % 7];
        }
        int depth = rng() % 4;
        opts.relative_paths = rng() % 2;
        char *out = sanitize_path(nullptr, in.c_str(), "", depth, rng() % 2 ? SANITIZE_KEEP_DOTS : 0);
        int leading = 0;
        bool climbed = false, seen_other = false;
        for (char *e = strtok(out, "/"); e; e = strtok(nullptr, "/")) {
            if (strcmp(e, "..") == 0) {
                // A ".." after a real name counts as a climb even when it would only cancel that
                // name, because the result must not contain such pairs. A "." is passed over, so
                // "./../x" still has one leading "..".
                if (seen_other)
                    climbed = true;
                leading++;
            } else if (strcmp(e, ".") != 0) {
                seen_other = true;
            }
        }
        EXPECT_FALSE(climbed) << in;
        EXPECT_LE(leading, *in.c_str() == '/' ? 0 : depth) << in << " depth " << depth;
        free(out);
    }
}

TEST(CountDirElements, Table)
{
    // A "." counts only as the first element: "./a" has 2 and "a//b/./c" has 3. Empty elements
    // count for nothing.
    const struct {
        const char *in;
        int n;
    } cases[] = {
        {"a//b/./c", 3}, {"/a/.", 1}, {"", 0}, {"/", 0}, {"a", 1}, {"./a", 2}, {"a/./", 1}, {"..", 1}, {"a/b/", 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(count_dir_elements(c.in), c.n) << c.in;
}

TEST(PathJoin, ReportsTheLengthNeeded)
{
    // The return value is the length of the complete result, so a return of at least size means it
    // was cut. "abc" and "def" need 3 + 1 + 3 = 7; with size 5 there is room for "abc/" and the
    // terminator.
    const struct {
        const char *p1, *p2;
        size_t size;
        const char *out;
        size_t ret;
    } cases[] = {
        {"a", "b", 10, "a/b", 3},
        {"a/", "b", 10, "a/b", 3},
        {"", "b", 10, "/b", 2},
        {"/", "b", 10, "/b", 2},
        {"abc", "def", 5, "abc/", 7},
        {"abc", "def", 6, "abc/d", 7},
        {"abcd", "x", 5, "abcd", 6},
        {"abcdefgh", "x", 5, "abcd", 10},
    };
    for (const auto &c : cases) {
        char buf[16];
        EXPECT_EQ(pathjoin(buf, c.size, c.p1, c.p2), c.ret) << c.p1 << " + " << c.p2;
        EXPECT_STREQ(buf, c.out);
    }
    char buf[8];
    // The argument list must end with nullptr. The three parts make 8 characters, one too many for
    // 8 bytes with a terminator, so the last letter is lost.
    EXPECT_EQ(stringjoin(buf, sizeof buf, "ab", "cd", "efgh", nullptr), 8u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(stringjoin(buf, sizeof buf, "ab", "", "c", nullptr), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(stringjoin(buf, 1, "ab", nullptr), 2u);
    EXPECT_STREQ(buf, "");
}

using FullFname = PathState;

TEST_F(FullFname, QuotesRelativeToTheModuleRoot)
{
    // dirlen is the length of the module root within cwd: with 8, "/srv/pub/docs" loses "/srv/pub"
    // and the name shows as "/docs/a.txt". An id of -1 stands for no module, so the module name
    // set below is not printed.
    const struct {
        const char *cwd;
        unsigned dirlen;
        int id;
        const char *fn;
        const char *out;
    } cases[] = {
        {"/", 0, -1, "x", "\"/x\""},
        {"/home", 0, -1, "x", "\"/home/x\""},
        {"/home", 0, -1, "/abs/y", "\"/abs/y\""},
        {"/srv/pub/docs", 8, 0, "a.txt", "\"/docs/a.txt\" (in pub)"},
        {"/srv/pub", 8, 0, "a.txt", "\"a.txt\" (in pub)"},
        {"/srv/pub", 8, 0, "/abs", "\"/abs\" (in pub)"},
    };
    curr_module_name = "pub";
    for (const auto &c : cases) {
        set_curr_dir(c.cwd);
        module_dirlen = c.dirlen;
        module_id = c.id;
        EXPECT_STREQ(full_fname(c.fn), c.out) << c.cwd << " " << c.fn;
    }
}

TEST_F(PathState, NormalizePathJoinsAndCleans)
{
    set_curr_dir("/home/u");
    char rel[] = "a/../b/./c/.";
    unsigned len = 0;
    // A relative name is joined to curr_dir and comes back as a new string to free. An absolute
    // name is cleaned in place and the same pointer returned, unless the second argument demands a
    // copy; a caller must therefore know which it got before freeing.
    char *got = normalize_path(rel, false, &len);
    EXPECT_STREQ(got, "/home/u/b/c");
    EXPECT_EQ(len, strlen(got));
    free(got);
    char abs[] = "/x/../y/";
    EXPECT_EQ(normalize_path(abs, false, nullptr), abs);
    EXPECT_STREQ(abs, "/y");
    char abs2[] = "/p//q";
    got = normalize_path(abs2, true, nullptr);
    EXPECT_NE(got, abs2);
    EXPECT_STREQ(got, "/p/q");
    EXPECT_STREQ(abs2, "/p//q");
    free(got);
    // curr_dir, a slash and this name add up to exactly PATHBUF_LEN, which leaves no byte for the
    // terminator.
    std::string lng(PATHBUF_LEN - curr_dir_len - 1, 'z');
    EXPECT_EQ(normalize_path(lng.data(), false, nullptr), nullptr);
}

TEST(UnsafeSymlink, Table)
{
    // The check works on the text of both names: the depth of the link's directory says how often
    // the target may go up. At "a/b/l" the depth is 2, so "../../x" passes and a third ".." does
    // not. The ".." in "a/../l" brings the depth back to 0, and an empty target counts as unsafe.
    const struct {
        const char *target, *link;
        int unsafe;
    } cases[] = {
        {"", "l", 1},
        {"/etc/passwd", "l", 1},
        {".", "l", 0},
        {"..", "l", 1},
        {"x", "l", 0},
        {"../../x", "a/b/l", 0},
        {"../../../x", "a/b/l", 1},
        {"x/../../y", "l", 1},
        {"x/../y", "l", 0},
        {"../x", "a/./l", 0},
        {"../x", "a/../l", 1},
        {"a//..//..//x", "l", 1},
        {"..", "a/l", 0},
        {"sub/..", "l", 0},
        {"./../x", "a/l", 0},
        {"../x", "a//l", 0},
        {"../../x", "a//l", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(unsafe_symlink(c.target, c.link), c.unsafe) << c.target << " at " << c.link;
    EXPECT_EQ(unsafe_symlink(nullptr, "l"), 1);
}

TEST(FindFilenameSuffix, Table)
{
    // Endings such as .orig, .bak, .~1~ and plain numbers are skipped to reach the one before:
    // "foo.c.1" gives .c. With nothing before it, a number is still used, as in "foo.1". Leading
    // dots do not start a suffix.
    const struct {
        const char *name, *suffix;
    } cases[] = {
        {"foo.tar.gz", ".gz"}, {"foo.c.orig", ".c"}, {"foo.c.1", ".c"}, {"foo.1", ".1"},
        {".profile", ""},      {"foo", ""},          {"foo.c.bak", ".c"}, {"foo.c.~1~", ".c"},
        {"foo.old~", ""},      {"foo.", "."},        {"a.b.12.34", ".b"}, {"..x.y", ".y"},
        {"x~", ""},
    };
    for (const auto &c : cases) {
        int len = -1;
        // The result points into name and is not terminated at len: for "foo.c.orig" it points at
        // ".c.orig" with len 2, so both are needed.
        const char *s = find_filename_suffix(c.name, strlen(c.name), &len);
        EXPECT_STREQ(std::string(s, len).c_str(), c.suffix) << c.name;
        EXPECT_TRUE(strncmp(s, c.suffix, strlen(c.suffix)) == 0) << c.name;
    }
}

TEST(SmallPathHelpers, StrlowerAndTimestring)
{
    char s[] = "MiXeD-Case_ÄB9";
    EXPECT_STREQ(strlower(s), "mixed-case_Äb9");
    // timestring shows local time, so the zone is fixed and tzset makes the C library take it up.
    // 365 days lead to 1971/01/01, and 3661 seconds are 1 hour, 1 minute and 1 second.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_STREQ(timestring(86400 * 365 + 3661), "1971/01/01 01:01:01");
}

// A scratch directory under /tmp, removed afterwards, with the working
// directory restored.
class TempTree : public PathState {
protected:
    void SetUp() override
    {
        PathState::SetUp();
        char tmpl[] = "/tmp/tovel_util_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_NE(getcwd(orig_cwd, sizeof orig_cwd), nullptr);
    }
    void TearDown() override
    {
        // The process leaves the scratch tree before it is deleted, and change_dir then brings
        // curr_dir into line. The base class restores its copy last, so nothing done here
        // overwrites it.
        ASSERT_EQ(chdir(orig_cwd), 0);
        change_dir(orig_cwd, CHDIR_REAL);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        PathState::TearDown();
    }
    std::string path(const std::string &rel) const { return root + "/" + rel; }
    bool is_dir(const std::string &rel) const
    {
        struct stat st;
        return stat(path(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    std::string root;
    char orig_cwd[PATH_MAX];
};

using ChangeDir = TempTree;

TEST_F(ChangeDir, RealAndPathOnlyChanges)
{
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    char cwd[PATH_MAX];

    ASSERT_EQ(change_dir(root.c_str(), CHDIR_REAL), 1);
    EXPECT_STREQ(curr_dir, root.c_str());
    EXPECT_EQ(curr_dir_len, root.size());

    // Path-only records the directory without entering it ...
    ASSERT_EQ(change_dir("sub/", CHDIR_PATH_ONLY), 1);
    EXPECT_STREQ(curr_dir, path("sub").c_str());
    EXPECT_STREQ(getcwd(cwd, sizeof cwd), root.c_str());
    // ... and a real "." afterwards enters it.
    ASSERT_EQ(change_dir(".", CHDIR_REAL), 1);
    EXPECT_STREQ(getcwd(cwd, sizeof cwd), path("sub").c_str());
    EXPECT_STREQ(curr_dir, path("sub").c_str());
    // After a real change "." does nothing.
    ASSERT_EQ(chdir(root.c_str()), 0);
    ASSERT_EQ(change_dir(".", CHDIR_REAL), 1);
    EXPECT_STREQ(getcwd(cwd, sizeof cwd), root.c_str());
    ASSERT_EQ(chdir(path("sub").c_str()), 0);

    ASSERT_EQ(change_dir("../sub/./..", CHDIR_REAL), 1);
    EXPECT_STREQ(curr_dir, root.c_str());

    errno = 0;
    EXPECT_EQ(change_dir("missing", CHDIR_REAL), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(curr_dir, root.c_str());
    EXPECT_EQ(curr_dir_len, root.size());
}

TEST_F(ChangeDir, OverlongPathsFailWithoutTouchingCurrDir)
{
    ASSERT_EQ(change_dir(root.c_str(), CHDIR_REAL), 1);
    // root, a slash and rel make PATHBUF_LEN characters, one too many once the terminator is
    // counted.
    std::string rel(PATHBUF_LEN - root.size() - 1, 'd');
    errno = 0;
    EXPECT_EQ(change_dir(rel.c_str(), CHDIR_PATH_ONLY), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(curr_dir, root.c_str());
    rel.pop_back(); // exactly 1023 characters: accepted when only recorded
    EXPECT_EQ(change_dir(rel.c_str(), CHDIR_PATH_ONLY), 1);
    EXPECT_EQ(curr_dir_len, (unsigned)PATHBUF_LEN - 1);

    std::string abs = "/" + std::string(PATHBUF_LEN - 1, 'a');
    errno = 0;
    EXPECT_EQ(change_dir(abs.c_str(), CHDIR_PATH_ONLY), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(curr_dir_len, (unsigned)PATHBUF_LEN - 1);
}

TEST_F(ChangeDir, TracksDepthBelowTheModuleRoot)
{
    ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("a/b").c_str(), 0755), 0);
    ASSERT_EQ(change_dir(root.c_str(), CHDIR_REAL), 1);
    opts.sanitize_paths = 1;
    // Depth is counted past this prefix: "a/./b" below root gives 2, and ".." takes it to 1.
    module_dirlen = root.size();
    ASSERT_EQ(change_dir("a/./b", CHDIR_REAL), 1);
    EXPECT_EQ(curr_dir_depth, 2);
    ASSERT_EQ(change_dir("..", CHDIR_REAL), 1);
    EXPECT_EQ(curr_dir_depth, 1);
    ASSERT_EQ(change_dir("/", CHDIR_PATH_ONLY), 1);
    EXPECT_EQ(module_dirlen, 1u);
    EXPECT_EQ(curr_dir_depth, 0);
}

using MakePath = TempTree;

TEST_F(MakePath, CreatesOnlyTheMissingDirectories)
{
    ASSERT_EQ(chdir(root.c_str()), 0);
    // Rows depend on the ones before. The first makes three directories, the second finds them all
    // and returns 0, and the third adds only d, as MKPATH_DROP_NAME leaves out the last element.
    const struct {
        const char *name;
        int flags;
        int ret;
        const char *made; // a directory that must exist afterwards
    } cases[] = {
        {"a/b/c", 0, 3, "a/b/c"},
        {"a/b/c", 0, 0, "a/b/c"},
        {"a/b/c/d/file", MKPATH_DROP_NAME, 1, "a/b/c/d"},
        {"x//y/", 0, 2, "x/y"},
        {"./p/q", 0, 2, "p/q"},
        {"plainname", MKPATH_DROP_NAME, 0, "."},
        {"//s/t", MKPATH_SKIP_SLASH, 2, "s/t"},
    };
    for (const auto &c : cases) {
        char buf[PATHBUF_LEN];
        strcpy(buf, c.name);
        EXPECT_EQ(make_path(buf, c.flags), c.ret) << c.name;
        EXPECT_STREQ(buf, c.name) << "the name is restored";
        EXPECT_TRUE(is_dir(c.made)) << c.made;
    }
    EXPECT_FALSE(is_dir("a/b/c/d/file"));
    EXPECT_FALSE(is_dir("plainname"));

    // A plain file in the way, and a failure after one directory was made.
    ASSERT_EQ(close(creat(path("f").c_str(), 0644)), 0);
    char in_file[] = "f/sub";
    EXPECT_EQ(make_path(in_file, 0), -1);
    std::string too_long = "k/" + std::string(300, 'n') + "/l";
    // A failure returns -1 less the number of directories made: k exists by the time the
    // 300-character name is refused, hence -2, and k is not removed again.
    EXPECT_EQ(make_path(too_long.data(), 0), -2);
    EXPECT_TRUE(is_dir("k"));
}

using PartialDir = TempTree;

TEST_F(PartialDir, CreatesReplacesAndRemovesTheDirectory)
{
    std::string target = path(".partial/file");
    // handle_partial_dir acts on this global buffer alone, so the name must be put here; a path in
    // another buffer would create nothing.
    strcpy(partial_fname, target.c_str());
    // A plain file where the directory should be is replaced.
    ASSERT_EQ(close(creat(path(".partial").c_str(), 0644)), 0);
    EXPECT_EQ(handle_partial_dir(partial_fname, PDIR_CREATE), 1);
    EXPECT_TRUE(is_dir(".partial"));
    EXPECT_STREQ(partial_fname, target.c_str());
    struct stat st;
    ASSERT_EQ(stat(path(".partial").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(handle_partial_dir(partial_fname, PDIR_CREATE), 1);

    // Removal only empties it away; a non-empty directory stays.
    ASSERT_EQ(close(creat(target.c_str(), 0644)), 0);
    char dir[] = ".tovel-partial";
    opts.partial_dir = dir;
    // Returns 1 even though the file inside keeps the directory in place.
    EXPECT_EQ(handle_partial_dir(partial_fname, PDIR_DELETE), 1);
    EXPECT_TRUE(is_dir(".partial"));
    ASSERT_EQ(unlink(target.c_str()), 0);
    EXPECT_EQ(handle_partial_dir(partial_fname, PDIR_DELETE), 1);
    EXPECT_FALSE(is_dir(".partial"));

    // Names that are not the partial buffer are left alone, and an absolute
    // (shared) partial directory is never removed.
    char other[PATHBUF_LEN];
    strcpy(other, path("elsewhere/file").c_str());
    EXPECT_EQ(handle_partial_dir(other, PDIR_CREATE), 1);
    EXPECT_FALSE(is_dir("elsewhere"));
    std::string shared = path("shared");
    opts.partial_dir = shared.data();
    strcpy(partial_fname, (shared + "/file").c_str());
    EXPECT_EQ(handle_partial_dir(partial_fname, PDIR_CREATE), 1);
    EXPECT_EQ(handle_partial_dir(partial_fname, PDIR_DELETE), 1);
    EXPECT_TRUE(is_dir("shared"));
}

TEST_F(PathState, PartialDirNames)
{
    char rel[] = ".~tmp~";
    opts.partial_dir = rel;
    EXPECT_STREQ(partial_dir_fname("dir/sub/file"), "dir/sub/.~tmp~/file");
    EXPECT_STREQ(partial_dir_fname("file"), ".~tmp~/file");
    char abs[] = "/var/partial/";
    opts.partial_dir = abs;
    EXPECT_STREQ(partial_dir_fname("dir/file"), "/var/partial/file");
    // "d/", ".~tmp~/" and 1016 letters make 2 + 7 + 1016 = 1025 characters, too long. The last
    // case has 1014 - 2 = 1012 letters, 1021 in all, and fits.
    std::string lng(PATHBUF_LEN - 8, 'n');
    opts.partial_dir = rel;
    EXPECT_EQ(partial_dir_fname(("d/" + lng).c_str()), nullptr);
    std::string fits(PATHBUF_LEN - 10, 'n');
    EXPECT_NE(partial_dir_fname(("d/" + fits.substr(0, fits.size() - 2)).c_str()), nullptr);
}

using GlobExpand = TempTree;

// Runs one expansion and returns the names it added, in order; the
// directory order of the file system is not sorted, so callers sort.
std::vector<std::string> expand(const char *arg, int *ret = nullptr)
{
    char **argv = nullptr;
    int argc = 0, maxargs = 0;
    // glob_expand appends to argv and may enlarge it; array and strings belong to the caller, and
    // here they are copied and then freed. argc does not count the closing null.
    int r = glob_expand(arg, &argv, &argc, &maxargs);
    if (ret)
        *ret = r;
    std::vector<std::string> out;
    for (int i = 0; i < argc; i++) {
        out.push_back(argv[i]);
        free(argv[i]);
    }
    EXPECT_GE(maxargs, 100);
    EXPECT_EQ(argv[argc], nullptr);
    free(argv);
    glob_expand(nullptr, nullptr, nullptr, nullptr);
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(GlobExpand, MatchesEntriesElementByElement)
{
    ASSERT_EQ(chdir(root.c_str()), 0);
    for (const char *d : {"sub", "sub/deeper", "other"})
        ASSERT_EQ(mkdir(d, 0755), 0);
    for (const char *f : {"a.txt", "b.txt", "c.log", "sub/x.txt", "sub/deeper/y.txt", "other/z.txt", "plain"})
        ASSERT_EQ(close(creat(f, 0644)), 0);
    using V = std::vector<std::string>;
    int ret;
    EXPECT_EQ(expand("*.txt", &ret), (V{"a.txt", "b.txt"}));
    EXPECT_EQ(ret, 1);
    // Each pattern element is matched within one directory level, so "*" does not cross a slash:
    // sub/deeper/y.txt is not in this result.
    EXPECT_EQ(expand("*/*.txt"), (V{"other/z.txt", "sub/x.txt"}));
    EXPECT_EQ(expand("s?b/de*/*"), (V{"sub/deeper/y.txt"}));
    EXPECT_EQ(expand("./sub/x.txt"), (V{"./sub/x.txt"}));
    EXPECT_EQ(expand("./*.log"), (V{"./c.log"}));
    EXPECT_EQ(expand("sub//./x.txt"), (V{"sub/./x.txt"}));
    // Nothing matches: the cleaned argument itself goes in.
    EXPECT_EQ(expand("*.none", &ret), (V{"*.none"}));
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(expand("plain/*.txt", &ret), (V{"plain/*.txt"}));
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(expand("missing", &ret), (V{"missing"}));
    EXPECT_EQ(ret, 1) << "a name without wildcards is passed on as found";
}

TEST_F(GlobExpand, SanitizedArgumentsStayInsideTheModule)
{
    ASSERT_EQ(chdir(root.c_str()), 0);
    ASSERT_EQ(close(creat("a.txt", 0644)), 0);
    opts.sanitize_paths = 1;
    using V = std::vector<std::string>;
    // The leading ".." elements are dropped before matching, so the pattern becomes "*.txt" in the
    // current directory. "etc" needs no match, having no wildcard.
    EXPECT_EQ(expand("../../*.txt"), (V{"a.txt"}));
    EXPECT_EQ(expand("/a.txt"), (V{"a.txt"}));
    EXPECT_EQ(expand("sub/../../../etc"), (V{"etc"}));
}

TEST_F(GlobExpand, ModuleArgumentsSplitAtTheModuleName)
{
    ASSERT_EQ(chdir(root.c_str()), 0);
    ASSERT_EQ(mkdir("d", 0755), 0);
    for (const char *f : {"a.txt", "d/b.txt"})
        ASSERT_EQ(close(creat(f, 0644)), 0);
    opts.sanitize_paths = 1;
    opts.protect_args = 0;
    char **argv = nullptr;
    int argc = 0, maxargs = 0;
    char arg[] = "mod/a.txt mod/d/*.txt";
    char mod[] = "mod";
    // The string splits where a blank is followed by the module name and a slash, and the "mod/"
    // is taken off each part. Further calls append to the same argv, and an empty string adds
    // nothing.
    glob_expand_module(mod, arg, &argv, &argc, &maxargs);
    char empty[] = "";
    glob_expand_module(mod, empty, &argv, &argc, &maxargs);
    ASSERT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "a.txt");
    EXPECT_STREQ(argv[1], "d/b.txt");
    // With protected arguments the blank is part of the name.
    opts.protect_args = 1;
    char arg2[] = "mod/a.txt mod/x";
    glob_expand_module(mod, arg2, &argv, &argc, &maxargs);
    ASSERT_EQ(argc, 3);
    EXPECT_STREQ(argv[2], "a.txt mod/x");
    for (int i = 0; i < argc; i++)
        free(argv[i]);
    free(argv);
    glob_expand(nullptr, nullptr, nullptr, nullptr);
}

} // namespace
