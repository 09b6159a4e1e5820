/*
 * Reads, writes, grows and cuts the pair's files while the run records, for each, the length it
 * should have and the range written since its last check. grow_pair lengthens files ahead of the
 * in-place writes; write_at widens the range, and check_not_cut compares the real length with the
 * expected one, then starts a new range. The cutting functions move down what another process
 * appended before they truncate, so the cut does not drop it. Failures leave through fail_call or
 * the report functions, so callers get no error result to test.
 */
#include "file_ops.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "blocks.h"
#include "err.h"
#include "file_size.h"

bool unsupported_here(int error, call_kind kind)
{
    // EPERM too: sandboxes refuse calls they do not know that way.
    return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == ENOSYS ||
           error == EPERM || (kind == PAIR_CALL && (error == EINVAL || error == ETXTBSY));
}

void note_written(exchange_run &run, int fd, off_t start, off_t end)
{
    run_file *record = file_of(run, fd);
    if (record == nullptr)
        return;
    // A written_end of 0 means no write since the last check, so written_from is stale and gets
    // replaced. Otherwise the range only widens: 100 to 200, then 400 to 500, is kept as 100 to
    // 500.
    bool first = record->written_end == 0;
    record->written_from = first ? start : std::min(record->written_from, start);
    record->written_end = std::max(record->written_end, end);
}

void expect_length(exchange_run &run, int fd, off_t length)
{
    run_file *record = file_of(run, fd);
    if (record != nullptr)
        record->expected = length;
}

off_t round_up_within(off_t offset, off_t block, off_t limit)
{
    // Distances are compared, not sums, so nothing overflows. Offset 5000 with block 4096 gives a
    // rest of 3192: a limit of 10000 returns 8192, a limit of 8000 returns 8000.
    off_t rest = offset % block == 0 ? 0 : block - offset % block;
    return rest >= limit - offset ? limit : offset + rest;
}

void grow_past(exchange_run &run, int fd, off_t length)
{
    // Marked first: even where neither length is allowed, the writes that follow may lengthen it.
    if (run_file *record = file_of(run, fd); record != nullptr)
        record->grown = true;
    off_t past = length < std::numeric_limits<off_t>::max() ? length + 1 : length;
    for (off_t to : {past, length}) {
        if (ftruncate(fd, to) == 0) {
            expect_length(run, fd, to);
            return;
        }
        // EFBIG alone moves on to the plain length. If that is refused too, the expected length
        // stays as it was.
        if (errno != EFBIG)
            fail_call("truncate");
    }
}

void grow_pair(exchange_run &run)
{
    run_file &first = run.file[0];
    run_file &second = run.file[1];
    off_t longest = std::max(first.size, second.size);
    if (longest == 0)
        return;
    for (run_file *file : {&first, &second}) {
        // Sizes 3 and 8 grow only the first file, to 9; sizes 8 and 8 grow both to 9.
        if (file->size < longest || first.size == second.size) {
            check_length(run, file->fd, file->size);
            grow_past(run, file->fd, longest);
        }
    }
}

namespace {

void cut_back_file(exchange_run &run, run_file &file)
{
    off_t longest = std::max(run.file[0].size, run.file[1].size);
    if (!file.grown) {
        // Not grown yet, but perhaps already reserved past its end.
        release_past_end(run, file.fd, file.size, longest);
        return;
    }
    // The run's bytes reach the longer size, or one more where grow_past could; what lies past was appended.
    off_t grown_to = std::max(file.expected, longest);
    off_t length = cut_back(run, file.fd, file.size, grown_to);
    release_past_end(run, file.fd, length, longest);
    // Cleared so that a second undo does not take the file for grown and cut it again.
    file.grown = false;
}

} // namespace

void cut_back_grown(exchange_run &run)
{
    for (run_file &file : run.file)
        cut_back_file(run, file);
}

void cut_back_grown(exchange_run &run, int fd)
{
    // Unlike the form for the whole run, this leaves a file that is not grown alone, reserved
    // blocks included.
    if (run_file *file = file_of(run, fd); file != nullptr && file->grown)
        cut_back_file(run, *file);
}

off_t expected_length(exchange_run &run, int fd)
{
    const run_file *record = file_of(run, fd);
    return record != nullptr ? record->expected : length_of(fd);
}

void check_not_cut(exchange_run &run, int fd)
{
    run_file *record = file_of(run, fd);
    if (record == nullptr)
        return;
    off_t length = length_of(fd);
    if (length < record->expected) {
        // A write past a cut lengthens the file again and leaves zeros in between, so a length at
        // or below the last written byte makes the content suspect. Writes starting at byte 0 do
        // not set the flag.
        record->cut_below_writes =
            record->written_end != 0 && length <= record->written_end && record->written_from > 0;
        report_shrank(run, fd);
    }
    record->written_end = 0;
}

