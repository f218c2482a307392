// File-mode rendering for listings and itemized output.
#include "lib/permstring.h"

#include <cstring>
#include <sys/stat.h>

// Builds the text in layers: dashes with their NUL, the nine permission letters, the special bits
// over the execute slots, then the type letter. A regular file with mode 04755 gives "-rwsr-xr-x".
void permstring(char *buf, mode_t mode)
{
    static const char letters[] = "rwxrwxrwx";
    memcpy(buf, "----------", PERMSTRING_SIZE);
    for (int i = 0; i < 9; i++) {
        if (mode & (1 << (8 - i)))
            buf[i + 1] = letters[i];
    }
    // A capital shows that the execute bit underneath is off: 04644 gives "-rwSr--r--".
    if (mode & S_ISUID)
        buf[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID)
        buf[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX)
        buf[9] = (mode & S_IXOTH) ? 't' : 'T';

    switch (mode & S_IFMT) {
    case S_IFIFO: buf[0] = 'p'; break;
    case S_IFCHR: buf[0] = 'c'; break;
    case S_IFDIR: buf[0] = 'd'; break;
    case S_IFBLK: buf[0] = 'b'; break;
    case S_IFLNK: buf[0] = 'l'; break;
    case S_IFSOCK: buf[0] = 's'; break;
    default: break;
    }
}
