// Temporary stand-ins for functions whose owning units have not landed yet.
// Each one ends the run with a clear error, so a transfer that reaches it
// fails with a non-zero code instead of pretending success. An entry is
// deleted here as soon as the real function exists.
#include "process/pending.h"

#include <cstring>

#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "options/options.h"
#include "process/cleanup.h"

[[noreturn]] static void not_available(const char *name)
{
    rprintf(OUT_ERROR, "tovel: %s is not available in this build yet\n", name);
    exit_cleanup(RERR_UNSUPPORTED);
}

void read_stream_flags(int)
{
    not_available("read_stream_flags");
}

void recv_additional_file_list(int)
{
    not_available("recv_additional_file_list");
}

void start_write_batch(int)
{
    not_available("start_write_batch");
}

void stop_write_batch()
{
    not_available("stop_write_batch");
}

void write_batch_shell_file(int, char **, int)
{
    not_available("write_batch_shell_file");
}

void write_stream_flags(int)
{
    not_available("write_stream_flags");
}


