/*
 * Drives the option parser and compares what it leaves behind: the return value, the error text,
 * the global settings in opts and session, the filter rules and the output levels. Because those
 * are global, parse() resets them, runs an optional setup and then parses, and the checks read
 * them before the next parse. Paths that print or end the process run in a forked child whose exit
 * code and output are collected. Further tests turn parsed settings into the server's argument
 * list, send it through a pipe, read such lists back from a pipe or a byte buffer, and check the
 * layout of the help texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "filter/exclude.h"
#include "io/compat.h"
#include "base/role.h"
#include "io/io.h"
#include "io/wirebuf.h"
#include "log/log.h"
#include "options/options.h"
#include "support/settings_guard.h"


// Option settings are process-wide: every test leaves the parser's own state
// at its defaults and the settings as it found them.
class options_reset : public ::testing::Test {
protected:
    void TearDown() override { reset_options_for_test(); }
    // GoogleTest calls TearDown before it destroys the fixture, so the parser's state is reset
    // first and this guard goes last.
    settings_guard settings;
};
// The empty subclasses share one teardown and exist to give each topic its own suite name, which
// test filters and reports use.
class HelpText : public options_reset {};
class HostSpecs : public options_reset {};
class OptionErrors : public options_reset {};
class OptionExits : public options_reset {};
class OptionSettings : public options_reset {};
class OutputWords : public options_reset {};
class Refusals : public options_reset {};
class ServerArgs : public options_reset {};
class SizeArgs : public options_reset {};

namespace {

// What one parse left behind, copied out of the globals so that it stays valid after the next
// reset. `rest` is filled on success only, from argc and argv as the parser changed them.
struct parse_result {
    int ok;
    std::string err;
    std::vector<std::string> rest;
};

// Parses `args` (without the program name) from default settings.
parse_result parse(std::vector<const char *> args, const std::function<void()> &setup = {})
{
    // The reset has to come before `setup`: setup puts in place what the parse is to meet, such as
    // session.am_daemon or a refuse list, and a later reset would undo it.
    reset_options_for_test();
    if (setup)
        setup();
    // The parser expects a real argv: a program name first and a null pointer after the last
    // argument. The null is not counted, so {"a", "b"} grows to four entries and argc is 3.
    args.insert(args.begin(), "tovel");
    args.push_back(nullptr);
    int argc = (int)args.size() - 1;
    // `argv` is a separate variable because the parser takes its address and may point it
    // elsewhere. The array belongs to `args` and dies with this call, which is why the remaining
    // words are copied into strings.
    const char **argv = args.data();
    parse_result r;
    r.ok = parse_arguments(&argc, &argv);
    r.err = option_error_text();
    if (r.ok) {
        for (int i = 0; i < argc; i++)
            r.rest.push_back(argv[i]);
    }
    return r;
}

// `code` is the exit status, or -1 when a signal ended the child, so a crash can't pass for an
// exit with a small code.
struct child_result {
    int code;
    std::string out, err;
};

// Reads to end of file and closes the descriptor. End of file comes only when no process holds the
// write end open any more, so a caller has to close its own copy first. A read error ends the loop
// as well and leaves the text shorter.
std::string drain(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, n);
    close(fd);
    return s;
}

// Runs `fn` in a child process and collects its exit code and output.
child_result run_child(const std::function<void()> &fn)
{
    int out[2], err[2];
    if (pipe(out) < 0 || pipe(err) < 0)
        abort();
    // Text still waiting in the stdio buffers would be copied by fork and written a second time by
    // the child, into the output under test.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // From here on the child's normal stdout and stderr are the pipes, so code that prints
        // through stdio or straight to descriptors 1 and 2 is captured alike.
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        fn();
        fflush(stdout);
        fflush(stderr);
        // Reached only when `fn` returns instead of exiting. The code 99 marks that case, and
        // _exit keeps the child from running the exit handlers it inherited from the test program.
        _exit(99);
    }
    // Without these two closes the parent would hold the write ends itself and drain() would wait
    // forever for an end of file.
    close(out[1]);
    close(err[1]);
    child_result r;
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The status means something only after waitpid; WEXITSTATUS is defined for a normal exit
    // alone, hence the test before it.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

child_result parse_in_child(std::vector<const char *> args)
{
    // A parse that returns, whether it succeeded or failed, gives code 99 here; any other code
    // comes from an exit inside the parser.
    return run_child([&] { parse(args); });
}

std::string long_string(size_t n, char c = 'x')
{
    return std::string(n, c);
}

const std::string LONG_TMPDIR = long_string(1014);
const std::string LONG_BACKUP = long_string(897);
// One more than the 256 characters the error text allows, so this is the shortest name that has to
// be refused.
const std::string LONG_BATCH = long_string(257);
// These are objects at namespace scope, not temporaries, because the tables keep their c_str()
// pointers. Initialization runs from top to bottom within a file, so the long strings above must
// stay ahead of the arguments built from them.
const std::string TMPDIR_ARG = "--temp-dir=" + LONG_TMPDIR;
const std::string BACKUP_ARG = "--backup-dir=" + LONG_BACKUP;
const std::string BATCH_ARG = "--write-batch=" + LONG_BATCH;

// Turns a rule list into text for comparison, in list order: prefix, pattern, and a slash for a
// rule that matches directories only. The prefix brings its own blank, so excluding *.o gives "-
// *.o".
std::vector<std::string> rule_texts(const filter_rule_list &list)
{
    std::vector<std::string> v;
    for (const filter_rule *r = list.head; r; r = r->next) {
        unsigned int plen;
        const char *prefix = get_rule_prefix(r, r->pattern, 0, &plen);
        // A missing prefix shows up as "?" in the comparison; building a std::string from a null
        // pointer would be undefined.
        v.push_back(std::string(prefix ? prefix : "?") + r->pattern + (r->rflags & RULE_DIR_ONLY ? "/" : ""));
    }
    return v;
}

} // namespace

// Each row breaks a rule and must fail with exactly that rule's message, newline included. Errors
// come back as text here; options that end the process are tested under OptionExits.
TEST_F(OptionErrors, EachRuleReportsItsText)
{
    struct row {
        std::vector<const char *> args;
        const char *err;
    };
    std::vector<const char *> many_compare;
    // The bound is inclusive, so the list has one entry more than MAX_BASIS_DIRS: with the limit
    // of 20 named in the message, 21 options.
    for (int i = 0; i <= MAX_BASIS_DIRS; i++)
        many_compare.push_back("--compare-dest=d");
    // Pairs of rows show what changes a message. The same unknown option reads differently with
    // --server, which adds "on remote machine:". The --chown and map conflicts name the option
    // that came second, so both orders are listed. A block size of -1 is compared as an unsigned
    // 64-bit number and is therefore reported as 18446744073709551615, which is 2^64 - 1, and
    // fails as too large, not as negative.
    const row rows[] = {
        {{"-X", "a", "b"}, "extended attributes are not supported on this client\n"},
        {{"--server", "-X", "."}, "extended attributes are not supported on this server\n"},
        {{"--chmod=u+q", "a", "b"}, "Invalid argument passed to --chmod (u+q)\n"},
        {{"--max-size=2X", "a", "b"}, "--max-size value is invalid: 2X\n"},
        {{"--min-size=k", "a", "b"}, "--min-size value is invalid: k\n"},
        {many_compare, "ERROR: at most 20 --compare-dest args may be specified\n"},
        {{"--compress-level=10", "a", "b"}, "--compress-level value is invalid: 10\n"},
        {{"--bwlimit=fast", "a", "b"}, "--bwlimit value is invalid: fast\n"},
        {{"--bwlimit=100b", "a", "b"}, "--bwlimit value is too small: 100b\n"},
        {{"--usermap=a:b", "--usermap=c:d", "a", "b"}, "You can only specify --usermap once.\n"},
        {{"--groupmap=a:b", "--groupmap=c:d", "a", "b"}, "You can only specify --groupmap once.\n"},
        {{"--chown=u", "--usermap=c:d", "a", "b"}, "--usermap conflicts with prior --chown.\n"},
        {{"--chown=:g", "--groupmap=c:d", "a", "b"}, "--groupmap conflicts with prior --chown.\n"},
        {{"--usermap=c:d", "--chown=u", "a", "b"}, "--chown conflicts with prior --usermap.\n"},
        {{"--groupmap=c:d", "--chown=:g", "a", "b"}, "--chown conflicts with prior --groupmap.\n"},
        {{"--chown=u", "--chown=v", "a", "b"}, "You can only specify a user-affecting --chown once.\n"},
        {{"--chown=:g", "--chown=:h", "a", "b"}, "You can only specify a group-affecting --chown once.\n"},
        {{"-M", "foo", "a", "b"}, "Remote option must start with a dash: foo\n"},
        {{"--fake-super", "a", "b"}, "--fake-super requires an tovel with extended attributes enabled\n"},
        {{"-B", "200000", "a", "b"}, "--block-size=200000 is too large (max: 131072)\n"},
        {{"-B", "-1", "a", "b"}, "--block-size=18446744073709551615 is too large (max: 131072)\n"},
        {{"--write-batch=x", "--read-batch=y", "a"}, "--write-batch and --read-batch can not be used together\n"},
        {{"--read-batch=y", "--files-from=f", "a"}, "--read-batch cannot be used with --files-from\n"},
        {{"--read-batch=y", "--remove-source-files", "a"}, "--read-batch cannot be used with --remove-source-files\n"},
        {{"--read-batch=y", "--remove-sent-files", "a"}, "--read-batch cannot be used with --remove-sent-files\n"},
        {{BATCH_ARG.c_str(), "a", "b"}, "the batch-file name must be 256 characters or less.\n"},
        {{TMPDIR_ARG.c_str(), "a", "b"}, "the --temp-dir path is WAY too long.\n"},
        {{"--compare-dest=x", "--link-dest=y", "a", "b"}, "You may not mix --compare-dest, --copy-dest, and --link-dest.\n"},
        {{"-r", "--delete-before", "--delete-after", "a", "b"}, "You may not combine multiple --delete-WHEN options.\n"},
        {{"-r", "--delete-delay", "--delete-before", "a", "b"}, "You may not combine multiple --delete-WHEN options.\n"},
        {{"--delete", "a", "b"}, "--delete does not work without --recursive (-r) or --dirs (-d).\n"},
        {{"--suffix=a/b", "a", "b"}, "--suffix cannot contain slashes: a/b\n"},
        {{BACKUP_ARG.c_str(), "a", "b"}, "the --backup-dir path is WAY too long.\n"},
        {{"--suffix=", "a", "b"}, "--suffix cannot be empty without a --backup-dir\n"},
        {{"--backup-dir=./.", "a", "b"}, "--suffix cannot be empty when --backup-dir is the same as the dest dir\n"},
        {{"--outbuf=X", "a", "b"}, "Invalid --outbuf setting -- specify N, L, or B.\n"},
        {{"-S", "--inplace", "a", "b"}, "--sparse cannot be used with --inplace\n"},
        {{"--append", "-W", "a", "b"}, "--append cannot be used with --whole-file\n"},
        {{"--inplace", "--partial-dir=p", "a", "b"}, "--inplace cannot be used with --partial-dir\n"},
        {{"--append", "--delay-updates", "a", "b"}, "--append cannot be used with --delay-updates\n"},
        {{"--files-from=/nonexistent/list", "a", "b"}, "failed to open files-from file /nonexistent/list: No such file or directory\n"},
        {{"--files-from=host:-", "a", "b"}, "Invalid --files-from remote filename\n"},
        {{"--server", "--files-from=host:list", "."}, "The --files-from sent to the server cannot specify a host.\n"},
        {{"--bogus", "a", "b"}, "--bogus: unknown option\n"},
        {{"--server", "--bogus", "."}, "on remote machine: --bogus: unknown option\n"},
        {{"--timeout=soon", "a", "b"}, "--timeout=soon: invalid numeric value\n"},
    };
    for (const auto &r : rows) {
        parse_result got = parse(r.args);
        std::string line;
        for (const char *a : r.args)
            line += std::string(a).substr(0, 40) + " ";
        EXPECT_EQ(got.ok, 0) << line;
        EXPECT_EQ(got.err, r.err) << line;
    }
}

// Runs in a child because option_error prints to the real stderr. The failed parse leaves its text
// behind for the first call; the reset clears it, so the second call has nothing to report and
// falls back to the general sentence.
TEST_F(OptionErrors, OptionErrorPrintsBufferOrGenericText)
{
    child_result r = run_child([] {
        parse({"--bogus"});
        option_error();
        reset_options_for_test();
        option_error();
        exit(0);
    });
    EXPECT_EQ(r.err, "tovel: --bogus: unknown option\n"
                     "tovel: Error parsing options: option may be supported on client but not on server?\n");
}

// With am_daemon set, the command line comes from a client of a running daemon, and options that
// belong to starting a daemon are turned down with one common message. The flag is set in `setup`
// because parse() resets first.
TEST_F(OptionErrors, DaemonModuleRequestCannotSwitchToDaemonMode)
{
    for (const char *opt : {"--daemon", "--config=x", "--dparam=a=b", "--detach", "--no-detach"}) {
        parse_result r = parse({"--server", opt, "."}, [] { session.am_daemon = 1; });
        EXPECT_EQ(r.ok, 0) << opt;
        EXPECT_EQ(r.err, "Attempt to hack tovel thwarted!\n") << opt;
    }
}

// One daemon rule is enough to bring the check into play: the empty directory name is refused
// although the rule only mentions "secret".
TEST_F(OptionErrors, DaemonRulesRejectEmptyTempDir)
{
    parse_result r = parse({"--server", "--temp-dir=", "."}, [] {
        parse_filter_str(&daemon_filter_list, "- secret", rule_template(0), 0);
    });
    // The list is global, so the rule has to be taken out again or it would still be in force for
    // later parses in this process.
    clear_filter_list(&daemon_filter_list);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.err, "Your options have been rejected by the server.\n");
}

// Each row breaks two rules of different topics, the later topic's option
// first on the command line: the rule checked first is the one reported.
TEST_F(OptionErrors, FirstRuleCheckedIsTheOneReported)
{
    struct row {
        std::vector<const char *> args;
        const char *err;
    };
    // The rows chain the checks in order: --outbuf, block size, batch files, --temp-dir, mixed
    // basis options, --delete-WHEN, --suffix, then the --inplace and --append conflicts, and
    // --files-from last. Each row pits a topic against a later one, so row one has both --outbuf
    // and -B wrong and reports --outbuf. Moving a check in the parser changes which message a user
    // sees and fails a row here.
    const row rows[] = {
        {{"-B", "200000", "--outbuf=X", "a", "b"}, "Invalid --outbuf setting -- specify N, L, or B.\n"},
        {{"--write-batch=x", "--read-batch=y", "-B", "200000", "a"}, "--block-size=200000 is too large (max: 131072)\n"},
        {{TMPDIR_ARG.c_str(), "--write-batch=x", "--read-batch=y", "a"}, "--write-batch and --read-batch can not be used together\n"},
        {{"--compare-dest=x", "--link-dest=y", TMPDIR_ARG.c_str(), "a", "b"}, "the --temp-dir path is WAY too long.\n"},
        {{"-r", "--delete-before", "--delete-after", "--compare-dest=x", "--link-dest=y", "a", "b"}, "You may not mix --compare-dest, --copy-dest, and --link-dest.\n"},
        {{"--suffix=a/b", "-r", "--delete-before", "--delete-after", "a", "b"}, "You may not combine multiple --delete-WHEN options.\n"},
        {{"-S", "--inplace", "--suffix=a/b", "a", "b"}, "--suffix cannot contain slashes: a/b\n"},
        {{"--files-from=host:-", "-S", "--inplace", "a", "b"}, "--sparse cannot be used with --inplace\n"},
        {{"--files-from=host:-", "--append", "-W", "a", "b"}, "--append cannot be used with --whole-file\n"},
    };
    for (const auto &r : rows) {
        parse_result got = parse(r.args);
        EXPECT_EQ(got.ok, 0) << r.err;
        EXPECT_EQ(got.err, r.err);
    }
}

// These options end the process inside the parser instead of returning 0, so each row needs a
// child. A parser that returned after all would show as code 99.
TEST_F(OptionExits, PrintAndExitWithTheirCodes)
{
    const std::string hint = "(Type \"tovel --daemon --help\" for assistance with daemon mode.)\n";
    struct row {
        std::vector<const char *> args;
        int code;
        const char *err; // exact stderr, or null to check only that it starts with the version line
    };
    // The last two rows are about the number of paths: --files-from is used here with one path and
    // with three, and both end as usage errors.
    const row rows[] = {
        {{"--debug=foo", "a", "b"}, 1, "Unknown --debug item: \"foo\"\n"},
        {{"--info=name,bogus3", "a", "b"}, 1, "Unknown --info item: \"bogus3\"\n"},
        {{"--daemon", "--dparam=novalue"}, 1, nullptr},
        {{"--daemon", "--bogus"}, 1, nullptr},
        {{"--port=99", "--no-detach"}, 1, nullptr},
        {{"--sender", "a", "b"}, 1, nullptr},
        {{"--files-from=-", "a"}, 1, nullptr},
        {{"--files-from=-", "a", "b", "c"}, 1, nullptr},
    };
    for (const auto &r : rows) {
        child_result got = parse_in_child(r.args);
        EXPECT_EQ(got.code, r.code) << r.args[0];
        // Rows without a text have only their exit code checked in this loop. The three daemon
        // rows get their messages compared in the next table, and --sender is looked at on its own
        // below it.
        if (r.err) {
            EXPECT_EQ(got.err.substr(0, strlen(r.err)), r.err) << r.args[0];
        }
    }
    // Each message comes first; the exit path may add its own final line.
    const struct {
        std::vector<const char *> args;
        std::string err;
    } daemon_rows[] = {
        {{"--daemon", "--dparam=novalue"}, "--dparam value is missing an '=': novalue\n" + hint},
        {{"--daemon", "--bogus"}, "tovel: --bogus: unknown option (in daemon mode)\n" + hint},
        {{"--port=99", "--no-detach"}, "Daemon option(s) used without --daemon.\n" + hint},
    };
    for (const auto &d : daemon_rows) {
        std::string err = parse_in_child(d.args).err;
        // The comparison covers just the expected length. The label is the second argument because
        // two of the rows share --daemon as their first.
        EXPECT_EQ(err.substr(0, d.err.size()), d.err) << d.args[1];
    }
    // Usage errors print the client usage on stderr.
    child_result sender = parse_in_child({"--sender", "a", "b"});
    // The usage text goes to the stream that fits the reason: an error prints it on stderr and
    // leaves stdout empty, while --help, tested below, does the opposite.
    EXPECT_EQ(sender.out, "");
    EXPECT_NE(sender.err.find("Usage: tovel [OPTION]... SRC [SRC]... DEST\n"), std::string::npos);
}

TEST_F(OptionExits, HelpVersionAndLoneDashH)
{
    child_result help = parse_in_child({"--help"});
    child_result h = parse_in_child({"-h"});
    child_result version = parse_in_child({"--version"});
    child_result daemon_help = parse_in_child({"--daemon", "--help"});
    child_result info_help = parse_in_child({"--info=help"});

    // Asking for help is a success: code 0, everything on stdout, and nothing on stderr. Pointers
    // are used so that the loop doesn't copy the collected output.
    for (const child_result *r : {&help, &h, &version, &daemon_help, &info_help}) {
        EXPECT_EQ(r->code, 0);
        EXPECT_EQ(r->err, "");
    }
    EXPECT_EQ(h.out, help.out);
    // rfind with position 0 can match only at the very start, so the result 0 means "starts with"
    // and anything else is npos.
    EXPECT_EQ(help.out.rfind(version.out, 0), 0u) << "usage starts with the version block";
    EXPECT_EQ(daemon_help.out.rfind(version.out, 0), 0u);
    EXPECT_NE(help.out.find("\nUsage: tovel [OPTION]..."), std::string::npos);
    EXPECT_NE(daemon_help.out.find("\nUsage: tovel --daemon [OPTION]...\n"), std::string::npos);
    EXPECT_EQ(info_help.out.rfind("Use OPT or OPT1 for level 1 output", 0), 0u);

    // -h beside anything else is --human-readable.
    parse_result hr = parse({"-h", "a", "b"});
    EXPECT_EQ(hr.ok, 1);
    EXPECT_EQ(opts.human_readable, 2);
}

// Covers settings that the parser works out from several options or from none, beyond storing a
// value. Every row must parse; the row's own check then reads the globals.
TEST_F(OptionSettings, DerivedValues)
{
    struct row {
        std::vector<const char *> args;
        // Reads opts, session and the lists as the last parse left them, so it has to run before
        // the next row is parsed.
        std::function<void()> check;
    };
    // Some rows rest on arithmetic. The bandwidth limit is kept in units of 1024 bytes, so 1M
    // gives 1024 and 600b rounds to 1. The largest write is 128 bytes per unit, 1000 * 128 =
    // 128000, but at a limit of 1 it is 512, not 128. The rows with no options pin the unset
    // values: -1 for the sizes and whole_file, INT_MIN for max_delete. A negative --max-delete
    // becomes 0, so it stays distinct from unset.
    const row rows[] = {
        {{"-a", "-v", "-v", "--no-v", "a", "b"}, [] { EXPECT_EQ(opts.verbose, 0); EXPECT_EQ(opts.recurse, 1); EXPECT_EQ(opts.preserve_devices, 1); }},
        {{"-r", "--delete", "a", "b"}, [] { EXPECT_EQ(opts.delete_mode, 1); EXPECT_EQ(opts.delete_during, 0); EXPECT_EQ(opts.delete_before, 0); }},
        {{"-d", "--del", "a", "b"}, [] { EXPECT_EQ(opts.delete_mode, 1); EXPECT_EQ(opts.delete_during, 1); EXPECT_EQ(opts.xfer_dirs, 2); }},
        {{"-r", "--delete-delay", "a", "b"}, [] { EXPECT_EQ(opts.delete_during, 2); EXPECT_EQ(opts.delete_mode, 1); }},
        {{"--max-size=1.5K", "a", "b"}, [] { EXPECT_EQ(opts.max_size, 1536); EXPECT_STREQ(opts.max_size_arg, "1.5K"); }},
        {{"--max-size=1KB", "--min-size=1M-1", "a", "b"}, [] {
             // The B in KB selects powers of ten, so 1KB is 1000, while 1M-1 is 1048576 - 1. In
             // both forms the stored argument text becomes plain digits, and that text is what the
             // server is sent later; "1.5K" in the row above keeps its spelling.
             EXPECT_EQ(opts.max_size, 1000);
             EXPECT_STREQ(opts.max_size_arg, "1000");
             EXPECT_EQ(opts.min_size, 1048575);
             EXPECT_STREQ(opts.min_size_arg, "1048575");
         }},
        {{"a", "b"}, [] { EXPECT_EQ(opts.max_size, -1); EXPECT_EQ(opts.min_size, -1); EXPECT_EQ(opts.whole_file, -1); }},
        {{"--bwlimit=1000", "a", "b"}, [] { EXPECT_EQ(opts.bwlimit, 1000); EXPECT_EQ(opts.bwlimit_writemax, 128000u); }},
        {{"--bwlimit=1M", "a", "b"}, [] { EXPECT_EQ(opts.bwlimit, 1024); }},
        {{"--bwlimit=600b", "a", "b"}, [] { EXPECT_EQ(opts.bwlimit, 1); EXPECT_EQ(opts.bwlimit_writemax, 512u); }},
        {{"--chown=:staff", "a", "b"}, [] { EXPECT_EQ(opts.usermap, nullptr); EXPECT_STREQ(opts.groupmap, "*:staff"); }},
        {{"--chown=bob:staff", "a", "b"}, [] { EXPECT_STREQ(opts.usermap, "*:bob"); EXPECT_STREQ(opts.groupmap, "*:staff"); }},
        {{"--partial-dir=.", "a", "b"}, [] { EXPECT_EQ(opts.partial_dir, nullptr); EXPECT_EQ(opts.keep_partial, 0); }},
        {{"--partial-dir=.part", "a", "b"}, [] { EXPECT_STREQ(opts.partial_dir, ".part"); EXPECT_EQ(opts.keep_partial, 1); }},
        {{"--delay-updates", "a", "b"}, [] { EXPECT_STREQ(opts.partial_dir, ".~tmp~"); EXPECT_EQ(opts.keep_partial, 1); }},
        {{"-P", "a", "b"}, [] { EXPECT_EQ(opts.do_progress, 1); EXPECT_EQ(opts.keep_partial, 1); }},
        {{"a"}, [] { EXPECT_EQ(opts.list_only, 1); EXPECT_EQ(opts.xfer_dirs, 1); }},
        {{"--list-only", "a", "b"}, [] { EXPECT_EQ(opts.list_only, 2); EXPECT_EQ(opts.xfer_dirs, 1); }},
        {{"-n", "a", "b"}, [] { EXPECT_EQ(opts.list_only, 0); EXPECT_EQ(opts.xfer_dirs, 0); }},
        {{"--old-dirs", "a"}, [] {
             EXPECT_EQ(opts.xfer_dirs, 1);
             EXPECT_EQ(opts.recurse, 1);
             EXPECT_EQ(rule_texts(filter_list), std::vector<std::string>{"- /*/*"});
         }},
        {{"-r", "a", "b"}, [] { EXPECT_EQ(opts.xfer_dirs, 1); EXPECT_EQ(opts.relative_paths, 0); EXPECT_EQ(opts.implied_dirs, 0); }},
        {{"-R", "a", "b"}, [] { EXPECT_EQ(opts.relative_paths, 1); EXPECT_EQ(opts.implied_dirs, 1); }},
        {{"-t", "a", "b"}, [] { EXPECT_EQ(opts.preserve_times, 7); }},
        {{"-t", "-J", "a", "b"}, [] { EXPECT_EQ(opts.preserve_times, 3); }},
        {{"-t", "-O", "-J", "a", "b"}, [] { EXPECT_EQ(opts.preserve_times, 1); }},
        {{"-t", "-O", "a", "b"}, [] { EXPECT_EQ(opts.preserve_times, 5); }},
        {{"-t", "-O", "-b", "a", "b"}, [] { EXPECT_EQ(opts.preserve_times, 5); EXPECT_EQ(opts.omit_dir_times, 0); }},
        {{"-t", "-b", "--backup-dir=bk", "a", "b"}, [] {
             // preserve_times is a set of bits, and -t alone turns on 1, 2 and 4, giving 7. -O
             // takes away 2 (giving 5), -J takes away 4 (giving 3), and both together leave 1.
             // With -b and no backup directory the 2 is gone as well while omit_dir_times ends at
             // 0. Here a backup directory is named, so all three bits stay, the directory gains
             // its slash and the suffix defaults to empty.
             EXPECT_EQ(opts.preserve_times, 7);
             EXPECT_STREQ(opts.backup_dir, "bk/");
             EXPECT_STREQ(opts.backup_suffix, "");
         }},
        {{"--backup-dir=././old/", "--suffix=.b", "a", "b"}, [] { EXPECT_STREQ(opts.backup_dir, "old/"); EXPECT_EQ(opts.backup_dir_len, 4); }},
        {{"-b", "-r", "--delete", "a", "b"}, [] { EXPECT_EQ(rule_texts(filter_list), std::vector<std::string>{"-r *~"}); }},
        {{"-b", "-r", "--delete", "--delete-excluded", "a", "b"}, [] { EXPECT_EQ(filter_list.head, nullptr); }},
        {{"-i", "a", "b"}, [] {
             // -i is turned into an output format, and the has_i flag counts how strongly it was
             // asked for: 1 for -i, and 2 for -ii or for "%i%I" on a server. This format is logged
             // before the transfer; the "%n %b" row below shows a format that is not.
             EXPECT_STREQ(opts.stdout_format, "%i %n%L");
             EXPECT_EQ(opts.stdout_format_has_i, 1);
             EXPECT_EQ(opts.log_before_transfer, 1);
         }},
        {{"-ii", "a", "b"}, [] { EXPECT_EQ(opts.stdout_format_has_i, 2); }},
        {{"--out-format=%n %b", "a", "b"}, [] { EXPECT_EQ(opts.log_before_transfer, 0); EXPECT_EQ(opts.stdout_format_has_i, 0); }},
        {{"--out-format=%o %n", "a", "b"}, [] { EXPECT_EQ(opts.stdout_format_has_o_or_i, 1); EXPECT_EQ(opts.stdout_format_has_i, 0); }},
        {{"--server", "--log-format=%i%I", "."}, [] { EXPECT_EQ(opts.stdout_format_has_i, 2); EXPECT_EQ(opts.log_before_transfer, 0); }},
        {{"-v", "a", "b"}, [] { EXPECT_STREQ(opts.stdout_format, "%n%L"); EXPECT_EQ(info_levels[INFO_NAME], 1); }},
        {{"--stats", "a", "b"}, [] { EXPECT_EQ(info_levels[INFO_STATS], 2); }},
        {{"-vv", "--stats", "a", "b"}, [] { EXPECT_EQ(info_levels[INFO_STATS], 3); }},
        {{"--progress", "a", "b"}, [] {
             // --progress works through the output levels too and raises three words. They are
             // separate from opts.do_progress, which the -P row checks.
             EXPECT_EQ(info_levels[INFO_PROGRESS], 1);
             EXPECT_EQ(info_levels[INFO_FLIST], 2);
             EXPECT_EQ(info_levels[INFO_NAME], 1);
         }},
        {{"-n", "a", "b"}, [] { EXPECT_EQ(opts.do_xfers, 0); }},
        {{"--append", "a", "b"}, [] { EXPECT_EQ(opts.append_mode, 1); EXPECT_EQ(opts.inplace, 1); }},
        {{"--append", "--append", "a", "b"}, [] { EXPECT_EQ(opts.append_mode, 1); }},
        {{"--server", "--append", "--append", "."}, [] { EXPECT_EQ(opts.append_mode, 2); }},
        {{"-yy", "--compare-dest=x", "--compare-dest=y", "a", "b"}, [] {
             // The 3 is one more than the two compare directories and not the number of y letters
             // given, so fuzzy_basis depends on basis_dir_cnt once -y is doubled.
             EXPECT_EQ(opts.fuzzy_basis, 3);
             EXPECT_EQ(opts.basis_dir_cnt, 2);
             EXPECT_STREQ(opts.dest_option, "--compare-dest");
         }},
        {{"--ignore-missing-args", "--delete-missing-args", "-r", "a", "b"}, [] { EXPECT_EQ(opts.missing_args, 2); }},
        {{"--max-delete=-5", "a", "b"}, [] { EXPECT_EQ(opts.max_delete, 0); }},
        {{"a", "b"}, [] { EXPECT_EQ(opts.max_delete, INT_MIN); EXPECT_EQ(opts.protect_args, 0); }},
        {{"-D", "a", "b"}, [] { EXPECT_EQ(opts.preserve_devices, 1); EXPECT_EQ(opts.preserve_specials, 1); }},
        {{"-D", "--no-D", "a", "b"}, [] { EXPECT_EQ(opts.preserve_devices, 0); EXPECT_EQ(opts.preserve_specials, 0); }},
        {{"-A", "a", "b"}, [] { EXPECT_EQ(opts.preserve_acls, 1); EXPECT_EQ(opts.preserve_perms, 1); }},
        {{"-M-x", "-M", "--foo=1", "a", "b"}, [] {
             // Slot 0 holds a placeholder for the program name, so the list can be parsed as an
             // argv of its own; that makes the count 3 for two options. The joined form "-M-x" and
             // the separate form store the same kind of entry. A failed assertion leaves only this
             // lambda, but it does keep the lines below from reading missing entries.
             ASSERT_EQ(opts.remote_option_cnt, 3);
             EXPECT_STREQ(opts.remote_options[0], "ARG0");
             EXPECT_STREQ(opts.remote_options[1], "-x");
             EXPECT_STREQ(opts.remote_options[2], "--foo=1");
         }},
        {{"--iconv=-", "a", "b"}, [] { EXPECT_EQ(opts.iconv_opt, nullptr); EXPECT_EQ(opts.need_unsorted_flist, 0); }},
        {{"--iconv=utf8,latin1", "a", "b"}, [] { EXPECT_STREQ(opts.iconv_opt, "utf8,latin1"); EXPECT_EQ(opts.need_unsorted_flist, 1); }},
        {{"--server", "--iconv=x", "--sender", "-vv", ".", "src"}, [] {
             // The roles go to session and the other options to opts. A server gets a single
             // character set here, where a client may give a pair separated by a comma.
             EXPECT_EQ(session.am_server, 1);
             EXPECT_EQ(session.am_sender, 1);
             EXPECT_EQ(opts.verbose, 2);
             EXPECT_STREQ(opts.iconv_opt, "x");
         }},
        {{"--remove-source-files", "a", "b"}, [] { EXPECT_EQ(opts.remove_source_files, 1); EXPECT_EQ(session.need_messages_from_generator, 1); }},
        {{"--remove-sent-files", "a", "b"}, [] { EXPECT_EQ(opts.remove_source_files, 2); }},
        {{"-x", "-x", "-H", "-q", "a", "b"}, [] { EXPECT_EQ(opts.one_file_system, 2); EXPECT_EQ(opts.preserve_hard_links, 1); EXPECT_EQ(opts.quiet, 1); }},
        {{"--modify-window=2", "a", "b"}, [] { EXPECT_EQ(opts.modify_window, 2); EXPECT_EQ(opts.modify_window_set, 1); }},
        {{"-z", "a", "b"}, [] { EXPECT_EQ(opts.do_compression, 1); }},
        {{"--compress-level=0", "a", "b"}, [] { EXPECT_EQ(opts.do_compression, 0); }},
        {{"-F", "-F", "-F", "a", "b"}, [] {
             // The first -F adds the per-directory merge rule and the second one hides the filter
             // files themselves; a third adds nothing more.
             EXPECT_EQ(rule_texts(filter_list), (std::vector<std::string>{": /.tovel-filter", "- .tovel-filter"}));
         }},
        {{"--exclude=+ keep", "--include=- drop", "--exclude=*.o", "a", "b"}, [] {
             // A prefix inside the pattern beats the name of the option: --exclude=+ keep makes an
             // include rule and --include=- drop an exclude rule. Rules stand in the order given.
             EXPECT_EQ(rule_texts(filter_list), (std::vector<std::string>{"+ keep", "- drop", "- *.o"}));
             EXPECT_TRUE(filter_list.head->rflags & RULE_INCLUDE);
         }},
        {{"--super", "a", "b"}, [] { EXPECT_EQ(session.am_root, 2); }},
        {{"--tovel-path=/opt/t", "--tovel-path=/opt/u", "-e", "ssh -p 2", "a", "b"}, [] {
             // A repeated option keeps its last value, and the shell command is stored whole, with
             // its blanks, at this stage.
             EXPECT_STREQ(opts.tovel_path, "/opt/u");
             EXPECT_STREQ(opts.shell_cmd, "ssh -p 2");
         }},
        {{"--daemon", "--port=8730", "--no-detach", "-v", "--dparam=motd file=/m"}, [] {
             // daemon_opt is back at 0 after the parse: the request has been moved to
             // session.am_daemon. The value of --dparam is stored unsplit, with the blank in its
             // name.
             EXPECT_EQ(session.am_daemon, 1);
             EXPECT_EQ(opts.daemon_opt, 0);
             EXPECT_EQ(opts.tovel_port, 8730);
             EXPECT_EQ(opts.no_detach, 1);
             EXPECT_EQ(opts.verbose, 1);
             ASSERT_EQ(dparam_count, 1);
             EXPECT_STREQ(dparam_list[0], "motd file=/m");
         }},
    };
    for (const auto &r : rows) {
        parse_result got = parse(r.args);
        std::string line;
        for (const char *a : r.args)
            line += std::string(a) + " ";
        // An assertion, not an expectation, because the check would otherwise report on settings
        // of a parse that stopped halfway.
        ASSERT_EQ(got.ok, 1) << line << ": " << got.err;
        // The checks fail inside lambdas in the table, where the message alone would not tell
        // which command line was being tested.
        SCOPED_TRACE(line);
        r.check();
    }
}

