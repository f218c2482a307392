// User and group ids and names: the lists of ids met in the file list, their
// exchange after the list, and the mapping of sender ids to local ids.
// The wildcard matching of map patterns is the matcher's business.
#include "flist/uidlist.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "base/exit.h"
#include "flist/flist.h"
#include "flist/flist.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "lib/wildmatch.h"
#include "log/log.h"
#include "base/settings.h"
#include "util/acls.h"

// Two pairs of linked lists hold the state: the ids met with their names (uidlist, gidlist) and
// the mapping rules (uidmap, gidmap). When sending, add_uid and add_gid record nonzero ids and
// send_id_list writes out the named ones. When receiving, parse_name_map builds the rules,
// get_id_lists passes the received pairs to recv_add_id, which settles the local id, and
// recv_id_list then rewrites file owners and groups through match_uid and match_gid. Rules have to
// be in place before ids arrive, because a node's local id is not worked out again once stored.
idlist *uidlist, *gidlist, *uidmap, *gidmap;

constexpr int MAX_ID_NAME = 255; // a name travels with a one-byte length

// Puts the node at the front, so a later entry is met before an earlier one with the same id. The
// name pointer is stored as given, not copied, so a string passed here belongs to the list from
// then on.
static idlist *add_to_list(idlist **root, int32 id, const char *name, int32 id2, uint16_t flags)
{
    idlist *node = new_array(idlist, 1);
    node->next = *root;
    node->name = name;
    node->id = id;
    node->id2 = id2;
    node->flags = flags;
    *root = node;
    return node;
}

static void free_list(idlist **root, bool names_are_numbers)
{
    while (idlist *node = *root) {
        *root = node->next;
        // In a map list, a node without a name flag keeps a number in its name field, which must
        // not reach free(). Flagged map nodes and the nodes of the id lists hold a heap string or
        // null.
        if (!names_are_numbers || (node->flags & (NFLAGS_WILD_NAME_MATCH | NFLAGS_NAME_MATCH)))
            free((char *)node->name);
        free(node);
    }
}

// One-entry caches for match_uid and match_gid, since neighbouring files often share an owner.
// They point into uidlist and gidlist and own nothing.
static idlist *last_uid_match, *last_gid_match;

void reset_id_lists()
{
    free_list(&uidlist, false);
    free_list(&gidlist, false);
    free_list(&uidmap, true);
    free_list(&gidmap, true);
    // The cached nodes were freed with their lists, so keeping these pointers would make the next
    // match read freed memory.
    last_uid_match = last_gid_match = nullptr;
}

// Returns a copy the caller must free, because getpwuid hands back storage that a later lookup may
// overwrite. An id without a passwd entry gives null.
char *uid_to_user(uid_t uid)
{
    struct passwd *pass = getpwuid(uid);
    return pass ? my_strdup(pass->pw_name, "uid_to_user") : nullptr;
}

char *gid_to_group(gid_t gid)
{
    struct group *grp = getgrgid(gid);
    return grp ? my_strdup(grp->gr_name, "gid_to_group") : nullptr;
}

static bool all_digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return false;
    }
    return true;
}

// Ends the run on a non-digit or a value above 32 bits. With num at 429496729, a further 5 gives
// 4294967295 and passes, while a 6 wraps to 0, which is below num, and is refused. From 429496730
// up, the division test refuses another digit. An empty string yields 0.
uint32 id_parse(const char *num_str)
{
    uint32 num = 0;
    for (const char *cp = num_str; *cp; cp++) {
        uint32 next = num * 10 + (uint32)(*cp - '0');
        if (*cp < '0' || *cp > '9' || next < num || num > 0xFFFFFFFFu / 10) {
            rprintf(OUT_ERROR, "Invalid ID number: %s\n", num_str);
            exit_cleanup(RERR_SYNTAX);
        }
        num = next;
    }
    return num;
}

// Returns 1 with *uid_p set, or 0 with it untouched. With num_ok, an all-digit name is taken as
// the id itself and the passwd database is not asked, so the id need not exist locally.
int user_to_uid(const char *name, uid_t *uid_p, bool num_ok)
{
    if (!name || !*name)
        return 0;
    if (num_ok && all_digits(name)) {
        *uid_p = id_parse(name);
        return 1;
    }
    struct passwd *pass = getpwnam(name);
    if (!pass)
        return 0;
    *uid_p = pass->pw_uid;
    return 1;
}

int group_to_gid(const char *name, gid_t *gid_p, bool num_ok)
{
    if (!name || !*name)
        return 0;
    if (num_ok && all_digits(name)) {
        *gid_p = id_parse(name);
        return 1;
    }
    struct group *grp = getgrnam(name);
    if (!grp)
        return 0;
    *gid_p = grp->gr_gid;
    return 1;
}

