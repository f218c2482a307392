// Access-control lists of files: reading, the cached wire form and applying.
// Owns the sent and received ACL lists, whose order is the numbering both
// peers share; leaves the system calls to lib/sysacls.
#include "util/acls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "base/exit.h"
#include "base/role.h"
#include "flist/flist.h"
#include "flist/uidlist.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "lib/sysacls.h"
#include "log/log.h"
#include "base/settings.h"
#include "util/syscall.h"
#include "util/util.h"

namespace {

// A received ACL and the system form built from it on first use.
struct acl_duo {
    // Nothing frees `sacl` on destruction: free_duo_list and match_acl_ids release it by hand, so
    // an entry must not leave the list by any other route.
    acl_data racl;
    sys_acl_t sacl = nullptr;
};

// The values index the two-element arrays below, so name, system type, lists and search hint of
// one kind stay in step.
enum acl_kind { ACCESS_ACL = 0, DEFAULT_ACL = 1 };

const char *const kind_names[2] = {"ACL_TYPE_ACCESS", "ACL_TYPE_DEFAULT"};
const sys_acl_type_t kind_types[2] = {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT};

// Sending side: the records already sent. Receiving side: the pairs received,
// plus any temporary local ones.
std::vector<acl_data> sent_lists[2];
// The position in this list is what the peer refers to and what the file entries store, so
// received ACLs must be appended in arrival order and not moved.
std::vector<acl_duo> recv_lists[2];
// Last hit per kind, used as the starting point of find_matching. Both the sent lists and the
// received lists are searched with it, which is why the search checks its range first.
int prior_match[2] = {-1, -1};
// List lengths before the first temporary local ACL, or -1.
long tmp_cut[2] = {-1, -1};

// Fields of the flags byte of a new ACL.
constexpr uchar XMIT_USER_OBJ = 1 << 0;
constexpr uchar XMIT_GROUP_OBJ = 1 << 1;
constexpr uchar XMIT_MASK_OBJ = 1 << 2;
constexpr uchar XMIT_OTHER_OBJ = 1 << 3;
constexpr uchar XMIT_NAME_LIST = 1 << 4;

// Bits of an ida entry's flags varint, below the access value shifted by 2.
constexpr uint32 XFLAG_NAME_FOLLOWS = 1;
constexpr uint32 XFLAG_NAME_IS_USER = 2;

// Users sort before groups and ids ascend within each, so user 1000 comes ahead of group 5.
// names_equal compares by position and relies on this order.
bool ida_less(const id_access &a, const id_access &b)
{
    bool au = (a.access & NAME_IS_USER) != 0, bu = (b.access & NAME_IS_USER) != 0;
    if (au != bu)
        return au;
    return a.id < b.id;
}

// Walks both lists in step, so the same entries in a different order count as different; both have
// to be sorted with ida_less beforehand.
bool names_equal(const std::vector<id_access> &a, const std::vector<id_access> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].id != b[i].id || a[i].access != b[i].access)
            return false;
    }
    return true;
}

// Mode 0754 gives 7, 5 and 4. The mask is left unset, which marks the ACL as carrying nothing
// beyond the mode.
acl_data acl_from_mode(mode_t mode)
{
    acl_data a;
    a.user_obj = (uchar)((mode >> 6) & 7);
    a.group_obj = (uchar)((mode >> 3) & 7);
    a.other_obj = (uchar)(mode & 7);
    return a;
}

