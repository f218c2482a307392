// Hard links: the device/inode tables that group the members of one inode,
// and the receiving side's ordering of each group into a chain.
#pragma once

#include "common.h"

struct file_list;

void init_hard_links();
// The value kept for (dev, ino), created as 0 on first sight.
int32 *idev_find(int64 dev, int64 ino);
void idev_destroy();
void match_hard_links(file_list *flist);
