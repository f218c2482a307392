// Backups of destination files that are about to be replaced or deleted:
// the backup name (the name plus the suffix, in place or below the backup
// directory, whose directories are made on demand with the attributes of
// the destination's), and keeping the old item there by rename, hard link
// or copy.
#pragma once

#include <sys/stat.h>

// The backup name of `fname`, or null (reported) when none can be made.
// The result lives in a static buffer overwritten by the next call.
char *get_backup_name(const char *fname);

// Forgets that the backup directory has been made, so that the next name
// makes it again (for tests that run many backups in one process).
void reset_backup_root();

// Results of make_backup.
constexpr int BACKUP_FAILED = 0;
constexpr int BACKUP_MOVED = 1; // nothing is left at the file's own name
constexpr int BACKUP_KEPT = 2;  // the file is still at its own name

int make_backup(const char *fname, bool prefer_rename);

// 0 failure, 1 renamed, 2 hard-linked.
int link_or_rename(const char *from, const char *to, bool prefer_rename, struct stat *stp);
