// A transfer killed in the middle of a file: the destination name shows the
// old file or (only as --partial and --partial-dir say) the partial data,
// never a half-written file; no temporary file stays behind.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"

using namespace e2e;

namespace {

// The receiver's temporary file for "big" in `dir`, or "".
std::string temp_file_in(const std::string &dir)
{
    std::string found;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *de = readdir(d)) {
            std::string n = de->d_name;
            if (n.rfind(".big.", 0) == 0)
                found = dir + "/" + n;
        }
        closedir(d);
    }
    return found;
}

off_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct interrupt_case {
    const char *name;
    std::vector<std::string> opts;
    bool dest_keeps_old;        // else the destination holds a prefix of the new data
    const char *partial_file;   // where a prefix of the new data must be, or null
};

// Locally and when pushing, the sender is the client, which the test kills.
class KilledSender : public ::testing::TestWithParam<std::tuple<interrupt_case, transport>> {};

TEST_P(KilledSender, LeavesOldFileOrDeclaredPartial)
{
    const auto &[c, t] = GetParam();
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest);
    const std::string new_data = random_bytes(48 * 1024 * 1024, 5);
    const std::string old_data = "the old contents\n";
    write_file(src + "/big", new_data);
    write_file(dest + "/big", old_data);

    std::vector<std::string> opts = {"-a", "-W", "--bwlimit=4000"};
    opts.insert(opts.end(), c.opts.begin(), c.opts.end());
    pid_t pid = spawn_tovel(sync_args(t, opts, src + "/", dest + "/"), tmp / "out", tmp / "err");
    ASSERT_GT(pid, 0);

    // Wait until data has reached the temporary file, then kill the sender
    // (the client of a local copy) without giving it a chance to clean up.
    bool caught = false;
    for (int i = 0; i < 20000 && !caught; i++) {
        std::string t = temp_file_in(dest);
        if (!t.empty() && size_of(t) > 0)
            caught = true;
        else
            usleep(500);
    }
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(caught) << "the transfer ended before it could be interrupted";

    // The receiving side notices the end of its input and cleans up.
    for (int i = 0; i < 200 && !temp_file_in(dest).empty(); i++)
        usleep(50000);
    kill(-pid, SIGKILL);

    EXPECT_EQ(temp_file_in(dest), "") << "temporary file left behind";
    std::string now = read_file(dest + "/big");
    if (c.dest_keeps_old)
        EXPECT_EQ(now, old_data);
    else {
        EXPECT_GT(now.size(), 0u);
        EXPECT_LT(now.size(), new_data.size());
        EXPECT_EQ(now, new_data.substr(0, now.size()));
    }
    if (c.partial_file) {
        std::string part = read_file(dest + "/" + c.partial_file);
        EXPECT_GT(part.size(), 0u);
        EXPECT_EQ(part, new_data.substr(0, part.size()));
    }
}

const interrupt_case interrupt_cases[] = {
    {"plain", {}, true, nullptr},
    {"partial", {"--partial"}, false, nullptr},
    {"partial_dir", {"--partial-dir=.part"}, true, ".part/big"},
};

INSTANTIATE_TEST_SUITE_P(All, KilledSender,
                         ::testing::Combine(::testing::ValuesIn(interrupt_cases),
                                            ::testing::Values(transport::local, transport::push)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_"
                                    + transport_name(std::get<1>(info.param));
                         });

}  // namespace

namespace {

// A source file removed after the file list was made is reported as
// vanished; the run goes on and ends with code 24.
TEST(VanishedSource, IsReportedAndEndsWithCode24)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest);
    write_file(src + "/big", random_bytes(16 * 1024 * 1024, 3));
    write_file(src + "/later", "gone before its turn");

    pid_t pid = spawn_tovel({"-a", "-W", "--bwlimit=4000", src + "/", dest + "/"}, tmp / "out",
                            tmp / "err");
    ASSERT_GT(pid, 0);
    // The list is made once the first file's data arrives.
    bool started = false;
    for (int i = 0; i < 20000 && !started; i++) {
        started = !temp_file_in(dest).empty();
        if (!started)
            usleep(500);
    }
    ASSERT_TRUE(started);
    unlink((src + "/later").c_str());

    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 24) << read_file(tmp / "err");
    EXPECT_NE(read_file(tmp / "err").find("file has vanished: "), std::string::npos)
        << read_file(tmp / "err");
    EXPECT_EQ(read_file(dest + "/big"), read_file(src + "/big"));
    EXPECT_FALSE(exists(dest + "/later"));
}

}  // namespace

namespace {

// The processes of group `pgid` that are still running (not zombies).
std::vector<pid_t> live_members(pid_t pgid)
{
    std::vector<pid_t> live;
    DIR *d = opendir("/proc");
    if (!d)
        return live;
    while (struct dirent *de = readdir(d)) {
        pid_t pid = (pid_t)atoi(de->d_name);
        if (pid <= 0)
            continue;
        std::string stat = read_file("/proc/" + std::string(de->d_name) + "/stat");
        // pid (comm) state ppid pgrp ...: the command name may hold blanks.
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid
            && state != 'Z')
            live.push_back(pid);
    }
    closedir(d);
    return live;
}

// A client killed outright (kill -9) mid-file: its receiving child and the
// remote shell end promptly on their own, and the temporary file goes.
class KilledClient : public ::testing::TestWithParam<transport> {};

TEST_P(KilledClient, ChildrenEndPromptlyAndRemoveTheTemporaryFile)
{
    temp_dir tmp;
    std::string src = tmp / "src", dest = tmp / "dest";
    make_dirs(src);
    make_dirs(dest);
    write_file(src + "/big", random_bytes(32 * 1024 * 1024, 9));

    pid_t pid = spawn_tovel(sync_args(GetParam(), {"-a", "-W", "--bwlimit=2000"}, src + "/", dest + "/"),
                            tmp / "out", tmp / "err");
    ASSERT_GT(pid, 0);
    bool caught = false;
    for (int i = 0; i < 20000 && !caught; i++) {
        std::string t = temp_file_in(dest);
        caught = !t.empty() && size_of(t) > 0;
        if (!caught)
            usleep(500);
    }
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(caught) << "the transfer ended before it could be interrupted";

    // Well under the time a throttled transfer would take to notice.
    std::vector<pid_t> left = live_members(pid);
    for (int i = 0; i < 40 && !left.empty(); i++) {
        usleep(50000);
        left = live_members(pid);
    }
    std::string names;
    for (pid_t p : left)
        names += read_file("/proc/" + std::to_string(p) + "/cmdline") + " ";
    EXPECT_TRUE(left.empty()) << "still running: " << names;
    EXPECT_EQ(temp_file_in(dest), "") << "temporary file left behind";
    kill(-pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(All, KilledClient,
                         ::testing::Values(transport::local, transport::push, transport::pull),
                         [](const auto &info) { return std::string(transport_name(info.param)); });

}  // namespace
