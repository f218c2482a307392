// The command line as the user sees it: help and version texts, and the
// errors that stop a run before any transfer starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/e2e.h"

using namespace e2e;

namespace {

// Run options shared by the tests here. The working directory is the caller's temporary directory,
// which is what lets the rows use bare names such as src, dst and b.batch. Callers keep their
// temp_dir in scope until the run has returned.
run_opts quiet_env(const temp_dir &tmp)
{
    run_opts o;
    o.cwd = tmp.path();
    // A run that waits for input or a connection, instead of refusing its arguments, ends after 20
    // seconds with timed_out set. The tests check that flag first, so a hang shows up as a failure
    // with a clear cause.
    o.timeout_sec = 20;
    // These variables are removed so that values from the developer's own shell cannot reach the
    // program. The expected texts are compared exactly, and a row has to get the same answer on
    // every machine.
    o.unset_env = {"TOVEL_RSH", "TOVEL_PROTECT_ARGS", "TOVEL_ICONV", "TOVEL_PARTIAL_DIR"};
    return o;
}

// One refused command line and what it must print. check_errors splits stderr in two with it: the
// first strlen(err) characters must equal err, and the whole remainder must be the exit line for
// code.
struct error_case {
    // Labels the failure trace and the list of skipped rows, so it should be unique within its
    // table.
    const char *name;
    std::vector<std::string> args;
    // Has to hold each earlier line in full, including its newline. Text left out here lands in
    // the remainder, where the exit line pattern rejects it.
    const char *err; // stderr up to the final error line
    // Checked twice, as the process exit status and as the number printed in the final line. It
    // also selects the wording in exit_line, which knows codes 1 and 11.
    int code;
};

// The line the exit path adds for a fatal code: its text, the code, the
// source position and the role label with the version.
std::regex exit_line(int code)
{
    // A row with a code other than 1 or 11 needs its wording added here first, since the last
    // branch holds no real message.
    const char *text = code == 1 ? "syntax or usage error" : code == 11 ? "error in file IO" : "?";
    // The source position is matched loosely, as a run of non-blanks and a number in parentheses,
    // so moving code in the program does not break the tests. The version is fixed and has to
    // change together with version_text. For code 11 a matching line is "tovel error: error in
    // file IO (code 11) at x.cpp(12) [Receiver=3.1.0]" and its newline.
    return std::regex(std::string("tovel error: ") + text + " \\(code " + std::to_string(code)
                      + "\\) at [^ ]+\\([0-9]+\\) \\[[A-Za-z]+=3\\.1\\.0\\]\n");
}

// Runs each row; rows that stop at a part not built yet are collected and
// the test is reported as skipped for them after the others were checked.
void check_errors(const std::vector<error_case> &cases)
{
    // One directory serves all rows, which works because a refused run must leave nothing behind.
    // If a row did create dst, the existence check would go on failing for the rows after it as
    // well.
    temp_dir tmp;
    // The batch file needs the count-and-character constructor: a literal made of zero bytes would
    // convert to an empty string, as the conversion stops at the first zero. It exists so that the
    // row with a remote destination cannot fail for want of its file. dst is left out on purpose.
    make_tree(tmp.path(), {{"src/f", "x"}, {"b.batch", std::string(4, '\0')}});
    std::string unbuilt_rows;
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_tovel(c.args, quiet_env(tmp));
        // A fatal assertion returns from this helper at once, so the remaining rows are not run
        // and the skip at the end is not reached. The EXPECT checks below record a failure and let
        // the loop go on.
        ASSERT_FALSE(r.timed_out) << describe(r);
        // This test comes before the comparisons because such a run prints a different message
        // from the one the row expects. Its stderr is kept so that the skip report says what was
        // lacking.
        if (unbuilt(r)) {
            unbuilt_rows += std::string(c.name) + ": " + r.err;
            continue;
        }
        // substr cuts the count down to what is there. If 50 characters are expected and stderr
        // holds 10, msg gets those 10 and the comparison fails with a readable difference.
        std::string msg = r.err.substr(0, strlen(c.err));
        EXPECT_EQ(msg, c.err) << describe(r);
        // The remainder starts at msg.size(), not at strlen(c.err): the offset then cannot lie
        // past the end of stderr, where substr would throw. regex_match must consume the whole
        // remainder, so an additional line before or after the exit line fails the row.
        EXPECT_TRUE(std::regex_match(r.err.substr(msg.size()), exit_line(c.code))) << describe(r);
        EXPECT_EQ(r.exit_code, c.code) << describe(r);
        EXPECT_EQ(r.out, "");
        // Nothing may have been created for a run that was refused.
        EXPECT_FALSE(exists(tmp / "dst"));
    }
    // GTEST_SKIP returns from this helper alone, not from the calling test, so callers should have
    // nothing after check_errors that relies on the rows having run. A failure recorded by an
    // earlier row still wins, because gtest reports a test as skipped only when nothing in it
    // failed.
    if (!unbuilt_rows.empty())
        GTEST_SKIP() << "rows that need parts not built yet:\n" << unbuilt_rows;
}

