/*
 * Checks the parsing of chmod rule strings into a list and the application of that list to file
 * modes. A string goes through parse_chmod, which appends to the caller's list, then tweak_mode
 * runs the list over a mode, and free_chmod_mode releases it. Rules without a user class also
 * depend on the umask held in the session.
 */
#include <gtest/gtest.h>

#include "generator/chmod.h"
#include "options/options.h"
#include "support/settings_guard.h"

namespace {

struct tweak_case {
    const char *rules;
    mode_t umask_bits;
    mode_t in;
    mode_t out;
};

// Parses and applies one rule string with a fresh list. The umask goes into the session before
// parsing, because a bare "+x" is limited by it: 0600 becomes 0711 under 022 but 0700 under 077.
mode_t apply(const char *rules, mode_t umask_bits, mode_t in)
{
    settings_guard settings;
    session.orig_umask = umask_bits;
    chmod_mode_struct *list = nullptr;
    EXPECT_NE(parse_chmod(rules, &list), nullptr) << rules;
    mode_t out = tweak_mode(in, list);
    free_chmod_mode(list);
    return out;
}

} // namespace

TEST(ChmodRules, TweakModeTable)
{
    // The file type bits matter: D rules apply to directories and F rules to the rest, symlinks
    // included, and X works on directories or on files that already have an execute bit.
    const tweak_case cases[] = {
        {"u+x,g-w", 022, S_IFREG | 0664, S_IFREG | 0744},
        {"+x", 022, S_IFREG | 0600, S_IFREG | 0711},
        {"+x", 077, S_IFREG | 0600, S_IFREG | 0700},
        {"a+X", 022, S_IFDIR | 0600, S_IFDIR | 0711},
        {"a+X", 022, S_IFREG | 0600, S_IFREG | 0600},
        {"a+X", 022, S_IFREG | 0700, S_IFREG | 0711},
        {"D755,F644", 022, S_IFDIR | 0700, S_IFDIR | 0755},
        {"D755,F644", 022, S_IFREG | 0777, S_IFREG | 0644},
        {"D755,F644", 022, S_IFLNK | 0777, S_IFLNK | 0644},
        {"u=rw,go=r", 022, S_IFREG | 04755, S_IFREG | 04644},
        {"u=rws", 022, S_IFREG | 02755, S_IFREG | 06655},
        {"u+s", 022, S_IFREG | 0755, S_IFREG | 04755},
        {"g+s", 022, S_IFREG | 0755, S_IFREG | 02755},
        {"+s", 022, S_IFREG | 0755, S_IFREG | 04755},
        {"o+t", 022, S_IFDIR | 0777, S_IFDIR | 01777},
        {"a-rwx", 022, S_IFREG | 04777, S_IFREG | 04000},
        {"go=", 022, S_IFREG | 0777, S_IFREG | 0700},
        {"0", 022, S_IFREG | 07777, S_IFREG | 0},
        // The X test looks at the input mode, not at the value being built.
        {"u+x,a+X", 022, S_IFREG | 0600, S_IFREG | 0700},
    };
    for (const auto &c : cases)
        EXPECT_EQ(apply(c.rules, c.umask_bits, c.in), c.out) << c.rules << " on 0" << std::oct << c.in;
}

TEST(ChmodRules, SyntaxErrorsAddNothing)
{
    const char *bad[] = {"DF+x", "8", "u7", "u+q", "", "u+x,", ",u+x", "u", "010000", "u+x-w", "7a", "F+x,9"};
    for (const char *rules : bad) {
        chmod_mode_struct *list = nullptr;
        // The list starts with one good rule, so a failed parse can be seen to leave it unchanged.
        // "F+x,9" fails after a valid part, which must not be added either.
        ASSERT_NE(parse_chmod("u+x", &list), nullptr);
        EXPECT_EQ(parse_chmod(rules, &list), nullptr) << rules;
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->next, nullptr) << rules;
        free_chmod_mode(list);
    }
}

TEST(ChmodRules, LaterStringsAppendInOrder)
{
    chmod_mode_struct *list = nullptr;
    ASSERT_NE(parse_chmod("a=r", &list), nullptr);
    chmod_mode_struct *second = parse_chmod("u+w", &list);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(list->next, second);
    // Order decides the result: a=r turns 0777 into 0444, then u+w gives 0644. The other way round
    // it would end at 0444.
    EXPECT_EQ(tweak_mode(S_IFREG | 0777, list), (mode_t)(S_IFREG | 0644));
    free_chmod_mode(list);
}
