// The system ACL interface over libacl's POSIX.1e calls.
#include "lib/sysacls.h"

#include <acl/libacl.h>
#include <cerrno>

namespace {

// Puts libacl behind a small interface with its own tag numbers and plain permission bits. The
// file-level calls forward directly, while the entry calls translate tags through the two mapping
// functions and turn bits into permission-set operations. A list is either read from a file or
// built entry by entry, and in both cases sys_acl_free_acl releases it. A native tag without a
// mapping comes back as 0, which equals no SYS_ACL tag.
int tag_from_native(acl_tag_t t)
{
    switch (t) {
    case ACL_USER_OBJ: return SYS_ACL_USER_OBJ;
    case ACL_USER: return SYS_ACL_USER;
    case ACL_GROUP_OBJ: return SYS_ACL_GROUP_OBJ;
    case ACL_GROUP: return SYS_ACL_GROUP;
    case ACL_MASK: return SYS_ACL_MASK;
    case ACL_OTHER: return SYS_ACL_OTHER;
    default: return 0;
    }
}

bool tag_to_native(int tag, acl_tag_t *t)
{
    switch (tag) {
    case SYS_ACL_USER_OBJ: *t = ACL_USER_OBJ; return true;
    case SYS_ACL_USER: *t = ACL_USER; return true;
    case SYS_ACL_GROUP_OBJ: *t = ACL_GROUP_OBJ; return true;
    case SYS_ACL_GROUP: *t = ACL_GROUP; return true;
    case SYS_ACL_MASK: *t = ACL_MASK; return true;
    case SYS_ACL_OTHER: *t = ACL_OTHER; return true;
    default: return false;
    }
}

} // namespace

sys_acl_t sys_acl_get_file(const char *name, sys_acl_type_t type) { return acl_get_file(name, type); }

int sys_acl_set_file(const char *name, sys_acl_type_t type, sys_acl_t acl)
{
    return acl_set_file(name, type, acl);
}

int sys_acl_delete_def_file(const char *name) { return acl_delete_def_file(name); }

sys_acl_t sys_acl_init(int count) { return acl_init(count); }

// libacl may move the list when it grows, so it takes the caller's handle by address and updates
// it.
int sys_acl_create_entry(sys_acl_t *acl, sys_acl_entry_t *entry) { return acl_create_entry(acl, entry); }

int sys_acl_set_access_bits(sys_acl_entry_t entry, uint32_t bits)
{
    acl_permset_t ps;
    // Cleared first so that permissions the entry already had do not survive. Bits other than 4, 2
    // and 1 are ignored.
    if (acl_get_permset(entry, &ps) < 0 || acl_clear_perms(ps) < 0)
        return -1;
    if ((bits & 4) && acl_add_perm(ps, ACL_READ) < 0)
        return -1;
    if ((bits & 2) && acl_add_perm(ps, ACL_WRITE) < 0)
        return -1;
    if ((bits & 1) && acl_add_perm(ps, ACL_EXECUTE) < 0)
        return -1;
    return acl_set_permset(entry, ps);
}

int sys_acl_set_info(sys_acl_entry_t entry, int tag, uint32_t bits, id_t id)
{
    acl_tag_t t;
    // An unknown tag fails before the entry is touched.
    if (!tag_to_native(tag, &t)) {
        errno = EINVAL;
        return -1;
    }
    if (acl_set_tag_type(entry, t) < 0)
        return -1;
    // Only named users and groups carry a qualifier, and libacl accepts one only once the tag is
    // set; for other tags id is ignored.
    if (tag == SYS_ACL_USER) {
        uid_t u = (uid_t)id;
        if (acl_set_qualifier(entry, &u) < 0)
            return -1;
    } else if (tag == SYS_ACL_GROUP) {
        gid_t g = (gid_t)id;
        if (acl_set_qualifier(entry, &g) < 0)
            return -1;
    }
    return sys_acl_set_access_bits(entry, bits);
}

int sys_acl_get_entry(sys_acl_t acl, int which, sys_acl_entry_t *entry)
{
    return acl_get_entry(acl, which, entry);
}

int sys_acl_get_tag_type(sys_acl_entry_t entry, int *tag)
{
    acl_tag_t t;
    if (acl_get_tag_type(entry, &t) < 0)
        return -1;
    *tag = tag_from_native(t);
    return 0;
}

int sys_acl_get_info(sys_acl_entry_t entry, int *tag, uint32_t *bits, id_t *id)
{
    if (sys_acl_get_tag_type(entry, tag) < 0)
        return -1;
    *id = 0;
    if (*tag == SYS_ACL_USER || *tag == SYS_ACL_GROUP) {
        void *q = acl_get_qualifier(entry);
        if (!q)
            return -1;
        *id = *tag == SYS_ACL_USER ? (id_t) * (uid_t *)q : (id_t) * (gid_t *)q;
        // The qualifier is a separately allocated copy, so it is released as soon as the id has
        // been read.
        acl_free(q);
    }
    acl_permset_t ps;
    if (acl_get_permset(entry, &ps) < 0)
        return -1;
    uint32_t b = 0;
    // acl_get_perm answers 1, 0 or -1, so the error is ruled out before r is used as a truth
    // value. Read and execute together give 4 | 1 = 5.
    int r;
    if ((r = acl_get_perm(ps, ACL_READ)) < 0)
        return -1;
    b |= r ? 4 : 0;
    if ((r = acl_get_perm(ps, ACL_WRITE)) < 0)
        return -1;
    b |= r ? 2 : 0;
    if ((r = acl_get_perm(ps, ACL_EXECUTE)) < 0)
        return -1;
    b |= r ? 1 : 0;
    *bits = b;
    return 0;
}

int sys_acl_free_acl(sys_acl_t acl) { return acl_free(acl); }

bool no_acl_syscall_error(int err)
{
    // Any other error, such as EACCES, gives false, so the caller can treat it as a real failure.
    return err == EINVAL || err == ENOTSUP || err == ENOSYS;
}
