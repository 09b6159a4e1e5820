#include "file_ops.h"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "err.h"
#include "file_size.h"

namespace {

// The bytes of the blocks that hold fd's data below `end`, each range of
// data taken to whole blocks of `block` bytes.
off_t allocated_below(int fd, off_t end, off_t block)
{
    off_t bytes = 0;
    off_t counted_to = 0;
    for (off_t pos = 0; pos < end;) {
        off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0 || data >= end)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        off_t stop = hole < 0 || hole > end ? end : hole;
        off_t first = std::max(data / block * block, counted_to);
        counted_to = round_up_within(stop, block, std::numeric_limits<off_t>::max());
        bytes += counted_to - first;
        pos = stop;
    }
    return bytes;
}

// Where FIEMAP is not offered (tmpfs), the blocks past the end of a file
// without holes are told by the count of blocks it holds beyond its data,
// taken to lie in one range from its last block on, as fallocate
// --keep-size leaves them.
off_t estimate_preallocated_end(int fd, const struct stat &st, off_t past, off_t block)
{
    off_t held = static_cast<off_t>(st.st_blocks) * 512;
    off_t beyond = held - allocated_below(fd, past, block);
    return beyond >= block && beyond <= std::numeric_limits<off_t>::max() - past ? past + beyond : 0;
}

// The blocks fd holds that read as zeros without having been written, as
// FIEMAP reports them: the end of the last extent past its last block of
// data (0: none, or it cannot tell), and the unwritten extents below its
// end.
void find_preallocation(int fd, const struct stat &st, run_file &record)
{
    off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
    // The end of the file's last block, short of the largest offset there is.
    off_t past = round_up_within(st.st_size, block, std::numeric_limits<off_t>::max());
    // Mapped from the start: SEEK_HOLE cannot tell whether the file holds
    // unwritten blocks below its end, since over unwritten extents whose
    // pages are cached (a file read once) it finds data.  The file is first
    // asked how many extents it has (a count of 0 asks only that), so that
    // one more call maps them all: two calls, however its extents lie.
    off_t start = 0;
    struct fiemap counted = {};
    counted.fm_length = FIEMAP_MAX_OFFSET;
    if (ioctl(fd, FS_IOC_FIEMAP, &counted) != 0) {
        // Without FIEMAP (tmpfs), blocks held unwritten below the end
        // cannot be found; where nothing below it reads as a hole, what it
        // holds past its end is estimated.
        if (errno == EOPNOTSUPP && lseek(fd, 0, SEEK_HOLE) >= st.st_size)
            record.preallocated_end = estimate_preallocated_end(fd, st, past, block);
        return;
    }
    unsigned count = std::clamp(counted.fm_mapped_extents + 1, 32U, 1U << 16);
    std::vector<struct fiemap_extent> space(count + (sizeof(struct fiemap) + sizeof(struct fiemap_extent) - 1) /
                                                        sizeof(struct fiemap_extent));
    auto *map = reinterpret_cast<struct fiemap *>(space.data());
    off_t end = 0;
    for (;;) {
        std::fill(space.begin(), space.end(), fiemap_extent{});
        map->fm_start = static_cast<__u64>(start);
        map->fm_length = FIEMAP_MAX_OFFSET - static_cast<__u64>(start);
        map->fm_extent_count = count;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0)
            break;
        if (map->fm_mapped_extents == 0)
            break;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent &found = map->fm_extents[i];
            auto logical = static_cast<off_t>(found.fe_logical);
            end = logical + static_cast<off_t>(found.fe_length);
            if ((found.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0 && logical < st.st_size)
                record.preallocated_inside.push_back({logical, std::min(end, st.st_size)});
        }
        const struct fiemap_extent &last = map->fm_extents[map->fm_mapped_extents - 1];
        if ((last.fe_flags & FIEMAP_EXTENT_LAST) != 0 || map->fm_mapped_extents < count)
            break;
        start = end;
    }
    record.preallocated_end = end > past ? end : 0;
}

// Reserves again the blocks fd had past its end before the run, from its
// length now; a cut freed them.  As far as the disk lets it: the file's
// bytes are right either way.
void keep_preallocated(exchange_run &run, int fd)
{
    run_file *record = file_of(run, fd);
    if (record == nullptr || record->preallocated_end == 0)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size >= record->preallocated_end)
        return;
    fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, record->preallocated_end - st.st_size);
}

