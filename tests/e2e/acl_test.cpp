// Access-control lists travel with -A: named entries and masks, default
// ACLs of directories, and a changed ACL on an otherwise unchanged file.
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <cerrno>
#include <string>
#include <sys/acl.h>
#include <sys/stat.h>

#include "support/e2e.h"

using namespace e2e;

namespace {

// The ACL of `path` as text with numeric ids, "" when it has none of that kind.
std::string acl_text(const std::string &path, acl_type_t type)
{
    acl_t acl = acl_get_file(path.c_str(), type);
    if (!acl)
        return "error";
    // Numeric ids make the text independent of the user and group names known to the machine, and
    // the comma keeps it on one line. The text is an allocation of its own, so it is copied into a
    // string and released separately from the ACL.
    char *text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string s = text ? text : "error";
    acl_free(text);
    acl_free(acl);
    return s;
}

// 0, or the errno of the failed call.
int put_acl(const std::string &path, acl_type_t type, const char *text)
{
    acl_t acl = acl_from_text(text);
    if (!acl)
        return errno;
    int rc = acl_set_file(path.c_str(), type, acl);
    // Saved first, since acl_free may change errno before the result is returned.
    int err = errno;
    acl_free(acl);
    return rc == 0 ? 0 : err;
}

// Returns the first whole output line that ends in a space and `name`, or "" when there is none.
// The space matters: a line for d/inner does not match the name inner.
std::string item_line(const std::string &out, const std::string &name)
{
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // The last line may lack a newline, so it runs to the end of the output.
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(start, end - start);
        // The length test guarantees that the index of the space before the name does not fall
        // below zero.
        if (line.size() > name.size() + 1 && line.compare(line.size() - name.size(), name.size(), name) == 0
            && line[line.size() - name.size() - 1] == ' ')
            return line;
        start = end + 1;
    }
    return "";
}

// The mask rw- takes the place of the group bits in the mode, so a file given this ACL shows mode
// 0660.
const char *const NAMED = "u::rw-,u:1234:r--,g::r--,g:2345:rw-,m::rw-,o::---";
const char *const DIR_DEFAULT = "u::rwx,u:1234:rwx,g::r-x,m::rwx,o::r-x";

} // namespace

class AclOverTransport : public ::testing::TestWithParam<transport> {};

INSTANTIATE_TEST_SUITE_P(All, AclOverTransport,
                         ::testing::Values(transport::local, transport::push, transport::pull),
                         [](const auto &info) { return std::string(transport_name(info.param)); });

