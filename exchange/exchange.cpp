// exchange: swap the contents of two files in place.  The frame counts the
// 1 MiB chunks of the larger file and hands each one, with both initial
// sizes, to exchange(); the last step gives each file the other's length.
//
// Knowing the sizes, the step moves exactly the bytes each file holds in the
// chunk with positional I/O, so the file offsets are never used.  Where only
// one file has data in the chunk, that data only has to land in the other
// file, and the kernel copies it there itself (sharing extents where the
// filesystem can); the buffered path stays for filesystems that cannot.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "err.h"
#include "file_ops.h"
#include "file_size.h"
#include "standard_fds.h"

namespace {

enum { CHUNK_SIZE = 1 << 20 };

char buf1[CHUNK_SIZE];
char buf2[CHUNK_SIZE];

// Cleared by the first copy_file_range that says the pair of files cannot be
// copied in the kernel; from then on every one-sided chunk goes through buf1.
bool in_kernel_copy = true;

// How far the longer file's one-sided tail already stands in the other file.
off_t tail_moved_to;

size_t bytes_in_chunk(off_t size, off_t offset)
{
    if (size <= offset)
        return 0;
    off_t left = size - offset;
    return static_cast<size_t>(left < CHUNK_SIZE ? left : off_t{CHUNK_SIZE});
}

void read_at(int fd, char *buf, size_t count, off_t offset)
{
    while (count != 0) {
        ssize_t got = pread(fd, buf, count, offset);
        if (got < 0)
            syserr("read");
        if (got == 0)
            fatal("a file shrank while being exchanged");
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

bool copy_unsupported(int error)
{
    return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

// Copies the bytes from offset up to end from one file into the other in
// the kernel, as far as it goes; returns the offset it got to.
off_t copy_in_kernel(int from, int to, off_t offset, off_t end)
{
    off_t in = offset;
    off_t out = offset;
    while (in < end && in_kernel_copy) {
        ssize_t copied = copy_file_range(from, &in, to, &out, static_cast<size_t>(end - in), 0);
        if (copied < 0) {
            if (!copy_unsupported(errno))
                syserr("copy_file_range");
            in_kernel_copy = false;
        } else if (copied == 0) {
            fatal("a file shrank while being exchanged");
        }
    }
    return in;
}

// Only `from`, the longer file, has data in this chunk: put it into `to` at
// the same place.  The first such chunk asks the kernel for the whole rest
// of the longer file, since one call costs about what a 1 MiB call does (on
// XFS, sharing extents), and the later chunks then find their bytes there.
void move_chunk(int from, int to, off_t from_size, size_t count, off_t offset)
{
    off_t end = offset + static_cast<off_t>(count);
    if (tail_moved_to < end && in_kernel_copy)
        tail_moved_to = copy_in_kernel(from, to, std::max(offset, tail_moved_to), from_size);
    off_t rest = std::max(offset, std::min(tail_moved_to, end));
    read_at(from, buf1, static_cast<size_t>(end - rest), rest);
    write_at(to, buf1, static_cast<size_t>(end - rest), rest);
}

int exchange(int fd1, int fd2, off_t size1, off_t size2, off_t chunk_no)
{
    off_t offset = chunk_no * CHUNK_SIZE;
    size_t len1 = bytes_in_chunk(size1, offset);
    size_t len2 = bytes_in_chunk(size2, offset);
    if (len1 == 0 && len2 == 0)
        return 0;
    if (len2 == 0) {
        move_chunk(fd1, fd2, size1, len1, offset);
    } else if (len1 == 0) {
        move_chunk(fd2, fd1, size2, len2, offset);
    } else {
        read_at(fd1, buf1, len1, offset);
        read_at(fd2, buf2, len2, offset);
        write_at(fd2, buf1, len1, offset);
        write_at(fd1, buf2, len2, offset);
    }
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
    off_t max_size = size1 > size2 ? size1 : size2;

    off_t chunks = (max_size + CHUNK_SIZE - 1) / CHUNK_SIZE;
    for (off_t i = 0; i < chunks; ++i)
        exchange(fd1, fd2, size1, size2, i);

    truncate_file(fd1, size2);
    truncate_file(fd2, size1);
    close_file(fd1);
    close_file(fd2);
    return 0;
}
