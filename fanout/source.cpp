#include "source.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "descriptors.h"
#include "report.h"

// Refused by name first, so that a device or FIFO is never opened.  Opened
// without blocking, so that a FIFO that took the name meanwhile is refused
// rather than waited on; regular files ignore the flag, which is cleared.
void open_source_file(source_file &source, known_files &known, const char *name)
{
    refusal by_name = source_name_refusal(known, name);
    if (is_refused(by_name))
        die_refused(by_name, name);
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    // A write lease held by another process (a file server's) fails the
    // non-blocking open at once; the blocking one waits for it, as cp's does.
    if (fd == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
        fd = open(name, O_RDONLY | O_NOCTTY);
    if (fd == -1)
        die_perror("open source file");
    struct stat st;
    if (fstat(fd, &st) == -1)
        die_perror("Cannot stat source file");
    if (S_ISREG(st.st_mode))
        clear_nonblocking(fd);
    refusal opened = source_refusal(known, fd, st);
    if (is_refused(opened))
        die_refused(opened, name);
    known.source_dev = st.st_dev;
    known.source_ino = st.st_ino;
    source = {fd, st.st_size, st.st_mode, 0, 0, 0};
}

void find_next_data(source_file &source)
{
    if (source.read < source.data_end || source.read == source.size)
        return;
    off_t data = lseek(source.fd, source.read, SEEK_DATA);
    off_t hole = data == -1 ? -1 : lseek(source.fd, data, SEEK_HOLE);
    if (data == -1 && errno == ENXIO) {
        // No data from here to the end: a hole, unless the end has come
        // nearer, the source cut under us, which a read would have found.
        struct stat st;
        if (fstat(source.fd, &st) == 0 && st.st_size < source.size)
            die("Source file shrank while being copied\n");
        data = hole = source.size;
    } else if (data == -1 || hole == -1 || data < source.read) {
        source.next_data = source.read;
        source.data_end = source.size;
        return;
    }
    source.next_data = data < source.size ? data : source.size;
    source.data_end = hole < source.size ? hole : source.size;
}

void close_source_file(const source_file &source, const char *name)
{
    if (close(source.fd) != 0) {
        report("Cannot close source file %s: %s\n", name, strerror(errno));
        exit(1);
    }
}
