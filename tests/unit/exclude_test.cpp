/*
 * Tests filter rules from their text form to matching and to the exchange between peers.
 * parse_filter_str and parse_filter_file append rules to the process-wide filter_list,
 * check_filter walks that list for a name, and get_rule_prefix turns a rule back into text, which
 * is how the tests compare lists. Because parsing appends, table-driven tests clear the list
 * between rows. Protocol version and sending side are also process-wide and have to be set before
 * rules are written out or sent. Per-directory merge files are read by pushing directories and
 * forgotten by popping them in reverse order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "filter/exclude.h"
#include "io/compat.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "log/log.h"
#include "options/options.h"
#include "base/exit.h"
#include "base/role.h"
#include "support/e2e.h"
#include "util/util.h"
#include "support/settings_guard.h"

// Option settings are process-wide: every test starts from the defaults and
// leaves the settings as it found them.
class filter_test_base : public ::testing::Test {
protected:
    settings_guard settings;

    void SetUp() override
    {
        reset_options_for_test();
        // Tests move the recorded current directory, so it is copied here and put back in
        // TearDown.
        saved_dir = curr_dir;
    }
    void TearDown() override
    {
        reset_options_for_test();
        // Restores the recorded path alone, matching how set_curr_dir changed it.
        change_dir(saved_dir.c_str(), CHDIR_PATH_ONLY);
    }
    std::string saved_dir;
};
// The empty subclasses share one fixture and serve to group the tests under separate suite names.
class FilterGrammar : public filter_test_base {};
class FilterFiles : public filter_test_base {};
class FilterMatch : public filter_test_base {};
class FilterPrefix : public filter_test_base {};
class LocalFilters : public filter_test_base {};
class FilterExchange : public filter_test_base {};

namespace {

// A rule as it reads back: its prefix, the pattern and "/" when directory-only.
std::string rule_text(const filter_rule *r, int for_xfer = 0)
{
    // get_rule_prefix requires this output, but the text is built from the returned prefix, so the
    // length goes unused.
    unsigned int plen;
    const char *prefix = get_rule_prefix(r, r->pattern, for_xfer, &plen);
    // A null prefix means the rule cannot be written for the current protocol and side; the marker
    // lets a table row expect that.
    if (!prefix)
        return "<inexpressible>";
    // The parser strips a trailing "/" and stores it as RULE_DIR_ONLY, so it is added back here.
    return std::string(prefix) + r->pattern + (r->rflags & RULE_DIR_ONLY ? "/" : "");
}

// Renders the list from head to tail in its local form, so a comparison checks the order as well
// as the rules.
std::vector<std::string> texts(const filter_rule_list &list)
{
    std::vector<std::string> v;
    for (const filter_rule *r = list.head; r; r = r->next)
        v.push_back(rule_text(r));
    return v;
}

// Creates a temporary file and returns its path; the caller unlinks it. The body is written by
// size, so it may contain NUL bytes.
std::string write_file(const std::string &body)
{
    char path[] = "/tmp/tovel-rules-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, body.data(), body.size()), (ssize_t)body.size());
    close(fd);
    return path;
}

// What send_filter_list writes, as the list of rule texts before the 0.
std::vector<std::string> sent_rules(std::string *raw = nullptr)
{
    // The whole list is written before anything is read, so it has to fit in the pipe's buffer.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    send_filter_list(fds[1]);
    // Without closing the write end, the read loop below would wait for more data instead of
    // seeing the end.
    close(fds[1]);
    std::string wire;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        wire.append(buf, n);
    close(fds[0]);
    if (raw)
        *raw = wire;
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos + 4 <= wire.size()) {
        // Lengths are four bytes, lowest first: "- a" is preceded by 3, 0, 0, 0. The casts to
        // uchar keep bytes above 127 from being sign-extended.
        uint32_t len = (uchar)wire[pos] | (uchar)wire[pos + 1] << 8 | (uchar)wire[pos + 2] << 16 | (uint32_t)(uchar)wire[pos + 3] << 24;
        pos += 4;
        if (!len)
            break;
        v.push_back(wire.substr(pos, len));
        pos += len;
    }
    // Holds when the 0 length was the last thing written, with nothing after it.
    EXPECT_EQ(pos, wire.size()) << "the list ends with a 0 length";
    return v;
}

// Makes `dir` the program's current directory without entering it.
void set_curr_dir(const std::string &dir)
{
    // A failed ASSERT returns from this helper and not from the calling test.
    ASSERT_TRUE(change_dir(dir.c_str(), CHDIR_PATH_ONLY));
}

} // namespace

// Parses each text and compares the rules as get_rule_prefix writes them. Long names come back in
// their short form: hide and protect become an exclude with side "s" or "r", show and risk the
// matching includes.
TEST_F(FilterGrammar, EveryFormReadsBackAsItsRule)
{
    // The flags for an ignore list in CVS style: words separated by white space, with no rule
    // prefixes.
    const uint32_t cvs_words = RULE_CVS | RULE_NO_PREFIXES | RULE_WORD_SPLIT;
    struct row {
        const char *text;
        // Rule flags handed in as a template, which the parsed rules inherit.
        uint32_t tmpl;
        int xflags;
        // One text can give several rules. ":we+ .w" yields an exclude of .w for the "e" and then
        // the merge rule without it.
        std::vector<std::string> rules;
    } rows[] = {
        {"- foo", 0, 0, {"- foo"}},
        {"exclude foo", 0, 0, {"- foo"}},
        {"-,_foo", 0, 0, {"- foo"}},
        {"include,/ a b", 0, 0, {"+/ a b"}},
        {"-! *.o", 0, 0, {"-! *.o"}},
        {"+ dir/", 0, 0, {"+ dir/"}},
        {"H x", 0, 0, {"-s x"}},
        {"show x", 0, 0, {"+s x"}},
        {"P x", 0, 0, {"-r x"}},
        {"risk,p x", 0, 0, {"+rp x"}},
        {"-sr x", 0, 0, {"-sr x"}},
        {": .rules", 0, 0, {": .rules"}},
        {"dir-merge,n- .rules", 0, 0, {":n- .rules"}},
        {":we+ .w", 0, 0, {"- .w", ":w+ .w"}},
        {":C", 0, 0, {":C .cvsignore"}},
        // Word-split texts hold one rule per word unless a name needs a pattern.
        {"- a  + b\tc", RULE_WORD_SPLIT, PARSE_OLD_PREFIXES, {"- a", "+ b", "- c"}},
        {"- x +/ y exclude z", RULE_WORD_SPLIT, 0, {"- x", "+/ y", "- z"}},
        // Old prefixes: only "- ", "+ " and "!" mean anything.
        {"+ keep", 0, PARSE_OLD_PREFIXES, {"+ keep"}},
        {"- + c", 0, PARSE_OLD_PREFIXES, {"- + c"}},
        {"*.o", RULE_INCLUDE, PARSE_OLD_PREFIXES, {"+ *.o"}},
        {"- *.o", RULE_INCLUDE, PARSE_OLD_PREFIXES, {"- *.o"}},
        {"!x", 0, PARSE_OLD_PREFIXES, {"- !x"}},
        {"+x", RULE_NO_PREFIXES, 0, {"- +x"}},
        {"!x y", cvs_words, 0, {"- !x", "- y"}},
        // A side given by the template lands on every rule.
        {"- a", RULE_RECEIVER, 0, {"-r a"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        parse_filter_str(&filter_list, r.text, rule_template(r.tmpl), r.xflags);
        EXPECT_EQ(texts(filter_list), r.rules);
        // Parsing appends, so rules left here would show up in the next row.
        clear_filter_list(&filter_list);
    }

    // The bits that decide matching.
    parse_filter_str(&filter_list, "- a/**/b***", rule_template(0), 0);
    // The pattern has two slashes, a double star inside and a triple star at the end, and each is
    // recorded separately.
    const filter_rule *rule = filter_list.head;
    EXPECT_EQ(rule->rflags, RULE_HAS_WILDCARDS | RULE_HAS_DOUBLE_STAR | RULE_ENDS_TRIPLE_STAR);
    EXPECT_EQ(rule->u.slash_cnt, 2);
    clear_filter_list(&filter_list);
    parse_filter_str(&filter_list, "- **/x/", rule_template(0), 0);
    EXPECT_EQ(filter_list.head->rflags,
              RULE_HAS_WILDCARDS | RULE_HAS_DOUBLE_STAR | RULE_STARTS_DOUBLE_STAR | RULE_DIR_ONLY);
    // The trailing slash has moved into RULE_DIR_ONLY and is gone from the stored pattern.
    EXPECT_STREQ(filter_list.head->pattern, "**/x");
}

