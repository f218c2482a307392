// Sliding read windows over open files, and the receiver's buffered (and
// optionally sparse) output writer.
#include "delta/fileio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/exit.h"
#include "log/log.h"
#include "base/settings.h"

// The buffer, its fill count and the pending hole are shared by the whole process, not kept per
// descriptor, so output to one file must be flushed or ended before another file is written.
static char *wf_writeBuf;
static int32 wf_writeBufCnt;
// Zero bytes skipped at the end of the output but not yet seeked over; the count carries from one
// write_sparse call to the next.
static OFF_T sparse_seek;

map_struct *map_file(int fd, OFF_T len, int32 window, int32 block_hint)
{
    map_struct *map = (map_struct *)my_calloc(1, sizeof(map_struct), "map_file");
    // With window 262144 and block_hint 700, this gives 262500, which the next step rounds up to
    // 263168.
    if (block_hint > 0 && window % block_hint)
        window += block_hint - window % block_hint;
    window = (window + MAP_ALIGN - 1) & ~(MAP_ALIGN - 1);
    map->window_default = window;
    map->fd = fd;
    map->file_size = len;
    return map;
}

const char *map_ptr_slow(map_struct *map, OFF_T offset, int32 len)
{
    if (len == 0)
        return nullptr;
    if (len < 0) {
        rprintf(OUT_ERROR, "invalid len passed to map_ptr: %ld\n", (long)len);
        exit_cleanup(RERR_FILEIO);
    }
    if (offset >= map->window_start && offset + len <= map->window_start + map->window_len)
        return map->window_buf + (offset - map->window_start);

    // For offset 5000, fudge is 904 and the window starts at 4096; the caller gets window_buf +
    // 904.
    int32 fudge = (int32)(offset % MAP_ALIGN);
    OFF_T start = offset - fudge;
    int64 size = map->window_default;
    if (start + size > map->file_size)
        size = map->file_size - start;
    // Reached by a request larger than the window or one past the end. With file_size 5000, offset
    // 4900 and len 200, size is 904 but 1004 is needed, so it becomes 1024 and the tail is
    // zero-filled.
    if (size < (int64)len + fudge) {
        size = ((int64)len + fudge + MAP_ALIGN - 1) & ~(int64)(MAP_ALIGN - 1);
        // Rounding must not run a request that lies inside the file past
        // its end: that would read as a short file and count as an error.
        if (start + (int64)len + fudge <= map->file_size && start + size > map->file_size)
            size = map->file_size - start;
    }
    if (size >= (int64)MALLOC_MAX)
        out_of_memory("map_ptr");

    if (size > map->buf_capacity) {
        map->window_buf = (char *)my_alloc(map->window_buf, (size_t)size, 1, "map_ptr");
        map->buf_capacity = (int32)size;
    }

    OFF_T old_end = map->window_start + map->window_len;
    OFF_T read_start;
    int64 read_offset;
    // Moving from 0..262144 to a start of 200704 keeps 61440 bytes and reads the rest. A backward
    // move rereads everything.
    if (map->window_start <= start && start < old_end && old_end <= start + size) {
        read_start = old_end;
        read_offset = old_end - start;
        memmove(map->window_buf, map->window_buf + (start - map->window_start), (size_t)read_offset);
    } else {
        read_start = start;
        read_offset = 0;
    }
    int64 read_size = size - read_offset;
    // A request ending inside the old window was answered above and size covers fudge plus len, so
    // something must be left to read here.
    if (read_size <= 0) {
        rprintf(OUT_ERROR, "invalid read_size of %ld in map_ptr\n", (long)read_size);
        exit_cleanup(RERR_FILEIO);
    }

    // read_pos starts at 0 and saves a seek on sequential reads, so the descriptor must begin at 0
    // and nothing else may move it.
    if (map->read_pos != read_start) {
        OFF_T ret = lseek(map->fd, read_start, SEEK_SET);
        if (ret != read_start) {
            rsyserr(OUT_ERROR, errno, "lseek returned %lld, not %lld", (long long)ret,
                    (long long)read_start);
            exit_cleanup(RERR_FILEIO);
        }
        map->read_pos = read_start;
    }
    map->window_start = start;
    map->window_len = (int32)size;

    while (read_size > 0) {
        ssize_t n = read(map->fd, map->window_buf + read_offset, (size_t)read_size);
        if (n <= 0) {
            if (!map->read_error)
                map->read_error = n == 0 ? ENODATA : errno;
            memset(map->window_buf + read_offset, 0, (size_t)read_size);
            break;
        }
        map->read_pos += n;
        read_offset += n;
        read_size -= n;
    }
    return map->window_buf + fudge;
}

