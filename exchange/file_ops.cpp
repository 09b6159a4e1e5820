#include "file_ops.h"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#include "err.h"

namespace {

// What the run knows of each file's length: its size at the start, the
// length the exchange has given it so far, and the end of the writes made
// into it since its length was last seen to be right.  A cut by another
// process is told from that: a file shorter than expected has been cut; if
// it ends where one of those writes ended, the write may have grown it
// again over a cut further down, and its bytes below cannot be trusted,
// unless the writes cover everything from the start.
struct named_fd {
    int fd;
    const char *name;
    off_t size;
    off_t expected;
    off_t written_from;
    off_t written_end;
    bool cut_below_writes;
    // Where the blocks the file had past its end before the run (as
    // fallocate --keep-size leaves them) end; 0: none.  Every cut of the
    // file frees what lies past the new end, so they are reserved again.
    off_t preallocated_end;
};

named_fd opened[2];
size_t opened_count;

named_fd *record_of(int fd)
{
    for (size_t i = 0; i < opened_count; ++i) {
        if (opened[i].fd == fd)
            return &opened[i];
    }
    return nullptr;
}

off_t end_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        syserr("fstat");
    return st.st_size;
}

// The end of the last extent fd has past its last block of data, as
// FIEMAP reports it (0: none, or it cannot tell).
off_t find_preallocated_end(int fd, const struct stat &st)
{
    off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
    off_t start = st.st_size / block * block + (st.st_size % block != 0 ? block : 0);
    constexpr unsigned COUNT = 32;
    alignas(struct fiemap) char space[sizeof(struct fiemap) + COUNT * sizeof(struct fiemap_extent)];
    auto *map = reinterpret_cast<struct fiemap *>(space);
    off_t end = 0;
    for (;;) {
        memset(space, 0, sizeof space);
        map->fm_start = static_cast<__u64>(start);
        map->fm_length = FIEMAP_MAX_OFFSET - static_cast<__u64>(start);
        map->fm_extent_count = COUNT;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0)
            return end;
        const struct fiemap_extent &last = map->fm_extents[map->fm_mapped_extents - 1];
        end = static_cast<off_t>(last.fe_logical + last.fe_length);
        if ((last.fe_flags & FIEMAP_EXTENT_LAST) != 0 || map->fm_mapped_extents < COUNT)
            return end;
        start = end;
    }
}

// Reserves again the blocks fd had past its end before the run, from its
// length now; a cut freed them.  As far as the disk lets it: the file's
// bytes are right either way.
void keep_preallocated(int fd)
{
    named_fd *record = record_of(fd);
    if (record == nullptr || record->preallocated_end == 0)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size >= record->preallocated_end)
        return;
    fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, record->preallocated_end - st.st_size);
}

const char *name_of(int fd)
{
    named_fd *record = record_of(fd);
    return record != nullptr ? record->name : "a file";
}


} // namespace

namespace {

struct stat standard_error;
bool standard_error_known;

bool is_standard_error(const struct stat &st)
{
    return standard_error_known && st.st_dev == standard_error.st_dev &&
           st.st_ino == standard_error.st_ino;
}

} // namespace

void check_not_standard_error(const char *path1, const char *path2)
{
    standard_error_known = fstat(STDERR_FILENO, &standard_error) == 0;
    for (const char *path : {path1, path2}) {
        struct stat st;
        if (stat(path, &st) == 0 && is_standard_error(st))
            exit(1);
    }
}

bool unsupported_here(int error, call_kind kind)
{
    // EPERM too: sandboxes refuse calls they do not know that way.
    return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == ENOSYS ||
           error == EPERM || (kind == PAIR_CALL && (error == EINVAL || error == ETXTBSY));
}

int open_read_write(const char *path)
{
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        fatal("%s is not a regular file", path);
    int fd = open(path, O_RDWR);
    if (fd < 0)
        syserr("open");
    if (fstat(fd, &st) < 0)
        syserr("fstat");
    if (is_standard_error(st))
        exit(1);
    if (opened_count < std::size(opened))
        opened[opened_count++] = {fd, path, st.st_size, st.st_size, 0, 0, false, 0};
    return fd;
}

void note_preallocation(int fd)
{
    named_fd *record = record_of(fd);
    struct stat st;
    if (record != nullptr && fstat(fd, &st) == 0)
        record->preallocated_end = find_preallocated_end(fd, st);
}

void note_written(int fd, off_t start, off_t end)
{
    named_fd *record = record_of(fd);
    if (record == nullptr)
        return;
    bool first = record->written_end == 0;
    record->written_from = first ? start : std::min(record->written_from, start);
    record->written_end = std::max(record->written_end, end);
}

off_t written_since_check(int fd)
{
    named_fd *record = record_of(fd);
    return record != nullptr ? record->written_end : 0;
}

void expect_length(int fd, off_t length)
{
    named_fd *record = record_of(fd);
    if (record != nullptr)
        record->expected = length;
}

off_t round_up_within(off_t offset, off_t block, off_t limit)
{
    off_t rest = offset % block == 0 ? 0 : block - offset % block;
    return rest >= limit - offset ? limit : offset + rest;
}

void grow_past(int fd, off_t length)
{
    // A file of the largest size there is has no byte past it.
    off_t past = length < std::numeric_limits<off_t>::max() ? length + 1 : length;
    for (off_t to : {past, length}) {
        if (ftruncate(fd, to) == 0) {
            expect_length(fd, to);
            return;
        }
        if (errno != EFBIG)
            syserr("truncate");
    }
}

off_t expected_length(int fd)
{
    named_fd *record = record_of(fd);
    return record != nullptr ? record->expected : end_of(fd);
}