// The level of `recurse` records where it came from. -a sets 1, which --files-from cancels, while
// an explicit -r together with --files-from ends at 2 and stays.
TEST_F(OptionSettings, FilesFromCancelsImpliedRecursionOnly)
{
    // An array and not a pointer to a literal, because mkstemp writes the final name into it.
    char path[] = "/tmp/tovel-files-from-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the name is needed. The parser opens the list itself and leaves its descriptor in
    // opts.filesfrom_fd.
    close(fd);

    parse_result a = parse({"-a", "--files-from", path, "src", "dst"});
    ASSERT_EQ(a.ok, 1) << a.err;
    EXPECT_EQ(opts.recurse, 0);
    EXPECT_EQ(opts.xfer_dirs, 1);
    EXPECT_EQ(opts.relative_paths, 1);
    EXPECT_GE(opts.filesfrom_fd, 0);
    // The descriptor stays open after a parse, and the next parse starts with a reset, so it has
    // to be closed while its number is still known.
    close(opts.filesfrom_fd);

    parse_result r = parse({"-r", "--files-from", path, "src", "dst"});
    ASSERT_EQ(r.ok, 1) << r.err;
    EXPECT_EQ(opts.recurse, 2);
    close(opts.filesfrom_fd);
    unlink(path);

    // With a host in front, the value is split at the colon: the path stays in files_from and the
    // host goes to filesfrom_host.
    parse_result remote = parse({"--files-from=host:list", "src", "dst"});
    ASSERT_EQ(remote.ok, 1) << remote.err;
    EXPECT_STREQ(opts.files_from, "list");
    EXPECT_STREQ(opts.filesfrom_host, "host");
}

