// Per-directory filter state: no merge files are tracked yet, so entering
// and leaving a directory changes nothing.
#include "generator/filter_pending.h"

int ignore_perishable;

void *push_local_filters(const char *, unsigned int)
{
    return nullptr;
}

void pop_local_filters(void *)
{
}

void change_local_filter_dir(const char *, int, int)
{
}
