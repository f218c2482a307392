// Wildcard matcher over one string or a list of string pieces. Owns only the
// matching itself; callers decide which part of a path to hand it.
#include "lib/wildmatch.h"

#include <cctype>
#include <cstring>
#include <functional>
#include <unordered_map>

namespace {

// Results of the inner matcher. ABORT_ALL: no later starting point can match
// either; ABORT_TO_STARSTAR: a single "*" would have had to cross a "/", so
// only an earlier "**" can still produce a match.
constexpr int WM_MATCH = 1;
constexpr int WM_NOMATCH = 0;
constexpr int WM_ABORT_ALL = -1;
constexpr int WM_ABORT_TO_STARSTAR = -2;

using upiece = const unsigned char *;

// Set only while iwildmatch runs.
bool force_lower_case;

// Moves `text` past exhausted pieces; false when all pieces are used up.
inline bool next_char(upiece &text, const upiece *&rest)
{
    while (*text == '\0') {
        if (*rest == nullptr)
            return false;
        text = *rest++;
    }
    return true;
}

// True when no "/" remains in the current piece or any later one.
bool no_slash_left(upiece text, const upiece *rest)
{
    if (strchr((const char *)text, '/'))
        return false;
    for (; *rest; rest++) {
        if (strchr((const char *)*rest, '/'))
            return false;
    }
    return true;
}

bool class_member(const unsigned char *name, size_t len, int ch, bool *known)
{
    struct cls {
        const char *name;
        int (*test)(int);
    };
    static const cls classes[] = {
        {"alnum", isalnum}, {"alpha", isalpha}, {"cntrl", iscntrl},
        {"digit", isdigit}, {"graph", isgraph}, {"lower", islower},
        {"print", isprint}, {"punct", ispunct}, {"space", isspace},
        {"upper", isupper}, {"xdigit", isxdigit},
    };
    *known = true;
    if (len == 5 && memcmp(name, "blank", 5) == 0)
        return ch == ' ' || ch == '\t';
    for (const cls &c : classes) {
        if (strlen(c.name) == len && memcmp(name, c.name, len) == 0)
            return c.test(ch) != 0;
    }
    *known = false;
    return false;
}

// Matches the bracket expression starting just after its "[" against `t_ch`.
// On return `*pp` points at the closing "]". Gives WM_MATCH, WM_NOMATCH or
// WM_ABORT_ALL for a malformed expression.
int match_bracket(const unsigned char **pp, int t_ch)
{
    const unsigned char *p = *pp;
    bool negated = false;
    if (*p == '!' || *p == '^') {
        negated = true;
        p++;
    }
    bool member = false;
    // The last single-character member, the lower bound of a possible range;
    // -1 after a range or a class, where a "-" is literal.
    int prev = -1;
    bool first = true;
    for (;; p++) {
        int ch = *p;
        if (ch == '\0')
            return WM_ABORT_ALL;
        if (ch == ']' && !first)
            break;
        first = false;
        if (ch == '\\') {
            ch = *++p;
            if (ch == '\0')
                return WM_ABORT_ALL;
            if (t_ch == ch)
                member = true;
            prev = ch;
        } else if (ch == '-' && prev >= 0 && p[1] != '\0' && p[1] != ']') {
            int hi = *++p;
            if (hi == '\\') {
                hi = *++p;
                if (hi == '\0')
                    return WM_ABORT_ALL;
            }
            if (t_ch >= prev && t_ch <= hi)
                member = true;
            prev = -1;
        } else if (ch == '[' && p[1] == ':') {
            const unsigned char *name = p + 2;
            const unsigned char *close = name;
            while (*close != '\0' && *close != ']')
                close++;
            if (*close == '\0')
                return WM_ABORT_ALL;
            if (close > name && close[-1] == ':') {
                bool known;
                if (class_member(name, close - name - 1, t_ch, &known))
                    member = true;
                if (!known)
                    return WM_ABORT_ALL;
                p = close;
                prev = -1;
            } else {
                // Not a class: the "[" is an ordinary member and the ":"
                // is read next.
                if (t_ch == '[')
                    member = true;
                prev = '[';
            }
        } else {
            if (t_ch == ch)
                member = true;
            prev = ch;
        }
    }
    *pp = p;
    if (member == negated || t_ch == '/')
        return WM_NOMATCH;
    return WM_MATCH;
}

// A pattern of many stars can send the matcher back to the same pattern
// position at the same text position again and again, exponentially often.
// Past WILD_MEMO_AFTER tries within one match the answers that let the search
// go on are remembered, which bounds the work by the pattern length times the
// text length times the stars; ordinary patterns never get there and never
// allocate.
constexpr size_t WILD_MEMO_AFTER = 1 << 12;

struct wild_key {
    const unsigned char *p;
    upiece text;
    bool operator==(const wild_key &o) const { return p == o.p && text == o.text; }
};
struct wild_key_hash {
    size_t operator()(const wild_key &k) const
    {
        return std::hash<const void *>()(k.p) * 31 + std::hash<const void *>()(k.text);
    }
};

size_t wild_tries;
std::unordered_map<wild_key, int, wild_key_hash> *wild_memo;

int dowild(const unsigned char *p, upiece text, const upiece *rest);

// One try of the rest of the pattern at one text position, from a star.
int try_star(const unsigned char *p, upiece text, const upiece *rest)
{
    if (++wild_tries <= WILD_MEMO_AFTER)
        return dowild(p, text, rest);
    if (!wild_memo)
        wild_memo = new std::unordered_map<wild_key, int, wild_key_hash>;
    auto it = wild_memo->find({p, text});
    if (it != wild_memo->end())
        return it->second;
    int r = dowild(p, text, rest);
    if (r == WM_NOMATCH || r == WM_ABORT_TO_STARSTAR)
        wild_memo->emplace(wild_key{p, text}, r);
    return r;
}

// A whole match from its start: the tries are counted afresh and any
// remembered answers dropped at the end.
int match_from(const unsigned char *p, upiece text, const upiece *rest)
{
    wild_tries = 0;
    int r = dowild(p, text, rest);
    delete wild_memo;
    wild_memo = nullptr;
    return r;
}

int dowild(const unsigned char *p, upiece text, const upiece *rest)
{
    for (; *p != '\0'; p++, text++) {
        int p_ch = *p;
        int t_ch;
        if (next_char(text, rest)) {
            t_ch = *text;
        } else {
            if (p_ch != '*')
                return WM_ABORT_ALL;
            t_ch = '\0';
        }
        if (force_lower_case && isupper(t_ch))
            t_ch = tolower(t_ch);

        switch (p_ch) {
        case '\\':
            // The next pattern character is literal; a backslash that ends
            // the pattern compares with a NUL and so never matches.
            p_ch = *++p;
            if (t_ch != p_ch)
                return WM_NOMATCH;
            break;
        case '?':
            if (t_ch == '/')
                return WM_NOMATCH;
            break;
        case '*': {
            bool match_slash = false;
            if (p[1] == '*') {
                match_slash = true;
                while (p[1] == '*')
                    p++;
            }
            p++;
            if (*p == '\0') {
                if (match_slash || no_slash_left(text, rest))
                    return WM_MATCH;
                return WM_NOMATCH;
            }
            for (;;) {
                if (!next_char(text, rest))
                    return WM_ABORT_ALL;
                int r = try_star(p, text, rest);
                if (r != WM_NOMATCH) {
                    if (!match_slash || r != WM_ABORT_TO_STARSTAR)
                        return r;
                } else if (!match_slash && *text == '/') {
                    return WM_ABORT_TO_STARSTAR;
                }
                text++;
            }
        }
        case '[': {
            int r = match_bracket(&++p, t_ch);
            if (r != WM_MATCH)
                return r;
            break;
        }
        default:
            if (t_ch != p_ch)
                return WM_NOMATCH;
            break;
        }
    }
    return next_char(text, rest) ? WM_NOMATCH : WM_MATCH;
}

int doliteral(const unsigned char *s, upiece text, const upiece *rest)
{
    for (; *s != '\0'; s++, text++) {
        if (!next_char(text, rest) || *text != *s)
            return WM_NOMATCH;
    }
    return next_char(text, rest) ? WM_NOMATCH : WM_MATCH;
}

// Finds where the last `count` path elements of the concatenated text
// begin. `*a` is moved to the pieces after the one holding that position.
// Null when the text has fewer elements.
upiece trailing_N_elements(const upiece **a, int count)
{
    const upiece *pieces = *a;
    int n = 0;
    while (pieces[n])
        n++;
    int slashes = 0;
    for (int i = n - 1; i >= 0; i--) {
        for (const unsigned char *s = pieces[i] + strlen((const char *)pieces[i]); s > pieces[i];) {
            if (*--s == '/' && ++slashes == count) {
                *a = pieces + i + 1;
                return s + 1;
            }
        }
    }
    if (n > 0 && slashes == count - 1) {
        *a = pieces + 1;
        return pieces[0];
    }
    return nullptr;
}

upiece select_text(const upiece **a, int where)
{
    if (where > 0)
        return trailing_N_elements(a, where);
    upiece text = **a;
    if (text)
        (*a)++;
    return text;
}

} // namespace

