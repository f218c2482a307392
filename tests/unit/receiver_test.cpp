// Temporary names of the receiver.
#include <string>

#include <gtest/gtest.h>

#include "common.h"
#include "delta/receiver.h"
#include "options/options.h"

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
    char *save_tmpdir = tmpdir;
    tmpdir = (char *)c.tmp_dir;
    int ok = get_tmpname(buf, c.fname.c_str(), false);
    tmpdir = save_tmpdir;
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

}  // namespace
