// Permission tweaks: parsing of chmod rule strings into mask lists and their
// application to a mode. The callers decide which list applies where.
#include "generator/chmod.h"

#include <cstdlib>

#include "common.h"
#include "base/settings.h"

// Turns comma-separated permission rules into a linked list of AND and OR masks and applies such a
// list to a mode. parse_chmod hands each clause to parse_clause and joins the new nodes to the
// caller's list only once the whole string has parsed. tweak_mode walks a list in order, each node
// working on the result of the one before. Nodes are heap-allocated and released by
// free_chmod_mode.
chmod_mode_struct *chmod_modes;
chmod_mode_struct *daemon_chmod_modes;

constexpr int32_t CHMOD_BITS = 07777;

// Parses one clause [DF][ugoa]*(op perms | octal) of `len` bytes into `node`.
static bool parse_clause(const char *s, size_t len, chmod_mode_struct *node)
{
    int32_t who = 0, special_reach = 0, perm = 0, special = 0;
    bool has_s = false, saw_who = false;
    uint8_t flags = 0;
    char op = 0;
    size_t i = 0;

    if (len == 0)
        return false;
    // The letters may come in any order, but a second D or F is refused. `who` holds the x bit of
    // each class named, so multiplying it by a permission digit copies the digit to those classes:
    // "go" gives 0011, and with "rx" (5) the bits are 0055.
    for (; i < len; i++) {
        char c = s[i];
        if (c == 'D' || c == 'F') {
            if (flags & (CHMOD_DIRS_ONLY | CHMOD_FILES_ONLY))
                return false;
            flags |= c == 'D' ? CHMOD_DIRS_ONLY : CHMOD_FILES_ONLY;
        } else if (c == 'u') {
            who |= 0100, special_reach |= 04000, saw_who = true;
        } else if (c == 'g') {
            who |= 0010, special_reach |= 02000, saw_who = true;
        } else if (c == 'o') {
            who |= 0001, saw_who = true;
        } else if (c == 'a') {
            who |= 0111, special_reach |= 06000, saw_who = true;
        } else
            break;
    }

    if (i < len && s[i] >= '0' && s[i] <= '9') {
        if (saw_who)
            return false;
        int32_t val = 0;
        for (; i < len; i++) {
            if (s[i] < '0' || s[i] > '7')
                return false;
            val = val * 8 + (s[i] - '0');
            // Checked at each digit, so a long clause can't overflow `val`.
            if (val > CHMOD_BITS)
                return false;
        }
        node->mode_and = 0;
        node->mode_or = val;
        node->flags = flags;
        return true;
    }

    if (i == len || (s[i] != '+' && s[i] != '-' && s[i] != '='))
        return false;
    op = s[i++];
    for (; i < len; i++) {
        switch (s[i]) {
        case 'r': perm |= 4; break;
        case 'w': perm |= 2; break;
        case 'x': perm |= 1; break;
        case 'X': perm |= 1; flags |= CHMOD_X_KEEP; break;
        case 's': has_s = true; break;
        case 't': special |= 01000; break;
        default: return false;
        }
    }
    // Runs before a missing who is widened to 0111 below: "+s" gives setuid only, "a+s" setuid and
    // setgid.
    if (has_s) {
        if (who & 0100)
            special |= 04000;
        if (who & 0010)
            special |= 02000;
        if (!(who & 0110))
            special |= 04000;
    }

    int32_t bits;
    // Without a who letter the umask limits the bits: "+w" under umask 022 is 0222 & ~022 = 0200,
    // while "a+w" gives 0222.
    if (!saw_who) {
        who = 0111;
        special_reach = 06000;
        bits = (who * perm) & ~(int32_t)session.orig_umask;
    } else
        bits = who * perm;

    switch (op) {
    case '+':
        node->mode_and = CHMOD_BITS;
        node->mode_or = bits + special;
        break;
    case '-':
        node->mode_and = CHMOD_BITS - bits - special;
        node->mode_or = 0;
        break;
    default:
        // Clears the named classes before setting them. Setuid and setgid survive unless the
        // clause sets a special bit itself: "u=rx" turns 04755 into 04555.
        node->mode_and = CHMOD_BITS - 7 * who - (special ? special_reach : 0);
        node->mode_or = bits + special;
        break;
    }
    node->flags = flags;
    return true;
}

chmod_mode_struct *parse_chmod(const char *modestr, chmod_mode_struct **root_mode_ptr)
{
    chmod_mode_struct *first = nullptr, *last = nullptr;

    for (const char *p = modestr;; ) {
        const char *comma = p;
        while (*comma && *comma != ',')
            comma++;
        chmod_mode_struct node{};
        if (!parse_clause(p, comma - p, &node)) {
            free_chmod_mode(first);
            return nullptr;
        }
        chmod_mode_struct *n = new_array(chmod_mode_struct, 1);
        *n = node;
        n->next = nullptr;
        if (last)
            last->next = n;
        else
            first = n;
        last = n;
        if (!*comma)
            break;
        p = comma + 1;
    }

    // The caller's list is untouched until here, so a bad clause above has only the new nodes to
    // free.
    chmod_mode_struct **tail = root_mode_ptr;
    while (*tail)
        tail = &(*tail)->next;
    *tail = first;
    return first;
}

mode_t tweak_mode(mode_t mode, const chmod_mode_struct *list)
{
    const bool is_dir = S_ISDIR(mode);
    // Taken from the incoming mode, so an x bit added by an earlier clause doesn't make a later X
    // apply to a file.
    const bool has_x = (mode & 0111) != 0;
    int32_t value = (int32_t)(mode & CHMOD_BITS);

    for (; list; list = list->next) {
        if ((list->flags & CHMOD_DIRS_ONLY) && !is_dir)
            continue;
        if ((list->flags & CHMOD_FILES_ONLY) && is_dir)
            continue;
        int32_t add = list->mode_or;
        if ((list->flags & CHMOD_X_KEEP) && !has_x && !is_dir)
            add &= ~0111;
        value = (value & list->mode_and) | add;
    }
    return (mode & ~(mode_t)CHMOD_BITS) | (mode_t)(value & CHMOD_BITS);
}

void free_chmod_mode(chmod_mode_struct *list)
{
    while (list) {
        chmod_mode_struct *next = list->next;
        free(list);
        list = next;
    }
}
