// Challenge-response authentication of daemon users: the challenge, the
// response digest, the server's check against its secrets file and the
// client's answer with a password from a file, the environment or the
// terminal. Knows nothing of the rest of the daemon handshake.
//
// Secrets are never logged or echoed, and every buffer that held one is
// wiped before it is released.
#pragma once

#include <cstddef>
#include <string_view>

// Base64 text of a 16-byte digest without padding.
constexpr int CHALLENGE_LEN = 22;
// Longest response line the server accepts, terminator included.
constexpr int AUTH_LINE_LEN = 5120;

// Characters base64_encode writes for `len` bytes, terminator excluded.
size_t base64_len(size_t len, int pad);
// Standard Base64, six bits per character, most significant first; "="
// padding only with `pad`. `out` needs base64_len(len, pad) + 1 bytes.
void base64_encode(const char *buf, int len, char *out, int pad);

// A fresh challenge (CHALLENGE_LEN characters and a terminator) mixing the
// client address, the time, the process id and bytes from the system's
// random source.
void gen_challenge(const char *addr, char *challenge);
// The Base64 response digest of `in` and `challenge` (CHALLENGE_LEN + 1
// bytes of output). The digest follows the protocol version in force.
void generate_hash(const char *in, const char *challenge, char *out);

// Null when `pass` is the right response for `user` (or `group`, which may
// be null) under the module's secrets file, else the reason.
const char *check_secret(int module, const char *user, const char *group, const char *challenge,
                         const char *pass);
// check_secret over the text of a secrets file.
const char *check_secret_text(std::string_view secrets, const char *user, const char *group,
                              const char *challenge, const char *pass);
// The client's response line "USER DIGEST" split in place at its first
// blank; false when it has none.
bool split_auth_response(char *line, char **pass);
// What an "auth users" entry grants after its colon.
enum auth_rights { RIGHTS_DEFAULT, RIGHTS_RO, RIGHTS_RW, RIGHTS_DENY };
// True when an entry of the module's "auth users" list `users` matches
// `user` (the first one decides), with the rights it grants in *rights.
bool match_auth_user(const char *users, const char *user, auth_rights *rights);
// Runs the server's side of the exchange. Returns the authenticated user (a
// new string), a new empty string when the module needs no authentication,
// or null on failure (logged to the daemon log only). Applies the matched
// entry's rights to read_only.
char *auth_server(int f_in, int f_out, int module, const char *host, const char *addr, const char *leader);
// Sends the client's response line for `challenge` as `user`.
void auth_client(int f_out, const char *user, const char *challenge);
// The password from the password file `filename` ("-" is standard input) as
// a new string; null when no file was named. Problems end the run with
// RERR_SYNTAX.
char *getpassf(const char *filename);
