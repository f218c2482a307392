/*
 * Checks the daemon's configuration loader by writing small config texts into a temporary
 * directory, parsing them with `lp_load`, and reading the results back through the `lp_`
 * accessors. Parsed settings are process-wide and each load replaces the previous result, so a
 * test has to read its values before it loads again. Modules are addressed by index in order of
 * first appearance, and an out-of-range index such as -1 reads the global level. Cases that need
 * the log, the stderr text or a process exit run in a child, which hands its result back as an
 * exit status. The fixture drops overrides and parsed data after each test.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/exit.h"
#include "child_capture.h"
#include "daemon/loadparm.h"
#include "options/options.h"
#include "support/settings_guard.h"

namespace {

// The function-local static creates the directory on the first call and returns the same path
// afterwards. The pid in the name keeps test processes running side by side out of each other's
// files.
std::string conf_dir()
{
    static std::string dir = [] {
        std::string d = std::string(::testing::TempDir()) + "tovel_conf_" + std::to_string(getpid());
        mkdir(d.c_str(), 0700);
        return d;
    }();
    return dir;
}

// Opening with "w" truncates, so reusing a name replaces the earlier text. A name may include a
// subdirectory, as in "conf.d/b.conf", but that directory must already exist. The bytes are
// written as given, with no newline added, which the end-of-file cases depend on.
std::string write_conf(const std::string &name, const std::string &text)
{
    std::string path = conf_dir() + "/" + name;
    FILE *f = fopen(path.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
}

// Each call overwrites the same tovel.conf and returns what `lp_load` returned, nonzero for
// success. A nonzero `globals_only` ends the load at the first module header.
int load(const std::string &text, int globals_only = 0)
{
    return lp_load(write_conf("tovel.conf", text).c_str(), globals_only);
}

struct logged_load {
    // The result of `lp_load`, carried out of the child as its exit status.
    int ok;
    std::string log; // the log lines without their time and pid
};

// Loads in a child with a log file, so the log-only messages can be read.
logged_load load_logged(const std::string &text)
{
    std::string conf = write_conf("logged.conf", text);
    std::string log = conf_dir() + "/daemon.log";
    // All rows share one log path, so the old file has to go first or messages from an earlier
    // load would show up in this result.
    unlink(log.c_str());
    child_result c = run_in_child([&](int) {
        // Assigned inside the child, so the parent's own options keep their value. The pointer
        // borrows from `log`, which outlives the call.
        opts.logfile_name = (char *)log.c_str();
        return lp_load(conf.c_str(), 0);
    });
    logged_load r{c.status, ""};
    FILE *f = fopen(log.c_str(), "r");
    // No log file means that nothing was logged, so the empty string set above is already the
    // right answer.
    if (!f)
        return r;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        // The prefix ends at the first "] ", and the two characters of that mark are skipped as
        // well. A line without the mark is kept whole.
        const char *p = strstr(line, "] ");
        r.log += p ? p + 2 : line;
    }
    fclose(f);
    return r;
}

class DaemonConfig : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The list points at arrays local to a test body, so it must be cleared before another
        // test loads a file and applies the overrides.
        dparam_list = nullptr;
        dparam_count = 0;
        lp_unload();
    }
};

TEST_F(DaemonConfig, ModulesGetTheTableDefaults)
{
    ASSERT_TRUE(load("# daemon settings\n"
                     "pid file = /run/t.pid\n"
                     "port = 8730\n"
                     "\n"
                     "[alpha]\n"
                     "  path = /srv/alpha\n"
                     "  comment = first one\n"
                     "[beta]\n"
                     "  path = /srv/beta\n"));
    EXPECT_EQ(lp_num_modules(), 2);
    EXPECT_EQ(lp_number("alpha"), 0);
    EXPECT_EQ(lp_number("beta"), 1);
    EXPECT_EQ(lp_number("gamma"), -1);
    EXPECT_STREQ(lp_name(0), "alpha");
    EXPECT_STREQ(lp_path(1), "/srv/beta");
    EXPECT_STREQ(lp_comment(0), "first one");
    // Module "beta" follows "alpha" but does not pick up its comment: a value set inside one
    // module does not carry over to the next.
    EXPECT_STREQ(lp_comment(1), "");

    EXPECT_STREQ(lp_pid_file(), "/run/t.pid");
    EXPECT_EQ(lp_tovel_port(), 8730);
    EXPECT_EQ(lp_listen_backlog(), 5);
    EXPECT_STREQ(lp_bind_address(), "");
    EXPECT_STREQ(lp_motd_file(), "");
    EXPECT_STREQ(lp_socket_options(), "");

    // Module 1 sets only its path, so the values read from it here come from the defaults.
    EXPECT_STREQ(lp_lock_file(1), "/var/run/toveld.lock");
    EXPECT_STREQ(lp_log_format(1), "%o %h [%a] %m (%u) %f %l");
    // `rfind` with position 0 can match only at the start, which makes this a test for the prefix
    // of a long list.
    EXPECT_EQ(std::string(lp_dont_compress(1)).rfind("*.gz *.zip *.z *.rpm", 0), 0u);
    EXPECT_NE(strstr(lp_dont_compress(1), " *.lz *.tlz"), nullptr);
    EXPECT_STREQ(lp_log_file(1), "");
    EXPECT_EQ(lp_read_only(1), 1);
    EXPECT_EQ(lp_write_only(1), 0);
    EXPECT_EQ(lp_list(1), 1);
    EXPECT_EQ(lp_use_chroot(1), 1);
    EXPECT_EQ(lp_forward_lookup(1), 1);
    EXPECT_EQ(lp_reverse_lookup(1), 1);
    EXPECT_EQ(lp_strict_modes(1), 1);
    EXPECT_EQ(lp_fake_super(1), 0);
    EXPECT_EQ(lp_transfer_logging(1), 0);
    // For this setting and the next, -1 means not configured, distinct from an explicit no (0) or
    // yes (1).
    EXPECT_EQ(lp_munge_symlinks(1), -1);
    EXPECT_EQ(lp_numeric_ids(1), -1);
    EXPECT_EQ(lp_max_connections(1), 0);
    EXPECT_EQ(lp_max_verbosity(1), 1);
    EXPECT_EQ(lp_timeout(1), 0);
    EXPECT_EQ(lp_syslog_facility(1), LOG_DAEMON);

    // A second load starts from scratch.
    ASSERT_TRUE(load("[only]\n"));
    EXPECT_EQ(lp_num_modules(), 1);
    EXPECT_EQ(lp_tovel_port(), 0);
    EXPECT_STREQ(lp_pid_file(), "");
}

TEST_F(DaemonConfig, LineSyntax)
{
    struct row {
        const char *what, *text;
        // Gives every row's result as a string, so that texts, counts and module numbers can share
        // one table.
        std::function<std::string()> read;
        const char *want;
    };
    auto comment = [] { return std::string(lp_comment(0)); };
    // In the first row the blank before the backslash and the two that indent the next line all
    // survive, giving three blanks between "one" and "two". The row with headers differing in case
    // joins four results: one module, comment "c1", path "/d", and -1 for `lp_number("data")`.
    // Headers are thus matched without regard to case, while the lookup is exact and the module
    // keeps its first spelling, "Data". Rows expecting an empty comment show that the line was
    // ignored, since the default is empty.
    const row rows[] = {
        {"value continues after a backslash", "[m]\ncomment = one \\\n  two\n", comment, "one   two"},
        {"hash inside a value", "[m]\ncomment = a # b ; c\n", comment, "a # b ; c"},
        {"inner blanks kept, trailing dropped", "[m]\ncomment =   a \t b  \t\n", comment, "a \t b"},
        {"carriage returns dropped", "[m]\r\ncomment = x\ry\r\n", comment, "xy"},
        {"last line without newline", "[m]\ncomment = end", comment, "end"},
        {"empty value", "[m]\ncomment =\n", comment, ""},
        {"indented comment line", "[m]\n   # comment = no\ncomment = yes\n", comment, "yes"},
        {"semicolon comment", "[m]\n; comment = no\n", comment, ""},
        {"name case and blanks", "[m]\n  CoMMent   = z\n", comment, "z"},
        {"name without blanks", "[m]\nhostsallow = h1\n", [] { return std::string(lp_hosts_allow(0)); }, "h1"},
        {"name with doubled blank", "[m]\nhosts  deny = h2\n", [] { return std::string(lp_hosts_deny(0)); }, "h2"},
        {"name continues after a backslash", "[m]\nhosts \\\nallow = h3\n",
         [] { return std::string(lp_hosts_allow(0)); }, "h3"},
        {"hyphenated name", "[m]\npre-xfer exec = /bin/true\n", [] { return std::string(lp_prexfer_exec(0)); },
         "/bin/true"},
        {"header blanks squeezed", "[ my   mod ] trailing text\n", [] { return std::to_string(lp_number("my mod")); },
         "0"},
        {"header continues after a backslash", "[my\\\nmod]\n", [] { return std::string(lp_name(0)); }, "mymod"},
        {"stray backslash before an item", "[m]\n\\comment = bs\n", comment, "bs"},
        {"path loses trailing slashes", "[m]\npath = /srv/data///\n", [] { return std::string(lp_path(0)); },
         "/srv/data"},
        {"lone slash path kept", "[m]\npath = /\n", [] { return std::string(lp_path(0)); }, "/"},
        {"slashes-only path", "[m]\ntemp dir = ///\n", [] { return std::string(lp_temp_dir(0)); }, "/"},
        {"headers differing in case merge", "[Data]\ncomment = c1\n[data]\npath = /d\n",
         [] { return std::to_string(lp_num_modules()) + lp_comment(0) + lp_path(0) + std::to_string(lp_number("data")); },
         "1c1/d-1"},
        {"line without equals is dropped", "[m]\njunk line\ncomment = after\n", comment, "after"},
        {"end of file before equals", "[m]\ncomment = c\nhalf", comment, "c"},
        {"unknown parameter skipped", "[m]\nno such thing = 1\ncomment = k\n", comment, "k"},
        {"leading hyphen never matches", "[m]\n-comment = x\n", comment, ""},
        {"global parameter in a module ignored", "[m]\nport = 99\n", [] { return std::to_string(lp_tovel_port()); },
         "0"},
    };
    for (const row &r : rows) {
        // A failed load ends the test here, because the reader below would otherwise look at
        // settings that do not belong to this row.
        ASSERT_TRUE(load(r.text)) << r.what;
        EXPECT_EQ(r.read(), r.want) << r.what;
    }
}

TEST_F(DaemonConfig, ValueConversions)
{
    struct row {
        const char *line;
        int (*read)(int);
        int want;
    };
    // Rejected values are recognised by the default staying in place: "maybe" leaves read only at
    // 1, and "2" leaves write only at 0. Blanks inside a boolean are ignored, so "tr ue" counts as
    // true. Integers use their leading digits, so "7 users" gives 7 and "many" gives 0, and a
    // value too large is held at INT_MAX. A syslog facility may be a name in either case or a
    // plain number; an unknown name or a negative number leaves LOG_DAEMON.
    const row rows[] = {
        {"read only = no", lp_read_only, 0},
        {"read only = False", lp_read_only, 0},
        {"read only = 0", lp_read_only, 0},
        {"read only = maybe", lp_read_only, 1},
        {"write only = YES", lp_write_only, 1},
        {"write only = tr ue", lp_write_only, 1},
        {"write only = 1", lp_write_only, 1},
        {"write only = 2", lp_write_only, 0},
        {"numeric ids = no", lp_numeric_ids, 0},
        {"munge symlinks = yes", lp_munge_symlinks, 1},
        {"max connections = 12", lp_max_connections, 12},
        {"max connections = -4", lp_max_connections, -4},
        {"max connections = 7 users", lp_max_connections, 7},
        {"max connections = many", lp_max_connections, 0},
        {"timeout = 99999999999", lp_timeout, INT_MAX},
        {"max verbosity = +3", lp_max_verbosity, 3},
        {"syslog facility = local3", lp_syslog_facility, LOG_LOCAL3},
        {"syslog facility = AUTH", lp_syslog_facility, LOG_AUTH},
        {"syslog facility = security", lp_syslog_facility, LOG_AUTH},
        {"syslog facility = uucp", lp_syslog_facility, LOG_UUCP},
        {"syslog facility = 17", lp_syslog_facility, 17},
        {"syslog facility = bogus", lp_syslog_facility, LOG_DAEMON},
        {"syslog facility = -8", lp_syslog_facility, LOG_DAEMON},
    };
    for (const row &r : rows) {
        // The line goes inside a module because the accessors in the table take a module index,
        // here 0.
        ASSERT_TRUE(load(std::string("[m]\n") + r.line + "\n")) << r.line;
        EXPECT_EQ(r.read(0), r.want) << r.line;
    }
}

TEST_F(DaemonConfig, ModulesCopyGlobalsWhenCreatedAndFallBackForUnsetStrings)
{
    ASSERT_TRUE(load("comment = early\n"
                     "[first]\n"
                     "path = /one\n"
                     "[global]\n"
                     "read only = no\n"
                     "hosts allow = later.example\n"
                     "comment = changed\n"
                     "[second]\n"
                     "[first]\n"
                     "max connections = 3\n"));
    // The second [first] header reopens the existing module instead of adding a third.
    EXPECT_EQ(lp_num_modules(), 2);
    // The module was created while the global value was still 1. Unlike an unset string, this
    // setting has no later fallback, so the global "no" reaches only the second module.
    EXPECT_EQ(lp_read_only(0), 1);
    EXPECT_EQ(lp_read_only(1), 0);
    // Never set in the module: the current global value.
    EXPECT_STREQ(lp_hosts_allow(0), "later.example");
    // Copied when the module was created.
    EXPECT_STREQ(lp_comment(0), "early");
    EXPECT_STREQ(lp_comment(1), "changed");
    // The resumed section added to the first module.
    EXPECT_EQ(lp_max_connections(0), 3);
    EXPECT_STREQ(lp_path(0), "/one");
    // Out-of-range numbers read the global level.
    EXPECT_EQ(lp_read_only(-1), 0);
    EXPECT_EQ(lp_max_connections(7), 0);
    EXPECT_STREQ(lp_comment(-1), "changed");
    // A path was given only inside a module, so the global level still has none.
    EXPECT_STREQ(lp_path(-1), "");
}

TEST_F(DaemonConfig, MaxConnectionsInTheGlobalSectionLimitsTheWholeDaemon)
{
    ASSERT_TRUE(load("max connections = 5\n"
                     "[free]\n"
                     "[capped]\n"
                     "max connections = 2\n"));
    EXPECT_EQ(lp_daemon_max_connections(), 5);
    // Not a default for the modules: each keeps its own limit.
    EXPECT_EQ(lp_max_connections(0), 0);
    EXPECT_EQ(lp_max_connections(1), 2);

    ASSERT_TRUE(load("[m]\n"));
    // The limit of 5 from the previous load must not survive into this one.
    EXPECT_EQ(lp_daemon_max_connections(), 0);
}

TEST_F(DaemonConfig, LongValuesSitBesideShortOnesUntilUnloaded)
{
    // Far longer than the neighbouring values, so the checks below would notice if storing it
    // disturbed the paths set before and after it.
    const std::string long_comment(20000, 'c');
    ASSERT_TRUE(load("[a]\npath = /a\n"
                     "[b]\ncomment = " + long_comment + "\npath = /b\n"
                     "[c]\ncomment = short\ncomment = shorter\npath = /c//\n"));
    ASSERT_EQ(lp_num_modules(), 3);
    EXPECT_STREQ(lp_path(0), "/a");
    EXPECT_EQ(lp_comment(1), long_comment);
    EXPECT_STREQ(lp_path(1), "/b");
    EXPECT_STREQ(lp_comment(2), "shorter");
    EXPECT_STREQ(lp_path(2), "/c");

    lp_unload();
    EXPECT_EQ(lp_num_modules(), 0);
    EXPECT_EQ(lp_number("a"), -1);
    // With no modules left, index 1 is out of range and reads the global level, which is back at
    // its defaults. The accessors therefore stay usable after an unload.
    EXPECT_STREQ(lp_comment(1), "");
    EXPECT_STREQ(lp_lock_file(-1), "/var/run/toveld.lock");
}

TEST_F(DaemonConfig, GlobalsOnlyLoadStopsAtTheFirstModule)
{
    // [global] does not count as a module, so the address after it is still read. The load stops
    // at [mod] and succeeds, although [bad/name] further down would make a full load fail.
    ASSERT_TRUE(load("port = 1873\n[global]\naddress = 127.0.0.1\n[mod]\npath = /x\n[bad/name]\n", 1));
    EXPECT_EQ(lp_num_modules(), 0);
    EXPECT_EQ(lp_tovel_port(), 1873);
    EXPECT_STREQ(lp_bind_address(), "127.0.0.1");
    EXPECT_STREQ(lp_path(-1), "");
}

TEST_F(DaemonConfig, ErrorsAndWarningsAreLogged)
{
    struct row {
        const char *text;
        int ok;
        const char *log;
    };
    // Rows with 0 are errors that abort the parse, and their log ends with the `pm_process` line.
    // The last two rows return 1: the bad lines are reported and skipped, and parsing goes on. The
    // comparison covers the whole log, so the order and number of messages matter too, such as the
    // two lines for one unknown parameter.
    const row rows[] = {
        {"[bad/name]\n", 0,
         "Warning: invalid section name in configuration file: bad/name\n"
         "params:pm_process() - Failed.  Error returned from params:parse().\n"},
        {"[   ]\n", 0,
         "params:Section() - Empty section name in config file.\n"
         "params:pm_process() - Failed.  Error returned from params:parse().\n"},
        {"[broken\nname]\n", 0,
         "params:Section() - Badly formed line in config file: broken\n"
         "params:pm_process() - Failed.  Error returned from params:parse().\n"},
        {"[never closed", 0,
         "params:Section() - Unexpected EOF in the config file: never closed\n"
         "params:pm_process() - Failed.  Error returned from params:parse().\n"},
        {" = value\n", 0,
         "params:Parameter() - Invalid parameter name in config file.\n"
         "params:pm_process() - Failed.  Error returned from params:parse().\n"},
        {"&import other.conf\n", 0,
         "Unknown directive: import.\n"
         "params:pm_process() - Failed.  Error returned from params:parse().\n"},
        {"&include /nonexistent/tovel.conf\n", 0,
         "tovel: unable to stat config file \"/nonexistent/tovel.conf\": No such file or directory (2)\n"
         "params:pm_process() - Failed.  Error returned from params:parse().\n"},
        {"[m]\njust words\nlast words", 1,
         "params:Parameter() - Ignoring badly formed line in config file: just words\n"
         "params:Parameter() - Unexpected end-of-file at: last words\n"},
        {"Hosts Allowed = x\n[m]\nport = 1\nread only = perhaps\n", 1,
         "Unknown Parameter encountered: \"Hosts Allowed\"\n"
         "IGNORING unknown parameter \"Hosts Allowed\"\n"
         "Global parameter port found in module section!\n"
         "Badly formed boolean in configuration file: \"perhaps\".\n"},
    };
    for (const row &r : rows) {
        logged_load l = load_logged(r.text);
        EXPECT_EQ(l.ok, r.ok) << r.text;
        EXPECT_EQ(l.log, r.log) << r.text;
    }
}

TEST_F(DaemonConfig, MissingFileFailsTheLoad)
{
    EXPECT_EQ(lp_load((conf_dir() + "/absent.conf").c_str(), 0), 0);
    // An empty name fails like a missing file; it does not select some default file.
    EXPECT_EQ(lp_load("", 0), 0);
    settings_guard settings;
    std::string path = write_conf("named.conf", "[named]\n");
    // `load_config` takes its path from the options instead of an argument, and `path` has to stay
    // alive while the option points into it.
    opts.config_file = (char *)path.c_str();
    EXPECT_EQ(load_config(0), 1);
    EXPECT_EQ(lp_number("named"), 0);
}

TEST_F(DaemonConfig, EnvironmentExpansion)
{
    setenv("TOVEL_T_ROOT", "/srv/exp", 1);
    setenv("TOVEL_T_NO", "no", 1);
    setenv("TOVEL_T_NUM", "4", 1);
    // Must be truly unset, since the test expects a reference to an unknown variable to stay in
    // the text unchanged.
    unsetenv("TOVEL_T_UNSET");
    // In the comment, "%%" becomes a single "%", the unset name keeps its percent signs, and the
    // stray ones around " off " remain. In the log file value the first reference is closed and
    // becomes "/srv/exp", while the second lacks its closing percent sign and is kept literally.
    ASSERT_TRUE(load("[m]\n"
                     "path = %TOVEL_T_ROOT%/data\n"
                     "comment = 100%% of %TOVEL_T_UNSET% and 50% off %\n"
                     "read only = %TOVEL_T_NO%\n"
                     "max connections = %TOVEL_T_NUM%\n"
                     "log file = %TOVEL_T_ROOT%%TOVEL_T_ROOT\n"));
    EXPECT_STREQ(lp_path(0), "/srv/exp/data");
    EXPECT_STREQ(lp_comment(0), "100% of %TOVEL_T_UNSET% and 50% off %");
    // The reference becomes "no" before the boolean is parsed; the number on the next line is
    // handled the same way.
    EXPECT_EQ(lp_read_only(0), 0);
    EXPECT_EQ(lp_max_connections(0), 4);
    EXPECT_STREQ(lp_log_file(0), "/srv/exp%TOVEL_T_ROOT");
    // Strings are expanded when read, so a later change shows; an earlier
    // result stays valid for whoever kept it until the next load.
    const char *before = lp_path(0);
    // This compares pointers, not text: while the environment is unchanged, a repeated read
    // returns the same string.
    EXPECT_EQ(lp_path(0), before);
    setenv("TOVEL_T_ROOT", "/elsewhere", 1);
    EXPECT_STREQ(lp_path(0), "/elsewhere/data");
    EXPECT_STREQ(before, "/srv/exp/data");

    // Each "%%" pair yields one "%", so four become two, and a single "%" has no partner and
    // stays.
    const std::pair<const char *, const char *> direct[] = {{"plain", "plain"}, {"%%%%", "%%"}, {"%", "%"}};
    for (const auto &[in, out] : direct) {
        const char *e = expand_vars(in);
        EXPECT_STREQ(e, out);
        // `expand_vars` may return its argument itself, here a string literal that must not be
        // freed. Any other result is heap memory owned by the caller.
        if (e != in)
            free((void *)e);
    }
}

TEST_F(DaemonConfig, ExpansionThatDoesNotFitEndsTheProcess)
{
    std::string big(3000, 'x');
    setenv("TOVEL_T_BIG", big.c_str(), 1);
    std::string log = conf_dir() + "/overflow.log";
    unlink(log.c_str());
    child_result c = run_in_child([&](int) {
        opts.logfile_name = (char *)log.c_str();
        // Expected not to return. If it did, the 0 below would become the child's status and the
        // check against RERR_MALLOC would fail.
        expand_vars("%TOVEL_T_BIG%");
        return 0;
    });
    EXPECT_EQ(c.status, RERR_MALLOC);
    std::string text;
    if (FILE *f = fopen(log.c_str(), "r"))
        text = slurp(f);
    // Searches instead of comparing the whole text, because a log line starts with its time and
    // pid.
    EXPECT_NE(text.find("Overflowed buf in expand_vars() trying to expand: %TOVEL_T_BIG%\n"), std::string::npos)
        << text;
    unsetenv("TOVEL_T_BIG");
}

TEST_F(DaemonConfig, IncludeKeepsGlobalsAndMergeLetsThemThrough)
{
    std::string inc = write_conf("part.conf", "comment = from include\n[incmod]\npath = /inc/\n");
    std::string mrg = write_conf("part.inc", "timeout = 42\n");
    // The included file changes the global comment for its own module, so "incmod" gets "from
    // include", but "outer" is back when [after] is created. The merged file's timeout stays in
    // force, so both "after" and the global level read 42. The second directive also shows that an
    // equals sign is accepted before the file name.
    ASSERT_TRUE(load("comment = outer\n"
                     "&include " + inc + "\n"
                     "&merge = " + mrg + "\n"
                     "[after]\n"));
    EXPECT_EQ(lp_num_modules(), 2);
    EXPECT_STREQ(lp_comment(lp_number("incmod")), "from include");
    EXPECT_STREQ(lp_path(lp_number("incmod")), "/inc");
    EXPECT_STREQ(lp_comment(lp_number("after")), "outer");
    EXPECT_EQ(lp_timeout(lp_number("after")), 42);
    EXPECT_EQ(lp_timeout(-1), 42);
}

TEST_F(DaemonConfig, DirectoryIncludeReadsMatchingFilesInOrder)
{
    std::string dir = conf_dir() + "/conf.d";
    mkdir(dir.c_str(), 0700);
    // Written before a.conf so that the expected module order can come only from sorting the
    // names, not from the order of creation.
    write_conf("conf.d/b.conf", "[bmod]\n");
    write_conf("conf.d/a.conf", "comment = set in a\ntimeout = 5\n[amod]\n");
    write_conf("conf.d/c.txt", "[ignored]\n");
    write_conf("conf.d/m.inc", "max verbosity = 3\n");
    // For a directory, the include directive reads the *.conf files and the merge directive the
    // *.inc files; c.txt matches neither. The modules are therefore first (0), amod (1), bmod (2)
    // and last (3).
    ASSERT_TRUE(load("[first]\n"
                     "&include " + dir + "\n"
                     "comment = back at global level\n"
                     "&merge " + dir + "\n"
                     "[last]\n"));
    ASSERT_EQ(lp_num_modules(), 4);
    EXPECT_STREQ(lp_name(1), "amod");
    EXPECT_STREQ(lp_name(2), "bmod");
    EXPECT_EQ(lp_number("ignored"), -1);
    EXPECT_STREQ(lp_comment(1), "set in a");
    EXPECT_EQ(lp_timeout(1), 5);
    // Each included file starts from the state at the directive.
    EXPECT_EQ(lp_timeout(2), 0);
    EXPECT_EQ(lp_timeout(3), 0);
    // A parameter after a directive in a module section is global.
    EXPECT_STREQ(lp_comment(0), "back at global level");
    // Module 3 copied this value when it was created, while module 0, which never had a comment,
    // reads it through the fallback for unset strings.
    EXPECT_STREQ(lp_comment(3), "back at global level");
    EXPECT_EQ(lp_max_verbosity(3), 3);
}

TEST_F(DaemonConfig, SelfIncludeFailsInsteadOfRecursingForever)
{
    // The file has to name itself, so its full path is built before it is written.
    std::string path = conf_dir() + "/self.conf";
    write_conf("self.conf", "&include " + path + "\n");
    EXPECT_EQ(lp_load(path.c_str(), 0), 0);
}

TEST_F(DaemonConfig, DparamsOverrideGlobalsBeforeTheFirstModule)
{
    // The entries follow the file's syntax: case does not matter in a name and blanks around the
    // value are dropped.
    const char *list[] = {"timeout= 9", "Comment=from dparam", nullptr};
    dparam_list = list;
    dparam_count = 2;
    EXPECT_EQ(set_dparams(1), 1);
    // The overrides are applied when the global part ends at [m], so 9 replaces the file's 2 and
    // "from dparam" replaces "file". The later [global] section is read after that point, so its
    // comment wins for [n].
    ASSERT_TRUE(load("timeout = 2\ncomment = file\n[m]\n[global]\ncomment = later\n[n]\n"));
    EXPECT_EQ(lp_timeout(0), 9);
    EXPECT_STREQ(lp_comment(0), "from dparam");
    EXPECT_STREQ(lp_comment(1), "later");

    // Without modules the overrides still reach the global level.
    ASSERT_TRUE(load("timeout = 2\n"));
    EXPECT_EQ(lp_timeout(-1), 9);

    // The first entry is valid, so the error must name only the second. The count of 2 set earlier
    // still fits this list.
    const char *bad[] = {"motd file=/m", "no such=1", nullptr};
    dparam_list = bad;
    child_result c = run_in_child([](int) { return set_dparams(1); });
    // The status is the return value of `set_dparams`, so 0 means that the list was rejected, not
    // that the child succeeded.
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "Unknown parameter \"no such\"\n");
}

} // namespace