// Covers the ways to clear: the word "clear", a lone "!" under old prefixes, and "!" as one word
// among others.
TEST_F(FilterGrammar, ClearRulesEmptyTheList)
{
    parse_filter_str(&filter_list, "- a", rule_template(0), 0);
    parse_filter_str(&filter_list, "clear", rule_template(0), 0);
    EXPECT_EQ(filter_list.head, nullptr);

    parse_filter_str(&filter_list, "- a", rule_template(0), 0);
    parse_filter_str(&filter_list, "!", rule_template(0), PARSE_OLD_PREFIXES);
    EXPECT_EQ(filter_list.head, nullptr);

    // Words are applied from left to right: a is added, "!" drops it, and b is added afterwards.
    parse_filter_str(&filter_list, "- a ! + b", rule_template(RULE_WORD_SPLIT), 0);
    EXPECT_EQ(texts(filter_list), std::vector<std::string>{"+ b"});
    clear_filter_list(&filter_list);

    // Even with RULE_NO_PREFIXES a word that is exactly "!" clears the list, whereas "!x" in the
    // table above is a pattern.
    parse_filter_str(&filter_list, "a ! b", rule_template(RULE_CVS | RULE_NO_PREFIXES | RULE_WORD_SPLIT), 0);
    EXPECT_EQ(texts(filter_list), std::vector<std::string>{"- b"});
}

