// A run of multiplexed message frames, each checked as read_a_msg checks it:
// the first byte chooses this process's role and the message handlers it has
// installed; the rest is the frames. Acting on a message (printing it,
// answering, ending the run) is left out.
#include "fuzz/fuzz.h"

#include <span>

#include "base/settings.h"
#include "io/io.h"
#include "io/wirebuf.h"

namespace {

void ignore_msg(int32, const char *) {}

constexpr int FUZZ_HANDLED[] = {MSG_REDO, MSG_SUCCESS, MSG_DELETED, MSG_NO_SEND};

// The kinds whose payload is a fixed-size value.
bool has_value(int tag)
{
    switch (tag) {
    case MSG_REDO: case MSG_RECV_STATS: case MSG_IO_ERROR: case MSG_TIMEOUT:
    case MSG_ERROR_EXIT: case MSG_SUCCESS: case MSG_NO_SEND:
        return true;
    default:
        return false;
    }
}

} // namespace

int fuzz_msg_frames(const uint8_t *data, size_t size)
{
    fuzz_input in{data, size};
    uint8_t set = in.take();
    session = session_state{};
    session.protocol_version = 31;
    session.am_generator = set & 1;
    session.am_sender = (set >> 1) & 1;
    session.am_receiver = (set >> 2) & 1;
    session.am_server = (set >> 3) & 1;
    for (int code : FUZZ_HANDLED)
        set_msg_handler(code, set & 0x10 ? ignore_msg : nullptr);

    wire_reader r;
    wire_init_bytes(&r, std::span<const uchar>(in.data, in.size), 31);
    static uchar payload[BIGPATHBUF_LEN];
    while (wire_left(&r) && wire_ok(&r)) {
        msg_frame m;
        if (get_msg_header(&r, &m))
            break;
        if (m.tag == MSG_DATA) {
            // The data is the stream's own; read_a_msg only notes its end.
            size_t n = m.len < wire_left(&r) ? m.len : wire_left(&r);
            r.pos += n;
            continue;
        }
        // read_a_msg reads every other payload whole into a buffer of this size.
        if (m.len >= sizeof payload)
            __builtin_trap();
        if (get_bytes(&r, payload, m.len))
            break;
        wire_reader v;
        wire_init_bytes(&v, std::span<const uchar>(payload, m.len), 31);
        if (get_msg_value(&v, &m) == WIRE_OK && has_value(m.tag) && wire_left(&v) != 0)
            __builtin_trap(); // a fixed payload is taken whole
    }
    for (int code : FUZZ_HANDLED)
        set_msg_handler(code, nullptr);
    return 0;
}
