// Preloaded into a program under test: stops the process (SIGSTOP) just
// before its Nth call of one function, named with N in STOP_BEFORE_CALL
// ("ioctl 3", "write 5"), so that a test can crash the filesystem or change
// a file at that point of the run.  Every call still runs.
#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

int calls_made;

void count_call(const char *name)
{
    const char *setting = getenv("STOP_BEFORE_CALL");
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
    count_call("ioctl");
    static auto real = next_definition<int (*)(int, unsigned long, ...)>("ioctl");
    return real(fd, request, argument);
}

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    count_call("write");
    static auto real = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
    return real(fd, buf, count);
}

extern "C" ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset)
{
    count_call("pwrite");
    static auto real = next_definition<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
    return real(fd, buf, count, offset);
}

extern "C" ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    return pwrite64(fd, buf, count, offset);
}