TEST_F(OptionSettings, EnvironmentDefaults)
{
    setenv("TOVEL_PROTECT_ARGS", "1", 1);
    setenv("TOVEL_PARTIAL_DIR", ".pdir", 1);
    setenv("TOVEL_ICONV", "utf8", 1);
    // --partial names no directory, so ".pdir" can only have come from the environment.
    parse_result r = parse({"--partial", "a", "b"});
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(opts.protect_args, 1);
    EXPECT_STREQ(opts.partial_dir, ".pdir");
    EXPECT_STREQ(opts.iconv_opt, "utf8");

    // The command line wins over the environment: --no-s turns the protection off while the
    // variable still says 1. The character set, which no option mentions, still comes from its
    // variable.
    parse_result explicit_off = parse({"--no-s", "a", "b"});
    EXPECT_EQ(explicit_off.ok, 1);
    EXPECT_EQ(opts.protect_args, 0);
    EXPECT_STREQ(opts.iconv_opt, "utf8");

    // A server ignores all three variables, even with --partial given. Its settings are to come
    // from the client's command line and not from the account it runs under.
    parse_result server = parse({"--server", "--partial", "."});
    EXPECT_EQ(server.ok, 1);
    EXPECT_EQ(opts.protect_args, 0);
    EXPECT_EQ(opts.partial_dir, nullptr);
    EXPECT_EQ(opts.iconv_opt, nullptr);

    // The value counts, not just the presence of the variable: "0" leaves the setting off.
    setenv("TOVEL_PROTECT_ARGS", "0", 1);
    parse({"a", "b"});
    EXPECT_EQ(opts.protect_args, 0);
    // The environment belongs to the whole process, so later parses would pick these defaults up.
    unsetenv("TOVEL_PROTECT_ARGS");
    unsetenv("TOVEL_PARTIAL_DIR");
    unsetenv("TOVEL_ICONV");
}

