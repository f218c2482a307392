// Declarations of the daemon units this session code calls (configuration,
// access control, connection limit, sockets, client names, authentication)
// until their own headers are in the tree.
#pragma once

#include <sys/types.h>

// Configuration.
int lp_load(const char *pathname, int globals_only);
// A definition must repeat the parameter types given here exactly. C++ takes a different parameter
// list for a separate overload, so a mismatch still compiles and shows up only when a caller fails
// to link.
int load_config(int globals_only);
int set_dparams(int syntax_check_only);
int lp_number(const char *name);
int lp_num_modules();
const char *lp_bind_address();
const char *lp_motd_file();
const char *lp_pid_file();
int lp_tovel_port();
// From here to lp_timeout the getters take a module number; the getters above take no argument and
// so cannot depend on a module.
const char *lp_name(int module);
const char *lp_comment(int module);
const char *lp_path(int module);
const char *lp_charset(int module);
const char *lp_lock_file(int module);
const char *lp_log_format(int module);
const char *lp_uid(int module);
const char *lp_gid(int module);
const char *lp_filter(int module);
const char *lp_include_from(int module);
const char *lp_include(int module);
const char *lp_exclude_from(int module);
const char *lp_exclude(int module);
const char *lp_prexfer_exec(int module);
const char *lp_postxfer_exec(int module);
const char *lp_temp_dir(int module);
const char *lp_refuse_options(int module);
const char *lp_incoming_chmod(int module);
const char *lp_outgoing_chmod(int module);
int lp_list(int module);
int lp_reverse_lookup(int module);
int lp_use_chroot(int module);
int lp_max_connections(int module);
int lp_transfer_logging(int module);
int lp_munge_symlinks(int module);
int lp_numeric_ids(int module);
int lp_ignore_errors(int module);
int lp_fake_super(int module);
int lp_max_verbosity(int module);
int lp_timeout(int module);

// Access control and connection limit.
bool allow_access(const char *addr, const char **host_ref, int module);
bool claim_connection(const char *lock_file, int max_connections);

// Sockets and client names.
int open_socket_out_wrapped(char *host, int port, const char *bind_addr, int af_hint);
// This form takes a port number. The start_accept_loop in socket.cpp takes an array of listening
// sockets and a refuse callback instead; the two are separate overloads, and the arguments of the
// call decide which one is meant.
void start_accept_loop(int port, int (*handler)(int, int));
void set_socket_options(int fd, const char *options);
bool is_a_socket(int fd);
const char *client_addr(int fd);
const char *client_name(int fd);

// Authentication.
char *auth_server(int f_in, int f_out, int module, const char *host, const char *addr, const char *leader);
// There is no result to test here, unlike auth_server, which returns a pointer.
void auth_client(int fd, const char *user, const char *challenge);
