/*
 * Drives the glob matcher and its literal counterpart with tables of pattern, input and expected
 * answer, looping over the rows with non-fatal expectations so one bad row does not hide the rest.
 * Single strings go through wildmatch and iwildmatch. The array forms take a null-terminated list
 * of pieces, read as one joined path, plus a number choosing which part of that path is compared.
 * The last test guards running time rather than a result, using near misses that would make naive
 * backtracking explode.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/wildmatch.h"

namespace {

// One row for the single-string matchers; match is the expected answer for the whole text, so
// "foo" against "foobar" expects false.
struct wild_case {
    const char *pattern;
    const char *text;
    bool match;
};

const wild_case single_cases[] = {
    // Literals and the empty pattern.
    {"foo", "foo", true},
    {"foo", "bar", false},
    {"foo", "Foo", false},
    {"foo", "foobar", false},
    {"foobar", "foo", false},
    {"", "", true},
    {"", "a", false},
    // Question mark: any one character but "/".
    {"???", "foo", true},
    {"??", "foo", false},
    {"a?b", "a/b", false},
    {"?*?", "ab", true},
    {"?*?", "a", false},
    {"*?", "", false},
    // Single star stays inside one path element.
    {"*", "foo", true},
    {"*", "", true},
    {"f*", "foo", true},
    {"*f", "foo", false},
    {"*foo*", "foo", true},
    {"*ob*a*r*", "foobar", true},
    {"*ab", "aaaaaaabababab", true},
    {"*ab", "aaaaaaababababa", false},
    {"foo*", "foo/bar", false},
    {"*b", "a/b", false},
    {"*/b", "a/b", true},
    {"a/*/c", "a/b/c", true},
    {"a/*/c", "a/b/x/c", false},
    {"*/*/*", "a/b", false},
    {"*/*/*", "a/b/c", true},
    {"*/*/*", "a/b/c/d", false},
    {"*.c", "x/y.c", false},
    {"*", "a/", false},
    // Double star crosses "/".
    {"foo**", "foo/bar", true},
    {"foo/**", "foo/bar", true},
    {"foo/**", "foo/bar/baz", true},
    {"foo/*", "foo/bar/baz", false},
    {"**/foo", "a/b/foo", true},
    {"**/foo", "foo", false},
    {"**b", "a/b", true},
    {"a/**/c", "a/b/x/c", true},
    {"a/**/c", "a/c", false},
    {"a**c", "a/b/c", true},
    {"**.c", "x/y.c", true},
    {"**/*.c", "src/x.c", true},
    {"**/*.c", "src/a/x.c", true},
    {"**/*.c", "x.c", false},
    {"***", "a/b", true},
    {"a/***/d", "a/b/c/d", true},
    {"**/b/*", "x/b/c/d", false},
    {"**/b/**", "x/b/c/d", true},
    // Bracket expressions: ranges, negation, closing bracket and dash.
    {"[a-c]", "b", true},
    {"[a-c]", "a", true},
    {"[a-c]", "c", true},
    {"[a-c]", "d", false},
    {"[!a-c]", "d", true},
    {"[^a-c]", "d", true},
    {"[!a-c]", "b", false},
    {"[!a]", "/", false},
    {"[/]", "/", false},
    {"[]]", "]", true},
    {"[]a]", "a", true},
    {"[!]]", "]", false},
    {"[!]]", "x", true},
    {"[a-]", "-", true},
    {"[a-]", "a", true},
    {"[-a]", "-", true},
    {"[a-c-z]", "-", true},
    {"[a-c-z]", "z", true},
    {"[a-c-z]", "y", false},
    {"[\\]]", "]", true},
    {"[\\-a]", "-", true},
    {"[\\-a]", "b", false},
    {"[a\\-c]", "b", false},
    {"[a\\-c]", "-", true},
    {"[\\a-c]", "b", true},
    {"[A-\\]]", "Z", true},
    {"[A-\\]]", "^", false},
    {"[c-a]", "b", false},
    {"[\xe0-\xef]", "\xe5", true},
    {"[\xe0-\xef]", "a", false},
    {"[a-c]*", "b/x", false},
    {"[abc]", "", false},
    // Character classes.
    {"[[:digit:]]", "7", true},
    {"[[:digit:]]", "x", false},
    {"[[:alpha:][:digit:]]", "x", true},
    {"[[:alpha:][:digit:]]", "7", true},
    {"[[:alpha:][:digit:]]", "-", false},
    {"[![:digit:]]", "x", true},
    {"[![:digit:]]", "5", false},
    {"[[:blank:]]", " ", true},
    {"[[:blank:]]", "\t", true},
    {"[[:blank:]]", "\n", false},
    {"[[:space:]]", "\n", true},
    {"[[:upper:]]", "A", true},
    {"[[:upper:]]", "a", false},
    {"[[:lower:]]", "a", true},
    {"[[:xdigit:]]", "f", true},
    {"[[:xdigit:]]", "g", false},
    {"[[:punct:]]", "!", true},
    {"[[:alnum:]]", "_", false},
    {"[[:cntrl:]]", "\x01", true},
    {"[[:graph:]]", " ", false},
    {"[[:print:]]", " ", true},
    {"[a-c[:digit:]-]", "-", true},
    {"[a-c[:digit:]-]", "5", true},
    {"[a-c[:digit:]-]", "x", false},
    // "[:" without a closing ":]" is an ordinary "[" member.
    {"[[:]", ":", true},
    {"[[:]", "[", true},
    {"[[:x]", "x", true},
    {"[[:x]", "y", false},
    // Malformed brackets and unknown classes match nothing.
    {"[[:bogus:]]", "b", false},
    {"[[::]]", ":", false},
    {"[abc", "a", false},
    {"[a-", "a", false},
    {"[\\", "\\", false},
    {"[[:digit:", "1", false},
    {"[]", "]", false},
    {"x[", "x[", false},
    // Backslash escapes.
    {"\\*", "*", true},
    {"\\*", "a", false},
    {"\\a", "a", true},
    {"a\\?b", "a?b", true},
    {"a\\?b", "axb", false},
    {"*\\*", "ab*", true},
    {"*\\*", "ab", false},
    {"\\[a]", "[a]", true},
    {"\\", "\\", false},
    {"a\\", "a\\", false},
    {"a\\", "a", false},
};

