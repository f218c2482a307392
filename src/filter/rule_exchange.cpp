// Exchange of the user's filter rules with the peer: the client sends its
// list, the server reads it into its own. Kept apart from the parser so that
// the parser does not depend on the I/O engine.
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "filter/exclude.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "options/options.h"
#include "process/cleanup.h"

// The receiving side needs the rules to prune empty directories and, for
// deletion, unless excluded files are deleted under an old protocol.
static bool receiver_wants_list()
{
    return prune_empty_dirs || (delete_mode && (!delete_excluded || protocol_version >= 29));
}

// The text a rule travels as. Before protocol 29 only "+ " can be sent, and
// "- " only when the pattern itself starts with "- " or "+ " (otherwise a
// bare pattern is an exclude); null when the rule cannot be expressed.
static const char *wire_text(const char *text)
{
    if (protocol_version >= 29)
        return text;
    if (text[0] == '+' && text[1] == ' ')
        return text;
    if (text[0] == '-' && text[1] == ' ') {
        const char *pat = text + 2;
        if ((pat[0] == '-' || pat[0] == '+') && pat[1] == ' ')
            return text;
        return pat;
    }
    return nullptr;
}

// Drops from the local list the rules only the peer needs and, with
// f_out >= 0, writes the others as length-prefixed rule texts.
static void send_rules(int f_out, filter_rule_list *listp)
{
    filter_rule *prev = nullptr, *stop = listp->tail ? listp->tail->next : nullptr;
    for (filter_rule *rule = listp->head, *next; rule != stop; rule = next) {
        next = rule->next;
        uint32_t side = rule->rflags & (RULE_SENDER | RULE_RECEIVER);
        if (delete_excluded && !side && !(rule->rflags & RULE_MERGE))
            side = RULE_SENDER;
        uint32_t ours = am_sender ? RULE_SENDER : RULE_RECEIVER;
        bool ours_only = side == ours;
        bool theirs_only = side && !(side & ours);
        if (theirs_only) {
            if (prev)
                prev->next = next;
            else
                listp->head = next;
            if (listp->tail == rule)
                listp->tail = prev;
        } else
            prev = rule;
        if (!ours_only) {
            const char *text = wire_text(rule->pattern);
            if (!text) {
                rprintf(OUT_ERROR, "filter rules are too modern for remote tovel.\n");
                exit_cleanup(RERR_PROTOCOL);
            }
            if (f_out >= 0 && *text) {
                // The rule text, with its prefix, travels as an int length and the bytes.
                size_t len = strlen(text);
                write_int(f_out, (int32)len);
                write_buf(f_out, text, len);
            }
        }
        if (theirs_only) {
            free(rule->pattern);
            free(rule);
        }
    }
    if (!listp->head)
        listp->tail = nullptr;
}

void send_filter_list(int f_out)
{
    if (local_server || (am_sender && !receiver_wants_list()))
        f_out = -1;
    if (cvs_exclude && am_sender) {
        if (protocol_version >= 29)
            parse_filter_str(&filter_list, ":C", rule_template(0), 0);
        parse_filter_str(&filter_list, "-C", rule_template(0), 0);
    }
    send_rules(f_out, &filter_list);
    if (f_out >= 0)
        write_int(f_out, 0);
    if (cvs_exclude) {
        if (!am_sender || protocol_version < 29)
            parse_filter_str(&filter_list, ":C", rule_template(0), 0);
        if (!am_sender)
            parse_filter_str(&filter_list, "-C", rule_template(0), 0);
    }
}

void recv_filter_list(int f_in)
{
    if (!local_server && (am_sender || receiver_wants_list())) {
        const int xflags = protocol_version >= 29 ? 0 : PARSE_OLD_PREFIXES;
        char line[BIGPATHBUF_LEN];
        for (;;) {
            int32 len = read_int(f_in);
            if (len == 0)
                break;
            if (len < 0 || len >= (int32)sizeof line)
                overflow_exit("recv_rules");
            read_buf(f_in, line, len);
            line[len] = '\0';
            parse_filter_str(&filter_list, line, rule_template(0), xflags);
        }
    }
    if (cvs_exclude) {
        if (local_server || am_sender || protocol_version < 29)
            parse_filter_str(&filter_list, ":C", rule_template(0), 0);
        if (local_server || am_sender)
            parse_filter_str(&filter_list, "-C", rule_template(0), 0);
    }
    if (local_server)
        send_rules(-1, &filter_list);
}
