// A per-directory merge file, read as the walk reads one: the first byte
// chooses the rule template (plain, word-split, or include/exclude only);
// the rest is the file. A merge rule inside would read another local file,
// which the fuzzer must not depend on: the text is cut before the first line
// that starts with one.
#include "fuzz/fuzz.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "base/settings.h"
#include "filter/exclude.h"

namespace {

size_t without_merge_lines(const uint8_t *data, size_t size)
{
    for (size_t pos = 0; pos < size;) {
        size_t at = pos;
        while (at < size && (data[at] == ' ' || data[at] == '\t'))
            at++;
        if (at < size && (data[at] == '.' || (size - at >= 5 && memcmp(data + at, "merge", 5) == 0)))
            return pos;
        const void *nl = memchr(data + pos, '\n', size - pos);
        const void *cr = memchr(data + pos, '\r', size - pos);
        const void *nul = memchr(data + pos, '\0', size - pos);
        size_t next = size;
        for (const void *p : {nl, cr, nul})
            if (p)
                next = std::min(next, (size_t)((const uint8_t *)p - data) + 1);
        pos = next;
    }
    return size;
}

} // namespace

int fuzz_merge_file(const uint8_t *data, size_t size)
{
    static std::string path;
    if (path.empty()) {
        setenv("HOME", "/nonexistent", 1);
        unsetenv("CVSIGNORE");
        path = "/tmp/tovel-fuzz-merge." + std::to_string(getpid());
    }
    fuzz_input in{data, size};
    uint8_t set = in.take();
    size_t len = without_merge_lines(in.data, in.size);
    // With word splitting any blank starts a rule: leave those inputs
    // without a dot or the word "merge" anywhere.
    const bool word_split = set & 1;
    if (word_split && (memchr(in.data, '.', len) || memmem(in.data, len, "merge", 5)))
        return 0;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(in.data, 1, len, f);
    fclose(f);

    opts = option_settings{};
    session = session_state{};
    session.protocol_version = 31;
    opts.eol_nulls = (set & 4) != 0;
    reset_filter_state();
    uint32_t rflags = (word_split ? RULE_WORD_SPLIT : 0) | ((set & 2) ? RULE_NO_PREFIXES | RULE_INCLUDE : 0);
    filter_rule_list list = {};
    list.debug_type = "";
    rule_error_sink errors = {};
    set_rule_error_sink(&errors);
    parse_filter_file(&list, path.c_str(), rule_template(rflags), 0);
    set_rule_error_sink(nullptr);
    clear_filter_list(&list);
    clear_filter_list(&cvs_filter_list);
    unlink(path.c_str());
    return 0;
}
