// The daemon client's address and host name. A name is trusted only when
// its forward lookup leads back to the client's address, so a client cannot
// claim a name by controlling its own reverse zone alone.
#include "daemon/clientname.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "base/exit.h"
#include "daemon/socket.h"
#include "lib/compat.h"
#include "log/log.h"
#include "options/options.h"

namespace {

// Address and name texts kept, terminator included.
constexpr size_t CLIENT_TEXT_LEN = 100;

// Both answers are cached for the whole process: whichever fd is passed first settles the text,
// and later calls return it without looking at their fd. The flags record that a lookup was tried,
// not that it succeeded, so a fallback text is kept as well.
char addr_buf[CLIENT_TEXT_LEN];
bool have_addr;
char name_buf[CLIENT_TEXT_LEN];
bool have_name;

// An IPv4 peer reached through an IPv6 socket shows as ::ffff:a.b.c.d; it is
// turned into the plain IPv4 address, so texts and comparisons see one form.
void unmap_v4(sockaddr_storage *ss, socklen_t *len)
{
    if (ss->ss_family != AF_INET6)
        return;
    const sockaddr_in6 *sin6 = (const sockaddr_in6 *)ss;
    if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr))
        return;
    // Built in a separate local because sin6 points into *ss: clearing *ss first would wipe the
    // port and address still to be read.
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = sin6->sin6_port;
    memcpy(&sin.sin_addr, sin6->sin6_addr.s6_addr + 12, 4);
    memset(ss, 0, sizeof *ss);
    memcpy(ss, &sin, sizeof sin);
    *len = sizeof sin;
}

void peer_sockaddr(int fd, sockaddr_storage *ss, socklen_t *len)
{
    *len = sizeof *ss;
    memset(ss, 0, sizeof *ss);
    if (getpeername(fd, (sockaddr *)ss, len) < 0) {
        rsyserr(OUT_ERROR, errno, "getpeername on fd%d failed", fd);
        exit_cleanup(RERR_SOCKETIO);
    }
    unmap_v4(ss, len);
}

} // namespace

const char *client_addr(int fd)
{
    if (have_addr)
        return addr_buf;
    have_addr = true;

    if (session.am_server) {
        // A daemon over a remote shell: the shell tells who connected.
        static const char *const vars[] = {"REMOTE_HOST", "SSH_CONNECTION", "SSH_CLIENT", "SSH2_CLIENT"};
        strlcpy(addr_buf, "0.0.0.0", sizeof addr_buf);
        // The first variable that is set wins, even when its value is empty; the rest are then
        // ignored.
        for (const char *var : vars) {
            if (const char *val = getenv(var)) {
                strlcpy(addr_buf, val, sizeof addr_buf);
                if (char *blank = strchr(addr_buf, ' '))
                    *blank = '\0';
                break;
            }
        }
        return addr_buf;
    }

    sockaddr_storage ss;
    socklen_t len;
    peer_sockaddr(fd, &ss, &len);
    int err = getnameinfo((sockaddr *)&ss, len, addr_buf, sizeof addr_buf, nullptr, 0, NI_NUMERICHOST);
    if (err) {
        rprintf(OUT_LOG_ONLY, "getnameinfo on fd%d failed: %s\n", fd, gai_strerror(err));
        strlcpy(addr_buf, "0.0.0.0", sizeof addr_buf);
    }
    return addr_buf;
}