void check_not_cut(int fd)
{
    named_fd *record = record_of(fd);
    if (record == nullptr)
        return;
    off_t length = end_of(fd);
    if (length < record->expected) {
        record->cut_below_writes =
            record->written_end != 0 && length <= record->written_end && record->written_from > 0;
        report_shrank(fd);
    }
    record->written_end = 0;
}

int cut_below_writes()
{
    for (size_t i = 0; i < opened_count; ++i) {
        if (opened[i].cut_below_writes)
            return opened[i].fd;
    }
    return -1;
}

bool same_file(int fd1, int fd2)
{
    struct stat st1, st2;
    if (fstat(fd1, &st1) < 0 || fstat(fd2, &st2) < 0)
        syserr("fstat");
    return st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
}

void report_shrank(int fd)
{
    if (!undo_ready())
        fatal("%s shrank while being exchanged", name_of(fd));
    // Said first, then everything the run still holds is put back; what
    // the file still lacks of its own bytes then was nowhere else.
    fprintf(stderr, "ERROR: %s shrank while being exchanged\n", name_of(fd));
    run_undo();
    off_t length = end_of(fd);
    named_fd *record = record_of(fd);
    if (record != nullptr && length < record->size)
        fprintf(stderr, "ERROR: bytes %lld to %lld of %s were cut off by another process and are lost\n",
                static_cast<long long>(length), static_cast<long long>(record->size - 1), record->name);
    exit_by_failure();
}

void report_grew(int fd)
{
    fatal("%s grew while being exchanged", name_of(fd));
}

void check_regular_file(int fd, const char *path)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        syserr("fstat");
    if (!S_ISREG(st.st_mode))
        fatal("%s is not a regular file", path);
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
    syserr("fallocate");
}

void release_past_end(int fd, off_t size, off_t reserved_end)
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
    keep_preallocated(fd);
}

void release_holes(int fd)
{
    off_t end = lseek(fd, 0, SEEK_END);
    off_t pos = 0;
    while (pos < end) {
        off_t hole = lseek(fd, pos, SEEK_HOLE);
        if (hole < 0 || hole >= end)
            return;
        off_t data = lseek(fd, hole, SEEK_DATA);
        off_t hole_end = data < 0 || data > end ? end : data;
        if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, hole, hole_end - hole) != 0)
            return;
        pos = hole_end;
    }
}

void read_at(int fd, char *buf, size_t count, off_t offset)
{
    while (count != 0) {
        ssize_t got = pread(fd, buf, count, offset);
        if (got < 0)
            syserr("read");
        if (got == 0)
            report_shrank(fd);
        buf += got;
        count -= static_cast<size_t>(got);
        offset += got;
    }
}

void write_at(int fd, const char *buf, size_t count, off_t offset)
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
        note_written(fd, start, offset);
    }
}

void truncate_file(int fd, off_t length)
{
    if (ftruncate(fd, length) < 0)
        syserr("truncate");
    keep_preallocated(fd);
}

void check_length(int fd, off_t size)
{
    off_t length = end_of(fd);
    if (length > size)
        report_grew(fd);
    if (length < size) {
        expect_length(fd, size);
        check_not_cut(fd);
    }
}

namespace {

// Copies [from, from_end) of one file to `to` of another (or the same, to a
// lower offset: front to back is safe then).
void move_bytes(int from_fd, off_t from, off_t from_end, int to_fd, off_t to, char *buf,
                size_t buf_size)
{
    while (from < from_end) {
        auto count = static_cast<size_t>(std::min<off_t>(from_end - from, static_cast<off_t>(buf_size)));
        read_at(from_fd, buf, count, from);
        write_at(to_fd, buf, count, to);
        from += static_cast<off_t>(count);
        to += static_cast<off_t>(count);
    }
}

} // namespace

off_t cut_back(int fd, off_t size, off_t grown_to, char *buf, size_t buf_size)
{
    off_t end = end_of(fd);
    // Cut below its own length by another process: nothing to cut back,
    // and growing it again would only pad it with zeros.
    if (end <= size)
        return end;
    off_t appended = end > grown_to ? end - grown_to : 0;
    move_bytes(fd, grown_to, end, fd, size, buf, buf_size);
    truncate_file(fd, size + appended);
    return size + appended;
}

void finish_cut(int fd, off_t made, off_t length, char *buf, size_t buf_size)
{
    off_t end = end_of(fd);
    if (end < length)
        report_shrank(fd);
    off_t appended = end > made ? end - made : 0;
    move_bytes(fd, made, end, fd, length, buf, buf_size);
    truncate_file(fd, length + appended);
}

void hand_over_appended(int fd1, off_t size1, int fd2, off_t size2, char *buf, size_t buf_size)
{
    off_t end1 = end_of(fd1);
    off_t end2 = end_of(fd2);
    off_t extra1 = std::max<off_t>(end1 - size1, 0);  // fd2's
    off_t extra2 = std::max<off_t>(end2 - size2, 0);  // fd1's
    if (extra1 == 0 && extra2 == 0)
        return;
    // fd1's bytes go after fd2's in fd1 first, so that neither is lost
    // while fd2's are written over fd1's former place in fd2.
    move_bytes(fd2, size2, end2, fd1, end1, buf, buf_size);
    move_bytes(fd1, size1, end1, fd2, size2, buf, buf_size);
    truncate_file(fd2, size2 + extra1);
    move_bytes(fd1, end1, end1 + extra2, fd1, size1, buf, buf_size);
    truncate_file(fd1, size1 + extra2);
}

void sync_file(int fd)
{
    if (fsync(fd) < 0)
        syserr("fsync");
}

void close_file(int fd)
{
    if (close(fd) < 0)
        syserr("close");
}