// Fills `racl` from a system ACL; false (reported) when walking it failed.
bool unpack_sys_acl(acl_data *racl, sys_acl_t sacl)
{
    // `racl` must arrive with its fixed fields at NO_ENTRY, because that value is how a repeated
    // entry is recognised below.
    sys_acl_entry_t entry;
    int rc;
    const char *errfun = nullptr;
    // The walk yields 1 for an entry, 0 at the end and a negative value on error. A `continue` in
    // the switch still runs the step that fetches the next entry.
    for (rc = sys_acl_get_entry(sacl, SYS_ACL_FIRST_ENTRY, &entry); rc == 1;
         rc = sys_acl_get_entry(sacl, SYS_ACL_NEXT_ENTRY, &entry)) {
        int tag;
        uint32_t bits;
        id_t id;
        if (sys_acl_get_info(entry, &tag, &bits, &id) < 0) {
            errfun = "sys_acl_get_info";
            break;
        }
        uchar *slot = nullptr;
        const char *which = nullptr;
        switch (tag) {
        case SYS_ACL_USER_OBJ: slot = &racl->user_obj; which = "USER_OBJ"; break;
        case SYS_ACL_GROUP_OBJ: slot = &racl->group_obj; which = "GROUP_OBJ"; break;
        case SYS_ACL_MASK: slot = &racl->mask_obj; which = "MASK"; break;
        case SYS_ACL_OTHER: slot = &racl->other_obj; which = "OTHER"; break;
        case SYS_ACL_USER:
            // The user marker shares the word with the three permission bits, so one compare of
            // `access` covers both the kind and the rights.
            racl->names.push_back({(uint32)id, (bits & 7) | NAME_IS_USER});
            continue;
        case SYS_ACL_GROUP:
            racl->names.push_back({(uint32)id, bits & 7});
            continue;
        default:
            rprintf(OUT_INFO, "unpack_sys_acl: warning: entry with unrecognized tag type ignored\n");
            continue;
        }
        // The first entry of a fixed kind wins; a later one is reported and skipped without
        // failing the whole ACL.
        if (*slot != NO_ENTRY) {
            rprintf(OUT_INFO, "unpack_sys_acl: warning: duplicate %s entry ignored\n", which);
            continue;
        }
        *slot = (uchar)(bits & 7);
    }
    if (rc < 0 && !errfun)
        errfun = "sys_acl_get_entry";
    if (errfun) {
        rsyserr(OUT_XFER_ERROR, errno, "unpack_sys_acl: %s()", errfun);
        return false;
    }
    // The system's order is not relied on; sorting here lets two ACLs with the same entries
    // compare equal.
    std::sort(racl->names.begin(), racl->names.end(), ida_less);
    return true;
}

// Takes the ACL by pointer because creating an entry may move it to new memory, and the caller
// must go on with the updated handle. On failure `*errfun` names the call for the caller's
// message.
bool add_entry(sys_acl_t *sacl, int tag, uint32_t bits, id_t id, const char **errfun)
{
    sys_acl_entry_t entry;
    if (sys_acl_create_entry(sacl, &entry) < 0) {
        *errfun = "sys_acl_create_entry";
        return false;
    }
    if (sys_acl_set_info(entry, tag, bits, id) < 0) {
        *errfun = "sys_acl_set_info";
        return false;
    }
    return true;
}

// An absent entry becomes no access, since the system form needs a value for the fixed entries
// even when the record has none.
inline uint32_t bits_of(uchar v) { return v == NO_ENTRY ? 0 : v & 7; }

// The system form of `racl`: owner, named users, group owner, named groups,
// mask (when there is one) and other. Null (reported) on failure.
sys_acl_t pack_sys_acl(const acl_data &racl)
{
    // Room for the named entries plus the four fixed ones: owner, group owner, mask and other.
    sys_acl_t sacl = sys_acl_init((int)racl.names.size() + 4);
    if (!sacl) {
        rsyserr(OUT_XFER_ERROR, errno, "pack_sys_acl: sys_acl_init()");
        return nullptr;
    }
    const char *errfun = nullptr;
    // From here on a failure clears `ok`, which skips the remaining additions, so `errfun` and
    // errno still belong to the first failing call when they are reported.
    bool ok = add_entry(&sacl, SYS_ACL_USER_OBJ, bits_of(racl.user_obj), 0, &errfun);
    for (const id_access &ida : racl.names) {
        if (ok && (ida.access & NAME_IS_USER))
            ok = add_entry(&sacl, SYS_ACL_USER, ida.access & 7, ida.id, &errfun);
    }
    ok = ok && add_entry(&sacl, SYS_ACL_GROUP_OBJ, bits_of(racl.group_obj), 0, &errfun);
    for (const id_access &ida : racl.names) {
        if (ok && !(ida.access & NAME_IS_USER))
            ok = add_entry(&sacl, SYS_ACL_GROUP, ida.access & 7, ida.id, &errfun);
    }
    // A system ACL with named entries is not valid without a mask, so the group owner's bits stand
    // in when the record has none. With neither mask nor names the entry is left out.
    if (ok && (racl.mask_obj != NO_ENTRY || !racl.names.empty())) {
        uchar mask = racl.mask_obj != NO_ENTRY ? racl.mask_obj : racl.group_obj;
        ok = add_entry(&sacl, SYS_ACL_MASK, bits_of(mask), 0, &errfun);
    }
    ok = ok && add_entry(&sacl, SYS_ACL_OTHER, bits_of(racl.other_obj), 0, &errfun);
    if (!ok) {
        rsyserr(OUT_XFER_ERROR, errno, "pack_sys_acl %s()", errfun);
        sys_acl_free_acl(sacl);
        return nullptr;
    }
    return sacl;
}

