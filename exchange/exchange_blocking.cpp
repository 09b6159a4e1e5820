// exchange_blocking: swap the contents of two files in place, 1 MiB at a
// time, with blocking reads, writes and seeks.  A signal or a failure
// part-way exchanges the chunks done so far back again (the exchange is its
// own inverse) and cuts the shorter file back to its own length.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "err.h"
#include "file_ops.h"
#include "file_size.h"
#include "help.h"
#include "restore.h"
#include "standard_fds.h"

namespace {

enum { CHUNK_SIZE = 1 << 20 };

char buf1[CHUNK_SIZE];
char buf2[CHUNK_SIZE];

// What undo() needs: the files, their sizes, how many chunks are exchanged,
// how far each file may have grown, and the chunk that is part-way through
// being written, whose former bytes are in the buffers.  Only the bytes that
// were overwritten are put back: past `ulimit -f` a write fails on the
// untouched bytes too.
int file1;
int file2;
off_t file1_size;
off_t file2_size;
off_t chunks_done;
off_t grown_to1;  // the end of what has been written into each file, or its size
off_t grown_to2;
enum dirty_file { NONE, SECOND, FIRST };  // whose write is under way
dirty_file writing = NONE;
off_t dirty_offset;
size_t dirty_count1;
size_t dirty_count2;
size_t written;  // by the my_write under way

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
    written = 0;
    while (count != 0) {
        ssize_t put = write(fd, buf + offset, count);
        if (put == 0)
            errno = ENOSPC;
        if (put <= 0)
            syserr("write");
        count -= static_cast<size_t>(put);
        offset += static_cast<size_t>(put);
        written = offset;
    }
    if (offset != 0) {
        off_t end = lseek(fd, 0, SEEK_CUR);
        if (end != -1)
            note_written(fd, end - static_cast<off_t>(offset), end);
    }
}

void seek_to(int fd, off_t offset)
{
    if (lseek(fd, offset, SEEK_SET) == -1)
        syserr("lseek");
}

// The bytes a file of `size` holds in the chunk at `offset`.
size_t bytes_in_chunk(off_t size, off_t offset)
{
    return static_cast<size_t>(std::clamp<off_t>(size - offset, 0, CHUNK_SIZE));
}

// Swaps chunk chunk_no of the two files.  Both chunks are read before either
// is written, so no byte is overwritten before it has been read.  Returns 0
// once both files end at or before the chunk.
int exchange(int fd1, int fd2, off_t chunk_no)
{
    off_t offset = chunk_no * CHUNK_SIZE;
    seek_to(fd1, offset);
    seek_to(fd2, offset);
    // As many bytes as each file held there at the start: the shorter file
    // has been given the longer length, and what another process appends
    // lands past it, where the lengths show it.
    size_t promised1 = bytes_in_chunk(file1_size, offset);
    size_t promised2 = bytes_in_chunk(file2_size, offset);
    size_t r1 = my_read(fd1, buf1, promised1);
    size_t r2 = my_read(fd2, buf2, promised2);
    // Fewer: another process cut a file, and the final cuts would pad it
    // with zeros.
    if (r1 < promised1) {
        check_not_cut(fd1);
        report_shrank(fd1);
    }
    if (r2 < promised2) {
        check_not_cut(fd2);
        report_shrank(fd2);
    }
    if (r1 == 0 && r2 == 0)
        return 0;
    seek_to(fd1, offset);
    seek_to(fd2, offset);
    note_exchanged(offset + static_cast<off_t>(r1 > r2 ? r1 : r2));
    dirty_offset = offset;
    dirty_count1 = r1;
    dirty_count2 = r2;
    // A file cut by another process behind the chunks read so far: the
    // reads cannot see it, the file's length can, right before and after
    // each write into it.
    check_not_cut(fd2);
    writing = SECOND;
    grown_to2 = std::max(grown_to2, offset + static_cast<off_t>(r1));
    expect_length(fd2, std::max(expected_length(fd2), grown_to2));
    my_write(fd2, buf1, r1);
    check_not_cut(fd2);
    check_not_cut(fd1);
    writing = FIRST;
    grown_to1 = std::max(grown_to1, offset + static_cast<off_t>(r2));
    expect_length(fd1, std::max(expected_length(fd1), grown_to1));
    my_write(fd1, buf2, r2);
    check_not_cut(fd1);
    writing = NONE;
    return 1;
}

void put_back(int fd, const char *buf, size_t count, off_t offset)
{
    seek_to(fd, offset);
    my_write(fd, buf, count);
}

void read_back(int fd, char *buf, size_t count, off_t offset)
{
    seek_to(fd, offset);
    if (my_read(fd, buf, count) < count)
        report_shrank(fd);
}

