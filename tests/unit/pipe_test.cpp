/*
 * Checks how a remote shell command line is cut into words and how one word is quoted for a shell.
 * The splitting tests go through one helper that gives the splitter a scratch copy and turns its
 * result into strings. The quoting test stands apart and frees each string it receives.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/pipe.h"

namespace {

struct split_case {
    const char *cmd;
    std::vector<std::string> words;
};

std::vector<std::string> split(const char *cmd, int max_words, int *ret, char *bad_quote)
{
    // The splitter takes a writable buffer, so a literal cannot be passed directly. The words are
    // copied out while this buffer still exists.
    std::string copy = cmd;
    std::vector<char *> words(max_words + 1);
    *ret = split_rsh_words(copy.data(), words.data(), max_words, bad_quote);
    std::vector<std::string> out;
    for (int i = 0; i < *ret; i++)
        out.emplace_back(words[i]);
    return out;
}

TEST(RemoteShellWords, SplitsAtSpacesAndKeepsQuotedStretchesWhole)
{
    // Inside quotes a doubled quote of the same kind stands for one, so 'it''s' gives it's. An
    // empty pair of quotes still makes a word, while an empty command makes none.
    const split_case cases[] = {
        {"ssh", {"ssh"}},
        {"ssh -p 2222 -o \"ProxyCommand nc %h %p\"", {"ssh", "-p", "2222", "-o", "ProxyCommand nc %h %p"}},
        {"  ssh   -x  ", {"ssh", "-x"}},
        {"rsh -o 'it''s'", {"rsh", "-o", "it's"}},
        {"a \"say \"\"hi\"\"\"", {"a", "say \"hi\""}},
        {"a 'mixed \"quotes\"' \"and 'these'\"", {"a", "mixed \"quotes\"", "and 'these'"}},
        // Quotes do not end a word.
        {"pre'fix suf'fix next", {"prefix suffix", "next"}},
        {"x '' y", {"x", "", "y"}},
        {"", {}},
    };
    for (const split_case &c : cases) {
        int ret;
        char bad = 0;
        std::vector<std::string> got = split(c.cmd, MAX_RSH_WORDS, &ret, &bad);
        EXPECT_EQ(got, c.words) << "command: " << c.cmd;
        EXPECT_EQ(ret, (int)c.words.size()) << "command: " << c.cmd;
    }
}

TEST(RemoteShellWords, QuotingEscapesEveryCharacterAShellActsOn)
{
    // A backslash before a newline would make the shell drop both, hence the quotes around it. An
    // empty word needs '' or it would vanish.
    const struct {
        const char *word, *quoted;
    } cases[] = {
        {"plain-word_1.txt", "plain-word_1.txt"},
        {"--log-format=%i", "--log-format=%i"},
        {"two words", "two\\ words"},
        {"tab\there", "tab\\\there"},
        {"new\nline", "new'\n'line"},
        {"'\"\\$`", "\\'\\\"\\\\\\$\\`"},
        {";&|<>()", "\\;\\&\\|\\<\\>\\(\\)"},
        {"*?[]{}~#!", "\\*\\?\\[\\]\\{\\}\\~\\#\\!"},
        {"", "''"},
    };
    for (const auto &c : cases) {
        char *got = shell_quote_word(c.word);
        EXPECT_STREQ(got, c.quoted) << c.word;
        free(got);
    }
}

TEST(RemoteShellWords, ReportsTheUnbalancedQuote)
{
    // In the second row the doubled quote is literal text, so the stretch never closes.
    const struct {
        const char *cmd;
        char quote;
    } cases[] = {
        {"ssh \"oops", '"'},
        {"ssh -o 'a''", '\''},
        {"ssh 'a\"", '\''},
    };
    for (const auto &c : cases) {
        int ret;
        char bad = 0;
        split(c.cmd, MAX_RSH_WORDS, &ret, &bad);
        EXPECT_EQ(ret, SPLIT_UNBALANCED) << c.cmd;
        EXPECT_EQ(bad, c.quote) << c.cmd;
    }
}

TEST(RemoteShellWords, RefusesMoreWordsThanAllowed)
{
    int ret;
    char bad = 0;
    // The limit is inclusive: three words fit, a fourth overflows.
    split("a b c", 3, &ret, &bad);
    EXPECT_EQ(ret, 3);
    split("a b c d", 3, &ret, &bad);
    EXPECT_EQ(ret, SPLIT_OVERFLOW);
}

} // namespace
