// aio_suspend on the platform's POSIX AIO, for lists of any length.
//
// glibc's aio_suspend keeps two arrays as long as the list on the calling
// thread's stack, about 40 bytes an entry: a large N would overflow it.  A
// longer list is waited on in slices short enough for the stack, in turn,
// each for a moment, so a completion anywhere ends the wait soon after.
#include <sys/resource.h>

#include <cerrno>
#include <ctime>

#include "posix_suspend.h"

namespace {

enum {
    // Lists up to this long are waited on whole: 64 KiB of stack at most,
    // and never more than a quarter of the stack limit.
    DIRECT_SUSPEND_MAX = 1024,
    STACK_BYTES_PER_ENTRY = 64,
    STACK_SHARE = 4,
    // How long a slice is waited on before the whole list is looked at
    // again and the next slice is waited on.
    SLICE_WAIT_NS = 10 * 1000 * 1000,
};

int direct_max = DIRECT_SUSPEND_MAX;
// Where the next sliced wait begins, moved on each time a slice's wait
// runs out.
int slice_start;

} // namespace

void init_posix_suspend()
{
    struct rlimit limit;
    direct_max = DIRECT_SUSPEND_MAX;
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return;
    rlim_t entries = limit.rlim_cur / STACK_SHARE / STACK_BYTES_PER_ENTRY;
    if (entries < DIRECT_SUSPEND_MAX)
        direct_max = entries < 1 ? 1 : static_cast<int>(entries);
}

// Returns at once when a listed request has completed or none is listed;
// otherwise waits on the slice of at most direct_max entries that begins
// at the first outstanding one from slice_start on.
int posix_suspend(const struct aiocb *const list[], int n)
{
    if (n <= direct_max)
        return aio_suspend(list, n, nullptr);
    for (;;) {
        int first = -1, first_from_start = -1;
        for (int i = 0; i < n; ++i) {
            if (list[i] == nullptr)
                continue;
            if (aio_error(list[i]) != EINPROGRESS)
                return 0;
            if (first == -1)
                first = i;
            if (first_from_start == -1 && i >= slice_start)
                first_from_start = i;
        }
        if (first == -1)
            return 0;
        int start = first_from_start != -1 ? first_from_start : first;
        int length = n - start < direct_max ? n - start : direct_max;
        const struct timespec moment = {0, SLICE_WAIT_NS};
        if (aio_suspend(list + start, length, &moment) == 0) {
            slice_start = 0;
            return 0;
        }
        if (errno != EAGAIN && errno != EINTR)
            return -1;
        slice_start = start + length;
    }
}
