// The user's filter rules as the peer sends them: length-prefixed texts
// ended by a zero length, each parsed into the list as it arrives. The
// first byte chooses the protocol (old prefixes before 29). A merge-file
// rule would read a local file, which a fuzzer must not depend on: the
// input is cut before the first rule text that starts with one.
#include "fuzz/fuzz.h"

#include <cstdlib>
#include <span>

#include "base/settings.h"
#include "filter/exclude.h"
#include "io/wirebuf.h"

namespace {

bool reads_merge_file(const uint8_t *text, size_t len)
{
    if (len > 0 && text[0] == '.')
        return true;
    return len >= 5 && memcmp(text, "merge", 5) == 0;
}

// The length of the input up to the first merge-file rule text.
size_t without_merge_files(const uint8_t *data, size_t size)
{
    size_t pos = 0;
    while (size - pos >= 4) {
        uint32_t len = (uint32_t)data[pos] | (uint32_t)data[pos + 1] << 8 | (uint32_t)data[pos + 2] << 16
                       | (uint32_t)data[pos + 3] << 24;
        if (len == 0 || len > size - pos - 4)
            break;
        if (reads_merge_file(data + pos + 4, len))
            return pos;
        pos += 4 + len;
    }
    return size;
}

} // namespace

int fuzz_filter_rules(const uint8_t *data, size_t size)
{
    static bool env_set;
    if (!env_set) {
        // Rules with the C modifier read $HOME/.cvsignore and $CVSIGNORE.
        setenv("HOME", "/nonexistent", 1);
        unsetenv("CVSIGNORE");
        env_set = true;
    }
    fuzz_input in{data, size};
    uint8_t set = in.take();
    opts = option_settings{};
    session = session_state{};
    session.protocol_version = set & 1 ? 31 : 28;
    session.am_sender = (set & 2) != 0;
    reset_filter_state();

    filter_rule_list list = {};
    list.debug_type = "";
    wire_reader r;
    wire_init_bytes(&r, std::span<const uchar>(in.data, without_merge_files(in.data, in.size)),
                    session.protocol_version);
    get_filter_rules(&r, &list);
    clear_filter_list(&list);
    clear_filter_list(&cvs_filter_list);
    return 0;
}
