// Stand-ins for the daemon units the session code calls, until those units
// are in the tree: each ends the run with a clear "not available" error.
#include "daemon/session_pending.h"

#include "log/log.h"
#include "process/cleanup.h"

// Gives a group of configuration, access, socket and authentication functions a body that ends the
// run. STAND_IN turns a return type, a name and a parameter list into a definition that does
// nothing but pass its own name to not_available. That function prints the name as an error and
// leaves through exit_cleanup, so a caller gets no value back and its arguments are not looked at.
[[noreturn]] static void not_available(const char *name)
{
    rprintf(OUT_ERROR, "tovel: %s is not available in this build yet\n", name);
    exit_cleanup(RERR_UNSUPPORTED);
}

// #name turns the function name into the text of the message. The body needs no return statement,
// even for int and pointer results, because not_available is [[noreturn]]. A parameter type may
// hold commas inside parentheses, as int (*)(int, int) does, since __VA_ARGS__ passes the
// remaining arguments on unchanged.
#define STAND_IN(ret, name, ...) \
    ret name(__VA_ARGS__) { not_available(#name); }

STAND_IN(int, lp_load, const char *, int)
STAND_IN(int, load_config, int)
STAND_IN(int, set_dparams, int)
STAND_IN(int, lp_number, const char *)
STAND_IN(int, lp_num_modules)
STAND_IN(const char *, lp_bind_address)
STAND_IN(const char *, lp_motd_file)
STAND_IN(int, lp_tovel_port)
STAND_IN(const char *, lp_name, int)
STAND_IN(const char *, lp_comment, int)
STAND_IN(const char *, lp_path, int)
STAND_IN(const char *, lp_charset, int)
STAND_IN(const char *, lp_lock_file, int)
STAND_IN(const char *, lp_log_format, int)
STAND_IN(const char *, lp_uid, int)
STAND_IN(const char *, lp_gid, int)
STAND_IN(const char *, lp_filter, int)
STAND_IN(const char *, lp_include_from, int)
STAND_IN(const char *, lp_include, int)
STAND_IN(const char *, lp_exclude_from, int)
STAND_IN(const char *, lp_exclude, int)
STAND_IN(const char *, lp_prexfer_exec, int)
STAND_IN(const char *, lp_postxfer_exec, int)
STAND_IN(const char *, lp_temp_dir, int)
STAND_IN(const char *, lp_refuse_options, int)
STAND_IN(const char *, lp_incoming_chmod, int)
STAND_IN(const char *, lp_outgoing_chmod, int)
STAND_IN(int, lp_list, int)
STAND_IN(int, lp_reverse_lookup, int)
STAND_IN(int, lp_use_chroot, int)
STAND_IN(int, lp_max_connections, int)
STAND_IN(int, lp_transfer_logging, int)
STAND_IN(int, lp_munge_symlinks, int)
STAND_IN(int, lp_numeric_ids, int)
STAND_IN(int, lp_ignore_errors, int)
STAND_IN(int, lp_fake_super, int)
STAND_IN(int, lp_max_verbosity, int)
STAND_IN(int, lp_timeout, int)
STAND_IN(bool, allow_access, const char *, const char **, int)
STAND_IN(bool, claim_connection, const char *, int)
STAND_IN(int, open_socket_out_wrapped, char *, int, const char *, int)
STAND_IN(void, start_accept_loop, int, int (*)(int, int))
STAND_IN(void, set_socket_options, int, const char *)
STAND_IN(bool, is_a_socket, int)
STAND_IN(const char *, client_addr, int)
STAND_IN(const char *, client_name, int)
STAND_IN(char *, auth_server, int, int, int, const char *, const char *, const char *)
STAND_IN(void, auth_client, int, const char *, const char *)
