// Batch files: the option flags at the head of a batch, the protocol header
// written once connected, and the replay script. The I/O engine copies the
// monitored stream into the batch file; start-up and the client open it.
#include "process/batch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "base/exit.h"
#include "base/iconv.h"
#include "filter/exclude.h"
#include "io/compat.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "log/log.h"
#include "options/options.h"

// Pseudo-variables for the options that are not a plain int of their own.
static int append_one, append_two, iconv_given;

static int batch_stream_flags;

struct stream_flag {
    int *var;
    const char *display;
};

// Bit i of the stream flags stands for row i.
static const stream_flag stream_flags[] = {
    {&opts.recurse, "--recurse (-r)"},
    {&opts.preserve_uid, "--owner (-o)"},
    {&opts.preserve_gid, "--group (-g)"},
    {&opts.preserve_links, "--links (-l)"},
    {&opts.preserve_devices, "--devices (-D)"},
    {&opts.preserve_hard_links, "--hard-links (-H)"},
    {&opts.always_checksum, "--checksum (-c)"},
    {&opts.xfer_dirs, "--dirs (-d)"},
    {&opts.do_compression, "--compress (-z)"},
    {&iconv_given, "--iconv"},
    {&opts.preserve_acls, "--acls (-A)"},
    {&opts.preserve_xattrs, "--xattrs (-X)"},
    {&opts.inplace, "--inplace"},
    {&append_one, "--append"},
    {&append_two, "--append-verify"},
};
constexpr int ICONV_BIT = 9;
constexpr int XATTRS_BIT = 11;
constexpr int stream_flag_cnt = sizeof stream_flags / sizeof stream_flags[0];

static void derive_pseudo_flags()
{
    append_one = opts.append_mode == 1;
    append_two = opts.append_mode == 2;
    iconv_given = opts.iconv_opt && strcmp(opts.iconv_opt, "-") != 0;
}

void write_stream_flags(int fd)
{
    derive_pseudo_flags();
    int flags = 0;
    for (int i = 0; i < stream_flag_cnt; i++) {
        if (*stream_flags[i].var)
            flags |= 1 << i;
    }
    write_int(fd, flags);
}

int get_stream_flags(wire_reader *r)
{
    int32 flags;
    if (get_int(r, &flags))
        return r->status;
    batch_stream_flags = flags;
    return WIRE_OK;
}

void read_stream_flags(int fd)
{
    wire_reader r;
    wire_init_fd(&r, fd);
    if (get_stream_flags(&r) != WIRE_OK)
        wire_exit(&r);
    batch_flags_check = check_batch_flags;
}

void check_batch_flags()
{
    derive_pseudo_flags();
    // Older protocols recorded fewer of the options.
    const int compared = session.protocol_version < 29 ? 7 : session.protocol_version < 30 ? 9 : stream_flag_cnt;
    for (int i = 0; i < compared; i++) {
        const int recorded = batch_stream_flags & (1 << i) ? 1 : 0;
        if ((*stream_flags[i].var != 0) == (recorded != 0))
            continue;
        if (i == ICONV_BIT) {
            rprintf(OUT_ERROR, "%s specify the --iconv option to use this batch file.\n",
                    recorded ? "Please" : "Do not");
            exit_cleanup(RERR_SYNTAX);
        }
        // No writer records extended attributes: a batch that claims them
        // is damaged, and this program cannot read such a stream anyway.
        if (i == XATTRS_BIT) {
            rprintf(OUT_ERROR, "extended attributes are not supported on this client\n");
            exit_cleanup(RERR_SYNTAX);
        }
        if (INFO_GTE(MISC, 1))
            rprintf(OUT_INFO, "%sing the %s option to match the batchfile.\n", recorded ? "Sett" : "Clear",
                    stream_flags[i].display);
        *stream_flags[i].var = recorded;
    }
    if (session.protocol_version < 29) {
        if (opts.recurse)
            opts.xfer_dirs |= 1;
        else if (opts.xfer_dirs < 2)
            opts.xfer_dirs = 0;
    }
    opts.append_mode = append_one ? 1 : append_two ? 2 : 0;
}

// The header after the stream flags: protocol version, the compatibility
// byte (protocol 30 and later) and the checksum seed.
void start_write_batch(int fd)
{
    write_int(batch_fd, session.protocol_version);
    if (session.protocol_version >= 30)
        write_byte(batch_fd, (uchar)session.compat_flags);
    write_int(batch_fd, session.checksum_seed);

    if (session.am_sender)
        write_batch_monitor_out = fd;
    else
        write_batch_monitor_in = fd;
}

void stop_write_batch()
{
    write_batch_monitor_out = -1;
    write_batch_monitor_in = -1;
}

/* ---- the replay script ---- */

// Characters that make the shell do anything but take a word literally.
// Beyond the usual metacharacters this covers white space, redirection,
// command substitution, tilde and brace expansion.
static bool needs_quoting(std::string_view s)
{
    return s.find_first_of(" \t\n\"'&;|[]()$#!*?^\\`<>~{}") != std::string_view::npos;
}

static void append_quoted(std::string &out, std::string_view s)
{
    if (!needs_quoting(s)) {
        out += s;
        return;
    }
    out += '\'';
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
}

