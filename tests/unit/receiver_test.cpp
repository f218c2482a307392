// Temporary names of the receiver, and its end-of-list handling when a
// batch is replayed.
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common.h"
#include "delta/receiver.h"
#include "flist/flist.h"
#include "io/compat.h"
#include "options/options.h"
#include "tests/unit/child_capture.h"
#include "support/settings_guard.h"

namespace {

struct tmpname_case {
    const char *name;
    std::string fname;
    const char *tmp_dir;
    std::string want;  // empty: no name can be made
};

const std::string long_base(255, 'n');
// 245 ASCII bytes then a two-byte character straddling the cut at 246.
const std::string utf8_base = std::string(245, 'u') + "\xc3\xa9" + "tail";

const tmpname_case tmpname_cases[] = {
    {"plain", "dir/file.txt", nullptr, "dir/.file.txt.XXXXXX"},
    {"leading_dot_not_doubled", "dir/.profile", nullptr, "dir/.profile.XXXXXX"},
    {"trailing_dot_dropped", "name.", nullptr, ".name.XXXXXX"},
    {"no_directory", "f", nullptr, ".f.XXXXXX"},
    {"temp_dir", "a/b/c", "/var/tmp/x", "/var/tmp/x/.c.XXXXXX"},
    {"base_cut_to_246", "d/" + long_base, nullptr, "d/." + std::string(246, 'n') + ".XXXXXX"},
    {"no_partial_character", utf8_base, nullptr, "." + std::string(245, 'u') + ".XXXXXX"},
    {"directory_too_long", std::string(1020, 'd') + "/f", nullptr, ""},
};

class TempName : public ::testing::TestWithParam<tmpname_case> {};

TEST_P(TempName, IsBuiltBesideTheDestination)
{
    const tmpname_case &c = GetParam();
    char buf[PATHBUF_LEN];
    settings_guard settings;
    run_state_guard run_state; // a name too long is reported as an error
    opts.tmpdir = (char *)c.tmp_dir;
    int ok = get_tmpname(buf, c.fname.c_str(), false);
    if (c.want.empty()) {
        EXPECT_EQ(ok, 0);
        return;
    }
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(std::string(buf), c.want);
    EXPECT_LT(strlen(buf), (size_t)PATHBUF_LEN);
}

INSTANTIATE_TEST_SUITE_P(All, TempName, ::testing::ValuesIn(tmpname_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TempName, UniqueFormNamesNoExistingFile)
{
    char a[PATHBUF_LEN], b[PATHBUF_LEN];
    ASSERT_EQ(get_tmpname(a, "/nonexistent-dir/file", true), 1);
    ASSERT_EQ(get_tmpname(b, "/nonexistent-dir/file", true), 1);
    EXPECT_EQ(std::string(a).rfind("/nonexistent-dir/.file.", 0), 0u) << a;
    EXPECT_EQ(std::string(a), std::string(b));  // nothing was created in between
}

// A replayed batch whose recording holds no data for the one file the
// generator asks for: the receiver reads the three end indexes of a run and
// names the file the batch cannot serve. Under incremental recursion the
// first end index also retires the only list, leaving no current list.
struct unserved_case {
    const char *name;
    int inc_recurse;
};

const unserved_case unserved_cases[] = {
    {"one_list", 0},
    {"incremental_lists", 1},
};

class BatchReplay : public ::testing::TestWithParam<unserved_case> {};

TEST_P(BatchReplay, UnservedRequestIsNamedBeforeItsListGoes)
{
    const unserved_case &c = GetParam();
    child_result r = run_in_child([&](int) {
        char dir[] = "/tmp/receiver_test.XXXXXX";
        int peer[2], gen[2], out[2];
        if (!mkdtemp(dir) || chdir(dir) < 0 || pipe(peer) < 0 || pipe(gen) < 0 || pipe(out) < 0)
            return 99;
        int fd = open("a", O_WRONLY | O_CREAT, 0644);
        if (fd < 0)
            return 99;
        close(fd);

        reset_options_for_test();
        session.protocol_version = 31;
        session.inc_recurse = c.inc_recurse;
        opts.read_batch = 1;
        file_list *flist = flist_new(0, "test");
        file_struct *file = make_file("a", flist, nullptr, 0, FILTER_NONE);
        if (!file)
            return 98;
        flist_expand(flist, 1);
        flist->files[flist->used++] = file;
        flist->sorted = flist->files;

        // The generator asked for the entry, then ended; the recording has
        // only the end indexes of phase 0, the redo phase and the last phase.
        int32 wanted[2] = {flist->ndx_start, -1};
        if (write(gen[1], wanted, sizeof wanted) != (ssize_t)sizeof wanted
            || write(peer[1], "\0\0\0", 3) != 3)
            return 99;
        close(gen[1]);
        close(peer[1]);
        session.batch_gen_fd = gen[0];

        recv_files(peer[0], out[1], nullptr);
        close(out[1]);
        char got[16];
        printf("ends=%d\n", (int)read(out[0], got, sizeof got) / 4);
        unlink("a");
        rmdir(dir);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ends=2\n");
    EXPECT_NE(r.err.find("(No batched update for \"a\")"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(All, BatchReplay, ::testing::ValuesIn(unserved_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
