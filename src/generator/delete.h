// Deletion on the receiving side: removing one item (recursively when
// allowed), scanning a destination directory for items the sender does not
// have, the whole-tree pass, and the delete-delay list that postpones the
// deletions found during the transfer to its end.
//
// Everything here removes what it finds by its lstat type: a symlink is
// unlinked, never followed, so nothing outside the destination is touched.
#pragma once

#include <sys/types.h>

#include "common.h"
#include "delta/request.h"

struct file_struct;

// delete_item flags.
constexpr int DELF_MAKE_WRITABLE = 0x0001; // add owner-write before deleting
constexpr int DELF_RECURSE = 0x0002;       // a directory's contents may go too
constexpr int DELF_DIR_EMPTY = 0x0004;     // the contents are already dealt with
constexpr int DELF_FOR_FILE = 0x0008;      // make room for a regular file
constexpr int DELF_FOR_DIR = 0x0010;
constexpr int DELF_FOR_SYMLINK = 0x0020;
constexpr int DELF_FOR_DEVICE = 0x0040;
constexpr int DELF_FOR_SPECIAL = 0x0080;
constexpr int DELF_FOR_BACKUP = 0x0100;    // room for a backup: never backed up itself
// Make-room deletions are not counted, not logged and not limited.
constexpr int DEL_MAKE_ROOM = DELF_FOR_FILE | DELF_FOR_DIR | DELF_FOR_SYMLINK | DELF_FOR_DEVICE
                              | DELF_FOR_SPECIAL;

// Results of delete_item and delete_dir_contents.
constexpr int DR_SUCCESS = 0;
constexpr int DR_FAILURE = 1;
constexpr int DR_AT_LIMIT = 2;
constexpr int DR_NOT_EMPTY = 3;

// Size of the in-memory delete-delay buffer.
constexpr int DELDELAY_SIZE = 20480;

// Removes `fbuf` (a PATHBUF_LEN buffer, extended temporarily while a
// directory's contents are removed), whose type is given by `mode`.
int delete_item(char *fbuf, mode_t mode, int flags);
int delete_dir_contents(char *fname, int flags);

// Deletes the items of directory `fbuf` (a PATHBUF_LEN buffer) that have no
// entry in the current file list. A null `fbuf` ends a scan.
void delete_in_dir(char *fbuf, file_struct *file, dev_t dev);
void do_delete_pass();

// The make-room flag for an item of type `mode`.
int get_del_for_flag(mode_t mode);

// 1 when `fn` ends in the backup suffix and is longer than it.
int is_backup_file(const char *fn);

// The delete-delay list: records "[!]<hex mode> <name>\0" kept in a buffer
// that spills into an unlinked temporary file once it is full.
void init_delete_delay();
void free_delete_delay();
int remember_delete(file_struct *file, const char *fname, int flags);
int flush_delete_delay();
int start_delete_delay_temp();
// Makes the list readable from its first record; 0 when it cannot be.
int rewind_delete_delay();
// The next record: its mode, with the name in `buf` (PATHBUF_LEN bytes) and
// DELF_MAKE_WRITABLE in *flags_p when marked; -1 at the end or on bad data.
int read_delay_line(char *buf, int *flags_p);
void do_delayed_deletions(char *delbuf);

// The list's buffer, its fill count and its spill file (-1 until the buffer
// first overflows).
extern char *deldelay_buf;
extern int deldelay_cnt, deldelay_fd;

extern int skipped_deletes;
