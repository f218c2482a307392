// Filter rules: parsing rule texts and rule files into rule lists, matching
// names against a list (first match wins), and the per-directory merge
// lists whose rules follow the sender's walk. Sending the rules to the peer
// is left to rule_exchange.cpp; the wildcard matcher lives in lib/.
#include "filter/exclude.h"

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/exit.h"
#include "base/role.h"
#include "common.h"
#include "io/compat.h"
#include "lib/compat.h"
#include "lib/wildmatch.h"
#include "log/log.h"
#include "base/settings.h"
#include "util/util.h"

// Turns rule text from strings, rule files and per-directory merge files into linked lists, and
// answers for a name whether it is included, excluded or unmentioned. Text flows from
// parse_filter_file to parse_filter_str, which splits rules off with parse_rule_tok and hands them
// to add_rule; check_filter then walks the finished list. Dir-merge rules own a sub-list and are
// also registered in mergelist_parents. As the walk changes directory, change_local_filter_dir
// pops and pushes the contents of those sub-lists, with dirbuf naming the current directory.
// dirbuf, the registry and the static name buffers are shared state, so the code is not reentrant
// across threads.
filter_rule_list filter_list = {nullptr, nullptr, nullptr, ""};
filter_rule_list cvs_filter_list = {nullptr, nullptr, nullptr, " [global CVS]"};
filter_rule_list daemon_filter_list = {nullptr, nullptr, nullptr, " [daemon]"};

// The directory whose merge files are being read: absolute, cleaned and ending in "/". The extra
// byte leaves room for the slash that set_filter_dir appends.
char dirbuf[PATHBUF_LEN + 1];
// Length of dirbuf including its final slash, so a file name can be copied in right at this
// offset.
unsigned int dirbuf_len;
// Updated by set_filter_dir only under opts.sanitize_paths; parse_merge_name passes it to
// sanitize_path.
int dirbuf_depth;
// While nonzero, check_filter passes over perishable rules, and a perishable merge rule is skipped
// with its whole sub-list.
int ignore_perishable;

// The active per-directory merge rules, oldest first.
static filter_rule **mergelist_parents;
// Used and allocated slots of mergelist_parents. The used ones stay dense, because push and pop
// pair saved lists with active ones by index.
static int mergelist_cnt, mergelist_size;
// True while setup_merge_file reads the directories above the current one. It makes
// parse_merge_name resolve even bare names against dirbuf.
static bool parent_dirscan;
// Set once the global CVS rules have been read, so that further "-C" rules do not append them
// again.
static bool cvs_loaded;

// Bits of a template that every rule parsed with it inherits.
constexpr uint32_t TEMPLATE_COPIED = RULE_PERISHABLE | RULE_NEGATE | RULE_DIR_ONLY | RULE_INCLUDE | RULE_ANCHOR_ABS;
// Both bits set, or neither, means that a rule is not limited to one side.
constexpr uint32_t RULE_SIDES = RULE_SENDER | RULE_RECEIVER;
// Longest prefix get_rule_prefix builds, not counting the trailing space and the terminator.
constexpr int MAX_RULE_PREFIX = 15;
// Each directory level takes at least two bytes of a path, a slash and one character, so a path
// that fits the buffer cannot nest deeper than this.
constexpr int MAX_FILTER_DEPTH = PATHBUF_LEN / 2;

static const char default_cvsignore[] =
    "RCS SCCS CVS CVS.adm RCSLOG cvslog.* tags TAGS .make.state .nse_depinfo *~ #* .#* ,* _$* *$ *.old *.bak *.BAK "
    "*.orig *.rej .del-* *.a *.olb *.o *.obj *.so *.exe *.Z *.elc *.ln core .svn/ .git/ .hg/ .bzr/";

// Returns one static rule that the next call overwrites. Parsers copy it on entry, and it must not
// be freed or put into a list.
filter_rule *rule_template(uint32_t rflags)
{
    static filter_rule tmpl;
    memset(&tmpl, 0, sizeof tmpl);
    tmpl.rflags = rflags;
    return &tmpl;
}

// Pops all pushed directory levels and lets the CVS rules be loaded again. Rules in the three
// global lists are not freed here, apart from what popping the levels releases.
void reset_filter_state()
{
    cvs_loaded = false;
    change_local_filter_dir(nullptr, 0, 0);
    ignore_perishable = 0;
}

/* ---- Rule lifetime ---- */

void teardown_mergelist(filter_rule *ex)
{
    // The caller must already have released the rules in the list, since only the list header and
    // its label are freed here.
    filter_rule_list *lp = ex->u.mergelist;
    if (!lp)
        return;
    // Searches from the newest entry down; i ends as the index plus one, or 0 when the rule is not
    // registered.
    int i = mergelist_cnt;
    while (i > 0 && mergelist_parents[i - 1] != ex)
        i--;
    if (DEBUG_GTE(FILTER, 2))
        rprintf(OUT_INFO, "[%s] deactivating mergelist #%d%s\n", who_am_i(), i - 1, lp->debug_type);
    if (i > 0) {
        // Normally the newest; a rule dropped out of order (a rule only the
        // peer needs) closes the gap so later indexes stay dense.
        memmove(mergelist_parents + i - 1, mergelist_parents + i, (mergelist_cnt - i) * sizeof *mergelist_parents);
        mergelist_cnt--;
    }
    free((char *)lp->debug_type);
    free(lp);
    ex->u.mergelist = nullptr;
}

// Frees a rule with everything it owns. For a dir-merge rule that means the rules read in the
// current directory, those from the parent scan, and the registry entry, in that order, because
// teardown_mergelist frees the header through which the first two are reached. A rule dropped
// before add_rule gave it a sub-list has a null pointer here and skips all of this.
void free_filter(filter_rule *rule)
{
    if ((rule->rflags & RULE_DIR_MERGE) && rule->u.mergelist) {
        filter_rule_list *lp = rule->u.mergelist;
        clear_filter_list(lp);
        free_filters(lp->parent_dirscan_head);
        lp->parent_dirscan_head = nullptr;
        teardown_mergelist(rule);
    }
    free(rule->pattern);
    free(rule);
}

void free_filters(filter_rule *rule)
{
    while (rule) {
        // The link is read first because free_filter releases the node that holds it.
        filter_rule *next = rule->next;
        free_filter(rule);
        rule = next;
    }
}

