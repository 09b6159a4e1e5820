/*
 * Finds a sparse file's data extents and punches holes. A successful punch is noted as a write,
 * since it changes content too; the first refusal clears run.punching, so later calls return at
 * once.
 */
#include "holes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "err.h"
#include "file_ops.h"

bool punch_range(exchange_run &run, int fd, off_t from, off_t to)
{
    if (!run.punching)
        return false;
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) == 0) {
        note_written(run, fd, from, to);
        return true;
    }
    if (!unsupported_here(errno))
        fail_call("fallocate");
    run.punching = false;
    return false;
}

bool next_data(int fd, off_t pos, off_t end, extent *found)
{
    if (pos >= end)
        return false;
    off_t data = lseek(fd, pos, SEEK_DATA);
    if (data < 0) {
        // ENXIO means no data from pos onwards.
        if (errno == ENXIO)
            return false;
        *found = {pos, end};
        return true;
    }
    if (data >= end)
        return false;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    *found = {data, hole < 0 || hole > end ? end : hole};
    return true;
}

// 1 GiB gives 8 MiB; the 128 KiB floor holds up to 16 MiB, the cap from 2 GiB.
off_t tree_headroom(off_t bytes)
{
    return std::clamp<off_t>(bytes / 128, 128 << 10, 16 << 20);
}