// How the arguments name sources and destination, and which combinations
// are refused.
TEST(CommandLine, ArgumentsThatCannotMakeATransfer)
{
    // Passed with -e in the first two rows. The host names are made up, and the expected stderr
    // has no room for a complaint from a shell or a name lookup, so the refusal has to come before
    // any connection is tried.
    const std::string rsh = test_rsh();
    check_errors({
        {"two remote ends", {"-e", rsh, "host:a", "host:b"},
         "The source and destination cannot both be remote.\n", 1},
        {"sources on two machines", {"-e", rsh, "host:a", "other:b", "dst"},
         "All source args must come from the same machine.\n", 1},
        {"daemon and shell sources", {"host::m/a", "host:b", "dst"},
         "All source args must use the same hostspec format.\n", 1},
        {"shell and daemon sources", {"host:a", "host::m/b", "dst"},
         "All source args must use the same hostspec format.\n", 1},
        {"different daemon ports", {"host::m/a", "tovel://host:2000/m/b", "dst"},
         "All source args must use the same port number.\n", 1},
        {"local among remote sources", {"host:a", "local", "dst"},
         "Unexpected local arg: local\nIf arg is a remote file/dir, prefix it with a colon (:).\n", 1},
        {"remote among local sources", {"src", "host:a", "dst"}, "Unexpected remote arg: host:a\n", 1},
        {"password file without daemon", {"--password-file=pw", "src", "host:dst"},
         "The --password-file option may only be used when accessing an tovel daemon.\n", 1},
        {"connect time-out without daemon", {"--contimeout=5", "src", "host:dst"},
         "The --contimeout option may only be used when connecting to an tovel daemon.\n", 1},
        {"remote files-from, local copy", {"--files-from=host:list", "src", "dst"},
         "--files-from cannot be remote when the transfer is local\n", 1},
        {"files-from on another host", {"--files-from=other:list", "src", "host:dst"},
         "--files-from hostname is not the same as the transfer hostname\n", 1},
        {"unbalanced quote in the shell", {"-e", "ssh -o \"oops", "src", "host:dst"},
         "Missing trailing-\" in remote-shell command.\n", 1},
        {"negative time-out", {"--timeout=-1", "src", "dst"}, "tovel: --timeout cannot be negative: -1\n", 1},
        {"negative connect time-out", {"--contimeout=-5", "src", "localhost::m/dst"},
         "tovel: --contimeout cannot be negative: -5\n", 1},
    });
}

// The two refusals end with different codes: a batch file that cannot be opened is a file error,
// 11, while a remote destination is a usage error, 1.
TEST(CommandLine, BatchReplayNeedsItsFileAndALocalDestination)
{
    // "none" must stay absent from the tree that check_errors builds, since its row expects the
    // system's "No such file" text with error number 2. The second row names the b.batch file made
    // there, so its destination is the one thing left to refuse.
    check_errors({
        {"missing batch file", {"--read-batch=none", "dst"},
         "tovel: Batch file none open error: No such file or directory (2)\n", 11},
        {"batch to a remote destination", {"--read-batch=b.batch", "host:dst"},
         "remote destination is not allowed with --read-batch\n", 1},
    });
}