// Exchanges chunk chunk_no back: each file gets from the other the bytes it
// held there at the start, as many as its size then gave it, whatever
// another process may have appended since.
void put_back_chunk(off_t chunk_no)
{
    off_t offset = chunk_no * CHUNK_SIZE;
    size_t count1 = bytes_in_chunk(file1_size, offset);
    size_t count2 = bytes_in_chunk(file2_size, offset);
    read_back(file2, buf1, count1, offset);
    read_back(file1, buf2, count2, offset);
    put_back(file2, buf2, count2, offset);
    put_back(file1, buf1, count1, offset);
}

// The unused reservation is given back; the part-way chunk gets its former
// bytes from the buffers; every chunk before it is exchanged again, last
// first; then the shorter file is cut back to its own length and gives back
// what was reserved past it.
void undo()
{
    // A file cut where the run had written since it was last measured
    // may read as zeros there: nothing is put back from it.
    if (int cut = cut_below_writes(); cut >= 0)
        report_shrank(cut);
    // What the up-front reservation took and no write has used yet reads
    // as holes; punched first, it makes room for the writes below.
    release_holes(file1);
    release_holes(file2);
    // Bytes written past a file's former end are cut off below.
    size_t overwritten = written;
    if (writing == SECOND)
        put_back(file2, buf2, std::min(dirty_count2, overwritten), dirty_offset);
    if (writing == FIRST) {
        put_back(file2, buf2, std::min(dirty_count2, dirty_count1), dirty_offset);
        put_back(file1, buf1, std::min(dirty_count1, overwritten), dirty_offset);
    }
    writing = NONE;
    note_exchanged(chunks_done * CHUNK_SIZE);
    while (chunks_done > 0) {
        put_back_chunk(chunks_done - 1);
        --chunks_done;
        note_exchanged(chunks_done * CHUNK_SIZE);
    }
    // Only the shorter file has grown by the run; what another process
    // appended to either file is kept after the file's own bytes.
    if (file1_size < file2_size) {
        off_t grown_to = std::max(grown_to1, expected_length(file1));
        off_t length = cut_back(file1, file1_size, grown_to, buf1, CHUNK_SIZE);
        release_past_end(file1, length, file2_size);
    } else if (file2_size < file1_size) {
        off_t grown_to = std::max(grown_to2, expected_length(file2));
        off_t length = cut_back(file2, file2_size, grown_to, buf2, CHUNK_SIZE);
        release_past_end(file2, length, file1_size);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    static const program_about about = {
        "exchange_blocking", "file1 file2",
        "Swap the contents of file1 and file2 in place, with blocking I/O."};
    answer_help_or_version(argc, argv, about, [] { syserr("write"); });
    open_standard_fds();
    if (argc <= 2)
        fatal("Program przyjmuje 2 argumenty");
    check_not_standard_error(argv[1], argv[2]);
    int fd1 = open_read_write(argv[1]);
    int fd2 = open_read_write(argv[2]);
    check_regular_file(fd1, argv[1]);
    check_regular_file(fd2, argv[2]);
    // One file under two names: writing it over itself would fill its
    // holes and change its times, and exchange nothing.
    if (same_file(fd1, fd2)) {
        close_file(fd1);
        close_file(fd2);
        return 0;
    }
    off_t size1 = get_file_size(fd1);
    off_t size2 = get_file_size(fd2);
    file1 = fd1;
    file2 = fd2;
    file1_size = grown_to1 = size1;
    file2_size = grown_to2 = size2;
    init_restore("exchange_blocking", argv[1], argv[2], size1, size2, undo);
    note_preallocation(fd1);
    note_preallocation(fd2);

    // Each file receives the other's bytes: the shorter one grows by the
    // longer one's tail, and holes in either are written.  Both are reserved
    // first, so that a full disk stops the run before anything is written.
    if (reserve_space(fd1, 0, size2))
        reserve_space(fd2, 0, size1);
    // The shorter file is given the longer length first (see grow_past),
    // after a last look at its length.
    if (size1 != size2) {
        int shorter = size1 < size2 ? fd1 : fd2;
        check_length(shorter, std::min(size1, size2));
        grow_past(shorter, std::max(size1, size2));
    }

    for (off_t chunk_no = 0;; ++chunk_no) {
        check_interrupted();
        if (!exchange(fd1, fd2, chunk_no))
            break;
        chunks_done = chunk_no + 1;
    }

    // Each file now has the length the run gave it; one that has another,
    // cut or appended to by another process, would lose bytes to the cuts.
    check_interrupted();
    off_t made1 = std::max(expected_length(fd1), std::max(size1, size2));
    off_t made2 = std::max(expected_length(fd2), std::max(size1, size2));
    check_length(fd1, made1);
    check_length(fd2, made2);
    done_restore();
    finish_cut(fd1, made1, size2, buf1, CHUNK_SIZE);
    finish_cut(fd2, made2, size1, buf1, CHUNK_SIZE);
    close_file(fd1);
    close_file(fd2);
    finish_run();
    return 0;
}
