// A small file list for the tests of the processes' bookkeeping, installed
// as the only list without the list code.
#pragma once

#include <cstring>

#include "flist/flist.h"

// Test helpers have internal linkage so that helpers of the same name in
// other test files cannot collide.
namespace {

// A one-list file list of `count` regular files with indexes 1..count,
// entries 2 and 3 hard-linked; enough for the generator's bookkeeping.
inline void install_test_flist(int count)
{
    constexpr int MAX_ENTRIES = 16;
    struct entry {
        alignas(file_struct) char bytes[sizeof(file_struct) + 2];
    };
    static entry storage[MAX_ENTRIES];
    static file_struct *files[MAX_ENTRIES];
    static file_list fl;
    for (int i = 0; i < count && i < MAX_ENTRIES; i++) {
        memset(&storage[i], 0, sizeof storage[i]);
        auto *f = (file_struct *)storage[i].bytes;
        f->mode = 0100644;
        f->len32 = 1000;
        f->basename[0] = 'f';
        if (i == 1 || i == 2)
            f->flags = FLAG_HLINKED;
        files[i] = f;
    }
    fl = {};
    fl.files = fl.sorted = files;
    fl.used = count < MAX_ENTRIES ? count : MAX_ENTRIES;
    fl.ndx_start = 1;
    fl.prev = &fl;
    first_flist = cur_flist = &fl;
}

} // namespace
