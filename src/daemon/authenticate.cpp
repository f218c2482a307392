// Challenge-response authentication of daemon users. The server side reads
// the auth users list and the secrets file; the client side finds the
// password. The line exchange around it belongs to the daemon session.
#include "daemon/authenticate.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include "base/exit.h"
#include "daemon/loadparm.h"
#include "delta/checksum.h"
#include "io/io.h"
#include "lib/wildmatch.h"
#include "log/log.h"
#include "options/options.h"
#include "util/syscall.h"

namespace {

// Longest password taken from a password file, standard input or the terminal.
constexpr size_t PASSWORD_MAX = 511;
// Secrets-file lines, terminator included.
constexpr size_t SECRET_LINE_LEN = 1024;

// Closes its descriptor on each way out of the scope. A negative value is skipped, so the result
// of open can be stored directly and tested afterwards.
struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

void wipe(void *p, size_t n)
{
    // A plain memset of a buffer about to go out of scope may be dropped by the compiler as a dead
    // store; explicit_bzero is not.
    explicit_bzero(p, n);
}

void put_le32(unsigned char *p, uint32_t v)
{
    // Writing byte by byte fixes the order whatever the host's own: 0x01020304 is stored as 04 03
    // 02 01.
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// Compares two texts in time that depends only on their lengths.
bool same_text(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    // Starting from the length comparison keeps a text from equalling its own prefix. The loop
    // gathers differences without leaving early.
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la && i < lb; i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

// Reads a secrets file one line at a time: carriage returns are dropped, the
// last line may lack its newline, and a NUL byte or a line that does not fit
// ends the reading.
struct line_reader {
    int fd; // -1: only the bytes at `data`
    char buf[4096];
    // Points at `buf` when reading a descriptor, or at the caller's text otherwise; next_byte
    // reads through it in both cases.
    const char *data = buf;
    size_t pos = 0, len = 0;
    bool done = false;

    explicit line_reader(int f) : fd(f) {}
    // The text is referred to, not copied, so it must outlive the reader.
    explicit line_reader(std::string_view text) : fd(-1), data(text.data()), len(text.size()) {}

    int next_byte()
    {
        // The current block is used up: a text source is then finished, while a descriptor is read
        // again. End of file and a read error both come back as -1.
        if (pos == len) {
            if (fd < 0)
                return -1;
            ssize_t n;
            do
                n = read(fd, buf, sizeof buf);
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                return -1;
            pos = 0;
            len = (size_t)n;
        }
        return (unsigned char)data[pos++];
    }

    bool next_line(char *line, size_t size)
    {
        if (done)
            return false;
        size_t n = 0;
        for (;;) {
            int ch = next_byte();
            if (ch < 0) {
                // An unfinished last line is still handed out once; `done` makes the call after it
                // return false.
                done = true;
                line[n] = '\0';
                return n > 0;
            }
            if (ch == '\n')
                break;
            // Dropped wherever it stands in the line, not just before the newline.
            if (ch == '\r')
                continue;
            // One byte is kept for the terminator, so a 1024-byte buffer takes 1023 characters.
            // Ending the reading, instead of splitting the line, keeps the tail of a long line
            // from being taken for a new entry.
            if (ch == '\0' || n + 1 >= size) {
                done = true;
                return false;
            }
            line[n++] = (char)ch;
        }
        line[n] = '\0';
        return true;
    }

    ~line_reader() { wipe(buf, sizeof buf); }
    // A copy's `data` would still point into the first object's `buf`, so copying is ruled out.
    line_reader(const line_reader &) = delete;
    line_reader &operator=(const line_reader &) = delete;
};

// The first run of characters up to a newline or carriage return, skipping
// leading line ends; empty when there is none.
size_t first_password_line(char *buf, size_t len)
{
    // "\n\nabc\r\nxyz" gives start 2 and end 5, so "abc" moves to the front and 3 is returned.
    // Without any line end the terminator lands at buf[len], so the buffer must have one byte more
    // than `len`.
    size_t start = 0;
    while (start < len && (buf[start] == '\n' || buf[start] == '\r'))
        start++;
    size_t end = start;
    while (end < len && buf[end] != '\n' && buf[end] != '\r')
        end++;
    memmove(buf, buf + start, end - start);
    buf[end - start] = '\0';
    return end - start;
}

// Asks for the password on the controlling terminal without echo; null when
// there is no terminal.
char *prompt_password()
{
    // Opening the terminal by name lets the prompt work while standard input and output are
    // redirected.
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    fd_closer tty{fd};
    struct termios saved, quiet_term;
    // Settings that could not be read are neither changed nor put back.
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        quiet_term = saved;
        quiet_term.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL);
        // TCSAFLUSH also discards input typed before the prompt, so it does not become part of the
        // password.
        tcsetattr(fd, TCSAFLUSH, &quiet_term);
    }
    static const char prompt[] = "Password: ";
    if (write(fd, prompt, sizeof prompt - 1) < 0) {
        // Nothing to do: the read below still works without the prompt.
    }
    char buf[PASSWORD_MAX + 1];
    size_t n = 0;
    char ch;
    ssize_t got;
    // An interrupted read is tried again; end of file, another error or 511 characters finish the
    // input like a line end does.
    while (n < PASSWORD_MAX && ((got = read(fd, &ch, 1)) == 1 || (got < 0 && errno == EINTR))) {
        if (got < 0)
            continue;
        if (ch == '\n' || ch == '\r')
            break;
        buf[n++] = ch;
    }
    buf[n] = '\0';
    if (restore)
        tcsetattr(fd, TCSAFLUSH, &saved);
    // With echo off the user's own newline was not shown, so one is written here.
    if (write(fd, "\n", 1) < 0) {
        // The answer is read; a lost newline on the terminal does not matter.
    }
    char *pass = strdup(buf);
    wipe(buf, sizeof buf);
    return pass;
}

// The rights word after an auth users entry's colon.
auth_rights parse_rights(const char *word)
{
    // Only the first letters count, in either case: "RO" and "ro" are the same, and a word
    // starting with "d" denies. Anything else leaves the module's own setting in force.
    if (strncasecmp(word, "ro", 2) == 0)
        return RIGHTS_RO;
    if (strncasecmp(word, "rw", 2) == 0)
        return RIGHTS_RW;
    if (tolower((unsigned char)word[0]) == 'd')
        return RIGHTS_DENY;
    return RIGHTS_DEFAULT;
}

char *copy_text(const char *s)
{
    char *copy = strdup(s);
    if (!copy)
        out_of_memory("auth_server");
    return copy;
}

} // namespace