// Empties a list but frees only the rules up to its tail. What follows the tail was inherited from
// an outer directory and belongs to the state saved by push_local_filters, so it is cut off and
// merely dropped from view. With a null tail nothing is freed at all.
void clear_filter_list(filter_rule_list *listp)
{
    if (listp->tail) {
        listp->tail->next = nullptr;
        // Newest first, so a merge list made by a later rule goes before
        // the one made by an earlier rule.
        filter_rule *rev = nullptr;
        for (filter_rule *ent = listp->head, *next; ent; ent = next) {
            next = ent->next;
            ent->next = rev;
            rev = ent;
        }
        // Freeing can recurse: a dir-merge rule in this list takes its own sub-list and registry
        // entry with it, so mergelist_cnt may shrink during this call.
        free_filters(rev);
    }
    listp->head = listp->tail = nullptr;
}

/* ---- Rule text ---- */

static bool is_ws(char c)
{
    return isspace((unsigned char)c) != 0;
}

// Returns the position after the keyword, or null. The character after it must end the word, so
// "merge,e" and "merge_x" match "merge" while "merged" does not.
const char *rule_strcmp(const char *str, const char *keyword, int len)
{
    if (strncmp(str, keyword, len) != 0)
        return nullptr;
    char c = str[len];
    if (c == '\0' || c == '_' || c == ',' || is_ws(c))
        return str + len;
    return nullptr;
}

// When null, a rule that does not parse ends the run; otherwise the message goes to this sink.
static rule_error_sink *rule_errors;

void set_rule_error_sink(rule_error_sink *sink)
{
    rule_errors = sink;
}

// A rule that does not parse: the run ends, or the sink keeps the message
// and the parse stops (the caller sees a null rule).
__attribute__((format(printf, 1, 2))) static filter_rule *invalid_rule(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (rule_errors) {
        // Only the first failure's message is kept; later ones leave it alone.
        if (!rule_errors->failed)
            vsnprintf(rule_errors->msg, sizeof rule_errors->msg, fmt, ap);
        rule_errors->failed = true;
        va_end(ap);
        return nullptr;
    }
    char msg[BIGPATHBUF_LEN + 128];
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    rprintf(OUT_ERROR, "%s", msg);
    exit_cleanup(RERR_SYNTAX);
}

// Splits one rule off the text and moves *rulestr_ptr past it. The returned rule belongs to the
// caller and has flags but no pattern yet: *pat_ptr and *pat_len_ptr point into the input, which
// is not terminated at that length. Null means the end of the text, or a bad rule when an error
// sink is installed. Without word splitting the whole string is one rule, so the following call
// returns null.
filter_rule *parse_rule_tok(const char **rulestr_ptr, const filter_rule *tmpl, int xflags, const char **pat_ptr,
                            unsigned int *pat_len_ptr)
{
    const uint32_t tflags = tmpl->rflags;
    const bool word_split = (tflags & RULE_WORD_SPLIT) != 0;
    const char *s = *rulestr_ptr;
    if (word_split)
        while (is_ws(*s))
            s++;
    if (!*s)
        return nullptr;

    // The token, for messages: the rest of the text, or one word when split.
    const char *tok = s;
    unsigned int tok_len = 0;
    while (tok[tok_len] && !(word_split && is_ws(tok[tok_len])))
        tok_len++;

    // Bits left out of the copy matter as well. RULE_CVS, for one, is not inherited: a pattern in
    // the CVS list carrying it would send check_filter back into that same list without end.
    uint32_t rflags = tflags & TEMPLATE_COPIED;
    // In the two prefix-less modes "!" followed by more text is a pattern.
    bool bang_may_be_pattern = false;
    // In this mode the text is the pattern itself, and a leading "-" or "+" has no special
    // meaning. Only with RULE_CVS can "!" still clear the list.
    if (tflags & RULE_NO_PREFIXES) {
        if (*s == '!' && (tflags & RULE_CVS)) {
            rflags |= RULE_CLEAR;
            bang_may_be_pattern = true;
            s++;
        }
    } else if (xflags & PARSE_OLD_PREFIXES) {
        if ((*s == '-' || *s == '+') && s[1] == ' ') {
            // Only the sign followed by a space counts as a prefix; "-foo" stays a pattern, with
            // the include bit taken from the template.
            rflags = *s == '+' ? rflags | RULE_INCLUDE : rflags & ~RULE_INCLUDE;
            s += 2;
        } else if (*s == '!') {
            rflags |= RULE_CLEAR;
            bang_may_be_pattern = true;
            s++;
        }
    } else {
        struct rule_name {
            char ch;
            const char *keyword;
            uint32_t rflags;
        };
        static const rule_name names[] = {
            {'-', "exclude", 0},
            {'+', "include", RULE_INCLUDE},
            {'.', "merge", RULE_MERGE},
            {':', "dir-merge", RULE_MERGE | RULE_DIR_MERGE | RULE_NEEDS_SETUP},
            {'H', "hide", RULE_SENDER},
            {'S', "show", RULE_INCLUDE | RULE_SENDER},
            {'P', "protect", RULE_RECEIVER},
            {'R', "risk", RULE_INCLUDE | RULE_RECEIVER},
            {'!', "clear", RULE_CLEAR},
        };
        const rule_name *found = nullptr;
        for (const rule_name &n : names) {
            // The single-character form needs no word end, so in "-! foo" the "!" right after the
            // "-" is read as a modifier.
            if (*s == n.ch) {
                found = &n;
                s++;
                break;
            }
            // Keywords are recognised by their initial: c, d, e, h, i, m, p, r, s.
            if (*s == n.keyword[0]) {
                // The initials differ from keyword to keyword, so once one matches and the rest of
                // the word does not, no other entry can fit and the search stops.
                const char *after = rule_strcmp(s, n.keyword, (int)strlen(n.keyword));
                if (!after)
                    break;
                found = &n;
                s = after;
                break;
            }
        }
        if (!found) {
            return invalid_rule("Unknown filter rule: `%.*s'\n", (int)tok_len, tok);
        }
        // An explicit rule name overrides the template's include bit, so "- foo" in a file read
        // with an include template still excludes.
        rflags = (rflags & ~RULE_INCLUDE) | found->rflags;
        // hide, show, protect and risk already fix the side, which makes the modifiers "r", "s"
        // and "C" errors for them.
        const bool side_named = (found->rflags & RULE_SIDES) != 0;
        if (*s == ',')
            s++;
        // Modifiers run up to a space or "_". Each case computes ok from the flags as they were
        // before setting its own bit, so a repeated "+", "-" or "C" is refused.
        if (!(rflags & RULE_CLEAR)) {
            for (; *s && *s != ' ' && *s != '_' && !(word_split && is_ws(*s)); s++) {
                const bool merge = (rflags & RULE_MERGE) != 0;
                bool ok;
                switch (*s) {
                case '!':
                    ok = !merge;
                    rflags |= RULE_NEGATE;
                    break;
                case '+':
                case '-':
                    ok = merge && !(rflags & RULE_NO_PREFIXES);
                    rflags = (rflags & ~RULE_INCLUDE) | RULE_NO_PREFIXES | (*s == '+' ? RULE_INCLUDE : 0);
                    break;
                case '/':
                    ok = true;
                    rflags |= RULE_ANCHOR_ABS;
                    break;
                case 'C':
                    ok = !(rflags & RULE_NO_PREFIXES) && !side_named;
                    // "C" bundles the .cvsignore conventions: bare patterns, split at whitespace,
                    // not inherited by subdirectories. get_rule_prefix relies on this bundle when
                    // it writes "C" in place of the separate letters.
                    rflags |= RULE_CVS | RULE_NO_PREFIXES | RULE_NO_INHERIT | RULE_WORD_SPLIT;
                    break;
                case 'e':
                    ok = merge;
                    rflags |= RULE_EXCLUDE_SELF;
                    break;
                case 'n':
                    ok = merge;
                    rflags |= RULE_NO_INHERIT;
                    break;
                case 'p':
                    ok = true;
                    rflags |= RULE_PERISHABLE;
                    break;
                case 'r':
                    ok = !side_named;
                    rflags |= RULE_RECEIVER;
                    break;
                case 's':
                    ok = !side_named;
                    rflags |= RULE_SENDER;
                    break;
                case 'w':
                    ok = merge;
                    rflags |= RULE_WORD_SPLIT;
                    break;
                default:
                    ok = false;
                    break;
                }
                if (!ok)
                    return invalid_rule("invalid modifier '%c' at position %d in filter rule: %.*s\n", *s,
                                        (int)(s - tok), (int)tok_len, tok);
            }
            // Exactly one separator is skipped; a second space belongs to the pattern.
            if (*s == ' ' || *s == '_')
                s++;
        }
    }

    // A merge file limited to one side passes that side on to each of its rules, so a rule in it
    // that names a side of its own is an error, even when both are the same.
    if (tflags & RULE_SIDES) {
        if (rflags & RULE_SIDES)
            return invalid_rule("specified-side merge file contains specified-side filter: %.*s\n", (int)tok_len, tok);
        rflags |= tflags & RULE_SIDES;
    }

    const char *pat = s;
    unsigned int pat_len = 0;
    while (pat[pat_len] && !(word_split && is_ws(pat[pat_len])))
        pat_len++;

    if (rflags & RULE_CLEAR) {
        // For example "!foo" in old-prefix mode: the "!" was consumed and "foo" remains, so the
        // rule becomes an ordinary one again and stepping back one character gives the
        // four-character pattern "!foo". A lone "!" keeps its clearing meaning.
        if (pat_len) {
            if (!bang_may_be_pattern)
                return invalid_rule("'!' rule has trailing characters: %.*s\n", (int)tok_len, tok);
            rflags &= ~RULE_CLEAR;
            pat--;
            pat_len++;
        }
    } else if (!pat_len && !(rflags & RULE_CVS))
        return invalid_rule("unexpected end of filter rule: %.*s\n", (int)tok_len, tok);

    // Under delete_excluded a rule that names no side is limited to the sending side. Merge rules
    // are left alone here, as the rules they read come through this same step.
    if (opts.delete_excluded && !(rflags & (RULE_MERGE | RULE_SIDES | RULE_CLEAR)))
        rflags |= RULE_SENDER;

    filter_rule *rule = new_array0(filter_rule, 1);
    rule->rflags = rflags;
    *pat_ptr = pat;
    *pat_len_ptr = pat_len;
    *rulestr_ptr = pat + pat_len;
    return rule;
}