// With -s the server's real options arrive later on the stream, so the parser returns success
// before it works out derived settings. That shows in xfer_dirs, still at its unset -1, although
// -r in a full parse makes it 1.
TEST_F(OptionSettings, ServerWithProtectedArgsStopsEarly)
{
    parse_result r = parse({"--server", "-s", "-r", "."});
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(opts.protect_args, 1);
    EXPECT_EQ(session.am_starting_up, 1);
    EXPECT_EQ(opts.xfer_dirs, -1);
}

TEST_F(Refusals, RefusedOptionsAndWhatTheyImply)
{
    struct row {
        const char *refuse;
        std::vector<const char *> args;
        // Set as session.am_sender before the parse, since what an option implies can depend on
        // the direction: --remove-source-files counts as deleting only where the server is the
        // sending side.
        bool sender;
        const char *err; // null: parse succeeds
    };
    // A refuse word can be a long name, a short letter such as "t", or a wildcard such as "d*";
    // words are separated by blanks, and one that matches no option has no effect. Options that
    // bring in a refused one are refused too, and the message names the refused one: -P reports
    // --partial, --append reports --inplace, and --compress-level=5 reports --compress. Level 0
    // passes because it turns compression off. Refusing "no-iconv" rejects a command line that has
    // no --iconv.
    const row rows[] = {
        {"delete", {"--server", "-r", "--delete-after", "."}, false, "The server is configured to refuse --delete\n"},
        {"delete", {"--server", "--remove-source-files", "."}, true, "The server is configured to refuse --delete\n"},
        {"delete", {"--server", "--remove-source-files", "."}, false, nullptr},
        {"d*", {"--server", "-a", "."}, false, "The server is configured to refuse --dirs (-d)\n"},
        {"d*", {"--server", "--delete-during", "."}, false, "The server is configured to refuse --delete-during\n"},
        {"d*", {"--server", "-r", "."}, false, nullptr},
        {"t", {"--server", "-a", "."}, false, "The server is configured to refuse --times (-t)\n"},
        {"compress", {"--server", "-z", "."}, false, "The server is configured to refuse --compress (-z)\n"},
        {"compress", {"--server", "--compress-level=5", "."}, false, "The server is configured to refuse --compress (-z)\n"},
        {"compress", {"--server", "--compress-level=0", "."}, false, nullptr},
        {"partial", {"--server", "-P", "."}, false, "The server is configured to refuse --partial\n"},
        {"D", {"--server", "-D", "."}, false, "The server is configured to refuse -D\n"},
        {"inplace", {"--server", "--append", "."}, false, "The server is configured to refuse --inplace\n"},
        {"no-iconv", {"--server", "."}, false, "The server is configured to refuse --no-iconv\n"},
        {"delete-before", {"--server", "-r", "--delete", "."}, false, nullptr},
        {"delete-before delete-during", {"--server", "-r", "--delete", "."}, false,
         "The server is configured to refuse --delete-during\n"},
        {"nothing-like-this", {"--server", "-r", "."}, false, nullptr},
    };
    for (const auto &r : rows) {
        parse_result got = parse(r.args, [&] {
            set_refuse_options(r.refuse);
            session.am_sender = r.sender;
        });
        // The second argument is used as the label because the first is --server throughout.
        SCOPED_TRACE(std::string(r.refuse) + " / " + r.args[1]);
        EXPECT_EQ(got.ok, r.err == nullptr);
        // A parse that succeeds must leave the error text empty. The null has to be mapped to ""
        // first, since a std::string cannot be compared with a null pointer.
        EXPECT_EQ(got.err, r.err ? r.err : "");
    }

    // A bare --delete leaves the moment of deletion open, and the parser picks one that is not
    // refused: with "before" refused it takes "during", and the other way round. The row above
    // that refuses both shows the case with no way out, which is reported as --delete-during.
    parse_result fallback = parse({"--server", "-r", "--delete", "."}, [] { set_refuse_options("delete-before"); });
    ASSERT_EQ(fallback.ok, 1);
    EXPECT_EQ(opts.delete_during, 1);
    parse_result fallback2 = parse({"--server", "-r", "--delete", "."}, [] { set_refuse_options("delete-during"); });
    ASSERT_EQ(fallback2.ok, 1);
    EXPECT_EQ(opts.delete_before, 1);
}