// Reads one kind of ACL of fname into *out (null when absent). False on a
// reported failure.
bool get_one_acl(const char *fname, acl_kind kind, mode_t mode, acl_data **out)
{
    sys_acl_t sacl = sys_acl_get_file(fname, kind_types[kind]);
    if (!sacl) {
        // Missing ACL support is no failure: the access ACL is then derived from the mode, while
        // for a default ACL `*out` stays as the caller set it, meaning there is none.
        if (no_acl_syscall_error(errno)) {
            if (kind == ACCESS_ACL)
                *out = new acl_data(acl_from_mode(mode));
            return true;
        }
        rsyserr(OUT_XFER_ERROR, errno, "get_acl: sys_acl_get_file(%s, %s)", fname, kind_names[kind]);
        return false;
    }
    // Ownership passes to the caller through `*out` only after a successful unpack; on failure the
    // record is deleted and `*out` is untouched.
    acl_data *racl = new acl_data;
    bool ok = unpack_sys_acl(racl, sacl);
    sys_acl_free_acl(sacl);
    if (!ok) {
        delete racl;
        return false;
    }
    *out = racl;
    return true;
}

// Index of an ACL equal to `racl` in `list`, searched backwards from the
// previous hit with wrap-around; -1 when there is none.
template <typename List, typename Get>
int find_matching(const List &list, int *prior, const acl_data &racl, Get get)
{
    // With four entries and a previous hit at 1, the order is 1, 0, 3, 2. Neighbouring files often
    // share an ACL, so the first probe tends to succeed. An out-of-range hint falls back to the
    // last entry.
    int count = (int)list.size();
    if (count == 0)
        return -1;
    int start = *prior >= 0 && *prior < count ? *prior : count - 1;
    for (int n = 0, i = start; n < count; n++, i = i > 0 ? i - 1 : count - 1) {
        if (acl_equal(get(list[i]), racl)) {
            *prior = i;
            return i;
        }
    }
    return -1;
}

// Wire form: a varint of the matching index plus 1, or 0 and then the new
// ACL: a flags byte, a varint per present fixed field (owner, group owner,
// mask, other) and with XMIT_NAME_LIST a varint count of named entries, each
// a varint id and a varint of access << 2 | user 2 | name-follows 1, a
// following name being a length byte and its bytes.
void send_tovel_acl(int f, acl_data *racl, acl_kind kind)
{
    // Consumes `racl` when it is new: its contents are moved into the sent list, so the caller
    // can't use them afterwards.
    auto same = [](const acl_data &a) -> const acl_data & { return a; };
    int ndx = find_matching(sent_lists[kind], &prior_match[kind], *racl, same);
    // A miss gives -1 and so writes 0, which announces a new ACL; a hit at index 4 writes 5.
    write_varint(f, ndx + 1);
    if (ndx >= 0)
        return;

    uchar flags = 0;
    if (racl->user_obj != NO_ENTRY)
        flags |= XMIT_USER_OBJ;
    if (racl->group_obj != NO_ENTRY)
        flags |= XMIT_GROUP_OBJ;
    if (racl->mask_obj != NO_ENTRY)
        flags |= XMIT_MASK_OBJ;
    if (racl->other_obj != NO_ENTRY)
        flags |= XMIT_OTHER_OBJ;
    if (!racl->names.empty())
        flags |= XMIT_NAME_LIST;
    // The flags byte tells the reader which fields follow, so the writes below must keep the same
    // order as the reads in get_tovel_acl.
    write_byte(f, flags);
    if (flags & XMIT_USER_OBJ)
        write_varint(f, racl->user_obj);
    if (flags & XMIT_GROUP_OBJ)
        write_varint(f, racl->group_obj);
    if (flags & XMIT_MASK_OBJ)
        write_varint(f, racl->mask_obj);
    if (flags & XMIT_OTHER_OBJ)
        write_varint(f, racl->other_obj);
    if (flags & XMIT_NAME_LIST) {
        write_varint(f, (int32)racl->names.size());
        for (const id_access &ida : racl->names) {
            bool user = (ida.access & NAME_IS_USER) != 0;
            const char *name = nullptr;
            // Names travel inline just with incremental recursion and without numeric ids.
            // Otherwise the bare id goes out.
            if (session.inc_recurse && opts.numeric_ids <= 0)
                name = user ? add_uid((uid_t)ida.id) : add_gid((gid_t)ida.id);
            size_t len = name ? strlen(name) : 0;
            // The length is sent as one byte, so a longer name is dropped and the id goes alone.
            if (len > 255)
                name = nullptr;
            // A named user with rights 6 and a name following gives 6 << 2 | 2 | 1 = 27;
            // get_acl_access splits it back into flags 3 and access 6.
            uint32 xflags = (ida.access & 7) << 2;
            if (user)
                xflags |= XFLAG_NAME_IS_USER;
            if (name)
                xflags |= XFLAG_NAME_FOLLOWS;
            write_varint(f, (int32)ida.id);
            write_varint(f, (int32)xflags);
            if (name) {
                write_byte(f, (uchar)len);
                write_buf(f, name, len);
            }
        }
    }
    // Stored after the fields are written, as the move empties `racl`. The receiver appends its
    // copy at the same point of the stream, which keeps the indexes of both sides equal.
    sent_lists[kind].push_back(std::move(*racl));
    prior_match[kind] = (int)sent_lists[kind].size() - 1;
}