// EXPECT_EXIT runs the parse in a child process, so a fatal error ends the child and filter_list
// in this process stays unchanged.
TEST_F(FilterGrammar, ErrorsEndTheRunWithTheirCode)
{
    struct row {
        const char *text;
        uint32_t tmpl;
        int xflags;
        // A regular expression searched for in the error output, hence the escaped plus sign.
        // Positions count from 0: in "exclude,!x y" the comma is at 7, "!" at 8 and the rejected
        // "x" at 9.
        const char *message;
        int code;
    } rows[] = {
        {"x foo", 0, 0, "Unknown filter rule: `x foo'", 1},
        {"excludes foo", 0, 0, "Unknown filter rule: `excludes foo'", 1},
        {"clearly", 0, 0, "Unknown filter rule", 1},
        {"-foo", 0, 0, "invalid modifier 'f' at position 1 in filter rule: -foo", 1},
        {"exclude,!x y", 0, 0, "invalid modifier 'x' at position 9", 1},
        {"+e x", 0, 0, "invalid modifier 'e' at position 1", 1},
        {":! x", 0, 0, "invalid modifier '!'", 1},
        {".-+ x", 0, 0, "invalid modifier '\\+'", 1},
        {"HC x", 0, 0, "invalid modifier 'C'", 1},
        {"Ps x", 0, 0, "invalid modifier 's'", 1},
        {":-C x", 0, 0, "invalid modifier 'C'", 1},
        {"! x", 0, 0, "'!' rule has trailing characters: ! x", 1},
        {"clear,x", 0, 0, "'!' rule has trailing characters", 1},
        {"-", 0, 0, "unexpected end of filter rule: -", 1},
        {"- ", 0, 0, "unexpected end of filter rule", 1},
        {"exclude", RULE_WORD_SPLIT, 0, "unexpected end of filter rule: exclude", 1},
        {"H x", RULE_SENDER, 0, "specified-side merge file contains specified-side filter: H x", 1},
        {"-r x", RULE_SENDER, 0, "specified-side merge file contains specified-side filter", 1},
        {". /nonexistent/rules", 0, 0, "failed to open exclude file /nonexistent/rules", 11},
        {".+ /nonexistent/rules", 0, 0, "failed to open include file /nonexistent/rules", 11},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EXIT(parse_filter_str(&filter_list, r.text, rule_template(r.tmpl), r.xflags),
                    ::testing::ExitedWithCode(r.code), r.message);
    }
    // Opening a rule file directly follows the same path; RULE_INCLUDE in the template changes the
    // wording to "include file".
    EXPECT_EXIT(parse_filter_file(&filter_list, "/nonexistent/rules", rule_template(RULE_INCLUDE),
                                  PARSE_FATAL | PARSE_OLD_PREFIXES),
                ::testing::ExitedWithCode(11), "failed to open include file /nonexistent/rules");
}

TEST_F(FilterFiles, LinesCommentsAndMergeRules)
{
    // Mixes both comment styles, a CRLF ending, an empty line and a last line with no newline. A
    // line without a prefix becomes an exclude.
    std::string path = write_file("# comment\n; also\n- one\r\n\n+ two\nthree");
    parse_filter_file(&filter_list, path.c_str(), rule_template(0), PARSE_FATAL | PARSE_OLD_PREFIXES);
    EXPECT_EQ(texts(filter_list), (std::vector<std::string>{"- one", "+ two", "- three"}));
    clear_filter_list(&filter_list);

    // A merge rule reads its file now, with its modifiers on every line;
    // "e" also excludes the file itself.
    std::string bare = write_file("x\ny/\n");
    std::string full = write_file("+ keep\n: .per-dir\n");
    // The "-" modifier makes each line a bare exclude pattern.
    parse_filter_str(&filter_list, (".- " + bare).c_str(), rule_template(0), 0);
    // The "e" exclude comes ahead of the file's own rules and uses just the file's last path
    // component.
    parse_filter_str(&filter_list, ("merge,e " + full).c_str(), rule_template(0), 0);
    parse_filter_str(&filter_list, (".s- " + bare).c_str(), rule_template(0), 0);
    // With "s-" the side is applied to each line, so the same file now reads as "-s x" and "-s
    // y/".
    EXPECT_EQ(texts(filter_list), (std::vector<std::string>{"- x", "- y/", "- " + full.substr(full.rfind('/') + 1),
                                                            "+ keep", ": .per-dir", "-s x", "-s y/"}));
    clear_filter_list(&filter_list);

    // Lines split at NUL with --from0; an over-long line or pattern is dropped.
    opts.eol_nulls = 1;
    // The explicit length 10 covers both NULs: 6 bytes for the first rule and 4 for the second.
    std::string nul = write_file(std::string("- a b\0+ c\0", 10));
    parse_filter_file(&filter_list, nul.c_str(), rule_template(0), 0);
    // Switched off before the next file, which separates its lines with newlines.
    opts.eol_nulls = 0;
    std::string long_line = write_file("- " + std::string(6000, 'x') + "\n- short\n");
    parse_filter_file(&filter_list, long_line.c_str(), rule_template(0), 0);
    // This pattern is passed directly, so here the pattern's length is tested apart from the
    // length of a line.
    parse_filter_str(&filter_list, ("- " + std::string(1024, 'y')).c_str(), rule_template(0), 0);
    EXPECT_EQ(texts(filter_list), (std::vector<std::string>{"- a b", "+ c", "- short"}));
    clear_filter_list(&filter_list);

    // A missing file without PARSE_FATAL is no error.
    parse_filter_file(&filter_list, "/nonexistent/rules", rule_template(0), 0);
    EXPECT_EQ(filter_list.head, nullptr);
    for (const std::string &p : {path, bare, full, nul, long_line})
        unlink(p.c_str());
}