TEST_F(Refusals, DaemonRefusesLogFileAndIconvWithoutCharset)
{
    // No refuse list is set in the first two parses: being a daemon is enough to refuse
    // --log-file, and to refuse --iconv as long as the module has no character set.
    parse_result log = parse({"--server", "--log-file=/tmp/x", "."}, [] { session.am_daemon = 1; });
    EXPECT_EQ(log.err, "The server is configured to refuse --log-file\n");
    parse_result iconv = parse({"--server", "--iconv=utf8", "."}, [] { session.am_daemon = 1; });
    EXPECT_EQ(iconv.err, "The server is configured to refuse --iconv\n");
    // Here the refusal comes from module_refuse_options, the module's own setting, and not from a
    // call to set_refuse_options.
    parse_result module = parse({"--server", "-c", "."}, [] {
        session.am_daemon = 1;
        session.module_charset = "utf8";
        module_refuse_options = "checksum";
    });
    EXPECT_EQ(module.err, "The server is configured to refuse --checksum (-c)\n");
    // The same command line as in the second parse; the character set is the one difference, and
    // it makes the parse succeed.
    parse_result fine = parse({"--server", "--iconv=utf8", "."}, [] {
        session.am_daemon = 1;
        session.module_charset = "utf8";
    });
    EXPECT_EQ(fine.ok, 1) << fine.err;
}

TEST_F(SizeArgs, ParseTable)
{
    struct row {
        const char *arg;
        // The unit used for a number that has none: "100" is 100 with 'b' and 102400 with 'K'. A
        // unit in the argument overrides it, so "2mb" is 2000000 even with 'K'.
        char def;
        int64 want;
        const char *rewritten; // null: the argument is left as given
    };
    // A bare letter or "KiB" means powers of 1024 and "KB" powers of 1000, in either case of
    // letter. After the unit only +1 or -1 is accepted here, so "1K+2" is invalid. Bad input gives
    // -1, and so does a value too large for 64 bits, such as 99999999999G. Rewriting to plain
    // digits shows up with the default 'b' only; with 'K' those digits would mean 1024 times as
    // much when read again.
    const row rows[] = {
        {"1.5K", 'b', 1536, nullptr},
        {"10KB", 'b', 10000, "10000"},
        {"10KiB", 'b', 10240, nullptr},
        {"1M-1", 'b', 1048575, "1048575"},
        {"1G+1", 'b', 1073741825, "1073741825"},
        {"100", 'b', 100, nullptr},
        {"100", 'K', 102400, nullptr},
        {"2mb", 'K', 2000000, nullptr},
        {"0", 'K', 0, nullptr},
        {"2X", 'b', -1, nullptr},
        {"", 'b', -1, nullptr},
        {".", 'b', -1, nullptr},
        {"-5", 'b', -1, nullptr},
        {"1K+2", 'b', -1, nullptr},
        {"1Kx", 'b', -1, nullptr},
        {"1Kib", 'b', 1024, nullptr},
        {"99999999999G", 'b', -1, nullptr},
    };
    for (const auto &r : rows) {
        // The parser gets the address of this local pointer and may aim it at new text. The table
        // holds literals, so it must not write through the pointer.
        char *arg = (char *)r.arg;
        EXPECT_EQ(parse_size_arg(&arg, r.def), r.want) << r.arg;
        EXPECT_STREQ(arg, r.rewritten ? r.rewritten : r.arg) << r.arg;
    }
}

TEST_F(HostSpecs, RemoteAndDaemonForms)
{
    struct row {
        const char *arg;
        bool with_port;
        // The port before the call. It stays unless the spec names one: "host::mod" keeps 8730,
        // while a value of 0 is replaced by 873 in the daemon forms.
        int preset_port;
        const char *host; // null: local
        const char *path;
        int port;
    };
    const row rows[] = {
        {"host:path/x", true, 0, "host", "path/x", 0},
        {"user@host:/abs", true, 0, "user@host", "/abs", 0},
        {"host::mod/x", true, 0, "host", "mod/x", 873},
        {"host::mod", true, 8730, "host", "mod", 8730},
        {"tovel://host/mod/x", true, 0, "host", "mod/x", 873},
        {"TOVEL://u@host:9000/mod", true, 0, "u@host", "mod", 9000},
        {"tovel://host", true, 555, "host", "", 555},
        {"[::1]:path", true, 0, "::1", "path", 0},
        {"u@[fe80::1]::m", true, 0, "u@fe80::1", "m", 873},
        {"tovel://[::1]:99/m", true, 0, "::1", "m", 99},
        {"dir/host:x", true, 0, nullptr, nullptr, 0},
        {"plainfile", true, 0, nullptr, nullptr, 0},
        {"[::1]x:path", true, 0, nullptr, nullptr, 0},
        // A URL with a bad port falls back to the remote-shell form.
        {"tovel://host:12x/m", true, 0, "tovel", "//host:12x/m", 0},
        {"host:list", false, 0, "host", "list", 0},
    };
    for (const auto &r : rows) {
        char *host = nullptr;
        int port = r.preset_port;
        // Passing no port pointer is allowed and is what the last row tests; the caller then gets
        // the host and path alone.
        char *path = check_for_hostspec((char *)r.arg, &host, r.with_port ? &port : nullptr);
        if (!r.host) {
            EXPECT_EQ(path, nullptr) << r.arg;
            continue;
        }
        ASSERT_NE(path, nullptr) << r.arg;
        EXPECT_STREQ(host, r.host) << r.arg;
        EXPECT_STREQ(path, r.path) << r.arg;
        if (r.with_port) {
            EXPECT_EQ(port, r.port) << r.arg;
        }
        // The host is a heap copy that the caller owns. The path is not freed here.
        free(host);
    }
}

TEST_F(HostSpecs, CountArgs)
{
    // The count runs to the null entry and leaves it out; a null list counts as empty instead of
    // being read.
    const char *three[] = {"a", "b", "c", nullptr};
    EXPECT_EQ(count_args(three), 3);
    EXPECT_EQ(count_args(nullptr), 0);
}

TEST_F(OutputWords, ParseLevelsAndPriorities)
{
    struct row {
        std::vector<const char *> args;
        std::function<void()> check;
    };
    // Words are read from left to right and a later one replaces an earlier one of the same list.
    // Case is ignored, and a word without a digit means level 1.
    const row rows[] = {
        {{"--info=name2,progress0", "a", "b"}, [] {
             EXPECT_EQ(info_levels[INFO_NAME], 2);
             EXPECT_EQ(info_levels[INFO_PROGRESS], 0);
         }},
        {{"--info=ALL3,stats0", "a", "b"}, [] {
             // "ALL3" sets all the words first and "stats0" then takes one back; in the other
             // order nothing would be left at 0.
             for (int j = 0; j < COUNT_INFO; j++)
                 EXPECT_EQ(info_levels[j], j == INFO_STATS ? 0 : 3) << info_words[j].name;
         }},
        {{"--debug=Io9,filter", "a", "b"}, [] {
             // A level above the highest is cut to it, so 9 becomes 4.
             EXPECT_EQ(debug_levels[DEBUG_IO], 4);
             EXPECT_EQ(debug_levels[DEBUG_FILTER], 1);
         }},
        {{"--debug=all2,none", "a", "b"}, [] {
             // "none" comes last and wipes out what "all2" has set.
             for (int j = 0; j < COUNT_DEBUG; j++)
                 EXPECT_EQ(debug_levels[j], 0);
         }},
        // Explicit words survive the -v bundles applied after scanning.
        {{"-vv", "--info=name0", "a", "b"}, [] {
             // Scanning has finished when the levels for -vv are applied, so order alone would set
             // NAME to 2. The user's word has the higher priority and keeps it at 0, while MISC
             // and DELTASUM take their values from the second step.
             EXPECT_EQ(info_levels[INFO_NAME], 0);
             EXPECT_EQ(info_levels[INFO_MISC], 2);
             EXPECT_EQ(debug_levels[DEBUG_DELTASUM], 1);
         }},
        {{"-vvvvvvv", "a", "b"}, [] {
             // Seven steps ask for more than there are bundles, and the highest one is used. IO
             // stays at 0, so it has to be named in --debug to be seen.
             EXPECT_EQ(debug_levels[DEBUG_DELTASUM], 4);
             EXPECT_EQ(debug_levels[DEBUG_HASH], 1);
             EXPECT_EQ(debug_levels[DEBUG_IO], 0);
         }},
    };
    for (const auto &r : rows) {
        parse_result got = parse(r.args);
        ASSERT_EQ(got.ok, 1) << r.args[0] << ": " << got.err;
        SCOPED_TRACE(r.args[0]);
        r.check();
    }
}

