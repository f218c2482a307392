// Program entry, classification of the command line, roles and the processes
// that carry them, and the exchange that ends every transfer.
#pragma once

#include <sys/types.h>

int tovel_main(int argc, char **argv);
const char *who_am_i();
