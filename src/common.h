// Types, limits and allocation helpers shared by every subsystem.
// Plain records only; the functions declared here live in util/util2.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

typedef int64_t int64;
typedef uint64_t uint64;
typedef int32_t int32;
typedef uint32_t uint32;
typedef unsigned char uchar;
typedef int64_t OFF_T;

// Times are set with utimensat, which can leave a symlink unfollowed: symlink
// times are kept, and the peer is told this side can set them.
constexpr bool CAN_SET_SYMLINK_TIMES = true;

// Path buffers hold 1024 bytes (at most 1023 characters); protocol text lines
// and rule-file lines use 5120-byte buffers.
constexpr int PATHBUF_LEN = 1024;
constexpr int BIGPATHBUF_LEN = 5120;

// Array helpers refuse requests of this many bytes or more.
constexpr size_t MALLOC_MAX = 0x40000000;

// A growable byte buffer: `pos` is the offset of the first valid byte, `len`
// the number of valid bytes, `size` the bytes allocated.
struct xbuf {
    char *buf;
    size_t pos;
    size_t len;
    size_t size;
};

void alloc_xbuf(xbuf *xb, size_t sz);
void realloc_xbuf(xbuf *xb, size_t sz);
void free_xbuf(xbuf *xb);

// A system stat record plus the file's access and default ACLs (null when absent).
struct acl_data;
struct stat_x {
    struct stat st;
    acl_data *acc_acl;
    acl_data *def_acl;
};

// Allocation that ends the run with the out-of-memory exit on failure.
// `who` names the caller in the message.
void *my_alloc(void *ptr, size_t num, size_t size, const char *who);
#define new_array(type, num) ((type *)my_alloc(nullptr, (num), sizeof(type), __func__))
#define new_array0(type, num) ((type *)my_calloc((num), sizeof(type), __func__))
#define realloc_array(ptr, type, num) ((type *)my_alloc((ptr), (num), sizeof(type), __func__))
void *my_calloc(size_t num, size_t size, const char *who);
char *my_strdup(const char *str, const char *who);

[[noreturn]] void out_of_memory(const char *who);
[[noreturn]] void overflow_exit(const char *who);
