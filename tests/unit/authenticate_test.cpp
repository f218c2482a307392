// Daemon authentication: the Base64 encoder, the digests, the secrets file,
// the auth users rules over a real challenge-response exchange, and the
// client's password file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_capture.h"
#include "daemon/authenticate.h"
#include "daemon/loadparm.h"
#include "io/compat.h"
#include "lib/mdfour.h"
#include "log/log.h"
#include "options/options.h"
#include "util/syscall.h"
#include "support/settings_guard.h"

// The module the tests authenticate against, written out as a daemon
// configuration and loaded whenever a test changes it (module number 0).
namespace {
// Exercises authentication from the encoder and digests up to a full exchange between auth_server
// in a forked child and auth_client in the test process. The module settings are shared by the
// tests and keep their values from one test to the next, and a change takes effect only once
// reload_module has written and loaded them. Hashes are computed with hash_of over a fixed
// challenge and depend on session.protocol_version, so tests that compare them first set the
// version through protocol_guard.
struct {
    std::string name = "mod";
    std::string auth_users;
    std::string secrets_file;
    int strict_modes = 1;
} test_module;

// Empty fields leave their line out of the configuration, so the module is loaded without that
// setting. The process id in the name keeps parallel test processes apart, and the file is removed
// once lp_load has read it. A failed assertion returns from this helper only, not from the calling
// test.
void reload_module()
{
    std::string path = std::string(::testing::TempDir()) + "tovel_auth_conf_" + std::to_string(getpid());
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "[%s]\n    path = /tmp\n    strict modes = %s\n", test_module.name.c_str(),
            test_module.strict_modes ? "yes" : "no");
    if (!test_module.auth_users.empty())
        fprintf(f, "    auth users = %s\n", test_module.auth_users.c_str());
    if (!test_module.secrets_file.empty())
        fprintf(f, "    secrets file = %s\n", test_module.secrets_file.c_str());
    fclose(f);
    ASSERT_TRUE(lp_load(path.c_str(), 0));
    unlink(path.c_str());
}
} // namespace

namespace {

// A constant challenge makes the hashes repeatable, so a test can compute the expected response
// itself.
const char *const CHAL = "AAAAAAAAAAAAAAAAAAAAAA";

std::string temp_path(const std::string &tag)
{
    return std::string(::testing::TempDir()) + "tovel_auth_" + tag + "_" + std::to_string(getpid());
}

// Removing a leftover first means its owner and mode cannot carry over. The final chmod sets the
// exact mode, which the umask could otherwise narrow at creation. The caller removes the file.
std::string write_file(const std::string &tag, const std::string &content, mode_t mode)
{
    std::string path = temp_path(tag);
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
    chmod(path.c_str(), mode);
    return path;
}

// A file that cannot be opened reads as empty, so a child that logged nothing yields an empty log.
std::string read_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    return f ? slurp(f) : std::string();
}

// The result follows the protocol version in force at the call, so the version has to be set
// beforehand. The extra byte in the buffer holds the terminating NUL.
std::string hash_of(const char *pass, const char *challenge = CHAL)
{
    char out[CHALLENGE_LEN + 1];
    generate_hash(pass, challenge, out);
    return out;
}

std::string b64(const std::string &in, int pad)
{
    // The buffer is filled with 'x' so that the check on its last byte proves the encoder wrote
    // the NUL exactly where base64_len says the text ends. For "fo" without padding that is index
    // 3 of a 4-byte buffer.
    std::string out(base64_len(in.size(), pad) + 1, 'x');
    base64_encode(in.data(), (int)in.size(), out.data(), pad);
    EXPECT_EQ(out[out.size() - 1], '\0');
    out.pop_back();
    return out;
}

struct protocol_guard {
    settings_guard settings;
    // The settings member is constructed before this body runs, so the guard is in place before
    // the version changes.
    explicit protocol_guard(int v) { session.protocol_version = v; }
};

} // namespace

