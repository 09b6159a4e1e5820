#include "in_place.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "err.h"
#include "blocks.h"
#include "file_ops.h"
#include "room.h"

namespace {

void seek_to(int fd, off_t offset)
{
    if (lseek(fd, offset, SEEK_SET) == -1)
        fail_call("lseek");
}

size_t bytes_in_chunk(off_t size, off_t offset)
{
    return static_cast<size_t>(std::clamp<off_t>(size - offset, 0, CHUNK_SIZE));
}

// From here on the file's length is at least the chunk's end.
void start_changing(exchange_run &run, int side, off_t offset, size_t count)
{
    run_file &file = run.file[side];
    run.range.changing[side] = true;
    run.range.changed_end[side] = offset;
    off_t end = offset + static_cast<off_t>(count);
    expect_length(run, file.fd, std::max(expected_length(run, file.fd), end));
}

void put_back(exchange_run &run, int fd, const char *buf, size_t count, off_t offset)
{
    seek_to(fd, offset);
    my_write(run, fd, buf, count);
}

void read_back(exchange_run &run, int fd, char *buf, size_t count, off_t offset)
{
    seek_to(fd, offset);
    if (my_read(fd, buf, count) < count)
        report_shrank(run, fd);
}

// Only bytes both files held at the start were overwritten; rewriting more could meet a file size limit.
void put_back_chunk(exchange_run &run, off_t chunk_no)
{
    int file1 = run.file[0].fd;
    int file2 = run.file[1].fd;
    off_t offset = chunk_no * CHUNK_SIZE;
    size_t overwritten = std::min(bytes_in_chunk(run.file[0].size, offset), bytes_in_chunk(run.file[1].size, offset));
    read_back(run, file2, run.buf[0], overwritten, offset);
    read_back(run, file1, run.buf[1], overwritten, offset);
    put_back(run, file2, run.buf[1], overwritten, offset);
    put_back(run, file1, run.buf[0], overwritten, offset);
}

void put_back_open_range(exchange_run &run)
{
    open_range range = run.range;
    run.range.changing[0] = run.range.changing[1] = false;
    for (int side : {1, 0}) {
        if (!range.changing[side])
            continue;
        auto overwritten = static_cast<size_t>(range.changed_end[side] - range.from);
        put_back(run, run.file[side].fd, run.buf[side], std::min(range.held[side], overwritten), range.from);
    }
}

} // namespace

size_t my_read(int fd, char *buf, size_t count)
{
    size_t offset = 0;
    while (count != 0) {
        ssize_t got = read(fd, buf + offset, count);
        if (got < 0)
            fail_call("read");
        if (got == 0)
            return offset;
        count -= static_cast<size_t>(got);
        offset += static_cast<size_t>(got);
    }
    return offset;
}

// How far a changing file's write got is kept: only that much is put back, since past `ulimit -f`
// a write of the rest fails on untouched bytes too.
void my_write(exchange_run &run, int fd, const char *buf, size_t count)
{
    open_range &range = run.range;
    int side = fd == run.file[0].fd ? 0 : 1;
    size_t offset = 0;
    while (count != 0) {
        ssize_t put = write(fd, buf + offset, count);
        if (put == 0)
            errno = ENOSPC;
        if (put <= 0)
            fail_call("write");
        count -= static_cast<size_t>(put);
        offset += static_cast<size_t>(put);
        if (range.changing[side])
            range.changed_end[side] = range.from + static_cast<off_t>(offset);
    }
    if (offset != 0) {
        off_t end = lseek(fd, 0, SEEK_CUR);
        if (end != -1)
            note_written(run, fd, end - static_cast<off_t>(offset), end);
    }
}

void start_in_place(exchange_run &run)
{
    int fd1 = run.file[0].fd;
    int fd2 = run.file[1].fd;
    off_t size1 = run.file[0].size;
    off_t size2 = run.file[1].size;
    check_room(run, fd1, hole_bytes(fd1, 0, size2), fd2, hole_bytes(fd2, 0, size1));
    if (reserve_space(fd1, 0, size2))
        reserve_space(fd2, 0, size1);
    grow_pair(run);
}

