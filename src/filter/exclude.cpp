// Filter rules: the process-wide rule lists and the parsing of rule texts and
// rule files into them. Rules are held as their rule texts, in order, with the
// few flags the option parser and the rule exchange need (include, side,
// merge, clear); pattern matching is not done here yet.
#include "filter/exclude.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common.h"
#include "log/log.h"
#include "options/options.h"
#include "process/cleanup.h"

filter_rule_list filter_list = {nullptr, nullptr, nullptr, ""};
filter_rule_list cvs_filter_list = {nullptr, nullptr, nullptr, " [global CVS]"};
filter_rule_list daemon_filter_list = {nullptr, nullptr, nullptr, " [daemon]"};

// Bits of a template that every rule parsed with it inherits.
constexpr uint32_t TEMPLATE_COPIED = RULE_PERISHABLE | RULE_NEGATE | RULE_DIR_ONLY | RULE_INCLUDE | RULE_ANCHOR_ABS;

filter_rule *rule_template(uint32_t rflags)
{
    static filter_rule tmpl;
    memset(&tmpl, 0, sizeof tmpl);
    tmpl.rflags = rflags;
    return &tmpl;
}

static void append_rule(filter_rule_list *listp, const char *text, size_t len, uint32_t rflags)
{
    filter_rule *rule = new_array0(filter_rule, 1);
    rule->pattern = new_array(char, len + 1);
    memcpy(rule->pattern, text, len);
    rule->pattern[len] = '\0';
    rule->rflags = rflags;
    if (listp->tail) {
        rule->next = listp->tail->next;
        listp->tail->next = rule;
    } else {
        rule->next = listp->head;
        listp->head = rule;
    }
    listp->tail = rule;
}

void clear_filter_list(filter_rule_list *listp)
{
    if (!listp->tail)
        return;
    filter_rule *rule = listp->head, *stop = listp->tail->next;
    while (rule != stop) {
        filter_rule *next = rule->next;
        free(rule->pattern);
        free(rule);
        rule = next;
    }
    listp->head = listp->tail = nullptr;
}

// Does `s` start with the keyword `kw` followed by a rule-name terminator?
static bool starts_keyword(const char *s, size_t len, const char *kw)
{
    size_t kwlen = strlen(kw);
    if (len < kwlen || strncmp(s, kw, kwlen) != 0)
        return false;
    char c = kwlen < len ? s[kwlen] : '\0';
    return c == '\0' || c == ' ' || c == '\t' || c == '_' || c == ',';
}

// The flags a full-syntax rule text announces by its rule name.
static uint32_t rule_name_flags(const char *s, size_t len)
{
    struct name_flags {
        char ch;
        const char *kw;
        uint32_t flags;
    };
    static const name_flags names[] = {
        {'-', "exclude", 0},
        {'+', "include", RULE_INCLUDE},
        {'.', "merge", RULE_MERGE},
        {':', "dir-merge", RULE_MERGE | RULE_DIR_MERGE},
        {'H', "hide", RULE_SENDER},
        {'S', "show", RULE_INCLUDE | RULE_SENDER},
        {'P', "protect", RULE_RECEIVER},
        {'R', "risk", RULE_INCLUDE | RULE_RECEIVER},
        {'!', "clear", RULE_CLEAR},
    };
    for (const auto &n : names) {
        if (starts_keyword(s, len, n.kw) || s[0] == n.ch)
            return n.flags;
    }
    return 0;
}

// A "." / "merge" rule reads its file at once: the rule name, an optional
// ",", modifiers up to a space or "_", then the file name.
static void merge_file_now(filter_rule_list *listp, const char *tok, size_t len, const filter_rule *tmpl)
{
    size_t i = tok[0] == '.' ? 1 : strlen("merge");
    if (i < len && tok[i] == ',')
        i++;
    uint32_t flags = tmpl->rflags & (RULE_SENDER | RULE_RECEIVER | RULE_PERISHABLE);
    bool exclude_self = false;
    for (; i < len && tok[i] != ' ' && tok[i] != '_'; i++) {
        switch (tok[i]) {
        case '-': flags |= RULE_NO_PREFIXES; break;
        case '+': flags |= RULE_NO_PREFIXES | RULE_INCLUDE; break;
        case 'w': flags |= RULE_WORD_SPLIT; break;
        case 'C': flags |= RULE_CVS | RULE_NO_PREFIXES | RULE_WORD_SPLIT; break;
        case 'e': exclude_self = true; break;
        case 'n': case 'p': case 's': case 'r': case '/': break;
        default:
            rprintf(OUT_ERROR, "invalid modifier '%c' at position %d in filter rule: %.*s\n",
                    tok[i], (int)i, (int)len, tok);
            exit_cleanup(RERR_SYNTAX);
        }
    }
    if (i < len)
        i++;
    char name[PATHBUF_LEN];
    size_t nlen = len - i;
    if (nlen >= sizeof name) {
        rprintf(OUT_ERROR, "discarding over-long filter: %.*s\n", (int)len, tok);
        return;
    }
    memcpy(name, tok + i, nlen);
    name[nlen] = '\0';
    if (!nlen)
        strcpy(name, ".cvsignore");
    if (exclude_self) {
        const char *base = strrchr(name, '/');
        base = base ? base + 1 : name;
        char self[PATHBUF_LEN + 2];
        snprintf(self, sizeof self, "- %s", base);
        append_rule(listp, self, strlen(self), 0);
    }
    parse_filter_file(listp, name, rule_template(flags), PARSE_FATAL);
}

