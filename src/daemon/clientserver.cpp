// Daemon sessions. The server half: the listening daemon, the per-connection
// handshake (greeting, module list, module request) and the set-up of one
// module session. The client half: the same handshake seen from the client,
// over TCP or over a remote shell. Every line of the handshake is read byte
// by byte and checked before use; refusals answer with one "@ERROR" line.
#include "daemon/clientserver.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "base/exit.h"
#include "base/iconv.h"
#include "base/role.h"
#include "daemon/access.h"
#include "daemon/authenticate.h"
#include "daemon/clientname.h"
#include "daemon/connection.h"
#include "daemon/loadparm.h"
#include "daemon/socket.h"
#include "delta/token.h"
#include "filter/exclude.h"
#include "flist/uidlist.h"
#include "generator/chmod.h"
#include "io/compat.h"
#include "io/io.h"
#include "log/log.h"
#include "log/logfmt.h"
#include "options/options.h"
#include "process/main.h"
#include "util/util.h"

int rl_nulls;
char *auth_user;
char *full_module_path;
gid_t gid_list[MAX_GID_LIST];
int gid_count;

static const char VERSION_TEXT[] = "3.1.0";
static const char GREETING[] = "@TOVELD: ";
static const char AUTH_LEADER[] = "@TOVELD: AUTHREQD ";
static const char MUNGE_DIR[] = "/toveld-munged";
constexpr int DEFAULT_PORT = 873;
constexpr int SUBPROTOCOL_VERSION = 0;
constexpr size_t MAX_TMPDIR_LEN = 1013;
constexpr int MAX_DAEMON_ARGS = 1000;
constexpr long GREETING_NUM_MAX = 9999;
constexpr int HANDSHAKE_TIMEOUT = 60;   // seconds of silence, when no timeout is set
constexpr int AUTH_FAILURE_DELAY = 1000; // milliseconds before a failed login is answered

/* ---- small helpers ---- */

void set_env_str(const char *var, const char *str)
{
    if (setenv(var, str, 1) < 0)
        out_of_memory("set_env_str");
}

void set_env_num(const char *var, long num)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", num);
    set_env_str(var, buf);
}

int path_failure(int f_out, const char *dir, bool was_chdir)
{
    if (was_chdir)
        rsyserr(OUT_LOG_ONLY, errno, "chdir %s failed\n", dir);
    else
        rprintf(OUT_LOG_ONLY, "normalize_path(%s) failed\n", dir);
    io_printf(f_out, "@ERROR: chdir failed\n");
    return -1;
}

int add_a_group(int f_out, const char *gname)
{
    gid_t gid;
    if (!group_to_gid(gname, &gid, true)) {
        rprintf(OUT_LOG_ONLY, "Invalid gid %s\n", gname);
        io_printf(f_out, "@ERROR: invalid gid %s\n", gname);
        return -1;
    }
    if (gid_count == MAX_GID_LIST) {
        rprintf(OUT_LOG_ONLY, "Too many groups specified via gid parameter.\n");
        io_printf(f_out, "@ERROR: too many groups\n");
        return -1;
    }
    gid_list[gid_count++] = gid;
    return 0;
}

// The group of a super-user's session whose module names none: "nobody",
// or "nogroup" on systems that give the unprivileged group that name.
static const char *default_group()
{
    if (getgrnam("nobody") || !getgrnam("nogroup"))
        return "nobody";
    return "nogroup";
}

struct passwd *want_all_groups(int f_out, uid_t uid)
{
    errno = 0;
    struct passwd *pw = getpwuid(uid);
    if (!pw) {
        rsyserr(OUT_LOG_ONLY, errno, "getpwuid failed");
        io_printf(f_out, "@ERROR: getpwuid failed\n");
        return nullptr;
    }
    // The primary group leads; the supplementary ones come from the group
    // database when the identity is switched.
    gid_list[0] = pw->pw_gid;
    gid_count = 1;
    return pw;
}

int read_arg_from_pipe(int fd, char *buf, int limit)
{
    int len = 0;
    for (;;) {
        char ch;
        ssize_t got = read(fd, &ch, 1);
        if (got != 1) {
            if (got < 0 && errno == EINTR)
                continue;
            return -1;
        }
        if (ch == '\0')
            break;
        if (len < limit - 1)
            buf[len++] = ch;
    }
    buf[len] = '\0';
    return len;
}

