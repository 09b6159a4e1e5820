#include "content.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "err.h"
#include "file_ops.h"
#include "file_size.h"
#include "holes.h"

namespace {

// Every copy is synced before the next step; started now, the sync finds little left to wait for.
void start_writeback(int fd, off_t start, off_t length)
{
    sync_file_range(fd, start, length, SYNC_FILE_RANGE_WRITE);
}

// A chunk at a time, so that a signal is answered soon.
void copy_bytes(exchange_run &run, int from, int to, off_t start, off_t end)
{
    while (start < end) {
        check_interrupted(run);
        auto count = static_cast<size_t>(std::min(end - start, static_cast<off_t>(run.buf_size)));
        if (run.in_kernel_copy) {
            off_t in = start;
            off_t out = start;
            ssize_t copied = copy_file_range(from, &in, to, &out, count, 0);
            if (copied > 0) {
                note_written(run, to, start, start + copied);
                start_writeback(to, start, copied);
                start += copied;
                continue;
            }
            if (copied == 0) {
                check_not_cut(run, from);
                report_shrank(run, from);
            }
            if (!unsupported_here(errno, PAIR_CALL))
                fail_call("copy_file_range");
            run.in_kernel_copy = false;
        }
        read_at(run, from, run.buf[0], count, start);
        write_at(run, to, run.buf[0], count, start);
        start_writeback(to, start, static_cast<off_t>(count));
        start += static_cast<off_t>(count);
    }
}

// A block punched only in part stays allocated and the cut would keep it: punch through the block that
// `length` falls in, but not past the length the run gave `to`, beyond which lie appended bytes.
off_t through_last_block(exchange_run &run, int to, off_t hole_start, off_t length)
{
    struct stat st;
    if (fstat(to, &st) != 0 || st.st_blksize <= 0)
        return length;
    off_t block = st.st_blksize;
    if (hole_start > length / block * block)
        return length;
    return round_up_within(length, block, std::max(length, expected_length(run, to)));
}

} // namespace

bool clone_range(int from, int to, off_t offset, off_t length)
{
    file_clone_range range = {from, static_cast<__u64>(offset), static_cast<__u64>(length),
                              static_cast<__u64>(offset)};
    return ioctl(to, FICLONERANGE, &range) == 0;
}

bool clone_over(exchange_run &run, int from, int to, off_t length)
{
    off_t block = run.pair.block;
    if (length == 0)
        return true;
    if (clone_range(from, to, 0, length)) {
        note_written(run, to, 0, length);
        return true;
    }
    off_t whole = length / block * block;
    if (errno == EINVAL && (whole == 0 || clone_range(from, to, 0, whole))) {
        // Written from the start: a cut made before it cannot hide below.
        note_written(run, to, 0, whole);
        auto rest = static_cast<size_t>(length - whole);
        read_at(run, from, run.buf[0], rest, whole);
        write_at(run, to, run.buf[0], rest, whole);
        return true;
    }
    if (unsupported_here(errno, PAIR_CALL))
        return false;
    fail_call("clone");
}

void clear_bytes(exchange_run &run, int fd, off_t start, off_t end)
{
    if (punch_range(run, fd, start, end))
        return;
    end = std::min(end, length_of(fd));
    memset(run.buf[1], 0, run.buf_size);
    for (; start < end; start += static_cast<off_t>(run.buf_size))
        write_at(run, fd, run.buf[1], static_cast<size_t>(std::min(end - start, static_cast<off_t>(run.buf_size))),
                 start);
}

void copy_over(exchange_run &run, int from, int to, off_t start, off_t end)
{
    extent data;
    for (off_t pos = start; pos < end; pos = data.end) {
        bool found = next_data(from, pos, end, &data);
        off_t hole_end = found ? data.start : end;
        if (!found && file_of(run, to) != nullptr)
            hole_end = through_last_block(run, to, pos, end);
        if (pos < hole_end)
            clear_bytes(run, to, pos, hole_end);
        if (!found)
            break;
        copy_bytes(run, from, to, data.start, data.end);
    }
    // Past its end a file maps as a hole: a source cut by another process is caught here, not copied as zeros.
    if (length_of(from) < end) {
        check_not_cut(run, from);
        report_shrank(run, from);
    }
}