// Retries interrupted and short reads; an error is not reported, the caller just sees zeros.
void read_span(int fd, char *buf, size_t n, OFF_T offset)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got, offset + (OFF_T)got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    memset(buf + got, 0, n - got);
}

int unmap_file(map_struct *map)
{
    if (!map)
        return 0;
    // Taken before the map is freed, since this is the caller's last chance to learn of a read
    // error. The descriptor stays open.
    int ret = map->read_error;
    free(map->window_buf);
    memset(map, 0, sizeof *map);
    free(map);
    return ret;
}

// Trims zeros at both ends: 1024 bytes with 100 leading and 200 trailing zeros seek 100, write 724
// and leave 200 pending. The result counts skipped zeros as consumed.
int write_sparse(int fd, const char *buf, int len)
{
    int l1 = 0, l2 = 0;
    while (l1 < len && buf[l1] == 0)
        l1++;
    while (l2 < len - l1 && buf[len - (l2 + 1)] == 0)
        l2++;

    sparse_seek += l1;
    if (l1 == len)
        return len;

    // A failed seek would put the data at the wrong offset: report it as a
    // failed write rather than go on.
    if (sparse_seek && lseek(fd, sparse_seek, SEEK_CUR) < 0) {
        sparse_seek = 0;
        return -1;
    }
    sparse_seek = l2;

    ssize_t ret;
    while ((ret = write(fd, buf + l1, (size_t)(len - (l1 + l2)))) < 0 && errno == EINTR) {}
    if (ret <= 0) {
        sparse_seek = 0;
        return (int)ret;
    }
    // The trailing zeros are not counted as consumed, so the caller passes them again; keeping
    // them pending too would count them twice.
    if (ret != len - (l1 + l2)) {
        sparse_seek = 0;
        return l1 + (int)ret;
    }
    return len;
}

// A trailing hole was only counted, never written, so the file is still short until ftruncate
// extends it to size.
int sparse_end(int fd, OFF_T size)
{
    if (!sparse_seek)
        return 0;
    int ret;
    while ((ret = ftruncate(fd, size)) < 0 && errno == EINTR) {}
    sparse_seek = 0;
    return ret;
}

// Returns the last write's count, not the total, and 0 when nothing was queued; only a negative
// result means failure.
int flush_write_file(int fd)
{
    int ret = 0;
    char *bp = wf_writeBuf;
    while (wf_writeBufCnt > 0) {
        ssize_t n = write(fd, bp, (size_t)wf_writeBufCnt);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Keep nothing queued: a caller that goes on must not write these
            // bytes at a later position.
            wf_writeBufCnt = 0;
            return (int)n;
        }
        ret = (int)n;
        wf_writeBufCnt -= (int32)n;
        bp += n;
    }
    return ret;
}

int write_file(int fd, const char *buf, int len)
{
    int ret = 0;
    while (len > 0) {
        int r1;
        if (opts.sparse_files > 0) {
            int len1 = len < SPARSE_WRITE_SIZE ? len : SPARSE_WRITE_SIZE;
            r1 = write_sparse(fd, buf, len1);
        } else {
            if (!wf_writeBuf)
                wf_writeBuf = new_array(char, WRITE_SIZE);
            // With 262000 bytes queued and len 500, 144 fill the buffer, it is flushed, and the
            // next pass queues the other 356. Queued bytes count as written, so their error may
            // surface in a later call.
            r1 = len < WRITE_SIZE - wf_writeBufCnt ? len : WRITE_SIZE - wf_writeBufCnt;
            if (r1) {
                memcpy(wf_writeBuf + wf_writeBufCnt, buf, (size_t)r1);
                wf_writeBufCnt += r1;
            }
            if (wf_writeBufCnt == WRITE_SIZE) {
                if (flush_write_file(fd) < 0)
                    return -1;
                // Nothing fitted because the buffer was already full; go round again, or the test
                // below would take 0 for a failure.
                if (!r1)
                    continue;
            }
        }
        // Progress made before a failure is returned instead of the error, so a result below len
        // also means trouble.
        if (r1 <= 0)
            return ret > 0 ? ret : r1;
        len -= r1;
        buf += r1;
        ret += r1;
    }
    return ret;
}
