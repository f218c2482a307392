// The daemon's parameters: the table of every parameter with its scope, kind
// and default, the global and per-module values, loading the configuration
// file and the --dparam overrides, and one accessor per parameter. The file
// syntax itself is read by params.
#pragma once

// Resets the global values from the defaults, forgets all modules and parses
// `pathname`; with `globals_only` the parse stops at the first section
// header. Nonzero on success.
int lp_load(const char *pathname, int globals_only);
// Frees every string the last load made, so that what an accessor returned
// before is gone, and reads the defaults again. lp_load starts with it.
void lp_unload();
// Installs the daemon log file and syslog facility hooks of the messages.
void install_loadparm_hooks();

// The configuration file a daemon reads when --config names none; the build
// derives it from the install prefix.
#ifndef TOVEL_CONFIG_FILE
#define TOVEL_CONFIG_FILE "/usr/local/etc/toveld.conf"
#endif

// The file named by --config, or the default file.
const char *config_path();
// lp_load of config_path().
int load_config(int globals_only);

// Applies (or with `syntax_check_only` just checks the names of) the
// --dparam settings as if they stood in the global section. 0 when a check
// finds an unknown name.
int set_dparams(int syntax_check_only);

// The number of the module named exactly `name`, or -1.
int lp_number(const char *name);
int lp_num_modules();

// Expands "%VAR%" references from the environment ("%%" gives "%"). Returns
// `str` itself when it holds no "%", else a new string.
const char *expand_vars(const char *str);

// Global-only parameters.
const char *lp_bind_address();
int lp_listen_backlog();
// "max connections" in the global section: the number of connection
// processes the whole daemon runs at once, 0 for no limit. In a module
// section the same name sets that module's own limit.
int lp_daemon_max_connections();
const char *lp_motd_file();
const char *lp_pid_file();
int lp_tovel_port();
const char *lp_socket_options();

// Module parameters; a module number out of range (-1) reads the global
// level. String accessors never return null and expand variables; a string
// the module never set reads the current global-level value.
const char *lp_auth_users(int module_id);
const char *lp_charset(int module_id);
const char *lp_comment(int module_id);
const char *lp_dont_compress(int module_id);
const char *lp_exclude_from(int module_id);
const char *lp_exclude(int module_id);
const char *lp_filter(int module_id);
const char *lp_gid(int module_id);
const char *lp_hosts_allow(int module_id);
const char *lp_hosts_deny(int module_id);
const char *lp_include_from(int module_id);
const char *lp_include(int module_id);
const char *lp_incoming_chmod(int module_id);
const char *lp_lock_file(int module_id);
const char *lp_log_file(int module_id);
const char *lp_log_format(int module_id);
const char *lp_name(int module_id);
const char *lp_outgoing_chmod(int module_id);
const char *lp_path(int module_id);
const char *lp_postxfer_exec(int module_id);
const char *lp_prexfer_exec(int module_id);
const char *lp_refuse_options(int module_id);
const char *lp_secrets_file(int module_id);
const char *lp_temp_dir(int module_id);
const char *lp_uid(int module_id);

// Booleans read 1 or 0; munge symlinks and numeric ids read -1 while unset.
int lp_fake_super(int module_id);
int lp_forward_lookup(int module_id);
int lp_ignore_errors(int module_id);
int lp_ignore_nonreadable(int module_id);
int lp_list(int module_id);
int lp_munge_symlinks(int module_id);
int lp_numeric_ids(int module_id);
int lp_read_only(int module_id);
int lp_reverse_lookup(int module_id);
int lp_strict_modes(int module_id);
int lp_transfer_logging(int module_id);
int lp_use_chroot(int module_id);
int lp_write_only(int module_id);

int lp_max_connections(int module_id);
int lp_max_verbosity(int module_id);
int lp_syslog_facility(int module_id);
int lp_timeout(int module_id);
