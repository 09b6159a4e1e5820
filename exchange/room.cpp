/*
 * Measures the data and holes in a file range and the free bytes of a filesystem, and stops the
 * run when room is short. check_room only compares needs with free_bytes, while reserve_space
 * really claims blocks. Both stop through fail_call, which throws a report built from errno, so
 * errno must hold the cause by then.
 */
#include "room.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "err.h"
#include "file_size.h"
#include "file_ops.h"

// Moves the descriptor's file offset. With data only at 16K to 32K, the range 0 to 64K gives 16K:
// the next search, from 32K, finds none.
off_t data_bytes(int fd, off_t from, off_t to)
{
    off_t bytes = 0;
    for (off_t pos = from; pos < to;) {
        off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0) {
            // ENXIO: no more data; any other error: the filesystem cannot tell, so all of it counts.
            if (errno != ENXIO)
                bytes += to - pos;
            break;
        }
        if (data >= to)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        off_t end = hole < 0 || hole > to ? to : hole;
        bytes += end - data;
        pos = end;
    }
    return bytes;
}

off_t hole_bytes(int fd, off_t from, off_t to)
{
    return to > from ? to - from - data_bytes(fd, from, to) : 0;
}

off_t free_bytes(int fd, free_blocks kind)
{
    struct statvfs fs;
    if (fstatvfs(fd, &fs) != 0)
        return std::numeric_limits<off_t>::max();
    auto blocks = static_cast<unsigned long long>(kind == ALL_FREE ? fs.f_bfree : fs.f_bavail);
    auto size = static_cast<unsigned long long>(fs.f_frsize);
    // Divides rather than multiplies, since the product could overflow.
    if (size != 0 && blocks > static_cast<unsigned long long>(std::numeric_limits<off_t>::max()) / size)
        return std::numeric_limits<off_t>::max();
    return static_cast<off_t>(blocks * size);
}

void check_room(exchange_run &run, int fd1, off_t need1, int fd2, off_t need2)
{
    struct stat st1, st2;
    bool one_filesystem = fstat(fd1, &st1) == 0 && fstat(fd2, &st2) == 0 && st1.st_dev == st2.st_dev;
    off_t free1 = free_bytes(fd1, ALL_FREE);
    off_t free2 = free_bytes(fd2, ALL_FREE);
    // On one filesystem both needs share free1, compared without a sum that could overflow: needs
    // 6 and 5 with 10 free give 6 > 10 - 5, so short.
    bool short_of_room = one_filesystem ? need1 > free1 - std::min(need2, free1) || need2 > free1
                                            : need1 > free1 || need2 > free2;
    if (short_of_room) {
        // Nothing is changed yet, so nothing is undone.
        run.active = false;
        // No call failed here, so the cause is set by hand for fail_call.
        errno = ENOSPC;
        fail_call("fallocate");
    }
}

bool reserve_space(int fd, off_t offset, off_t length)
{
    if (length <= 0)
        return true;
    int result;
    do
        result = fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return true;
    if (unsupported_here(errno))
        return false;
    fail_call("fallocate");
}