int is_in_group(gid_t gid)
{
    static gid_t last_in;
    // The -1 means no answer is cached yet. Without it, a first query for group 0 would match the
    // zero-initialised last_in.
    static int last_out = -1;
    static int ngroups = -1;
    static gid_t *gidset;

    if (gid == last_in && last_out >= 0)
        return last_out;
    if (ngroups < 0) {
        gid_t mygid = getgid();
        int n = getgroups(0, nullptr);
        if (n < 0)
            n = 0;
        // One slot more than getgroups reported, since the process's own gid may be missing from
        // that set and is then appended below.
        gidset = new_array(gid_t, n + 1);
        n = getgroups(n, gidset);
        if (n < 0)
            n = 0;
        bool have = false;
        for (int i = 0; i < n; i++) {
            if (gidset[i] == mygid)
                have = true;
        }
        if (!have)
            gidset[n++] = mygid;
        ngroups = n;
        if (DEBUG_GTE(OWN, 2)) {
            rprintf(OUT_INFO, "process has %d gid%s: ", ngroups, ngroups == 1 ? "" : "s");
            for (int i = 0; i < ngroups; i++)
                rprintf(OUT_INFO, " %d", (int)gidset[i]);
            rprintf(OUT_INFO, "\n");
        }
    }
    last_in = gid;
    last_out = 0;
    for (int i = 0; i < ngroups; i++) {
        if (gidset[i] == gid) {
            last_out = 1;
            break;
        }
    }
    return last_out;
}

// Record a sender id (with the name it had there, possibly none) and decide
// the local id: the first matching map rule, else the local id of that name,
// else the number itself.
static idlist *recv_add_id(idlist **idlist_ptr, idlist *idmap, int32 id, char *name)
{
    const char *match_name = name ? name : "";
    idlist *node;
    // Flags are tested first because they tell whether name is a string or a number. For a rule
    // 100-200:5 the node has id 100, upper end 200 and id2 5, so sender id 150 becomes 5. The
    // comparison is unsigned because ids above 2147483647 are negative as int32. A null name means
    // a single id.
    for (node = idmap; node; node = node->next) {
        if (node->flags & NFLAGS_WILD_NAME_MATCH) {
            if (wildmatch(node->name, match_name))
                break;
        } else if (node->flags & NFLAGS_NAME_MATCH) {
            if (strcmp(node->name, match_name) == 0)
                break;
        } else if (node->name) {
            uint32 upper = (uint32)(uintptr_t)node->name;
            if ((uint32)id >= (uint32)node->id && (uint32)id <= upper)
                break;
        } else if (node->id == id)
            break;
    }

    bool users = idlist_ptr == &uidlist;
    int32 id2;
    if (node)
        id2 = node->id2;
    else if (*match_name && id) {
        if (users) {
            uid_t uid;
            id2 = user_to_uid(match_name, &uid, false) ? (int32)uid : id;
        } else {
            gid_t gid;
            id2 = group_to_gid(match_name, &gid, false) ? (int32)gid : id;
        }
    } else
        id2 = id;

    // A process that is not root can only give files to groups it belongs to, so other groups are
    // marked here for match_gid to pass on.
    uint16_t flag = !users && !session.am_root && !is_in_group((gid_t)id2) ? ENTRY_SKIP_GROUP : 0;
    // Takes over name: a non-empty string goes into the list, and an empty one is stored as null
    // and freed just below.
    node = add_to_list(idlist_ptr, id, name && *name ? name : nullptr, id2, flag);
    if (!node->name)
        free(name);

    if (DEBUG_GTE(OWN, 2)) {
        rprintf(OUT_INFO, "%sid %u(%s) maps to %u\n", users ? "u" : "g", (unsigned)id, match_name,
                (unsigned)id2);
    }
    return node;
}

uid_t match_uid(uid_t uid)
{
    if (last_uid_match && (uid_t)last_uid_match->id == uid)
        return (uid_t)last_uid_match->id2;
    idlist *node;
    for (node = uidlist; node; node = node->next) {
        if ((uid_t)node->id == uid)
            break;
    }
    // An id that arrived without a name still goes through the map rules, and the node added here
    // serves later lookups of the same id.
    if (!node)
        node = recv_add_id(&uidlist, uidmap, (int32)uid, nullptr);
    last_uid_match = node;
    return (uid_t)node->id2;
}

gid_t match_gid(gid_t gid, uint32 *flags_ptr)
{
    idlist *node = last_gid_match;
    if (!node || (gid_t)node->id != gid) {
        for (node = gidlist; node; node = node->next) {
            if ((gid_t)node->id == gid)
                break;
        }
        if (!node)
            node = recv_add_id(&gidlist, gidmap, (int32)gid, nullptr);
        last_gid_match = node;
    }
    // The bit is only ever added, so the caller has to clear its flags first.
    if (flags_ptr && (node->flags & ENTRY_SKIP_GROUP))
        *flags_ptr |= ENTRY_SKIP_GROUP;
    return (gid_t)node->id2;
}