// ext4 maps a file without extents block by block, and its SEEK_DATA does
// not see delayed allocations: data written a moment ago reads as a hole
// until writeback.  Where the flags cannot be read, it is taken as such.
bool map_lags_writeback(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC)
        return false;
    int flags = 0;
    return ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_EXTENT_FL) == 0;
}


} // namespace


bool unsupported_here(int error, call_kind kind)
{
    // EPERM too: sandboxes refuse calls they do not know that way.
    return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == ENOSYS ||
           error == EPERM || (kind == PAIR_CALL && (error == EINVAL || error == ETXTBSY));
}


void note_blocks(exchange_run &run, int fd)
{
    run_file *record = file_of(run, fd);
    struct stat st;
    if (record != nullptr && fstat(fd, &st) == 0)
        find_preallocation(fd, st, *record);
    if (record != nullptr)
        record->map_lags_writeback = map_lags_writeback(fd);
}

void note_written(exchange_run &run, int fd, off_t start, off_t end)
{
    run_file *record = file_of(run, fd);
    if (record == nullptr)
        return;
    record->lowest_write = std::min(record->lowest_write, start);
    bool first = record->written_end == 0;
    record->written_from = first ? start : std::min(record->written_from, start);
    record->written_end = std::max(record->written_end, end);
}

off_t written_since_check(exchange_run &run, int fd)
{
    const run_file *record = file_of(run, fd);
    return record != nullptr ? record->written_end : 0;
}

void expect_length(exchange_run &run, int fd, off_t length)
{
    run_file *record = file_of(run, fd);
    if (record != nullptr)
        record->expected = length;
}

off_t round_up_within(off_t offset, off_t block, off_t limit)
{
    off_t rest = offset % block == 0 ? 0 : block - offset % block;
    return rest >= limit - offset ? limit : offset + rest;
}

void grow_past(exchange_run &run, int fd, off_t length)
{
    // Marked first: should neither length be allowed, the writes that
    // follow may still lengthen it.
    if (run_file *record = file_of(run, fd); record != nullptr)
        record->grown = true;
    // A file of the largest size there is has no byte past it.
    off_t past = length < std::numeric_limits<off_t>::max() ? length + 1 : length;
    for (off_t to : {past, length}) {
        if (ftruncate(fd, to) == 0) {
            expect_length(run, fd, to);
            return;
        }
        if (errno != EFBIG)
            syserr("truncate");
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
        if (file->size < longest || first.size == second.size) {
            check_length(run, file->fd, file->size);
            grow_past(run, file->fd, longest);
        }
    }
}

// Where the bytes of fd below `end` that are not zeros end.
off_t end_of_nonzero(exchange_run &run, int fd, off_t end)
{
    const char *buf = run.buf[0];
    while (end > 0) {
        auto count = static_cast<size_t>(std::min(end, static_cast<off_t>(run.buf_size)));
        off_t start = end - static_cast<off_t>(count);
        read_at(run, fd, run.buf[0], count, start);
        for (size_t i = count; i > 0; --i) {
            if (buf[i - 1] != 0)
                return start + static_cast<off_t>(i);
        }
        end = start;
    }
    return 0;
}

void reserve_preallocation_again(exchange_run &run)
{
    for (const run_file &file : run.file) {
        off_t length = get_file_size(file.fd);
        for (const extent &range : file.preallocated_inside) {
            if (range.start < length)
                fallocate(file.fd, FALLOC_FL_KEEP_SIZE, range.start, std::min(range.end, length) - range.start);
        }
    }
}