size_t base64_len(size_t len, int pad)
{
    // Rounds up to whole 6-bit characters, then with `pad` to a multiple of four: 16 bytes give
    // 133 / 6 = 22 characters, or 24 padded; 0 bytes give 0.
    size_t n = (len * 8 + 5) / 6;
    if (pad)
        n = (n + 3) / 4 * 4;
    return n;
}

// `out` needs base64_len(len, pad) + 1 bytes. A negative `len` is treated as 0 and yields an empty
// text.
void base64_encode(const char *buf, int len, char *out, int pad)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char *in = (const unsigned char *)buf;
    size_t bytes = len > 0 ? (size_t)len : 0;
    size_t chars = base64_len(bytes, 0);
    size_t i;
    for (i = 0; i < chars; i++) {
        size_t bit = i * 6, byte = bit / 8;
        unsigned shift = (unsigned)(bit % 8);
        unsigned idx;
        // `shift` is where the six bits start within the byte. Up to 2 they lie in one byte; at 4
        // or 6 they run into the next, which counts as zero past the end. The single byte 0x4D
        // gives 0x4D >> 2 = 19, "T", then (0x4D << 4) & 0x3F = 16, "Q", and padded "TQ==".
        if (shift <= 2) {
            idx = in[byte] >> (2 - shift);
        } else {
            idx = in[byte] << (shift - 2);
            if (byte + 1 < bytes)
                idx |= in[byte + 1] >> (10 - shift);
        }
        out[i] = alphabet[idx & 0x3F];
    }
    if (pad) {
        for (; i % 4; i++)
            out[i] = '=';
    }
    out[i] = '\0';
}

