// Wildcard matching: the pattern, a null byte, the text. Both forms of the
// match run, and a text always matches itself with its wildcards escaped.
#include "fuzz/fuzz.h"

#include <string>

#include "lib/wildmatch.h"

int fuzz_wildmatch(const uint8_t *data, size_t size)
{
    const char *p = (const char *)data;
    const void *nul = memchr(p, 0, size);
    size_t plen = nul ? (size_t)((const char *)nul - p) : size;
    std::string pattern(p, plen);
    std::string text = nul ? std::string(p + plen + 1, size - plen - 1) : std::string();
    text.resize(strlen(text.c_str()));
    wildmatch(pattern.c_str(), text.c_str());
    iwildmatch(pattern.c_str(), text.c_str());

    std::string escaped;
    for (char c : text) {
        if (strchr("*?[]\\", c))
            escaped += '\\';
        escaped += c;
    }
    if (!wildmatch(escaped.c_str(), text.c_str()))
        __builtin_trap();
    return 0;
}