static void add_one(filter_rule_list *listp, const char *tok, size_t len, const filter_rule *tmpl, int xflags)
{
    uint32_t rflags = tmpl->rflags & TEMPLATE_COPIED;
    const char *pat = tok;
    size_t patlen = len;

    if (tmpl->rflags & RULE_NO_PREFIXES) {
        if ((tmpl->rflags & RULE_CVS) && tok[0] == '!') {
            clear_filter_list(listp);
            return;
        }
    } else if (xflags & PARSE_OLD_PREFIXES) {
        if (len >= 2 && (tok[0] == '-' || tok[0] == '+') && tok[1] == ' ') {
            rflags = tok[0] == '+' ? rflags | RULE_INCLUDE : rflags & ~RULE_INCLUDE;
            pat += 2;
            patlen -= 2;
        } else if (len == 1 && tok[0] == '!') {
            clear_filter_list(listp);
            return;
        }
    } else {
        uint32_t named = rule_name_flags(tok, len);
        if (named & RULE_CLEAR) {
            clear_filter_list(listp);
            return;
        }
        if ((named & RULE_MERGE) && !(named & RULE_DIR_MERGE)) {
            merge_file_now(listp, tok, len, tmpl);
            return;
        }
        rflags = (rflags & ~RULE_INCLUDE) | named;
        rflags |= tmpl->rflags & (RULE_SENDER | RULE_RECEIVER);
        if (len >= PATHBUF_LEN) {
            rprintf(OUT_ERROR, "discarding over-long filter: %.*s\n", (int)len, tok);
            return;
        }
        append_rule(listp, tok, len, rflags);
        return;
    }

    if (patlen >= (size_t)PATHBUF_LEN) {
        rprintf(OUT_ERROR, "discarding over-long filter: %.*s\n", (int)patlen, pat);
        return;
    }
    rflags |= tmpl->rflags & (RULE_SENDER | RULE_RECEIVER);
    // Stored in the full rule syntax so that the text can be sent as it is.
    char text[PATHBUF_LEN + 2];
    text[0] = rflags & RULE_INCLUDE ? '+' : '-';
    text[1] = ' ';
    memcpy(text + 2, pat, patlen);
    append_rule(listp, text, patlen + 2, rflags);
}

void parse_filter_str(filter_rule_list *listp, const char *rulestr, const filter_rule *tmpl, int xflags)
{
    if (!rulestr)
        return;
    if (!(tmpl->rflags & RULE_WORD_SPLIT)) {
        if (*rulestr)
            add_one(listp, rulestr, strlen(rulestr), tmpl, xflags);
        return;
    }
    for (const char *p = rulestr;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            p++;
        if (!*p)
            break;
        const char *end = p;
        while (*end && *end != ' ' && *end != '\t' && *end != '\n' && *end != '\r')
            end++;
        add_one(listp, p, end - p, tmpl, xflags);
        p = end;
    }
}

void parse_filter_file(filter_rule_list *listp, const char *fname, const filter_rule *tmpl, int xflags)
{
    if (!fname || !*fname)
        return;

    // Merge rules inside the file reuse the one static template.
    const filter_rule file_tmpl = *tmpl;
    tmpl = &file_tmpl;
    const bool word_split = (tmpl->rflags & RULE_WORD_SPLIT) != 0;
    int fd;
    if (fname[0] == '-' && !fname[1] && !am_server)
        fd = STDIN_FILENO;
    else if ((fd = open(fname, O_RDONLY)) < 0) {
        if (xflags & PARSE_FATAL) {
            rsyserr(OUT_ERROR, errno, "failed to open %sclude file %s",
                    tmpl->rflags & RULE_INCLUDE ? "in" : "ex", fname);
            exit_cleanup(RERR_FILEIO);
        }
        return;
    }

    char line[BIGPATHBUF_LEN];
    size_t len = 0;
    bool overflow = false, at_eof = false;
    while (!at_eof) {
        char ch;
        ssize_t n = read(fd, &ch, 1);
        if (n < 0 && errno == EINTR)
            continue;
        bool eol;
        if (n <= 0) {
            at_eof = true;
            eol = true;
        } else if (eol_nulls)
            eol = ch == '\0';
        else
            eol = ch == '\n' || ch == '\r' || (word_split && (ch == ' ' || ch == '\t'));
        if (!eol) {
            if (len < sizeof line - 1)
                line[len++] = ch;
            else
                overflow = true;
            continue;
        }
        line[len] = '\0';
        if (overflow)
            rprintf(OUT_ERROR, "discarding over-long filter: %s...\n", line);
        else if (len && (word_split || (line[0] != ';' && line[0] != '#')))
            parse_filter_str(listp, line, tmpl, xflags);
        len = 0;
        overflow = false;
    }
    if (fd != STDIN_FILENO)
        close(fd);
}

int check_filter(filter_rule_list *listp, int log_class, const char *name, int is_dir)
{
    (void)listp;
    (void)log_class;
    (void)name;
    (void)is_dir;
    return 0;
}
