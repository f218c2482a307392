// Leaving files out: exclude and include patterns, per-directory rule files,
// the CVS ignore list and rule files, locally and over the stand-in remote
// shell in both directions (pushing, the client walks the tree; pulling, the
// server walks it with the rules the client sent).
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"

using namespace e2e;

namespace {

// One run of the program and its expected result. The name becomes part of a gtest test name, so
// it may hold only letters, digits and underscores, and must be unique in the table.
struct filter_case {
    const char *name;
    std::vector<std::string> opts; // "@RULES" stands for the path of a rule file
    // Paths relative to the source root. Matching is by exact name, so leaving out a directory
    // means listing its contents as well, as with sub/deep and its three files.
    std::set<std::string> left_out;
};

// Every entry below the root, directories included.
const std::vector<std::string> source_entries = {
    "keep.c",   "a.o",     "notes.txt", "core",           "x.bak",          ".rules",   "sub",
    "sub/b.o",  "sub/c.txt", "sub/.rules", "sub/deep",    "sub/deep/d.txt", "sub/deep/e.c",
    "sub/deep/notes.txt", "cache",  "cache/f",
};

// Directories are made in a first pass so that each file's parent exists when the second pass
// writes it. A new directory has to be named in both conditions, or the second pass would write it
// as a file.
void build_source(const std::string &root)
{
    make_dirs(root);
    for (const std::string &e : source_entries) {
        if (e == "sub" || e == "sub/deep" || e == "cache")
            make_dirs(root + "/" + e);
    }
    for (const std::string &e : source_entries) {
        // The leading slash ties the rule to the directory holding the rule file, so
        // sub/deep/notes.txt still arrives. The *.c rule in sub/.rules is inherited by sub/deep
        // and drops e.c there, while keep.c above it is unaffected.
        if (e == ".rules")
            write_file(root + "/" + e, "- /notes.txt\n");
        else if (e == "sub/.rules")
            write_file(root + "/" + e, "# C sources below sub stay behind\n- *.c\n");
        else if (e != "sub" && e != "sub/deep" && e != "cache")
            write_file(root + "/" + e, e + "\n");
    }
}

// The snapshot's "." entry is dropped because source_entries does not list the root.
std::set<std::string> arrived(const std::string &root)
{
    std::set<std::string> names;
    for (const auto &[name, info] : snapshot(root)) {
        if (name != ".")
            names.insert(name);
    }
    return names;
}

std::set<std::string> all_but(const std::set<std::string> &left_out)
{
    std::set<std::string> want;
    for (const std::string &e : source_entries) {
        if (!left_out.count(e))
            want.insert(e);
    }
    return want;
}

const filter_case cases[] = {
    {"exclude", {"--exclude=*.o"}, {"a.o", "sub/b.o"}},
    {"include_then_exclude",
     {"--include=*/", "--include=*.c", "--exclude=*"},
     {"a.o", "notes.txt", "core", "x.bak", ".rules", "sub/b.o", "sub/c.txt", "sub/.rules", "sub/deep/d.txt",
      "sub/deep/notes.txt", "cache/f"}},
    {"dir_merge", {"-f", "dir-merge .rules"}, {"notes.txt", "sub/deep/e.c"}},
    {"dir_merge_excluding_itself", {"-f", ":e .rules"}, {"notes.txt", "sub/deep/e.c", ".rules", "sub/.rules"}},
    {"cvs_exclude", {"-C"}, {"a.o", "sub/b.o", "core", "x.bak"}},
    {"exclude_from", {"--exclude-from=@RULES"}, {"a.o", "sub/b.o", "sub/deep", "sub/deep/d.txt", "sub/deep/e.c",
                                                  "sub/deep/notes.txt"}},
};

class FilterOverTransport : public ::testing::TestWithParam<std::tuple<filter_case, transport>> {};

} // namespace

// Six cases times three transports give 18 tests.
INSTANTIATE_TEST_SUITE_P(All, FilterOverTransport,
                         ::testing::Combine(::testing::ValuesIn(cases),
                                            ::testing::Values(transport::local, transport::push, transport::pull)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_"
                                    + transport_name(std::get<1>(info.param));
                         });

TEST_P(FilterOverTransport, OnlyTheSelectedFilesArrive)
{
    const filter_case &c = std::get<0>(GetParam());
    const transport t = std::get<1>(GetParam());
    temp_dir tmp;
    build_source(tmp / "src");
    // Comments and blank lines in a rule file are skipped.
    write_file(tmp / "rules", "# objects\n*.o\n\nsub/deep/\n");
    make_dirs(tmp / "home");

    std::vector<std::string> opts = {"-a"};
    for (const std::string &o : c.opts) {
        // Works on a copy because the parameter is const. In "--exclude-from=@RULES" the marker is
        // found at offset 15 and its 6 characters give way to the path.
        std::string v = o;
        size_t at = v.find("@RULES");
        if (at != std::string::npos)
            v.replace(at, 6, tmp / "rules");
        opts.push_back(v);
    }
    e2e::run_opts ro;
    ro.timeout_sec = 60;
    // The CVS list also reads ~/.cvsignore and CVSIGNORE: keep both empty.
    ro.env = {{"HOME", tmp / "home"}};
    ro.unset_env = {"CVSIGNORE"};
    // The trailing slash on src/ sends the directory's contents, so names in dst line up with
    // source_entries without a src/ prefix.
    run_result r = e2e::run_tovel(sync_args(t, opts, tmp / "src/", tmp / "dst"), ro);
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(arrived(tmp / "dst"), all_but(c.left_out));
}

TEST(FilterRules, BadRuleStopsTheRunBeforeAnythingIsCopied)
{
    temp_dir tmp;
    make_dirs(tmp / "src");
    write_file(tmp / "src/f", "data");
    // Modifier positions count from zero: in "-z bad" the dash is 0 and z is 1.
    struct row {
        std::vector<std::string> opts;
        int code;
        const char *message;
    } rows[] = {
        {{"-f", "x bad"}, 1, "Unknown filter rule: `x bad'"},
        {{"-f", "-z bad"}, 1, "invalid modifier 'z' at position 1 in filter rule: -z bad"},
        {{"--exclude-from", tmp / "missing"}, 11, "failed to open exclude file"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        std::vector<std::string> args = {"-a"};
        args.insert(args.end(), r.opts.begin(), r.opts.end());
        args.push_back(tmp / "src/");
        args.push_back(tmp / "dst");
        run_result res = run_tovel(args, 30);
        EXPECT_EQ(res.exit_code, r.code) << e2e::describe(res);
        EXPECT_NE(res.err.find(r.message), std::string::npos) << e2e::describe(res);
        // The rows share one dst, which works because no row may create f.
        EXPECT_FALSE(exists(tmp / "dst/f"));
    }
}

// With -R, only the path after "/./" is recreated, making sub an implied parent. Its .rules must
// still be read for e.c to be dropped from sub/deep.
TEST(FilterRules, ImpliedParentsOfARelativePathReadTheirRuleFiles)
{
    temp_dir tmp;
    build_source(tmp / "src");
    run_result r = run_tovel({"-aR", "-f", "dir-merge .rules", tmp / "src/./sub/deep", tmp / "dst"}, 60);
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    // sub arrives as a bare directory: its own files were not requested.
    EXPECT_EQ(arrived(tmp / "dst"),
              (std::set<std::string>{"sub", "sub/deep", "sub/deep/d.txt", "sub/deep/notes.txt"}));
}
