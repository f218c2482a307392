// The daemon's configuration file: the input is written to a file and read
// as the daemon reads its configuration, with an empty environment so that
// no %VAR% expands to something the input did not choose.
#include "fuzz/fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "daemon/loadparm.h"

int fuzz_daemon_config(const uint8_t *data, size_t size)
{
    static std::string path;
    if (path.empty()) {
        clearenv();
        path = "/tmp/tovel-fuzz-config." + std::to_string(getpid());
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    if (lp_load(path.c_str(), 0)) {
        for (int i = 0; i < lp_num_modules(); i++) {
            lp_comment(i);
            lp_filter(i);
        }
    }
    lp_unload();
    unlink(path.c_str());
    return 0;
}