// An option's "--name=" part is written as it is; only its value is quoted.
static void append_arg(std::string &out, std::string_view arg)
{
    if (!arg.empty() && arg[0] == '-') {
        size_t eq = arg.find('=');
        if (eq != std::string_view::npos) {
            out += arg.substr(0, eq + 1);
            arg.remove_prefix(eq + 1);
        }
    }
    append_quoted(out, arg);
}

// The default destination inside "${1:-...}". A plain name goes in bare;
// one with shell characters goes in double quotes, nested inside a quoted
// expansion so that neither the default nor the script's argument is split
// (single quotes there are not read alike by all shells).
static void append_default_dest(std::string &out, std::string_view dest)
{
    if (!needs_quoting(dest)) {
        out += " ${1:-";
        out += dest;
        out += '}';
        return;
    }
    out += " \"${1:-\"";
    for (char c : dest) {
        if (c == '$' || c == '`' || c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += "\"}\"";
}

static bool starts_with(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// "--write-batch" or "--only-write-batch", alone or with "=FILE": the
// part after the name, else null.
static const char *batch_option_rest(const char *arg)
{
    for (const char *name : {"--write-batch", "--only-write-batch"}) {
        size_t len = strlen(name);
        if (strncmp(arg, name, len) == 0 && (arg[len] == '\0' || arg[len] == '='))
            return arg + len;
    }
    return nullptr;
}

static bool have_script_rules()
{
    return filter_list.head != nullptr;
}

static void append_rules(std::string &out)
{
    out += " <<'#E#'\n";
    for (const filter_rule *rule = filter_list.head; rule; rule = rule->next) {
        unsigned int plen = 0;
        const char *prefix = get_rule_prefix(rule, rule->pattern, 0, &plen);
        if (prefix)
            out.append(prefix, plen);
        else
            out += "- ";
        out += rule->pattern;
        if (rule->rflags & RULE_DIR_ONLY)
            out += '/';
        out += opts.eol_nulls ? '\0' : '\n';
        if (rule == filter_list.tail)
            break;
    }
    // With --from0 the rest of the here-document ends the last rule: make
    // it a comment.
    if (opts.eol_nulls)
        out += ";\n";
    out += "#E#";
}

void write_batch_shell_file(int argc, char *argv[], int file_arg_cnt)
{
    write_batch_shell_file(argc, argv, file_arg_cnt, nullptr);
}

// Marks which entries of argv are file arguments. The parser lets options
// follow the files, so the files are found as the last in-order match of
// file_args in argv; without file_args they are the trailing ones.
static std::vector<bool> find_file_args(int argc, char *argv[], int file_arg_cnt, char **file_args)
{
    std::vector<bool> is_file((size_t)(argc > 0 ? argc : 0), false);
    int want = file_arg_cnt - 1;
    for (int i = argc - 1; i >= 1 && want >= 0; i--) {
        if (!file_args || strcmp(argv[i], file_args[want]) == 0) {
            is_file[(size_t)i] = true;
            want--;
        }
    }
    return is_file;
}

void write_batch_shell_file(int argc, char *argv[], int file_arg_cnt, char **file_args)
{
    std::string filename = std::string(opts.batch_name) + ".sh";
    const bool rules = have_script_rules();

    std::string line;
    append_quoted(line, argv[0]);
    if (rules)
        line += session.protocol_version >= 29 ? " --filter=._-" : " --exclude-from=-";

    const std::vector<bool> is_file = find_file_args(argc, argv, file_arg_cnt, file_args);
    for (int i = 1; i < argc; i++) {
        if (is_file[(size_t)i])
            continue;
        const char *arg = argv[i];
        std::string_view a = arg;
        // Rules come from the here-document; a files-from list is not needed
        // to replay the stream.
        if (starts_with(a, "--files-from") || starts_with(a, "--filter") || starts_with(a, "--include")
            || starts_with(a, "--exclude")) {
            if (a.find('=') == std::string_view::npos)
                i++;
            continue;
        }
        if (a == "-f") {
            i++;
            continue;
        }
        line += ' ';
        if (const char *rest = batch_option_rest(arg)) {
            line += "--read-batch";
            append_arg(line, rest);
            continue;
        }
        append_arg(line, a);
    }

    if (argc > 0) {
        char *dest = file_args && file_arg_cnt > 0 ? file_args[file_arg_cnt - 1] : argv[argc - 1];
        char *path = dest;
        char *host = nullptr;
        int port = 0;
        if (file_arg_cnt > 0) {
            std::string copy = dest;
            char *p = check_for_hostspec(copy.data(), &host, &port);
            if (p)
                path = dest + (p - copy.data());
            free(host);
        }
        append_default_dest(line, path);
    }
    if (rules)
        append_rules(line);
    line += '\n';

    int fd = open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC, S_IRWXU);
    if (fd < 0) {
        rsyserr(OUT_ERROR, errno, "Batch file %s open error", filename.c_str());
        exit_cleanup(RERR_FILESELECT);
    }
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            rsyserr(OUT_ERROR, errno, "Batch file %s write error", filename.c_str());
            close(fd);
            exit_cleanup(RERR_FILEIO);
        }
        p += n;
        left -= (size_t)n;
    }
    if (close(fd) < 0) {
        rsyserr(OUT_ERROR, errno, "Batch file %s write error", filename.c_str());
        exit_cleanup(RERR_FILEIO);
    }
}