void finish_in_place(exchange_run &run)
{
    int fd1 = run.file[0].fd;
    int fd2 = run.file[1].fd;
    off_t size1 = run.file[0].size;
    off_t size2 = run.file[1].size;
    check_interrupted(run);
    off_t made1 = std::max(expected_length(run, fd1), std::max(size1, size2));
    off_t made2 = std::max(expected_length(run, fd2), std::max(size1, size2));
    check_length(run, fd1, made1);
    check_length(run, fd2, made2);
    // The byte past the longer length goes before the commit, while a failure is still undone: the one cut
    // left after it, of the former longer file, leaves the pair exchanged but for that file's own tail.
    for (int side : {0, 1}) {
        off_t length = side == 0 ? size2 : size1;
        if (length != std::max(size1, size2))
            continue;
        finish_cut(run, run.file[side].fd, side == 0 ? made1 : made2, length);
        // Appended bytes now follow at `length`, where an undo of the other file's failed cut looks for them.
        expect_length(run, run.file[side].fd, length);
    }
    commit_run(run);
    if (size2 < size1)
        finish_cut(run, fd1, made1, size2);
    if (size1 < size2)
        finish_cut(run, fd2, made2, size1);
}

int exchange(exchange_run &run, int fd1, int fd2, off_t chunk_no)
{
    char *buf1 = run.buf[0];
    char *buf2 = run.buf[1];
    off_t offset = chunk_no * CHUNK_SIZE;
    seek_to(fd1, offset);
    seek_to(fd2, offset);
    // Only what each file held at the start: another process's appends land past the grown length.
    size_t promised1 = bytes_in_chunk(run.file[0].size, offset);
    size_t promised2 = bytes_in_chunk(run.file[1].size, offset);
    size_t r1 = my_read(fd1, buf1, promised1);
    size_t r2 = my_read(fd2, buf2, promised2);
    // Fewer: another process cut a file, and the final cuts would pad it with zeros.
    if (r1 < promised1) {
        check_not_cut(run, fd1);
        report_shrank(run, fd1);
    }
    if (r2 < promised2) {
        check_not_cut(run, fd2);
        report_shrank(run, fd2);
    }
    if (r1 == 0 && r2 == 0)
        return 0;
    seek_to(fd1, offset);
    seek_to(fd2, offset);
    run.exchanged_end = offset + static_cast<off_t>(r1 > r2 ? r1 : r2);
    run.range.from = offset;
    run.range.held[0] = r1;
    run.range.held[1] = r2;
    // The reads cannot see a cut behind the chunks read so far; the length before and after each write can.
    check_not_cut(run, fd2);
    start_changing(run, 1, offset, r1);
    my_write(run, fd2, buf1, r1);
    check_not_cut(run, fd2);
    check_not_cut(run, fd1);
    start_changing(run, 0, offset, r2);
    my_write(run, fd1, buf2, r2);
    check_not_cut(run, fd1);
    run.range.changing[0] = run.range.changing[1] = false;
    return 1;
}

void undo_in_place(exchange_run &run)
{
    // A file cut where the run wrote since it was last measured may read as zeros: nothing is put back from it.
    if (int cut = cut_below_writes(run); cut >= 0)
        report_shrank(run, cut);
    // Bytes written past a file's former end are cut off below.
    put_back_open_range(run);
    run.exchanged_end = run.done;
    while (run.done > 0) {
        put_back_chunk(run, (run.done - 1) / CHUNK_SIZE);
        run.done = (run.done - 1) / CHUNK_SIZE * CHUNK_SIZE;
        run.exchanged_end = run.done;
    }
    cut_back_grown(run);
    reserve_preallocation_again(run);
}
