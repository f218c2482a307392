/*
 * Checks the ten-character mode text against a table of file types and permission bits. A special
 * bit takes over its execute column, lower case when execute is set and upper case when not:
 * 0104755 gives -rwsr-xr-x and 0104644 gives -rwSr--r--.
 */
#include <gtest/gtest.h>

#include "lib/permstring.h"

namespace {

TEST(Permstring, TypeLetterPermissionsAndSpecialBits)
{
    const struct {
        mode_t mode;
        const char *text;
    } cases[] = {
        {0100644, "-rw-r--r--"}, {040755, "drwxr-xr-x"}, {0104755, "-rwsr-xr-x"},
        {0104644, "-rwSr--r--"}, {0102755, "-rwxr-sr-x"}, {0102745, "-rwxr-Sr-x"},
        {041777, "drwxrwxrwt"},  {041776, "drwxrwxrwT"},  {0120777, "lrwxrwxrwx"},
        {010600, "prw-------"},  {020660, "crw-rw----"},  {060660, "brw-rw----"},
        {0140755, "srwxr-xr-x"}, {0, "----------"},       {0107777, "-rwsrwsrwt"},
    };
    for (const auto &c : cases) {
        char buf[PERMSTRING_SIZE];
        permstring(buf, c.mode);
        EXPECT_STREQ(buf, c.text) << std::oct << c.mode;
    }
}

} // namespace