// Takes ownership of the rule, and may free it instead of adding it, so callers must not touch the
// rule afterwards. Builds the final pattern text, derives the flags that rule_matches uses to
// choose its method, and registers dir-merge rules.
void add_rule(filter_rule_list *listp, const char *pat, unsigned int pat_len, filter_rule *rule, int xflags)
{
    if (DEBUG_GTE(FILTER, 2)) {
        unsigned int plen;
        const char *prefix = get_rule_prefix(rule, pat, 0, &plen);
        rprintf(OUT_INFO, "[%s] add_rule(%s%.*s%s)%s\n", who_am_i(), prefix ? prefix : "", (int)pat_len, pat,
                rule->rflags & RULE_DIR_ONLY ? "/" : "", listp->debug_type);
    }

    if (xflags & (PARSE_ANCHORED_ABS | PARSE_ABS_IF_SLASH)) {
        // Daemon rules meant only for the other side are of no use here.
        uint32_t side = rule->rflags & RULE_SIDES;
        // A rule marked for both sides equals neither constant and is kept. Per-directory files
        // are filtered here too, as push_local_filters passes PARSE_ANCHORED_ABS.
        if (side == (session.am_sender ? RULE_RECEIVER : RULE_SENDER)) {
            free_filter(rule);
            return;
        }
    }

    // The trailing slash becomes a flag and leaves the text, so it is not counted as a path
    // separator below. A pattern of just "/" is kept as it is.
    if (pat_len > 1 && pat[pat_len - 1] == '/') {
        pat_len--;
        rule->rflags |= RULE_DIR_ONLY;
    }
    int slash_cnt = 0;
    for (unsigned int i = 0; i < pat_len; i++)
        slash_cnt += pat[i] == '/';

    // A "/"-anchored rule read for a directory is anchored to that directory:
    // it gets the filter directory (below the module root) in front.
    const char *prefix = "";
    unsigned int prefix_len = 0;
    if (!(rule->rflags & (RULE_ANCHOR_ABS | RULE_MERGE))
        && (((xflags & (PARSE_ANCHORED_ABS | PARSE_ABS_IF_SLASH)) && pat_len && *pat == '/')
            || ((xflags & PARSE_ABS_IF_SLASH) && memchr(pat, '/', pat_len)))) {
        rule->rflags |= RULE_ANCHOR_ABS;
        // With a module_dirlen of 0, a dirbuf of "/src/lib/" (9 bytes) and the pattern "/foo",
        // prefix_len is 8 and the stored pattern is "/src/lib/foo" with a slash_cnt of 3. The
        // final slash of dirbuf is left out because the pattern brings its own.
        if (pat_len && *pat == '/' && dirbuf_len > module_dirlen + 1) {
            prefix = dirbuf + module_dirlen;
            prefix_len = dirbuf_len - module_dirlen - 1;
            for (unsigned int i = 0; i < prefix_len; i++)
                slash_cnt += prefix[i] == '/';
        }
    }

    const char *suffix = "";
    if ((xflags & PARSE_DIR_WILD3) && (rule->rflags & (RULE_DIR_ONLY | RULE_INCLUDE)) == RULE_DIR_ONLY) {
        rule->rflags &= ~RULE_DIR_ONLY;
        suffix = "/***";
        slash_cnt++;
    }

    size_t suffix_len = strlen(suffix);
    rule->pattern = new_array(char, prefix_len + pat_len + suffix_len + 1);
    char *p = rule->pattern;
    memcpy(p, prefix, prefix_len);
    memcpy(p + prefix_len, pat, pat_len);
    memcpy(p + prefix_len + pat_len, suffix, suffix_len + 1);
    size_t len = prefix_len + pat_len + suffix_len;

    // Without these characters rule_matches can use plain string comparison instead of the
    // wildcard matcher.
    if (strpbrk(p, "*[?")) {
        rule->rflags |= RULE_HAS_WILDCARDS;
        const char *dbl = strstr(p, "**");
        if (dbl) {
            rule->rflags |= RULE_HAS_DOUBLE_STAR;
            if (dbl == p)
                rule->rflags |= RULE_STARTS_DOUBLE_STAR;
            if (len > 2 && strcmp(p + len - 3, "***") == 0)
                rule->rflags |= RULE_ENDS_TRIPLE_STAR;
        }
    }

    if (rule->rflags & RULE_DIR_MERGE) {
        const char *base = strrchr(p, '/');
        base = base ? base + 1 : p;
        // There is one list for each merge file name, whatever directory the rules give. A second
        // rule for the same base name is dropped; it has no sub-list yet, so freeing it leaves the
        // registry alone.
        for (int i = 0; i < mergelist_cnt; i++) {
            const char *other = strrchr(mergelist_parents[i]->pattern, '/');
            other = other ? other + 1 : mergelist_parents[i]->pattern;
            if (strcmp(other, base) == 0) {
                free_filter(rule);
                return;
            }
        }
        filter_rule_list *lp = new_array0(filter_rule_list, 1);
        size_t dlen = strlen(base) + sizeof " [per-dir ]";
        char *dtype = new_array(char, dlen);
        snprintf(dtype, dlen, " [per-dir %s]", base);
        lp->debug_type = dtype;
        rule->u.mergelist = lp;
        if (mergelist_cnt == mergelist_size) {
            mergelist_size += 5;
            mergelist_parents = realloc_array(mergelist_parents, filter_rule *, mergelist_size);
        }
        if (DEBUG_GTE(FILTER, 2))
            rprintf(OUT_INFO, "[%s] activating mergelist #%d%s\n", who_am_i(), mergelist_cnt, lp->debug_type);
        mergelist_parents[mergelist_cnt++] = rule;
    } else
        rule->u.slash_cnt = slash_cnt;

    // New rules go after the tail but before any inherited ones. With inherited rules A and B and
    // a null tail, adding X and then Y gives X Y A B: file order is kept, and since the first
    // match wins, the inner directory overrides the outer.
    if (listp->tail) {
        rule->next = listp->tail->next;
        listp->tail->next = rule;
    } else {
        rule->next = listp->head;
        listp->head = rule;
    }
    listp->tail = rule;
}

