#include "file_ops.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "err.h"

int open_read_write(const char *path)
{
    int fd = open(path, O_RDWR);
    if (fd < 0)
        syserr("open");
    return fd;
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

void truncate_file(int fd, off_t length)
{
    if (ftruncate(fd, length) < 0)
        syserr("truncate");
}

void close_file(int fd)
{
    if (close(fd) < 0)
        syserr("close");
}
