// User and group ids and names: the sending side records the names of the
// ids it lists, the receiving side maps each sender id to a local id (by name
// unless --numeric-ids, after --usermap/--groupmap rules).
#pragma once

#include <sys/types.h>

#include "common.h"

struct file_list;
struct wire_reader;

// Map-node flags; ENTRY_SKIP_GROUP (0x400) is used as a node flag as well.
constexpr uint16_t NFLAGS_WILD_NAME_MATCH = 1;
constexpr uint16_t NFLAGS_NAME_MATCH = 2;

struct idlist {
    idlist *next;
    const char *name; // in a numeric map node: the range's upper end, 0 for one id
    int32 id;
    int32 id2;
    uint16_t flags;
};

extern idlist *uidlist, *gidlist, *uidmap, *gidmap;

// Sending side.
const char *add_uid(uid_t uid);
const char *add_gid(gid_t gid);
void send_id_list(int f);
inline void send_id_lists(int f) { send_id_list(f); }

// Receiving side. The get_ forms decode from a reader and return its status
// (a name is recorded and *local set to the sender id's local id); the
// descriptor forms end the run on bad or missing data.
int get_user_name(wire_reader *r, uid_t uid, uid_t *local);
int get_group_name(wire_reader *r, gid_t gid, uint32 *flags_ptr, gid_t *local);
// The user then the group list that follow the file list: (id, name) pairs
// ended by the id 0, each present unless names are not exchanged.
int get_id_lists(wire_reader *r);
uid_t recv_user_name(int f, uid_t uid);
gid_t recv_group_name(int f, gid_t gid, uint32 *flags_ptr);
// Reads the lists, then maps the owners of the entries of `flist`.
void recv_id_list(int f, file_list *flist);
uid_t match_uid(uid_t uid);
gid_t match_gid(gid_t gid, uint32 *flags_ptr);
void parse_name_map(char *map, int usernames);
int is_in_group(gid_t gid);

// Lookups.
char *uid_to_user(uid_t uid);
char *gid_to_group(gid_t gid);
int user_to_uid(const char *name, uid_t *uid_p, bool num_ok);
int group_to_gid(const char *name, gid_t *gid_p, bool num_ok);
uint32 id_parse(const char *num_str);

// Forget every recorded id (tests and a fresh run in one process).
void reset_id_lists();
