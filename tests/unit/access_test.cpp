/*
 * Checks which clients a daemon module admits and how its connection limit hands out slots. The
 * address and name tables call the matchers directly, while the allow and deny tests first write a
 * one-module configuration with load_module and then ask about module 0. Log output is collected
 * from a child process, and slots are claimed by children that have to be killed and reaped before
 * their slots count as free. The helpers share one temporary directory per test process, and fixed
 * file names in it are overwritten or unlinked before they are used again.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "child_capture.h"
#include "daemon/access.h"
#include "daemon/connection.h"
#include "daemon/loadparm.h"
#include "options/options.h"

namespace {

std::string temp_dir()
{
    // The lambda runs at the first call alone, so later calls, also those in a forked child, get
    // the same path. The pid in the name keeps test processes running side by side apart.
    static std::string dir = [] {
        std::string d = std::string(::testing::TempDir()) + "tovel_access_" + std::to_string(getpid());
        mkdir(d.c_str(), 0700);
        return d;
    }();
    return dir;
}

// Loads one module "m" with the given parameter lines.
void load_module(const std::string &lines)
{
    std::string path = temp_dir() + "/access.conf";
    FILE *f = fopen(path.c_str(), "w");
    std::string text = "[m]\n" + lines;
    fwrite(text.data(), 1, text.size(), f);
    // The text may sit in the stdio buffer until the file is closed, so this must come before
    // lp_load opens the path.
    fclose(f);
    // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper; the
    // calling test runs on.
    ASSERT_EQ(lp_load(path.c_str(), 0), 1);
}

// Runs `body` in a child with a log file and returns what it logged, without
// the time and pid of each line.
template <class Body>
std::string logged(Body body)
{
    std::string log = temp_dir() + "/access.log";
    // Removes what an earlier call logged, so the result holds the lines of this body alone.
    unlink(log.c_str());
    run_in_child([&](int) {
        // This changes the child's copy of the options; the parent's log settings stay as they
        // were.
        opts.logfile_name = (char *)log.c_str();
        body();
        return 0;
    });
    std::string text;
    if (FILE *f = fopen(log.c_str(), "r")) {
        char line[4096];
        while (fgets(line, sizeof line, f)) {
            // Cuts through the first "] ", so "[123] malformed mask in x" becomes "malformed mask
            // in x". A line without that mark is kept whole.
            const char *p = strstr(line, "] ");
            text += p ? p + 2 : line;
        }
        fclose(f);
    }
    return text;
}

TEST(HostAccess, AddressEntries)
{
    struct row {
        const char *addr, *entry;
        bool want;
    };
    // The /25 rows show the mask at work: the last mask byte is 0x80, 200 & 0x80 gives 128 and
    // matches, 100 & 0x80 gives 0 and does not. A malformed or too long mask has to yield no
    // match, whereas /0 compares no bits and matches each address of its family.
    const row rows[] = {
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"192.168.1.1", "10.0.0.0/8", false},
        {"10.1.2.3", "10.0.0.0/255.0.0.0", true},
        {"11.1.2.3", "10.0.0.0/255.0.0.0", false},
        {"10.1.2.3", "10.1.2.0/255.255.255.0", true},
        {"10.1.2.3", "10.1.3.0/24", false},
        {"10.1.2.200", "10.1.2.128/25", true},
        {"10.1.2.100", "10.1.2.128/25", false},
        {"172.16.5.5", "10.0.0.0/0", true},
        {"10.1.2.3", "10.1.2.3/32", true},
        {"10.1.2.3", "10.0.0.0/33", false},
        {"10.1.2.3", "10.0.0.0/x", false},
        {"10.1.2.3", "10.0.0.0/", false},
        {"10.1.2.3", "10.0.0.0/8x", false},
        {"10.1.2.3", "10.0.0.0/-1", false},
        {"10.1.2.3", "host.example", false},
        {"", "10.1.2.3", false},
        {"not-an-address", "10.0.0.0/0", false},
        // IPv6, with prefix lengths and masks of its own.
        {"::1", "::1", true},
        {"2001:db8::5", "2001:db8::/32", true},
        {"2001:db9::5", "2001:db8::/32", false},
        {"2001:db8:1::5", "2001:db8::/ffff:ffff::", true},
        {"2001:db8:1::5", "2001:db8::/48", false},
        {"2001:db8::5", "2001:db8::/129", false},
        {"2001:db8::5", "::/0", true},
        // IPv4 entries match an IPv4-mapped client, and families never mix.
        {"::ffff:10.1.2.3", "10.0.0.0/8", true},
        {"10.1.2.3", "::ffff:10.1.2.3", true},
        {"::1", "127.0.0.1", false},
        {"127.0.0.1", "::/0", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(match_address(r.addr, r.entry), r.want) << r.addr << " vs " << r.entry;
}

TEST(HostAccess, MasksFromPrefixLengths)
{
    struct row {
        int bits, len;
        std::vector<unsigned char> want;
    };
    const row rows[] = {
        {0, 4, {0, 0, 0, 0}},
        {8, 4, {0xFF, 0, 0, 0}},
        {12, 4, {0xFF, 0xF0, 0, 0}},
        {25, 4, {0xFF, 0xFF, 0xFF, 0x80}},
        {32, 4, {0xFF, 0xFF, 0xFF, 0xFF}},
        {65, 16, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const row &r : rows) {
        // Filled with 0xAA so that a byte make_mask fails to write shows up in the comparison,
        // zero bytes included. For 65 bits, eight bytes are full and the ninth keeps just its top
        // bit, 0x80.
        std::vector<unsigned char> mask(r.len, 0xAA);
        make_mask(mask.data(), r.bits, r.len);
        EXPECT_EQ(mask, r.want) << r.bits;
    }
    const unsigned char a[4] = {10, 1, 2, 3}, b[4] = {10, 1, 9, 9}, m16[4] = {0xFF, 0xFF, 0, 0},
                        m24[4] = {0xFF, 0xFF, 0xFF, 0};
    // The addresses first differ in the third byte, 2 against 9, which the 16-bit mask ignores and
    // the 24-bit mask compares.
    EXPECT_TRUE(match_binary(a, b, m16, 4));
    EXPECT_FALSE(match_binary(a, b, m24, 4));
}

TEST(HostAccess, BadEntriesAreLoggedAndDoNotMatch)
{
    std::string log = logged([] {
        const char *host = undetermined_hostname;
        // The three bad entries share one list, so finding a log line for each also shows that a
        // bad entry does not end the walk through the list.
        EXPECT_FALSE(access_match("10.0.0.0/33 10.0.0.0/x 1.2.3.4.5", "10.1.2.3", &host));
    });
    EXPECT_NE(log.find("malformed mask in 10.0.0.0/33\n"), std::string::npos) << log;
    EXPECT_NE(log.find("malformed mask in 10.0.0.0/x\n"), std::string::npos) << log;
    EXPECT_NE(log.find("error matching address 1.2.3.4.5: "), std::string::npos) << log;
}

TEST(HostAccess, HostNamePatterns)
{
    struct row {
        const char *list, *host;
        bool want;
    };
    // Commas, blanks and tabs all separate patterns. "*.example.com" includes the dot, so the bare
    // domain does not match it.
    const row rows[] = {
        {"*.example.com", "box.example.com", true},
        {"*.EXAMPLE.com", "Box.Example.COM", true},
        {"*.example.com", "example.com", false},
        {"box?.lan", "box7.lan", true},
        {"db[0-9].lan", "dbx.lan", false},
        {"one.lan,  two.lan\tthree.lan", "three.lan", true},
        {"*", "anything", true},
        // With the placeholder only patterns that match any text can match.
        {"*", undetermined_hostname, true},
        {"*.example.com", undetermined_hostname, false},
        {"", "box.example.com", false},
    };
    // With forward lookups off, the outcome depends on the patterns and not on the resolver of the
    // machine.
    allow_forward_dns = 0;
    for (const row &r : rows) {
        const char *host = r.host;
        EXPECT_EQ(access_match(r.list, "192.0.2.7", &host), r.want) << r.list << " vs " << r.host;
        // This compares pointers, not text: access_match gets the address of the name pointer and
        // must not replace it here.
        EXPECT_EQ(host, r.host);
    }
    // A null or empty name matches nothing, not even "*".
    const char *none = nullptr, *empty = "";
    EXPECT_FALSE(match_hostname(&none, "192.0.2.7", "*"));
    EXPECT_FALSE(match_hostname(&empty, "192.0.2.7", "*"));
}

TEST(HostAccess, ForwardLookupProvesTheName)
{
    load_module("hosts allow = localhost\nreverse lookup = no\n");
    const char *host = undetermined_hostname;
    EXPECT_TRUE(allow_access("127.0.0.1", &host, 0));
    // A successful forward lookup replaces the placeholder with the name from the list. This
    // relies on the machine resolving localhost to 127.0.0.1.
    EXPECT_NE(host, undetermined_hostname);
    EXPECT_STREQ(host, "localhost");

    // A name from reverse lookup is kept.
    const char *known = "loopback.name";
    // The known name does not match the pattern "localhost"; access comes from the address lookup,
    // which leaves the name alone.
    EXPECT_TRUE(allow_access("127.0.0.1", &known, 0));
    EXPECT_STREQ(known, "loopback.name");

    // A different address does not match the resolved name.
    host = undetermined_hostname;
    load_module("hosts allow = localhost\nforward lookup = yes\n");
    EXPECT_FALSE(allow_access("127.0.0.2", &host, 0));
    EXPECT_EQ(host, undetermined_hostname);

    load_module("hosts allow = localhost\nforward lookup = no\n");
    EXPECT_FALSE(allow_access("127.0.0.1", &host, 0));
    EXPECT_EQ(host, undetermined_hostname);
}

TEST(HostAccess, AllowAndDenyPrecedence)
{
    struct row {
        const char *allow, *deny, *addr;
        bool want;
    };
    const row rows[] = {
        {"", "", "203.0.113.9", true},
        {"10.0.0.0/8", "", "10.1.2.3", true},
        {"10.0.0.0/8", "", "192.168.1.1", false},
        {"", "*", "10.1.2.3", false},
        {"", "10.0.0.0/8", "10.1.2.3", false},
        {"", "10.0.0.0/8", "192.168.1.1", true},
        {"10.1.2.3", "*", "10.1.2.3", true},
        {"10.1.2.3", "*", "10.1.2.4", false},
        {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.3", true},
        {"10.0.0.0/8", "192.168.0.0/16", "172.16.0.1", true},
        {"2001:db8::/32", "*", "2001:db8::1", true},
        {"2001:db8::/32", "*", "2001:db9::1", false},
        {"", "*.example.com", "10.1.2.3", false}, // host name below is in the domain
    };
    for (const row &r : rows) {
        load_module(std::string("hosts allow = ") + r.allow + "\nhosts deny = " + r.deny + "\nforward lookup = no\n");
        const char *host = "gw.example.com";
        EXPECT_EQ(allow_access(r.addr, &host, 0), r.want)
            << "allow '" << r.allow << "' deny '" << r.deny << "' " << r.addr;
    }
}

// A child process that claims a slot and holds it until it is killed.
struct holder {
    pid_t pid = -1;
    bool claimed = false;
    // The child's errno right after its claim; 0 beside a refused claim stands for a full limit
    // rather than a failed call.
    int err = 0;
};

// Returns only after the child has reported its claim, so holders started one after another claim
// in that order.
holder start_holder(const std::string &lock, int max)
{
    int result[2];
    holder h;
    if (pipe(result) < 0)
        return h;
    h.pid = fork();
    if (h.pid == 0) {
        // Ends the child by SIGALRM if the test dies before it can kill it.
        alarm(20);
        close(result[0]);
        // A braced list is evaluated from left to right, so errno is read after the claim has been
        // made.
        int reply[2] = {claim_connection(lock.c_str(), max) ? 1 : 0, errno};
        if (write(result[1], reply, sizeof reply) != (ssize_t)sizeof reply)
            _exit(1);
        for (;;)
            pause();
    }
    // With the parent's write end closed, a child that dies without replying gives end of file
    // instead of blocking the read.
    close(result[1]);
    int reply[2] = {0, -1};
    if (read(result[0], reply, sizeof reply) == (ssize_t)sizeof reply) {
        h.claimed = reply[0] != 0;
        h.err = reply[1];
    }
    close(result[0]);
    return h;
}

void stop_holder(holder &h)
{
    kill(h.pid, SIGKILL);
    int st;
    // kill does not wait for the process to end. Once waitpid has returned, the slot is free and
    // the next claim cannot race with it.
    waitpid(h.pid, &st, 0);
}

TEST(ConnectionLimit, SlotsAreHeldUntilTheProcessEnds)
{
    std::string lock = temp_dir() + "/limit.lock";
    unlink(lock.c_str());
    holder a = start_holder(lock, 2), b = start_holder(lock, 2);
    EXPECT_TRUE(a.claimed);
    EXPECT_TRUE(b.claimed);
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    holder c = start_holder(lock, 2);
    EXPECT_FALSE(c.claimed);
    EXPECT_EQ(c.err, 0);
    stop_holder(c);

    // A higher limit on the same file counts the same slots.
    holder d = start_holder(lock, 3);
    EXPECT_TRUE(d.claimed);

    stop_holder(a);
    // The slot a gave up is taken again under the limit of two, while b and d still hold theirs.
    holder e = start_holder(lock, 2);
    EXPECT_TRUE(e.claimed);

    // Lowered to one: slot 0 is held again, so nobody gets in.
    holder f = start_holder(lock, 1);
    EXPECT_FALSE(f.claimed);
    // Holders a and c were stopped earlier and must not be signalled again, as their pids may have
    // been reused.
    for (holder *h : {&b, &d, &e, &f})
        stop_holder(*h);
}

TEST(ConnectionLimit, NoLimitNeverTouchesTheLockFile)
{
    std::string missing = temp_dir() + "/no/such/dir/limit.lock";
    EXPECT_TRUE(claim_connection(missing.c_str(), 0));
    // Cleared so that the ENOENT checked below must stem from the second claim, the one that has a
    // limit and needs the file.
    errno = 0;
    EXPECT_FALSE(claim_connection(missing.c_str(), 5));
    EXPECT_EQ(errno, ENOENT);
    struct stat st;
    EXPECT_NE(stat(missing.c_str(), &st), 0);
}

} // namespace
