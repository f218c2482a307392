// Module settings the authentication and socket code reads. These are the
// configuration accessors; this header stands in for the configuration
// unit's own header until that unit is merged, and is then replaced by it.
#pragma once

// Global section only.
int lp_listen_backlog();
const char *lp_socket_options();

// Per module; string accessors never return null.
const char *lp_name(int module_id);
const char *lp_auth_users(int module_id);
const char *lp_secrets_file(int module_id);
int lp_strict_modes(int module_id);
