// floor_512 N source: the same 512-byte requests as fanout (read a chunk,
// write it to each of N copies at its offset), made one after the other
// with blocking pread/pwrite on one thread.  The floor that this request
// size sets, whatever the I/O layer.
//
// Built as floor_traced (FLOOR_TRACED), the same plus the shortest trace a
// loop of them can print: one character per request and a newline per
// chunk, each written to standard error at once, one write(2) apiece.  The
// floor for a program that traces every request as it goes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

enum { BUFFER_SIZE = 512 };

[[noreturn]] void die(const char *what)
{
    perror(what);
    exit(1);
}

void write_all(int fd, const char *buf, size_t count, off_t offset)
{
    while (count != 0) {
        ssize_t put = pwrite(fd, buf, count, offset);
        if (put < 0)
            die("pwrite");
        buf += put;
        count -= static_cast<size_t>(put);
        offset += put;
    }
}

#ifdef FLOOR_TRACED
// One character of the trace, written at once; a trace that cannot be
// written (standard error closed, a full disk) is left at that.
void trace(char c)
{
    ssize_t ignored = write(STDERR_FILENO, &c, 1);
    (void)ignored;
}
#else
void trace(char) {}
#endif

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fprintf(stderr, "Usage: %s number_of_copies source_file_name\n", argv[0]);
        return 1;
    }
    long copies = strtol(argv[1], nullptr, 10);
    int source = open(argv[2], O_RDONLY);
    if (source < 0)
        die("open");
    std::vector<int> fds;
    for (long i = 0; i < copies; ++i) {
        int fd = creat((std::string(argv[2]) + "." + std::to_string(i)).c_str(), 0644);
        if (fd < 0)
            die("creat");
        fds.push_back(fd);
    }
    char buffer[BUFFER_SIZE];
    off_t offset = 0;
    for (;;) {
        ssize_t got = pread(source, buffer, BUFFER_SIZE, offset);
        if (got < 0)
            die("pread");
        trace('R');
        if (got == 0)
            break;
        for (int fd : fds) {
            write_all(fd, buffer, static_cast<size_t>(got), offset);
            trace('W');
        }
        trace('\n');
        offset += got;
    }
    trace('\n');
    return 0;
}