bool wildmatch(const char *pattern, const char *text)
{
    static const upiece no_more[] = {nullptr};
    return match_from((const unsigned char *)pattern, (upiece)text, no_more) == WM_MATCH;
}

bool iwildmatch(const char *pattern, const char *text)
{
    force_lower_case = true;
    bool ret = wildmatch(pattern, text);
    force_lower_case = false;
    return ret;
}

bool wildmatch_array(const char *pattern, const char *const *texts, int where)
{
    const unsigned char *p = (const unsigned char *)pattern;
    const upiece *a = (const upiece *)texts;
    upiece text = select_text(&a, where);
    if (!text)
        return false;
    int r = match_from(p, text, a);
    if (r != WM_MATCH && where < 0 && r != WM_ABORT_ALL) {
        // Retry after every "/" until a try gives a definite answer.
        for (;;) {
            if (!next_char(text, a))
                return false;
            if (*text++ == '/') {
                r = match_from(p, text, a);
                if (r != WM_NOMATCH && r != WM_ABORT_TO_STARSTAR)
                    break;
            }
        }
    }
    return r == WM_MATCH;
}

bool litmatch_array(const char *string, const char *const *texts, int where)
{
    const upiece *a = (const upiece *)texts;
    upiece text = select_text(&a, where);
    if (!text)
        return false;
    return doliteral((const unsigned char *)string, text, a) == WM_MATCH;
}
