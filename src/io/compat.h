// Protocol negotiation: versions, compatibility flags, the checksum seed.
#pragma once

#include "base/settings.h"

constexpr int MIN_PROTOCOL_VERSION = 20;
constexpr int OLD_PROTOCOL_VERSION = 25;
constexpr int MAX_PROTOCOL_VERSION = 40;

constexpr int COMPAT_INC_RECURSE = 1;
constexpr int COMPAT_SYMLINK_TIMES = 2;
constexpr int COMPAT_SYMLINK_ICONV = 4;
constexpr int COMPAT_SAFE_FLIST = 8;

void setup_protocol(int f_out, int f_in);
// Installed by the batch unit once it has read a batch's stream flags:
// setup_protocol calls it when replaying, after the version is known and
// before the options it may change are used.
extern void (*batch_flags_check)();

extern char *client_info;
void set_allow_inc_recurse();
// Set when this build can send and receive file lists directory by directory;
// without it incremental recursion is never offered or accepted.
extern int inc_recurse_supported;
void check_sub_protocol();
extern int file_extra_cnt;
extern int uid_ndx, gid_ndx, acls_ndx, unsort_ndx;
// Adds the rule that keeps a relative partial directory out of the peer's
// deletion and transfer; the filter unit installs it (install_filter_hooks).
extern void (*protect_partial_dir)(const char *dir, bool perishable);
