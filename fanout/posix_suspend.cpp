// aio_suspend on the platform's POSIX AIO, for lists of any length.
//
// glibc's aio_suspend keeps two arrays as long as the list on the calling
// thread's stack, about 40 bytes an entry, and the wait list has
// NUM_ASYNC_IO * (N + 1) entries: a large N would overflow the stack.  Long
// lists are therefore waited on by one helper thread whose stack is sized
// for the list when the layer is set up; the engine's thread hands it each
// wait and sleeps until it returns, so the wait means exactly what it did.
#include <pthread.h>

#include <cerrno>

#include "posix_suspend.h"

namespace {

enum {
    // Lists up to this long are waited on directly: 48 KiB of stack at most.
    DIRECT_SUSPEND_MAX = 1024,
    STACK_BYTES_PER_ENTRY = 64,
    STACK_BASE_BYTES = 256 * 1024,
};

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

} // namespace

// Without a helper (it could not be started) long lists are waited on
// directly, as before.
void init_posix_suspend(int max_requests)
{
    if (max_requests <= DIRECT_SUSPEND_MAX)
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
    if (have_waiter && n > DIRECT_SUSPEND_MAX)
        return suspend_on_waiter(list, n);
    return aio_suspend(list, n, nullptr);
}