// Parses every rule in a string into the list, carrying out clear and merge rules on the way. A
// null string adds nothing, which lets get_cvs_excludes pass an unset environment variable.
void parse_filter_str(filter_rule_list *listp, const char *rulestr, const filter_rule *template_rule, int xflags)
{
    if (!rulestr)
        return;
    // The caller's template may be the static one, which nested parses reuse.
    const filter_rule tmpl = *template_rule;
    const char *pat;
    unsigned int pat_len;
    filter_rule *rule;
    while ((rule = parse_rule_tok(&rulestr, &tmpl, xflags, &pat, &pat_len)) != nullptr) {
        // Keeps the copy into name below within its bounds, terminator included.
        if (pat_len >= (unsigned int)PATHBUF_LEN) {
            rprintf(OUT_ERROR, "discarding over-long filter: %.*s\n", (int)pat_len, pat);
            free_filter(rule);
            continue;
        }
        if (rule->rflags & RULE_CLEAR) {
            if (DEBUG_GTE(FILTER, 2))
                rprintf(OUT_INFO, "[%s] clearing filter list%s\n", who_am_i(), listp->debug_type);
            free_filter(rule);
            // In a per-directory list this also hides the inherited rules, but only until the
            // directory is popped, because they are detached rather than freed.
            clear_filter_list(listp);
            continue;
        }
        char name[PATHBUF_LEN];
        if (rule->rflags & RULE_MERGE) {
            if (!pat_len) {
                pat = ".cvsignore";
                pat_len = (unsigned int)strlen(pat);
            }
            // The pattern points into the rule text and may be followed by more words, so it needs
            // a terminated copy before it can be used as a file name.
            memcpy(name, pat, pat_len);
            name[pat_len] = '\0';
            pat = name;
            if (rule->rflags & RULE_EXCLUDE_SELF) {
                const char *base = strrchr(name, '/');
                base = base ? base + 1 : name;
                // The zeroed rule is a plain exclude. Only the base name is used, so it applies in
                // every directory, and it is placed ahead of whatever the merge file contributes.
                add_rule(listp, base, (unsigned int)strlen(base), new_array0(filter_rule, 1), 0);
                rule->rflags &= ~RULE_EXCLUDE_SELF;
            }
            if (!(rule->rflags & RULE_DIR_MERGE)) {
                unsigned int len = pat_len;
                // A plain merge is read on the spot into the same list, with the rule itself as
                // the template so that its modifiers govern the file's rules. The rule is then
                // freed and never becomes a list entry. A file that cannot be opened ends the run.
                const char *fname = parse_merge_name(name, &len, 0);
                if (fname)
                    parse_filter_file(listp, fname, rule, PARSE_FATAL);
                free_filter(rule);
                continue;
            }
            // dirbuf now names the directory being scanned, not the one being entered, so a nested
            // dir-merge name must be bound to it here; by the time its own list is set up, dirbuf
            // will have moved on.
            if (parent_dirscan) {
                unsigned int len = pat_len;
                const char *fname = parse_merge_name(name, &len, module_dirlen);
                if (!fname) {
                    free_filter(rule);
                    continue;
                }
                pat = fname;
                pat_len = len;
            }
        }
        // Copied because add_rule may free the rule.
        const uint32_t rflags = rule->rflags;
        add_rule(listp, pat, pat_len, rule, xflags);
        // "-C" itself stays in the list as a marker for the place where check_filter consults the
        // CVS list; here the list it refers to is filled.
        if ((rflags & (RULE_CVS | RULE_MERGE)) == RULE_CVS)
            get_cvs_excludes(rflags);
    }
}

