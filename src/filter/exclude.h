// Filter rules: the rule record, the process-wide rule lists, parsing of rule
// texts and rule files, and the exchange of the user's rules with the peer.
// For now rules are kept as their rule texts in order; matching answers
// "no rule matches" until the full grammar and matcher replace the inside.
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
    char *pattern;
    uint32_t rflags;
    union {
        int slash_cnt;
        filter_rule_list *mergelist;
    } u;
};

struct filter_rule_list {
    filter_rule *head;
    filter_rule *tail;
    filter_rule *parent_dirscan_head;
    const char *debug_type;
};

extern filter_rule_list filter_list, cvs_filter_list, daemon_filter_list;

// Fills and returns the one static template rule.
filter_rule *rule_template(uint32_t rflags);
void parse_filter_str(filter_rule_list *listp, const char *rulestr, const filter_rule *template_rule, int xflags);
void parse_filter_file(filter_rule_list *listp, const char *fname, const filter_rule *template_rule, int xflags);
void clear_filter_list(filter_rule_list *listp);

// 1 when the first matching rule includes `name`, -1 when it excludes it,
// 0 when no rule matches.
int check_filter(filter_rule_list *listp, int log_class, const char *name, int is_dir);

void send_filter_list(int f_out);
void recv_filter_list(int f_in);