namespace {

void cut_back_file(exchange_run &run, run_file &file)
{
    off_t longest = std::max(run.file[0].size, run.file[1].size);
    if (!file.grown) {
        // Not grown yet, but perhaps reserved for past its end already.
        release_past_end(run, file.fd, file.size, longest);
        return;
    }
    if (file.cut_below_tail) {
        // Cut by another process below the tail and grown again by it:
        // its own bytes end where the zeros the growth left begin, or
        // the cut took none of them.  (Own bytes that were zeros at the
        // very end cannot be told from the cut, and go with it.)
        truncate_file(run, file.fd, end_of_nonzero(run, file.fd, std::min(file.size, get_file_size(file.fd))));
        file.grown = false;
        return;
    }
    // The run's own bytes reach the longer size, or one byte more where
    // grow_past could give it; what lies past them was appended.
    off_t grown_to = std::max(file.expected, longest);
    off_t length = cut_back(run, file.fd, file.size, grown_to);
    release_past_end(run, file.fd, length, longest);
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
    if (run_file *file = file_of(run, fd); file != nullptr && file->grown)
        cut_back_file(run, *file);
}

off_t expected_length(exchange_run &run, int fd)
{
    const run_file *record = file_of(run, fd);
    return record != nullptr ? record->expected : get_file_size(fd);
}

void check_not_cut(exchange_run &run, int fd)
{
    run_file *record = file_of(run, fd);
    if (record == nullptr)
        return;
    off_t length = get_file_size(fd);
    if (length < record->expected) {
        record->cut_below_writes =
            record->written_end != 0 && length <= record->written_end && record->written_from > 0;
        record->cut_below_tail = record->cut_below_writes && record->lowest_write >= record->size;
        report_shrank(run, fd);
    }
    record->written_end = 0;
}

int cut_below_writes(exchange_run &run)
{
    for (const run_file &file : run.file) {
        if (file.cut_below_writes && !file.cut_below_tail)
            return file.fd;
    }
    return -1;
}

void flush_for_mapping(exchange_run &run)
{
    for (const run_file &file : run.file) {
        if (file.map_lags_writeback && fdatasync(file.fd) != 0)
            syserr("fdatasync");
    }
}










void release_past_end(exchange_run &run, int fd, off_t size, off_t reserved_end)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;  // the blocks stay held; nothing more can be done
    size = std::max(size, st.st_size);
    if (reserved_end <= size)
        return;
    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, size, reserved_end - size);
    // ext4 punches nothing past a file's end, but cutting a file to the
    // length it has frees what lies beyond; a file another process has
    // since appended to keeps its length.
    if (fstat(fd, &st) == 0 && st.st_size >= size && ftruncate(fd, st.st_size) != 0)
        return;  // the blocks stay held; nothing more can be done
    keep_preallocated(run, fd);
}


void read_at(exchange_run &run, int fd, char *buf, size_t count, off_t offset)
{
    while (count != 0) {
        ssize_t got = pread(fd, buf, count, offset);
        if (got < 0)
            syserr("read");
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
            syserr("write");
        buf += put;
        count -= static_cast<size_t>(put);
        offset += put;
        note_written(run, fd, start, offset);
    }
}

void truncate_file(exchange_run &run, int fd, off_t length)
{
    if (ftruncate(fd, length) < 0)
        syserr("truncate");
    keep_preallocated(run, fd);
}

void check_length(exchange_run &run, int fd, off_t size)
{
    off_t length = get_file_size(fd);
    if (length > size)
        report_grew(run, fd);
    if (length < size) {
        expect_length(run, fd, size);
        check_not_cut(run, fd);
    }
}

namespace {

// Copies [from, from_end) of one file to `to` of another (or the same, to a
// lower offset: front to back is safe then).
void move_bytes(exchange_run &run, int from_fd, off_t from, off_t from_end, int to_fd, off_t to)
{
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
    off_t end = get_file_size(fd);
    // Cut below its own length by another process: nothing to cut back,
    // and growing it again would only pad it with zeros.
    if (end <= size)
        return end;
    off_t appended = end > grown_to ? end - grown_to : 0;
    move_bytes(run, fd, grown_to, end, fd, size);
    truncate_file(run, fd, size + appended);
    return size + appended;
}

void finish_cut(exchange_run &run, int fd, off_t made, off_t length)
{
    off_t end = get_file_size(fd);
    if (end < length)
        report_shrank(run, fd);
    off_t appended = end > made ? end - made : 0;
    move_bytes(run, fd, made, end, fd, length);
    truncate_file(run, fd, length + appended);
}

void hand_over_appended(exchange_run &run)
{
    int fd1 = run.file[0].fd;
    int fd2 = run.file[1].fd;
    // Each file's own bytes, with what went over with them.
    off_t size1 = run.file[0].size + run.file[0].carried;
    off_t size2 = run.file[1].size + run.file[1].carried;
    off_t end1 = get_file_size(fd1);
    off_t end2 = get_file_size(fd2);
    off_t extra1 = std::max<off_t>(end1 - size1, 0);  // fd2's
    off_t extra2 = std::max<off_t>(end2 - size2, 0);  // fd1's
    if (extra1 == 0 && extra2 == 0)
        return;
    // fd1's bytes go after fd2's in fd1 first, so that neither is lost
    // while fd2's are written over fd1's former place in fd2.
    move_bytes(run, fd2, size2, end2, fd1, end1);
    move_bytes(run, fd1, size1, end1, fd2, size2);
    truncate_file(run, fd2, size2 + extra1);
    move_bytes(run, fd1, end1, end1 + extra2, fd1, size1);
    truncate_file(run, fd1, size1 + extra2);
}