// Buffered reading of a rule file; a read cut short by a signal is resumed.
struct rule_reader {
    int fd;
    char buf[4096];
    ssize_t pos = 0, len = 0;

    int next()
    {
        // Refills only when the buffer is used up. A read error looks like the end of the file to
        // the caller.
        if (pos == len) {
            do
                len = read(fd, buf, sizeof buf);
            while (len < 0 && errno == EINTR);
            pos = 0;
            if (len <= 0) {
                len = 0;
                return EOF;
            }
        }
        // The cast keeps a 0xFF byte distinct from EOF.
        return (unsigned char)buf[pos++];
    }
};

// Reads rules from a file, or from standard input for "-" outside the server. A file that cannot
// be opened is silently skipped unless PARSE_FATAL is set, since most directories need not contain
// a merge file.
void parse_filter_file(filter_rule_list *listp, const char *fname, const filter_rule *template_rule, int xflags)
{
    if (!fname || !*fname)
        return;
    const filter_rule tmpl = *template_rule;
    const bool word_split = (tmpl.rflags & RULE_WORD_SPLIT) != 0;

    char path[PATHBUF_LEN];
    int fd = -1;
    bool use_stdin = fname[0] == '-' && !fname[1] && !session.am_server;
    if (use_stdin)
        fd = STDIN_FILENO;
    else if (daemon_filter_list.head) {
        if (strlcpy(path, fname, sizeof path) < sizeof path) {
            // The name is cleaned before the check so that the daemon's rules see the path with
            // its ".." parts collapsed. An excluded file is then reported just as a missing one
            // would be.
            clean_fname(path, CLEAN_COLLAPSE_DOTDOT);
            if (check_filter(&daemon_filter_list, OUT_LOG_ONLY, path, 0) >= 0)
                fd = do_open(path, O_RDONLY, 0);
            else
                errno = ENOENT;
        } else
            errno = ENAMETOOLONG;
    } else
        fd = do_open(fname, O_RDONLY, 0);

    if (DEBUG_GTE(FILTER, 2))
        rprintf(OUT_INFO, "[%s] parse_filter_file(%s,%x,%x)%s\n", who_am_i(), fname, tmpl.rflags, xflags,
                fd < 0 ? " [not found]" : "");
    if (fd < 0) {
        if (xflags & PARSE_FATAL) {
            rsyserr(OUT_ERROR, errno, "failed to open %sclude file %s", tmpl.rflags & RULE_INCLUDE ? "in" : "ex",
                    module_relative(fname));
            exit_cleanup(RERR_FILEIO);
        }
        return;
    }

    rule_reader in;
    in.fd = fd;
    char line[BIGPATHBUF_LEN];
    // The line is handled after at_eof is set as well, so a last line without a line end still
    // counts.
    for (bool at_eof = false; !at_eof;) {
        size_t len = 0;
        bool overflow = false;
        int ch;
        for (;;) {
            if ((ch = in.next()) == EOF) {
                at_eof = true;
                break;
            }
            // A CR LF pair ends two lines, the second of them empty and skipped below. With
            // eol_nulls, line breaks are ordinary bytes unless word splitting also ends the item
            // there.
            if (opts.eol_nulls ? ch == '\0' : ch == '\n' || ch == '\r')
                break;
            if (word_split && isspace(ch))
                break;
            if (len < sizeof line - 1)
                line[len++] = (char)ch;
            else
                overflow = true;
        }
        line[len] = '\0';
        if (overflow)
            rprintf(OUT_ERROR, "discarding over-long filter: %s...\n", line);
        else if (len && (word_split || (line[0] != ';' && line[0] != '#')))
            parse_filter_str(listp, line, &tmpl, xflags);
    }
    if (!use_stdin)
        close(fd);
}

// Writes the prefix that would parse back to this rule's flags, such as "-!p " with a length of 4
// for a negated perishable exclude. Returns a static buffer, or null when the rule cannot be
// expressed for the peer's protocol; callers must allow for that. The length includes the trailing
// space.
const char *get_rule_prefix(const filter_rule *rule, const char *pat, int for_xfer, unsigned int *plen_ret)
{
    static char buf[MAX_RULE_PREFIX + 2];
    const uint32_t rflags = rule->rflags;
    // Before protocol 29 a rule sent to the peer has room for the sign alone, so a modifier that
    // reaches put makes the final length check fail.
    int legal_len = for_xfer && session.protocol_version < 29 ? 1 : MAX_RULE_PREFIX;
    char *op = buf;

    if (rflags & RULE_DIR_MERGE) {
        if (legal_len == 1)
            return nullptr;
        *op++ = ':';
    } else if (rflags & RULE_INCLUDE)
        *op++ = '+';
    else if (legal_len != 1 || ((pat[0] == '-' || pat[0] == '+') && pat[1] == ' '))
        *op++ = '-';
    else
        legal_len = 0;

    // Each modifier is appended only while it fits, so the buffer cannot
    // overrun; a rule with more modifiers than allowed has no prefix.
    auto put = [&](char c) {
        if (op - buf < MAX_RULE_PREFIX)
            *op++ = c;
        else
            legal_len = -1;
    };
    if (rflags & RULE_ANCHOR_ABS)
        put('/');
    if (rflags & RULE_NEGATE)
        put('!');
    if (rflags & RULE_CVS)
        put('C');
    else {
        if (rflags & RULE_NO_INHERIT)
            put('n');
        if (rflags & RULE_WORD_SPLIT)
            put('w');
        if (rflags & RULE_NO_PREFIXES)
            put(rflags & RULE_INCLUDE ? '+' : '-');
    }
    if (rflags & RULE_EXCLUDE_SELF)
        put('e');
    if ((rflags & RULE_SENDER) && (!for_xfer || session.protocol_version >= 29))
        put('s');
    // For an older peer this flag is normally left out, but with delete_excluded on the sender it
    // is added on purpose: it exceeds the one-character limit and the function returns null.
    if ((rflags & RULE_RECEIVER) && (!for_xfer || session.protocol_version >= 29 || (opts.delete_excluded && session.am_sender)))
        put('r');
    // Protocols below 30 have no "p": the sender gives the rule up, while the receiver sends it
    // without the mark.
    if (rflags & RULE_PERISHABLE) {
        if (!for_xfer || session.protocol_version >= 30)
            put('p');
        else if (session.am_sender)
            return nullptr;
    }
    if (op - buf > legal_len)
        return nullptr;
    if (legal_len)
        *op++ = ' ';
    *op = '\0';
    if (plen_ret)
        *plen_ret = (unsigned int)(op - buf);
    return buf;
}

