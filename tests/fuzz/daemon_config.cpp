// The daemon's configuration file: the input is written to a file and read
// as the daemon reads its configuration, with an empty environment so that
// no %VAR% expands to something the input did not choose.
#include "fuzz/fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include "daemon/loadparm.h"

namespace {

// Inputs the target leaves alone: a line so long that an error naming it
// does not fit a message (which ends the process by design), and an
// include or merge directive naming a path with a slash, which would read
// files of this machine outside the scratch directory.
bool skipped_input(std::string_view text)
{
    constexpr size_t FUZZ_MAX_LINE = 4000;
    size_t start = 0, logical_len = 0;
    bool directive = false, slash = false, first_piece = true;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (first_piece) {
            size_t first = line.find_first_not_of(" \t\r\f\v");
            directive = first != std::string_view::npos && line[first] == '&';
            slash = false;
            logical_len = 0;
        }
        logical_len += line.size();
        slash = slash || line.find('/') != std::string_view::npos;
        if (logical_len > FUZZ_MAX_LINE || (directive && slash))
            return true;
        // A line whose last non-blank byte is a backslash goes on in the next.
        size_t last = line.find_last_not_of(" \t\r\f\v");
        first_piece = last == std::string_view::npos || line[last] != '\\';
        start = end + 1;
    }
    return false;
}

} // namespace

int fuzz_daemon_config(const uint8_t *data, size_t size)
{
    if (skipped_input(std::string_view((const char *)data, size)))
        return 0;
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
