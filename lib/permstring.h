// The ten-character "drwxr-xr-x" rendering of a file mode.
#pragma once

#include <sys/types.h>

constexpr int PERMSTRING_SIZE = 11;

// Writes the text into `buf`, which holds at least PERMSTRING_SIZE bytes.
void permstring(char *buf, mode_t mode);
