// Protocol negotiation: the version both peers speak, the compatibility flags,
// the option adjustments the agreed version requires, the file-entry slot
// layout and the checksum seed. The wire encoders themselves live in io.cpp.
#include "io/compat.h"

#include "common.h"

int protocol_version = PROTOCOL_VERSION;
int remote_protocol;
int compat_flags;
int inc_recurse;
int use_safe_inc_flist;
int filesfrom_convert;
int checksum_seed;
char *client_info;
int need_messages_from_generator;
int file_extra_cnt;
int uid_ndx, gid_ndx, acls_ndx;
int receiver_symlink_times;
int sender_symlink_iconv;