TEST_F(OutputWords, OptionTextForThePeer)
{
    // Picks the words worth sending: those that concern a server that receives. The others are
    // left out of the text.
    const int receiver_side = W_SRV | W_REC;
    struct row {
        const char *info;  // user --info value, or null for none
        const char *debug; // user --debug value, or null
        int verbose_steps;
        const char *want_info; // null: no option
        const char *want_debug;
    };
    // Only what -v does not already tell the peer is sent. Two verbose steps alone give no option,
    // and NAME2 is sent in the second row because one step gives NAME only level 1. Level 1 is
    // written without a digit. When many words share a level the text starts with ALL and lists
    // the exceptions: "ALL2,NAME0,SKIP". In the last row "send", at level 1, adds no exception to
    // ALL4.
    const row rows[] = {
        {nullptr, nullptr, 2, nullptr, nullptr},
        {"name2", nullptr, 1, "--info=NAME2", nullptr},
        {"copy,name", nullptr, 0, "--info=COPY,NAME", nullptr},
        {"ALL2", nullptr, 0, "--info=ALL2", nullptr},
        {"ALL2,name0,skip", nullptr, 0, "--info=ALL2,NAME0,SKIP", nullptr},
        {"none", "all", 0, "--info=NONE", "--debug=ALL"},
        {"progress", nullptr, 0, nullptr, nullptr}, // a client-only word
        {nullptr, "all4,send", 0, nullptr, "--debug=ALL4"},
    };
    for (const auto &r : rows) {
        reset_options_for_test();
        if (r.info)
            parse_output_words(info_words, info_levels, r.info, USER_PRIORITY);
        if (r.debug)
            parse_output_words(debug_words, debug_levels, r.debug, USER_PRIORITY);
        // Applied after the user's words, as the parser does, and at a lower priority, so it fills
        // in the words the user left alone.
        set_output_verbosity(r.verbose_steps, DEFAULT_PRIORITY);
        char *info = make_output_option(info_words, info_levels, receiver_side);
        char *debug = make_output_option(debug_words, debug_levels, receiver_side);
        SCOPED_TRACE(std::string(r.info ? r.info : "-") + " / " + (r.debug ? r.debug : "-"));
        // EXPECT_STREQ accepts null pointers and treats null as equal to null only, so "no option"
        // and an empty text stay apart.
        EXPECT_STREQ(info, r.want_info);
        EXPECT_STREQ(debug, r.want_debug);
        // The text is allocated for the caller; free accepts the null that stands for no option.
        free(info);
        free(debug);
    }
}

TEST_F(OutputWords, DaemonLimitCapsAndOutranksUserSettings)
{
    reset_options_for_test();
    parse_output_words(info_words, info_levels, "all4", USER_PRIORITY);
    parse_output_words(debug_words, debug_levels, "deltasum3", USER_PRIORITY);
    // The cap is the set of levels that one verbose step gives. NAME and STATS fall from 4 to 1,
    // and BACKUP falls to 0 because it first appears in the second step. DELTASUM goes from 3 to 0
    // for the same reason.
    limit_output_verbosity(1);
    EXPECT_EQ(info_levels[INFO_NAME], 1);
    EXPECT_EQ(info_levels[INFO_STATS], 1);
    EXPECT_EQ(info_levels[INFO_BACKUP], 0);
    EXPECT_EQ(debug_levels[DEBUG_DELTASUM], 0);
    // The limit also ranks above the user, so asking again afterwards changes nothing.
    parse_output_words(info_words, info_levels, "backup2", USER_PRIORITY);
    EXPECT_EQ(info_levels[INFO_BACKUP], 0);

    // Levels already under the cap stay as they are.
    reset_options_for_test();
    parse_output_words(info_words, info_levels, "name", USER_PRIORITY);
    // Two steps allow NAME up to 2, so level 1 is not touched. A word under its cap is not locked
    // either: the request for "name2" just below still succeeds.
    limit_output_verbosity(2);
    EXPECT_EQ(info_levels[INFO_NAME], 1);
    parse_output_words(info_words, info_levels, "name2", USER_PRIORITY);
    EXPECT_EQ(info_levels[INFO_NAME], 2);

    // Negating silences the output without losing the levels: -2 fails the INFO_GTE test for level
    // 1, and a second call brings back 2. It therefore has to be called in pairs.
    negate_output_levels();
    EXPECT_EQ(info_levels[INFO_NAME], -2);
    EXPECT_FALSE(INFO_GTE(NAME, 1));
    negate_output_levels();
    EXPECT_EQ(info_levels[INFO_NAME], 2);
    reset_output_levels();
    EXPECT_EQ(info_levels[INFO_NAME], 0);
}

TEST_F(OutputWords, HelpListsWordsAndVerbositySteps)
{
    child_result info = run_child([] { output_item_help(info_words); exit(0); });
    // The list starts with the first word of the table, so a word added in front of BACKUP changes
    // this text.
    EXPECT_EQ(info.out.rfind("Use OPT or OPT1 for level 1 output, OPT2 for level 2, etc.; OPT0 silences.\n\n"
                             "BACKUP     Mention files backed up\n",
                             0),
              0u);
    // The words for each step come from the same bundles that -v applies, so this also pins what
    // -v and -vv turn on. Steps without words are still printed, with the blank after the bracket.
    const char *tail = "ALL        Set all --info options (e.g. all4)\n"
                       "NONE       Silence all --info options (same as all0)\n"
                       "HELP       Output this help message\n"
                       "\n"
                       "Options added for each increase in verbose level:\n"
                       "1) COPY,DEL,FLIST,MISC,NAME,STATS,SYMSAFE\n"
                       "2) BACKUP,MISC2,MOUNT,NAME2,REMOVE,SKIP\n"
                       "3) \n"
                       "4) \n"
                       "5) \n";
    // Stops the test if the output is too short, because the subtraction in the next line would
    // wrap around to a huge position.
    ASSERT_GE(info.out.size(), strlen(tail));
    EXPECT_EQ(info.out.substr(info.out.size() - strlen(tail)), tail);

    child_result debug = run_child([] { output_item_help(debug_words); exit(0); });
    // Taken from the middle of the text, so it is searched for: the last word of the table with
    // its range of levels, then the blank line. The debug bundles begin at step 2, which leaves
    // step 1 empty.
    EXPECT_NE(debug.out.find("\nTIME       Debug setting of modified times (levels 1-2)\n\n"), std::string::npos);
    EXPECT_NE(debug.out.find("\n1) \n2) BIND,CONNECT,CMD,DEL,DELTASUM,DUP,FILTER,FLIST,ICONV\n"
                             "3) ACL,BACKUP,CONNECT2,DEL2,DELTASUM2,EXIT,FILTER2,FLIST2,FUZZY,GENR,OWN,RECV,SEND,TIME\n"),
              std::string::npos)
        << debug.out;
}

namespace {

// Runs server_options for the options in `args` as a client.
std::vector<std::string> server_args_for(std::vector<const char *> args, bool sender)
{
    parse_result r = parse(args);
    EXPECT_EQ(r.ok, 1) << r.err;
    // Has to follow the parse, which starts by resetting the session. The direction is not decided
    // by the option parser, so the test sets it.
    session.am_sender = sender;
    char *out[200];
    int ac = 0;
    server_options(out, &ac);
    std::vector<std::string> v;
    for (int i = 0; i < ac; i++)
        v.push_back(out[i] ? out[i] : "<null>");
    return v;
}

} // namespace

TEST_F(ServerArgs, ListForTheServer)
{
    using V = std::vector<std::string>;
    struct row {
        // The paths only complete the command line; server_options doesn't add them to its list.
        std::vector<const char *> args;
        // True when the local side sends. When it is false the server has to send, and the list
        // then has --sender right after --server.
        bool sender;
        // The short options are gathered into one word in a fixed order, whatever order the user
        // chose, and end with "e." and the capability letters. "{i}" marks a letter that is filled
        // in below; a row without it expects no "i".
        V want;
    };
    // Options go only where they matter. --delete-before, --partial and -E are sent to a receiving
    // server and dropped for a sending one, while -L and -k are sent only to a sending one. Some
    // are translated: --devices becomes -D with --no-specials, --chown becomes two maps,
    // --append-verify becomes --append twice, --max-delete=0 becomes -1, and -d with --delete adds
    // --no-r so that deleting doesn't turn recursion on. Of a pair of character sets the server
    // gets the second. Options given with -M are passed on unchanged at the end.
    const row rows[] = {
        {{"-a", "-v", "a", "h:b"}, true, V{"--server", "-vlogDtpre.{i}Ls"}},
        {{"-r", "-n", "--delete", "a", "h:b"}, true, V{"--server", "-nre.{i}Ls", "--delete"}},
        {{"-r", "--delete-before", "h:a", "b"}, false, V{"--server", "--sender", "-re.Ls"}},
        {{"-r", "--delete-before", "a", "h:b"}, true, V{"--server", "-re.{i}Ls", "--delete-before"}},
        {{"--partial", "h:a", "b"}, false, V{"--server", "--sender", "-e.Ls"}},
        {{"--partial", "a", "h:b"}, true, V{"--server", "-e.Ls", "--partial"}},
        {{"-s", "--iconv=utf8,latin1", "-r", "a", "h:b"}, true, V{"--server", "-sre.{i}Ls", "--iconv=latin1", "<null>"}},
        {{"-d", "--delete", "a", "h:b"}, true, V{"--server", "-de.Ls", "--no-r", "--delete"}},
        {{"-yy", "-HH", "-xx", "-O", "-L", "--compare-dest=c", "a", "h:b"}, true,
         V{"--server", "-OyyHHxxe.Ls", "--compare-dest", "c"}},
        {{"-L", "-k", "-E", "h:a", "b"}, false, V{"--server", "--sender", "-Lke.Ls"}},
        {{"-E", "-z", "--compress-level=3", "a", "h:b"}, true, V{"--server", "-Eze.Ls", "--compress-level=3"}},
        {{"--devices", "a", "h:b"}, true, V{"--server", "-De.Ls", "--no-specials"}},
        {{"--specials", "a", "h:b"}, true, V{"--server", "-e.Ls", "--specials"}},
        {{"-i", "a", "h:b"}, true, V{"--server", "-e.Ls", "--log-format=%i"}},
        {{"--out-format=%n", "a", "h:b"}, true, V{"--server", "-e.Ls", "--log-format=X"}},
        {{"-B", "2048", "--timeout=30", "--bwlimit=100", "a", "h:b"}, true,
         V{"--server", "-e.Ls", "-B2048", "--timeout=30", "--bwlimit=100"}},
        {{"-b", "--backup-dir=old", "--suffix=.bak", "a", "h:b"}, true,
         V{"--server", "-be.Ls", "--backup-dir", "old/", "--suffix=.bak"}},
        {{"--max-delete=0", "--max-size=1KB", "a", "h:b"}, true, V{"--server", "-e.Ls", "--max-delete=-1", "--max-size", "1000"}},
        {{"-r", "--delete-delay", "--delete-excluded", "--force", "a", "h:b"}, true,
         V{"--server", "-re.{i}Ls", "--delete-delay", "--delete-excluded", "--force"}},
        {{"--skip-compress=gz/zip", "h:a", "b"}, false, V{"--server", "--sender", "-e.Ls", "--skip-compress=gz/zip"}},
        {{"--ignore-missing-args", "h:a", "b"}, false, V{"--server", "--sender", "-e.Ls", "--ignore-missing-args"}},
        {{"--ignore-missing-args", "a", "h:b"}, true, V{"--server", "-e.Ls"}},
        {{"--partial-dir=.p", "--delay-updates", "a", "h:b"}, true, V{"--server", "-e.Ls", "--partial-dir", ".p", "--delay-updates"}},
        {{"--delay-updates", "a", "h:b"}, true, V{"--server", "-e.Ls", "--delay-updates"}},
        {{"--link-dest=/x", "--temp-dir=/t", "--chown=u:g", "a", "h:b"}, true,
         V{"--server", "-e.Ls", "--usermap=*:u", "--groupmap=*:g", "--temp-dir", "/t", "--link-dest", "/x"}},
        {{"--info=name2", "a", "h:b"}, true, V{"--server", "-e.Ls", "--log-format=X", "--info=NAME2"}},
        {{"-v", "--info=name2", "h:a", "b"}, false, V{"--server", "--sender", "-ve.Ls", "--info=NAME2"}},
        {{"--append-verify", "a", "h:b"}, true, V{"--server", "-e.Ls", "--append", "--append"}},
        {{"-R", "--no-implied-dirs", "a", "h:b"}, true, V{"--server", "-Re.Ls", "--no-implied-dirs"}},
        {{"--files-from=h:list", "-0", "a", "h:b"}, true, V{"--server", "-Re.Ls", "--files-from", "list", "--from0"}},
        {{"--remove-source-files", "--preallocate", "a", "h:b"}, true, V{"--server", "-e.Ls", "--remove-source-files", "--preallocate"}},
        {{"-M--fancy", "-M-q", "a", "h:b"}, true, V{"--server", "-e.Ls", "--fancy", "-q"}},
    };
    for (const auto &r : rows) {
        std::string line;
        for (const char *a : r.args)
            line += std::string(a) + " ";
        V got = server_args_for(r.args, r.sender);
        // "i" stands in the capability string exactly when incremental
        // recursion is allowed, which the protocol unit decides.
        V want = r.want;
        // Works on a copy since the rows are const. The flag is read after server_args_for,
        // because it belongs to the settings of the row just parsed. Three characters are
        // replaced, so "-re.{i}Ls" becomes "-re.iLs" or "-re.Ls".
        for (std::string &w : want) {
            size_t at = w.find("{i}");
            if (at != std::string::npos)
                w.replace(at, 3, opts.allow_inc_recurse ? "i" : "");
        }
        EXPECT_EQ(got, want) << line;
    }
}

