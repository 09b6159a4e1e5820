// exchange: swap the contents of two files in place.  The frame counts the
// 1 MiB chunks of the larger file and hands each one, with both initial
// sizes, to exchange(); the last step gives each file the other's length.
//
// The step works on byte ranges with positional I/O, so the file offsets
// are never used.  Its first call prepares the run:
//   1. The longer file's tail only has to land past the shorter file's end,
//      which destroys nothing, so it is moved first: inside the kernel where
//      it can be (sharing extents where the filesystem can), holes left out.
//      This is what needs new blocks, and they are reserved first where the
//      extents cannot be shared; should anything fail before a byte that
//      both files hold changes, the shorter file is cut back to its own
//      length on the way out, so a full disk changes nothing.
//   2. Where the filesystem clones ranges, the bytes both files hold are
//      exchanged by cloning through an unnamed temporary file.
// Every call then exchanges what is left of its chunk through the two
// buffers, a hole on one side becoming a hole on the other.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "file_ops.h"
#include "file_size.h"
#include "standard_fds.h"

namespace {

enum {
    CHUNK_SIZE = 1 << 20,
    // Holes are found in whole blocks of at least 512 bytes, so a chunk has
    // at most this many ranges of data.
    MAX_EXTENTS = CHUNK_SIZE / 512 / 2 + 1,
};

char buf1[CHUNK_SIZE];
char buf2[CHUNK_SIZE];

struct extent {
    off_t start;
    off_t end;
};

extent data1[MAX_EXTENTS];
extent data2[MAX_EXTENTS];

// The temporary file for cloning is made in the first file's directory.
const char *first_file_name;

// Cleared by the first copy_file_range that says the pair of files cannot be
// copied in the kernel; from then on the tail goes through buf1.
bool in_kernel_copy = true;

// Cleared where the filesystem cannot punch holes: zeros are written then.
bool punching = true;

// The bytes both files hold below this offset have been exchanged already.
off_t shared_done;

// Each file's first hole as it was at the start, which is where mapping
// its chunks begins to matter: below it the file is all data.
off_t first_hole1;
off_t first_hole2;

// While undo_fd is set, leaving the process cuts it back to undo_size: the
// shorter file, which until then has only grown by the tail.  It is cleared
// before the first byte that both files hold is changed, and before the
// frame's final cuts.
int undo_fd = -1;
off_t undo_size;

// Runs on the way out after a failure has been reported; if even the cut
// fails there is nothing more to be done.
void undo_growth()
{
    if (undo_fd >= 0 && ftruncate(undo_fd, undo_size) != 0)
        return;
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

// The first range of data of fd within [pos, end), if any.  Where the
// filesystem cannot tell data from holes, all of it is data.
bool next_data(int fd, off_t pos, off_t end, extent *found)
{
    if (pos >= end)
        return false;
    off_t data = lseek(fd, pos, SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO)
            return false;
        *found = {pos, end};
        return true;
    }
    if (data >= end)
        return false;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    *found = {data, hole < 0 || hole > end ? end : hole};
    return true;
}

// The ranges of data of fd within [from, to) of one chunk, where fd is all
// data below first_hole; the last entry takes the rest should the table
// fill up.
size_t map_data(int fd, off_t from, off_t to, off_t first_hole, extent *table)
{
    if (to <= first_hole) {
        table[0] = {from, to};
        return 1;
    }
    size_t count = 0;
    off_t pos = from;
    while (count < MAX_EXTENTS && next_data(fd, pos, to, &table[count])) {
        if (count == MAX_EXTENTS - 1)
            table[count].end = to;
        pos = table[count++].end;
    }
    return count;
}

// Makes [from, to) of fd read as zeros where the source had a hole there:
// a hole too where the filesystem can punch one, else written zeros (buf
// holds them, having been read from the hole).
void clear_range(int fd, const char *zeros, off_t from, off_t to)
{
    if (punching) {
        if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) == 0)
            return;
        if (errno == EOPNOTSUPP || errno == ENOSYS)
            punching = false;
    }
    write_at(fd, zeros, static_cast<size_t>(to - from), from);
}

