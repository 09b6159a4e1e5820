// aio_suspend with no timeout on the platform's POSIX AIO, safe for wait
// lists of any length (see posix_suspend.cpp).
#ifndef FANOUT_POSIX_SUSPEND_H
#define FANOUT_POSIX_SUSPEND_H

#include <aio.h>

// Sizes the waits for the calling thread's stack limit.
void init_posix_suspend();

int posix_suspend(const struct aiocb *const list[], int n);

#endif
