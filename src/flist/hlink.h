// Hard links: the device/inode tables that group the members of one inode,
// and the receiving side's ordering of each group into a chain.
#pragma once

#include <sys/stat.h>

#include "common.h"

struct file_list;
struct file_struct;
struct ht_int64_node;
struct stat_x;

void init_hard_links();
// The node kept for (dev, ino), created with a null value on first sight.
// Valid until the next lookup.
ht_int64_node *idev_find(int64 dev, int64 ino);
void idev_destroy();
void match_hard_links(file_list *flist);
// Groups seen in earlier incremental lists: gnum to the leader's name.
extern struct hashtable *prior_hlinks;
