// The role label and the statistics record.
#include "base/role.h"

#include "base/settings.h"

stats_struct stats;

const char *who_am_i()
{
    if (session.am_starting_up)
        return session.am_server ? "server" : "client";
    return session.am_sender ? "sender" : session.am_generator ? "generator" : session.am_receiver ? "receiver" : "Receiver";
}