TEST(Base64, MatchesStandardEncodingWithOptionalPadding)
{
    // The two binary rows reach both ends of the alphabet. Bytes 00 10 83 split into the six-bit
    // values 0, 1, 2, 3, giving ABCD, and fb ff bf into 62, 63, 62, 63, giving +/+/. They pass an
    // explicit length of 3 because a plain literal would stop at a zero byte.
    struct row {
        std::string in;
        const char *bare, *padded;
    } rows[] = {
        {"", "", ""},
        {"f", "Zg", "Zg=="},
        {"fo", "Zm8", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg", "Zm9vYg=="},
        {"fooba", "Zm9vYmE", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "+/+/"},
        {std::string("\x00\x10\x83", 3), "ABCD", "ABCD"},
        {"user:pass", "dXNlcjpwYXNz", "dXNlcjpwYXNz"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(b64(r.in, 0), r.bare) << r.in;
        EXPECT_EQ(b64(r.in, 1), r.padded) << r.in;
    }
    // Sixteen bytes are 128 bits: 21 full six-bit groups and two bits left over, so 22 characters
    // without padding.
    EXPECT_EQ(b64(std::string(16, '\x7f'), 0).size(), (size_t)CHALLENGE_LEN);
}

TEST(AuthDigest, FollowsTheAgreedProtocol)
{
    {
        protocol_guard p(31);
        EXPECT_EQ(hash_of("s3cret"), "jmh6AnD0e93REO1JY/URfQ");
        EXPECT_EQ(hash_of(""), "i0zJDUIXgOdnTiol2zO3cA");
    }
    {
        // Older peers digest with MD4 over four zero seed bytes first.
        protocol_guard p(29);
        // The count constructor is needed for the seed, since a literal of zero bytes would
        // convert to an empty string. The order is seed, password, challenge.
        std::string input = std::string(4, '\0') + "s3cret" + CHAL;
        uint8_t d[MD4_DIGEST_LEN];
        mdfour(d, (const uint8_t *)input.data(), input.size());
        // The digest goes into the string with an explicit length because it may contain zero
        // bytes.
        EXPECT_EQ(hash_of("s3cret"), b64(std::string((const char *)d, sizeof d), 0));
    }
}

TEST(AuthChallenge, IsFreshBase64TextOfDigestLength)
{
    protocol_guard p(31);
    char a[CHALLENGE_LEN + 1], b[CHALLENGE_LEN + 1];
    // Both calls use the same address, so the difference checked below has to come from something
    // other than the address.
    gen_challenge("192.168.100.200", a);
    gen_challenge("192.168.100.200", b);
    EXPECT_EQ(strlen(a), (size_t)CHALLENGE_LEN);
    // strspn counts the leading characters found in the set, so a result equal to the full length
    // means there is no '=' or other foreign character.
    EXPECT_EQ(strspn(a, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), (size_t)CHALLENGE_LEN);
    EXPECT_STRNE(a, b);
}

TEST(SecretsFile, LooksUpUsersAndGroups)
{
    protocol_guard p(31);
    // The text covers the parsing rules: a name that extends another, a commented line, a repeated
    // user, a group line, a password containing a colon, a CRLF ending and a last line without a
    // newline. For eve the split is at the first colon, which leaves "with:colon" as the password.
    std::string body = "alice:wonder\n"
                       "alice2:other\n"
                       "#carol:hidden\n"
                       "dave:first\n"
                       "dave:second\n"
                       "@staff:teampw\n"
                       "eve:with:colon\r\n"
                       "frank:last";
    std::string path = write_file("secrets", body, 0600);
    test_module.secrets_file = path;
    reload_module();
    test_module.strict_modes = 1;
    reload_module();
    struct row {
        const char *user, *group, *pass;
        const char *want; // null: accepted
    } rows[] = {
        {"alice", nullptr, "wonder", nullptr},
        {"alice", nullptr, "wrong", "password mismatch"},
        {"alic", nullptr, "wonder", "secret not found"},
        {"nobody", nullptr, "x", "secret not found"},
        {"dave", nullptr, "first", nullptr},
        {"dave", nullptr, "second", "password mismatch"}, // only the first line counts
        {"eve", nullptr, "with:colon", nullptr},          // carriage return dropped
        {"frank", nullptr, "last", nullptr},              // no final newline
        {"#carol", nullptr, "hidden", "invalid username"},
        {"", nullptr, "x", "invalid username"},
        {"staff", nullptr, "teampw", "secret not found"}, // group lines never match a user
        {"zed", "staff", "teampw", nullptr},
        {"zed", "staff", "nope", "password mismatch"},
    };
    for (const row &r : rows) {
        // The temporary string from hash_of lives until the end of the full expression, so the
        // pointer is valid for the whole call.
        const char *err = check_secret(0, r.user, r.group, CHAL, hash_of(r.pass).c_str());
        EXPECT_STREQ(err, r.want) << r.user << " / " << r.pass;
        // The same search over the file's text.
        err = check_secret_text(body, r.user, r.group, CHAL, hash_of(r.pass).c_str());
        EXPECT_STREQ(err, r.want) << "text: " << r.user << " / " << r.pass;
    }
    unlink(path.c_str());
}

TEST(AuthResponse, SplitsAtTheFirstBlankAndMatchesTheFirstNamingRule)
{
    struct {
        const char *line;
        bool split;
        const char *user, *pass;
    } lines[] = {
        {"alice abc", true, "alice", "abc"},
        {"alice  two blanks", true, "alice", " two blanks"},
        {" lead", true, "", "lead"},
        {"nobody", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
    };
    for (const auto &c : lines) {
        char buf[64];
        // The line is copied because split_auth_response cuts it in place: afterwards buf reads as
        // the user alone and pass holds the rest. Only one blank is consumed, so "alice  two
        // blanks" gives a password that starts with a blank.
        strcpy(buf, c.line);
        char *pass = nullptr;
        ASSERT_EQ(split_auth_response(buf, &pass), c.split) << c.line;
        if (c.split) {
            EXPECT_STREQ(buf, c.user) << c.line;
            EXPECT_STREQ(pass, c.pass) << c.line;
        }
    }

    struct {
        const char *users, *user;
        bool matched;
        auth_rights rights;
    } rules[] = {
        {"alice, bob", "bob", true, RIGHTS_DEFAULT},
        {"alice:ro\tbob:rw", "alice", true, RIGHTS_RO},
        {"a*:deny alice:rw", "alice", true, RIGHTS_DENY}, // the first match decides
        {"bob:RW", "bob", true, RIGHTS_RW},
        {"bob:other", "bob", true, RIGHTS_DEFAULT},
        {"@staff, carol", "staff", false, RIGHTS_DEFAULT}, // groups are not matched here
        {"alice", "alic", false, RIGHTS_DEFAULT},
        {"", "alice", false, RIGHTS_DEFAULT},
    };
    for (const auto &c : rules) {
        // Reset for each row so that rights set by an earlier rule cannot pass for this row's
        // result. An unknown suffix, as in "bob:other", still matches and leaves the default.
        auth_rights rights = RIGHTS_DEFAULT;
        EXPECT_EQ(match_auth_user(c.users, c.user, &rights), c.matched) << c.users << " / " << c.user;
        if (c.matched) {
            EXPECT_EQ(rights, c.rights) << c.users << " / " << c.user;
        }
    }
}

TEST(SecretsFile, RefusesUnsafeOrMissingFiles)
{
    protocol_guard p(31);
    // The hash is correct for the stored password, so a refusal below can only come from the state
    // of the file or its settings.
    std::string good = hash_of("pw");
    std::string path = write_file("secrets_mode", "u:pw\n", 0644);
    test_module.secrets_file = path;
    reload_module();

    test_module.strict_modes = 1;
    reload_module();
    EXPECT_STREQ(check_secret(0, "u", nullptr, CHAL, good.c_str()), "ignoring secrets file");
    // With strict modes off, the same file with mode 0644 is accepted.
    test_module.strict_modes = 0;
    reload_module();
    EXPECT_STREQ(check_secret(0, "u", nullptr, CHAL, good.c_str()), nullptr);

    // Running as root, the file must belong to root.
    chmod(path.c_str(), 0600);
    // When the tests run as another user, the file already has a non-root owner. Either way the
    // ownership is wrong for root, while mode 0600 rules out the permission bits as the reason.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 1, 1), 0);
    }
    {
        settings_guard settings;
        // Set by hand so that the ownership rule is exercised even when the tests do not run as
        // root.
        session.am_root = 1;
        test_module.strict_modes = 1;
        reload_module();
        EXPECT_STREQ(check_secret(0, "u", nullptr, CHAL, good.c_str()), "ignoring secrets file");
    }
    unlink(path.c_str());

    // The configuration still names the file just removed. A file that is missing and a file that
    // was not configured give the same message.
    EXPECT_STREQ(check_secret(0, "u", nullptr, CHAL, good.c_str()), "no secrets file");
    test_module.secrets_file = "";
    reload_module();
    EXPECT_STREQ(check_secret(0, "u", nullptr, CHAL, good.c_str()), "no secrets file");
}

TEST(SecretsFile, NulByteOrOverlongLineEndsTheReading)
{
    protocol_guard p(31);
    test_module.strict_modes = 1;
    reload_module();
    std::string good = hash_of("pw");
    // Each body ends with a valid line for u, so "secret not found" shows that reading stopped
    // before reaching it. The explicit length 9 keeps the embedded zero byte and the text after
    // it. A 1000-character line is still read past, one of 1100 is not.
    struct row {
        std::string body;
        const char *want;
    } rows[] = {
        {std::string("x\0y\nu:pw\n", 9), "secret not found"},
        {std::string(1100, 'x') + "\nu:pw\n", "secret not found"},
        {std::string(1000, 'x') + "\nu:pw\n", nullptr},
    };
    for (const row &r : rows) {
        test_module.secrets_file = write_file("secrets_bad", r.body, 0600);
        reload_module();
        EXPECT_STREQ(check_secret(0, "u", nullptr, CHAL, good.c_str()), r.want) << r.body.size();
        unlink(test_module.secrets_file.c_str());
    }
}

namespace {

struct exchange_result {
    std::string challenge_line; // what the server sent first
    std::string user;           // "(null)" on failure
    // Stays -1 when no RESULT line could be parsed, which tells a broken exchange from one that
    // succeeded with an empty user name.
    int read_only = -1;
    std::string log;
};

// Runs auth_server in a child on one end of a socket pair, answers on the
// other with `answer(fd, challenge)`, and collects the outcome and the
// daemon log.
template <class Answer>
exchange_result run_exchange(int read_only_before, Answer answer)
{
    std::string log_path = temp_path("daemonlog");
    unlink(log_path.c_str());
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Output still buffered at the fork would be copied into the child and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // If the exchange hangs, the signal ends the child. Its socket end then closes, the
        // parent's reads return, and the exit status check reports the failure.
        alarm(20);
        // A copy of the parent's end left open here would keep the child from seeing end of file
        // when the parent closes it.
        close(sv[0]);
        session.am_daemon = 1;
        opts.logfile_name = strdup(log_path.c_str());
        read_only = read_only_before;
        char *user = auth_server(sv[1], sv[1], 0, "client.example", "10.0.0.5", "@TOVELD: AUTHREQD ");
        // The child's variables are not visible to the parent after the fork, so the user and the
        // final read_only value travel back as a line on the same socket.
        std::string res = std::string("RESULT ") + (user ? user : "(null)") + " " + std::to_string(read_only) + "\n";
        if (write(sv[1], res.data(), res.size()) < 0)
            _exit(2);
        // _exit skips the exit handlers and stdio buffers inherited from the test process.
        _exit(0);
    }
    // With the child's end closed here, read_line gets end of file as soon as the child is gone
    // instead of blocking.
    close(sv[1]);
    exchange_result r;
    // Reads a byte at a time so that nothing beyond the newline is taken from the socket. At end
    // of file it returns whatever has arrived.
    auto read_line = [&](int fd) {
        std::string s;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n')
            s += c;
        return s;
    };
    std::string first = read_line(sv[0]);
    std::string result_line = first;
    // A RESULT line arriving first means the server finished without a challenge. In that case
    // answer is not called and challenge_line stays empty.
    if (first.rfind("RESULT ", 0) != 0) {
        r.challenge_line = first;
        const char *leader = "@TOVELD: AUTHREQD ";
        std::string challenge = first.rfind(leader, 0) == 0 ? first.substr(strlen(leader)) : "";
        answer(sv[0], challenge);
        result_line = read_line(sv[0]);
    }
    close(sv[0]);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // Searching from the end lets a user name contain blanks. In "RESULT alice 1" the last blank
    // is at 12, so the name is the 5 characters from 7 and the number starts at 13. An empty name
    // leaves two blanks in a row and a length of 0.
    size_t last_blank = result_line.rfind(' ');
    if (result_line.rfind("RESULT ", 0) == 0 && last_blank >= 6) {
        r.user = result_line.substr(7, last_blank - 7);
        r.read_only = atoi(result_line.c_str() + last_blank + 1);
    }
    r.log = read_file(log_path);
    unlink(log_path.c_str());
    return r;
}

} // namespace

TEST(AuthServer, AppliesAuthUsersRulesOverTheExchange)
{
    protocol_guard p(31);
    std::string secrets = write_file("secrets_rules", "alice:apw\nguest:gpw\nbob:bpw\n", 0600);
    test_module.secrets_file = secrets;
    reload_module();
    test_module.strict_modes = 1;
    reload_module();
    // A rule's suffix overrides the module's read_only value: ro turns 0 into 1 for guest, and RW
    // turns 1 into 0 for bob. A match without a suffix keeps the value, as for alice under
    // "guest:ro *". A refusal leaves it as it was.
    struct row {
        const char *auth_users, *user, *password;
        int read_only_before;
        const char *want_user; // "(null)": refused
        int want_read_only;
        const char *log_text;  // expected in the daemon log, or null
    } rows[] = {
        {"alice", "alice", "apw", 1, "alice", 1, nullptr},
        {"alice", "alice", "bad", 1, "(null)", 1,
         "auth failed on module mod from client.example (10.0.0.5) for alice: password mismatch"},
        {"*:deny", "alice", "apw", 0, "(null)", 0, "for alice: denied by rule"},
        {"guest:ro *", "guest", "gpw", 0, "guest", 1, nullptr},
        {"guest:ro *", "alice", "apw", 0, "alice", 0, nullptr},
        {"b*:RW", "bob", "bpw", 1, "bob", 0, nullptr},
        {"bob", "alice", "apw", 1, "(null)", 1, "for alice: no matching rule"},
        {"@staff,alice", "alice", "apw", 1, "alice", 1, "no @group authorization is possible"},
        {"carol", "carol", "cpw-zz", 1, "(null)", 1, "for carol: secret not found"},
    };
    for (const row &r : rows) {
        test_module.auth_users = r.auth_users;
        reload_module();
        // auth_client runs in this process, inside the callback, and takes the password from this
        // variable, so it must be set before the exchange starts.
        setenv("TOVEL_PASSWORD", r.password, 1);
        exchange_result res = run_exchange(r.read_only_before, [&](int fd, const std::string &challenge) {
            auth_client(fd, r.user, challenge.c_str());
        });
        SCOPED_TRACE(std::string(r.auth_users) + " as " + r.user);
        EXPECT_EQ(res.challenge_line.size(), strlen("@TOVELD: AUTHREQD ") + CHALLENGE_LEN);
        EXPECT_EQ(res.user, r.want_user);
        EXPECT_EQ(res.read_only, r.want_read_only);
        if (r.log_text) {
            EXPECT_NE(res.log.find(r.log_text), std::string::npos) << res.log;
        }
        // A password used in a new row must not be part of a legitimate log message, or this check
        // fails without a leak.
        EXPECT_EQ(res.log.find(r.password), std::string::npos) << "password in the log: " << res.log;
    }
    unsetenv("TOVEL_PASSWORD");
    unlink(secrets.c_str());
}

TEST(AuthServer, NoAuthUsersMeansNoExchange)
{
    test_module.auth_users = "";
    reload_module();
    // The callback runs only if a challenge arrives, so being called at all is the failure.
    exchange_result res = run_exchange(1, [](int, const std::string &) { ADD_FAILURE() << "challenge sent"; });
    EXPECT_EQ(res.challenge_line, "");
    EXPECT_EQ(res.user, "");
    EXPECT_EQ(res.read_only, 1);
}

TEST(AuthServer, ResponseWithoutBlankIsInvalid)
{
    test_module.auth_users = "*";
    reload_module();
    exchange_result res = run_exchange(1, [](int fd, const std::string &) {
        ASSERT_EQ(write(fd, "justoneword\n", 12), 12);
    });
    EXPECT_EQ(res.user, "(null)");
    // No user name could be split off, so the message goes straight from the address to the
    // reason, without the "for alice" part seen in other refusals.
    EXPECT_NE(res.log.find("auth failed on module mod from client.example (10.0.0.5): invalid challenge response"),
              std::string::npos)
        << res.log;
}

TEST(AuthClient, SendsNobodyWhenNoUserIsKnown)
{
    protocol_guard p(31);
    setenv("TOVEL_PASSWORD", "pw", 1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // An empty user name is sent as "nobody". Both replies are queued in the socket before the
    // read below, and they stay readable after the sending end is closed.
    auth_client(sv[1], "", CHAL);
    auth_client(sv[1], "alice", CHAL);
    close(sv[1]);
    char buf[256];
    ssize_t n = read(sv[0], buf, sizeof buf);
    close(sv[0]);
    unsetenv("TOVEL_PASSWORD");
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n), "nobody " + hash_of("pw") + "\nalice " + hash_of("pw") + "\n");
}

