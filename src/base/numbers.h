// Number texts in the form the --human-readable level asks for. The digit
// grouping itself is lib/compat's; this unit only applies the setting.
#pragma once

#include <cstdint>

// Separators when human_readable is non-zero.
char *comma_num(int64_t num);
char *comma_dnum(double dnum, int decimal_digits);
// The form chosen by the human_readable level.
char *human_num(int64_t num);
char *human_dnum(double dnum, int decimal_digits);