// The consistency rules of the options, each reached by the smallest command
// line that breaks it.
TEST(CommandLine, OptionsThatContradictEachOther)
{
    // A row should satisfy the other rules so that the intended one is what stops it. The two
    // delete timings come with -r, for instance, because without it the recursion rule could
    // answer instead, and the suffix rows pass -b. Limits are crossed by plain values: 200000 is
    // above the 131072 maximum for a block. Order counts where the message speaks of a prior
    // option, so --usermap stands before --chown. The last two rows expect a hint line of their
    // own before the exit line.
    check_errors({
        {"both batch modes", {"--write-batch=a", "--read-batch=b", "src", "dst"},
         "tovel: --write-batch and --read-batch can not be used together\n", 1},
        {"block size", {"--block-size=200000", "src", "dst"},
         "tovel: --block-size=200000 is too large (max: 131072)\n", 1},
        {"delete without recursion", {"--delete", "src", "dst"},
         "tovel: --delete does not work without --recursive (-r) or --dirs (-d).\n", 1},
        {"two delete timings", {"-r", "--delete-before", "--delete-after", "src", "dst"},
         "tovel: You may not combine multiple --delete-WHEN options.\n", 1},
        {"mixed basis options", {"--compare-dest=a", "--link-dest=b", "src", "dst"},
         "tovel: You may not mix --compare-dest, --copy-dest, and --link-dest.\n", 1},
        {"sparse in place", {"--sparse", "--inplace", "src", "dst"},
         "tovel: --sparse cannot be used with --inplace\n", 1},
        {"append whole files", {"--append", "--whole-file", "src", "dst"},
         "tovel: --append cannot be used with --whole-file\n", 1},
        {"partial dir in place", {"--inplace", "--partial-dir=p", "src", "dst"},
         "tovel: --inplace cannot be used with --partial-dir\n", 1},
        {"suffix with a slash", {"-b", "--suffix=a/b", "src", "dst"},
         "tovel: --suffix cannot contain slashes: a/b\n", 1},
        {"empty suffix", {"-b", "--suffix=", "src", "dst"},
         "tovel: --suffix cannot be empty without a --backup-dir\n", 1},
        {"extended attributes", {"-X", "src", "dst"},
         "tovel: extended attributes are not supported on this client\n", 1},
        {"fake super", {"--fake-super", "src", "dst"},
         "tovel: --fake-super requires an tovel with extended attributes enabled\n", 1},
        {"bad size", {"--max-size=2X", "src", "dst"}, "tovel: --max-size value is invalid: 2X\n", 1},
        {"bad minimum size", {"--min-size=1Q", "src", "dst"}, "tovel: --min-size value is invalid: 1Q\n", 1},
        {"tiny bandwidth", {"--bwlimit=100b", "src", "dst"}, "tovel: --bwlimit value is too small: 100b\n", 1},
        {"compress level", {"--compress-level=10", "src", "dst"},
         "tovel: --compress-level value is invalid: 10\n", 1},
        {"bad chmod", {"--chmod=bogus", "src", "dst"},
         "tovel: Invalid argument passed to --chmod (bogus)\n", 1},
        {"remote option without dash", {"-M", "x", "src", "dst"},
         "tovel: Remote option must start with a dash: x\n", 1},
        {"two user maps", {"--usermap=a:b", "--usermap=c:d", "src", "dst"},
         "tovel: You can only specify --usermap once.\n", 1},
        {"chown after usermap", {"--usermap=a:b", "--chown=u:", "src", "dst"},
         "tovel: --chown conflicts with prior --usermap.\n", 1},
        {"long temp dir", {"--temp-dir=" + std::string(1014, 'x'), "src", "dst"},
         "tovel: the --temp-dir path is WAY too long.\n", 1},
        {"too many basis dirs",
         [] {
             // The lambda is called on the spot, so the row holds a finished vector like its
             // neighbours.
             std::vector<std::string> a;
             // i runs from 0 to 20, giving d0 to d20. That is 21 directories, one more than the 20
             // allowed, so the last one has to trigger the error.
             for (int i = 0; i < 21; i++)
                 a.push_back("--link-dest=d" + std::to_string(i));
             // The paths are added after the options so that the command line is complete and the
             // number of basis directories is its one fault.
             a.insert(a.end(), {"src", "dst"});
             return a;
         }(),
         "tovel: ERROR: at most 20 --link-dest args may be specified\n", 1},
        {"unknown option", {"--no-such-option", "src", "dst"},
         "tovel: --no-such-option: unknown option\n", 1},
        {"daemon option without daemon", {"--config=x", "src", "dst"},
         "Daemon option(s) used without --daemon.\n"
         "(Type \"tovel --daemon --help\" for assistance with daemon mode.)\n",
         1},
        {"dparam without equals", {"--daemon", "--dparam=foo"},
         "--dparam value is missing an '=': foo\n"
         "(Type \"tovel --daemon --help\" for assistance with daemon mode.)\n",
         1},
    });
}