// Where a file whose data lay in `data` had holes within [from, to), makes
// fd read as zeros; buf holds that file's bytes of the range.
void clear_holes(int fd, const char *buf, off_t from, off_t to, const extent *data, size_t count)
{
    off_t pos = from;
    for (size_t i = 0; i < count; ++i) {
        if (pos < data[i].start)
            clear_range(fd, buf + (pos - from), pos, data[i].start);
        pos = data[i].end;
    }
    if (pos < to)
        clear_range(fd, buf + (pos - from), pos, to);
}

// Writes the data ranges of buf, the bytes of a range starting at from,
// into fd at the same place.
void write_data(int fd, const char *buf, off_t from, const extent *data, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        write_at(fd, buf + (data[i].start - from), static_cast<size_t>(data[i].end - data[i].start),
                 data[i].start);
}

// Exchanges [from, to) of one chunk, which both files hold, reading the
// first file's bytes from source1 (the first file itself, or a clone of
// it).  Both are mapped and read before either is changed.  Holes are
// punched in both before any data is written, so that the files never
// need more blocks than they hold between them: a full disk cannot stop
// the exchange half-way through the bytes both hold.  Whenever the run is
// cut short, the bytes that exist only in the buffers are at most one
// chunk's worth, since a range punched in one file is data in the other.
void exchange_range(int source1, int fd1, int fd2, off_t from, off_t to)
{
    auto count = static_cast<size_t>(to - from);
    size_t extents1 = map_data(source1, from, to, first_hole1, data1);
    size_t extents2 = map_data(fd2, from, to, first_hole2, data2);
    read_at(source1, buf1, count, from);
    read_at(fd2, buf2, count, from);
    undo_fd = -1;
    clear_holes(fd2, buf1, from, to, data1, extents1);
    clear_holes(fd1, buf2, from, to, data2, extents2);
    write_data(fd2, buf1, from, data1, extents1);
    write_data(fd1, buf2, from, data2, extents2);
}

