// Portability helpers and number formatting. Number texts live in rotating
// static buffers, so up to four of them may appear in one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Bounded copy and append: both always terminate when size > 0 and return
// the length of the string they tried to create.
#if !(defined(__GLIBC__) && defined(__GLIBC_PREREQ) && __GLIBC_PREREQ(2, 38))
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);
#endif

// human_flag 0: plain digits; 1: thousands separators; 2: units of 1000
// (K, M, G, T); 3 or more: units of 1024. `fract` (a decimal point and
// fraction digits) is appended to the digit form.
char *do_big_num(int64_t num, int human_flag, const char *fract);
char *do_big_dnum(double dnum, int human_flag, int decimal_digits);

char *big_num(int64_t num);
char *big_dnum(double dnum, int decimal_digits);
// The forms that follow the --human-readable setting are in base/numbers.h.

// True when the processor runs AVX2 code; the vector paths check it once.
bool cpu_has_avx2();
