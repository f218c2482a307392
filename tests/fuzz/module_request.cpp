// The line a daemon reads from its client after the greeting, into the
// buffer it reads it into, and what the line asks for. No configuration is
// loaded here, so a module name is looked up among none.
#include "fuzz/fuzz.h"

#include <string_view>

#include "daemon/clientserver.h"
#include "daemon/loadparm.h"
#include "io/io.h"

int fuzz_module_request(const uint8_t *data, size_t size)
{
    std::string_view in((const char *)data, size);
    char line[MODULE_LINE_LEN];
    if (!read_line_old_bytes(&in, line, sizeof line, 0))
        return 0;
    if (strlen(line) >= sizeof line - 1 || memchr(line, '\n', strlen(line)))
        __builtin_trap(); // a line that filled the buffer is refused
    if (module_request_kind(line) == MODULE_REQ_MODULE)
        lp_number(line);
    return 0;
}
