// The ACL data after a file-list entry: the access ACL, and for a directory
// the default ACL. The first byte chooses a directory or a file; ACL
// records are kept across the entries of one input, as over one list.
#include "fuzz/fuzz.h"

#include <span>
#include <sys/stat.h>

#include "base/settings.h"
#include "flist/flist.h"
#include "io/compat.h"
#include "flist/uidlist.h"
#include "io/wirebuf.h"
#include "util/acls.h"

namespace {

constexpr int FUZZ_MAX_ENTRIES = 64;

// A receiving-side entry with the ACL slot and the default-ACL slot.
struct fuzz_entry {
    alignas(8) char buf[4 * EXTRA_LEN + FILE_STRUCT_LEN + 2] = {};
    file_struct *file;
    explicit fuzz_entry(mode_t mode)
    {
        file = (file_struct *)(buf + 4 * EXTRA_LEN);
        file->mode = (uint16_t)mode;
        file->basename[0] = 'f';
    }
};

} // namespace

int fuzz_acls(const uint8_t *data, size_t size)
{
    fuzz_input in{data, size};
    uint8_t set = in.take();
    opts = option_settings{};
    session = session_state{};
    session.protocol_version = 31;
    opts.preserve_acls = 1;
    session.am_root = (set & 0x02) != 0;
    file_extra_cnt = 1;
    acls_ndx = 1;
    reset_acl_lists();
    reset_id_lists();

    wire_reader r;
    wire_init_bytes(&r, std::span<const uchar>(in.data, in.size), 31);
    for (int i = 0; i < FUZZ_MAX_ENTRIES && wire_left(&r) > 0; i++) {
        fuzz_entry e((set >> (i % 8)) & 1 ? S_IFDIR | 0755 : S_IFREG | 0644);
        if (get_file_acls(&r, e.file))
            break;
    }
    reset_acl_lists();
    reset_id_lists();
    return 0;
}
