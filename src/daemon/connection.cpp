// The connection limit. Slot i of the lock file is bytes 4i to 4i+3; a
// connection holds an exclusive record lock on one slot through a descriptor
// that stays open until its process exits, when the system drops the lock.
#include "daemon/connection.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include "util/syscall.h"

constexpr int SLOT_SIZE = 4;

bool claim_connection(const char *lock_file, int max_connections)
{
    if (max_connections == 0)
        return true;

    int fd = open(lock_file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;

    // Slots past the largest lockable offset are never tried.
    for (int slot = 0; slot < max_connections && slot <= (INT_MAX - SLOT_SIZE) / SLOT_SIZE; slot++) {
        if (lock_range(fd, slot * SLOT_SIZE, SLOT_SIZE))
            return true; // the descriptor is kept, and with it the lock
    }
    close(fd);
    errno = 0;
    return false;
}
