// Sliding read windows over open files, and the receiver's buffered (and
// optionally sparse) output writer. Owns the window buffers and the single
// write buffer; knows nothing of tokens or checksums.
#pragma once

#include "common.h"

// A read window over an open file. Requests inside the window are served
// from memory; others move the window to start at the request rounded down
// to 1024 bytes, keeping what it already holds when it moves forward. Bytes
// that cannot be read (the file shrank or a read failed) are supplied as
// zeros and the first error is kept in `read_error` for the caller to report.
struct map_struct {
    OFF_T file_size;     // length given by the caller; a window ends there unless asked past it
    OFF_T window_start;  // file offset of window_buf[0]
    OFF_T read_pos;      // where the descriptor stands
    char *window_buf;
    int32 buf_capacity;
    int32 window_len;
    int32 window_default; // preferred window size, a multiple of 1024
    int32 fd;
    int32 read_error;     // first errno seen (ENODATA for a short file), 0 if none
};

constexpr int32 MAP_ALIGN = 1024;
constexpr int32 SPARSE_WRITE_SIZE = 1024;
constexpr int32 WRITE_SIZE = 262144;

map_struct *map_file(int fd, OFF_T len, int32 window, int32 block_hint);
const char *map_ptr_slow(map_struct *map, OFF_T offset, int32 len);
int unmap_file(map_struct *map);

// Pointer to `len` bytes at `offset`, valid until the next call on the same
// map; null when `len` is 0. The in-window case stays inline because the
// matcher asks once per byte.
inline const char *map_ptr(map_struct *map, OFF_T offset, int32 len)
{
    if (len > 0 && offset >= map->window_start
        && offset + len <= map->window_start + map->window_len)
        return map->window_buf + (offset - map->window_start);
    return map_ptr_slow(map, offset, len);
}

// Fills `n` bytes from `offset` with pread, for threads that read beside a
// window; what cannot be read (a failed read or a file that shrank) is left
// as zeros, as in a window.
void read_span(int fd, char *buf, size_t n, OFF_T offset);

// Output side (receiver). write_file buffers up to WRITE_SIZE bytes, or in
// sparse mode turns zero runs into holes; flush_write_file must be called
// before seeking in or truncating the file and at its end; sparse_end makes
// the final hole by truncating to the full size.
int write_file(int fd, const char *buf, int len);
int flush_write_file(int fd);
int write_sparse(int fd, const char *buf, int len);
int sparse_end(int fd, OFF_T size);
