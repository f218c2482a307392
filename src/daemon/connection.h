// The per-module connection limit, counted in record locks on a shared lock
// file so that separate connection processes need no shared memory.
#pragma once

// Takes one of the first `max_connections` 4-byte slots of `lock_file` for
// the rest of this process's life (0 means no limit). False when the file
// cannot be opened (errno set) or every slot is held (errno 0).
bool claim_connection(const char *lock_file, int max_connections);
