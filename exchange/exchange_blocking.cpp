// exchange_blocking: swap the contents of two files in place, 1 MiB at a
// time, with blocking reads, writes and seeks.
#include <unistd.h>

#include "err.h"
#include "file_ops.h"
#include "file_size.h"
#include "standard_fds.h"

namespace {

enum { CHUNK_SIZE = 1 << 20 };

char buf1[CHUNK_SIZE];
char buf2[CHUNK_SIZE];

// Reads until count bytes are in or the file ends; returns the bytes read.
size_t my_read(int fd, char *buf, size_t count)
{
    size_t offset = 0;
    while (count != 0) {
        ssize_t got = read(fd, buf + offset, count);
        if (got < 0)
            syserr("read");
        if (got == 0)
            return offset;
        count -= static_cast<size_t>(got);
        offset += static_cast<size_t>(got);
    }
    return offset;
}

void my_write(int fd, const char *buf, size_t count)
{
    size_t offset = 0;
    while (count != 0) {
        ssize_t put = write(fd, buf + offset, count);
        if (put < 0)
            syserr("write");
        count -= static_cast<size_t>(put);
        offset += static_cast<size_t>(put);
    }
}

void seek_to(int fd, off_t offset)
{
    if (lseek(fd, offset, SEEK_SET) == -1)
        syserr("lseek");
}

// Swaps chunk chunk_no of the two files.  Both chunks are read before either
// is written, so no byte is overwritten before it has been read.  Returns 0
// once both files end at or before the chunk.
int exchange(int fd1, int fd2, off_t chunk_no)
{
    off_t offset = chunk_no * CHUNK_SIZE;
    seek_to(fd1, offset);
    seek_to(fd2, offset);
    size_t r1 = my_read(fd1, buf1, CHUNK_SIZE);
    size_t r2 = my_read(fd2, buf2, CHUNK_SIZE);
    if (r1 == 0 && r2 == 0)
        return 0;
    seek_to(fd1, offset);
    seek_to(fd2, offset);
    my_write(fd2, buf1, r1);
    my_write(fd1, buf2, r2);
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    open_standard_fds();
    if (argc <= 2)
        fatal("Program przyjmuje 2 argumenty");
    int fd1 = open_read_write(argv[1]);
    int fd2 = open_read_write(argv[2]);
    check_regular_file(fd1, argv[1]);
    check_regular_file(fd2, argv[2]);
    off_t size1 = get_file_size(fd1);
    off_t size2 = get_file_size(fd2);

    // Each file receives the other's bytes: the shorter one grows by the
    // longer one's tail, and holes in either are written.  Both are reserved
    // first, so that a full disk stops the run before anything is written.
    if (reserve_space(fd1, 0, size2))
        reserve_space(fd2, 0, size1);

    for (off_t chunk_no = 0; exchange(fd1, fd2, chunk_no); ++chunk_no) {
    }

    truncate_file(fd1, size2);
    truncate_file(fd2, size1);
    close_file(fd1);
    close_file(fd2);
    return 0;
}
