// File-name character-set conversion: names and symlink targets written in
// one character set arrive in the other, locally and over a remote shell in
// both directions, and a name that does not convert is reported and skipped.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e.h"

using namespace e2e;

namespace {

const std::string cafe_l1 = "caf\xe9", cafe_u8 = "caf\xc3\xa9";
const std::string deja_l1 = "d\xe9j\xe0", deja_u8 = "d\xc3\xa9j\xc3\xa0";

std::vector<entry> tree_in(const std::string &cafe, const std::string &deja)
{
    return {
        {cafe, "coffee\n"},
        {deja + "/" + cafe, "nested\n"},
        {"plain", "ascii\n"},
        {"lnk", cafe, ENT_SYMLINK},
    };
}

run_opts in(const temp_dir &tmp)
{
    run_opts o;
    o.cwd = tmp.path();
    o.timeout_sec = 30;
    return o;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &tail)
{
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

} // namespace

// Each row copies a Latin-1 tree to a UTF-8 one and then back again. The
// client names its own set first, so the halves swap when the client is the
// receiving side.
TEST(Iconv, NamesAndLinkTargetsArriveInTheOtherSetAndBack)
{
    const std::vector<std::string> rsh{"-e", test_rsh(), "--tovel-path", tovel_bin()};
    struct row {
        const char *name;
        std::vector<std::string> there, back;
    };
    const std::vector<row> rows = {
        {"local", {"--iconv=ISO-8859-1,UTF-8", "src/", "dst/"}, {"--iconv=UTF-8,ISO-8859-1", "dst/", "back/"}},
        {"remote_push", with(rsh, {"--iconv=ISO-8859-1,UTF-8", "src/", "h:dst/"}),
         with(rsh, {"--iconv=UTF-8,ISO-8859-1", "dst/", "h:back/"})},
        {"remote_pull", with(rsh, {"--iconv=UTF-8,ISO-8859-1", "h:src/", "dst/"}),
         with(rsh, {"--iconv=ISO-8859-1,UTF-8", "h:dst/", "back/"})},
        {"protected_args", with(rsh, {"-s", "--iconv=ISO-8859-1,UTF-8", "src/", "h:dst/"}),
         with(rsh, {"-s", "--iconv=ISO-8859-1,UTF-8", "h:dst/", "back/"})},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir tmp;
        make_tree(tmp / "src", tree_in(cafe_l1, deja_l1));
        make_tree(tmp / "want", tree_in(cafe_u8, deja_u8));

        run_result res = run_tovel(with({"-rl"}, r.there), in(tmp));
        ASSERT_EQ(res.exit_code, 0) << describe(res);
        EXPECT_EQ(tree_diff(tmp / "want", tmp / "dst"), "");

        res = run_tovel(with({"-rl"}, r.back), in(tmp));
        ASSERT_EQ(res.exit_code, 0) << describe(res);
        EXPECT_EQ(tree_diff(tmp / "src", tmp / "back"), "");
    }
}

// Protected arguments travel in the transfer set, so a remote path named in
// the client's Latin-1 reaches the server in its UTF-8, both ways.
TEST(Iconv, ProtectedArgumentPathsAreConverted)
{
    temp_dir tmp;
    make_tree(tmp / "src", {{"f", "data\n"}});
    const std::vector<std::string> opts{"-r", "-s", "-e", test_rsh(), "--tovel-path", tovel_bin(),
                                        "--iconv=ISO-8859-1,UTF-8"};
    run_result res = run_tovel(with(opts, {"src/", "h:" + deja_l1 + "/"}), in(tmp));
    ASSERT_EQ(res.exit_code, 0) << describe(res);
    EXPECT_EQ(read_file(tmp / (deja_u8 + "/f")), "data\n");

    res = run_tovel(with(opts, {"h:" + deja_l1 + "/", "back/"}), in(tmp));
    ASSERT_EQ(res.exit_code, 0) << describe(res);
    EXPECT_EQ(read_file(tmp / "back/f"), "data\n");
}

// A name that is not valid in the sending side's set is refused by the
// sender; one that the receiving side's set cannot hold is refused by the
// receiver. Either way the rest of the tree is copied and the run ends with
// a partial-transfer code.
TEST(Iconv, UnconvertibleNamesAreReportedAndSkipped)
{
    const std::vector<std::string> rsh{"-e", test_rsh(), "--tovel-path", tovel_bin()};
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::vector<entry> tree;
        std::string skipped, message;
    };
    const std::vector<row> rows = {
        {"sender_invalid_utf8", {"--iconv=UTF-8,ISO-8859-1", "src/", "dst/"},
         {{"ok", "x"}, {"bad\xff", "y"}}, "bad\xff", "[sender] cannot convert filename: bad"},
        {"receiver_no_latin1_form", with(rsh, {"--iconv=UTF-8,ISO-8859-1", "src/", "h:dst/"}),
         {{"ok", "x"}, {"euro\xe2\x82\xac", "y"}}, "euro\xe2\x82\xac", "cannot convert filename: euro"},
        {"receiver_link_target", {"--iconv=UTF-8,ISO-8859-1", "src/", "dst/"},
         {{"ok", "x"}, {"lnk", "\xe2\x82\xac", ENT_SYMLINK}}, "lnk", "cannot convert symlink data for: "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir tmp;
        make_tree(tmp / "src", r.tree);
        run_result res = run_tovel(with({"-rl"}, r.args), in(tmp));
        EXPECT_EQ(res.exit_code, 23) << describe(res);
        EXPECT_NE(res.err.find(r.message), std::string::npos) << describe(res);
        EXPECT_EQ(read_file(tmp / "dst/ok"), "x");
        struct stat st;
        EXPECT_NE(lstat((tmp / ("dst/" + r.skipped)).c_str(), &st), 0);
        // Neither the converted nor the raw name shows up under another form.
        EXPECT_FALSE(exists(tmp / "dst/euro\xa4"));
    }
}

// Texts that name files cross in the transfer set too: a remote receiver's
// deletion of a Latin-1 name is shown in the client's UTF-8, and names that
// a remote --files-from list holds in Latin-1 find the client's UTF-8 files.
TEST(Iconv, DeletionLinesAndRemoteFilesFromNamesAreConverted)
{
    const std::vector<std::string> rsh{"-e", test_rsh(), "--tovel-path", tovel_bin(), "--iconv=UTF-8,ISO-8859-1"};
    temp_dir tmp;
    make_tree(tmp / "src", {{cafe_u8, "new\n"}, {"other", "not listed\n"}});
    make_tree(tmp / "dst", {{"old" + cafe_l1, "stale\n"}});
    run_opts o = in(tmp);
    o.env = {{"LC_ALL", "C.UTF-8"}};

    run_result res = run_tovel(with(rsh, {"-rv", "--delete", "src/", "h:dst/"}), o);
    ASSERT_EQ(res.exit_code, 0) << describe(res);
    EXPECT_NE(res.out.find("deleting old" + cafe_u8 + "\n"), std::string::npos) << describe(res);
    EXPECT_FALSE(exists(tmp / ("dst/old" + cafe_l1)));
    EXPECT_EQ(read_file(tmp / ("dst/" + cafe_l1)), "new\n");

    write_file(tmp / "list", cafe_l1 + "\n");
    res = run_tovel(with(rsh, {"-r", "-s", "--files-from=h:list", "src/", "h:picked/"}), o);
    ASSERT_EQ(res.exit_code, 0) << describe(res);
    EXPECT_EQ(read_file(tmp / ("picked/" + cafe_l1)), "new\n");
    EXPECT_FALSE(exists(tmp / "picked/other"));
}

// A daemon module's charset is the set its files are named in; a client
// that asks for conversion gets it, one that does not gets plain bytes, and
// a module without a charset refuses --iconv.
TEST(Iconv, DaemonModuleCharsetNamesItsFiles)
{
    temp_dir tmp;
    make_tree(tmp.path(), {{"src/" + cafe_u8, "new\n"}, {"l1", "", ENT_DIR, 0755}, {"raw", "", ENT_DIR, 0755}});
    std::string ids = geteuid() == 0 ? "uid = 0\ngid = 0\n" : "";
    daemon_proc d;
    ASSERT_TRUE(d.start(tmp.path(), "use chroot = no\n" + ids + "log file = " + tmp / "toveld.log" +
                                        "\n[l1]\npath = " + tmp / "l1" +
                                        "\nread only = no\ncharset = ISO-8859-1\n"
                                        "[raw]\npath = " + tmp / "raw" + "\nread only = no\n"))
        << d.output();
    run_opts o = in(tmp);

    run_result res = d.client({"-r", "--iconv=UTF-8", "src/", "127.0.0.1::l1/"}, o);
    ASSERT_EQ(res.exit_code, 0) << describe(res);
    EXPECT_EQ(read_file(tmp / ("l1/" + cafe_l1)), "new\n");

    res = d.client({"-r", "src/", "127.0.0.1::l1/as-is/"}, o);
    ASSERT_EQ(res.exit_code, 0) << describe(res);
    EXPECT_EQ(read_file(tmp / ("l1/as-is/" + cafe_u8)), "new\n");

    res = d.client({"-r", "--iconv=UTF-8", "src/", "127.0.0.1::raw/"}, o);
    EXPECT_EQ(res.exit_code, 4) << describe(res);
    EXPECT_NE(res.err.find("The server is configured to refuse --iconv"), std::string::npos) << describe(res);
}
