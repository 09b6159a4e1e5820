// Preloaded into a program under test: stops the process (SIGSTOP) just
// before its Nth call of one function, named with N in STOP_BEFORE_CALL
// ("ioctl 3", "write 5", "copy_file_range 2"), so that a test can crash the filesystem or change
// a file at that point of the run.  "extent N" counts the calls that change
// a file's extents (ioctl, fallocate, ftruncate) on descriptors above the
// standard three, together; "change N" counts every call that may change a
// file (those and write, pwrite, copy_file_range) on descriptors above the
// standard three.  "fsync N" counts fsync and fdatasync calls alone (they
// change no byte, so neither of the others counts them).  Every call still runs.
#include <dlfcn.h>
#include <cstdio>
#include <unistd.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

int calls_made;

bool changes_extents(const char *name)
{
    return strcmp(name, "ioctl") == 0 || strcmp(name, "fallocate") == 0 || strcmp(name, "ftruncate") == 0;
}

// With STOP_BEFORE_CALL_LOG naming a file, every call the shim sees on a
// descriptor past the standard three is logged there by name, a line each,
// so that a test can tell how much a run did after its stop.  Written with
// the raw system call: the shim's own write() would count itself.
void log_call(const char *name, int fd)
{
    static int log_fd = -2;
    if (log_fd == -2) {
        const char *path = getenv("STOP_BEFORE_CALL_LOG");
        int fd = path != nullptr ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
        // Far above the program's own descriptors, whose numbers stay.
        log_fd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 200) : -1;
        if (fd >= 0)
            close(fd);
    }
    if (log_fd < 0 || fd <= 2 || fd == log_fd)
        return;
    char line[64];
    int length = snprintf(line, sizeof line, "%s\n", name);
    if (length > 0)
        syscall(SYS_write, log_fd, line, static_cast<size_t>(length));
}

void count_call(const char *name, int fd)
{
    log_call(name, fd);
    const char *setting = getenv("STOP_BEFORE_CALL");
    if (strcmp(name, "fsync") == 0 && (setting == nullptr || strncmp(setting, "fsync ", 6) != 0))
        return;
    if (setting != nullptr && fd > 2 && strncmp(setting, "extent ", 7) == 0 && changes_extents(name))
        name = "extent";
    if (setting != nullptr && fd > 2 && strncmp(setting, "change ", 7) == 0)
        name = "change";
    size_t length = strlen(name);
    if (setting == nullptr || strncmp(setting, name, length) != 0 || setting[length] != ' ')
        return;
    long number = strtol(setting + length + 1, nullptr, 10);
    if (++calls_made == number)
        raise(SIGSTOP);
}

template <typename Function> Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    count_call("ioctl", fd);
    static auto real = next_definition<int (*)(int, unsigned long, ...)>("ioctl");
    return real(fd, request, argument);
}

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    count_call("write", fd);
    static auto real = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
    return real(fd, buf, count);
}

extern "C" ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset)
{
    count_call("pwrite", fd);
    static auto real = next_definition<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
    return real(fd, buf, count, offset);
}

extern "C" ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    return pwrite64(fd, buf, count, offset);
}

extern "C" int fallocate64(int fd, int mode, off_t offset, off_t length)
{
    count_call("fallocate", fd);
    static auto real = next_definition<int (*)(int, int, off_t, off_t)>("fallocate64");
    return real(fd, mode, offset, length);
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length)
{
    return fallocate64(fd, mode, offset, length);
}

extern "C" int ftruncate64(int fd, off_t length)
{
    count_call("ftruncate", fd);
    static auto real = next_definition<int (*)(int, off_t)>("ftruncate64");
    return real(fd, length);
}

extern "C" int ftruncate(int fd, off_t length)
{
    return ftruncate64(fd, length);
}

extern "C" ssize_t copy_file_range(int fd_in, off_t *off_in, int fd_out, off_t *off_out, size_t length,
                                   unsigned int flags)
{
    count_call("copy_file_range", fd_out);
    static auto real =
        next_definition<ssize_t (*)(int, off_t *, int, off_t *, size_t, unsigned int)>("copy_file_range");
    return real(fd_in, off_in, fd_out, off_out, length, flags);
}

extern "C" int fsync(int fd)
{
    count_call("fsync", fd);
    static auto real = next_definition<int (*)(int)>("fsync");
    return real(fd);
}

extern "C" int fdatasync(int fd)
{
    count_call("fsync", fd);
    static auto real = next_definition<int (*)(int)>("fdatasync");
    return real(fd);
}
