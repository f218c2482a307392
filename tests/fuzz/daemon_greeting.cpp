// The greeting line a daemon and its client exchange, without its newline.
#include "fuzz/fuzz.h"

#include <string_view>

#include "daemon/clientserver.h"

int fuzz_daemon_greeting(const uint8_t *data, size_t size)
{
    std::string_view line((const char *)data, size);
    for (int ours : {29, 30, 31}) {
        daemon_greeting g;
        if (parse_daemon_greeting(line, ours, &g) == 0 && (g.protocol > ours || g.protocol > g.remote_protocol))
            __builtin_trap();
    }
    return 0;
}
