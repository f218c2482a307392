// Allocation helpers and growable byte buffers.
#include "common.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "process/main.h"
#include "process/cleanup.h"

void out_of_memory(const char *who)
{
    rprintf(OUT_ERROR, "ERROR: out of memory in %s [%s]\n", who, who_am_i());
    exit_cleanup(RERR_MALLOC);
}

void overflow_exit(const char *who)
{
    rprintf(OUT_ERROR, "ERROR: buffer overflow in %s [%s]\n", who, who_am_i());
    exit_cleanup(RERR_MALLOC);
}

void *my_alloc(void *ptr, size_t num, size_t size, const char *who)
{
    if (num >= MALLOC_MAX / (size ? size : 1))
        out_of_memory(who);
    size_t bytes = num * size;
    void *p = ptr ? realloc(ptr, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
    if (!p)
        out_of_memory(who);
    return p;
}

void *my_calloc(size_t num, size_t size, const char *who)
{
    if (num >= MALLOC_MAX / (size ? size : 1))
        out_of_memory(who);
    void *p = calloc(num ? num : 1, size ? size : 1);
    if (!p)
        out_of_memory(who);
    return p;
}

char *my_strdup(const char *str, const char *who)
{
    size_t len = strlen(str) + 1;
    char *p = (char *)my_alloc(nullptr, len, 1, who);
    memcpy(p, str, len);
    return p;
}

void alloc_xbuf(xbuf *xb, size_t sz)
{
    xb->buf = (char *)my_alloc(nullptr, sz, 1, "alloc_xbuf");
    xb->size = sz;
    xb->len = xb->pos = 0;
}

void realloc_xbuf(xbuf *xb, size_t sz)
{
    xb->buf = (char *)my_alloc(xb->buf, sz, 1, "realloc_xbuf");
    xb->size = sz;
}

void free_xbuf(xbuf *xb)
{
    free(xb->buf);
    xb->buf = nullptr;
    xb->pos = xb->len = xb->size = 0;
}