TEST_F(ServerArgs, OldProtocolHasNoCapabilityString)
{
    // At protocol 29 the word of short options ends with the user's letters, without the "e." part
    // that the rows above have.
    EXPECT_EQ(server_args_for({"--protocol=29", "-r", "a", "h:b"}, true), std::vector<std::string>({"--server", "-r"}));
}

TEST_F(ServerArgs, OverflowsEndTheRun)
{
    child_result letters = run_child([] {
        // A valid command line with more letters than the word of short options can hold.
        // server_options has to end the process instead of cutting the word short.
        parse({"-vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv", "a", "h:b"});
        session.am_sender = 1;
        char *out[200];
        int ac = 0;
        server_options(out, &ac);
        // If the overflow went unnoticed, the child would end here with 0, which the check for 22
        // tells apart.
        exit(0);
    });
    EXPECT_EQ(letters.code, 22);
    EXPECT_EQ(letters.err.rfind("argstr overflow in server_options().\n", 0), 0u) << letters.err;

    child_result remote = run_child([] {
        std::vector<const char *> args;
        // 140 options are past the limit on remote options but well within the 400 slots of `out`,
        // so it is that limit which ends the run and not this array.
        for (int i = 0; i < 140; i++)
            args.push_back("-M-x");
        args.push_back("a");
        args.push_back("h:b");
        parse(args);
        session.am_sender = 1;
        char *out[400];
        int ac = 0;
        server_options(out, &ac);
        exit(0);
    });
    EXPECT_EQ(remote.code, 1);
    EXPECT_EQ(remote.err.rfind("too many remote options specified.\n", 0), 0u) << remote.err;
}

// With -s only the short options stand on the command line. The rest, including the paths, is
// written to the stream as words ended by NUL, which spares them the splitting of a remote shell.
TEST_F(ServerArgs, ProtectedArgsTravelOnTheStream)
{
    parse_result r = parse({"-s", "-r", "--timeout=5", "src", "h:dst"});
    ASSERT_EQ(r.ok, 1) << r.err;
    session.am_sender = 1;
    char *args[64];
    int ac = 0;
    server_options(args, &ac);
    // Completes the list as a caller would: the dot that ends the options, an empty path and a
    // path with a blank, then the null that ends the array.
    args[ac++] = (char *)".";
    args[ac++] = (char *)"";
    args[ac++] = (char *)"dst dir";
    args[ac] = nullptr;
    ASSERT_EQ(std::string(args[1]), opts.allow_inc_recurse ? "-sre.iLs" : "-sre.Ls");
    // The null after the short options is the border: entries 0 and 1 are for the command line,
    // and the stream starts with what follows.
    ASSERT_EQ(args[2], nullptr);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    send_protected_args(fds[1], args);
    // drain() needs the end of file, so the write end has to be closed first. The message is small
    // enough to wait in the pipe without a reader.
    close(fds[1]);
    const std::string wire = drain(fds[0]);
    // "tovel" takes the place of argv[0]. The empty path travels as ".", since an empty word marks
    // the end of the list; the second of the two closing NULs is that empty word. The literal has
    // one more NUL of its own, which "sizeof want - 1" leaves out.
    const char want[] = "tovel\0--timeout=5\0.\0.\0dst dir\0\0";
    EXPECT_EQ(wire, std::string(want, sizeof want - 1));
}

// The other half of the previous test: the same bytes are read with NUL as the separator. The
// short options are not among them, so the result holds only what was on the stream, with the dot
// in place of the empty path.
TEST_F(ServerArgs, ReadArgsTakesBackWhatWasSent)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char wire[] = "tovel\0--timeout=5\0.\0.\0dst dir\0\0";
    ASSERT_EQ(write(fds[1], wire, sizeof wire - 1), (ssize_t)(sizeof wire - 1));
    close(fds[1]);

    char buf[PATHBUF_LEN];
    char **argv = nullptr;
    int argc = 0;
    read_args(fds[0], nullptr, buf, sizeof buf, 1, &argv, &argc, nullptr);
    close(fds[0]);
    std::vector<std::string> got(argv, argv + argc);
    EXPECT_EQ(got, (std::vector<std::string>{"tovel", "--timeout=5", ".", ".", "dst dir"}));
    // The list ends with a null like any argv, so it can be passed straight to the parser. The
    // null is not counted in argc.
    EXPECT_EQ(argv[argc], nullptr);
}

TEST_F(ServerArgs, ReadArgsForADaemonModule)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Without NUL separators each line is one argument, and the empty line ends the list.
    // "ignored" stands behind it and must not become an argument.
    const char text[] = "--server\n-r\n.\nmod/a\nmod/b\n\nignored\n";
    ASSERT_EQ(write(fds[1], text, sizeof text - 1), (ssize_t)(sizeof text - 1));
    close(fds[1]);

    reset_options_for_test();
    // read_args depends on this setting. No command line is parsed here to settle it, so the test
    // does.
    opts.protect_args = 0;
    char buf[PATHBUF_LEN];
    char **argv = nullptr, *request = nullptr;
    int argc = 0;
    read_args(fds[0], (char *)"mod", buf, sizeof buf, 0, &argv, &argc, &request);
    close(fds[0]);
    // The entries up to the dot sit at fixed places: the daemon's name, two options and the dot.
    // What the paths turn into is left open, hence "at least"; the assertion protects the indexing
    // below.
    ASSERT_GE(argc, 4);
    EXPECT_STREQ(argv[0], "toveld");
    EXPECT_STREQ(argv[1], "--server");
    EXPECT_STREQ(argv[3], ".");
    // The request keeps the paths as the client wrote them, with the module name, joined by
    // blanks.
    EXPECT_STREQ(request, "mod/a mod/b");
}

TEST_F(ServerArgs, OverlongReceivedArgumentIsRefused)
{
    // The reader ends the process when an argument does not fit, so it runs in a child. Code 98
    // means that setting up the pipe failed, which can't be confused with the expected 2.
    child_result r = run_child([] {
        int fds[2];
        if (pipe(fds) < 0)
            exit(98);
        // 100 letters and their NUL make 101 bytes, against a buffer of 64 bytes.
        std::string arg(100, 'a');
        arg.push_back('\0');
        if (write(fds[1], arg.data(), arg.size()) < 0)
            exit(98);
        close(fds[1]);
        char buf[64];
        char **argv;
        int argc;
        read_args(fds[0], nullptr, buf, sizeof buf, 1, &argv, &argc, nullptr);
        exit(0);
    });
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("too long"), std::string::npos);
}

// Tests the decoding step alone. get_args reads from a byte buffer and returns a status instead of
// exiting, so failures can be checked here without a child process or a pipe.
TEST_F(ServerArgs, ArgumentListsDecodeFromBytes)
{
    // Decoding errors end with the name of the role that found them; it is asked for here so that
    // the expected text fits whatever role the test runs in.
    const std::string who = std::string("[") + who_am_i() + "]\n";
    struct {
        const char *name;
        // The first case gives its length because the text has NULs inside, at which the plain
        // constructor would stop. The 24 bytes are 15 for four words, one for the empty word that
        // ends the list, and 8 that must stay unread.
        std::string bytes;
        int rl_nulls;
        const char *mod;
        // An argument needs room for its NUL, so a buffer of 8 holds at most 7 characters. The
        // message for that buffer speaks of "7 or more bytes".
        size_t bufsize;
        // After an error the list still holds the arguments read before it, as in the last case,
        // where the dot came through and the long path did not.
        std::vector<std::string> argv;
        const char *request;
        const char *error; // the message before " [who]", or null
    } cases[] = {
        {"NUL-ended words", std::string("tovel\0-r\0.\0a b\0\0ignored\0", 24), 1, nullptr, 64,
         {"tovel", "-r", ".", "a b"}, "a b", nullptr},
        {"lines, the list ending with the bytes", "--server\n.\nx\ny", 0, nullptr, 64,
         {"--server", ".", "x", "y"}, "x y", nullptr},
        {"a module's list starts with the daemon's name", "--server\n.\nmod/a\n\n", 0, "mod", 64,
         {"toveld", "--server", ".", "/a"}, "mod/a", nullptr},
        {"an argument that fills the buffer", std::string(8, 'o') + "\n", 0, nullptr, 8, {}, "",
         "received an argument of 7 or more bytes, which is too long"},
        {"a path that fills it", ".\n" + std::string(20, 'p') + "\n", 0, nullptr, 8, {"."}, "",
         "received an argument of 7 or more bytes, which is too long"},
    };
    for (const auto &c : cases) {
        reset_options_for_test();
        opts.protect_args = 0;
        wire_reader r;
        // The reader works on the bytes of the case and makes no file access, so `c` has to
        // outlive it, which the loop ensures.
        wire_init_bytes(&r, std::span((const uchar *)c.bytes.data(), c.bytes.size()), 31);
        std::vector<char> buf(c.bufsize);
        char **argv = nullptr, *request = nullptr;
        int argc = 0;
        int status = get_args(&r, (char *)c.mod, buf.data(), buf.size(), c.rl_nulls, &argv, &argc, &request);
        EXPECT_EQ(status, c.error ? WIRE_ERR_BAD : WIRE_OK) << c.name;
        EXPECT_EQ(std::vector<std::string>(argv, argv + argc), c.argv) << c.name;
        // Holds after a failure too, so a caller can walk the list whatever the status was.
        EXPECT_EQ(argv[argc], nullptr) << c.name;
        EXPECT_STREQ(request, c.request) << c.name;
        if (c.error) {
            EXPECT_EQ(std::string(r.msg), std::string(c.error) + " " + who) << c.name;
            EXPECT_EQ(r.exit_code, RERR_PROTOCOL) << c.name;
        }
    }
}

