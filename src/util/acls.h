// Access-control lists of files: reading them from the file system, the
// cached wire form that refers back to identical ACLs already sent, and
// applying received ones. The system calls live in lib/sysacls; the file
// list decides when ACL data follows an entry.
#pragma once

#include <sys/types.h>
#include <vector>

#include "common.h"

struct file_struct;
struct wire_reader;

// An access value or field that is absent.
constexpr uchar NO_ENTRY = 0x80;
// In id_access::access: the id is a user (clear for a group).
constexpr uint32 NAME_IS_USER = 1u << 31;
// Named entries accepted in one received ACL.
constexpr int MAX_ACL_IDAS = 8192;

struct id_access {
    uint32 id;
    uint32 access;
};

// One ACL record: named entries sorted users first, each by ascending id,
// then the four fixed fields (an access value or NO_ENTRY).
struct acl_data {
    std::vector<id_access> names;
    uchar user_obj = NO_ENTRY;
    uchar group_obj = NO_ENTRY;
    uchar mask_obj = NO_ENTRY;
    uchar other_obj = NO_ENTRY;
};

bool acl_equal(const acl_data &a, const acl_data &b);

// Fills sxp->acc_acl (and sxp->def_acl for a directory) from `fname`;
// sxp->st must hold the file's stat. 0 or -1 (reported as a transfer error).
int get_acl(const char *fname, stat_x *sxp);
// Writes the ACLs in sxp after a file-list entry.
void send_acl(int f, stat_x *sxp);
// Decodes the ACL data after an entry (the access ACL, then for a directory
// the default ACL) into the lists and the entry's slots; returns the
// reader's status. receive_acl reads it from a descriptor and ends the run
// on bad data.
int get_file_acls(wire_reader *r, file_struct *file);
void receive_acl(int f, file_struct *file);
// Brings fname's ACLs in line with the entry's; with a null fname only
// tells whether anything would change. -1 error, 0 unchanged, 1 changed.
int set_acl(const char *fname, file_struct *file, stat_x *sxp, mode_t new_mode);
// Gives an entry made outside the list the ACLs read into sxp.
void cache_tmp_acl(file_struct *file, stat_x *sxp);
void uncache_tmp_acls();
// Maps the ids inside every received ACL to local ids.
void match_acl_ids();
// Permission bits for a new entry in dir ("." when null).
mode_t default_perms_for_dir(const char *dir);
void free_acl(stat_x *sxp);

// Forgets every sent or received ACL (tests and a fresh run in one process).
void reset_acl_lists();
// Counts of the received access and default lists.
int received_acl_count(bool def);
const acl_data *received_acl(bool def, int ndx);