// The "-C" rule is parsed twice, and the exact size of cvs_filter_list shows that the second parse
// adds nothing.
TEST_F(FilterFiles, CvsRulesLoadOnceFromListHomeAndEnvironment)
{
    e2e::temp_dir home;
    e2e::write_file(home / ".cvsignore", "from_home\n");
    const char *old_home = getenv("HOME");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string saved_home = old_home ? old_home : "";
    setenv("HOME", home.path().c_str(), 1);
    setenv("CVSIGNORE", "from_env", 1);
    parse_filter_str(&filter_list, "-C", rule_template(0), 0);
    parse_filter_str(&filter_list, "-C", rule_template(0), 0);
    // The list was filled while parsing, so the environment can be put back before the checks.
    unsetenv("CVSIGNORE");
    if (old_home)
        setenv("HOME", saved_home.c_str(), 1);
    else
        unsetenv("HOME");

    std::vector<std::string> cvs;
    for (const filter_rule *r = cvs_filter_list.head; r; r = r->next)
        cvs.push_back(r->pattern);
    // 36 built-in patterns, one from the home file and one from the environment, in that order;
    // .bzr is the last built-in one.
    EXPECT_EQ(cvs.size(), 38u);
    EXPECT_EQ(cvs.front(), "RCS");
    EXPECT_EQ(cvs[cvs.size() - 3], ".bzr");
    EXPECT_EQ(cvs[cvs.size() - 2], "from_home");
    EXPECT_EQ(cvs.back(), "from_env");

    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "src/x.o", 0), -1);
    // The .git pattern applies to directories, so a plain file with that name, checked on the next
    // line, is not excluded.
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "a/.git", 1), -1);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "a/.git", 0), 0);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "from_home", 0), -1);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "main.c", 0), 0);
}

TEST_F(FilterMatch, FirstMatchingRuleDecides)
{
    struct row {
        std::vector<const char *> rules;
        // Parse flags that change a pattern's meaning. With PARSE_DIR_WILD3 the exclude "tmp/"
        // also covers tmp/a/b, while the include "tmp/" leaves tmp/a undecided.
        int xflags;
        const char *name;
        int is_dir;
        // The verdict: -1 for excluded, 1 for included, 0 when no rule matched.
        int result;
    } rows[] = {
        // No slash: the last component only.
        {{"- *.o"}, 0, "a/b/x.o", 0, -1},
        {{"- *.o"}, 0, "a/b.o/x", 0, 0},
        {{"- foo"}, 0, "a/foo", 0, -1},
        {{"- foo"}, 0, "a/xfoo", 0, 0},
        // With slashes: the last (slashes + 1) elements.
        {{"- b/*.o"}, 0, "a/b/x.o", 0, -1},
        {{"- b/*.o"}, 0, "a/c/b/y/x.o", 0, 0},
        {{"- a/foo"}, 0, "x/a/foo", 0, -1},
        {{"- a/foo"}, 0, "x/ba/foo", 0, 0},
        // A leading slash anchors to the transfer root.
        {{"- /b/*.o"}, 0, "b/x.o", 0, -1},
        {{"- /b/*.o"}, 0, "a/b/x.o", 0, 0},
        {{"- /top"}, 0, "top", 1, -1},
        {{"- /top"}, 0, "a/top", 1, 0},
        // Directory-only rules, plain and negated.
        {{"- dir/"}, 0, "x/dir", 1, -1},
        {{"- dir/"}, 0, "x/dir", 0, 0},
        {{"-! dir/"}, 0, "x/file", 0, -1},
        {{"-! dir/"}, 0, "x/dir", 1, 0},
        {{"-! dir/"}, 0, "x/other", 1, -1},
        // Double and triple stars.
        {{"- a/**/z"}, 0, "x/a/b/c/z", 0, -1},
        {{"- a/**/z"}, 0, "a/z", 0, 0},
        {{"- dir/***"}, 0, "dir", 1, -1},
        {{"- dir/***"}, 0, "dir/x/y", 0, -1},
        {{"- dir/***"}, 0, "dirx", 1, 0},
        {{"- **/y"}, 0, "y", 0, -1},
        {{"- **/y"}, 0, "a/b/y", 0, -1},
        {{"- foo**"}, 0, "a/foo/bar", 0, -1},
        // Order decides.
        {{"+ keep", "- *"}, 0, "keep", 0, 1},
        {{"+ keep", "- *"}, 0, "other", 0, -1},
        {{"- *", "+ keep"}, 0, "keep", 0, -1},
        // The daemon's forms: a trailing "/" covers the directory and all below.
        {{"- tmp/"}, PARSE_DIR_WILD3, "tmp", 1, -1},
        {{"- tmp/"}, PARSE_DIR_WILD3, "tmp/a/b", 0, -1},
        {{"+ tmp/"}, PARSE_DIR_WILD3, "tmp/a", 0, 0},
        {{"- a/b"}, PARSE_ABS_IF_SLASH, "a/b", 0, -1},
        // An empty name never matches, even a negated rule.
        {{"-! x"}, 0, "/", 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.rules[0]) + " against " + r.name);
        // The rules go into one list in the order given, which the rows about order depend on.
        for (const char *rule : r.rules)
            parse_filter_str(&filter_list, rule, rule_template(0), r.xflags);
        EXPECT_EQ(check_filter(&filter_list, OUT_INFO, r.name, r.is_dir), r.result);
        clear_filter_list(&filter_list);
    }

    // Perishable rules sit out while deletion ignores them.
    parse_filter_str(&filter_list, "-p x", rule_template(0), 0);
    // A process-wide switch, set back to 0 so that the second check sees the rule match again.
    ignore_perishable = 1;
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "x", 0), 0);
    ignore_perishable = 0;
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "x", 0), -1);
}

