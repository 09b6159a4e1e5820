// aio_suspend on the platform's POSIX AIO, for lists of any length.
//
// glibc's aio_suspend keeps two arrays as long as the list on the calling
// thread's stack, about 40 bytes an entry, and the wait list has
// NUM_ASYNC_IO * (N + 1) entries: a large N would overflow the stack.  Long
// lists are therefore waited on by one helper thread whose stack is sized
// for the list when the layer is set up; the engine's thread hands it each
// wait and sleeps until it returns, so the wait means exactly what it did.
// Where that thread cannot be had (a bounded address space, a process
// limit), the engine's thread waits on slices of the list short enough for
// its own stack, in turn, each for a moment.
#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <ctime>

#include "posix_suspend.h"

namespace {

enum {
    // Lists up to this long are waited on directly: 64 KiB of stack at most,
    // and never more than a quarter of the stack limit.
    DIRECT_SUSPEND_MAX = 1024,
    STACK_BYTES_PER_ENTRY = 64,
    STACK_SHARE = 4,
    STACK_BASE_BYTES = 256 * 1024,
    // How long a slice is waited on before the whole list is looked at
    // again and the next slice is waited on.
    SLICE_WAIT_NS = 10 * 1000 * 1000,
};

int direct_max = DIRECT_SUSPEND_MAX;
// Where the next sliced wait begins, moved on each time a slice's wait
// runs out.
int slice_start;

bool have_waiter;
pthread_t waiter;
pthread_mutex_t wait_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wait_changed = PTHREAD_COND_INITIALIZER;
// The wait handed over, and its outcome; guarded by wait_lock.
const struct aiocb *const *wait_list;
int wait_length;
bool wait_pending;
bool waiter_stopping;
int wait_result;
int wait_errno;

void *run_waiter(void *)
{
    pthread_mutex_lock(&wait_lock);
    for (;;) {
        while (!wait_pending && !waiter_stopping)
            pthread_cond_wait(&wait_changed, &wait_lock);
        if (waiter_stopping)
            break;
        pthread_mutex_unlock(&wait_lock);
        int result = aio_suspend(wait_list, wait_length, nullptr);
        int error = errno;
        pthread_mutex_lock(&wait_lock);
        wait_result = result;
        wait_errno = error;
        wait_pending = false;
        pthread_cond_broadcast(&wait_changed);
    }
    pthread_mutex_unlock(&wait_lock);
    return nullptr;
}

int suspend_on_waiter(const struct aiocb *const list[], int n)
{
    pthread_mutex_lock(&wait_lock);
    wait_list = list;
    wait_length = n;
    wait_pending = true;
    pthread_cond_broadcast(&wait_changed);
    while (wait_pending)
        pthread_cond_wait(&wait_changed, &wait_lock);
    int result = wait_result;
    int error = wait_errno;
    pthread_mutex_unlock(&wait_lock);
    errno = error;
    return result;
}

// Returns at once when a listed request has completed or none is listed;
// otherwise waits on the slice of at most direct_max entries that begins
// at the first outstanding one from slice_start on.  A slice that sees no
// completion in its moment gives way to the next, so a request that
// completes anywhere in the list ends the wait soon after.
int suspend_in_slices(const struct aiocb *const list[], int n)
{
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
        if (errno != EAGAIN)
            return -1;
        slice_start = start + length;
    }
}

// The longest list the calling thread's stack can take, at no more than
// a quarter of its limit.
int direct_suspend_max()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return DIRECT_SUSPEND_MAX;
    rlim_t entries = limit.rlim_cur / STACK_SHARE / STACK_BYTES_PER_ENTRY;
    if (entries < 1)
        return 1;
    return entries < DIRECT_SUSPEND_MAX ? static_cast<int>(entries) : DIRECT_SUSPEND_MAX;
}

} // namespace

// Without a helper (it could not be started) long lists are waited on in
// slices.
void init_posix_suspend(int max_requests)
{
    direct_max = direct_suspend_max();
    if (max_requests <= direct_max)
        return;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return;
    size_t stack = STACK_BASE_BYTES + static_cast<size_t>(max_requests) * STACK_BYTES_PER_ENTRY;
    have_waiter = pthread_attr_setstacksize(&attr, stack) == 0 &&
                  pthread_create(&waiter, &attr, run_waiter, nullptr) == 0;
    pthread_attr_destroy(&attr);
}

void done_posix_suspend()
{
    if (!have_waiter)
        return;
    pthread_mutex_lock(&wait_lock);
    waiter_stopping = true;
    pthread_cond_broadcast(&wait_changed);
    pthread_mutex_unlock(&wait_lock);
    pthread_join(waiter, nullptr);
    have_waiter = false;
}

int posix_suspend(const struct aiocb *const list[], int n)
{
    if (n <= direct_max)
        return aio_suspend(list, n, nullptr);
    if (have_waiter)
        return suspend_on_waiter(list, n);
    return suspend_in_slices(list, n);
}