// Fills cvs_filter_list from the built-in patterns, then the home .cvsignore, then $CVSIGNORE. A
// "!" in either later source drops what came before it. The given flags are those of the "-C"
// rule, so its word splitting and prefix-less mode apply throughout.
void get_cvs_excludes(uint32_t rflags)
{
    if (cvs_loaded)
        return;
    // Set before parsing, so that a nested request returns at once.
    cvs_loaded = true;

    parse_filter_str(&cvs_filter_list, default_cvsignore,
                     rule_template(rflags | (session.protocol_version >= 30 ? RULE_PERISHABLE : 0)), 0);

    // A chrooted daemon module has no home directory of its own.
    const char *home = session.am_daemon && module_dir && strcmp(module_dir, "/") == 0 ? "/" : getenv("HOME");
    char fname[PATHBUF_LEN];
    if (home && pathjoin(fname, sizeof fname, home, ".cvsignore") < sizeof fname)
        parse_filter_file(&cvs_filter_list, fname, rule_template(rflags), 0);

    parse_filter_str(&cvs_filter_list, getenv("CVSIGNORE"), rule_template(rflags), 0);
}

/* ---- Matching ---- */

bool rule_matches(const char *fname, const filter_rule *ex, int is_dir)
{
    const bool ret_match = !(ex->rflags & RULE_NEGATE);
    const char *name = fname + (*fname == '/');
    if (!*name)
        return false;

    const char *strings[8];
    int str_cnt = 0;
    // A pattern without slashes or "**" is compared with the last path element alone, so "*.o"
    // matches "a/b/x.o".
    if (!ex->u.slash_cnt && !(ex->rflags & RULE_HAS_DOUBLE_STAR)) {
        const char *p = strrchr(name, '/');
        strings[str_cnt++] = p ? p + 1 : name;
    } else {
        // An absolute rule needs the path from the module root, so a relative name gets the
        // current directory in front. It is passed as pieces to spare building a joined string.
        if ((ex->rflags & RULE_ANCHOR_ABS) && *fname != '/' && curr_dir_len > module_dirlen + 1) {
            strings[str_cnt++] = curr_dir + module_dirlen + 1;
            strings[str_cnt++] = "/";
        } else if ((ex->rflags & RULE_STARTS_DOUBLE_STAR) && *fname != '/')
            strings[str_cnt++] = "/";
        strings[str_cnt++] = name;
    }
    if (is_dir && (ex->rflags & RULE_ENDS_TRIPLE_STAR))
        strings[str_cnt++] = "/";
    else if (!is_dir && (ex->rflags & RULE_DIR_ONLY))
        return !ret_match;
    strings[str_cnt] = nullptr;

    const char *pattern = ex->pattern;
    bool anchored = false;
    if (*pattern == '/') {
        anchored = true;
        pattern++;
    }
    int where;
    // An unanchored "foo/bar" has a slash_cnt of 1, so where is 2: the number of path elements the
    // pattern spans.
    if (!anchored && ex->u.slash_cnt && !(ex->rflags & RULE_HAS_DOUBLE_STAR))
        where = ex->u.slash_cnt + 1;
    else if (!anchored && (ex->rflags & RULE_HAS_DOUBLE_STAR) && !(ex->rflags & RULE_STARTS_DOUBLE_STAR))
        where = -1;
    else
        where = 0;

    bool matched;
    if (ex->rflags & RULE_HAS_WILDCARDS)
        matched = wildmatch_array(pattern, strings, where);
    else if (str_cnt > 1)
        matched = litmatch_array(pattern, strings, where);
    else if (anchored)
        matched = strcmp(strings[0], pattern) == 0;
    else {
        size_t tlen = strlen(strings[0]), plen = strlen(pattern);
        // For "foo/bar" and "x/foo/bar" the tail is equal and the character before it is "/", so
        // it matches; "xfoo/bar" fails on that last test.
        matched = tlen >= plen && strcmp(strings[0] + tlen - plen, pattern) == 0
                  && (tlen == plen || strings[0][tlen - plen - 1] == '/');
    }
    return matched ? ret_match : !ret_match;
}

void report_filter_result(int log_class, const char *name, const filter_rule *ent, int is_dir, const char *type)
{
    if (!DEBUG_GTE(FILTER, 1))
        return;
    // The sending side shows and hides, the receiving side risks and protects.
    static const char *const actions[2][2] = {{"show", "hid"}, {"risk", "protect"}};
    const char *who = who_am_i();
    // The words are stems completed by the "ing" in the format, hence "hid" for "hiding".
    const char *action = actions[*who == 's' ? 0 : 1][(ent->rflags & RULE_INCLUDE) ? 0 : 1];
    rprintf(log_class, "[%s] %sing %s %s because of pattern %s%s%s\n", who, action,
            is_dir ? "directory" : "file", name, ent->pattern, ent->rflags & RULE_DIR_ONLY ? "/" : "", type);
}

// Without daemon rules nothing is excluded, and a name that no rule mentions counts as allowed.
static bool daemon_rules_exclude(const char *name, int is_dir)
{
    return daemon_filter_list.head && check_filter(&daemon_filter_list, OUT_LOG_ONLY, name, is_dir) < 0;
}

static void protect_partial_dir_rule(const char *dir, bool perishable)
{
    // RULE_NO_PREFIXES makes the directory name the whole pattern, whatever characters it starts
    // with. The rule goes to the end of filter_list, so rules already there take precedence.
    uint32_t rflags = RULE_NO_PREFIXES | RULE_DIR_ONLY;
    if (perishable)
        rflags |= RULE_PERISHABLE;
    parse_filter_str(&filter_list, dir, rule_template(rflags), 0);
}

void install_filter_hooks()
{
    daemon_filter_excludes = daemon_rules_exclude;
    protect_partial_dir = protect_partial_dir_rule;
}

// Returns 1 for include, -1 for exclude and 0 when no rule matches. Sub-lists are searched at the
// position of their rule, and only a 0 from them lets the search go on.
int check_filter(filter_rule_list *listp, int log_class, const char *name, int is_dir)
{
    for (const filter_rule *ent = listp->head; ent; ent = ent->next) {
        if (ignore_perishable && (ent->rflags & RULE_PERISHABLE))
            continue;
        // Tested before RULE_CVS because ":C" carries both flags and must use its own
        // per-directory list, not the global one.
        if (ent->rflags & RULE_DIR_MERGE) {
            int rc = check_filter(ent->u.mergelist, log_class, name, is_dir);
            if (rc)
                return rc;
            continue;
        }
        if (ent->rflags & RULE_CVS) {
            int rc = check_filter(&cvs_filter_list, log_class, name, is_dir);
            if (rc)
                return rc;
            continue;
        }
        if (rule_matches(name, ent, is_dir)) {
            report_filter_result(log_class, name, ent, is_dir, listp->debug_type);
            return ent->rflags & RULE_INCLUDE ? 1 : -1;
        }
    }
    return 0;
}

