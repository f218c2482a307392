// The itemized-change string of %i.
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "generator/tovel.h"
#include "log/logfmt.h"
#include "options/options.h"
#include "support/settings_guard.h"

namespace {

// One call of item_change_string and the string it must give. The name becomes part of the test
// name, so it must be unique and hold only letters, digits and underscores.
struct item_case {
    const char *name;
    int iflags;
    mode_t mode;
    const char *op;
    int local;  // local_server
    const char *want;
};

// Every result has eleven characters: the kind of update, the file type, then nine attribute
// places. A new item fills all nine with '+', and missing data with '?'. Otherwise changed
// attributes show their letter and the rest a dot, but when none changed the dots become spaces. A
// symlink's size is ignored, so that row counts as unchanged.
const item_case item_cases[] = {
    {"new_file_received", IF_TRANSFER | IF_NEW, S_IFREG, "recv", 0, ">f+++++++++"},
    {"new_file_sent", IF_TRANSFER | IF_NEW, S_IFREG, "send", 0, "<f+++++++++"},
    {"local_copy_sends_as_received", IF_TRANSFER | IF_NEW, S_IFREG, "send", 1, ">f+++++++++"},
    {"new_directory", IF_LOCAL_CHANGE | IF_NEW, S_IFDIR, "recv", 0, "cd+++++++++"},
    {"new_symlink", IF_LOCAL_CHANGE | IF_CHANGE | IF_NEW, S_IFLNK, "recv", 0, "cL+++++++++"},
    {"new_hard_link", IF_LOCAL_CHANGE | IF_XNAME | IF_NEW, S_IFREG, "recv", 0, "hf+++++++++"},
    {"time_only", IF_MTIME, S_IFREG, "recv", 0, ".f..t......"},
    {"size_and_time", IF_TRANSFER | IF_SIZE | IF_MTIME, S_IFREG, "recv", 0, ">f.st......"},
    {"checksum_change", IF_TRANSFER | IF_CHANGE, S_IFREG, "recv", 0, ">fc........"},
    {"perms_owner_group", IF_PERMS | IF_OWNER | IF_GROUP, S_IFREG, "recv", 0, ".f...pog..."},
    {"unchanged_directory", 0, S_IFDIR, "recv", 0, ".d         "},
    {"symlink_size_never_shown", IF_SIZE, S_IFLNK, "recv", 0, ".L         "},
    {"device", IF_LOCAL_CHANGE | IF_CHANGE | IF_NEW, S_IFCHR, "recv", 0, "cD+++++++++"},
    {"fifo", IF_LOCAL_CHANGE | IF_CHANGE | IF_NEW, S_IFIFO, "recv", 0, "cS+++++++++"},
    {"no_data", IF_TRANSFER | IF_NO_DATA, S_IFREG, "recv", 0, ">f?????????"},
    {"deleted", IF_DELETED, S_IFREG, "del.", 0, "*deleting  "},
};

class ItemString : public ::testing::TestWithParam<item_case> {};

TEST_P(ItemString, RendersTheFlags)
{
    const item_case &c = GetParam();
    settings_guard settings;
    session.local_server = c.local;
    // With times preserved, a changed time shows as a small t; the separate test below covers the
    // capital.
    opts.preserve_times = 1;
    // Holds the eleven characters and the terminator.
    char buf[16];
    item_change_string(buf, c.iflags, c.mode, c.op);
    EXPECT_EQ(std::string(buf), c.want);
}

INSTANTIATE_TEST_SUITE_P(All, ItemString, ::testing::ValuesIn(item_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ItemString, TimeWithoutPreservedTimesIsCapital)
{
    settings_guard settings;
    // Must come after the guard is constructed, so that the guard can put the old value back.
    opts.preserve_times = 0;
    char buf[16];
    item_change_string(buf, IF_TRANSFER | IF_MTIME, S_IFREG, "recv");
    EXPECT_EQ(std::string(buf), ">f..T......");
}

}  // namespace