// The texts are compared whole, so a moved column or a changed line shows.
const std::string version_text = R"(tovel  version 3.1.0  protocol version 31
Copyright (C) 2026 the tovel developers.
Web site: none published yet; the tovel(1) man page says where to report bugs.
Capabilities:
    64-bit files, 64-bit inums, 64-bit timestamps, 64-bit long ints,
    socketpairs, hardlinks, symlinks, IPv6, batchfiles, inplace,
    append, ACLs, no xattrs, iconv, symtimes, no prealloc

tovel comes with no warranty, to the extent permitted by law.  It is free
software: you may share and change it under the terms of its license, which
comes with the source code.
)";

// The line break right after the opening parenthesis belongs to the text. version_text ends with a
// newline, so joining the two yields exactly one blank line between them. Backslashes and quotes
// are literal in a raw string, but a closing parenthesis followed directly by a double quote would
// end it early.
const std::string client_usage_text = R"(
tovel is a file transfer program capable of efficient remote update
via a fast differencing algorithm.

Usage: tovel [OPTION]... SRC [SRC]... DEST
  or   tovel [OPTION]... SRC [SRC]... [USER@]HOST:DEST
  or   tovel [OPTION]... SRC [SRC]... [USER@]HOST::DEST
  or   tovel [OPTION]... SRC [SRC]... tovel://[USER@]HOST[:PORT]/DEST
  or   tovel [OPTION]... [USER@]HOST:SRC [DEST]
  or   tovel [OPTION]... [USER@]HOST::SRC [DEST]
  or   tovel [OPTION]... tovel://[USER@]HOST[:PORT]/SRC [DEST]
The ':' usages connect via remote shell, while '::' & 'tovel://' usages connect
to an tovel daemon, and require SRC or DEST to start with a module name.