// An access value; with flags_ptr, an ida entry's flags word whose low two
// bits go to *flags_ptr. A fake super-user accepts any value.
int get_acl_access(wire_reader *r, uint32 *flags_ptr, uchar *access)
{
    // The limit is 7 for a plain value, and 0x1f for an entry word, which is 7 << 2 plus both flag
    // bits. Where the range check is waived, the final mask still cuts the access down to three
    // bits.
    int32 v;
    if (int rc = get_varint(r, &v))
        return rc;
    uint32 x = (uint32)v;
    uint32 limit = flags_ptr ? 0x1f : 7;
    if (x > limit && session.am_root >= 0)
        return wire_fail(r, RERR_STREAMIO, "recv_acl_access: value out of range: %x\n", x);
    if (flags_ptr) {
        *flags_ptr = x & 3;
        x >>= 2;
    }
    *access = (uchar)(x & 7);
    return WIRE_OK;
}

// 0 for a new ACL that follows, else 1 + the index of one received before.
int get_acl_index(wire_reader *r, acl_kind kind, int *ndxp)
{
    int32 ndx;
    if (int rc = get_varint(r, &ndx))
        return rc;
    int32 count = (int32)recv_lists[kind].size();
    // The wire value is one-based, so `count` itself is valid and names the newest ACL; with three
    // received, 0 to 3 pass and 4 fails.
    if (ndx < 0 || ndx > count)
        return wire_fail(r, RERR_STREAMIO, "recv_acl_index: %s ACL index %d > %d\n", kind_names[kind], ndx,
                         count);
    *ndxp = ndx;
    return WIRE_OK;
}

int get_ida_entries(wire_reader *r, acl_data *racl)
{
    int32 count;
    if (int rc = get_varint(r, &count))
        return rc;
    // Checked before the reserve below, so a garbled count can't request a huge or negative amount
    // of memory.
    if (count < 0 || count > MAX_ACL_IDAS)
        return wire_fail(r, RERR_STREAMIO, "recv_ida_entries: too many ACL entries: %d [%s]\n", count,
                         who_am_i());
    racl->names.reserve(count);
    for (int32 i = 0; i < count; i++) {
        int32 wire_id;
        uint32 xflags;
        uchar access;
        if (int rc = get_varint(r, &wire_id))
            return rc;
        if (int rc = get_acl_access(r, &xflags, &access))
            return rc;
        uint32 id = (uint32)wire_id;
        bool user = (xflags & XFLAG_NAME_IS_USER) != 0;
        // An inline name is resolved right away and replaces the sender's id with the local one.
        if (xflags & XFLAG_NAME_FOLLOWS) {
            int rc;
            if (user) {
                uid_t uid;
                rc = get_user_name(r, (uid_t)id, &uid);
                id = (uint32)uid;
            } else {
                gid_t gid;
                rc = get_group_name(r, (gid_t)id, nullptr, &gid);
                id = (uint32)gid;
            }
            if (rc)
                return rc;
        } else if (session.inc_recurse) {
            // Without a name the id is still mapped under incremental recursion, but by different
            // rules: a group unless a super-user asked for numeric ids, a user just for a
            // super-user who did not. In the other cases the number is kept as sent.
            if (!user && (!session.am_root || !opts.numeric_ids))
                id = (uint32)match_gid((gid_t)id, nullptr);
            else if (user && session.am_root && !opts.numeric_ids)
                id = (uint32)match_uid((uid_t)id);
        }
        racl->names.push_back({id, access | (user ? NAME_IS_USER : 0u)});
    }
    // Mapping can change the ids, so the sender's order may no longer hold and the list is sorted
    // again for names_equal.
    std::sort(racl->names.begin(), racl->names.end(), ida_less);
    return WIRE_OK;
}

