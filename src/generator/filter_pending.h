// Per-directory filter state used by deletion, declared here until the
// filter unit provides it: entering and leaving a directory's merge files,
// and the switch that lets deletion ignore perishable rules.
#pragma once

extern int ignore_perishable;

void *push_local_filters(const char *dir, unsigned int dirlen);
void pop_local_filters(void *mem);
void change_local_filter_dir(const char *dname, int dlen, int dir_depth);