namespace {

// These functions print to the process's own streams, so they run in a child. The exit flushes
// stdio; what went to stderr is dropped here.
std::string capture(void (*fn)(int), int f)
{
    return run_child([&] { fn(f); exit(0); }).out;
}

} // namespace

TEST_F(HelpText, VersionBlock)
{
    std::string v = capture(print_tovel_version, OUT_INFO);
    EXPECT_EQ(v.substr(0, v.find('\n') + 1), "tovel  version 3.1.0  protocol version 31\n");
    EXPECT_NE(v.find("Capabilities:\n"
                     "    64-bit files, 64-bit inums, 64-bit timestamps, 64-bit long ints,\n"
                     "    socketpairs, hardlinks, symlinks, IPv6, batchfiles, inplace,\n"
                     "    append, ACLs, no xattrs, iconv, symtimes, no prealloc\n"
                     "\n"),
              std::string::npos);
    // The searches above would miss an extra line, and the line count doesn't.
    EXPECT_EQ(std::count(v.begin(), v.end(), '\n'), 11);
    // The class chooses the stream.
    child_result err = run_child([] { print_tovel_version(OUT_ERROR); exit(0); });
    EXPECT_EQ(err.out, "");
    EXPECT_EQ(err.err, v);
}

// Takes the text apart from the front: the version block, the fixed introduction, the option table
// up to the first blank line, and the closing lines. Each part starts where the one before it
// ended.
TEST_F(HelpText, ClientUsageLayout)
{
    std::string version = capture(print_tovel_version, OUT_INFO);
    std::string u = capture(usage, OUT_INFO);
    ASSERT_EQ(u.rfind(version, 0), 0u);
    const std::string head = "\n"
                             "tovel is a file transfer program capable of efficient remote update\n"
                             "via a fast differencing algorithm.\n"
                             "\n"
                             "Usage: tovel [OPTION]... SRC [SRC]... DEST\n"
                             "  or   tovel [OPTION]... SRC [SRC]... [USER@]HOST:DEST\n"
                             "  or   tovel [OPTION]... SRC [SRC]... [USER@]HOST::DEST\n"
                             "  or   tovel [OPTION]... SRC [SRC]... tovel://[USER@]HOST[:PORT]/DEST\n"
                             "  or   tovel [OPTION]... [USER@]HOST:SRC [DEST]\n"
                             "  or   tovel [OPTION]... [USER@]HOST::SRC [DEST]\n"
                             "  or   tovel [OPTION]... tovel://[USER@]HOST[:PORT]/SRC [DEST]\n"
                             "The ':' usages connect via remote shell, while '::' & 'tovel://' usages connect\n"
                             "to an tovel daemon, and require SRC or DEST to start with a module name.\n"
                             "\n"
                             "Options\n";
    ASSERT_EQ(u.compare(version.size(), head.size(), head), 0);

    size_t start = version.size() + head.size();
    size_t end = u.find("\n\n", start);
    ASSERT_NE(end, std::string::npos);
    // The "+ 1" keeps the newline of the last option, so each line in the table has one and the
    // search in the loop below always finds it.
    std::string options = u.substr(start, end + 1 - start);
    int entries = 0;
    for (size_t pos = 0; pos < options.size();) {
        size_t nl = options.find('\n', pos);
        std::string line = options.substr(pos, nl - pos);
        pos = nl + 1;
        // Descriptions start at column 29, counted from 0, with a blank at 28. The length is
        // asserted first because the next lines index into the string.
        ASSERT_GT(line.size(), 29u) << line;
        EXPECT_EQ(line[28], ' ') << line;
        EXPECT_NE(line[29], ' ') << line;
        // A line with 29 leading blanks carries on the description above it and is not counted as
        // an entry.
        if (line.compare(0, 29, std::string(29, ' ')) == 0)
            continue; // continuation line
        entries++;
        // True for entries such as " -D" or " -P" that have no long name: no comma at column 3 and
        // nothing at column 5.
        bool short_only = line[1] == '-' && line[3] == ' ' && line[5] == ' ';
        if (line.rfind("(-h) --help", 0) == 0)
            continue;
        if (!short_only) {
            EXPECT_EQ(line.compare(5, 2, "--"), 0) << line;
            // Long names begin at column 5 whether or not there is a short one. The four columns
            // before them are blank or hold the short form with its comma, as in " -a, --archive".
            EXPECT_TRUE(line.compare(1, 4, "    ") == 0 || (line[1] == '-' && line[3] == ',')) << line;
        }
    }
    // Adding or removing an option in the help has to be matched here.
    EXPECT_EQ(entries, 125);

    // Whole lines, picked for the shapes they cover: with and without a short name, with a value,
    // with a continuation line, and the odd "(-h)" entry. --only-write-batch=FILE runs up to
    // column 27, which leaves just the one blank at 28 before its description.
    const char *telling[] = {
        " -a, --archive               archive mode; equals -rlptgoD (no -H,-A,-X)\n",
        "     --no-OPTION             turn off an implied OPTION (e.g. --no-D)\n",
        "     --suffix=SUFFIX         set backup suffix (default ~ w/o --backup-dir)\n",
        "     --inplace               update destination files in-place (SEE MAN PAGE)\n",
        "     --no-motd               suppress daemon-mode MOTD (see manpage caveat)\n",
        " -A, --acls                  preserve ACLs (implies --perms)\n",
        " -D                          same as --devices --specials\n",
        "     --preallocate           pre-allocate dest files on remote receiver\n",
        "     --tovel-path=PROGRAM    specify the tovel to run on the remote machine\n",
        "     --del                   an alias for --delete-during\n",
        "     --copy-dest=DIR         ... and include copies of unchanged files\n",
        " -M, --remote-option=OPTION  send OPTION to the remote side only\n",
        (" -F                          same as --filter='dir-merge /.tovel-filter'\n"
         "                             repeated: --filter='- .tovel-filter'\n"),
        " -0, --from0                 all *-from/filter files are delimited by 0s\n",
        " -s, --protect-args          no space-splitting; only wildcard special-chars\n",
        "     --port=PORT             specify double-colon alternate port number\n",
        " -P                          same as --partial --progress\n",
        "     --outbuf=N|L|B          set output buffering to None, Line, or Block\n",
        "     --only-write-batch=FILE like --write-batch but w/o updating destination\n",
        "     --protocol=NUM          force an older protocol version to be used\n",
        "     --checksum-seed=NUM     set block/file checksum seed (advanced)\n",
        "(-h) --help                  show this help (-h is --help only if used alone)\n",
    };
    for (const char *line : telling)
        EXPECT_NE(options.find(line), std::string::npos) << line;

    // Skips both newlines, the one that ends the last option and the blank line.
    std::string after = u.substr(end + 2);
    EXPECT_EQ(after.rfind("Use \"tovel --daemon --help\" to see the daemon-mode command-line options.\n"
                          "Please see the tovel(1) and toveld.conf(5) man pages for full documentation.\n",
                          0),
              0u);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 3);
}

TEST_F(HelpText, DaemonUsageWhole)
{
    std::string version = capture(print_tovel_version, OUT_INFO);
    std::string u = capture(daemon_usage, OUT_INFO);
    // The daemon's text is short enough to be compared whole, so any change of wording, order or
    // spacing shows here.
    EXPECT_EQ(u, version + "\n"
                           "Usage: tovel --daemon [OPTION]...\n"
                           "     --address=ADDRESS       bind to the specified address\n"
                           "     --bwlimit=RATE          limit socket I/O bandwidth\n"
                           "     --config=FILE           specify alternate toveld.conf file\n"
                           " -M, --dparam=OVERRIDE       override global daemon config parameter\n"
                           "     --no-detach             do not detach from the parent\n"
                           "     --port=PORT             listen on alternate port number\n"
                           "     --log-file=FILE         override the \"log file\" setting\n"
                           "     --log-file-format=FMT   override the \"log format\" setting\n"
                           "     --sockopts=OPTIONS      specify custom TCP options\n"
                           " -v, --verbose               increase verbosity\n"
                           " -4, --ipv4                  prefer IPv4\n"
                           " -6, --ipv6                  prefer IPv6\n"
                           "     --help                  show this help screen\n"
                           "\n"
                           "If you were not trying to invoke tovel as a daemon, avoid using any of the\n"
                           "daemon-specific tovel options.  See also the toveld.conf(5) man page.\n");
}

// A local child parses its -M options on top of the parent's settings.
TEST_F(OptionSettings, SecondParseKeepsDerivedPaths)
{
    parse_result first = parse({"-b", "--backup-dir=./bk", "--partial-dir=.p", "-t", "a", "b"});
    ASSERT_EQ(first.ok, 1) << first.err;
    // Makes the second parse run as a server on settings that are already worked out.
    session.am_server = 1;
    // Has the same shape as opts.remote_options: a placeholder for the program name, the options,
    // and a null.
    const char *child_args[] = {"ARG0", "--no-motd", nullptr};
    int argc = 2;
    const char **argv = child_args;
    // Called directly and not through parse(), whose reset would wipe the settings that this test
    // wants to see survive.
    ASSERT_EQ(parse_arguments(&argc, &argv), 1) << option_error_text();
    // The values are already in their final form, so working them out again must not change them:
    // no second slash on the backup directory, and the bits of preserve_times still at 7.
    EXPECT_STREQ(opts.backup_dir, "bk/");
    EXPECT_STREQ(opts.partial_dir, ".p");
    EXPECT_EQ(opts.preserve_times, 7);
    // Shows that the second parse did take effect and did not merely leave everything alone.
    EXPECT_EQ(opts.output_motd, 0);
}
