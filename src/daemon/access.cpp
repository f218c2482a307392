// Host access control for daemon modules. List entries are wildcard host
// names, numeric IPv4 or IPv6 addresses, or addresses with a prefix length
// or mask; problems with an entry are logged and that entry does not match.
#include "daemon/access.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

#include "daemon/loadparm.h"
#include "daemon/socket.h"
#include "lib/wildmatch.h"
#include "log/log.h"

// Decides whether a client may use a daemon module. allow_access fetches the module's two lists
// and hands them to access_match, which tries entries in turn, first as a host name and then as an
// address. Address texts become net_addr records, so they are compared as bytes under a mask and
// not as text. allow_access sets allow_forward_dns before any matching because match_hostname
// reads it, and a successful forward lookup may replace the caller's host name.
const char undetermined_hostname[] = "UNDETERMINED";
int allow_forward_dns;

namespace {

// A numeric address in network byte order; IPv4-mapped IPv6 addresses are
// stored as IPv4 so that either spelling of a client matches IPv4 entries.
struct net_addr {
    int family; // AF_INET or AF_INET6
    int len;    // 4 or 16
    unsigned char bytes[16];
};

void from_sockaddr(const struct sockaddr *sa, net_addr *a)
{
    if (sa->sa_family == AF_INET) {
        a->family = AF_INET;
        a->len = 4;
        memcpy(a->bytes, &((const struct sockaddr_in *)sa)->sin_addr, 4);
        return;
    }
    const struct in6_addr *in6 = &((const struct sockaddr_in6 *)sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(in6)) {
        a->family = AF_INET;
        a->len = 4;
        memcpy(a->bytes, in6->s6_addr + 12, 4);
        return;
    }
    a->family = AF_INET6;
    a->len = 16;
    memcpy(a->bytes, in6->s6_addr, 16);
}

// Converts numeric text without any name lookup; 0 or the resolver's error
// code. A family other than IPv4 and IPv6 is logged and refused.
int parse_numeric(const char *text, net_addr *a)
{
    addrinfo_holder res;
    int err = resolve_addr(text, nullptr, AF_UNSPEC, SOCK_STREAM, AI_NUMERICHOST, &res);
    if (err)
        return err;
    int family = res.list->ai_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) {
        rprintf(OUT_LOG_ONLY, "unknown family %u\n", (unsigned)family);
        return EAI_FAMILY;
    }
    from_sockaddr(res.list->ai_addr, a);
    return 0;
}

// A mask written out as an address of the entry's family.
bool parse_mask_address(const char *text, int family, unsigned char *mask)
{
    // A bare number such as 24 has no dot or colon and gives false, which sends match_address on
    // to read it as a prefix length.
    if (family == AF_INET)
        return strchr(text, '.') && inet_pton(AF_INET, text, mask) == 1;
    return strchr(text, ':') && inet_pton(AF_INET6, text, mask) == 1;
}

bool only_digits_and_dots(const char *s)
{
    return strspn(s, "0123456789.") == strlen(s);
}

// Resolves `entry` as a host name and reports whether one of its addresses
// is the client's.
bool forward_match(const char *entry, const char *addr)
{
    // The client's text is parsed first, so one that is not numeric costs no name lookup.
    net_addr client;
    if (parse_numeric(addr, &client) != 0)
        return false;
    addrinfo_holder res;
    if (resolve_addr(entry, nullptr, AF_UNSPEC, SOCK_STREAM, 0, &res) != 0)
        return false;
    bool found = false;
    for (const addrinfo *ai = res.list; ai && !found; ai = ai->ai_next) {
        if (ai->ai_addr->sa_family != AF_INET && ai->ai_addr->sa_family != AF_INET6)
            continue;
        net_addr a;
        from_sockaddr(ai->ai_addr, &a);
        found = a.family == client.family && memcmp(a.bytes, client.bytes, a.len) == 0;
    }
    return found;
}

} // namespace

void make_mask(unsigned char *mask, int prefix_bits, int addrlen)
{
    for (int i = 0; i < addrlen; i++) {
        // A prefix of 20 over four bytes makes `bits` 20, 12, 4 and -4 in turn, which gives FF FF
        // F0 00.
        int bits = prefix_bits - 8 * i;
        if (bits >= 8)
            mask[i] = 0xFF;
        else if (bits <= 0)
            mask[i] = 0;
        else
            mask[i] = (unsigned char)(0xFF << (8 - bits));
    }
}