// One ACL of `kind` for an entry of `mode`: a reference to one received
// before, or a new one, added to the list. Sets *ndxp to its index.
int get_tovel_acl(wire_reader *r, acl_kind kind, mode_t mode, int32 *ndxp)
{
    int ndx = 0;
    if (int rc = get_acl_index(r, kind, &ndx))
        return rc;
    // A reference adds nothing to the list; subtracting 1 turns the one-based wire value into the
    // list index.
    if (ndx) {
        *ndxp = ndx - 1;
        return WIRE_OK;
    }

    acl_duo duo;
    acl_data &racl = duo.racl;
    uchar flags;
    if (int rc = get_byte(r, &flags))
        return rc;
    // The results of these reads are not tested one by one; the single wire_ok check after them
    // decides before anything is stored, so a failed ACL never takes up an index.
    if (flags & XMIT_USER_OBJ)
        get_acl_access(r, nullptr, &racl.user_obj);
    if (flags & XMIT_GROUP_OBJ)
        get_acl_access(r, nullptr, &racl.group_obj);
    if (flags & XMIT_MASK_OBJ)
        get_acl_access(r, nullptr, &racl.mask_obj);
    if (flags & XMIT_OTHER_OBJ)
        get_acl_access(r, nullptr, &racl.other_obj);
    if (flags & XMIT_NAME_LIST)
        get_ida_entries(r, &racl);
    if (!wire_ok(r))
        return r->status;

    // Named entries need a mask to be packed, so a missing one is filled in here, before the ACL
    // is shared by later references.
    if (!racl.names.empty() && racl.mask_obj == NO_ENTRY) {
        if (kind == DEFAULT_ACL) {
            // The mask becomes the union of all rights it would limit, so it takes nothing away:
            // group 5 with a named entry of 6 gives 7.
            uchar mask = racl.group_obj == NO_ENTRY ? 0 : racl.group_obj;
            for (const id_access &ida : racl.names)
                mask |= (uchar)(ida.access & 7);
            racl.mask_obj = mask;
        } else
            racl.mask_obj = (uchar)((mode >> 3) & 7);
    }
    // Appended even when an equal ACL is already present, because the index must follow the
    // sender's numbering.
    recv_lists[kind].push_back(std::move(duo));
    *ndxp = (int32)recv_lists[kind].size() - 1;
    return WIRE_OK;
}

// True when the current access ACL `cur` differs from the received `want` in
// what the mode cannot carry: mask presence, the group owner under a mask,
// and the named entries.
bool access_acl_differs(const acl_data &want, const acl_data *cur, mode_t new_mode)
{
    // Declared outside the branch because `cur` may point at it for the rest of the function. A
    // file with no ACL record is treated as having just its mode.
    acl_data from_mode;
    if (!cur) {
        from_mode = acl_from_mode(new_mode);
        cur = &from_mode;
    }
    if ((want.mask_obj == NO_ENTRY) != (cur->mask_obj == NO_ENTRY))
        return true;
    // Under a mask the mode's group bits show the mask, so the group owner needs its own compare.
    // An absent wanted value means it equalled those bits on the sender: with new mode 0640 it is
    // taken as 4.
    if (want.mask_obj != NO_ENTRY) {
        uchar g = want.group_obj == NO_ENTRY ? (uchar)((new_mode >> 3) & 7) : want.group_obj;
        if (g != cur->group_obj)
            return true;
    }
    return !names_equal(want.names, cur->names);
}

// A null pointer and a record without a single entry both mean there is no ACL.
bool acl_is_empty(const acl_data *a)
{
    return !a || (a->user_obj == NO_ENTRY && a->group_obj == NO_ENTRY && a->mask_obj == NO_ENTRY
                  && a->other_obj == NO_ENTRY && a->names.empty());
}

// Returns a reference into the list entry, which stays valid until the list grows or is cut. A
// failed build leaves null behind, so the next call tries again.
sys_acl_t &cached_sacl(acl_duo &duo)
{
    if (!duo.sacl)
        duo.sacl = pack_sys_acl(duo.racl);
    return duo.sacl;
}

