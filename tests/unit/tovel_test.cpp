// Permission bits of received items.
#include <gtest/gtest.h>

#include "generator/tovel.h"
#include "options/options.h"

namespace {

struct mode_case {
    const char *name;
    mode_t list_mode, existing_mode;
    int exists, executability;
    mode_t want;
};

const mode_case mode_cases[] = {
    // New items take the source bits within the default, without set-id bits.
    {"new_setuid_dropped", S_IFREG | 04755, 0, 0, 0, S_IFREG | 0755},
    {"new_limited_by_umask", S_IFREG | 0666, 0, 0, 0, S_IFREG | 0644},
    {"new_directory", S_IFDIR | 0777, 0, 0, 0, S_IFDIR | 0755},
    // Existing items keep their bits...
    {"existing_kept", S_IFREG | 0755, S_IFREG | 0600, 1, 0, S_IFREG | 0600},
    // ...and with --executability follow the source's execute state.
    {"exec_added_where_readable", S_IFREG | 0755, S_IFREG | 0640, 1, 1, S_IFREG | 0750},
    {"exec_removed", S_IFREG | 0644, S_IFREG | 0755, 1, 1, S_IFREG | 0644},
    {"exec_kept", S_IFREG | 0700, S_IFREG | 0711, 1, 1, S_IFREG | 0711},
    {"exec_not_for_directories", S_IFDIR | 0755, S_IFDIR | 0640, 1, 1, S_IFDIR | 0640},
};

class DestMode : public ::testing::TestWithParam<mode_case> {};

TEST_P(DestMode, GivesTheExpectedBits)
{
    const mode_case &c = GetParam();
    int save = preserve_executability;
    preserve_executability = c.executability;
    mode_t got = dest_mode(c.list_mode, c.existing_mode, 0755, c.exists);
    preserve_executability = save;
    EXPECT_EQ(got, c.want) << std::oct << got;
}

INSTANTIATE_TEST_SUITE_P(All, DestMode, ::testing::ValuesIn(mode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
