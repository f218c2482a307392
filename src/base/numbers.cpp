// Number texts following the --human-readable setting.
#include "base/numbers.h"

#include "lib/compat.h"
#include "base/settings.h"

// Hands numbers to lib/compat's formatters: the comma pair reduces human_readable to 0 or 1, so
// level 2 acts as 1, while the human pair passes the level itself.
char *comma_num(int64_t num)
{
    return do_big_num(num, opts.human_readable != 0, nullptr);
}

char *comma_dnum(double dnum, int decimal_digits)
{
    return do_big_dnum(dnum, opts.human_readable != 0, decimal_digits);
}

char *human_num(int64_t num)
{
    return do_big_num(num, opts.human_readable, nullptr);
}

char *human_dnum(double dnum, int decimal_digits)
{
    return do_big_dnum(dnum, opts.human_readable, decimal_digits);
}