int set_access_acl(const char *fname, file_struct *file, stat_x *sxp, mode_t new_mode)
{
    // An index outside the list means no ACL was recorded for this entry, and nothing is changed.
    int ndx = f_acl(file);
    if (ndx < 0 || ndx >= (int)recv_lists[ACCESS_ACL].size())
        return 0;
    acl_duo &duo = recv_lists[ACCESS_ACL][ndx];
    if (!access_acl_differs(duo.racl, sxp->acc_acl, new_mode))
        return 0;
    // With no name or in a dry run the answer is just that a change is needed; neither the file
    // nor `sxp` is touched.
    if (!fname || opts.dry_run)
        return 1;

    // The system form carries the bits of the new mode in its fixed
    // entries; build it afresh rather than caching a mode-specific copy.
    acl_data racl = duo.racl;
    // Owner and other come from the new mode because send_acl strips them before sending. The
    // group owner is replaced when it was stripped too.
    racl.user_obj = (uchar)((new_mode >> 6) & 7);
    if (racl.group_obj == NO_ENTRY)
        racl.group_obj = (uchar)((new_mode >> 3) & 7);
    racl.other_obj = (uchar)(new_mode & 7);
    mode_t cur_mode = sxp->st.st_mode;
    // Removing a set-id bit or adding the sticky bit: no window in which the
    // file has both that bit state and the wider group and other access.
    if ((!S_ISDIR(new_mode) && (cur_mode & (S_ISUID | S_ISGID)) & ~new_mode)
        || (S_ISDIR(new_mode) && (new_mode & S_ISVTX) && !(cur_mode & S_ISVTX))) {
        // Going from 04755 to 0755 drops the set-user-id bit, so group and other access are closed
        // for now. With a mask, zeroing it shuts out the group owner and the named entries
        // together; without one the group owner is zeroed directly.
        if (racl.mask_obj != NO_ENTRY)
            racl.mask_obj = 0;
        else
            racl.group_obj = 0;
        racl.other_obj = 0;
    }
    sys_acl_t sacl = pack_sys_acl(racl);
    if (!sacl)
        return -1;
    int rc = sys_acl_set_file(fname, ACL_TYPE_ACCESS, sacl);
    // Saved before the free, which may overwrite errno.
    int err = errno;
    sys_acl_free_acl(sacl);
    if (rc < 0) {
        rsyserr(OUT_XFER_ERROR, err, "set_acl: sys_acl_set_file(%s, %s)", fname, kind_names[ACCESS_ACL]);
        return -1;
    }
    // Just the nine permission bits are taken over. Set-id and sticky bits keep their old state,
    // so 04755 with new mode 0750 is recorded as 04750 and still differs from the wanted mode.
    sxp->st.st_mode = (sxp->st.st_mode & ~(mode_t)0777) | (new_mode & 0777);
    return 1;
}

int set_default_acl(const char *fname, file_struct *file, stat_x *sxp)
{
    int ndx = f_dir_def_acl(file);
    if (ndx < 0 || ndx >= (int)recv_lists[DEFAULT_ACL].size())
        return 0;
    acl_duo &duo = recv_lists[DEFAULT_ACL][ndx];
    // A default ACL without an owner entry is how the sender says the directory has none, so an
    // existing one is deleted instead of replaced.
    bool want_none = duo.racl.user_obj == NO_ENTRY;
    if (want_none ? acl_is_empty(sxp->def_acl) : sxp->def_acl && acl_equal(duo.racl, *sxp->def_acl))
        return 0;
    if (!fname || opts.dry_run)
        return 1;
    if (want_none) {
        if (sys_acl_delete_def_file(fname) < 0) {
            rsyserr(OUT_XFER_ERROR, errno, "set_acl: sys_acl_delete_def_file(%s)", fname);
            return -1;
        }
        return 1;
    }
    // Unlike the access ACL, a default ACL doesn't depend on the file's mode, so one packed copy
    // serves all directories that refer to it.
    sys_acl_t &sacl = cached_sacl(duo);
    if (!sacl)
        return -1;
    if (sys_acl_set_file(fname, ACL_TYPE_DEFAULT, sacl) < 0) {
        rsyserr(OUT_XFER_ERROR, errno, "set_acl: sys_acl_set_file(%s, %s)", fname, kind_names[DEFAULT_ACL]);
        return -1;
    }
    return 1;
}

// Symlinks carry no ACL of their own. Special files and devices count just when the options
// preserve them, so get_acl and set_acl skip them otherwise.
bool has_acl(mode_t mode)
{
    if (S_ISLNK(mode))
        return false;
    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        return opts.preserve_specials != 0;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return opts.preserve_devices != 0;
    return true;
}

// Entries from `from` on are dropped. The system forms must be freed before the resize, which
// would otherwise lose the handles; the entries before `from` keep their indexes.
void free_duo_list(std::vector<acl_duo> &list, size_t from)
{
    for (size_t i = from; i < list.size(); i++) {
        if (list[i].sacl)
            sys_acl_free_acl(list[i].sacl);
    }
    list.resize(from);
}

} // namespace

// An absent field is a value of its own here: an ACL with no mask differs from one whose mask is
// 0. Both name lists must be sorted.
bool acl_equal(const acl_data &a, const acl_data &b)
{
    return a.user_obj == b.user_obj && a.group_obj == b.group_obj && a.mask_obj == b.mask_obj
           && a.other_obj == b.other_obj && names_equal(a.names, b.names);
}

int get_acl(const char *fname, stat_x *sxp)
{
    // `sxp->st` must be filled in already. The ACL pointers are overwritten without being freed,
    // so `sxp` must not hold any on entry.
    mode_t mode = sxp->st.st_mode;
    if (!has_acl(mode))
        return 0;
    if (!get_one_acl(fname, ACCESS_ACL, mode, &sxp->acc_acl)) {
        free_acl(sxp);
        return -1;
    }
    // If the default ACL fails, the access ACL read before it is released as well, so the caller
    // never sees half a result.
    if (S_ISDIR(mode) && !get_one_acl(fname, DEFAULT_ACL, mode, &sxp->def_acl)) {
        free_acl(sxp);
        return -1;
    }
    return 0;
}

