/*
 * Exercises small helpers, largely with tables of inputs and expected results: number formatting,
 * bounded string copies, a growing item list, a bit set, a queue of indexes, name distance, time
 * comparison, sleeping, argument printing and hex output. The number, time and hex functions take
 * part of their input from process-wide variables, so those tests hold a guard object and set the
 * variable before the call. Cases in which the program must end run in a child process that is
 * expected to exit with a given code.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/time.h>

#include "base/numbers.h"
#include "flist/flist.h"
#include "options/options.h"
#include "util/util.h"
#include "support/settings_guard.h"

namespace {

class Numbers : public testing::Test {
protected:
    settings_guard settings;
};

// Level 0 prints bare digits, 1 groups them with commas, 2 uses units of 1000 and 3 units of 1024.
// So 1500 gives 1.50K at level 2 but 1500/1024 = 1.46K at level 3, where 1000 is still too small
// for a unit. T is the largest unit, hence 5000.00T. INT64_MIN is a case of its own because its
// magnitude does not fit in int64_t.
TEST_F(Numbers, IntegerFormsByHumanReadableLevel)
{
    const struct {
        int level;
        int64_t num;
        const char *comma, *human;
    } cases[] = {
        {0, 1234567, "1234567", "1234567"},
        {1, 1234567, "1,234,567", "1,234,567"},
        {1, 999, "999", "999"},
        {1, 1000, "1,000", "1,000"},
        {1, -1000, "-1,000", "-1,000"},
        {1, 0, "0", "0"},
        {2, 999, "999", "999"},
        {2, 1500, "1,500", "1.50K"},
        {2, -1500, "-1,500", "-1.50K"},
        {2, 1000, "1,000", "1.00K"},
        {3, 1500, "1,500", "1.46K"},
        {3, 1000, "1,000", "1,000"},
        {3, 1048576, "1,048,576", "1.00M"},
        {2, 5000000000000, "5,000,000,000,000", "5.00T"},
        {2, 5000000000000000, "5,000,000,000,000,000", "5000.00T"},
        {1, INT64_MIN, "-9,223,372,036,854,775,808", "-9,223,372,036,854,775,808"},
        {1, INT64_MAX, "9,223,372,036,854,775,807", "9,223,372,036,854,775,807"},
    };
    for (const auto &c : cases) {
        opts.human_readable = c.level;
        EXPECT_STREQ(comma_num(c.num), c.comma) << c.num << " level " << c.level;
        EXPECT_STREQ(human_num(c.num), c.human) << c.num << " level " << c.level;
    }
    opts.human_readable = 3;
    EXPECT_STREQ(big_num(INT64_MIN), "-9223372036854775808");
    EXPECT_STREQ(big_num(1234567), "1234567");
    EXPECT_STREQ(do_big_num(1234, 1, ".50"), "1,234.50");
}

TEST_F(Numbers, FractionalForms)
{
    // 999.5 gets no comma although it rounds to 1000, as the value itself is below 1000. In
    // 1999.996 the fraction rounds to 1.00, and the carry makes 2,000.00.
    const struct {
        int level;
        double num;
        int digits;
        const char *comma, *human;
    } cases[] = {
        {1, 1234.5, 2, "1,234.50", "1,234.50"},
        {0, 1234.5, 2, "1234.50", "1234.50"},
        {1, 12.345, 1, "12.3", "12.3"},
        {1, -1234.5, 1, "-1,234.5", "-1,234.5"},
        {2, 1500.0, 2, "1,500.00", "1.50K"},
        {1, 999.5, 0, "1000", "1000"},
        // A fraction that rounds up carries into the whole part.
        {1, 1999.996, 2, "2,000.00", "2,000.00"},
        {1, 1e300, 1, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        opts.human_readable = c.level;
        if (!c.comma) {
            EXPECT_GT(strlen(comma_dnum(c.num, c.digits)), 0u);
            continue;
        }
        EXPECT_STREQ(comma_dnum(c.num, c.digits), c.comma) << c.num;
        EXPECT_STREQ(human_dnum(c.num, c.digits), c.human) << c.num;
    }
    EXPECT_STREQ(big_dnum(1234.5, 2), "1234.50");
}

// Callers get pointers they do not free, and up to four results can be used together. The mixed
// calls show that the functions share this promise. a to d are not read again once w exists, since
// a fifth result may take over the storage of the first.
TEST_F(Numbers, FourResultsStayValidTogether)
{
    opts.human_readable = 1;
    const char *a = human_dnum(1234.5, 1);
    const char *b = comma_num(2000);
    const char *c = big_dnum(3.5, 1);
    const char *d = comma_num(4000);
    EXPECT_STREQ(a, "1,234.5");
    EXPECT_STREQ(b, "2,000");
    EXPECT_STREQ(c, "3.5");
    EXPECT_STREQ(d, "4,000");
    const char *w = comma_num(1);
    const char *x = comma_num(2);
    const char *y = comma_num(3);
    const char *z = comma_num(4);
    EXPECT_STREQ(w, "1");
    EXPECT_STREQ(x, "2");
    EXPECT_STREQ(y, "3");
    EXPECT_STREQ(z, "4");
}

// The return value is the length the whole result would have had, so a value of at least the size
// means truncation: appending "cdefg" to "ab" gives 2 + 5 = 7 for a buffer of 6.
TEST(BoundedStrings, CopyAndAppendAlwaysTerminate)
{
    char buf[6];
    EXPECT_EQ(strlcpy(buf, "abcdefgh", sizeof buf), 8u);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(strlcpy(buf, "ab", sizeof buf), 2u);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(strlcat(buf, "cdefg", sizeof buf), 7u);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(strlcat(buf, "x", sizeof buf), 6u);
    EXPECT_STREQ(buf, "abcde");
    buf[0] = 'q';
    EXPECT_EQ(strlcpy(buf, "zz", 0), 2u);
    EXPECT_EQ(buf[0], 'q');
    char full[3] = {'a', 'b', 'c'}; // not terminated within size
    EXPECT_EQ(strlcat(full, "d", sizeof full), 4u);
}

// A positive increment is the first capacity and later growth doubles it; a negative one adds the
// same amount each time, as in 8, 16, 24, 32.
TEST(ItemList, GrowthFollowsTheIncrement)
{
    const struct {
        int incr;
        size_t caps[4];
    } cases[] = {
        {100, {100, 200, 400, 800}},
        {-8, {8, 16, 24, 32}},
        {1, {1, 2, 4, 8}},
    };
    for (const auto &c : cases) {
        item_list list = {nullptr, 0, 0};
        int step = 0;
        for (int i = 0; step < 4; i++) {
            size_t before = list.malloced;
            int *item = EXPAND_ITEM_LIST(&list, int, c.incr);
            *item = i;
            if (list.malloced != before) {
                EXPECT_EQ(list.malloced, c.caps[step]) << "incr " << c.incr << " step " << step;
                step++;
            }
        }
        for (size_t i = 0; i < list.count; i++)
            ASSERT_EQ(((int *)list.items)[i], (int)i);
        free(list.items);
    }
}

TEST(Bitbag, NextBitWalksSetBitsAcrossSlots)
{
    // Bits are set out of order to show that the walk goes by index. Each call returns the first
    // set bit after the given one, so -1 both starts the walk and reports its end.
    bitbag *bb = bitbag_create(300000);
    EXPECT_EQ(bitbag_next_bit(bb, -1), -1);
    for (int ndx : {299999, 5, 131071, 131072, 33, 34, 0})
        bitbag_set_bit(bb, ndx);
    const int order[] = {0, 5, 33, 34, 131071, 131072, 299999, -1};
    int prev = -1;
    for (int want : order) {
        prev = bitbag_next_bit(bb, prev);
        EXPECT_EQ(prev, want);
        if (prev < 0)
            break;
    }
    EXPECT_EQ(bitbag_next_bit(bb, 299999), -1);
    EXPECT_EQ(bitbag_next_bit(bb, 1000000), -1);
    EXPECT_EQ(bitbag_next_bit(bb, 6), 33);
    bitbag_destroy(bb);
}

TEST(BitbagDeathTest, IndexOutsideTheBagEndsTheRun)
{
    bitbag *bb = bitbag_create(10);
    EXPECT_EXIT(bitbag_set_bit(bb, 131072), testing::ExitedWithCode(22), "overflow");
    EXPECT_EXIT(bitbag_set_bit(bb, -1), testing::ExitedWithCode(22), "overflow");
    bitbag_destroy(bb);
}

TEST(FlistNdxFifo, PopsInPushOrder)
{
    flist_ndx_list q = {nullptr, nullptr};
    EXPECT_EQ(flist_ndx_pop(&q), -1);
    flist_ndx_push(&q, 1);
    flist_ndx_push(&q, 2);
    flist_ndx_push(&q, 3);
    EXPECT_EQ(flist_ndx_pop(&q), 1);
    flist_ndx_push(&q, 4);
    for (int want : {2, 3, 4, -1, -1})
        EXPECT_EQ(flist_ndx_pop(&q), want);
    // A tail left pointing at the removed last node would make the next push write to freed
    // memory.
    EXPECT_EQ(q.tail, nullptr);
    flist_ndx_push(&q, 5);
    EXPECT_EQ(flist_ndx_pop(&q), 5);
}

// An insertion or deletion costs 65536 plus the character's value, and a replacement 65536 plus
// the difference of the two: c to d gives 65537. Characters count as signed, so 0xff is -1 and
// costs 65535.
TEST(FuzzyDistance, WeighsEditsAndCharacterValues)
{
    const struct {
        const char *a, *b;
        uint32 dist;
    } cases[] = {
        {"abc", "abc", 0},
        {"abc", "abcd", 65536 + 'd'},
        {"", "", 0},
        {"", "ab", 2 * 65536 + 'a' + 'b'},
        {"ab", "", 2 * 65536 + 'a' + 'b'},
        {"\xff", "", 65536 - 1},
        {"abc", "abd", 65536 + 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fuzzy_distance(c.a, strlen(c.a), c.b, strlen(c.b)), c.dist) << c.a << " / " << c.b;
    // Closer names score lower.
    EXPECT_LT(fuzzy_distance("report.txt", 10, "report1.txt", 11),
              fuzzy_distance("report.txt", 10, "summary.txt", 11));
    std::string lng(2000, 'q');
    EXPECT_EQ(fuzzy_distance(lng.c_str(), lng.size(), lng.c_str(), lng.size()), 0u);
}

// Times no further apart than the window are equal: with window 1, 5 and 6 match but 5 and 7 do
// not. The INT64 extremes would overflow a plain subtraction.
TEST(CmpTime, HonoursTheModifyWindow)
{
    settings_guard settings;
    const struct {
        int window;
        time_t t1, t2;
        int res;
    } cases[] = {
        {0, 5, 5, 0},  {0, 5, 6, -1}, {0, 6, 5, 1}, {1, 5, 6, 0}, {1, 6, 5, 0},
        {1, 5, 7, -1}, {1, 7, 5, 1},  {0, INT64_MIN, INT64_MAX, -1}, {0, INT64_MAX, INT64_MIN, 1},
    };
    for (const auto &c : cases) {
        opts.modify_window = c.window;
        EXPECT_EQ(cmp_time(c.t1, c.t2), c.res) << c.t1 << " vs " << c.t2 << " window " << c.window;
    }
}

TEST(Msleep, WaitsAtLeastTheTime)
{
    struct timeval a, b;
    gettimeofday(&a, nullptr);
    EXPECT_EQ(msleep(30), 1);
    gettimeofday(&b, nullptr);
    // Only a lower bound, as a busy machine may sleep longer; the seconds are included because
    // tv_usec starts again at 0 each second.
    EXPECT_GE((b.tv_sec - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec), 30000);
}

TEST(PrintChildArgv, QuotesUnsafeArguments)
{
    const char *args[] = {"ssh", "host", "a b", "x=y", "it's", nullptr};
    testing::internal::CaptureStdout();
    print_child_argv("cmd:", (char **)args);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cmd: ssh host \"a b\" x=y \"it's\"  (5 args)\n");
}

} // namespace

namespace {

TEST(SumAsHex, RendersTheChecksumLength)
{
    run_state_guard run_state;
    const char sum[16] = {0, 1, 0x7f, (char)0x80, (char)0xab, (char)0xff, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // sum_as_hex takes no length but reads checksum_len; 16 bytes are accepted, while 17 ends the
    // run with code 4. Bytes above 0x7f must not be sign-extended, so 0x80 prints as 80.
    checksum_len = 16;
    EXPECT_STREQ(sum_as_hex(sum), "00017f80abff02030405060708090a0b");
    checksum_len = 2;
    EXPECT_STREQ(sum_as_hex(sum), "0001");
    checksum_len = 17;
    EXPECT_EXIT(sum_as_hex(sum), testing::ExitedWithCode(4), "internal error");
}

} // namespace
