// Replays every input kept under tests/fuzz/regressions/<target>/ through
// its target, built without libFuzzer: an input that once crashed, leaked
// or hung must now run to its end.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"

namespace {

// Applied to each input on its own, and compared after the entry function has returned.
constexpr auto FUZZ_INPUT_TIME_LIMIT = std::chrono::seconds(5);

struct fuzz_target {
    const char *name;
    int (*entry)(const uint8_t *, size_t);
};

// Pairs the spelled-out name with its function: flist_entry becomes {"flist_entry",
// fuzz_flist_entry}. A name added to FUZZ_TARGETS gets its row, and so its test, without a change
// here.
#define FUZZ_ROW(name) {#name, fuzz_##name},
const fuzz_target FUZZ_TARGET_TABLE[] = {FUZZ_TARGETS(FUZZ_ROW)};
#undef FUZZ_ROW

// A directory that cannot be opened gives an empty list, so a target with no kept inputs passes.
// The names are sorted because readdir promises no order.
std::vector<std::string> inputs_of(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool read_all(const std::string &path, std::string *out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out->append(buf, n);
    close(fd);
    // The loop ends on 0 at end of file and on -1 after an error, so a file read in part is
    // reported as a failure.
    return n == 0;
}

class FuzzRegressions : public ::testing::TestWithParam<fuzz_target> {};

TEST_P(FuzzRegressions, EveryKeptInputAndSeedRunsToItsEnd)
{
    const fuzz_target &t = GetParam();
    for (const char *kind : {"regressions", "corpus"}) {
        for (const std::string &path : inputs_of(std::string(TOVEL_SOURCE_DIR "/tests/fuzz/") + kind + "/" + t.name)) {
            // Adds the input's path to any failure reported below, since one test runs many
            // inputs.
            SCOPED_TRACE(path);
            std::string bytes;
            ASSERT_TRUE(read_all(path, &bytes));
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(t.entry((const uint8_t *)bytes.data(), bytes.size()), 0);
            // A kept input that once hung must now be quick.
            EXPECT_LT(std::chrono::steady_clock::now() - start, FUZZ_INPUT_TIME_LIMIT);
        }
    }
}

// The target's name becomes the test's suffix. Names in FUZZ_TARGETS are parts of C++ identifiers,
// which gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressions, ::testing::ValuesIn(FUZZ_TARGET_TABLE),
                         [](const ::testing::TestParamInfo<fuzz_target> &info) { return std::string(info.param.name); });

} // namespace