void send_acl(int f, stat_x *sxp)
{
    mode_t mode = sxp->st.st_mode;
    // Changes and then gives away the ACLs in `sxp`: fields are blanked here and send_tovel_acl
    // may move the contents out, so read anything else needed from them beforehand.
    if (!sxp->acc_acl)
        sxp->acc_acl = new acl_data(acl_from_mode(mode));
    // The mode carries the owner, other and (without a distinct mask) the
    // group-owner bits; only the rest travels.
    acl_data *acc = sxp->acc_acl;
    acc->user_obj = NO_ENTRY;
    acc->other_obj = NO_ENTRY;
    // With mode 0770, a mask of 7 and a group owner of 5, the 5 has to travel because the mode
    // shows the mask. A group owner of 7 is blanked and refilled from the mode by the receiver.
    // Blanking also lets files that differ just in mode share one record.
    if (acc->mask_obj == NO_ENTRY || acc->group_obj == ((mode >> 3) & 7))
        acc->group_obj = NO_ENTRY;
    send_tovel_acl(f, acc, ACCESS_ACL);
    if (S_ISDIR(mode)) {
        // A directory always sends two ACLs, so a missing default one goes out as an empty record;
        // leaving it out would shift everything the receiver reads next.
        if (!sxp->def_acl)
            sxp->def_acl = new acl_data;
        send_tovel_acl(f, sxp->def_acl, DEFAULT_ACL);
    }
}

int get_file_acls(wire_reader *r, file_struct *file)
{
    // Reads in the order send_acl writes: access first, then default for directories. `file->mode`
    // must be set before this, as it decides whether the second one is expected.
    if (int rc = get_tovel_acl(r, ACCESS_ACL, file->mode, &f_acl(file)))
        return rc;
    if (S_ISDIR(file->mode))
        return get_tovel_acl(r, DEFAULT_ACL, file->mode, &f_dir_def_acl(file));
    return WIRE_OK;
}

void receive_acl(int f, file_struct *file)
{
    wire_reader r;
    wire_init_fd(&r, f);
    if (get_file_acls(&r, file))
        wire_exit(&r);
}

int set_acl(const char *fname, file_struct *file, stat_x *sxp, mode_t new_mode)
{
    // A dry run gets past this test because the setters below stop before changing the file.
    if (!opts.dry_run && (read_only || opts.list_only)) {
        errno = EROFS;
        return -1;
    }
    if (!has_acl(file->mode))
        return 0;
    int changed = 0;
    // Returns -1 on failure, 1 when something changed or would change, and 0 otherwise. With a
    // null `fname` it merely answers whether a change is needed. If the default ACL fails, an
    // access ACL already applied stays in place.
    int rc = set_access_acl(fname, file, sxp, new_mode);
    if (rc < 0)
        return -1;
    changed |= rc;
    if (S_ISDIR(file->mode)) {
        rc = set_default_acl(fname, file, sxp);
        if (rc < 0)
            return -1;
        changed |= rc;
    }
    return changed;
}

void cache_tmp_acl(file_struct *file, stat_x *sxp)
{
    // The cut is noted on the first call alone, so later temporary ACLs pile up behind the same
    // mark. With five received ACLs the mark is 5 and the first new local one gets index 5.
    if (tmp_cut[ACCESS_ACL] < 0) {
        tmp_cut[ACCESS_ACL] = (long)recv_lists[ACCESS_ACL].size();
        tmp_cut[DEFAULT_ACL] = (long)recv_lists[DEFAULT_ACL].size();
    }
    auto store = [](acl_kind kind, const acl_data *racl) {
        acl_data empty;
        const acl_data &want = racl ? *racl : empty;
        auto get = [](const acl_duo &d) -> const acl_data & { return d.racl; };
        // An equal ACL, received or temporary, is reused, so an index below the cut can be handed
        // out and stays valid after the cleanup.
        int ndx = find_matching(recv_lists[kind], &prior_match[kind], want, get);
        if (ndx >= 0)
            return ndx;
        acl_duo duo;
        duo.racl = want;
        recv_lists[kind].push_back(std::move(duo));
        return (int)recv_lists[kind].size() - 1;
    };
    // The file entry now refers to a local file's ACL as if it had been received. An index at or
    // beyond the cut goes stale once uncache_tmp_acls runs.
    f_acl(file) = store(ACCESS_ACL, sxp->acc_acl);
    if (S_ISDIR(sxp->st.st_mode))
        f_dir_def_acl(file) = store(DEFAULT_ACL, sxp->def_acl);
}