/* ---- Per-directory merge files ---- */

void set_filter_dir(const char *dir, unsigned int dirlen)
{
    unsigned int len = 0;
    if (*dir != '/') {
        memcpy(dirbuf, curr_dir, curr_dir_len);
        dirbuf[curr_dir_len] = '/';
        len = curr_dir_len + 1;
        if (len + dirlen >= (unsigned int)PATHBUF_LEN)
            dirlen = 0;
    } else if (dirlen >= (unsigned int)PATHBUF_LEN)
        dirlen = PATHBUF_LEN - 1;
    memcpy(dirbuf + len, dir, dirlen);
    dirbuf[len + dirlen] = '\0';
    dirbuf_len = (unsigned int)clean_fname(dirbuf, CLEAN_COLLAPSE_DOTDOT);
    if (dirbuf_len > 1 && dirbuf[dirbuf_len - 1] == '.' && dirbuf[dirbuf_len - 2] == '/')
        dirbuf_len -= 2;
    if (dirbuf_len != 1)
        dirbuf[dirbuf_len++] = '/';
    dirbuf[dirbuf_len] = '\0';
    if (opts.sanitize_paths)
        dirbuf_depth = count_dir_elements(dirbuf + module_dirlen);
}

// Resolves a merge file name against dirbuf. A bare name is returned unresolved outside a parent
// scan, which tells setup_merge_file that there is nothing to set up. Otherwise the result is
// absolute, or has prefix_skip bytes of dirbuf removed from its front. It may live in a static
// buffer that the next call overwrites; null means that it was too long.
const char *parse_merge_name(const char *merge_file, unsigned int *len_ptr, unsigned int prefix_skip)
{
    static char buf[PATHBUF_LEN];
    const unsigned int in_len = len_ptr ? *len_ptr : (unsigned int)strlen(merge_file);

    if (!parent_dirscan && *merge_file != '/') {
        // A bare file name is looked for in every directory.
        if (!memchr(merge_file, '/', in_len)) {
            if (!len_ptr)
                return merge_file;
            if (in_len >= sizeof buf)
                goto overflow;
            memcpy(buf, merge_file, in_len);
            buf[in_len] = '\0';
            return buf;
        }
    }

    char tmp[PATHBUF_LEN];
    if (in_len >= sizeof tmp)
        goto overflow;
    memcpy(tmp, merge_file, in_len);
    tmp[in_len] = '\0';
    char fn[PATHBUF_LEN];
    if (opts.sanitize_paths) {
        if (!sanitize_path(fn, tmp, prefix_skip ? "" : nullptr, dirbuf_depth, SP_DEFAULT))
            goto overflow;
    } else {
        memcpy(fn, tmp, in_len + 1);
        clean_fname(fn, CLEAN_COLLAPSE_DOTDOT);
    }

    {
        size_t fn_len = strlen(fn);
        if (*fn == '/') {
            memcpy(buf, fn, fn_len + 1);
        } else {
            // Clamped so that the unsigned subtraction below cannot wrap.
            unsigned int skip = prefix_skip < dirbuf_len ? prefix_skip : dirbuf_len;
            size_t plen = dirbuf_len - skip;
            if (plen + fn_len >= sizeof buf)
                goto overflow;
            memcpy(buf, dirbuf + skip, plen);
            memcpy(buf + plen, fn, fn_len + 1);
            clean_fname(buf, CLEAN_COLLAPSE_DOTDOT);
        }
    }
    if (len_ptr)
        *len_ptr = (unsigned int)strlen(buf);
    return buf;

overflow:
    rprintf(OUT_ERROR, "merge-file name overflows: %.*s\n", (int)in_len, merge_file);
    return nullptr;
}

// Runs once for each dir-merge rule. If its pattern names a directory, the merge files from there
// down to the parent of the current directory are read as inherited rules, and the pattern is cut
// to the file name. Returns 1 when that was done, 0 for a bare name.
int setup_merge_file(int mergelist_num, filter_rule *ex, filter_rule_list *lp)
{
    const char *x = parse_merge_name(ex->pattern, nullptr, 0);
    if (!x || *x != '/')
        return 0;
    if (DEBUG_GTE(FILTER, 2))
        rprintf(OUT_INFO, "[%s] performing parent_dirscan for mergelist #%d%s\n", who_am_i(), mergelist_num,
                lp->debug_type);

    // The directory part with its trailing "/", and from now on the rule
    // names only the file.
    char dir[PATHBUF_LEN + 1];
    strlcpy(dir, x, sizeof dir);
    char *slash = strrchr(dir, '/');
    char *old_pattern = ex->pattern;
    ex->pattern = my_strdup(slash + 1, "setup_merge_file");
    slash[1] = '\0';
    size_t dir_len = strlen(dir);

    char save[PATHBUF_LEN + 1];
    unsigned int save_len = dirbuf_len;
    memcpy(save, dirbuf, dirbuf_len + 1);
    // Only a directory at or above the current one has parents to scan; for others nothing is
    // read, yet the pattern is still shortened.
    if (dir_len <= save_len && memcmp(save, dir, dir_len) == 0) {
        parent_dirscan = true;
        const size_t name_len = strlen(ex->pattern);
        // Every directory from the named one down to, not including, dirbuf.
        for (size_t pos = dir_len; pos < save_len;) {
            memcpy(dirbuf, save, pos);
            dirbuf[pos] = '\0';
            dirbuf_len = (unsigned int)pos;
            char path[PATHBUF_LEN];
            if (pos + name_len < sizeof path) {
                memcpy(path, dirbuf, pos);
                memcpy(path + pos, ex->pattern, name_len + 1);
                parse_filter_file(lp, path, ex, PARSE_ANCHORED_ABS);
            }
            if (ex->rflags & RULE_NO_INHERIT)
                clear_filter_list(lp);
            // Turns the rules read so far into inherited ones, so those of the next, deeper
            // directory are put in front and win.
            lp->tail = nullptr;
            const char *next = strchr(save + pos, '/');
            if (!next)
                break;
            pos = next - save + 1;
        }
        parent_dirscan = false;
        memcpy(dirbuf, save, save_len + 1);
        dirbuf_len = save_len;
    }
    // Records that these rules belong to the merge list itself, not to a directory level, so that
    // they get freed with it.
    lp->parent_dirscan_head = lp->head;
    if (DEBUG_GTE(FILTER, 2))
        rprintf(OUT_INFO, "[%s] completed parent_dirscan for mergelist #%d%s\n", who_am_i(), mergelist_num,
                lp->debug_type);
    free(old_pattern);
    return 1;
}

