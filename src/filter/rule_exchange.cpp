// Exchange of the user's filter rules with the peer: the client sends its
// list, the server reads it into its own. Kept apart from the parser so that
// the parser does not depend on the I/O engine.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exit.h"
#include "common.h"
#include "filter/exclude.h"
#include "io/compat.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "log/log.h"
#include "base/settings.h"
#include "base/exit.h"
#include "base/role.h"

// The receiving side needs the rules to prune empty directories and, for
// deletion, unless excluded files are deleted under an old protocol.
// --delete-missing-args deletes too, and its deletions obey the user's
// rules, so a receiving server needs them then as well (both sides know the
// option, so they agree on whether the list travels).
static bool receiver_wants_list()
{
    return opts.prune_empty_dirs || opts.missing_args == 2
           || (opts.delete_mode && (!opts.delete_excluded || session.protocol_version >= 29));
}

// Drops from the local list the rules only the peer needs and, with
// f_out >= 0, writes the others. Each rule travels as an int length and
// that many bytes: its prefix, the pattern and a "/" for a directory-only
// rule; the caller ends the list with a 0 length.
static void send_rules(int f_out, filter_rule_list *listp)
{
    filter_rule *prev = nullptr;
    for (filter_rule *ent = listp->head, *next; ent; ent = next) {
        next = ent->next;
        // 1: only this side needs the rule; -1: only the peer does.
        int elide = 0;
        if (ent->rflags & RULE_SENDER)
            elide = session.am_sender ? 1 : -1;
        if (ent->rflags & RULE_RECEIVER)
            elide = elide ? 0 : session.am_sender ? -1 : 1;
        else if (opts.delete_excluded && !elide
                 && (!(ent->rflags & RULE_DIR_MERGE) || (ent->rflags & RULE_NO_PREFIXES)))
            elide = session.am_sender ? 1 : -1;
        if (elide < 0) {
            if (prev)
                prev->next = next;
            else
                listp->head = next;
        } else
            prev = ent;
        if (elide > 0)
            continue;
        if ((ent->rflags & (RULE_CVS | RULE_MERGE)) == RULE_CVS) {
            // The CVS list goes in the rule's place, except to a receiver
            // that can load it itself.
            bool send_list = session.am_sender || session.protocol_version < 29;
            send_rules(send_list ? f_out : -1, &cvs_filter_list);
            if (send_list) {
                if (elide < 0)
                    free_filter(ent);
                continue;
            }
        }
        unsigned int plen;
        const char *prefix = get_rule_prefix(ent, ent->pattern, 1, &plen);
        if (!prefix) {
            rprintf(OUT_ERROR, "filter rules are too modern for remote tovel.\n");
            exit_cleanup(RERR_PROTOCOL);
        }
        if (f_out >= 0) {
            size_t len = strlen(ent->pattern);
            size_t dlen = ent->rflags & RULE_DIR_ONLY ? 1 : 0;
            if (plen + len + dlen) {
                write_int(f_out, (int32)(plen + len + dlen));
                if (plen)
                    write_buf(f_out, prefix, plen);
                write_buf(f_out, ent->pattern, len);
                if (dlen)
                    write_byte(f_out, '/');
            }
        }
        if (elide < 0)
            free_filter(ent);
    }
    listp->tail = prev;
}

void send_filter_list(int f_out)
{
    if (session.local_server || (session.am_sender && !receiver_wants_list()))
        f_out = -1;
    if (opts.cvs_exclude && session.am_sender) {
        if (session.protocol_version >= 29)
            parse_filter_str(&filter_list, ":C", rule_template(0), 0);
        parse_filter_str(&filter_list, "-C", rule_template(0), 0);
    }
    send_rules(f_out, &filter_list);
    if (f_out >= 0)
        write_int(f_out, 0);
    if (opts.cvs_exclude) {
        if (!session.am_sender || session.protocol_version < 29)
            parse_filter_str(&filter_list, ":C", rule_template(0), 0);
        if (!session.am_sender)
            parse_filter_str(&filter_list, "-C", rule_template(0), 0);
    }
}

int get_filter_rules(wire_reader *r, filter_rule_list *listp)
{
    const int xflags = r->protocol >= 29 ? 0 : PARSE_OLD_PREFIXES;
    char line[BIGPATHBUF_LEN];
    for (;;) {
        int32 len;
        if (get_int(r, &len))
            return r->status;
        if (len == 0)
            return WIRE_OK;
        if (len < 0 || len >= (int32)sizeof line)
            return wire_fail(r, RERR_MALLOC, "ERROR: buffer overflow in recv_rules [%s]\n", who_am_i());
        if (get_bytes(r, line, (size_t)len))
            return r->status;
        line[len] = '\0';
        rule_error_sink errors = {};
        set_rule_error_sink(&errors);
        parse_filter_str(listp, line, rule_template(0), xflags);
        set_rule_error_sink(nullptr);
        if (errors.failed)
            return wire_fail(r, RERR_SYNTAX, "%s", errors.msg);
    }
}

void recv_filter_list(int f_in)
{
    if (!session.local_server && (session.am_sender || receiver_wants_list())) {
        wire_reader r;
        wire_init_fd(&r, f_in);
        if (get_filter_rules(&r, &filter_list) != WIRE_OK)
            wire_exit(&r);
    }
    if (opts.cvs_exclude) {
        if (session.local_server || session.am_sender || session.protocol_version < 29)
            parse_filter_str(&filter_list, ":C", rule_template(0), 0);
        if (session.local_server || session.am_sender)
            parse_filter_str(&filter_list, "-C", rule_template(0), 0);
    }
    if (session.local_server)
        send_rules(-1, &filter_list);
}