void uncache_tmp_acls()
{
    if (tmp_cut[ACCESS_ACL] < 0)
        return;
    // Everything past the mark goes, including any ACL received since then, so temporary ones must
    // be dropped before more are read from the peer.
    free_duo_list(recv_lists[ACCESS_ACL], (size_t)tmp_cut[ACCESS_ACL]);
    free_duo_list(recv_lists[DEFAULT_ACL], (size_t)tmp_cut[DEFAULT_ACL]);
    tmp_cut[ACCESS_ACL] = tmp_cut[DEFAULT_ACL] = -1;
    // The hints may point past the shortened lists, so the next search starts afresh.
    prior_match[ACCESS_ACL] = prior_match[DEFAULT_ACL] = -1;
}

void match_acl_ids()
{
    for (auto &list : recv_lists) {
        for (acl_duo &duo : list) {
            // Ids are replaced in place, so this must run just once over a list and not on ids
            // already mapped while reading; a second pass would map local ids as if they were the
            // sender's.
            for (id_access &ida : duo.racl.names) {
                if (ida.access & NAME_IS_USER)
                    ida.id = (uint32)match_uid((uid_t)ida.id);
                else
                    ida.id = (uint32)match_gid((gid_t)ida.id, nullptr);
            }
            std::sort(duo.racl.names.begin(), duo.racl.names.end(), ida_less);
            // The packed form was built with the old ids; dropping it makes cached_sacl build a
            // new one on next use.
            if (duo.sacl) {
                sys_acl_free_acl(duo.sacl);
                duo.sacl = nullptr;
            }
        }
    }
}

mode_t default_perms_for_dir(const char *dir)
{
    // The fallback for every way out below: with a umask of 022 it is 0755.
    mode_t perms = ACCESSPERMS & ~session.orig_umask;
    if (!dir)
        dir = ".";
    sys_acl_t sacl = sys_acl_get_file(dir, ACL_TYPE_DEFAULT);
    if (!sacl) {
        int err = errno;
        // In a dry run the directory may not have been created, so its absence draws no warning.
        if (!no_acl_syscall_error(err) && !(opts.dry_run && err == ENOENT))
            rprintf(OUT_WARNING, "default_perms_for_dir: sys_acl_get_file(%s, %s): %s, falling back on umask\n",
                    dir, kind_names[DEFAULT_ACL], strerror(err));
        return perms;
    }
    acl_data racl;
    bool ok = unpack_sys_acl(&racl, sacl);
    sys_acl_free_acl(sacl);
    if (!ok) {
        rprintf(OUT_WARNING, "default_perms_for_dir: unpack_sys_acl failed, falling back on umask\n");
        return perms;
    }
    if (racl.user_obj != NO_ENTRY) {
        // A mask, when present, supplies the group bits because it caps the whole group class.
        // Owner 7, group 5, mask 4 and other 0 give 0740. The umask plays no part once a default
        // ACL is found.
        uchar group = racl.mask_obj != NO_ENTRY ? racl.mask_obj : racl.group_obj;
        perms = (mode_t)((racl.user_obj & 7) << 6) | (mode_t)(bits_of(group) << 3) | bits_of(racl.other_obj);
        if (DEBUG_GTE(ACL, 1))
            rprintf(OUT_INFO, "got ACL-based default perms %o for directory %s\n", (unsigned)perms, dir);
    }
    return perms;
}

void free_acl(stat_x *sxp)
{
    delete sxp->acc_acl;
    delete sxp->def_acl;
    // Clearing the pointers makes a repeated call harmless and readies `sxp` for another get_acl.
    sxp->acc_acl = sxp->def_acl = nullptr;
}

void reset_acl_lists()
{
    // Lists, hints and marks go together: a leftover mark would make a later uncache_tmp_acls
    // resize the new lists to an old length.
    for (int k = 0; k < 2; k++) {
        sent_lists[k].clear();
        free_duo_list(recv_lists[k], 0);
        prior_match[k] = -1;
        tmp_cut[k] = -1;
    }
}

int received_acl_count(bool def) { return (int)recv_lists[def ? DEFAULT_ACL : ACCESS_ACL].size(); }

const acl_data *received_acl(bool def, int ndx)
{
    auto &list = recv_lists[def ? DEFAULT_ACL : ACCESS_ACL];
    // An index out of range gives null. The pointer leads into the list, so it must not be kept
    // across anything that adds or removes ACLs.
    return ndx >= 0 && ndx < (int)list.size() ? &list[ndx].racl : nullptr;
}