TEST(Wildmatch, SingleStringTable)
{
    for (const wild_case &c : single_cases) {
        // All rows share this one source line, so the streamed pattern and text are what identify
        // a failing row.
        EXPECT_EQ(wildmatch(c.pattern, c.text), c.match)
            << "pattern '" << c.pattern << "' text '" << c.text << "'";
    }
}

// Since the pattern is left as written, a capital in it can't match: "Hello" fails even against
// "Hello", whose text is compared as "hello". For the same reason "[[:upper:]]" rejects "A", while
// "[a-z]*" accepts "ABC".
TEST(Wildmatch, CaseFoldingLowersTheTextOnly)
{
    const wild_case cases[] = {
        {"hello", "HELLO", true},
        {"h?llo", "HeLLo", true},
        {"[a-z]*", "ABC", true},
        {"hello", "hello", true},
        {"Hello", "Hello", false},
        {"Hello", "hello", false},
        {"[[:upper:]]", "A", false},
        {"*.txt", "README.TXT", true},
    };
    for (const wild_case &c : cases) {
        EXPECT_EQ(iwildmatch(c.pattern, c.text), c.match)
            << "pattern '" << c.pattern << "' text '" << c.text << "'";
    }
    // The folding does not leak into later case-sensitive calls.
    EXPECT_FALSE(wildmatch("hello", "HELLO"));
}

// A row for the array matchers. where is 0 to compare the whole joined path, a positive n to
// compare its last n slash-separated elements, and -1 to let a wildcard pattern start at the
// beginning or after any slash.
struct array_case {
    const char *pattern;
    int where;
    bool match;
};

