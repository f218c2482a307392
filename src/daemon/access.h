// Host access control for daemon modules: matches the client's numeric
// address (IPv4 or IPv6) and host name against a module's hosts allow and
// hosts deny lists. Finding the client's address and name is left to the
// socket and client-name code.
#pragma once

// The host name of a client whose name was not looked up. Compared by
// identity: a forward lookup that proves a list entry replaces it.
extern const char undetermined_hostname[];

// Whether host-name list entries may be resolved to addresses; set from the
// module's forward lookup parameter by allow_access.
extern int allow_forward_dns;

// True when the client at `addr` (numeric text) named *host_ref may use
// module `module_id`.
bool allow_access(const char *addr, const char **host_ref, int module_id);

// True when an entry of `list` (separated by blanks, commas and tabs)
// matches the client.
bool access_match(const char *list, const char *addr, const char **host_ref);

// A wildcard host-name entry, or with forward lookups a name whose addresses
// include the client's.
bool match_hostname(const char **host_ref, const char *addr, const char *entry);

// An address entry: A, A/prefix-length or A/mask.
bool match_address(const char *addr, const char *entry);

// Sets the first `prefix_bits` bits of the `addrlen`-byte mask, clears the rest.
void make_mask(unsigned char *mask, int prefix_bits, int addrlen);

// True when `a` and `b` agree in every bit set in `mask`.
bool match_binary(const unsigned char *a, const unsigned char *b, const unsigned char *mask, int len);