static void write_pipe_arg(int fd, const char *arg)
{
    // A runner that has gone away is found out by the wait that follows.
    size_t len = strlen(arg) + 1;
    while (len) {
        ssize_t n = write(fd, arg, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        arg += n;
        len -= (size_t)n;
    }
}

char *finish_pre_exec(pid_t pid, int write_fd, int read_fd, const char *request, char **early_argv,
                      char **argv)
{
    write_pipe_arg(write_fd, request ? request : "(NONE)");
    if (early_argv) {
        for (char **a = early_argv; *a; a++)
            write_pipe_arg(write_fd, *a);
        if (*argv)
            argv++; // the second list's program name
    }
    for (char **a = argv; *a; a++)
        write_pipe_arg(write_fd, *a);
    write_pipe_arg(write_fd, "");
    close(write_fd);

    char out[BIGPATHBUF_LEN];
    size_t len = 0;
    while (len < sizeof out - 1) {
        ssize_t n = read(read_fd, out + len, sizeof out - 1 - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += (size_t)n;
    }
    if (len >= 2 && out[len - 2] == '\r' && out[len - 1] == '\n') {
        out[len - 2] = '\n';
        len--;
    }
    out[len] = '\0';
    close(read_fd);

    int status = -1;
    pid_t got = wait_process(pid, &status, 0);
    int wait_errno = errno;
    if (got >= 0 && status == 0)
        return nullptr;

    char *msg;
    if (asprintf(&msg, "pre-xfer exec returned failure (%d)%s%s%s\n%s", status, got < 0 ? ": " : "",
                 got < 0 ? strerror(wait_errno) : "", len ? ":" : "", out)
        < 0)
        return (char *)"out_of_memory in finish_pre_exec\n";
    return msg;
}

/* ---- the greeting, both sides ---- */

// One decimal number of a greeting at the front of `p`: blanks, an optional
// sign, then digits. It is held within 0..GREETING_NUM_MAX so that a peer's
// digits cannot overflow; a version out of range is refused later by the
// protocol set-up. False when no digit follows.
static bool greeting_number(std::string_view *p, int *num)
{
    std::string_view s = *p;
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        i++;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    const size_t digits = i;
    long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++)
        v = std::min(v * 10 + (s[i] - '0'), GREETING_NUM_MAX);
    if (i == digits)
        return false;
    *num = negative ? 0 : (int)v;
    p->remove_prefix(i);
    return true;
}

int parse_daemon_greeting(std::string_view line, int our_protocol, daemon_greeting *g)
{
    const std::string_view lead(GREETING, sizeof GREETING - 2); // the text up to the colon
    if (line.substr(0, lead.size()) != lead)
        return GREETING_NONE;
    line.remove_prefix(lead.size());
    if (!greeting_number(&line, &g->remote_protocol))
        return GREETING_NONE;
    g->remote_sub = -1;
    if (!line.empty() && line[0] == '.') {
        line.remove_prefix(1);
        if (!greeting_number(&line, &g->remote_sub))
            g->remote_sub = -1;
    }
    if (g->remote_sub < 0) {
        // Protocol 30 without a sub-protocol is a beta this program cannot speak.
        if (g->remote_protocol == 30)
            return GREETING_OLD_BETA;
        g->remote_sub = 0;
    }
    // A peer's non-zero sub-protocol is a pre-release of its version: speak
    // the one before it.
    g->protocol = our_protocol;
    if (g->remote_protocol < our_protocol)
        g->protocol = g->remote_protocol - (g->remote_sub ? 1 : 0);
    else if (g->remote_protocol == our_protocol && g->remote_sub)
        g->protocol--;
    return GREETING_OK;
}

int exchange_protocols(int f_in, int f_out, char *buf, size_t bufsiz, int am_client)
{
    io_printf(f_out, "%s%d.%d\n", GREETING, session.protocol_version, SUBPROTOCOL_VERSION);

    if (!am_client) {
        const char *motd = lp_motd_file();
        if (*motd) {
            FILE *f = fopen(motd, "r");
            if (f) {
                size_t n;
                while ((n = fread(buf, 1, bufsiz - 1, f)) > 0)
                    write_buf(f_out, buf, n);
                fclose(f);
            }
            write_sbuf(f_out, "\n");
        }
    }

    if (!read_line_old(f_in, buf, bufsiz, 0)) {
        if (am_client)
            rprintf(OUT_ERROR, "tovel: did not see server greeting\n");
        return -1;
    }

    daemon_greeting g;
    int verdict = parse_daemon_greeting(buf, session.protocol_version, &g);
    if (verdict == GREETING_NONE) {
        if (am_client)
            rprintf(OUT_ERROR, "tovel: server sent \"%s\" rather than greeting\n", buf);
        else
            io_printf(f_out, "@ERROR: protocol startup error\n");
        return -1;
    }
    session.remote_protocol = g.remote_protocol;
    if (verdict == GREETING_OLD_BETA) {
        if (am_client)
            rprintf(OUT_ERROR, "tovel: server is speaking an incompatible beta of protocol 30\n");
        else
            io_printf(f_out, "@ERROR: your client is speaking an incompatible beta of protocol 30\n");
        return -1;
    }
    session.protocol_version = g.protocol;
    if (session.protocol_version >= 30)
        rl_nulls = 1;
    return 0;
}

/* ---- the listening daemon ---- */

void send_listing(int fd)
{
    int n = lp_num_modules();
    for (int i = 0; i < n; i++) {
        if (lp_list(i))
            io_printf(fd, "%-15s\t%s\n", lp_name(i), lp_comment(i));
    }
    if (session.protocol_version >= 25)
        io_printf(fd, "@TOVELD: EXIT\n");
}

// True when `path` holds the pid of a process that no longer runs, as a
// daemon that was killed leaves it behind.
static bool pid_file_is_stale(const char *path)
{
    char buf[32];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    char *end;
    errno = 0;
    long pid = strtol(buf, &end, 10);
    if (errno || end == buf || pid <= 0 || pid > INT_MAX || (*end && *end != '\n'))
        return false;
    return kill((pid_t)pid, 0) < 0 && errno == ESRCH;
}

void create_pid_file()
{
    const char *pid_file = lp_pid_file();
    if (!*pid_file)
        return;

    pid_t pid = getpid();
    cleanup_set_pid(pid);
    // Readable by all, writable by the daemon's user only: whoever can write
    // the file decides which process an administrator's kill reaches.
    int fd = open(pid_file, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST && pid_file_is_stale(pid_file)) {
        rprintf(OUT_LOG_ONLY, "removing stale pid file %s\n", pid_file);
        if (unlink(pid_file) == 0 || errno == ENOENT)
            fd = open(pid_file, O_WRONLY | O_CREAT | O_EXCL, 0644);
    }
    bool ok = fd >= 0;
    if (ok) {
        char buf[32];
        int len = snprintf(buf, sizeof buf, "%d\n", (int)pid);
        ok = write(fd, buf, (size_t)len) == len;
        int save_errno = errno;
        if (close(fd) < 0 && ok)
            ok = false;
        else
            errno = save_errno;
    }
    if (!ok) {
        int save_errno = errno;
        cleanup_set_pid(0);
        if (!daemon_start_to_stderr)
            fprintf(stderr, "failed to create pid file %s: %s\n", pid_file, strerror(save_errno));
        rsyserr(OUT_LOG_ONLY, save_errno, "failed to create pid file %s", pid_file);
        exit_cleanup(RERR_FILEIO);
    }
}

void become_daemon()
{
    // The parent leaves only once the child has its pid file, so that a
    // start failing there is not reported as a success: the child's exit
    // closes the pipe without a byte, and its code becomes the parent's.
    int ready[2];
    if (pipe(ready) < 0) {
        fprintf(stderr, "failed to create a pipe: %s\n", strerror(errno));
        exit_cleanup(RERR_FILEIO);
    }
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "failed to fork: %s\n", strerror(errno));
        exit_cleanup(RERR_FILEIO);
    }
    if (pid) {
        close(ready[1]);
        char byte;
        ssize_t n;
        do
            n = read(ready[0], &byte, 1);
        while (n < 0 && errno == EINTR);
        if (n == 1)
            _exit(0);
        int status;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status))
            _exit(WEXITSTATUS(status));
        _exit(RERR_FILEIO);
    }

    close(ready[0]);
    create_pid_file();
    setsid();
    for (int fd = 0; fd <= 2; fd++) {
        int nfd = open("/dev/null", O_RDWR);
        if (nfd >= 0 && nfd != fd) {
            dup2(nfd, fd);
            close(nfd);
        }
    }
    if (write(ready[1], "", 1) != 1)
        exit_cleanup(RERR_FILEIO);
    close(ready[1]);
}