void gen_challenge(const char *addr, char *challenge)
{
    // The fixed layout is 16 bytes of address text, cut or zero-filled, then seconds, microseconds
    // and pid at offsets 16, 20 and 24; the last four bytes stay zero.
    unsigned char input[32];
    memset(input, 0, sizeof input);
    strncpy((char *)input, addr, 16);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    put_le32(input + 16, (uint32_t)tv.tv_sec);
    put_le32(input + 20, (uint32_t)tv.tv_usec);
    put_le32(input + 24, (uint32_t)getpid());

    sum_init(0);
    sum_update((const char *)input, sizeof input);
    // Time and pid alone can be guessed; random bytes make the challenge
    // unpredictable. The client treats the challenge as opaque text.
    unsigned char noise[16];
    if (getrandom(noise, sizeof noise, 0) == (ssize_t)sizeof noise)
        sum_update((const char *)noise, sizeof noise);
    wipe(noise, sizeof noise);

    char digest[MAX_DIGEST_LEN];
    sum_end(digest);
    base64_encode(digest, (int)sizeof digest, challenge, 0);
}

// Client and server both call this, so the secret must stay ahead of the challenge and the
// encoding unpadded, or their results no longer agree. What travels is this digest, not the
// password.
void generate_hash(const char *in, const char *challenge, char *out)
{
    char digest[MAX_DIGEST_LEN];
    sum_init(0);
    sum_update(in, (int32)strlen(in));
    sum_update(challenge, (int32)strlen(challenge));
    sum_end(digest);
    base64_encode(digest, (int)sizeof digest, out, 0);
    wipe(digest, sizeof digest);
}

// The secrets search: the first line naming `user` (or "@group") decides.
static const char *match_secret(line_reader *reader, const char *user, const char *group, const char *challenge,
                                const char *pass)
{
    // "#" lines are the file's comments; an empty name would match a line
    // that starts with the colon.
    if (!*user || *user == '#')
        return "invalid username";

    const char *err = "secret not found";
    char line[SECRET_LINE_LEN];
    char digest[CHALLENGE_LEN + 1];
    // A name is set to null once its line has failed, so the search ends when neither is left,
    // without reading the rest of the file.
    while ((user || group) && reader->next_line(line, sizeof line)) {
        // "@" lines are compared with the group and the others with the user. The pointer to the
        // parameter lets the code below retire whichever name was tried.
        const char **name_p = line[0] == '@' ? &group : &user;
        const char *p = line[0] == '@' ? line + 1 : line;
        if (!*name_p)
            continue;
        size_t n = strlen(*name_p);
        // The colon test keeps "bob" from matching "bobby:". p[n] can be read because strncmp has
        // just found n equal characters before it.
        if (strncmp(p, *name_p, n) != 0 || p[n] != ':')
            continue;
        // Everything after the first colon is the secret, further colons included: in "bob:a:b" it
        // is "a:b".
        generate_hash(p + n + 1, challenge, digest);
        if (same_text(digest, pass)) {
            err = nullptr;
            break;
        }
        // Only a name's first line counts.
        err = "password mismatch";
        *name_p = nullptr;
    }
    wipe(line, sizeof line);
    wipe(digest, sizeof digest);
    return err;
}

