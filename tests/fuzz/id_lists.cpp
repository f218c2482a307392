// The user and group lists that follow the file list. The first byte
// chooses the protocol and which lists are sent.
#include "fuzz/fuzz.h"

#include <span>

#include "base/settings.h"
#include "flist/uidlist.h"
#include "io/wirebuf.h"

int fuzz_id_lists(const uint8_t *data, size_t size)
{
    fuzz_input in{data, size};
    uint8_t set = in.take();
    opts = option_settings{};
    session = session_state{};
    session.protocol_version = (set & 0x01) ? 31 : 29;
    opts.preserve_uid = (set & 0x02) != 0;
    opts.preserve_gid = (set & 0x04) != 0;
    opts.preserve_acls = (set & 0x08) != 0;
    session.am_root = (set & 0x10) != 0;
    reset_id_lists();

    wire_reader r;
    wire_init_bytes(&r, std::span<const uchar>(in.data, in.size), session.protocol_version);
    get_id_lists(&r);
    reset_id_lists();
    return 0;
}
