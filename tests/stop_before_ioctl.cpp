// Preloaded into a program under test: stops the process (SIGSTOP) just
// before its Nth ioctl call, N from STOP_BEFORE_IOCTL, so that a test can
// crash the filesystem at that point of the run.  Every ioctl still runs.
#include <dlfcn.h>
#include <signal.h>

#include <cstdarg>
#include <cstdlib>

namespace {

int ioctls_made;

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    const char *stop_at = getenv("STOP_BEFORE_IOCTL");
    if (stop_at != nullptr && ++ioctls_made == atoi(stop_at))
        raise(SIGSTOP);
    using ioctl_function = int (*)(int, unsigned long, ...);
    static auto real_ioctl = reinterpret_cast<ioctl_function>(dlsym(RTLD_NEXT, "ioctl"));
    return real_ioctl(fd, request, argument);
}