TEST_F(FilterMatch, SlashModifierMatchesTheFullPath)
{
    // The path is just recorded, so it need not exist on the machine running the test.
    set_curr_dir("/srv/data");
    parse_filter_str(&filter_list, "-/ /srv/data/a/x", rule_template(0), 0);
    parse_filter_str(&filter_list, "-/ data/b/*", rule_template(0), 0);
    // The name a/x is extended with the current directory to /srv/data/a/x before it is compared.
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "a/x", 0), -1);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "c/a/x", 0), 0);
    // The full path of b/y ends in data/b/y; that of x/b/y does not.
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "b/y", 0), -1);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "x/b/y", 0), 0);
    // The rule is not tied to the directory in which it was parsed: from /srv the name data/a/x
    // gives the same full path and matches.
    set_curr_dir("/srv");
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "data/a/x", 0), -1);
}

// Each rule is parsed, written in its transfer form, parsed again and compared by flags and
// pattern. The second half checks what that form becomes for older protocols.
TEST_F(FilterPrefix, RulesSurviveTheTripThroughTheirText)
{
    const char *rules[] = {"- a", "+ b/", "-/! c", "H d", "R e", "-p f", ":n- .r", ":C", "-C",
                           "dir-merge,w+ .w", "+sr q", "- - dash", "-! !bang"};
    for (const char *text : rules) {
        SCOPED_TRACE(text);
        parse_filter_str(&filter_list, text, rule_template(0), 0);
        ASSERT_NE(filter_list.head, nullptr);
        // Copied before the list is cleared, because clearing it removes the rule they are read
        // from.
        const uint32_t rflags = filter_list.head->rflags;
        const std::string pattern = filter_list.head->pattern;
        const std::string wire = rule_text(filter_list.head, 1);
        clear_filter_list(&filter_list);
        parse_filter_str(&filter_list, wire.c_str(), rule_template(0), 0);
        ASSERT_NE(filter_list.head, nullptr) << wire;
        EXPECT_EQ(filter_list.head->rflags, rflags) << wire;
        EXPECT_EQ(filter_list.head->pattern, pattern) << wire;
        clear_filter_list(&filter_list);
    }

    // What an old peer can be sent.
    struct row {
        const char *rule;
        int protocol;
        bool sender;
        // A plain exclude goes to protocol 28 without its prefix, so "- a" becomes "a". "- - c"
        // keeps its prefix, because a bare "- c" would be read as an exclude of c.
        const char *text;
    } old_rows[] = {
        {"- a", 28, false, "a"},
        {"+ b", 28, false, "+ b"},
        {"- - c", 28, false, "- - c"},
        {"H d", 28, true, "d"},
        {"-/ d", 28, false, "<inexpressible>"},
        {": e", 28, false, "<inexpressible>"},
        {"-p f", 29, false, "- f"},
        {"-p f", 29, true, "<inexpressible>"},
        {"-p f", 30, true, "-p f"},
    };
    for (const row &r : old_rows) {
        SCOPED_TRACE(r.rule);
        // Version and side decide the transfer form, so they are set before rule_text is called.
        session.protocol_version = r.protocol;
        session.am_sender = r.sender;
        parse_filter_str(&filter_list, r.rule, rule_template(0), 0);
        EXPECT_EQ(rule_text(filter_list.head, 1), r.text);
        clear_filter_list(&filter_list);
    }
}

// Pushes directories the way a walk would and checks names at each level. The loop runs the same
// walk with an inherited merge rule and with an "n" one, which differ in d/e alone: there the
// inherited rule still excludes x.
TEST_F(LocalFilters, MergeFilesFollowTheWalk)
{
    e2e::temp_dir tmp;
    // f has no .rules file, so it shows whether d's rules leak into a sibling.
    e2e::make_tree(tmp.path(), {{"d/.rules", "- x\n- /y\n"}, {"d/e/f", ""}, {"f/g", ""}});
    set_curr_dir(tmp.path());

    for (bool inherit : {true, false}) {
        SCOPED_TRACE(inherit ? "inherited" : "n modifier");
        parse_filter_str(&filter_list, inherit ? ": .rules" : ":n .rules", rule_template(0), 0);
        // Each push returns a handle for the matching pop, and the pops run in reverse order. The
        // second argument is the length of the name.
        void *top = push_local_filters(".", 1);
        void *d = push_local_filters("d", 1);
        EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "d/x", 0), -1);
        // A "/" rule in a merge file is anchored to that file's directory.
        EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "d/y", 0), -1);
        void *e = push_local_filters("d/e", 3);
        EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "d/e/x", 0), inherit ? -1 : 0);
        // "/y" is anchored to d, so it does not reach d/e/y even when rules are inherited.
        EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "d/e/y", 0), 0);
        pop_local_filters(e);
        EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "d/x", 0), -1);
        pop_local_filters(d);
        void *f = push_local_filters("f", 1);
        EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "f/x", 0), 0);
        pop_local_filters(f);
        pop_local_filters(top);
        // After all the pops the merge rule remains in the list, but its own list is empty again.
        EXPECT_EQ(filter_list.head->u.mergelist->head, nullptr);
        clear_filter_list(&filter_list);
    }

    // The depth stack leaves deeper levels before entering a sibling.
    parse_filter_str(&filter_list, ": .rules", rule_template(0), 0);
    change_local_filter_dir("d", 1, 0);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "d/x", 0), -1);
    // f is entered at the same depth as d, so d's rules are dropped without an explicit pop.
    change_local_filter_dir("f", 1, 0);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "d/x", 0), 0);
    // A null name leaves the remaining levels.
    change_local_filter_dir(nullptr, 0, 0);
}

