// The numeric address and the verified host name of the daemon's client,
// found once per process. A daemon spoken to over a remote shell takes the
// address from the environment the remote shell sets.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

// Text for a name that could not be found or confirmed.
constexpr const char *UNKNOWN_HOST = "UNKNOWN";

// The client's numeric address; the same text on every call.
const char *client_addr(int fd);
// The client's host name when its reverse lookup is confirmed by a forward
// lookup, else UNKNOWN_HOST; the same text on every call.
const char *client_name(int fd);

// Reverse lookup of `ss` into `name_buf`; 0 on success.
int lookup_name(int fd, const sockaddr_storage *ss, socklen_t ss_len, char *name_buf, size_t name_buf_size,
                char *port_buf, size_t port_buf_size);
// Keeps `name_buf` only when one of the name's addresses is `ss`; 0 then,
// else the buffer holds UNKNOWN_HOST and the result is -1.
int check_name(int fd, const sockaddr_storage *ss, char *name_buf, size_t name_buf_size);
// 0 when the resolver's answer `ai` is the address `ss`.
int compare_addrinfo_sockaddr(const addrinfo *ai, const sockaddr_storage *ss);
