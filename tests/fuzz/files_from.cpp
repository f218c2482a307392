// A --files-from list: the first byte chooses NUL-separated names
// (--from0), whether comments and empty lines are dropped (a local file) or
// an empty name ends the list (names from the peer), and the size of the
// pieces the forwarder reads; the rest is the text. The names are read and
// cleaned as the sender reads them, and the text is squeezed as the client
// forwards it: read back from the peer's side, it must give the same names.
#include "fuzz/fuzz.h"

#include <string>
#include <string_view>
#include <vector>

#include "io/io.h"
#include "util/util.h"

namespace {

// Every name up to the list's end, read with `flags`.
std::vector<std::string> names_of(std::string_view in, int flags, bool clean)
{
    std::vector<std::string> names;
    char buf[PATHBUF_LEN];
    while (read_line_bytes(&in, buf, sizeof buf, flags) != 0) {
        if (clean)
            sanitize_path(buf, buf, "", 0, SANITIZE_KEEP_DOTS);
        names.emplace_back(buf);
    }
    return names;
}

} // namespace

int fuzz_files_from(const uint8_t *data, size_t size)
{
    fuzz_input in{data, size};
    uint8_t set = in.take();
    const bool from0 = set & 1;
    const int flags = (from0 ? RL_EOL_NULLS : 0) | (set & 2 ? RL_DUMP_COMMENTS : 0);
    std::string_view text((const char *)in.data, in.size);
    names_of(text, flags, true);

    // The forwarder's pieces, squeezed one at a time with the holding
    // buffer empty between them, then the end of the list.
    const size_t piece = (set >> 2) + 1;
    std::string sent;
    char last = '\0';
    for (size_t at = 0; at < text.size(); at += piece) {
        std::string buf(text.substr(at, piece));
        size_t kept = squeeze_names(buf.data(), 0, buf.size(), from0, last);
        sent.append(buf.data(), kept);
        if (kept)
            last = buf[kept - 1];
    }
    sent.append(last ? 2 : 1, '\0');

    // The names the peer reads must be the non-empty names of the text.
    // (A NUL inside a line of newline-ended text cuts the name short when
    // read here but splits it in two when forwarded; such text is left out.)
    if (!from0 && text.find('\0') != std::string_view::npos)
        return 0;
    std::vector<std::string> want;
    std::string_view rest = text;
    char buf[PATHBUF_LEN];
    while (!rest.empty()) {
        read_line_bytes(&rest, buf, sizeof buf, from0 ? RL_EOL_NULLS : 0);
        if (*buf)
            want.emplace_back(buf);
    }
    if (names_of(sent, RL_EOL_NULLS, false) != want)
        __builtin_trap();
    return 0;
}