// d/.rules itself contains a merge rule for .more, so entering d starts a second per-directory
// list, which d/e then extends from its own .more file.
TEST_F(LocalFilters, MergeFilesInsideMergeFilesStartTheirOwnList)
{
    e2e::temp_dir tmp;
    e2e::make_tree(tmp.path(), {{"d/.rules", ": .more\n- a\n"}, {"d/.more", "- b\n"}, {"d/e/.more", "- c\n"},
                                {"d/e/.rules", ": .rules\n"}});
    set_curr_dir(tmp.path());
    parse_filter_str(&filter_list, ": .rules", rule_template(0), 0);
    void *d = push_local_filters("d", 1);
    void *e = push_local_filters("d/e", 3);
    // a and b are inherited from d, while c comes from the .more file in d/e.
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "d/e/a", 0), -1);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "d/e/b", 0), -1);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "d/e/c", 0), -1);
    pop_local_filters(e);
    // c belonged to d/e and went away with its pop.
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "d/c", 0), 0);
    pop_local_filters(d);
    // Leaving d drops the list its merge file started.
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "b", 0), 0);
    // Entering d a second time has to start the nested list afresh.
    void *again = push_local_filters("d", 1);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "d/b", 0), -1);
    pop_local_filters(again);
}

// A merge rule with an absolute name also reads the files in the directories from that path down
// to the one entered. The walk starts in a, one level below the file that is named.
TEST_F(LocalFilters, AbsoluteNameReadsEveryParentOnce)
{
    e2e::temp_dir tmp;
    e2e::make_tree(tmp.path(), {{".rules", "- top\n- near\n- /a/b/anchored\n"}, {"a/.rules", "+ near\n"},
                                {"a/b/.rules", "- here\n"}, {"a/b/c/f", ""}, {"a/b/d/f", ""}});
    set_curr_dir(tmp / "a");
    parse_filter_str(&filter_list, (": " + tmp.path() + "/.rules").c_str(), rule_template(0), 0);
    void *b = push_local_filters("b", 1);
    // After the first push the rule keeps just the file name, which is then looked up in each
    // directory.
    EXPECT_STREQ(filter_list.head->pattern, ".rules");
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "b/top", 0), -1);
    // The nearer file wins: "+ near" in a/.rules is consulted before "- near" in the parent's
    // file.
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "b/near", 0), 1);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "b/here", 0), -1);
    // The rule /a/b/anchored is anchored to the directory of its own file, and b/anchored seen
    // from a is that very path.
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "b/anchored", 0), -1);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "b/c/anchored", 0), 0);

    // The parents are not read again for the next directory.
    unlink((tmp / ".rules").c_str());
    void *c = push_local_filters("b/c", 3);
    // The file holding this rule was removed above, so the match comes from what was read earlier.
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "b/c/top", 0), -1);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "b/c/here", 0), -1);
    pop_local_filters(c);
    pop_local_filters(b);
    // Leaving the first directory keeps what the scan read for its siblings.
    void *d = push_local_filters("b/d", 3);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "b/d/top", 0), -1);
    // This rule came from b/.rules and was dropped when b was popped, unlike the rules of the
    // parents.
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "b/d/here", 0), 0);
    pop_local_filters(d);
    clear_filter_list(&filter_list);

    // Not inherited: only the directory's own file counts.
    e2e::write_file(tmp / ".rules", "- top\n");
    parse_filter_str(&filter_list, (":n " + tmp.path() + "/.rules").c_str(), rule_template(0), 0);
    // The file above now excludes top again, but with "n" it is not consulted.
    b = push_local_filters("b", 1);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "b/top", 0), 0);
    EXPECT_EQ(check_filter(&filter_list, OUT_INFO, "b/here", 0), -1);
    pop_local_filters(b);
}

// set_filter_dir stores a cleaned absolute directory with a trailing slash in dirbuf, and
// parse_merge_name resolves names against it.
TEST_F(LocalFilters, MergeNamesResolveAgainstTheFilterDirectory)
{
    set_curr_dir("/srv/data");
    // The length 10 covers the whole string; the "sub/.." pair and the final "." are removed.
    set_filter_dir("sub/../d/.", 10);
    EXPECT_STREQ(dirbuf, "/srv/data/d/");
    set_filter_dir("/", 1);
    EXPECT_STREQ(dirbuf, "/");
    set_filter_dir("/srv/x", 6);
    // A name without a slash is returned unchanged, since it is looked up in each directory.
    EXPECT_STREQ(parse_merge_name(".rules", nullptr, 0), ".rules");
    EXPECT_STREQ(parse_merge_name("r/../.rules", nullptr, 0), "/srv/x/.rules");
    EXPECT_STREQ(parse_merge_name("/etc/./rules", nullptr, 0), "/etc/rules");
    // The length goes in as 7, so "XYZ" is ignored, and comes out as the length of the result. The
    // last argument skips one leading character, the slash, which leaves the 13 characters of
    // "srv/x/a/rules".
    unsigned int len = 7;
    EXPECT_STREQ(parse_merge_name("a/rulesXYZ", &len, 1), "srv/x/a/rules");
    EXPECT_EQ(len, 13u);
    std::string longname(1100, 'n');
    // A result too long for a path gives null instead of a shortened name.
    EXPECT_EQ(parse_merge_name(("d/" + longname).c_str(), nullptr, 0), nullptr);
}

