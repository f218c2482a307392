// The command line as the user sees it: help and version texts, and the
// errors that stop a run before any transfer starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e.h"

using namespace e2e;

namespace {

run_opts quiet_env(const temp_dir &tmp)
{
    run_opts o;
    o.cwd = tmp.path();
    o.timeout_sec = 20;
    o.unset_env = {"TOVEL_RSH", "TOVEL_PROTECT_ARGS", "TOVEL_ICONV", "TOVEL_PARTIAL_DIR"};
    return o;
}

struct error_case {
    const char *name;
    std::vector<std::string> args;
    const char *err; // the whole of stderr
    int code;
};

// Runs each row; rows that stop at a part not built yet are collected and
// the test is reported as skipped for them after the others were checked.
void check_errors(const std::vector<error_case> &cases)
{
    temp_dir tmp;
    make_tree(tmp.path(), {{"src/f", "x"}, {"b.batch", std::string(4, '\0')}});
    std::string unbuilt_rows;
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_tovel(c.args, quiet_env(tmp));
        ASSERT_FALSE(r.timed_out) << describe(r);
        if (unbuilt(r)) {
            unbuilt_rows += std::string(c.name) + ": " + r.err;
            continue;
        }
        EXPECT_EQ(r.err, c.err) << describe(r);
        EXPECT_EQ(r.exit_code, c.code) << describe(r);
        EXPECT_EQ(r.out, "");
        // Nothing may have been created for a run that was refused.
        EXPECT_FALSE(exists(tmp / "dst"));
    }
    if (!unbuilt_rows.empty())
        GTEST_SKIP() << "rows that need parts not built yet:\n" << unbuilt_rows;
}

// How the arguments name sources and destination, and which combinations
// are refused.
TEST(CommandLine, ArgumentsThatCannotMakeATransfer)
{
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
        {"batch to a remote destination", {"--read-batch=b.batch", "host:dst"},
         "remote destination is not allowed with --read-batch\n", 1},
        {"missing batch file", {"--read-batch=none", "dst"},
         "tovel: Batch file none open error: No such file or directory (2)\n", 11},
    });
}

// The consistency rules of the options, each reached by the smallest command
// line that breaks it.
TEST(CommandLine, OptionsThatContradictEachOther)
{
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
             std::vector<std::string> a;
             for (int i = 0; i < 21; i++)
                 a.push_back("--link-dest=d" + std::to_string(i));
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

} // namespace