// Returns the name only the first time an id is met; the list keeps ownership of it. Null means id
// 0, an id already recorded, or one with no local name. Nameless ids are recorded too, which saves
// repeating the system lookup.
static const char *add_id_name(idlist **root, int32 id, bool users)
{
    if (id == 0)
        return nullptr;
    for (idlist *node = *root; node; node = node->next) {
        if (node->id == id)
            return nullptr;
    }
    char *name = users ? uid_to_user((uid_t)id) : gid_to_group((gid_t)id);
    add_to_list(root, id, name, id, 0);
    return name;
}

const char *add_uid(uid_t uid)
{
    return add_id_name(&uidlist, (int32)uid, true);
}

const char *add_gid(gid_t gid)
{
    return add_id_name(&gidlist, (int32)gid, false);
}

// Each list is (id, one length byte, name) per named id, most recent first,
// ended by the id 0. A name too long for its length byte is left out, so the
// receiver keeps that id's number.
static void send_one_list(int f, const idlist *list)
{
    for (; list; list = list->next) {
        if (!list->name)
            continue;
        int len = (int)strlen(list->name);
        if (len > MAX_ID_NAME)
            continue;
        write_varint30(f, list->id);
        write_byte(f, (uchar)len);
        write_buf(f, list->name, len);
    }
    write_varint30(f, 0);
}

// Users go before groups, under the same preserve tests as in get_id_lists, because nothing in the
// stream says which lists are present.
void send_id_list(int f)
{
    if (opts.preserve_uid || opts.preserve_acls)
        send_one_list(f, uidlist);
    if (opts.preserve_gid || opts.preserve_acls)
        send_one_list(f, gidlist);
}

// A name of one length byte and that many bytes, as a new string; null
// when names are ignored (--numeric-ids on the receiver).
static int get_id_name(wire_reader *r, char **namep)
{
    uchar len;
    if (int rc = get_byte(r, &len))
        return rc;
    char *name = new_array(char, len + 1);
    if (int rc = get_sbuf(r, name, len, (size_t)len + 1)) {
        free(name);
        return rc;
    }
    // The name is dropped only after its bytes have been read, so the reader stays aligned with
    // the next id.
    if (opts.numeric_ids < 0) {
        free(name);
        name = nullptr;
    }
    *namep = name;
    return WIRE_OK;
}

int get_user_name(wire_reader *r, uid_t uid, uid_t *local)
{
    char *name;
    if (int rc = get_id_name(r, &name))
        return rc;
    idlist *node = recv_add_id(&uidlist, uidmap, (int32)uid, name);
    *local = (uid_t)node->id2;
    return WIRE_OK;
}

int get_group_name(wire_reader *r, gid_t gid, uint32 *flags_ptr, gid_t *local)
{
    char *name;
    if (int rc = get_id_name(r, &name))
        return rc;
    idlist *node = recv_add_id(&gidlist, gidmap, (int32)gid, name);
    if (flags_ptr && (node->flags & ENTRY_SKIP_GROUP))
        *flags_ptr |= ENTRY_SKIP_GROUP;
    *local = (gid_t)node->id2;
    return WIRE_OK;
}

uid_t recv_user_name(int f, uid_t uid)
{
    wire_reader r;
    wire_init_fd(&r, f);
    uid_t local = uid;
    if (get_user_name(&r, uid, &local))
        wire_exit(&r);
    return local;
}

gid_t recv_group_name(int f, gid_t gid, uint32 *flags_ptr)
{
    wire_reader r;
    wire_init_fd(&r, f);
    gid_t local = gid;
    if (get_group_name(&r, gid, flags_ptr, &local))
        wire_exit(&r);
    return local;
}

int get_id_lists(wire_reader *r)
{
    int32 id;
    // A negative numeric_ids still reads the lists, and get_id_name discards the names; a positive
    // value means no lists are read.
    if ((opts.preserve_uid || opts.preserve_acls) && opts.numeric_ids <= 0) {
        for (;;) {
            if (int rc = get_varint30(r, &id))
                return rc;
            if (id == 0)
                break;
            uid_t local;
            if (int rc = get_user_name(r, (uid_t)id, &local))
                return rc;
        }
    }
    if ((opts.preserve_gid || opts.preserve_acls) && opts.numeric_ids <= 0) {
        for (;;) {
            if (int rc = get_varint30(r, &id))
                return rc;
            if (id == 0)
                break;
            gid_t local;
            // No flags are needed yet: the skip mark stays in the node, and match_gid reports it
            // when files are mapped.
            if (int rc = get_group_name(r, (gid_t)id, nullptr, &local))
                return rc;
        }
    }
    return WIRE_OK;
}