// Sending also edits the local list: rules meant for the other side are written out and then
// removed. When pushing, "H secret" is kept and not sent, "P keep" is sent and not kept, and "-
// *.o" is both.
TEST_F(FilterExchange, SidesDecideWhatIsSentAndKept)
{
    struct row {
        bool sender;
        int protocol;
        std::vector<const char *> rules;
        std::vector<std::string> sent;
        std::vector<std::string> kept;
    };
    const row rows[] = {
        // Pushing: hide stays here, protect goes to the receiver only.
        {true, 31, {"H secret", "P keep", "- *.o"}, {"-r keep", "- *.o"}, {"-s secret", "- *.o"}},
        {false, 31, {"H secret", "P keep"}, {"-s secret"}, {"-r keep"}},
        {false, 28, {"- a", "+ b", "- + c"}, {"a", "+ b", "- + c"}, {"- a", "+ b", "- + c"}},
        {false, 29, {"- a"}, {"- a", "- .part/"}, {"- a", "-p .part/"}},
        {false, 30, {"-p x/"}, {"-p x/"}, {"-p x/"}},
        {false, 31, {}, {}, {}},
    };
    // The partial directory's rule: perishable and directory-only.
    const uint32_t partial = RULE_NO_PREFIXES | RULE_DIR_ONLY | RULE_PERISHABLE;
    for (const auto &r : rows) {
        // Options and protocol are set again for each row, before parsing, so that no row depends
        // on the one before it.
        reset_options_for_test();
        session.am_sender = r.sender;
        opts.recurse = opts.xfer_dirs = opts.delete_mode = 1;
        session.protocol_version = r.protocol;
        for (const char *rule : r.rules)
            parse_filter_str(&filter_list, rule, rule_template(0), 0);
        // The partial directory's rule is added for protocol 29 alone. It is sent as a plain
        // exclude but stays perishable in the local list.
        if (r.protocol == 29)
            parse_filter_str(&filter_list, ".part", rule_template(partial), 0);
        std::string raw;
        EXPECT_EQ(sent_rules(&raw), r.sent);
        if (r.rules.empty()) {
            // An empty list still sends its terminator, a 0 length of four bytes.
            EXPECT_EQ(raw, std::string(4, '\0'));
        }
        EXPECT_EQ(texts(filter_list), r.kept);
        clear_filter_list(&filter_list);
    }
}

// With delete_excluded, "- *.o" becomes a sender-side rule: it still hides files here but is not
// sent, so it does not protect them from deletion on the receiver.
TEST_F(FilterExchange, DeleteExcludedKeepsPlainRulesOnTheSender)
{
    session.am_sender = 1;
    opts.recurse = opts.xfer_dirs = opts.delete_mode = opts.delete_excluded = 1;
    parse_filter_str(&filter_list, "- *.o", rule_template(0), 0);
    parse_filter_str(&filter_list, "P keep", rule_template(0), 0);
    parse_filter_str(&filter_list, ": .rules", rule_template(0), 0);
    // Sending has to come first, because the next line checks the list as sending leaves it.
    EXPECT_EQ(sent_rules(), (std::vector<std::string>{"-r keep", ": .rules"}));
    EXPECT_EQ(texts(filter_list), (std::vector<std::string>{"-s *.o", ": .rules"}));
}

// Each rule uses a feature that the given protocol cannot carry, so sending ends the run with code
// 2 instead of dropping the rule.
TEST_F(FilterExchange, ModernRulesFailAgainstOldPeers)
{
    const struct {
        const char *rule;
        int protocol;
        bool sender;
    } rows[] = {
        {"-/ anchored", 28, false},
        {": .per-dir", 28, false},
        {"-p perishable", 29, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.rule);
        session.protocol_version = r.protocol;
        session.am_sender = r.sender;
        opts.recurse = opts.xfer_dirs = opts.delete_mode = 1;
        parse_filter_str(&filter_list, r.rule, rule_template(0), 0);
        int devnull[2];
        ASSERT_EQ(pipe(devnull), 0);
        // The exit happens in a child process, so the rule is still in this process's list and is
        // cleared below.
        EXPECT_EXIT(send_filter_list(devnull[1]), ::testing::ExitedWithCode(2), "too modern for remote tovel");
        close(devnull[0]);
        close(devnull[1]);
        clear_filter_list(&filter_list);
    }
}

// Writes rules by hand in transfer form and reads them with recv_filter_list. The second part
// sends a length of 5120 with no text after it: the length alone is enough for the refusal.
TEST_F(FilterExchange, ReceivedRulesAreParsedAndBounded)
{
    session.am_sender = 1;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    for (const char *rule : {"- a", "+/ b/", ":n .r"}) {
        write_int(fds[1], (int32)strlen(rule));
        write_buf(fds[1], rule, strlen(rule));
    }
    write_int(fds[1], 0);
    close(fds[1]);
    recv_filter_list(fds[0]);
    close(fds[0]);
    EXPECT_EQ(texts(filter_list), (std::vector<std::string>{"- a", "+/ b/", ":n .r"}));
    clear_filter_list(&filter_list);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    write_int(p[1], 5120);
    EXPECT_EXIT(recv_filter_list(p[0]), ::testing::ExitedWithCode(22), "buffer overflow in recv_rules");
    close(p[0]);
    close(p[1]);
}

