/*
 * Maps which parts of a file range hold data, then writes that data and clears the gaps between.
 * map_data builds its table with next_data; write_data and clear_holes take such a table, with a
 * buffer whose first byte belongs at `from`. Clearing goes through punch_range, which falls back
 * to writing zeros once run.punching is off.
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
        syserr("fallocate");
    // One unsupported punch turns punching off for the whole run, so later calls return at once.
    run.punching = false;
    return false;
}

namespace {

// Where the filesystem cannot punch holes, zeros are written.
void clear_range(exchange_run &run, int fd, const char *zeros, off_t from, off_t to)
{
    if (!punch_range(run, fd, from, to))
        write_at(run, fd, zeros, static_cast<size_t>(to - from), from);
}

} // namespace

bool next_data(int fd, off_t pos, off_t end, extent *found)
{
    if (pos >= end)
        return false;
    off_t data = lseek(fd, pos, SEEK_DATA);
    if (data < 0) {
        // ENXIO means no data from pos on; after any other error the rest counts as data, so none
        // is missed.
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

size_t map_data(int fd, off_t from, off_t to, off_t first_hole, extent *table)
{
    if (to <= first_hole) {
        table[0] = {from, to};
        return 1;
    }
    size_t count = 0;
    off_t pos = from;
    while (count < MAX_EXTENTS && next_data(fd, pos, to, &table[count])) {
        // The last slot stretches to `to`, holes included, so a full table still covers all the
        // data.
        if (count == MAX_EXTENTS - 1)
            table[count].end = to;
        pos = table[count++].end;
    }
    return count;
}

// The table must be in ascending order, and buf must hold zeros in the gaps, since those bytes may
// be written.
void clear_holes(exchange_run &run, int fd, const char *buf, off_t from, off_t to, const extent *data, size_t count)
{
    off_t pos = from;
    for (size_t i = 0; i < count; ++i) {
        if (pos < data[i].start)
            clear_range(run, fd, buf + (pos - from), pos, data[i].start);
        pos = data[i].end;
    }
    if (pos < to)
        clear_range(run, fd, buf + (pos - from), pos, to);
}

void write_data(exchange_run &run, int fd, const char *buf, off_t from, const extent *data, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        write_at(run, fd, buf + (data[i].start - from), static_cast<size_t>(data[i].end - data[i].start),
                 data[i].start);
}

// Finds one span around all parts of `data` that `own` lacks: data [0,100) against own [20,40) and
// [60,100) gives [0,60).
extent find_fill_span(const extent *data, size_t count, const extent *own, size_t own_count)
{
    extent span = {0, 0};
    size_t j = 0;
    for (size_t i = 0; i < count; ++i) {
        off_t pos = data[i].start;
        while (pos < data[i].end) {
            while (j < own_count && own[j].end <= pos)
                ++j;
            off_t gap_end = j < own_count ? std::min(own[j].start, data[i].end) : data[i].end;
            if (pos < gap_end) {
                if (span.start == span.end)
                    span.start = pos;
                span.end = gap_end;
            }
            if (j == own_count || own[j].start >= data[i].end)
                break;
            pos = own[j].end;
        }
    }
    return span;
}

off_t find_first_hole(int fd)
{
    off_t hole = lseek(fd, 0, SEEK_HOLE);
    // Zero on failure makes map_data search every non-empty range.
    return hole < 0 ? 0 : hole;
}

off_t tree_headroom(off_t bytes)
{
    // 1 GiB gives 8 MiB; the bounds are 128 KiB and 16 MiB.
    return std::clamp<off_t>(bytes / 128, 128 << 10, 16 << 20);
}
