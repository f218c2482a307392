// The binary's entry point: everything else lives in the core library.
#include "process/main.h"

int main(int argc, char **argv)
{
    return tovel_main(argc, argv);
}
