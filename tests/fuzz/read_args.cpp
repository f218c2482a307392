// The argument list a server reads from its client: the first byte chooses
// NUL- or newline-ended words, a daemon module (whose name paths may start
// with) or none, and protected arguments; the rest is the list. Paths are
// expanded in an empty directory of this process's own (removed at exit),
// with their ".." and leading slashes taken out, so that nothing outside it
// is read.
#include "fuzz/fuzz.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/settings.h"
#include "io/wirebuf.h"
#include "options/options.h"

namespace {

std::string fuzz_args_dir;

void remove_args_dir() { rmdir(fuzz_args_dir.c_str()); }

} // namespace

int fuzz_read_args(const uint8_t *data, size_t size)
{
    if (fuzz_args_dir.empty()) {
        fuzz_args_dir = "/tmp/tovel-fuzz-args." + std::to_string(getpid());
        if (mkdir(fuzz_args_dir.c_str(), 0700) < 0 && errno != EEXIST)
            return 0;
        atexit(remove_args_dir);
    }
    const std::string &dir = fuzz_args_dir;
    fuzz_input in{data, size};
    uint8_t set = in.take();
    opts = option_settings{};
    session = session_state{};
    session.protocol_version = 31;
    opts.sanitize_paths = 1;
    opts.protect_args = (set >> 2) & 1;
    char mod_name[] = "mod";

    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || chdir(dir.c_str()) < 0) {
        if (here >= 0)
            close(here);
        return 0;
    }
    wire_reader r;
    wire_init_bytes(&r, std::span<const uchar>(in.data, in.size), 31);
    static char buf[BIGPATHBUF_LEN];
    char **argv = nullptr, *request = nullptr;
    int argc = 0;
    const bool module = (set >> 1) & 1;
    get_args(&r, module ? mod_name : nullptr, buf, sizeof buf, set & 1, &argv, &argc, &request);
    if (argv[argc])
        __builtin_trap(); // the list ends with a null
    for (int i = 0; i < argc; i++)
        if (!(module && !opts.protect_args && i == 0))
            free(argv[i]);
    free(argv);
    free(request);
    if (fchdir(here) < 0)
        abort();
    close(here);
    return 0;
}
