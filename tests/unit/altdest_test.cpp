// The choice of a fuzzy basis among the files of real scanned directories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "flist/flist.h"
#include "generator/altdest.h"
#include "generator/tovel.h"
#include "options/options.h"
#include "support/settings_guard.h"

namespace {

// Lays out two real directories, reads them back as file lists and checks which entry find_fuzzy
// picks as the basis for data-5.txt, a 100-byte file stamped T0. A table row gives the files to
// create, the name expected back and the list it should come from. Candidates stamped T0 - 1
// cannot match the wanted file's time, so they compete on name alone. The lists must be read after
// the files are written, and the flags for files being replaced are set on the entries after that.
constexpr time_t T0 = 1600000000;

struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array. If it
        // fails, path stays empty and the destructor runs no command.
        char tmpl[] = "/tmp/altdest-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~scratch_dir()
    {
        std::string rm = "rm -rf '" + path + "'";
        if (!path.empty() && system(rm.c_str()) != 0)
            ADD_FAILURE() << rm;
    }
};

void put(const std::string &path, size_t size, time_t mtime)
{
    FILE *fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    for (size_t i = 0; i < size; i++)
        fputc('x', fp);
    // The file is closed before its time is set, because fclose flushes buffered bytes and that
    // write would move the modification time to now.
    fclose(fp);
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    utimes(path.c_str(), tv);
}

struct candidate {
    const char *name;
    size_t size;
    time_t mtime;
    bool sent = false;  // marked as being replaced
};

struct fuzzy_case {
    const char *what;
    std::vector<candidate> first, second;  // the destination directory, a basis directory
    const char *expected;                  // chosen base name, or null
    int list = 0;                          // the list it comes from
};

// Rows are judged against data-5.txt: data-4.txt and data-6.txt are each one character away, which
// makes the tie in the second row.
const fuzzy_case fuzzy_cases[] = {
    {"same length and time beat a closer name",
     {{"data-4.txt", 10, T0 - 1}, {"renamed.bin", 100, T0}}, {}, "renamed.bin"},
    {"on equal distance the later candidate wins",
     {{"data-4.txt", 10, T0 - 1}, {"data-6.txt", 10, T0 - 1}}, {}, "data-6.txt"},
    {"empty files are never a basis", {{"data-5.tx", 0, T0 - 1}}, {}, nullptr},
    {"a file being replaced is never a basis", {{"data-4.txt", 10, T0 - 1, true}}, {}, nullptr},
    {"names too far off are no basis", {{"zzzzzzzzzzzzzzzz.bin", 10, T0 - 1}}, {}, nullptr},
    {"a different suffix weighs more than a different name",
     {{"data-5.dat", 10, T0 - 1}, {"datum-15.txt", 10, T0 - 1}}, {}, "datum-15.txt"},
    {"a basis directory's file carries its list index",
     {{"zzzzzzzzzzzzzzzz.bin", 10, T0 - 1}}, {{"data-4.txt", 10, T0 - 1}}, "data-4.txt", 1},
};

class FuzzyBasis : public ::testing::TestWithParam<fuzzy_case> {};

INSTANTIATE_TEST_SUITE_P(Cases, FuzzyBasis, ::testing::ValuesIn(fuzzy_cases));

TEST_P(FuzzyBasis, PicksTheMostSimilarUsableFile)
{
    const fuzzy_case &c = GetParam();
    scratch_dir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string dirs[2] = {tmp.path + "/dest", tmp.path + "/basis"};
    const std::vector<candidate> *lists[2] = {&c.first, &c.second};
    // Slots past the first two stay null, and the cleanup loop at the end skips them.
    file_list *dirlists[MAX_BASIS_DIRS + 1] = {};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(mkdir(dirs[i].c_str(), 0755), 0);
        for (const candidate &f : *lists[i])
            put(dirs[i] + "/" + f.name, f.size, f.mtime);
        dirlists[i] = get_dirlist((char *)dirs[i].c_str(), -1, 1);
        ASSERT_NE(dirlists[i], nullptr);
        for (const candidate &f : *lists[i]) {
            for (int j = 0; j < dirlists[i]->used; j++) {
                // The std::string makes this a comparison of text, not of pointers.
                if (f.sent && dirlists[i]->files[j]->basename == std::string(f.name))
                    dirlists[i]->files[j]->flags |= ENTRY_FILE_SENT;
            }
        }
    }

    // The wanted file lies outside both scanned directories, so it cannot turn up as its own
    // candidate.
    const std::string wanted = tmp.path + "/data-5.txt";
    put(wanted, 100, T0);
    struct stat st;
    ASSERT_EQ(stat(wanted.c_str(), &st), 0);
    file_struct *file = make_file(wanted.c_str(), nullptr, &st, 0, FILTER_NONE);
    ASSERT_NE(file, nullptr);

    settings_guard settings;
    opts.fuzzy_basis = 2;
    uchar type = 0;
    file_struct *got = find_fuzzy(file, dirlists, &type);

    if (!c.expected)
        EXPECT_EQ(got, nullptr) << got->basename;
    else {
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got->basename, c.expected);
        // The type also encodes the list: BASIS_FUZZY for the destination, BASIS_FUZZY + 1 for the
        // basis directory.
        EXPECT_EQ(type, BASIS_FUZZY + c.list);
    }
    unmake_file(file);
    for (file_list *dl : dirlists) {
        if (dl)
            flist_free(dl);
    }
}

}  // namespace
