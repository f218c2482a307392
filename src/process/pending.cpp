// Temporary stand-ins for functions whose owning units have not landed yet.
// Each one ends the run with a clear error, so a transfer that reaches it
// fails with a non-zero code instead of pretending success. An entry is
// deleted here as soon as the real function exists.
#include "process/pending.h"

#include <cstring>

#include "base/exit.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "options/options.h"

[[noreturn]] static void not_available(const char *name)
{
    rprintf(OUT_ERROR, "tovel: %s is not available in this build yet\n", name);
    exit_cleanup(RERR_UNSUPPORTED);
}

void recv_additional_file_list(int)
{
    not_available("recv_additional_file_list");
}