TEST(Wildmatch, PiecesAndTrailingElements)
{
    // Joined, these read "/home/u/x/y.c". The leading slash makes an empty first element, so there
    // are five: "", home, u, x and y.c. That is why where 5 needs a pattern starting with "/",
    // where 4 starts at "home", and where 6 fails even for "**". With where 2 the compared text is
    // "x/y.c", taken wholly from the second piece, while where 3 gives "u/x/y.c" and spans both.
    const char *pieces[] = {"/home/u", "/x/y.c", nullptr};
    const array_case cases[] = {
        {"x/*.c", 2, true},
        {"u/*.c", 2, false},
        {"y.c", 1, true},
        {"*", 1, true},
        {"u/x/y.c", 3, true},
        {"home/u/x/y.c", 4, true},
        {"/home/*/x/y.c", 5, true},
        {"**", 6, false},
        {"/home/u/x/y.c", 0, true},
        {"**/y.c", 0, true},
        {"*/y.c", 0, false},
        {"x/y.c", 0, false},
        {"x/y.c", -1, true},
        {"u/x", -1, false},
        {"*.c", -1, true},
        {"home/*/x/*.c", -1, true},
    };
    for (const array_case &c : cases) {
        EXPECT_EQ(wildmatch_array(c.pattern, pieces, c.where), c.match)
            << "pattern '" << c.pattern << "' where " << c.where;
    }
}

TEST(Wildmatch, EveryBoundaryRetriesAfterSingleStarAbort)
{
    const char *text[] = {"a/b/x/y.c", nullptr};
    EXPECT_TRUE(wildmatch_array("x/y.c", text, -1));
    EXPECT_TRUE(wildmatch_array("*/y.c", text, -1));
    EXPECT_TRUE(wildmatch_array("b/*/y.c", text, -1));
    EXPECT_FALSE(wildmatch_array("x/y.c", text, 0));
    EXPECT_FALSE(wildmatch_array("c", text, -1));
}

TEST(Wildmatch, EmptyPiecesContributeNothing)
{
    // The empty strings sit before, between and after the real pieces, and the joined text is
    // still "a/b". The trailing one matters for the end of the pattern: "a/b*" succeeds with the
    // star matching nothing, while "a/b?" fails because no character is left.
    const char *pieces[] = {"", "a", "", "/b", "", nullptr};
    EXPECT_TRUE(wildmatch_array("a/b", pieces, 0));
    EXPECT_TRUE(wildmatch_array("b", pieces, 1));
    EXPECT_TRUE(wildmatch_array("a/b*", pieces, 0));
    EXPECT_FALSE(wildmatch_array("a/b?", pieces, 0));
    EXPECT_TRUE(litmatch_array("a/b", pieces, 0));
    // A list with no pieces differs from an empty text: "*" matches "" in the single-string table,
    // yet here both matchers return false, even for an empty literal.
    const char *none[] = {nullptr};
    EXPECT_FALSE(wildmatch_array("*", none, 0));
    EXPECT_FALSE(litmatch_array("", none, 0));
}

// Positive counts select trailing elements as for wildcards, so where 2 compares "x/y.c" without
// its leading slash. With -1, however, the literal form compares the full path and does not retry
// at later elements, so "x/y.c" fails. The "*" row shows that wildcards have no special meaning
// here.
TEST(Wildmatch, LiteralMatchUsesTheSameSelection)
{
    const char *pieces[] = {"/home/u", "/x/y.c", nullptr};
    const array_case cases[] = {
        {"x/y.c", 2, true},
        {"/x/y.c", 2, false},
        {"/home/u/x/y.c", 0, true},
        {"/home/u/x/y.c", -1, true},
        {"x/y.c", -1, false},
        {"/home/u/x/y.c/", 0, false},
        {"/home/u/x/y", 0, false},
        {"*", 1, false},
    };
    for (const array_case &c : cases) {
        EXPECT_EQ(litmatch_array(c.pattern, pieces, c.where), c.match)
            << "string '" << c.pattern << "' where " << c.where;
    }
}

} // namespace

namespace {

// Hopeless retries are cut off, so many stars against a long text that
// almost matches finish at once instead of taking exponential time.
TEST(Wildmatch, ManyStarsAgainstNearMissFinish)
{
    // The text has no "b", so each pattern can fail only at its last character, after the stars
    // have had very many ways to share out the letters.
    std::string text(200, 'a');
    EXPECT_FALSE(wildmatch("*a*a*a*a*a*a*a*a*a*a*a*a*b", text.c_str()));
    EXPECT_FALSE(wildmatch("**a**a**a**a**a**a**a**a**b", text.c_str()));
    std::string path;
    // Builds forty "a/" elements. Each single star is held to one element, so the pattern runs out
    // of slashes long before the text does.
    for (int i = 0; i < 40; i++)
        path += "a/";
    EXPECT_FALSE(wildmatch("*/*/*/*/*/*/*/*/*/*/b", path.c_str()));
}

} // namespace