// What push_local_filters saves: the four fields of every active list.
struct local_filter_state {
    // Number of entries really stored in the array, which is allocated to that length.
    int mergelist_cnt;
    filter_rule_list mergelists[1];
};

// Enters a directory: saves the header of each active merge list, then reads the directory's merge
// files in front of the inherited rules. The result must go to pop_local_filters, in reverse order
// of the pushes; null just means that no list was active.
void *push_local_filters(const char *dir, unsigned int dirlen)
{
    set_filter_dir(dir, dirlen);
    if (DEBUG_GTE(FILTER, 2))
        rprintf(OUT_INFO, "[%s] pushing local filters for %s\n", who_am_i(), dirbuf);
    if (!mergelist_cnt)
        return nullptr;

    size_t size = sizeof(local_filter_state) + (mergelist_cnt - 1) * sizeof(filter_rule_list);
    local_filter_state *state = (local_filter_state *)my_alloc(nullptr, size, 1, "push_local_filters");
    state->mergelist_cnt = mergelist_cnt;
    // Only headers are copied. The rules are shared with the live list, and the null tail set
    // below keeps clear_filter_list from freeing them.
    for (int i = 0; i < mergelist_cnt; i++)
        state->mergelists[i] = *mergelist_parents[i]->u.mergelist;

    // A merge file read here may activate more lists; they are read here too.
    for (int i = 0; i < mergelist_cnt; i++) {
        filter_rule *ex = mergelist_parents[i];
        filter_rule_list *lp = ex->u.mergelist;
        if (DEBUG_GTE(FILTER, 2))
            rprintf(OUT_INFO, "[%s] pushing mergelist #%d%s\n", who_am_i(), i, lp->debug_type);
        lp->tail = nullptr;
        // The outer rules are hidden rather than lost, since the saved header still points to
        // them.
        if (ex->rflags & RULE_NO_INHERIT)
            lp->head = nullptr;
        if (ex->rflags & RULE_NEEDS_SETUP) {
            // Cleared before the call, so the parent scan is not repeated for later directories.
            ex->rflags &= ~RULE_NEEDS_SETUP;
            if (setup_merge_file(i, ex, lp))
                set_filter_dir(dir, dirlen);
        }
        size_t name_len = strlen(ex->pattern);
        if (dirbuf_len + name_len < (size_t)PATHBUF_LEN) {
            // The file name is appended to dirbuf without changing dirbuf_len, so rules parsed
            // meanwhile still see the directory's own length. The terminator is put back after the
            // read.
            memcpy(dirbuf + dirbuf_len, ex->pattern, name_len + 1);
            parse_filter_file(lp, dirbuf, ex, PARSE_ANCHORED_ABS);
        } else {
            io_error |= IOERR_GENERAL;
            rprintf(OUT_ERROR, "cannot add local filter rules in long-named directory: %s\n", full_fname(dirbuf));
        }
        dirbuf[dirbuf_len] = '\0';
    }
    return state;
}

// Leaves a directory: frees the rules it added, then restores the headers saved by the matching
// push. Both steps are needed, as clearing also empties the view of the inherited rules.
void pop_local_filters(void *mem)
{
    local_filter_state *state = (local_filter_state *)mem;
    const int old_cnt = state ? state->mergelist_cnt : 0;
    if (DEBUG_GTE(FILTER, 2))
        rprintf(OUT_INFO, "[%s] popping local filters\n", who_am_i());

    // Goes from the newest list to the oldest. Clearing a list may free a dir-merge rule in it and
    // so unregister a list with a higher index.
    for (int i = mergelist_cnt; i-- > 0;) {
        if (i >= mergelist_cnt)
            continue; // torn down by clearing a newer list's owner
        filter_rule_list *lp = mergelist_parents[i]->u.mergelist;
        if (DEBUG_GTE(FILTER, 2))
            rprintf(OUT_INFO, "[%s] popping mergelist #%d%s\n", who_am_i(), i, lp->debug_type);
        clear_filter_list(lp);
        // A list activated since the push has no saved header to return to, so its parent-scan
        // rules are released as well.
        if (i >= old_cnt && lp->parent_dirscan_head) {
            if (DEBUG_GTE(FILTER, 2))
                rprintf(OUT_INFO, "[%s] freeing parent_dirscan filters of mergelist #%d%s\n", who_am_i(), i,
                        lp->debug_type);
            free_filters(lp->parent_dirscan_head);
            lp->parent_dirscan_head = nullptr;
        }
    }
    if (!state)
        return;
    // Both limits are needed, since clearing may have left fewer lists than were saved.
    for (int i = 0; i < old_cnt && i < mergelist_cnt; i++) {
        filter_rule_list *lp = mergelist_parents[i]->u.mergelist;
        filter_rule *scanned = lp->parent_dirscan_head;
        *lp = state->mergelists[i];
        // The parent scan runs on a list's first push, after its state was
        // saved: keep what it read as the inherited rules of the outer level,
        // or a later sibling directory would lose them for good.
        if (scanned && !lp->parent_dirscan_head) {
            lp->head = lp->parent_dirscan_head = scanned;
            lp->tail = nullptr;
        }
    }
    free(state);
}

static void *filt_array[MAX_FILTER_DEPTH + 1];
// Kept apart from filt_array because push_local_filters can return null for a level that was
// pushed and still has to be popped.
static bool filt_pushed[MAX_FILTER_DEPTH + 1];
// Deepest level now in use, or -1 when none is.
static int cur_depth = -1;

// Moves the filter state to a directory at the given depth. Levels at that depth or deeper are
// popped first, so going from depth 3 to a sibling at depth 2 pops 3 and 2 and then pushes 2 anew.
// A null dir pops everything.
void change_local_filter_dir(const char *dir, int dirlen, int dir_depth)
{
    if (!dir)
        dir_depth = 0;
    else if (dir_depth < 0 || dir_depth > MAX_FILTER_DEPTH) {
        rprintf(OUT_ERROR, "directory depth %d is too deep for local filters: %s\n", dir_depth, full_fname(dir));
        exit_cleanup(RERR_UNSUPPORTED);
    }
    for (; cur_depth >= dir_depth; cur_depth--) {
        // Depths that were jumped over were not pushed and are passed by.
        if (filt_pushed[cur_depth]) {
            pop_local_filters(filt_array[cur_depth]);
            filt_array[cur_depth] = nullptr;
            filt_pushed[cur_depth] = false;
        }
    }
    if (!dir) {
        cur_depth = -1;
        return;
    }
    cur_depth = dir_depth;
    filt_array[cur_depth] = push_local_filters(dir, (unsigned int)dirlen);
    filt_pushed[cur_depth] = true;
}
