// Portability helpers and number formatting for statistics and progress.
#include "lib/compat.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>


namespace {

constexpr int NUM_BUFS = 4;
constexpr int NUM_BUF_LEN = 128;
// Room kept for the digits, separators and sign of any 64-bit value.
constexpr size_t MAX_FRACT_LEN = NUM_BUF_LEN - 32;

char num_bufs[NUM_BUFS][NUM_BUF_LEN];
int num_buf_next;
char dnum_bufs[NUM_BUFS][NUM_BUF_LEN];
int dnum_buf_next;

// "," unless the C library writes the decimal point as something else.
char thousands_separator()
{
    static char sep;
    if (!sep) {
        char buf[32];
        snprintf(buf, sizeof buf, "%f", 3.14);
        sep = strchr(buf, '.') ? ',' : '.';
    }
    return sep;
}

} // namespace

#if !(defined(__GLIBC__) && defined(__GLIBC_PREREQ) && __GLIBC_PREREQ(2, 38))
size_t strlcpy(char *dst, const char *src, size_t size)
{
    size_t len = strlen(src);
    if (size) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t strlcat(char *dst, const char *src, size_t size)
{
    size_t dlen = strnlen(dst, size);
    size_t slen = strlen(src);
    if (dlen < size) {
        size_t room = size - 1 - dlen;
        size_t n = slen < room ? slen : room;
        memcpy(dst + dlen, src, n);
        dst[dlen + n] = '\0';
    }
    return dlen + slen;
}
#endif

char *do_big_num(int64_t num, int human_flag, const char *fract)
{
    char *buf = num_bufs[num_buf_next];
    num_buf_next = (num_buf_next + 1) % NUM_BUFS;

    // Magnitude as unsigned, so the most negative value needs no negation
    // in signed arithmetic.
    uint64_t mag = num < 0 ? 0 - (uint64_t)num : (uint64_t)num;

    if ((human_flag == 2 && mag >= 1000) || (human_flag > 2 && mag >= 1024)) {
        double mult = human_flag == 2 ? 1000.0 : 1024.0;
        static const char units[] = "KMGT";
        int u = 0;
        double dnum = (double)mag / mult;
        while (dnum >= mult && u < 3) {
            dnum /= mult;
            u++;
        }
        if (num < 0)
            dnum = -dnum;
        snprintf(buf, NUM_BUF_LEN, "%.2f%c", dnum, units[u]);
        return buf;
    }

    char *s = buf + NUM_BUF_LEN - 1;
    *s = '\0';
    if (fract) {
        size_t len = strlen(fract);
        if (len > MAX_FRACT_LEN)
            len = MAX_FRACT_LEN;
        s -= len;
        memcpy(s, fract, len);
    }
    char sep = human_flag ? thousands_separator() : '\0';
    int digits = 0;
    do {
        if (sep && digits && digits % 3 == 0)
            *--s = sep;
        *--s = (char)('0' + mag % 10);
        mag /= 10;
        digits++;
    } while (mag);
    if (num < 0)
        *--s = '-';
    return s;
}

char *do_big_dnum(double dnum, int human_flag, int decimal_digits)
{
    char *buf = dnum_bufs[dnum_buf_next];
    dnum_buf_next = (dnum_buf_next + 1) % NUM_BUFS;
    if (decimal_digits < 0)
        decimal_digits = 0;
    if (decimal_digits > 20)
        decimal_digits = 20;
    int len = snprintf(buf, NUM_BUF_LEN, "%.*f", decimal_digits, dnum);
    if (len < 0 || len >= NUM_BUF_LEN)
        return buf;
    // Values beyond 64 bits keep the plain form.
    if (human_flag && (dnum >= 1000 || dnum <= -1000) && std::fabs(dnum) < 9.2e18) {
        char *fract = buf + 1;
        while (isdigit((unsigned char)*fract))
            fract++;
        // The integer part is read back from the text, so a fraction that
        // rounded up carries into it.
        int64_t whole = strtoll(buf, nullptr, 10);
        return do_big_num(whole, human_flag, fract);
    }
    return buf;
}

char *big_num(int64_t num)
{
    return do_big_num(num, 0, nullptr);
}

char *big_dnum(double dnum, int decimal_digits)
{
    return do_big_dnum(dnum, 0, decimal_digits);
}

bool cpu_has_avx2()
{
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
#else
    return false;
#endif
}