// The answer to a connection that the daemon-wide limit turns away, sent by
// the listening process: the greeting, so that the client reads what
// follows, then the same refusal as a module's limit.
static void refuse_connection(int fd, int limit)
{
    char buf[160];
    int len = snprintf(buf, sizeof buf, "%s%d.%d\n@ERROR: max connections (%d) reached -- try again later\n",
                       GREETING, session.protocol_version, SUBPROTOCOL_VERSION, limit);
    if (len > 0 && (size_t)len < sizeof buf)
        (void)!send(fd, buf, (size_t)len, MSG_DONTWAIT | MSG_NOSIGNAL);
    rprintf(OUT_LOG_ONLY, "max connections (%d) reached\n", limit);
}

int daemon_main()
{
    if (is_a_socket(STDIN_FILENO)) {
        // Started for one connection by a super-server.
        for (int fd = 1; fd <= 2; fd++) {
            close(fd);
            if (open("/dev/null", O_RDWR) < 0)
                exit_cleanup(RERR_FILEIO);
        }
        exit_cleanup(start_daemon(STDIN_FILENO, STDIN_FILENO) < 0 ? 255 : 0);
    }

    // Until the daemon serves, whatever stops it is also shown on stderr.
    daemon_start_to_stderr = 1;
    if (!load_config(1)) {
        rprintf(OUT_ERROR, "Failed to parse config file: %s\n", config_path());
        exit_cleanup(RERR_SYNTAX);
    }
    set_dparams(0);

    int port = opts.tovel_port ? opts.tovel_port : lp_tovel_port();
    if (!port)
        port = DEFAULT_PORT;
    if (!opts.bind_address && *lp_bind_address())
        opts.bind_address = my_strdup(lp_bind_address(), "daemon_main");
    // Each connection reloads the file, which frees this load's strings:
    // the log file kept for the daemon is a copy.
    static std::string daemon_log_file;
    if (!opts.logfile_name) {
        daemon_log_file = lp_log_file(-1);
        opts.logfile_name = daemon_log_file.data();
    }

    log_init(0);
    // Bound before detaching, so that a port in use fails the start itself.
    int *listeners = open_listeners(port);
    if (opts.no_detach)
        create_pid_file();
    else
        become_daemon();
    daemon_start_to_stderr = 0;

    if (geteuid() == 0 && strcmp(default_group(), "nogroup") == 0)
        rprintf(OUT_LOG_ONLY, "no group \"nobody\": using \"nogroup\" for modules without a gid setting\n");
    rprintf(OUT_LOG_ONLY, "toveld version %s starting, listening on port %d\n", VERSION_TEXT, port);

    start_accept_loop(listeners, start_daemon, refuse_connection);
}

/* ---- one connection ---- */

// Each read of the handshake gives up after the module's timeout (the
// global one before a module is chosen), else after a minute of silence, so
// that an idle client cannot hold a connection process.
static void bound_handshake_reads(int module)
{
    int secs = lp_timeout(module);
    set_raw_read_timeout(secs > 0 ? secs : HANDSHAKE_TIMEOUT);
}

int module_request_kind(std::string_view line)
{
    if (line.empty() || line == "#list")
        return MODULE_REQ_LIST;
    return line[0] == '#' ? MODULE_REQ_COMMAND : MODULE_REQ_MODULE;
}

