/*
 * Checks how owner and group ids sent by a peer become local ids. Named ids are put on a socket
 * pair or into a byte vector in wire form, read through recv_id_list, get_id_lists or
 * recv_user_name, and the outcome is looked up in file entries or with match_uid and match_gid.
 * The sending side, name map rules and the limits on a process without root are covered too.
 * Mappings and settings are process-wide, so a test that records ids creates an id_settings object
 * before it sets options.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "flist/flist.h"
#include "flist/uidlist.h"
#include "io/compat.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "lib/pool_alloc.h"
#include "options/options.h"
#include "support/settings_guard.h"

namespace {

// Both guards are members, so they are built before the constructor body changes session and
// destroyed after the destructor body has run. The lists are cleared at both ends because
// match_uid and match_gid remember earlier answers, which would otherwise leak from one test into
// the next.
struct id_settings {
    settings_guard settings;
    run_state_guard run_state;
    id_settings()
    {
        reset_id_lists();
        session.protocol_version = 31;
    }
    ~id_settings()
    {
        reset_id_lists();
    }
};

// Holds both ends in one process. A test writes everything before it reads, so the data must fit
// in the socket's buffer, or the write would block with nobody to drain it.
struct sockets {
    int fd[2];
    sockets() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~sockets()
    {
        close(fd[0]);
        close(fd[1]);
    }
};

void write_named_id(int f, int32 id, const char *name)
{
    // The length travels as a single byte and no terminator follows, so a name is limited to 255
    // bytes; a longer one would put the reader out of step.
    write_varint30(f, id);
    write_byte(f, (uchar)strlen(name));
    write_buf(f, name, strlen(name));
}

// A list of entries owned by the given ids, laid out as the receiver lays
// them out (depth, uid, gid).
file_list *owned_list(const std::vector<std::pair<uint32, uint32>> &owners)
{
    file_extra_cnt = 3;
    uid_ndx = 2;
    gid_ndx = 3;
    file_list *flist = flist_new(FLIST_TEMP, "test");
    for (auto [uid, gid] : owners) {
        char *bp = (char *)pool_alloc(flist->file_pool, 4 * EXTRA_LEN + FILE_STRUCT_LEN + 2, "test");
        memset(bp, 0, 4 * EXTRA_LEN + FILE_STRUCT_LEN + 2);
        file_struct *f = (file_struct *)(bp + 4 * EXTRA_LEN);
        f->basename[0] = 'f';
        f->mode = S_IFREG | 0644;
        f_owner(f) = uid;
        f_group(f) = gid;
        flist_expand(flist, 1);
        flist->files[flist->used++] = f;
    }
    return flist;
}

TEST(IdLists, ReceiverMapsNamesToItsOwnIds)
{
    id_settings save;
    session.am_root = 1;
    opts.preserve_uid = opts.preserve_gid = 1;
    opts.numeric_ids = 0;
    struct passwd *pw = getpwuid(0);
    struct group *gr = getgrgid(0);
    ASSERT_TRUE(pw && gr);
    std::string root_user = pw->pw_name, root_group = gr->gr_name;

    sockets s;
    write_named_id(s.fd[0], 4242, root_user.c_str());      // known here under another id
    write_named_id(s.fd[0], 777, "no-such-user-on-this-host");
    write_varint30(s.fd[0], 0);
    write_named_id(s.fd[0], 4343, root_group.c_str());
    write_varint30(s.fd[0], 0);

    file_list *flist = owned_list({{4242, 4343}, {777, 4343}, {5, 6}});
    recv_id_list(s.fd[1], flist);
    EXPECT_EQ(f_owner(flist->files[0]), 0u);
    EXPECT_EQ(f_group(flist->files[0]), 0u);
    EXPECT_EQ(f_owner(flist->files[1]), 777u); // unknown name keeps the number
    EXPECT_EQ(f_owner(flist->files[2]), 5u);   // no name sent: the number
    EXPECT_EQ(f_group(flist->files[2]), 6u);
    flist_free(flist);
}

// The two lists as bytes: ids in the protocol's integer form, each named id
// followed by a length byte and the name, each list ended by the id 0.
std::vector<uchar> id_list_bytes(int protocol, const std::vector<std::pair<int32, std::string>> &users,
                                 const std::vector<std::pair<int32, std::string>> &groups)
{
    std::vector<uchar> out;
    auto put_id = [&](int32 id) {
        // Before protocol 30 an id is four bytes, lowest first: 4242 is 0x1092 and goes out as 92
        // 10 00 00.
        if (protocol < 30) {
            for (int i = 0; i < 4; i++)
                out.push_back((uchar)((uint32)id >> (8 * i)));
        } else if (id < 0x80) {
            out.push_back((uchar)id);
        } else {
            // The high part comes first with the top bit set as a mark: 4242 becomes 90 92 and 777
            // becomes 83 09.
            out.push_back((uchar)(0x80 | id >> 8)); // ids below 0x4000 only
            out.push_back((uchar)id);
        }
    };
    for (const auto *list : {&users, &groups}) {
        for (const auto &[id, name] : *list) {
            put_id(id);
            out.push_back((uchar)name.size());
            out.insert(out.end(), name.begin(), name.end());
        }
        put_id(0);
    }
    return out;
}

TEST(IdLists, DecodedFromBytesNamesMapToLocalIds)
{
    struct passwd *pw = getpwuid(0);
    struct group *gr = getgrgid(0);
    ASSERT_TRUE(pw && gr);
    const std::string root_user = pw->pw_name, root_group = gr->gr_name;
    struct row {
        int protocol;
        int numeric; // -1: names are read and ignored
        uint32 want_user, want_group; // local ids of sender ids 4242 and 4343
    } rows[] = {
        {31, 0, 0, 0},
        {29, 0, 0, 0},
        {31, -1, 4242, 4343},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << " numeric " << c.numeric);
        // Made anew for each row; otherwise the mapping of 4242 to 0 from the first row would be
        // remembered and spoil the last one, which wants 4242.
        id_settings save;
        session.am_root = 1;
        opts.preserve_uid = opts.preserve_gid = 1;
        opts.numeric_ids = c.numeric;
        std::vector<uchar> in = id_list_bytes(c.protocol, {{4242, root_user}, {777, "no-such-user-on-this-host"}},
                                              {{4343, root_group}});
        wire_reader r;
        wire_init_bytes(&r, in, c.protocol);
        ASSERT_EQ(get_id_lists(&r), WIRE_OK);
        // Names that are ignored must still be consumed, or whatever is read next would start in
        // the middle of a list.
        EXPECT_EQ(wire_left(&r), 0u);
        EXPECT_EQ(match_uid(4242), c.want_user);
        EXPECT_EQ(match_uid(777), 777u);
        EXPECT_EQ(match_gid(4343, nullptr), c.want_group);
    }
}

TEST(IdLists, TruncatedListsFailShortAtEveryCut)
{
    id_settings save;
    opts.preserve_uid = opts.preserve_gid = 1;
    opts.numeric_ids = 0;
    for (int protocol : {31, 29}) {
        std::vector<uchar> in = id_list_bytes(protocol, {{300, "someone"}}, {{5, "grp"}});
        // Stops short of the full size, because the complete input is valid. For protocol 31 that
        // is 17 bytes, so the cuts run from 0 to 16.
        for (size_t cut = 0; cut < in.size(); cut++) {
            reset_id_lists();
            wire_reader r;
            wire_init_bytes(&r, std::span<const uchar>(in.data(), cut), protocol);
            EXPECT_EQ(get_id_lists(&r), WIRE_ERR_SHORT) << "protocol " << protocol << " cut at " << cut;
        }
    }
    // A malformed id has to be told apart from a cut one: the error is WIRE_ERR_BAD, with the
    // reason left in r.msg.
    const uchar overflow[] = {0xF8, 0, 0, 0, 0, 0};
    wire_reader r;
    wire_init_bytes(&r, overflow, 31);
    EXPECT_EQ(get_id_lists(&r), WIRE_ERR_BAD);
    EXPECT_STREQ(r.msg, "Overflow in read_varint()\n");
}

TEST(IdLists, SenderListsEachNamedIdOnceAndNeverRoot)
{
    id_settings save;
    opts.preserve_uid = 1;
    opts.preserve_gid = 0;
    struct passwd *pw = nullptr;
    for (uid_t u = 1; u < 100 && !pw; u++)
        pw = getpwuid(u);
    if (!pw)
        GTEST_SKIP() << "no named user with a small id";
    uid_t uid = pw->pw_uid;
    std::string name = pw->pw_name;

    // Id 0 ends a list on the wire, so it cannot be announced as an entry.
    EXPECT_EQ(add_uid(0), nullptr);
    const char *announced = add_uid(uid);
    ASSERT_NE(announced, nullptr);
    EXPECT_EQ(name, announced);
    EXPECT_EQ(add_uid(uid), nullptr); // already recorded
    add_uid(64999);                    // no name: recorded, not listed

    sockets s;
    send_id_list(s.fd[0]);
    char buf[300];
    ssize_t n = read(s.fd[1], buf, sizeof buf);
    std::string expect;
    expect += (char)uid; // a varint below 128
    expect += (char)name.size();
    expect += name;
    // With preserve_gid off just the user list is sent, hence a single closing 0.
    expect += '\0';
    ASSERT_LT(uid, 128u);
    EXPECT_EQ(std::string(buf, n), expect);
}

struct map_case {
    int32 id;
    const char *name; // as received, null for none
    int32 expect;
};

TEST(NameMap, FirstMatchingItemWinsInTheOrderWritten)
{
    id_settings save;
    session.am_root = 1;
    opts.numeric_ids = 0;
    // Items are tried from left to right, so 7 maps to 100 through 5-10 and the later 7:200 is not
    // reached.
    char map[] = "5-10:100,7:200,ab*:300,exact:400,12:500";
    parse_name_map(map, 1);

    const map_case cases[] = {
        {5, nullptr, 100},   // both ends of a range match
        {10, nullptr, 100},
        {7, nullptr, 100},   // the range is written first
        {11, "abc", 300},    // wildcard on the name
        {13, "exact", 400},  // exact name
        {12, "zzz-unknown", 500},
        {14, "exactly", 14}, // no rule, unknown name: the number
    };
    sockets s;
    for (const map_case &c : cases) {
        uid_t got;
        if (c.name) {
            write_byte(s.fd[0], (uchar)strlen(c.name));
            write_buf(s.fd[0], c.name, strlen(c.name));
            got = recv_user_name(s.fd[1], (uid_t)c.id);
        } else
            got = match_uid((uid_t)c.id);
        EXPECT_EQ((int32)got, c.expect) << c.id;
        // Asked again without the name: 11 can give 300 only if the match of ab* on "abc" was
        // recorded.
        EXPECT_EQ((int32)match_uid((uid_t)c.id), c.expect) << "remembered mapping for " << c.id;
    }
}

TEST(NameMap, MalformedItemsEndTheRun)
{
    struct {
        const char *map;
        const char *message;
    } cases[] = {
        {"abc", "No colon found in --usermap: abc"},
        {"abc:", "No name found after colon --usermap: abc:"},
        {"5x:1", "Invalid number in --usermap: 5x:1"},
        {"5-:1", "Invalid number in --usermap: 5-:1"},
        {"4294967296:1", "Invalid ID number: 4294967296"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (auto &c : cases) {
        // If parse_name_map accepted the item, the child would reach _exit(0) and miss the
        // expected code 1. 4294967296 is 2^32, one past the largest 32-bit id.
        EXPECT_EXIT(
            {
                char buf[64];
                strcpy(buf, c.map);
                parse_name_map(buf, 1);
                _exit(0);
            },
            ::testing::ExitedWithCode(1), c.message)
            << c.map;
    }
}

TEST(GroupMapping, NonRootCannotSetGroupsItIsNotIn)
{
    id_settings save;
    session.am_root = 0;
    opts.numeric_ids = 1;
    uint32 flags = 0;
    EXPECT_EQ(match_gid(getgid(), &flags), getgid());
    EXPECT_EQ(flags, 0u);
    gid_t foreign = 54321;
    while (is_in_group(foreign))
        foreign++;
    // The number is handed back unchanged; the refusal shows only in flags, which the caller must
    // look at.
    EXPECT_EQ(match_gid(foreign, &flags), foreign);
    EXPECT_EQ(flags, ENTRY_SKIP_GROUP);
}

} // namespace
