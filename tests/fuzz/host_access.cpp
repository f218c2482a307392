// A module's hosts allow or deny list against a client: the list, a null
// byte, the client's numeric address, a null byte, its host name. Names are
// never looked up, so that nothing depends on the resolver.
#include "fuzz/fuzz.h"

#include <string>

#include "daemon/access.h"

int fuzz_host_access(const uint8_t *data, size_t size)
{
    std::string parts[3];
    size_t part = 0;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0 && part < 2)
            part++;
        else if (data[i] != 0)
            parts[part] += (char)data[i];
    }
    allow_forward_dns = 0;
    const char *host = parts[2].c_str();
    access_match(parts[0].c_str(), parts[1].c_str(), &host);
    const char *undetermined = undetermined_hostname;
    access_match(parts[0].c_str(), parts[1].c_str(), &undetermined);
    return 0;
}