TEST(PasswordFile, FirstLineIsThePasswordAndUnsafeFilesAreFatal)
{
    // A mode of 0 means the file is not created, and a null want_out stands for the long row,
    // where 600 characters are cut to 511. The leading row shows that blank lines before the
    // password are skipped and its carriage return is dropped.
    struct row {
        const char *tag;
        std::string body;
        mode_t mode;
        int as_root;
        int want_status;
        const char *want_out; // password printed by the child
        const char *want_err;
    } rows[] = {
        {"plain", "pw\n", 0600, 0, 0, "pw", ""},
        {"leading", "\n\r\npw\r\nsecond\n", 0640, 0, 0, "pw", ""},
        {"long", std::string(600, 'p'), 0600, 0, 0, nullptr, ""},
        {"empty", "", 0600, 0, 1, "", "ERROR: failed to read a password from "},
        {"blank", "\n\n", 0600, 0, 1, "", "ERROR: failed to read a password from "},
        {"others", "pw\n", 0604, 0, 1, "", "ERROR: password file must not be other-accessible\n"},
        {"notroot", "pw\n", 0600, 1, 1, "", "ERROR: password file must be owned by root when running as root\n"},
        {"missing", "", 0, 0, 1, "", "could not open password file "},
    };
    for (const row &r : rows) {
        std::string path = temp_path(std::string("pass_") + r.tag);
        unlink(path.c_str());
        if (r.mode) {
            write_file(std::string("pass_") + r.tag, r.body, r.mode);
            if (r.as_root && geteuid() == 0) {
                ASSERT_EQ(chown(path.c_str(), 1, 1), 0);
            }
        }
        // getpassf ends the process with status 1 on the failing rows, so it has to run in a
        // child.
        child_result res = run_in_child([&](int) {
            session.am_root = r.as_root;
            char *pass = getpassf(path.c_str());
            fputs(pass, stdout);
            return 0;
        });
        SCOPED_TRACE(r.tag);
        EXPECT_EQ(res.status, r.want_status) << res.err;
        if (r.want_out) {
            EXPECT_EQ(res.out, r.want_out);
        } else {
            EXPECT_EQ(res.out, std::string(511, 'p'));
        }
        // An empty want_err is found in any text, so the successful rows place no demand on the
        // error output here.
        EXPECT_NE(res.err.find(r.want_err), std::string::npos) << res.err;
        // The password must not leak into an error. This relies on neither the path nor the
        // messages containing "pw", so a new tag must avoid those letters.
        EXPECT_EQ(res.err.find("pw"), std::string::npos) << res.err;
        unlink(path.c_str());
    }
}

TEST(PasswordFile, DashReadsOneLineFromStandardInput)
{
    EXPECT_EQ(getpassf(nullptr), nullptr);
    child_result res = run_in_child([](int) {
        int p[2];
        if (pipe(p) < 0 || write(p[1], "frominput\nrest\n", 15) != 15)
            return 2;
        // With the write end closed, reading past the 15 bytes gives end of file instead of
        // blocking.
        close(p[1]);
        dup2(p[0], 0);
        char *pass = getpassf("-");
        char rest[8] = "";
        // Reading descriptor 0 directly shows that getpassf took exactly one line. Had it read
        // ahead, "rest" would be missing here.
        ssize_t n = read(0, rest, sizeof rest - 1);
        printf("%s|%.*s", pass, (int)(n > 0 ? n : 0), rest);
        return 0;
    });
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "frominput|rest\n");
}
