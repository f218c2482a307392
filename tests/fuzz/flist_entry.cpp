// File-list entries as a receiver decodes them: the flags, the entry, and
// the user and group lists after the last one. The first two bytes choose
// the protocol (27 to 31) and the options that shape an entry.
#include "fuzz/fuzz.h"

#include <span>

#include "base/settings.h"
#include "flist/flist.h"
#include "flist/hlink.h"
#include "flist/uidlist.h"
#include "io/compat.h"
#include "io/wirebuf.h"
#include "util/acls.h"
#include "util/sumlen.h"

namespace {

constexpr int FUZZ_MAX_ENTRIES = 256;

// Option bits of the first setting byte.
constexpr uint8_t FUZZ_HLINKS = 0x01;
constexpr uint8_t FUZZ_ACLS = 0x02;
constexpr uint8_t FUZZ_CHECKSUM = 0x04;
constexpr uint8_t FUZZ_OWNERS = 0x08;
constexpr uint8_t FUZZ_NUMERIC = 0x10;
constexpr uint8_t FUZZ_SAFE = 0x20;
constexpr uint8_t FUZZ_RELATIVE = 0x40;
constexpr uint8_t FUZZ_ROOT = 0x80;

} // namespace

int fuzz_flist_entry(const uint8_t *data, size_t size)
{
    fuzz_input in{data, size};
    uint8_t set = in.take();
    int protocol = 27 + in.take() % 5;

    opts = option_settings{};
    session = session_state{};
    session.protocol_version = protocol;
    session.am_root = (set & FUZZ_ROOT) != 0;
    session.use_safe_inc_flist = (set & FUZZ_SAFE) != 0;
    opts.preserve_hard_links = (set & FUZZ_HLINKS) != 0;
    // ACLs need protocol 30; the option check refuses them before that.
    opts.preserve_acls = (set & FUZZ_ACLS) && protocol >= 30;
    opts.always_checksum = (set & FUZZ_CHECKSUM) != 0;
    opts.preserve_uid = opts.preserve_gid = (set & FUZZ_OWNERS) != 0;
    opts.numeric_ids = (set & FUZZ_NUMERIC) != 0;
    opts.relative_paths = (set & FUZZ_RELATIVE) != 0;
    opts.preserve_links = opts.preserve_devices = opts.preserve_specials = 1;
    opts.preserve_perms = opts.preserve_times = 1;
    checksum_len = protocol >= 30 ? 16 : 2;

    // The receiver's entry layout, as the protocol setup makes it.
    file_extra_cnt = 1;
    uid_ndx = opts.preserve_uid ? ++file_extra_cnt : 0;
    gid_ndx = opts.preserve_gid ? ++file_extra_cnt : 0;
    acls_ndx = opts.preserve_acls ? ++file_extra_cnt : 0;
    reset_id_lists();
    reset_acl_lists();
    if (opts.preserve_hard_links)
        init_hard_links();

    wire_reader r;
    wire_init_bytes(&r, std::span<const uchar>(in.data, in.size), protocol);
    file_list *flist = flist_new(0, "fuzz");
    flist_recv_state st = {};
    for (int i = 0; i < FUZZ_MAX_ENTRIES; i++) {
        int flags, end_err;
        if (get_entry_flags(&r, session.use_safe_inc_flist, &flags, &end_err) || !flags)
            break;
        file_struct *file = nullptr;
        if (get_file_entry(&r, &st, flist, flags, &file))
            break;
        flist_expand(flist, 1);
        flist->files[flist->used++] = file;
    }
    if (wire_ok(&r))
        get_id_lists(&r);

    flist_free(flist);
    if (opts.preserve_hard_links)
        idev_destroy();
    reset_id_lists();
    reset_acl_lists();
    return 0;
}
