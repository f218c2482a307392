// The system ACL interface: a file's access or default ACL as a list of
// (tag, id, access) entries with a read cursor, over the platform's POSIX.1e
// functions. Knows nothing of the wire form or of the file list.
#pragma once

#include <cstdint>
#include <sys/acl.h>
#include <sys/types.h>

using sys_acl_t = acl_t;
using sys_acl_entry_t = acl_entry_t;
using sys_acl_type_t = acl_type_t;

// Entry tags, as this program numbers them.
constexpr int SYS_ACL_USER_OBJ = 1;
constexpr int SYS_ACL_USER = 2;
constexpr int SYS_ACL_GROUP_OBJ = 4;
constexpr int SYS_ACL_GROUP = 8;
constexpr int SYS_ACL_MASK = 16;
constexpr int SYS_ACL_OTHER = 32;

constexpr int SYS_ACL_FIRST_ENTRY = ACL_FIRST_ENTRY;
constexpr int SYS_ACL_NEXT_ENTRY = ACL_NEXT_ENTRY;

// Null with errno set on failure.
sys_acl_t sys_acl_get_file(const char *name, sys_acl_type_t type);
int sys_acl_set_file(const char *name, sys_acl_type_t type, sys_acl_t acl);
int sys_acl_delete_def_file(const char *name);
// An empty list with room for `count` entries; null on failure.
sys_acl_t sys_acl_init(int count);
int sys_acl_create_entry(sys_acl_t *acl, sys_acl_entry_t *entry);
// Sets an entry's tag, access bits (read 4, write 2, execute 1) and, for a
// named user or group, its id.
int sys_acl_set_info(sys_acl_entry_t entry, int tag, uint32_t bits, id_t id);
int sys_acl_set_access_bits(sys_acl_entry_t entry, uint32_t bits);
// 1 with an entry, 0 past the last one, -1 on error.
int sys_acl_get_entry(sys_acl_t acl, int which, sys_acl_entry_t *entry);
int sys_acl_get_tag_type(sys_acl_entry_t entry, int *tag);
// Fills the tag, access bits and (for named entries) the id.
int sys_acl_get_info(sys_acl_entry_t entry, int *tag, uint32_t *bits, id_t *id);
int sys_acl_free_acl(sys_acl_t acl);

// True for the errors that mean the file system has no ACLs.
bool no_acl_syscall_error(int err);