Options
 -v, --verbose               print more detail (repeat for more)
     --info=FLAGS            choose information output by word
     --debug=FLAGS           choose debug output by word
     --msgs2stderr           send all messages to standard error
 -q, --quiet                 print errors only
     --no-motd               suppress daemon-mode MOTD (see manpage caveat)
 -c, --checksum              compare files by checksum, not time and size
 -a, --archive               archive mode; equals -rlptgoD (no -H,-A,-X)
     --no-OPTION             turn off an implied OPTION (e.g. --no-D)
 -r, --recursive             descend into directories
 -R, --relative              keep the source path names as given
     --no-implied-dirs       do not create parents of --relative paths
 -b, --backup                keep replaced and deleted files (see --suffix)
     --backup-dir=DIR        keep backups under the directory DIR
     --suffix=SUFFIX         set backup suffix (default ~ w/o --backup-dir)
 -u, --update                leave alone files newer at the destination
     --inplace               update destination files in-place (SEE MAN PAGE)
     --append                add the missing tail to shorter files
     --append-verify         as --append, then verify the whole file
 -d, --dirs                  copy named directories, not their contents
 -l, --links                 recreate symlinks as symlinks
 -L, --copy-links            copy what a symlink points to
     --copy-unsafe-links     copy targets of symlinks that leave the tree
     --safe-links            skip symlinks that point out of the tree
     --munge-links           store symlinks in a harmless form
 -k, --copy-dirlinks         treat a symlink to a dir as the dir
 -K, --keep-dirlinks         follow symlinked dirs already on the receiver
 -H, --hard-links            recreate hard links
 -p, --perms                 keep permission bits
 -E, --executability         keep only whether files are executable
     --chmod=CHMOD           change permission bits of files and dirs
 -A, --acls                  preserve ACLs (implies --perms)
 -o, --owner                 keep the owner (needs super-user)
 -g, --group                 keep the group
     --devices               recreate device files (needs super-user)
     --specials              recreate sockets and FIFOs
 -D                          same as --devices --specials
 -t, --times                 keep modification times
 -O, --omit-dir-times        do not keep directory times
 -J, --omit-link-times       do not keep symlink times
     --super                 the receiver tries to act as super-user
 -S, --sparse                write runs of zero bytes as holes
     --preallocate           pre-allocate dest files on remote receiver
 -n, --dry-run               show what would be done, change nothing
 -W, --whole-file            send whole files, no delta transfer
 -x, --one-file-system       stay on the file system of each source
 -B, --block-size=SIZE       use a fixed checksum block size
 -e, --rsh=COMMAND           the remote shell command to use
     --tovel-path=PROGRAM    specify the tovel to run on the remote machine
     --existing              do not create files missing on the receiver
     --ignore-existing       do not update files already on the receiver
     --remove-source-files   remove sent files (not dirs) at the source
     --del                   an alias for --delete-during
     --delete                remove destination files not in the source
     --delete-before         remove them before the transfer
     --delete-during         remove them while transferring
     --delete-delay          find them while transferring, remove after
     --delete-after          remove them after the transfer
     --delete-excluded       also remove excluded destination files
     --ignore-missing-args   skip missing source args silently
     --delete-missing-args   remove destinations of missing source args
     --ignore-errors         delete even after I/O errors
     --force                 remove non-empty dirs replaced by non-dirs
     --max-delete=NUM        remove at most NUM files
     --max-size=SIZE         skip files larger than SIZE
     --min-size=SIZE         skip files smaller than SIZE
     --partial               keep partly transferred files
     --partial-dir=DIR       keep partly transferred files in DIR
     --delay-updates         move updated files into place at the end
 -m, --prune-empty-dirs      leave out directories that end up empty
     --numeric-ids           keep ids as numbers, do not map names
     --usermap=STRING        map user names or ids
     --groupmap=STRING       map group names or ids
     --chown=USER:GROUP      give files this user and/or group
     --timeout=SECONDS       give up after SECONDS without I/O
     --contimeout=SECONDS    give up connecting to a daemon after SECONDS
 -I, --ignore-times          transfer even if size and time match
 -M, --remote-option=OPTION  send OPTION to the remote side only
     --size-only             compare files by size alone
     --modify-window=NUM     treat times within NUM seconds as equal
 -T, --temp-dir=DIR          write temporary files into DIR
 -y, --fuzzy                 use a similar file as basis when none exists
     --compare-dest=DIR      also compare with the files under DIR
     --copy-dest=DIR         ... and include copies of unchanged files
     --link-dest=DIR         hard-link unchanged files from DIR
 -z, --compress              compress data on the wire
     --compress-level=NUM    set the compression level
     --skip-compress=LIST    do not compress files with suffixes in LIST
 -C, --cvs-exclude           ignore files as CVS would
 -f, --filter=RULE           add a filter RULE
 -F                          same as --filter='dir-merge /.tovel-filter'
                             repeated: --filter='- .tovel-filter'
     --exclude=PATTERN       leave out files matching PATTERN
     --exclude-from=FILE     read exclude patterns from FILE
     --include=PATTERN       keep files matching PATTERN
     --include-from=FILE     read include patterns from FILE
     --files-from=FILE       read source file names from FILE
 -0, --from0                 all *-from/filter files are delimited by 0s
 -s, --protect-args          no space-splitting; only wildcard special-chars
     --address=ADDRESS       bind to ADDRESS when connecting to a daemon
     --port=PORT             specify double-colon alternate port number
     --sockopts=OPTIONS      set TCP socket options
     --blocking-io           use blocking I/O to the remote shell
     --stats                 print transfer statistics
 -8, --8-bit-output          print high-bit characters unescaped
 -h, --human-readable        print numbers in human-readable form
     --progress              show progress while transferring
 -P                          same as --partial --progress
 -i, --itemize-changes       list the changes made to each file
     --out-format=FORMAT     print updates in FORMAT
     --log-file=FILE         log the transfer to FILE
     --log-file-format=FMT   log updates in FMT
     --password-file=FILE    read the daemon password from FILE
     --list-only             list files instead of copying them
     --bwlimit=RATE          limit I/O bandwidth to RATE
     --outbuf=N|L|B          set output buffering to None, Line, or Block
     --write-batch=FILE      record the update in batch FILE
     --only-write-batch=FILE like --write-batch but w/o updating destination
     --read-batch=FILE       replay the update in batch FILE
     --protocol=NUM          force an older protocol version to be used
     --iconv=CONVERT_SPEC    convert file-name character sets
     --checksum-seed=NUM     set block/file checksum seed (advanced)
 -4, --ipv4                  prefer IPv4
 -6, --ipv6                  prefer IPv6
     --version               print the version and exit
