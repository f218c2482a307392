// The client's answer to the daemon's challenge, checked as the daemon
// checks it: the input is the module's "auth users" list, a NUL, the text
// of its secrets file, a NUL, then the stream the answer line is read from.
// The challenge is fixed.
#include "fuzz/fuzz.h"

#include <cstring>
#include <string_view>

#include "base/settings.h"
#include "daemon/authenticate.h"
#include "io/io.h"

namespace {

// The text up to the next NUL (or the end), taken from the front of *in.
std::string_view take_part(std::string_view *in)
{
    size_t at = in->find('\0');
    std::string_view part = in->substr(0, at);
    in->remove_prefix(at == std::string_view::npos ? in->size() : at + 1);
    return part;
}

} // namespace

int fuzz_auth_response(const uint8_t *data, size_t size)
{
    session = session_state{};
    session.protocol_version = 31;
    std::string_view in((const char *)data, size);
    std::string_view users = take_part(&in);
    std::string_view secrets = take_part(&in);
    char users_z[AUTH_LINE_LEN];
    if (users.size() >= sizeof users_z)
        return 0;
    memcpy(users_z, users.data(), users.size());
    users_z[users.size()] = '\0';

    char line[AUTH_LINE_LEN];
    char *pass;
    if (!read_line_old_bytes(&in, line, sizeof line, 0) || !split_auth_response(line, &pass))
        return 0;
    auth_rights rights = RIGHTS_DEFAULT;
    if (!match_auth_user(users_z, line, &rights) || rights == RIGHTS_DENY)
        return 0;
    static const char challenge[CHALLENGE_LEN + 1] = "AAAAAAAAAAAAAAAAAAAAAA";
    check_secret_text(secrets, line, nullptr, challenge, pass);
    return 0;
}
