// The role label and the statistics record.
#include "base/role.h"

#include "options/options.h"

stats_struct stats;

const char *who_am_i()
{
    if (am_starting_up)
        return am_server ? "server" : "client";
    return am_sender ? "sender" : am_generator ? "generator" : am_receiver ? "receiver" : "Receiver";
}
