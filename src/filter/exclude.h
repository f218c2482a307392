// Filter rules: the rule record and the process-wide rule lists, parsing of
// rule texts and rule files, matching of names against a list, and the
// per-directory merge files that change the active rules during the walk.
// The exchange of the user's rules with the peer lives in rule_exchange.cpp.
#pragma once

#include <cstdint>

constexpr uint32_t RULE_HAS_WILDCARDS = 0x00001;
constexpr uint32_t RULE_HAS_DOUBLE_STAR = 0x00002;
constexpr uint32_t RULE_STARTS_DOUBLE_STAR = 0x00004;
constexpr uint32_t RULE_ENDS_TRIPLE_STAR = 0x00008;
constexpr uint32_t RULE_ANCHOR_ABS = 0x00010;
constexpr uint32_t RULE_INCLUDE = 0x00020;
constexpr uint32_t RULE_DIR_ONLY = 0x00040;
constexpr uint32_t RULE_WORD_SPLIT = 0x00080;
constexpr uint32_t RULE_NO_INHERIT = 0x00100;
constexpr uint32_t RULE_NO_PREFIXES = 0x00200;
constexpr uint32_t RULE_MERGE = 0x00400;
constexpr uint32_t RULE_DIR_MERGE = 0x00800;
constexpr uint32_t RULE_EXCLUDE_SELF = 0x01000;
constexpr uint32_t RULE_NEEDS_SETUP = 0x02000;
constexpr uint32_t RULE_NEGATE = 0x04000;
constexpr uint32_t RULE_CVS = 0x08000;
constexpr uint32_t RULE_SENDER = 0x10000;
constexpr uint32_t RULE_RECEIVER = 0x20000;
constexpr uint32_t RULE_CLEAR = 0x40000;
constexpr uint32_t RULE_PERISHABLE = 0x80000;

constexpr int PARSE_FATAL = 1;
constexpr int PARSE_OLD_PREFIXES = 2;
constexpr int PARSE_ANCHORED_ABS = 4;
constexpr int PARSE_ABS_IF_SLASH = 8;
constexpr int PARSE_DIR_WILD3 = 0x10;

struct filter_rule_list;

struct filter_rule {
    filter_rule *next;
    char *pattern; // the bare pattern, without prefix or trailing "/"
    uint32_t rflags;
    union {
        int slash_cnt;               // ordinary rules: "/" count of the pattern
        filter_rule_list *mergelist; // per-directory merge rules
    } u;
};

// Own rules run from head to tail; whatever follows tail->next (or head,
// when tail is null) is inherited from an enclosing directory.
struct filter_rule_list {
    filter_rule *head;
    filter_rule *tail;
    filter_rule *parent_dirscan_head;
    const char *debug_type;
};

extern filter_rule_list filter_list, cvs_filter_list, daemon_filter_list;

// The directory being walked, absolute and ending in "/".
extern char dirbuf[];
extern unsigned int dirbuf_len;
extern int dirbuf_depth;
// Set while deleting inside a directory that is going away.
extern int ignore_perishable;

// Fills and returns the one static template rule.
filter_rule *rule_template(uint32_t rflags);
// The text after `keyword` when `str` starts with it and a rule-name
// terminator follows (whitespace, NUL, "_" or ","); null otherwise.
const char *rule_strcmp(const char *str, const char *keyword, int len);
// Where a rule that does not parse is reported. Without a sink the message
// is printed and the run ends with RERR_SYNTAX; with one, the first message
// is kept in it and parsing stops, so that a decoder of the peer's rules can
// record the failure instead.
constexpr int RULE_ERROR_MSG_LEN = 2048;
struct rule_error_sink {
    bool failed;
    char msg[RULE_ERROR_MSG_LEN];
};
void set_rule_error_sink(rule_error_sink *sink);
// One rule from *rulestr_ptr (null at the end of the text, or after an
// error reported to a sink); the pattern is
// returned by position and length and *rulestr_ptr moves past it.
filter_rule *parse_rule_tok(const char **rulestr_ptr, const filter_rule *template_rule, int xflags,
                            const char **pat_ptr, unsigned int *pat_len_ptr);
void parse_filter_str(filter_rule_list *listp, const char *rulestr, const filter_rule *template_rule, int xflags);
void parse_filter_file(filter_rule_list *listp, const char *fname, const filter_rule *template_rule, int xflags);
// Prepares the pattern and appends `rule` to the list (or frees it).
void add_rule(filter_rule_list *listp, const char *pat, unsigned int pat_len, filter_rule *rule, int xflags);
// The rule's prefix ("-/p " and the like) in a static buffer, or null when
// the rule cannot be written (for_xfer: in the peer's protocol).
const char *get_rule_prefix(const filter_rule *rule, const char *pat, int for_xfer, unsigned int *plen_ret);
void get_cvs_excludes(uint32_t rflags);
void clear_filter_list(filter_rule_list *listp);
void free_filter(filter_rule *rule);
// Frees a null-terminated chain of rules.
void free_filters(filter_rule *rule);

// 1 when the first matching rule includes `name`, -1 when it excludes it,
// 0 when no rule matches.
int check_filter(filter_rule_list *listp, int log_class, const char *name, int is_dir);
bool rule_matches(const char *fname, const filter_rule *rule, int is_dir);
void report_filter_result(int log_class, const char *name, const filter_rule *rule, int is_dir, const char *type);

// Lets the lower units ask the daemon's module rules (util's
// daemon_filter_excludes) and add the partial-directory rule (compat's
// protect_partial_dir); called once from start-up.
void install_filter_hooks();

void set_filter_dir(const char *dir, unsigned int dirlen);
// Enters a directory: reads its per-directory merge files. Returns the state
// to hand back to pop_local_filters (null when no merge lists are active).
void *push_local_filters(const char *dir, unsigned int dirlen);
void pop_local_filters(void *mem);
// Moves the filter state to `dir` at `dir_depth`, leaving deeper or equal
// levels first; a null `dir` leaves every level.
void change_local_filter_dir(const char *dir, int dirlen, int dir_depth);
int setup_merge_file(int mergelist_num, filter_rule *ex, filter_rule_list *lp);
// A merge-file name resolved against the filter directory: a static buffer
// or `merge_file` itself, null when it does not fit. With len_ptr, the name
// has *len_ptr bytes and the result's length is stored there.
const char *parse_merge_name(const char *merge_file, unsigned int *len_ptr, unsigned int prefix_skip);
void teardown_mergelist(filter_rule *ex);
// Forgets the once-per-process state (CVS list loaded, walk depth).
void reset_filter_state();

void send_filter_list(int f_out);
void recv_filter_list(int f_in);
// The decoder behind recv_filter_list(): rule texts up to the 0 length that
// ends them, each parsed into `listp` as it arrives (a failure keeps those
// parsed before it).
struct wire_reader;
int get_filter_rules(wire_reader *r, filter_rule_list *listp);
