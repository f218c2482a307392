// Program entry, classification of the command line, roles and the processes
// that carry them, and the exchange that ends every transfer.
#include "process/main.h"

#include "log/log.h"
#include "options/options.h"
#include "process/cleanup.h"

const char *who_am_i()
{
    if (am_starting_up)
        return am_server ? "server" : "client";
    return am_sender ? "sender" : am_generator ? "generator" : am_receiver ? "receiver" : "Receiver";
}

int tovel_main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    rprintf(OUT_ERROR, "tovel: not built yet\n");
    exit_cleanup(RERR_UNSUPPORTED);
}
