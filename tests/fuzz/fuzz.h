// Fuzz targets: each target file defines one entry function named by its
// target, fed one input at a time. libFuzzer calls it through fuzz_main.cpp;
// the normal suite replays tests/fuzz/regressions/<target>/ through the
// same function (regressions_test.cpp), so a found crash stays found.
//
// An entry function must not end the process: decoders record their errors
// in the wire reader, and paths that still end the run are skipped by the
// target, which says so where it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The targets, in one list: X(name) for each.
#define FUZZ_TARGETS(X)                                                                            \
    X(flist_entry)                                                                                 \
    X(id_lists)                                                                                    \
    X(acls)                                                                                        \
    X(sums)                                                                                        \
    X(token)                                                                                       \
    X(varint)                                                                                      \
    X(filter_rules)                                                                                \
    X(batch_header)                                                                                \
    X(daemon_greeting)                                                                             \
    X(wildmatch)                                                                                   \
    X(host_access)                                                                                 \
    X(iconv)                                                                                       \
    X(daemon_config)                                                                               \
    X(merge_file)                                                                                  \
    X(msg_frames)                                                                                  \
    X(module_request)                                                                              \
    X(auth_response)                                                                               \
    X(read_args)                                                                                   \
    X(files_from)

#define FUZZ_DECLARE(name) int fuzz_##name(const uint8_t *data, size_t size);
FUZZ_TARGETS(FUZZ_DECLARE)
#undef FUZZ_DECLARE

// The leading bytes of an input that choose a target's settings; the rest
// is the stream to decode. Missing bytes read as zero.
struct fuzz_input {
    const uint8_t *data;
    size_t size;

    uint8_t take()
    {
        if (size == 0)
            return 0;
        size--;
        return *data++;
    }
};