int cut_below_writes(exchange_run &run)
{
    for (const run_file &file : run.file) {
        if (file.cut_below_writes)
            return file.fd;
    }
    return -1;
}

void read_at(exchange_run &run, int fd, char *buf, size_t count, off_t offset)
{
    while (count != 0) {
        ssize_t got = pread(fd, buf, count, offset);
        if (got < 0)
            fail_call("read");
        // End of file before `count` bytes: the caller asked only for bytes it knew the file to
        // hold.
        if (got == 0)
            report_shrank(run, fd);
        buf += got;
        count -= static_cast<size_t>(got);
        offset += got;
    }
}

void write_at(exchange_run &run, int fd, const char *buf, size_t count, off_t offset)
{
    off_t start = offset;
    while (count != 0) {
        ssize_t put = pwrite(fd, buf, count, offset);
        if (put == 0)
            errno = ENOSPC;
        if (put <= 0)
            fail_call("write");
        buf += put;
        count -= static_cast<size_t>(put);
        offset += put;
        // Noted after each partial write, so a later failure still leaves the range that was
        // really written.
        note_written(run, fd, start, offset);
    }
}

void truncate_file(exchange_run &run, int fd, off_t length)
{
    if (ftruncate(fd, length) < 0)
        fail_call("truncate");
    keep_preallocated(run, fd);
}

void check_length(exchange_run &run, int fd, off_t size)
{
    off_t length = length_of(fd);
    if (length > size)
        report_grew(run, fd);
    if (length < size) {
        // The expected length may be lower than `size`; raising it makes check_not_cut see the
        // shortfall, judge the writes and report.
        expect_length(run, fd, size);
        check_not_cut(run, fd);
    }
}

namespace {

// Within one file only to a lower offset: copying front to back is safe then.
void move_bytes(exchange_run &run, int from_fd, off_t from, off_t from_end, int to_fd, off_t to)
{
    // This overwrites run.buf[0], so an undo must first put back what it still needs from there,
    // as undo_in_place does.
    char *buf = run.buf[0];
    while (from < from_end) {
        auto count = static_cast<size_t>(std::min<off_t>(from_end - from, static_cast<off_t>(run.buf_size)));
        read_at(run, from_fd, buf, count, from);
        write_at(run, to_fd, buf, count, to);
        from += static_cast<off_t>(count);
        to += static_cast<off_t>(count);
    }
}

} // namespace

off_t cut_back(exchange_run &run, int fd, off_t size, off_t grown_to)
{
    off_t end = length_of(fd);
    // Cut below its own length by another process: growing it again would only pad it with zeros.
    if (end <= size)
        return end;
    // With size 100, grown_to 301 and end 311, ten bytes were appended: they move from 301 to 100
    // and the file ends at 110.
    off_t appended = end > grown_to ? end - grown_to : 0;
    move_bytes(run, fd, grown_to, end, fd, size);
    truncate_file(run, fd, size + appended);
    return size + appended;
}

void finish_cut(exchange_run &run, int fd, off_t made, off_t length)
{
    off_t end = length_of(fd);
    if (end < length)
        report_shrank(run, fd);
    // An end between `length` and `made` counts as nothing appended: the move copies nothing and
    // the file is simply cut.
    off_t appended = end > made ? end - made : 0;
    move_bytes(run, fd, made, end, fd, length);
    truncate_file(run, fd, length + appended);
}

void hand_over_appended(exchange_run &run)
{
    int fd1 = run.file[0].fd;
    int fd2 = run.file[1].fd;
    // Carried bytes came home with their file when the exchange was reversed, so they count as its
    // own.
    off_t size1 = run.file[0].size + run.file[0].carried;
    off_t size2 = run.file[1].size + run.file[1].carried;
    off_t end1 = length_of(fd1);
    off_t end2 = length_of(fd2);
    off_t extra1 = std::max<off_t>(end1 - size1, 0);  // fd2's
    off_t extra2 = std::max<off_t>(end2 - size2, 0);  // fd1's
    if (extra1 == 0 && extra2 == 0)
        return;
    // fd1's bytes go after fd2's in fd1 first, so neither is lost while fd2's overwrite their place in fd2.
    move_bytes(run, fd2, size2, end2, fd1, end1);
    // With sizes 10 and 20 and ends 13 and 25, fd2's five extra bytes are now at 13 in fd1. fd1's
    // three go to 20 in fd2, which is cut to 23; the five then move down to 10 and fd1 is cut to
    // 15.
    move_bytes(run, fd1, size1, end1, fd2, size2);
    truncate_file(run, fd2, size2 + extra1);
    move_bytes(run, fd1, end1, end1 + extra2, fd1, size1);
    truncate_file(run, fd1, size1 + extra2);
}