bool copy_unsupported(int error)
{
    return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

// Copies [offset, end) from one file into the other in the kernel, as far
// as it goes; returns the offset it got to.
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

void copy_range(int from, int to, off_t start, off_t end)
{
    if (in_kernel_copy)
        start = copy_in_kernel(from, to, start, end);
    while (start < end) {
        auto count = static_cast<size_t>(std::min(end - start, off_t{CHUNK_SIZE}));
        read_at(from, buf1, count, start);
        write_at(to, buf1, count, start);
        start += static_cast<off_t>(count);
    }
}

// Moves the longer file's bytes past the shorter one's end into the shorter
// file, data only: the final cut to length leaves its holes holes there.
// Extents can be shared only from a block boundary on, so the rest of the
// block in which the shorter file ends is copied on its own.
void move_tail(int from, int to, off_t start, off_t end, off_t block)
{
    off_t boundary = std::min(end, (start + block - 1) / block * block);
    for (auto [first, last] : {std::pair{start, boundary}, {boundary, end}}) {
        extent data;
        for (off_t pos = first; next_data(from, pos, last, &data); pos = data.end)
            copy_range(from, to, data.start, data.end);
    }
}

bool clone_range(int from, int to, off_t length)
{
    file_clone_range range = {from, 0, static_cast<__u64>(length), 0};
    return ioctl(to, FICLONERANGE, &range) == 0;
}

// The unnamed file through which the ranges are cloned, or -1 where the
// two files cannot share extents (another filesystem, the same file).
int open_clone_temp(const struct stat &st1, const struct stat &st2)
{
    if (st1.st_dev != st2.st_dev || st1.st_ino == st2.st_ino)
        return -1;
    static char parent[PATH_MAX];
    const char *dir = ".";
    const char *slash = strrchr(first_file_name, '/');
    if (slash == first_file_name) {
        dir = "/";
    } else if (slash != nullptr) {
        auto length = static_cast<size_t>(slash - first_file_name);
        if (length >= sizeof parent)
            return -1;
        memcpy(parent, first_file_name, length);
        parent[length] = '\0';
        dir = parent;
    }
    return open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Clones cover whole blocks, but for a range that ends at a file's end.
off_t clone_block(const struct stat &st1, const struct stat &st2)
{
    return std::max<off_t>({st1.st_blksize, st2.st_blksize, 512});
}

// Whether the filesystem clones ranges of fd, tried on its first block.
bool clones_ranges(int fd, off_t size, int temp, off_t block)
{
    return temp >= 0 && size > 0 && clone_range(fd, temp, std::min(size, block));
}

// Reserves in `to` the blocks that the data of `from` over [start, end)
// will take there.
void reserve_tail(int from, int to, off_t start, off_t end)
{
    extent data;
    for (off_t pos = start; next_data(from, pos, end, &data); pos = data.end) {
        if (!reserve_space(to, data.start, data.end - data.start))
            return;
    }
}

// Exchanges [0, length) of both files by cloning: the first file's range
// into the temporary, the second's over the first's, the temporary's over
// the second's.  From the second clone on, the first file's former bytes
// exist only in the temporary, so the signals that would end the process
// are held off until they are in the second file: a kill at any moment
// then loses no more than it can in a buffered step.  Returns false, with
// neither file changed, where the first clone is refused.
bool exchange_by_cloning(int fd1, int fd2, int temp, off_t length)
{
    if (!clone_range(fd1, temp, length))
        return false;
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    undo_fd = -1;
    if (!clone_range(fd2, fd1, length)) {
        // The first file may hold part of the second's bytes by now; its own
        // are all in the temporary.
        for (off_t from = 0; from < length; from += CHUNK_SIZE)
            exchange_range(temp, fd1, fd2, from, std::min(from + CHUNK_SIZE, length));
    } else if (!clone_range(temp, fd2, length)) {
        for (off_t from = 0; from < length; from += CHUNK_SIZE) {
            off_t to = std::min(from + CHUNK_SIZE, length);
            size_t extents = map_data(temp, from, to, first_hole1, data1);
            read_at(temp, buf1, static_cast<size_t>(to - from), from);
            clear_holes(fd2, buf1, from, to, data1, extents);
            write_data(fd2, buf1, from, data1, extents);
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return true;
}

// Where a file's first hole is, 0 where the filesystem will not say: its
// chunks are mapped then, which tells.
off_t find_first_hole(int fd)
{
    off_t hole = lseek(fd, 0, SEEK_HOLE);
    return hole < 0 ? 0 : hole;
}

void prepare_exchange(int fd1, int fd2, off_t size1, off_t size2)
{
    first_hole1 = find_first_hole(fd1);
    first_hole2 = find_first_hole(fd2);
    off_t shared = std::min(size1, size2);
    off_t longest = std::max(size1, size2);
    int shorter = size1 < size2 ? fd1 : fd2;
    int longer = shorter == fd1 ? fd2 : fd1;
    struct stat st1, st2;
    bool stated = fstat(fd1, &st1) == 0 && fstat(fd2, &st2) == 0;
    int temp = stated ? open_clone_temp(st1, st2) : -1;
    off_t block = stated ? clone_block(st1, st2) : 512;
    bool cloning = clones_ranges(longer, longest, temp, block);

    if (size1 != size2) {
        undo_fd = shorter;
        undo_size = shared;
        atexit(undo_growth);
        // Where the tail will share the longer file's extents it needs no
        // blocks; else its blocks are had first, which is also faster than
        // finding them write by write.
        if (!cloning)
            reserve_tail(longer, shorter, shared, longest);
        move_tail(longer, shorter, shared, longest, block);
    }

    off_t cloned = cloning ? shared / block * block : 0;
    if (cloned > 0 && !exchange_by_cloning(fd1, fd2, temp, cloned))
        cloned = 0;
    if (temp >= 0)
        close(temp);
    shared_done = cloned;
}

int exchange(int fd1, int fd2, off_t size1, off_t size2, off_t chunk_no)
{
    if (chunk_no == 0)
        prepare_exchange(fd1, fd2, size1, size2);
    off_t offset = chunk_no * CHUNK_SIZE;
    off_t max_size = std::max(size1, size2);
    if (offset >= max_size)
        return 0;
    off_t from = std::max(offset, shared_done);
    off_t to = std::min(offset + CHUNK_SIZE, std::min(size1, size2));
    if (from < to)
        exchange_range(fd1, fd1, fd2, from, to);
    if (offset + CHUNK_SIZE >= max_size)
        undo_fd = -1;
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    open_standard_fds();
    if (argc <= 2)
        fatal("Program przyjmuje 2 argumenty");
    first_file_name = argv[1];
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