const char *client_name(int fd)
{
    if (have_name)
        return name_buf;
    have_name = true;
    // Filled in first, so that each early return below leaves a valid answer in the cache.
    strlcpy(name_buf, UNKNOWN_HOST, sizeof name_buf);

    sockaddr_storage ss;
    socklen_t ss_len;
    if (session.am_server) {
        const char *addr = client_addr(fd);
        // This is client_addr's text for an unknown address, so there is nothing to look up.
        if (strcmp(addr, "0.0.0.0") == 0)
            return name_buf;
        addrinfo_holder res;
        // AI_NUMERICHOST accepts numeric text only: a host name in the environment variable fails
        // here instead of being resolved.
        int err = resolve_addr(addr, nullptr, AF_UNSPEC, SOCK_STREAM, AI_NUMERICHOST, &res);
        if (err) {
            rprintf(OUT_LOG_ONLY, "malformed address %s: %s\n", addr, gai_strerror(err));
            return name_buf;
        }
        int family = res.list->ai_family;
        // The length test also bounds the memcpy into ss below.
        if ((family != AF_INET && family != AF_INET6) || res.list->ai_addrlen > sizeof ss) {
            rprintf(OUT_ERROR, "unexpected address family %d for %s\n", family, addr);
            exit_cleanup(RERR_SOCKETIO);
        }
        memset(&ss, 0, sizeof ss);
        memcpy(&ss, res.list->ai_addr, res.list->ai_addrlen);
        ss_len = res.list->ai_addrlen;
        // The environment may hold a mapped address too; peer_sockaddr already does this for the
        // other branch.
        unmap_v4(&ss, &ss_len);
    } else {
        peer_sockaddr(fd, &ss, &ss_len);
    }

    // Larger than name_buf, so the whole name goes through check_name before its length is judged.
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (lookup_name(fd, &ss, ss_len, host, sizeof host, port, sizeof port) != 0)
        return name_buf;
    if (check_name(fd, &ss, host, sizeof host) != 0)
        return name_buf;
    // A cut name could end in a suffix that a host pattern trusts.
    if (strlen(host) >= sizeof name_buf) {
        rprintf(OUT_LOG_ONLY, "host name for %s is too long: %s\n", client_addr(fd), host);
        return name_buf;
    }
    // At most 99 characters get here, which fit with their terminator.
    strlcpy(name_buf, host, sizeof name_buf);
    return name_buf;
}

int lookup_name(int fd, const sockaddr_storage *ss, socklen_t ss_len, char *name_buf, size_t name_buf_size,
                char *port_buf, size_t port_buf_size)
{
    // NI_NAMEREQD turns a missing name into an error; without it getnameinfo would hand back the
    // numeric address as if it were a name.
    int err = getnameinfo((const sockaddr *)ss, ss_len, name_buf, name_buf_size, port_buf, port_buf_size,
                          NI_NAMEREQD | NI_NUMERICSERV);
    if (err) {
        // The parameter hides the file's name_buf and is a plain pointer, so its size must come
        // from name_buf_size, not sizeof.
        strlcpy(name_buf, UNKNOWN_HOST, name_buf_size);
        rprintf(OUT_LOG_ONLY, "name lookup failed for %s: %s\n", client_addr(fd), gai_strerror(err));
        return -1;
    }
    return 0;
}

int check_name(int fd, const sockaddr_storage *ss, char *name_buf, size_t name_buf_size)
{
    addrinfo_holder res;
    // Asking only for the peer's own family keeps out answers that could not match; this relies on
    // unmap_v4 having run on ss.
    int err = resolve_addr(name_buf, nullptr, ss->ss_family, SOCK_STREAM, 0, &res);
    if (err) {
        rprintf(OUT_LOG_ONLY, "forward name lookup for %s failed: %s\n", name_buf, gai_strerror(err));
        strlcpy(name_buf, UNKNOWN_HOST, name_buf_size);
        return -1;
    }

    const addrinfo *ai;
    // Any one matching address is enough; ai ends up null when none matches.
    for (ai = res.list; ai; ai = ai->ai_next) {
        if (compare_addrinfo_sockaddr(ai, ss) == 0)
            break;
    }
    if (ai)
        return 0;
    if (!res.list)
        rprintf(OUT_LOG_ONLY, "no known address for \"%s\": spoofed address?\n", name_buf);
    else
        rprintf(OUT_LOG_ONLY, "%s is not a known address for \"%s\": spoofed address?\n", client_addr(fd), name_buf);
    // Overwritten only after the messages above have printed the rejected name.
    strlcpy(name_buf, UNKNOWN_HOST, name_buf_size);
    return -1;
}

// Only family and address bytes count. Ports are left out, since the forward lookup names no
// service while the peer has a port of its own.
int compare_addrinfo_sockaddr(const addrinfo *ai, const sockaddr_storage *ss)
{
    if (ai->ai_family != ss->ss_family) {
        rprintf(OUT_LOG_ONLY, "%s: response family %d != %d\n", "compare_addrinfo_sockaddr", ai->ai_family,
                ss->ss_family);
        return 1;
    }
    // The length is checked before the cast, so a short answer is never read past its end.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
        const sockaddr_in *a = (const sockaddr_in *)ai->ai_addr, *b = (const sockaddr_in *)ss;
        return memcmp(&a->sin_addr, &b->sin_addr, sizeof a->sin_addr) != 0;
    }
    if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
        const sockaddr_in6 *a = (const sockaddr_in6 *)ai->ai_addr, *b = (const sockaddr_in6 *)ss;
        return memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) != 0;
    }
    // Other families and short answers count as different, so they cannot confirm a name.
    return 1;
}