(-h) --help                  show this help (-h is --help only if used alone)

Use "tovel --daemon --help" to see the daemon-mode command-line options.
Please see the tovel(1) and toveld.conf(5) man pages for full documentation.
Updates and bug reports: see the BUGS section of the tovel(1) man page.
)";

// Follows version_text in the same way, so it too starts with an empty line. Several options have
// other wording here than in the client text, and -M even stands for a different option (--dparam,
// not --remote-option), so a change to one text should not be copied blindly to the other.
const std::string daemon_usage_text = R"(
Usage: tovel --daemon [OPTION]...
     --address=ADDRESS       bind to the specified address
     --bwlimit=RATE          limit socket I/O bandwidth
     --config=FILE           specify alternate toveld.conf file
 -M, --dparam=OVERRIDE       override global daemon config parameter
     --no-detach             do not detach from the parent
     --port=PORT             listen on alternate port number
     --log-file=FILE         override the "log file" setting
     --log-file-format=FMT   override the "log format" setting
     --sockopts=OPTIONS      specify custom TCP options
 -v, --verbose               increase verbosity
 -4, --ipv4                  prefer IPv4
 -6, --ipv6                  prefer IPv6
     --help                  show this help screen

If you were not trying to invoke tovel as a daemon, avoid using any of the
daemon-specific tovel options.  See also the toveld.conf(5) man page.
)";

// Help that was asked for is a success: all of it goes to stdout, stderr stays empty and the code
// is 0. The next test covers the same usage text printed as an error.
TEST(CommandLine, VersionAndHelpTextsGoToStdout)
{
    temp_dir tmp;
    // out is a std::string because three of the four expected texts are joined from two parts.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--version"}, version_text},
        {{"--help"}, version_text + client_usage_text},
        {{"-h"}, version_text + client_usage_text},
        {{"--daemon", "--help"}, version_text + daemon_usage_text},
    };
    for (const auto &c : cases) {
        // Relies on each case having at least one argument. The label is just the first one, so
        // the daemon help case shows up as "--daemon".
        SCOPED_TRACE(c.args[0]);
        run_result r = run_tovel(c.args, quiet_env(tmp));
        ASSERT_FALSE(r.timed_out);
        // Here the skip sits in the test body and ends the test at the first such case.
        // check_errors instead collects these rows and carries on with the others.
        if (unbuilt(r))
            GTEST_SKIP() << r.err;
        // Compared in full, unlike the error rows, because a successful run adds no exit line
        // after its text.
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }
}

// Without paths the whole usage goes to stderr and the run ends with code 1.
TEST(CommandLine, NoPathsPrintTheUsageAsAnError)
{
    temp_dir tmp;
    // The same text that --help prints on stdout, here expected at the front of stderr.
    const std::string usage = version_text + client_usage_text;
    // The element type is spelled out because a nested braced list gives the loop nothing to
    // deduce it from. The empty vector is a run with no arguments at all; "-av" gives options but
    // still names no path.
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"-av"}}) {
        // Indexing an empty vector is undefined, so the bare run needs a label of its own.
        SCOPED_TRACE(args.empty() ? "bare" : args[0]);
        run_result r = run_tovel(args, quiet_env(tmp));
        ASSERT_FALSE(r.timed_out);
        if (unbuilt(r))
            GTEST_SKIP() << r.err;
        EXPECT_EQ(r.out, "");
        // Limited to the length of the usage text, since the exit line follows it and carries a
        // source position that cannot be compared literally.
        EXPECT_EQ(r.err.substr(0, usage.size()), usage);
        // substr throws when its start lies past the end. With min, stderr shorter than the usage
        // text leaves an empty remainder, which fails the pattern as an ordinary test failure
        // instead of an exception.
        EXPECT_TRUE(std::regex_match(r.err.substr(std::min(usage.size(), r.err.size())), exit_line(1))) << r.err;
        EXPECT_EQ(r.exit_code, 1);
    }

    // -h beside another argument is --human-readable, not help.
    run_result r = run_tovel({"-h", "--version"}, quiet_env(tmp));
    // Had -h counted as help, the usage text would follow the version text, as the "-h" case of
    // the earlier test expects. Comparing for equality, not for a prefix, is what rules that out.
    EXPECT_EQ(r.out, version_text);
}

} // namespace