// Three runs work on one tree, each starting from what the run before left: the first creates the
// files, the second carries ACL changes, and the third must find nothing to do.
TEST_P(AclOverTransport, NamedEntriesMasksAndDefaultAclsArriveAndChangesAreApplied)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src + "/d");
    write_file(src + "/named", "named\n", 0640);
    write_file(src + "/twin", "twin\n", 0640);
    write_file(src + "/plain", "plain\n", 0644);
    write_file(src + "/d/inner", "inner\n", 0600);
    int err = put_acl(src + "/named", ACL_TYPE_ACCESS, NAMED);
    // The first ACL set doubles as a probe: a file system without ACLs skips the test, while any
    // other error fails it.
    if (err == ENOTSUP || err == EOPNOTSUPP)
        GTEST_SKIP() << "no ACL support on this file system";
    ASSERT_EQ(err, 0);
    ASSERT_EQ(put_acl(src + "/twin", ACL_TYPE_ACCESS, NAMED), 0);
    // d/inner was written before this default existed, so it did not inherit from it. Comparing
    // inner below would reveal entries picked up from the default at the destination.
    ASSERT_EQ(put_acl(src + "/d", ACL_TYPE_DEFAULT, DIR_DEFAULT), 0);

    run_result r = run_tovel(sync_args(GetParam(), {"-aA"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    for (const char *f : {"named", "twin", "plain", "d", "d/inner"})
        EXPECT_EQ(acl_text(dest + "/" + f, ACL_TYPE_ACCESS), acl_text(src + "/" + f, ACL_TYPE_ACCESS)) << f;
    EXPECT_EQ(acl_text(dest + "/d", ACL_TYPE_DEFAULT), acl_text(src + "/d", ACL_TYPE_DEFAULT));
    // A fixed text backs up the comparison of both sides, which alone would also pass if the
    // source had lost its entries.
    EXPECT_EQ(acl_text(dest + "/named", ACL_TYPE_ACCESS), "user::rw-,user:1234:r--,group::r--,group:2345:rw-,mask::rw-,other::---");
    EXPECT_EQ(diff_trees(snapshot(src), snapshot(dest)), "");

    // Only the ACLs change: new named entries, one removed, the default gone.
    ASSERT_EQ(put_acl(src + "/named", ACL_TYPE_ACCESS, "u::rw-,u:4321:rw-,g::r--,m::rw-,o::---"), 0);
    // The mask r-- equals the old group bits, so the mode stays 0644 and only the ACL differs.
    ASSERT_EQ(put_acl(src + "/plain", ACL_TYPE_ACCESS, "u::rw-,g::r--,g:2345:r--,m::r--,o::r--"), 0);
    // Without a mask the group bits come from g::r-- again, so the mode of twin drops from 0660 to
    // 0640. Its item line would show more than an ACL change and is not checked.
    ASSERT_EQ(put_acl(src + "/twin", ACL_TYPE_ACCESS, "u::rw-,g::r--,o::---"), 0);
    ASSERT_EQ(acl_delete_def_file((src + "/d").c_str()), 0);
    r = run_tovel(sync_args(GetParam(), {"-aAi"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    for (const char *f : {"named", "twin", "plain", "d"})
        EXPECT_EQ(acl_text(dest + "/" + f, ACL_TYPE_ACCESS), acl_text(src + "/" + f, ACL_TYPE_ACCESS)) << f;
    EXPECT_EQ(acl_text(dest + "/d", ACL_TYPE_DEFAULT), "");
    // The `a` is the only attribute letter, because the new mask is rw- like the old one and
    // leaves the mode at 0660.
    EXPECT_EQ(item_line(r.out, "named"), ".f.......a. named") << r.out;
    EXPECT_EQ(item_line(r.out, "plain"), ".f.......a. plain") << r.out;
    // The default ACL was removed from the directory only, so the file inside must not be listed.
    EXPECT_EQ(item_line(r.out, "d/inner"), "") << r.out;
    EXPECT_EQ(diff_trees(snapshot(src), snapshot(dest)), "");

    // Nothing left to do.
    r = run_tovel(sync_args(GetParam(), {"-aAi"}, src + "/", dest + "/"));
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    EXPECT_EQ(r.out, "") << r.out;
}

TEST(AclDefaultPerms, NewFilesWithoutPermsFollowTheDirectorysDefaultAcl)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src + "/d");
    // The directory has to exist before the run, so that its default ACL is in force when the new
    // file is created.
    make_dirs(dest + "/d");
    write_file(src + "/d/new", "new\n", 0666);
    // The requested 0666 is limited by each entry: owner rw- leaves 6, mask r-- leaves 4 and other
    // --- leaves 0, giving 0640. The group entry rwx differs from the mask on purpose, as using it
    // instead would give 0660.
    int err = put_acl(dest + "/d", ACL_TYPE_DEFAULT, "u::rw-,g::rwx,m::r--,o::---");
    if (err == ENOTSUP || err == EOPNOTSUPP)
        GTEST_SKIP() << "no ACL support on this file system";
    ASSERT_EQ(err, 0);

    // Neither -p nor -A is given, so the source's permissions are not meant to be copied exactly.
    run_result r = run_tovel({"-rt", src + "/", dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << e2e::describe(r);
    struct stat st;
    ASSERT_EQ(stat((dest + "/d/new").c_str(), &st), 0);
    // Owner bits, the mask as the group bits, other bits: not the umask.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}
