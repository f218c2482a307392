// Recording the byte stream between client and server, and turning it into a
// transcript that does not depend on timing. The recorder is the test binary
// itself, run by the client as its remote shell; the transcript splits each
// direction into the bytes before multiplexing, the data stream and the
// out-of-band messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

// The word that makes the test binary act as the recording remote shell:
// "BINARY --wire-record DIR [shell options] HOST [-l USER] COMMAND..." runs
// COMMAND through /bin/sh, relays both directions, and writes into DIR the
// command line ("command"), the bytes the client sent ("client.raw"), the
// bytes the server sent ("server.raw"), and the order in which they passed
// ("turns": a line "c N" or "s N" for each N bytes handed on from the client
// or the server).
constexpr const char *WIRE_RECORD_ARG = "--wire-record";

// The -e value that records into `dir`.
std::string recording_rsh(const std::string &dir);

struct message {
    int code;
    std::string payload;
};

// One direction of the stream, split up.
struct direction {
    std::string raw;               // bytes before multiplexing starts
    bool multiplexed = false;
    std::string data;              // every data-frame payload, concatenated
    std::vector<message> messages; // the other frames, in order
    std::string error;             // set when the frames do not parse
};

// Splits `stream`: its first `raw_len` bytes are plain; the rest is a run
// of frames when `multiplexed`, else plain data.
direction demultiplex(std::string_view stream, size_t raw_len, bool multiplexed);

// `bytes` as lines of 32 hex pairs with their offset and a printable column.
// Where `hidden` (empty, or as long as `bytes`) holds a non-zero byte, the
// byte is shown as "??".
std::string hex_dump(std::string_view bytes, std::string_view hidden = {});

} // namespace wire