int start_daemon(int f_in, int f_out)
{
    char line[MODULE_LINE_LEN];

    io_set_sock_fds(f_in, f_out);
    if (!load_config(0))
        exit_cleanup(RERR_SYNTAX);

    const char *addr = client_addr(f_in);
    const char *host = lp_reverse_lookup(-1) ? client_name(f_in) : undetermined_hostname;
    rprintf(OUT_LOG_ONLY, "connect from %s (%s)\n", host, addr);

    if (!session.am_server) {
        set_socket_options(f_in, "SO_KEEPALIVE");
        set_nonblocking(f_in);
    }
    bound_handshake_reads(-1);

    if (exchange_protocols(f_in, f_out, line, sizeof line, 0) < 0)
        return -1;

    if (!read_line_old(f_in, line, sizeof line, 0))
        return -1;

    const int kind = module_request_kind(line);
    if (kind == MODULE_REQ_LIST) {
        rprintf(OUT_LOG_ONLY, "module-list request from %s (%s)\n", host, addr);
        send_listing(f_out);
        return -1;
    }
    if (kind == MODULE_REQ_COMMAND) {
        io_printf(f_out, "@ERROR: Unknown command '%s'\n", line);
        return -1;
    }

    int i = lp_number(line);
    if (i < 0) {
        rprintf(OUT_LOG_ONLY, "unknown module '%s' tried from %s (%s)\n", line, host, addr);
        io_printf(f_out, "@ERROR: Unknown module '%s'\n", line);
        return -1;
    }

    struct sigaction sa {};
    sa.sa_handler = remember_children;
    sa.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);

    return tovel_module(f_in, f_out, i, addr, host);
}

// Reads the module's filter parameters into the daemon's rule list, in the
// order that lets later rules refine earlier ones.
static void load_daemon_filters(int i)
{
    const int str_opts = PARSE_OLD_PREFIXES | PARSE_ABS_IF_SLASH | PARSE_DIR_WILD3;
    const int file_opts = PARSE_FATAL | str_opts;
    const char *p;

    if (*(p = lp_filter(i)))
        parse_filter_str(&daemon_filter_list, p, rule_template(RULE_WORD_SPLIT),
                         PARSE_ABS_IF_SLASH | PARSE_DIR_WILD3);
    if (*(p = lp_include_from(i)))
        parse_filter_file(&daemon_filter_list, p, rule_template(RULE_INCLUDE), file_opts);
    if (*(p = lp_include(i)))
        parse_filter_str(&daemon_filter_list, p, rule_template(RULE_INCLUDE | RULE_WORD_SPLIT), str_opts);
    if (*(p = lp_exclude_from(i)))
        parse_filter_file(&daemon_filter_list, p, rule_template(0), file_opts);
    if (*(p = lp_exclude(i)))
        parse_filter_str(&daemon_filter_list, p, rule_template(RULE_WORD_SPLIT), str_opts);
}