void recv_id_list(int f, file_list *flist)
{
    wire_reader r;
    wire_init_fd(&r, f);
    if (get_id_lists(&r))
        wire_exit(&r);
    if (opts.preserve_acls && (!opts.numeric_ids || opts.usermap || opts.groupmap))
        match_acl_ids();

    if (session.am_root && opts.preserve_uid && (!opts.numeric_ids || opts.usermap)) {
        for (int i = 0; i < flist->used; i++)
            f_owner(flist->files[i]) = match_uid(f_owner(flist->files[i]));
    }
    // Unlike owners, groups are also processed for a non-root receiver with numeric ids, since
    // match_gid is what supplies ENTRY_SKIP_GROUP for the file.
    if (opts.preserve_gid && (!session.am_root || !opts.numeric_ids || opts.groupmap)) {
        for (int i = 0; i < flist->used; i++) {
            file_struct *file = flist->files[i];
            uint32 flags = 0;
            f_group(file) = match_gid(f_group(file), &flags);
            file->flags |= (uint16_t)flags;
        }
    }
}

// A --usermap/--groupmap value: comma-separated FROM:TO items. Items are
// taken last to first so that, added at the front, the map keeps the order
// written; the first matching item wins.
void parse_name_map(char *map, int usernames)
{
    idlist **idmap_ptr = usernames ? &uidmap : &gidmap;
    idlist **idlist_ptr = usernames ? &uidlist : &gidlist;
    const char *word = usernames ? "user" : "group";
    char *cp = map + strlen(map);

    for (;;) {
        char *end = cp;
        while (cp > map && cp[-1] != ',')
            cp--;
        char *item = cp;
        // The map is cut up in place, so the overwritten comma or terminator is kept and put back
        // at the end of the round. For "a:b,c:d" the first round handles "c:d" and the second
        // "a:b".
        char save = *end;
        *end = '\0';
        char *colon = strchr(item, ':');
        if (!colon) {
            rprintf(OUT_ERROR, "No colon found in --%smap: %s\n", word, item);
            exit_cleanup(RERR_SYNTAX);
        }
        if (!colon[1]) {
            rprintf(OUT_ERROR, "No name found after colon --%smap: %s\n", word, item);
            exit_cleanup(RERR_SYNTAX);
        }
        *colon = '\0';

        uint16_t flags = 0;
        int32 id1 = 0;
        const char *name = nullptr;
        // A leading digit commits the item to being a number or range. Only the first dash is
        // accepted, and only with something after it: "100-200" passes, while "100-" and "1-2-3"
        // end the run.
        if (*item >= '0' && *item <= '9') {
            char *dash = strchr(item, '-');
            for (char *p = item; *p; p++) {
                if ((*p < '0' || *p > '9') && !(p == dash && p[1])) {
                    *colon = ':';
                    rprintf(OUT_ERROR, "Invalid number in --%smap: %s\n", word, item);
                    exit_cleanup(RERR_SYNTAX);
                }
            }
            if (dash) {
                *dash = '\0';
                id1 = (int32)id_parse(item);
                // The upper end is stored in the pointer itself, which recv_add_id casts back; it
                // must never be dereferenced or freed.
                name = (const char *)(uintptr_t)id_parse(dash + 1);
                *dash = '-';
            } else
                id1 = (int32)id_parse(item);
        } else {
            flags = strpbrk(item, "*[?") ? NFLAGS_WILD_NAME_MATCH : NFLAGS_NAME_MATCH;
            name = my_strdup(item, "parse_name_map");
        }

        const char *to = colon + 1;
        bool ok;
        int32 id2 = 0;
        if (usernames) {
            uid_t uid;
            ok = user_to_uid(to, &uid, true);
            id2 = (int32)uid;
        } else {
            gid_t gid;
            ok = group_to_gid(to, &gid, true);
            id2 = (int32)gid;
        }
        // An unknown target is reported and its rule left out, but parsing goes on. Only a flagged
        // name was allocated, so only that is freed.
        if (ok)
            add_to_list(idmap_ptr, id1, name, id2, flags);
        else {
            rprintf(OUT_ERROR, "Unknown --%smap name on receiver: %s\n", word, to);
            if (flags)
                free((char *)name);
        }
        *colon = ':';
        *end = save;

        if (cp == map)
            break;
        cp--; // step over the comma
    }

    // Id 0 never travels on the wire; record it through the map here.
    char *zero_name = opts.numeric_ids ? nullptr : usernames ? uid_to_user(0) : gid_to_group(0);
    // Runs after the loop because recv_add_id needs the complete rule list, and it takes ownership
    // of zero_name. If no rule matches, 0 maps to 0.
    recv_add_id(idlist_ptr, *idmap_ptr, 0, zero_name);
}