bool match_binary(const unsigned char *a, const unsigned char *b, const unsigned char *mask, int len)
{
    for (int i = 0; i < len; i++) {
        // XOR leaves the bits that differ and the mask drops those outside the prefix, so an
        // all-zero mask matches whatever the address.
        if ((a[i] ^ b[i]) & mask[i])
            return false;
    }
    return true;
}

bool match_hostname(const char **host_ref, const char *addr, const char *entry)
{
    const char *host = *host_ref;
    if (!host || !*host)
        return false;
    if (iwildmatch(entry, host))
        return true;

    // Only a plain name is worth a lookup; addresses, masks and wildcard patterns stop here.
    if (!allow_forward_dns || only_digits_and_dots(entry) || strpbrk(entry, ":/*?["))
        return false;
    if (!forward_match(entry, addr))
        return false;
    // `entry` belongs to a string that access_match destroys after each round, so the proven name
    // is copied to outlive it. If the copy fails, the match still counts and the placeholder
    // stays.
    if (host == undetermined_hostname) {
        if (char *copy = strdup(entry))
            *host_ref = copy;
    }
    return true;
}

bool match_address(const char *addr, const char *entry)
{
    if (!addr || !*addr)
        return false;

    std::string ip(entry);
    const char *mask_text = nullptr;
    size_t slash = ip.find('/');
    if (slash != std::string::npos) {
        mask_text = entry + slash + 1;
        ip.resize(slash);
    }
    // Host-name entries arrive here too once match_hostname has turned them down, and are passed
    // over without a log line.
    if (!only_digits_and_dots(ip.c_str()) && !strchr(ip.c_str(), ':'))
        return false;

    net_addr client, want;
    if (parse_numeric(addr, &client) != 0)
        return false;
    if (int err = parse_numeric(ip.c_str(), &want)) {
        // parse_numeric has already logged an EAI_FAMILY refusal.
        if (err != EAI_FAMILY)
            rprintf(OUT_LOG_ONLY, "error matching address %s: %s\n", ip.c_str(), gai_strerror(err));
        return false;
    }
    // From here on both addresses have the same length, so a single mask fits both.
    if (client.family != want.family)
        return false;

    unsigned char mask[16];
    int bits = want.len * 8;
    if (!mask_text)
        make_mask(mask, bits, want.len);
    else if (!parse_mask_address(mask_text, want.family, mask)) {
        char *end;
        long n = strtol(mask_text, &end, 10);
        // strtol alone would take a sign, leading blanks, trailing text or nothing at all; "/+8",
        // "/8x" and "/" are all refused, as is /33 for IPv4.
        if (!*mask_text || *end || !isdigit((unsigned char)*mask_text) || n < 0 || n > bits) {
            rprintf(OUT_LOG_ONLY, "malformed mask in %s\n", entry);
            return false;
        }
        make_mask(mask, (int)n, want.len);
    }
    return match_binary(client.bytes, want.bytes, mask, want.len);
}

bool access_match(const char *list, const char *addr, const char **host_ref)
{
    std::string copy(list);
    for (char &c : copy)
        c = (char)tolower((unsigned char)c);

    const char *sep = " ,\t";
    size_t pos = copy.find_first_not_of(sep);
    while (pos != std::string::npos) {
        size_t end = copy.find_first_of(sep, pos);
        std::string entry = copy.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (match_hostname(host_ref, addr, entry.c_str()) || match_address(addr, entry.c_str()))
            return true;
        // Skipping a whole run of separators keeps "a, b" from producing an empty entry between
        // the comma and the blank.
        pos = end == std::string::npos ? end : copy.find_first_not_of(sep, end);
    }
    return false;
}

bool allow_access(const char *addr, const char **host_ref, int module_id)
{
    const char *allow = lp_hosts_allow(module_id);
    const char *deny = lp_hosts_deny(module_id);
    if (!*allow)
        allow = nullptr;
    if (!*deny)
        deny = nullptr;
    allow_forward_dns = lp_forward_lookup(module_id);

    // The allow list goes first, so a client on both lists gets in. With only an allow list, a
    // client not on it is refused; with both, a client on neither is admitted.
    if (allow) {
        if (access_match(allow, addr, host_ref))
            return true;
        if (!deny)
            return false;
    }
    if (deny && access_match(deny, addr, host_ref))
        return false;
    return true;
}
