#include "file_ops.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "err.h"

namespace {

struct named_fd {
    int fd;
    const char *name;
};

named_fd opened[2];
size_t opened_count;

off_t end_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        syserr("fstat");
    return st.st_size;
}

const char *name_of(int fd)
{
    for (size_t i = 0; i < opened_count; ++i) {
        if (opened[i].fd == fd)
            return opened[i].name;
    }
    return "a file";
}

} // namespace

int open_read_write(const char *path)
{
    int fd = open(path, O_RDWR);
    if (fd < 0)
        syserr("open");
    if (opened_count < std::size(opened))
        opened[opened_count++] = {fd, path};
    return fd;
}

void report_shrank(int fd)
{
    fatal("%s shrank while being exchanged", name_of(fd));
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
    if (length <= 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) == 0)
        return true;
    if (errno == ENOSPC || errno == EDQUOT)
        syserr("fallocate");
    return false;
}

void release_past_end(int fd, off_t size, off_t reserved_end)
{
    if (reserved_end <= size)
        return;
    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, size, reserved_end - size);
    // ext4 punches nothing past a file's end, but cutting a file to the
    // length it has frees what lies beyond; a file another process has
    // since appended to keeps its length.
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size >= size && ftruncate(fd, st.st_size) != 0)
        return;  // the blocks stay held; nothing more can be done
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
    while (count != 0) {
        ssize_t put = pwrite(fd, buf, count, offset);
        if (put < 0)
            syserr("write");
        buf += put;
        count -= static_cast<size_t>(put);
        offset += put;
    }
}

void truncate_file(int fd, off_t length)
{
    if (ftruncate(fd, length) < 0)
        syserr("truncate");
}

void check_length(int fd, off_t size)
{
    off_t length = end_of(fd);
    if (length > size)
        report_grew(fd);
    if (length < size)
        report_shrank(fd);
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
    off_t appended = end > grown_to ? end - grown_to : 0;
    move_bytes(fd, grown_to, end, fd, size, buf, buf_size);
    truncate_file(fd, size + appended);
    return size + appended;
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
