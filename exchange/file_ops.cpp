#include "file_ops.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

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
    off_t length = lseek(fd, 0, SEEK_END);
    if (length >= size && ftruncate(fd, length) != 0)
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