// Returns null when the password is right, otherwise a fixed text with the reason, which
// auth_server puts in its log line.
const char *check_secret(int module, const char *user, const char *group, const char *challenge,
                         const char *pass)
{
    const char *fname = lp_secrets_file(module);
    if (!*fname)
        return "no secrets file";
    fd_closer file{open(fname, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return "no secrets file";

    // The checks use the open descriptor, so they describe the very file the lines are read from,
    // even if the name is changed meanwhile.
    struct stat st;
    if (fstat(file.fd, &st) < 0) {
        rsyserr(OUT_LOG_ONLY, errno, "fstat(%s)", fname);
        return "ignoring secrets file";
    }
    // Without strict modes neither the permissions nor the owner is looked at. The owner matters
    // only when this process runs as root.
    if (lp_strict_modes(module)) {
        if (st.st_mode & (S_IROTH | S_IWOTH)) {
            rprintf(OUT_LOG_ONLY, "secrets file must not be other-accessible (see strict modes option)\n");
            return "ignoring secrets file";
        }
        if (session.am_root > 0 && st.st_uid != 0) {
            rprintf(OUT_LOG_ONLY, "secrets file must be owned by root when running as root (see strict modes)\n");
            return "ignoring secrets file";
        }
    }
    line_reader reader(file.fd);
    return match_secret(&reader, user, group, challenge, pass);
}

// Runs the same search as check_secret over text already in memory, with no file to open or check.
const char *check_secret_text(std::string_view secrets, const char *user, const char *group,
                              const char *challenge, const char *pass)
{
    line_reader reader(secrets);
    return match_secret(&reader, user, group, challenge, pass);
}

// Cuts the line in place: "bob xyz" becomes "bob" with *pass at "xyz", both inside the caller's
// buffer. The first blank decides, so a user name cannot contain one. Without a blank the line is
// untouched and *pass is not set.
bool split_auth_response(char *line, char **pass)
{
    char *blank = strchr(line, ' ');
    if (!blank)
        return false;
    *blank = '\0';
    *pass = blank + 1;
    return true;
}

bool match_auth_user(const char *users, const char *user, auth_rights *rights)
{
    // strtok_r and the cut at the colon write into the list, so they work on a copy of the
    // setting.
    char *list = strdup(users);
    if (!list)
        out_of_memory("auth_server");
    bool matched = false;
    char *save;
    for (char *tok = strtok_r(list, " ,\t", &save); tok; tok = strtok_r(nullptr, " ,\t", &save)) {
        *rights = RIGHTS_DEFAULT;
        if (char *colon = strchr(tok, ':')) {
            *colon = '\0';
            *rights = parse_rights(colon + 1);
        }
        if (*tok == '@') {
            rprintf(OUT_LOG_ONLY, "your computer doesn't support getgrouplist(), so no @group authorization is possible.\n");
            continue;
        }
        // The first entry that matches ends the search, so order matters: "bob:ro *:deny" lets bob
        // in read-only. *rights is rewritten for each entry and means something only when true is
        // returned.
        if (wildmatch(tok, user)) {
            matched = true;
            break;
        }
    }
    free(list);
    return matched;
}

// Sends the challenge, reads "user digest" back, then checks the user list before the secrets
// file. Returns the user name on success, an empty string when the module has no auth users, and
// null on failure. Both strings are heap copies, so the caller can release either the same way.
char *auth_server(int f_in, int f_out, int module, const char *host, const char *addr, const char *leader)
{
    const char *users = lp_auth_users(module);
    if (!*users)
        return copy_text("");

    char challenge[CHALLENGE_LEN + 1];
    gen_challenge(addr, challenge);
    io_printf(f_out, "%s%s\n", leader, challenge);

    char line[AUTH_LINE_LEN];
    char *pass;
    if (!read_line_old(f_in, line, sizeof line, 0) || !split_auth_response(line, &pass)) {
        rprintf(OUT_LOG_ONLY, "auth failed on module %s from %s (%s): invalid challenge response\n",
                lp_name(module), host, addr);
        wipe(line, sizeof line);
        wipe(challenge, sizeof challenge);
        return nullptr;
    }
    const char *user = line;
    auth_rights rights = RIGHTS_DEFAULT;
    const bool matched = match_auth_user(users, user, &rights);

    const char *err;
    // The secrets file is consulted only for a user whom a rule admits; a denied or unlisted one
    // fails whatever the password.
    if (!matched)
        err = "no matching rule";
    else if (rights == RIGHTS_DENY)
        err = "denied by rule";
    else
        err = check_secret(module, user, nullptr, challenge, pass);

    wipe(challenge, sizeof challenge);
    // `user` and `pass` both lie inside `line`. The digest goes as soon as it is checked, but the
    // line as a whole must last until the name has been logged and copied.
    wipe(pass, strlen(pass));

    char *result = nullptr;
    if (err) {
        rprintf(OUT_LOG_ONLY, "auth failed on module %s from %s (%s) for %s: %s\n", lp_name(module), host, addr,
                user, err);
    } else {
        // Only an explicit ro or rw overrides read_only; the default rights leave it as it was.
        if (rights == RIGHTS_RO)
            read_only = 1;
        else if (rights == RIGHTS_RW)
            read_only = 0;
        result = copy_text(user);
    }
    wipe(line, sizeof line);
    return result;
}

void auth_client(int f_out, const char *user, const char *challenge)
{
    if (!user || !*user)
        user = "nobody";

    // The password file comes first, then the TOVEL_PASSWORD variable, then the terminal. getpassf
    // gives null only when no file was named, so a file that cannot be used does not fall through
    // to the others.
    char *pass = getpassf(opts.password_file);
    if (!pass) {
        const char *env = getenv("TOVEL_PASSWORD");
        // The variable is copied so that the wipe and free below do not touch the environment.
        pass = env ? strdup(env) : prompt_password();
    }

    char digest[CHALLENGE_LEN + 1];
    // With no password at all an empty one is hashed, so the server still gets a well-formed
    // answer and makes the decision.
    generate_hash(pass ? pass : "", challenge, digest);
    if (pass) {
        wipe(pass, strlen(pass));
        free(pass);
    }
    io_printf(f_out, "%s %s\n", user, digest);
    wipe(digest, sizeof digest);
}

// Returns a heap copy that the caller wipes and frees, as auth_client does.
char *getpassf(const char *filename)
{
    if (!filename)
        return nullptr;

    char buf[PASSWORD_MAX + 1];
    size_t len = 0;
    if (strcmp(filename, "-") == 0) {
        // One line from standard input, byte by byte so nothing after it is consumed.
        char ch;
        ssize_t got;
        while (len < PASSWORD_MAX && ((got = read(STDIN_FILENO, &ch, 1)) == 1 || (got < 0 && errno == EINTR))) {
            if (got < 0)
                continue;
            if (ch == '\n')
                break;
            buf[len++] = ch;
        }
    } else {
        fd_closer file{open(filename, O_RDONLY | O_CLOEXEC)};
        if (file.fd < 0) {
            rsyserr(OUT_ERROR, errno, "could not open password file %s", filename);
            exit_cleanup(RERR_SYNTAX);
        }
        // The checks look at the file that was opened, not whatever the name
        // points to a moment later.
        struct stat st;
        if (fstat(file.fd, &st) < 0) {
            rsyserr(OUT_ERROR, errno, "stat(%s)", filename);
            exit_cleanup(RERR_SYNTAX);
        }
        if (st.st_mode & (S_IROTH | S_IWOTH)) {
            rprintf(OUT_ERROR, "ERROR: password file must not be other-accessible\n");
            exit_cleanup(RERR_SYNTAX);
        }
        if (session.am_root > 0 && st.st_uid != 0) {
            rprintf(OUT_ERROR, "ERROR: password file must be owned by root when running as root\n");
            exit_cleanup(RERR_SYNTAX);
        }
        // A read may deliver less than was asked for, so it repeats until end of file or 511
        // bytes; anything beyond that is ignored.
        while (len < PASSWORD_MAX) {
            ssize_t n = read(file.fd, buf + len, PASSWORD_MAX - len);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            len += (size_t)n;
        }
    }

    // Besides testing for an empty result, this call trims the buffer to its first line and
    // terminates it, which strdup below relies on.
    if (!first_password_line(buf, len)) {
        wipe(buf, sizeof buf);
        rprintf(OUT_ERROR, "ERROR: failed to read a password from %s\n", filename);
        exit_cleanup(RERR_SYNTAX);
    }
    char *pass = strdup(buf);
    wipe(buf, sizeof buf);
    if (!pass)
        out_of_memory("getpassf");
    return pass;
}