// Forks the process that will run the pre-xfer command once it has the
// request; returns its pid with the parent's pipe ends, or -1 after telling
// the client.
static pid_t start_pre_exec(int f_in, int f_out, const char *cmd, int *arg_fd, int *out_fd)
{
    int arg_fds[2], out_fds[2];
    set_env_num("TOVEL_PID", (long)getpid());
    pid_t pid = -1;
    if (pipe(arg_fds) < 0)
        goto failed;
    if (pipe(out_fds) < 0) {
        close(arg_fds[0]);
        close(arg_fds[1]);
        goto failed;
    }
    pid = fork();
    if (pid < 0) {
        close(arg_fds[0]);
        close(arg_fds[1]);
        close(out_fds[0]);
        close(out_fds[1]);
        goto failed;
    }
    if (pid == 0) {
        char buf[BIGPATHBUF_LEN];
        close(arg_fds[1]);
        close(out_fds[0]);
        if (f_in > STDERR_FILENO)
            close(f_in);
        if (f_out > STDERR_FILENO && f_out != f_in)
            close(f_out);
        set_blocking(arg_fds[0]);
        set_blocking(out_fds[1]);
        if (read_arg_from_pipe(arg_fds[0], buf, sizeof buf) <= 0)
            _exit(1);
        set_env_str("TOVEL_REQUEST", buf);
        for (int j = 0;; j++) {
            int len = read_arg_from_pipe(arg_fds[0], buf, sizeof buf);
            if (len < 0)
                _exit(1);
            if (len == 0)
                break;
            char name[32];
            snprintf(name, sizeof name, "TOVEL_ARG%d", j);
            set_env_str(name, buf);
        }
        close(arg_fds[0]);
        close(STDIN_FILENO);
        dup2(out_fds[1], STDOUT_FILENO);
        close(out_fds[1]);
        int status = system(cmd);
        _exit(status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    close(arg_fds[0]);
    close(out_fds[1]);
    set_blocking(arg_fds[1]);
    set_blocking(out_fds[0]);
    *arg_fd = arg_fds[1];
    *out_fd = out_fds[0];
    return pid;

failed:
    rsyserr(OUT_LOG_ONLY, errno, "pre-xfer exec preparation failed");
    io_printf(f_out, "@ERROR: pre-xfer exec preparation failed\n");
    return -1;
}

// The connection process becomes a waiter that runs the post-xfer command
// when its child, which goes on with the transfer, has finished.
static int start_post_exec(int f_in, int f_out, const char *cmd)
{
    pid_t pid = fork();
    if (pid < 0) {
        rsyserr(OUT_LOG_ONLY, errno, "fork failed");
        io_printf(f_out, "@ERROR: fork failed\n");
        return -1;
    }
    if (pid == 0)
        return 0;

    close(f_in);
    if (f_out != f_in)
        close(f_out);
    set_env_num("TOVEL_PID", (long)pid);
    int status = -1;
    if (wait_process(pid, &status, 0) < 0)
        status = -1;
    set_env_num("TOVEL_RAW_STATUS", status);
    int code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    set_env_num("TOVEL_EXIT_STATUS", code);
    if (system(cmd) < 0 || code < 0)
        _exit(255);
    _exit(code);
}

// One module session as its steps build it up.
struct module_session {
    int f_in, f_out;
    int i; // the module's index in the configuration
    const char *name;
    const char *addr, *host;
    bool use_chroot;
    bool set_uid;
    uid_t uid;
    char *all_groups_user; // the user whose groups "*" stands for
    char *module_chdir;
    pid_t pre_exec_pid;
    int pre_exec_arg_fd, pre_exec_out_fd;
    // The client's request.
    int argc;
    char **argv, **orig_argv;
    char *request;
    int ok;
    char *err_msg;
};

// Host and address rules, the connection limit, authentication, and the
// module's transfer log format.
static int module_check_access(module_session *s)
{
    const int i = s->i;
    const char *name = s->name;

    set_env_str("TOVEL_MODULE_NAME", name);
    curr_module_name = name;
    session.module_charset = lp_charset(i);

    if (s->host == undetermined_hostname && lp_reverse_lookup(i))
        s->host = client_name(s->f_in);
    set_env_str("TOVEL_HOST_NAME", s->host);
    set_env_str("TOVEL_HOST_ADDR", s->addr);

    if (!allow_access(s->addr, &s->host, i)) {
        rprintf(OUT_LOG_ONLY, "tovel denied on module %s from %s (%s)\n", name, s->host, s->addr);
        if (lp_list(i))
            io_printf(s->f_out, "@ERROR: access denied to %s from %s (%s)\n", name, s->host, s->addr);
        else
            io_printf(s->f_out, "@ERROR: Unknown module '%s'\n", name);
        return -1;
    }
    // A forward lookup that admitted the client has named it.
    set_env_str("TOVEL_HOST_NAME", s->host);
    if (session.am_server)
        rprintf(OUT_LOG_ONLY, "tovel allowed access on module %s from %s (%s)\n", name, s->host, s->addr);

    if (!claim_connection(lp_lock_file(i), lp_max_connections(i))) {
        if (errno) {
            rsyserr(OUT_LOG_ONLY, errno, "failed to open lock file %s", lp_lock_file(i));
            io_printf(s->f_out, "@ERROR: failed to open lock file\n");
        } else {
            rprintf(OUT_LOG_ONLY, "max connections (%d) reached\n", lp_max_connections(i));
            io_printf(s->f_out, "@ERROR: max connections (%d) reached -- try again later\n",
                      lp_max_connections(i));
        }
        return -1;
    }

    read_only = lp_read_only(i);
    auth_user = auth_server(s->f_in, s->f_out, i, s->host, s->addr, AUTH_LEADER);
    if (!auth_user) {
        // Slows down password guessing; only this connection waits.
        msleep(AUTH_FAILURE_DELAY);
        io_printf(s->f_out, "@ERROR: auth failed on module %s\n", name);
        return -1;
    }
    set_env_str("TOVEL_USER_NAME", auth_user);
    module_id = i;

    if (lp_transfer_logging(i) && !opts.logfile_format)
        opts.logfile_format = (char *)lp_log_format(i);
    if (opts.logfile_format && log_format_has(opts.logfile_format, 'i'))
        opts.logfile_format_has_i = 1;
    if (opts.logfile_format_has_i || (opts.logfile_format && log_format_has(opts.logfile_format, 'o')))
        opts.logfile_format_has_o_or_i = 1;
    return 0;
}

// The user and groups the session will run as; switched to later, once the
// module root is entered.
static int module_read_identity(module_session *s)
{
    const int i = s->i;
    session.am_root = geteuid() == 0;

    const char *uid_name = lp_uid(i);
    if (!*uid_name && session.am_root)
        uid_name = "nobody";
    if (*uid_name) {
        if (!user_to_uid(uid_name, &s->uid, true)) {
            rprintf(OUT_LOG_ONLY, "Invalid uid %s\n", uid_name);
            io_printf(s->f_out, "@ERROR: invalid uid %s\n", uid_name);
            return -1;
        }
        s->set_uid = true;
    }

    // Groups: "*" first stands for every group of the user; names or
    // numbers otherwise, split at commas and blanks.
    gid_count = 0;
    char *gids = my_strdup(lp_gid(i), "tovel_module");
    bool all_groups = false;
    for (char *tok = strtok(gids, ", \t"); tok; tok = strtok(nullptr, ", \t")) {
        if (all_groups) {
            rprintf(OUT_LOG_ONLY, "This tovel cannot add groups after \"*\".\n");
            io_printf(s->f_out, "@ERROR: invalid gid setting.\n");
            return -1;
        }
        if (strcmp(tok, "*") == 0 && gid_count == 0) {
            all_groups = true;
            struct passwd *pw = want_all_groups(s->f_out, s->set_uid ? s->uid : geteuid());
            if (!pw)
                return -1;
            s->all_groups_user = my_strdup(pw->pw_name, "tovel_module");
            continue;
        }
        if (add_a_group(s->f_out, tok) < 0)
            return -1;
    }
    if (!*lp_gid(i) && session.am_root && add_a_group(s->f_out, default_group()) < 0)
        return -1;
    return 0;
}

// Where the session lives: the chroot directory (if any), the module
// root inside it, and the full path for messages.
static int module_find_path(module_session *s)
{
    const char *path = lp_path(s->i);
    if (!*path) {
        rprintf(OUT_LOG_ONLY, "No path specified for module %s\n", s->name);
        io_printf(s->f_out, "@ERROR: no path setting.\n");
        return -1;
    }
    if (s->use_chroot) {
        char *whole = my_strdup(path, "tovel_module");
        char *dot = strstr(whole, "/./");
        if (dot) {
            *dot = '\0';
            s->module_chdir = normalize_path(whole, true, nullptr);
            *dot = '/';
            if (!s->module_chdir)
                return path_failure(s->f_out, whole, false);
            module_dir = normalize_path(my_strdup(dot + 2, "tovel_module"), false, &module_dirlen);
            if (!module_dir)
                return path_failure(s->f_out, whole, false);
            full_module_path = normalize_path(whole, true, nullptr);
            if (!full_module_path)
                full_module_path = whole;
        } else {
            s->module_chdir = normalize_path(whole, true, nullptr);
            if (!s->module_chdir)
                return path_failure(s->f_out, whole, false);
            full_module_path = s->module_chdir;
            module_dir = (char *)"/";
            module_dirlen = 1;
        }
    } else {
        char *whole = my_strdup(path, "tovel_module");
        s->module_chdir = normalize_path(whole, true, &module_dirlen);
        if (!s->module_chdir)
            return path_failure(s->f_out, whole, false);
        full_module_path = module_dir = s->module_chdir;
    }
    set_env_str("TOVEL_MODULE_PATH", full_module_path);

    if (module_dirlen == 1) {
        module_dirlen = 0;
        set_filter_dir("/", 1);
    } else {
        set_filter_dir(module_dir, module_dirlen);
    }
    return 0;
}

// The post-xfer waiter and the pre-xfer command are forked before the
// chroot, so that both commands run outside it.
static int module_start_commands(module_session *s)
{
    const char *pre_cmd = lp_prexfer_exec(s->i), *post_cmd = lp_postxfer_exec(s->i);
    if (*post_cmd && start_post_exec(s->f_in, s->f_out, post_cmd) < 0)
        return -1;
    if (*pre_cmd) {
        s->pre_exec_pid = start_pre_exec(s->f_in, s->f_out, pre_cmd, &s->pre_exec_arg_fd, &s->pre_exec_out_fd);
        if (s->pre_exec_pid < 0)
            return -1;
    }
    return 0;
}

// Chroot and change into the module root; paths are then sanitized unless
// the chroot alone confines them.
static int module_enter_root(module_session *s)
{
    if (s->use_chroot) {
        if (chroot(s->module_chdir) < 0) {
            rsyserr(OUT_LOG_ONLY, errno, "chroot %s failed", s->module_chdir);
            io_printf(s->f_out, "@ERROR: chroot failed\n");
            return -1;
        }
        s->module_chdir = module_dir;
    }
    if (!change_dir(s->module_chdir, CHDIR_REAL))
        return path_failure(s->f_out, s->module_chdir, true);
    if (module_dirlen || !s->use_chroot)
        opts.sanitize_paths = 1;

    int munge = lp_munge_symlinks(s->i);
    opts.munge_symlinks = munge == 0 || munge == 1 ? munge : opts.sanitize_paths;
    if (opts.munge_symlinks) {
        struct stat st;
        if (stat(MUNGE_DIR, &st) == 0 && S_ISDIR(st.st_mode)) {
            rprintf(OUT_LOG_ONLY, "Symlink munging is unsafe when a %s directory exists.\n", MUNGE_DIR);
            io_printf(s->f_out, "@ERROR: daemon security issue -- contact admin\n");
            exit_cleanup(RERR_UNSUPPORTED);
        }
    }
    return 0;
}

// Groups first: once the user is switched, they can no longer be set.
static int module_switch_identity(const module_session *s)
{
    if (gid_count) {
        if (setgid(gid_list[0]) < 0) {
            rsyserr(OUT_LOG_ONLY, errno, "setgid %ld failed", (long)gid_list[0]);
            io_printf(s->f_out, "@ERROR: setgid failed\n");
            return -1;
        }
        if (setgroups((size_t)gid_count, gid_list) < 0) {
            rsyserr(OUT_LOG_ONLY, errno, "setgroups failed");
            io_printf(s->f_out, "@ERROR: setgroups failed\n");
            return -1;
        }
        if (s->all_groups_user && initgroups(s->all_groups_user, gid_list[0]) < 0) {
            rsyserr(OUT_LOG_ONLY, errno, "initgroups failed");
            io_printf(s->f_out, "@ERROR: initgroups failed\n");
            return -1;
        }
        session.our_gid = getegid();
    }
    if (s->set_uid) {
        if (setuid(s->uid) < 0 || seteuid(s->uid) < 0) {
            rsyserr(OUT_LOG_ONLY, errno, "setuid %ld failed", (long)s->uid);
            io_printf(s->f_out, "@ERROR: setuid failed\n");
            return -1;
        }
        session.our_uid = geteuid();
        session.am_root = session.our_uid == 0;
    }
    return 0;
}

// The session whose request is being taken, until its output is started.
static const module_session *session_in_request;

// Starts the multiplexed output where the protocol has it this early, and
// with `refused` also where it does not, so that an error reaches the client
// through the message channel. The messages held back until then follow.
static void start_early_output(const module_session *s, bool refused)
{
    const bool early = session.protocol_version < 23 && (session.protocol_version == 22 || session.am_sender);
    if (!early && !refused)
        return; // the server's start opens it
    exit_hooks.open_peer_channel = nullptr;
    session_in_request = nullptr;
    if (early) {
        io_start_multiplex_out(s->f_out);
    } else {
        setup_protocol(s->f_out, s->f_in);
        if (!session.am_sender) {
            for (char **a = s->orig_argv; a && *a; a++) {
                if (strncmp(*a, "--files-from", 12) == 0) {
                    write_byte(s->f_out, 0);
                    break;
                }
            }
        }
        io_start_multiplex_out(s->f_out);
    }
    log_release_held();
}

// A fatal error while the request is taken and the session set up (a
// missing exclude file, say) opens the channel on the way out, so the client
// learns the reason.
static void open_channel_at_exit()
{
    exit_hooks.open_peer_channel = nullptr;
    if (session_in_request)
        start_early_output(session_in_request, true);
}

// Reads the client's arguments (a second time when they are protected) and
// parses them under the module's refusals; the pre-xfer command then gets
// the request and may refuse it.
static void module_read_request(module_session *s)
{
    char line[BIGPATHBUF_LEN];
    char **early_argv = nullptr;
    s->argv = nullptr;
    s->argc = 0;
    s->request = nullptr;
    read_args(s->f_in, (char *)s->name, line, sizeof line, rl_nulls, &s->argv, &s->argc, &s->request);
    s->orig_argv = s->argv;
    session_in_request = s;
    exit_hooks.open_peer_channel = open_channel_at_exit;
    log_hold_for_peer(true);
    int save_munge = opts.munge_symlinks;
    module_refuse_options = lp_refuse_options(s->i);
    reset_output_levels();
    s->ok = parse_arguments(&s->argc, (const char ***)&s->argv);
    if (opts.protect_args && s->ok) {
        early_argv = s->orig_argv;
        opts.protect_args = 2;
        read_args(s->f_in, (char *)s->name, line, sizeof line, 1, &s->argv, &s->argc, &s->request);
        s->orig_argv = s->argv;
        s->ok = parse_arguments(&s->argc, (const char ***)&s->argv);
    }
    opts.munge_symlinks = save_munge;

    s->err_msg = nullptr;
    if (s->pre_exec_pid)
        s->err_msg = finish_pre_exec(s->pre_exec_pid, s->pre_exec_arg_fd, s->pre_exec_out_fd, s->request,
                                     early_argv, s->orig_argv);
}

// What the module imposes whatever the client asked, and the log line of
// the request.
static void module_impose_settings(const module_session *s)
{
    const int i = s->i;
    session.am_server = 1;
    opts.quiet = 0;
    if (lp_ignore_errors(i))
        opts.ignore_errors = 1;
    if (opts.write_batch < 0)
        opts.dry_run = 1;
    if (lp_fake_super(i))
        session.am_root = -1;
    else if (session.am_root < 0)
        session.am_root = 2;
    if (opts.files_from && strcmp(opts.files_from, "-") == 0)
        opts.filesfrom_fd = s->f_in;

    if (s->request) {
        if (*auth_user) {
            rprintf(OUT_LOG_ONLY, "tovel %s %s from %s@%s (%s)\n", session.am_sender ? "on" : "to", s->request,
                    auth_user, s->host, s->addr);
        } else {
            rprintf(OUT_LOG_ONLY, "tovel %s %s from %s (%s)\n", session.am_sender ? "on" : "to", s->request, s->host,
                    s->addr);
        }
    }
    limit_output_verbosity(lp_max_verbosity(i));
}

// Starts the multiplexed output where the protocol has it this early; a
// refused request is reported through it and ends the session.
static void module_start_output(const module_session *s)
{
    const bool refused = !s->ok || s->err_msg;
    start_early_output(s, refused);
    if (!refused)
        return;
    if (s->err_msg) {
        char *p = s->err_msg;
        while (*p) {
            char *nl = strchr(p, '\n');
            if (nl) {
                rwrite(OUT_ERROR, p, (int)(nl + 1 - p), 0);
                p = nl + 1;
            } else {
                rprintf(OUT_ERROR, "%s\n", p);
                break;
            }
        }
    } else {
        option_error();
    }
    msleep(400);
    exit_cleanup(RERR_UNSUPPORTED);
}

// Module settings that depend on the parsed options.
static void module_final_settings(const module_session *s)
{
    const int i = s->i;
    // Only a client that asked for conversion gets it, in the module's set.
    if (!opts.iconv_opt)
        session.module_charset = nullptr;
    setup_iconv();

    if (!opts.numeric_ids) {
        int nid = lp_numeric_ids(i);
        if (s->use_chroot ? nid != 0 : nid == 1)
            opts.numeric_ids = -1;
    }

    module_dont_compress = lp_dont_compress(i);

    int timeout = lp_timeout(i);
    if (timeout > 0 && (!opts.io_timeout || timeout < opts.io_timeout))
        set_io_timeout(timeout);

    const char *modes = session.am_sender ? lp_outgoing_chmod(i) : lp_incoming_chmod(i);
    if (*modes && !parse_chmod(modes, &daemon_chmod_modes))
        rprintf(OUT_LOG_ONLY, "Invalid \"%sing chmod\" directive: %s\n", session.am_sender ? "outgo" : "incom", modes);
}

int tovel_module(int f_in, int f_out, int i, const char *addr, const char *host)
{
    module_session s {};
    s.f_in = f_in;
    s.f_out = f_out;
    s.i = i;
    s.name = lp_name(i);
    s.addr = addr;
    s.host = host;
    s.use_chroot = lp_use_chroot(i);
    s.pre_exec_arg_fd = s.pre_exec_out_fd = -1;
    bound_handshake_reads(i);

    if (module_check_access(&s) < 0 || module_read_identity(&s) < 0 || module_find_path(&s) < 0)
        return -1;
    daemon_log = {s.addr, s.host, full_module_path, auth_user};
    load_daemon_filters(i);
    log_init(1);
    if (module_start_commands(&s) < 0 || module_enter_root(&s) < 0 || module_switch_identity(&s) < 0)
        return -1;

    const char *tdir = lp_temp_dir(i);
    if (*tdir) {
        if (strlen(tdir) > MAX_TMPDIR_LEN)
            rprintf(OUT_LOG_ONLY, "the 'temp dir' value for %s is WAY too long -- ignoring.\n", s.name);
        else
            opts.tmpdir = my_strdup(tdir, "tovel_module");
    }

    io_printf(f_out, "@TOVELD: OK\n");
    module_read_request(&s);
    set_raw_read_timeout(0);
    module_impose_settings(&s);
    module_start_output(&s);
    module_final_settings(&s);
    // From here on the server's own start opens the channel; what was held
    // and not sent stays with the log, as before.
    exit_hooks.open_peer_channel = nullptr;
    session_in_request = nullptr;
    log_hold_for_peer(false);
    start_server(f_in, f_out, s.argc, s.argv);
}

/* ---- the client ---- */

int start_socket_client(char *host, int remote_argc, char *remote_argv[], int argc, char *argv[])
{
    if (remote_argc > 0 && *remote_argv[0] == '/') {
        rprintf(OUT_ERROR, "ERROR: The remote path must start with a module name not a /\n");
        return -1;
    }

    char *user = nullptr;
    char *at = strrchr(host, '@');
    if (at) {
        user = host;
        host = at + 1;
        *at = '\0';
    }

    int fd = open_socket_out_wrapped(host, opts.tovel_port, opts.bind_address, opts.default_af_hint);
    if (fd == -1)
        exit_cleanup(RERR_SOCKETIO);

    setup_iconv();

    int ret = start_inband_exchange(fd, fd, user, remote_argc, remote_argv);
    return ret ? ret : client_run(fd, fd, -1, argc, argv);
}

int start_inband_exchange(int f_in, int f_out, const char *user, int argc, char **argv)
{
    char line[BIGPATHBUF_LEN];

    if (argc < 1 || argv[0][0] == '/') {
        rprintf(OUT_ERROR, "ERROR: The remote path must start with a module name\n");
        return -1;
    }
    const char *slash = strchr(argv[0], '/');
    const int modlen = (int)(slash ? slash - argv[0] : (ptrdiff_t)strlen(argv[0]));
    std::string modname(argv[0], (size_t)modlen);

    if (!user)
        user = getenv("USER");
    if (!user)
        user = getenv("LOGNAME");

    if (exchange_protocols(f_in, f_out, line, sizeof line, 1) < 0)
        return -1;

    // Room beyond the limit, since the option builder appends before the
    // count is checked.
    char *sargs[2 * MAX_DAEMON_ARGS];
    int sargc = 0;
    {
        // Over a shell the far side was started as a daemon; what goes here
        // are the options of the transfer itself.
        int save = session.daemon_over_rsh;
        session.daemon_over_rsh = 0;
        server_options(sargs, &sargc);
        session.daemon_over_rsh = save;
    }
    if (sargc >= MAX_DAEMON_ARGS - 2) {
        rprintf(OUT_ERROR, "internal: args[] overflowed in do_cmd()\n");
        exit_cleanup(RERR_SYNTAX);
    }
    sargs[sargc++] = (char *)".";

    std::vector<std::string> paths;
    paths.reserve((size_t)argc);
    for (int i = 0; i < argc; i++) {
        if (sargc >= MAX_DAEMON_ARGS - 1) {
            rprintf(OUT_ERROR, "internal: args[] overflowed in do_cmd()\n");
            exit_cleanup(RERR_SYNTAX);
        }
        const char *p = argv[i];
        if (modname == p)
            paths.push_back(modname + "/");
        else if (*p == '-')
            paths.push_back(std::string("./") + p);
        else
            paths.emplace_back(p);
        sargs[sargc++] = (char *)paths.back().c_str();
    }
    sargs[sargc] = nullptr;

    if (DEBUG_GTE(CMD, 1))
        print_child_argv("sending daemon args:", sargs);

    io_printf(f_out, "%.*s\n", modlen, argv[0]);

    if (session.protocol_version < 25 && opts.list_only && modname.empty())
        kluge_around_eof = 1;

    for (;;) {
        if (!read_line_old(f_in, line, sizeof line, 0)) {
            rprintf(OUT_ERROR, "tovel: didn't get server startup line\n");
            return -1;
        }
        if (strncmp(line, AUTH_LEADER, sizeof AUTH_LEADER - 1) == 0) {
            auth_client(f_out, user, line + sizeof AUTH_LEADER - 1);
            continue;
        }
        if (strcmp(line, "@TOVELD: OK") == 0)
            break;
        if (strcmp(line, "@TOVELD: EXIT") == 0)
            exit_cleanup(RERR_OK);
        if (strncmp(line, "@ERROR", 6) == 0) {
            rprintf(OUT_ERROR, "%s\n", line);
            return -1;
        }
        if (opts.output_motd)
            rprintf(OUT_INFO, "%s\n", line);
    }
    kluge_around_eof = 0;

    int i;
    for (i = 0; i < sargc && sargs[i]; i++) {
        if (rl_nulls)
            write_buf(f_out, sargs[i], strlen(sargs[i]) + 1);
        else
            io_printf(f_out, "%s\n", sargs[i]);
    }
    if (rl_nulls)
        write_byte(f_out, 0);
    else
        io_printf(f_out, "\n");
    if (opts.protect_args > 0)
        send_protected_args(f_out, sargs);

    if (session.protocol_version < 23 && (session.protocol_version == 22 || !session.am_sender))
        io_start_multiplex_in(f_in);
    return 0;
}