namespace {

// Rule texts as they travel: each an int length and its bytes, then a 0.
std::string rules_wire(std::initializer_list<const char *> rules)
{
    std::string w;
    // Writes the lowest byte first, so 3 becomes 3, 0, 0, 0.
    auto put_int = [&w](uint32_t v) {
        for (int i = 0; i < 4; i++)
            w += (char)(v >> (8 * i));
    };
    for (const char *rule : rules) {
        put_int((uint32_t)strlen(rule));
        w += rule;
    }
    put_int(0);
    return w;
}

// Decodes the bytes into filter_list. On failure the return value gives the kind of error, and for
// bad data r also carries the message and exit code.
int decode_rules(const std::string &w, int protocol, wire_reader *r)
{
    wire_init_bytes(r, std::span((const uchar *)w.data(), w.size()), protocol);
    return get_filter_rules(r, &filter_list);
}

} // namespace

TEST_F(FilterExchange, RulesDecodeFromBytesAndCutListsRunShort)
{
    const std::string w = rules_wire({"- a", "+/ b/", ":n .r"});
    wire_reader r;
    ASSERT_EQ(decode_rules(w, 31, &r), WIRE_OK);
    // Nothing left over means that the closing 0 was consumed too.
    EXPECT_EQ(wire_left(&r), 0u);
    EXPECT_EQ(texts(filter_list), (std::vector<std::string>{"- a", "+/ b/", ":n .r"}));
    clear_filter_list(&filter_list);

    // Below protocol 29 only the old "+ " and "- " prefixes are known.
    ASSERT_EQ(decode_rules(rules_wire({"+ keep", "-/ x"}), 28, &r), WIRE_OK);
    // At protocol 28 "-/ x" has no known prefix, so the whole text becomes the pattern of an
    // exclude.
    EXPECT_EQ(texts(filter_list), (std::vector<std::string>{"+ keep", "- -/ x"}));
    clear_filter_list(&filter_list);

    // Each cut removes at least part of the closing 0, so the result is a short read wherever the
    // cut falls, even at 0 bytes.
    for (size_t cut = 0; cut < w.size(); cut++) {
        EXPECT_EQ(decode_rules(w.substr(0, cut), 31, &r), WIRE_ERR_SHORT) << "cut at " << cut;
        // Rules decoded before a failure stay in the list, so it is cleared for the next cut.
        clear_filter_list(&filter_list);
    }
}

// A length that cannot be right is reported as bad data, with the message and exit code stored in
// the reader instead of ending the process.
TEST_F(FilterExchange, BadRuleLengthsRecordTheirMessage)
{
    const std::string msg = std::string("ERROR: buffer overflow in recv_rules [") + who_am_i() + "]\n";
    // Read lowest byte first, these are 5120, then -1 and the most negative value when taken as
    // signed numbers.
    for (const char *w : {"\x00\x14\x00\x00", "\xff\xff\xff\xff", "\x00\x00\x00\x80"}) {
        wire_reader r;
        // The explicit 4 keeps the NUL bytes in the length.
        EXPECT_EQ(decode_rules(std::string(w, 4) + "- a", 31, &r), WIRE_ERR_BAD);
        EXPECT_EQ(r.msg, msg);
        EXPECT_EQ(r.exit_code, RERR_MALLOC);
    }
    // The longest text that fits the line is read (what the parser makes
    // of it is its own affair).
    wire_reader r;
    // 2 + BIGPATHBUF_LEN - 3 is BIGPATHBUF_LEN - 1 characters, which leaves one byte for the NUL.
    const std::string longest = "- " + std::string(BIGPATHBUF_LEN - 3, 'x');
    EXPECT_EQ(decode_rules(rules_wire({longest.c_str()}), 31, &r), WIRE_OK);
    EXPECT_EQ(wire_left(&r), 0u);
    clear_filter_list(&filter_list);
}

// The syntax errors that end the run when rules are parsed locally are here stored in the reader
// with RERR_SYNTAX.
TEST_F(FilterExchange, RulesThatDoNotParseRecordTheParsersMessage)
{
    const struct {
        const char *text;
        const char *msg;
    } cases[] = {
        {"x y", "Unknown filter rule: `x y'\n"},
        {"-z a", "invalid modifier 'z' at position 1 in filter rule: -z a\n"},
        {"! a", "'!' rule has trailing characters: ! a\n"},
        {"- ", "unexpected end of filter rule: - \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        wire_reader r;
        // The bad rule sits between two good ones, which shows that decoding stops there: "- kept"
        // stays in the list and "- never" is not reached.
        EXPECT_EQ(decode_rules(rules_wire({"- kept", c.text, "- never"}), 31, &r), WIRE_ERR_BAD);
        EXPECT_STREQ(r.msg, c.msg);
        EXPECT_EQ(r.exit_code, RERR_SYNTAX);
        EXPECT_EQ(texts(filter_list), (std::vector<std::string>{"- kept"}));
        clear_filter_list(&filter_list);
    }
}
