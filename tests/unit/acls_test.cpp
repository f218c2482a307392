/*
 * Checks how ACLs are written to the wire, read back, and kept in lists that let a repeated ACL
 * travel as an index. Bytes come from the sending code or from hand-written hex, and what is
 * decoded is compared entry by entry. Reading is tested through receive_acl, which ends the
 * process on bad data, and through get_file_acls, which returns a code and leaves the message in
 * the reader. The lists are global, so each test creates an acl_settings before it touches them,
 * and the expected indexes count from empty lists.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flist/flist.h"
#include "io/compat.h"
#include "flist/uidlist.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "options/options.h"
#include "base/exit.h"
#include "base/role.h"
#include "util/acls.h"

#include "io_test_util.h"
#include "support/settings_guard.h"

namespace {

// Held as a local variable for the length of a test. The two guards are members, so they are
// constructed before the constructor's body changes any setting and destroyed after the
// destructor's body has emptied the lists.
struct acl_settings {
    settings_guard settings;
    run_state_guard run_state;
    acl_settings()
    {
        reset_acl_lists();
        opts.preserve_acls = 1;
        session.am_sender = 0;
        session.inc_recurse = 0;
        // Extra slots lie in front of a file_struct, so test_entry must reserve at least as many
        // as are set up here.
        file_extra_cnt = 1;
        acls_ndx = 1;
    }
    ~acl_settings()
    {
        reset_acl_lists();
    }
};

// A receiving-side entry with the ACL slot and, for a directory, the
// default-ACL slot.
struct test_entry {
    // Four extra slots, the struct, and two bytes for the name "f" and its terminating zero, which
    // the zeroed buffer supplies.
    alignas(8) char buf[4 * EXTRA_LEN + FILE_STRUCT_LEN + 2] = {};
    // Points into buf, so an entry must not be copied: the copy's pointer would still refer to the
    // original's buffer.
    file_struct *file;
    explicit test_entry(mode_t mode)
    {
        file = (file_struct *)(buf + 4 * EXTRA_LEN);
        file->mode = (uint16_t)mode;
        file->basename[0] = 'f';
    }
};

// The arguments follow the order user, group, mask, other, with NO_ENTRY for one that is absent.
// In names, the access bits and NAME_IS_USER share one value; without that flag the id is a group.
acl_data make_acl(uchar u, uchar g, uchar m, uchar o, std::vector<id_access> names = {})
{
    acl_data a;
    a.user_obj = u;
    a.group_obj = g;
    a.mask_obj = m;
    a.other_obj = o;
    a.names = std::move(names);
    return a;
}

// Sends `acc` (and `def` for a directory) as the ACLs of a file of `mode`.
void send_one(int f, mode_t mode, const acl_data *acc, const acl_data *def = nullptr)
{
    stat_x sx;
    sx.st.st_mode = mode;
    // Heap copies, because free_acl releases what the stat_x holds; the caller's ACLs stay usable
    // for another send.
    sx.acc_acl = acc ? new acl_data(*acc) : nullptr;
    sx.def_acl = def ? new acl_data(*def) : nullptr;
    send_acl(f, &sx);
    free_acl(&sx);
}

} // namespace

TEST(AclWire, ModeOnlyAclsCostAFlagsByteThenAReference)
{
    acl_settings save;
    sock_pair s;
    acl_data plain = make_acl(6, 4, NO_ENTRY, 4);
    send_one(s.fd[0], S_IFREG | 0644, &plain);
    send_one(s.fd[0], S_IFREG | 0600, nullptr); // made from the mode, stripped the same
    send_one(s.fd[0], S_IFDIR | 0755, nullptr, nullptr);
    // A 00 announces a new ACL, and any other value is the list index plus one. The first file
    // sends 00 and empty flags, the second refers to index 0 as 01. The directory sends 01 for its
    // access ACL, then 00 00, because default ACLs have a list of their own that is still empty.
    EXPECT_EQ(to_hex(s.drain()), "00 00 01 01 00 00");
}

TEST(AclWire, NamedEntriesRoundTripAndRepeatsTravelAsReferences)
{
    acl_settings save;
    sock_pair s;
    // Users before groups, then by id; the group owner differs from the
    // mode's group bits (the mask), so it travels.
    acl_data named = make_acl(7, 5, 7, 0, {{100, 7 | NAME_IS_USER}, {50, 4}});
    acl_data def = make_acl(7, 5, NO_ENTRY, 5, {{60, 6}});
    send_one(s.fd[0], S_IFREG | 0770, &named);
    send_one(s.fd[0], S_IFDIR | 0770, &named, &def);
    send_one(s.fd[0], S_IFREG | 0770, &named);
    std::string wire = s.drain();
    // Flags 16 stand for group, mask and names; user and other are left out because the mode
    // carries them. Each name is an id and a byte holding the access shifted left by two, plus 2
    // for a user: user 100 with access 7 gives 64 1e, group 50 with access 4 gives 32 10. The
    // default ACL's flags 1b mean user, group, other and names.
    EXPECT_EQ(to_hex(wire), "00 16 05 07 02 64 1e 32 10"  // new access ACL
                            " 01"                          // the same again
                            " 00 1b 07 05 05 01 3c 18"     // new default ACL
                            " 01");

    s.feed(wire, 0);
    test_entry f1(S_IFREG | 0770), d(S_IFDIR | 0770), f2(S_IFREG | 0770);
    receive_acl(s.fd[1], f1.file);
    receive_acl(s.fd[1], d.file);
    receive_acl(s.fd[1], f2.file);
    EXPECT_EQ(f_acl(f1.file), 0);
    EXPECT_EQ(f_acl(d.file), 0);
    EXPECT_EQ(f_acl(f2.file), 0);
    // Index 0 again, this time in the list of default ACLs.
    EXPECT_EQ(f_dir_def_acl(d.file), 0);
    ASSERT_EQ(received_acl_count(false), 1);
    ASSERT_EQ(received_acl_count(true), 1);
    // User and other read back as NO_ENTRY, since they were not sent and the file's mode supplies
    // them.
    EXPECT_TRUE(acl_equal(*received_acl(false, 0),
                          make_acl(NO_ENTRY, 5, 7, NO_ENTRY, {{100, 7 | NAME_IS_USER}, {50, 4}})));
    // A default ACL without a mask gets the group owner plus all named access.
    EXPECT_TRUE(acl_equal(*received_acl(true, 0), make_acl(7, 5, 7, 5, {{60, 6}})));
}

TEST(AclWire, AccessAclWithNamesButNoMaskGetsTheModesGroupBits)
{
    acl_settings save;
    sock_pair s;
    // flags: names only; one group 9 with read.
    s.feed(from_hex("00 10 01 09 10"), 0);
    test_entry f(S_IFREG | 0654);
    receive_acl(s.fd[1], f.file);
    // The mask 5 is the middle digit of mode 0654, and the byte 10 shifted right by two gives
    // group 9 its access 4.
    EXPECT_TRUE(acl_equal(*received_acl(false, 0), make_acl(NO_ENTRY, NO_ENTRY, 5, NO_ENTRY, {{9, 4}})));
}

TEST(AclWire, MalformedDataEndsTheTransfer)
{
    struct {
        const char *name;
        const char *hex;
        int root;
        const char *message;
    } cases[] = {
        {"reference past the list", "02", 0, "recv_acl_index: ACL_TYPE_ACCESS ACL index 2 > 0"},
        {"access value 8", "00 01 08", 0, "recv_acl_access: value out of range: 8"},
        {"named entry flags above 0x1f", "00 10 01 05 20", 0, "recv_acl_access: value out of range: 20"},
        {"negative entry count", "00 10 f0 ff ff ff ff", 0, "too many ACL entries"},
        {"huge entry count", "00 10 c1 00 00", 0, "too many ACL entries"},
    };
    // In this style the child runs the test binary anew up to the statement, instead of going on
    // from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // If the reader took the bad bytes, the statement would reach _exit(0) and the check for
        // exit code 12 would fail.
        EXPECT_EXIT(
            {
                acl_settings save;
                session.am_root = c.root;
                sock_pair s;
                s.feed(from_hex(c.hex), 0);
                s.close_end(0);
                test_entry f(S_IFREG | 0644);
                receive_acl(s.fd[1], f.file);
                _exit(0);
            },
            ::testing::ExitedWithCode(12), c.message);
    }
}

// A file's access ACL with three named entries (one carrying its sender's
// name), then a directory whose access ACL repeats it and whose default ACL
// is new.
std::string named_acls_bytes(const std::string &root_user)
{
    // The id 4242 is 0x1092 and takes two bytes, 90 92. In 1b, bit 1 says that a name follows and
    // bit 2 marks a user. The name's length goes into a single byte, so root_user may have at most
    // 255 characters.
    return from_hex("00 16 05 07 03"   // new: group 5, mask 7, three entries
                    " 64 1e"           // user 100 rwx
                    " 32 10"           // group 50 r
                    " 90 92 1b")       // user 4242 rw, its name follows
           + (char)root_user.size() + root_user
           + from_hex("01"             // the directory's access ACL: the first again
                      " 00 1b 07 05 05 01 3c 18"); // its default ACL: new, group 60 rw
}

// A view without a copy: the string must outlive the span and any reader set up on it.
std::span<const uchar> span_of(const std::string &s)
{
    return std::span<const uchar>((const uchar *)s.data(), s.size());
}

TEST(AclWire, DecodedFromBytesEntryByEntry)
{
    acl_settings save;
    opts.numeric_ids = 0;
    // Drops id mappings left by earlier tests, which could otherwise answer for user 4242.
    reset_id_lists();
    // Takes the name of uid 0 from the system, so the expected local id 0 holds whatever that
    // account is called.
    struct passwd *pw = getpwuid(0);
    ASSERT_NE(pw, nullptr);
    std::string in = named_acls_bytes(pw->pw_name);

    wire_reader r;
    wire_init_bytes(&r, span_of(in), 31);
    test_entry f(S_IFREG | 0770), d(S_IFDIR | 0750);
    ASSERT_EQ(get_file_acls(&r, f.file), WIRE_OK);
    ASSERT_EQ(get_file_acls(&r, d.file), WIRE_OK);
    // Both entries together must use up the input exactly.
    EXPECT_EQ(wire_left(&r), 0u);
    EXPECT_EQ(f_acl(f.file), 0);
    EXPECT_EQ(f_acl(d.file), 0);
    EXPECT_EQ(f_dir_def_acl(d.file), 0);
    // The named user maps to the local id of its name; users sort first.
    EXPECT_TRUE(acl_equal(*received_acl(false, 0),
                          make_acl(NO_ENTRY, 5, 7, NO_ENTRY,
                                   {{0, 6 | NAME_IS_USER}, {100, 7 | NAME_IS_USER}, {50, 4}})));
    EXPECT_TRUE(acl_equal(*received_acl(true, 0), make_acl(7, 5, 7, 5, {{60, 6}})));
    reset_id_lists();
}

TEST(AclWire, TruncatedDataFailsShortAtEveryCut)
{
    acl_settings save;
    std::string in = named_acls_bytes("someone");
    for (size_t cut = 0; cut < in.size(); cut++) {
        // The lists are emptied for each cut, because an ACL stored by the previous round would
        // shift the indexes and could make a reference valid.
        reset_acl_lists();
        reset_id_lists();
        wire_reader r;
        wire_init_bytes(&r, span_of(in).first(cut), 31);
        test_entry f(S_IFREG | 0770), d(S_IFDIR | 0750);
        int rc = get_file_acls(&r, f.file);
        // The first entry takes 20 bytes with the name "someone", so cuts 0 to 19 fail in the
        // first call and cuts 20 to 28 in this one.
        if (rc == WIRE_OK)
            rc = get_file_acls(&r, d.file);
        EXPECT_EQ(rc, WIRE_ERR_SHORT) << "cut at " << cut;
    }
    reset_id_lists();
}

TEST(AclWire, OutOfRangeValuesRecordTheirMessage)
{
    // In the directory case, 00 00 is a valid empty access ACL, so the bad index 2 is met in the
    // default ACL. The count f0 ff ff ff ff decodes to -1, and c0 01 20 to 0x2001, or 8193, which
    // is refused even with am_root at -1.
    struct {
        const char *hex;
        mode_t mode;
        int root;
        std::string message;
    } cases[] = {
        {"02", S_IFREG, 0, "recv_acl_index: ACL_TYPE_ACCESS ACL index 2 > 0\n"},
        {"00 00 02", S_IFDIR, 0, "recv_acl_index: ACL_TYPE_DEFAULT ACL index 2 > 0\n"},
        {"00 01 08", S_IFREG, 0, "recv_acl_access: value out of range: 8\n"},
        {"00 10 01 05 20", S_IFREG, 0, "recv_acl_access: value out of range: 20\n"},
        {"00 10 f0 ff ff ff ff", S_IFREG, 0,
         std::string("recv_ida_entries: too many ACL entries: -1 [") + who_am_i() + "]\n"},
        {"00 10 c0 01 20", S_IFREG, -1,
         std::string("recv_ida_entries: too many ACL entries: 8193 [") + who_am_i() + "]\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.hex);
        acl_settings save;
        session.am_root = c.root;
        std::string in = from_hex(c.hex);
        wire_reader r;
        wire_init_bytes(&r, span_of(in), 31);
        test_entry f(c.mode | 0644);
        EXPECT_EQ(get_file_acls(&r, f.file), WIRE_ERR_BAD);
        EXPECT_EQ(r.msg, c.message);
        EXPECT_EQ(r.exit_code, RERR_STREAMIO);
    }
}

TEST(AclWire, FakeSuperUserAcceptsAnyAccessValue)
{
    acl_settings save;
    session.am_root = -1;
    sock_pair s;
    // The same bytes are refused in the tests above, where am_root is 0.
    s.feed(from_hex("00 01 08"), 0);
    test_entry f(S_IFREG | 0644);
    receive_acl(s.fd[1], f.file);
    EXPECT_EQ(received_acl_count(false), 1);
}

TEST(AclCache, TemporaryLocalAclsReuseIdenticalOnesAndAreCutBack)
{
    acl_settings save;
    sock_pair s;
    // Puts one ACL without entries into the list at index 0, as if it had come from the sender.
    s.feed(from_hex("00 00"), 0);
    test_entry listed(S_IFREG | 0644);
    receive_acl(s.fd[1], listed.file);
    ASSERT_EQ(received_acl_count(false), 1);

    test_entry same(S_IFREG | 0644), other(S_IFREG | 0644);
    stat_x sx;
    sx.st.st_mode = S_IFREG | 0644;
    sx.acc_acl = new acl_data;
    sx.def_acl = nullptr;
    // This ACL equals the one received, so the entry gets index 0 and the list does not grow. The
    // changed ACL below finds no equal and is appended at index 1.
    cache_tmp_acl(same.file, &sx);
    EXPECT_EQ(f_acl(same.file), 0);
    *sx.acc_acl = make_acl(6, 4, 4, 4, {{7, 4}});
    cache_tmp_acl(other.file, &sx);
    EXPECT_EQ(f_acl(other.file), 1);
    free_acl(&sx);
    EXPECT_EQ(received_acl_count(false), 2);
    // Removes just the temporary entry; the received one has to stay, as listed still refers to it
    // by index.
    uncache_tmp_acls();
    EXPECT_EQ(received_acl_count(false), 1);
}

TEST(AclRead, FileSystemWithoutAclsGivesTheModesAcl)
{
    acl_settings save;
    stat_x sx;
    sx.acc_acl = sx.def_acl = nullptr;
    ASSERT_EQ(stat("/proc/version", &sx.st), 0);
    // Replaces the mode that stat returned, so the expected 6, 4 and 0 can only come from the mode
    // passed in.
    sx.st.st_mode = S_IFREG | 0640;
    ASSERT_EQ(get_acl("/proc/version", &sx), 0);
    ASSERT_NE(sx.acc_acl, nullptr);
    EXPECT_TRUE(acl_equal(*sx.acc_acl, make_acl(6, 4, NO_ENTRY, 0)));
    free_acl(&sx);

    // Symbolic links have none.
    sx.st.st_mode = S_IFLNK | 0777;
    // The call succeeds and leaves the pointer null, so there is nothing to free afterwards.
    ASSERT_EQ(get_acl("/proc/self", &sx), 0);
    EXPECT_EQ(sx.acc_acl, nullptr);
}
