#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "filter/exclude.h"
#include "io/compat.h"
#include "io/io.h"
#include "options/options.h"


// Option settings are process-wide: every test leaves them at their defaults.
class options_reset : public ::testing::Test {
protected:
    void TearDown() override { reset_options_for_test(); }
};
class FilterExchange : public options_reset {};
class FilterRules : public options_reset {};

namespace {

std::vector<std::string> texts(const filter_rule_list &list)
{
    std::vector<std::string> v;
    for (const filter_rule *r = list.head; r; r = r->next)
        v.push_back(r->pattern);
    return v;
}

std::string write_file(const std::string &body)
{
    char path[] = "/tmp/tovel-rules-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, body.data(), body.size()), (ssize_t)body.size());
    close(fd);
    return path;
}

// What send_filter_list writes, as the list of rule texts before the 0.
std::vector<std::string> sent_rules(std::string *raw = nullptr)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    send_filter_list(fds[1]);
    close(fds[1]);
    std::string wire;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        wire.append(buf, n);
    close(fds[0]);
    if (raw)
        *raw = wire;
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos + 4 <= wire.size()) {
        uint32_t len = (uchar)wire[pos] | (uchar)wire[pos + 1] << 8 | (uchar)wire[pos + 2] << 16 | (uint32_t)(uchar)wire[pos + 3] << 24;
        pos += 4;
        if (!len)
            break;
        v.push_back(wire.substr(pos, len));
        pos += len;
    }
    EXPECT_EQ(pos, wire.size()) << "the list ends with a 0 length";
    return v;
}

} // namespace

TEST_F(FilterRules, OldPrefixesAndClearRules)
{
    reset_options_for_test();
    parse_filter_str(&filter_list, "+ keep", rule_template(0), PARSE_OLD_PREFIXES);
    parse_filter_str(&filter_list, "*.o", rule_template(RULE_INCLUDE), PARSE_OLD_PREFIXES);
    parse_filter_str(&filter_list, "!x", rule_template(0), PARSE_OLD_PREFIXES);
    EXPECT_EQ(texts(filter_list), (std::vector<std::string>{"+ keep", "+ *.o", "- !x"}));
    parse_filter_str(&filter_list, "!", rule_template(0), PARSE_OLD_PREFIXES);
    EXPECT_EQ(filter_list.head, nullptr);

    parse_filter_str(&filter_list, "- a", rule_template(0), 0);
    parse_filter_str(&filter_list, "clear", rule_template(0), 0);
    parse_filter_str(&filter_list, "a b  c", rule_template(RULE_WORD_SPLIT), PARSE_OLD_PREFIXES);
    EXPECT_EQ(texts(filter_list), (std::vector<std::string>{"- a", "- b", "- c"}));
    clear_filter_list(&filter_list);
}

TEST_F(FilterRules, RuleFilesAndMergeRules)
{
    reset_options_for_test();
    std::string path = write_file("# comment\n; also\n- one\r\n\n+ two\nthree");
    parse_filter_file(&filter_list, path.c_str(), rule_template(0), PARSE_FATAL | PARSE_OLD_PREFIXES);
    EXPECT_EQ(texts(filter_list), (std::vector<std::string>{"- one", "+ two", "- three"}));
    clear_filter_list(&filter_list);

    std::string bare = write_file("x\ny\n");
    std::string rule = ".- " + bare;
    parse_filter_str(&filter_list, rule.c_str(), rule_template(0), 0);
    std::string full = write_file("+ keep\n: .per-dir\n");
    rule = "merge,e " + full;
    parse_filter_str(&filter_list, rule.c_str(), rule_template(0), 0);
    EXPECT_EQ(texts(filter_list), (std::vector<std::string>{"- x", "- y", "- " + full.substr(full.rfind('/') + 1),
                                                            "+ keep", ": .per-dir"}));
    clear_filter_list(&filter_list);
    unlink(path.c_str());
    unlink(bare.c_str());
    unlink(full.c_str());

    pid_t pid = fork();
    if (pid == 0) {
        parse_filter_file(&filter_list, "/nonexistent/rules", rule_template(RULE_INCLUDE), PARSE_FATAL);
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 11);
}

TEST_F(FilterExchange, SidesDecideWhatIsSentAndKept)
{
    struct row {
        bool sender;
        int protocol;
        std::vector<const char *> rules;
        std::vector<std::string> sent;
        std::vector<std::string> kept;
    };
    const row rows[] = {
        // Pushing: hide stays here, protect goes to the receiver only.
        {true, 31, {"H secret", "P keep", "- *.o"}, {"P keep", "- *.o"}, {"H secret", "- *.o"}},
        {false, 31, {"H secret", "P keep"}, {"H secret"}, {"P keep"}},
        {false, 28, {"- a", "+ b", "- + c"}, {"a", "+ b", "- + c"}, {"- a", "+ b", "- + c"}},
        {false, 31, {}, {}, {}},
    };
    for (const auto &r : rows) {
        reset_options_for_test();
        am_sender = r.sender;
        recurse = xfer_dirs = delete_mode = 1;
        protocol_version = r.protocol;
        for (const char *rule : r.rules)
            parse_filter_str(&filter_list, rule, rule_template(0), 0);
        std::string raw;
        EXPECT_EQ(sent_rules(&raw), r.sent);
        if (r.rules.empty()) {
            EXPECT_EQ(raw, std::string(4, '\0'));
        }
        EXPECT_EQ(texts(filter_list), r.kept);
        clear_filter_list(&filter_list);
    }
    protocol_version = PROTOCOL_VERSION;
}

TEST_F(FilterExchange, ModernRulesFailAgainstOldPeers)
{
    for (const char *rule : {"-/ anchored", ": .per-dir"}) {
        pid_t pid = fork();
        if (pid == 0) {
            reset_options_for_test();
            protocol_version = 28;
            parse_filter_str(&filter_list, rule, rule_template(0), 0);
            int devnull[2];
            if (pipe(devnull) < 0)
                _exit(98);
            send_filter_list(devnull[1]);
            _exit(0);
        }
        int status;
        waitpid(pid, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 2) << rule;
    }
}

TEST_F(FilterExchange, ReceivedRulesAreParsedAndBounded)
{
    reset_options_for_test();
    am_sender = 1;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    for (const char *rule : {"- a", "+ b"}) {
        write_int(fds[1], (int32)strlen(rule));
        write_buf(fds[1], rule, strlen(rule));
    }
    write_int(fds[1], 0);
    close(fds[1]);
    recv_filter_list(fds[0]);
    close(fds[0]);
    EXPECT_EQ(texts(filter_list), (std::vector<std::string>{"- a", "+ b"}));
    clear_filter_list(&filter_list);

    pid_t pid = fork();
    if (pid == 0) {
        int p[2];
        if (pipe(p) < 0)
            _exit(98);
        write_int(p[1], 6000);
        recv_filter_list(p[0]);
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 22);
}
