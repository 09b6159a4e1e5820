// The io_uring layer as the test and benchmark builds link it: with the
// ring set up as FANOUT_RING_SETUP asks (SETUP_ bits of
// fanout/uring_layer.h; none: as the program chooses), and one line on
// standard output, which fanout otherwise leaves alone, to say which layer
// carried the run and how its ring was set up, so the trace on standard
// error is the same as ever.  The line is written up to the thread's
// affinity before the layer is released, which it ends with once that has
// been put back.
#include <liburing.h>
#include <sched.h>

#include <cstdio>
#include <cstring>

#include "aio_layer.h"
#include "uring_layer.h"

#ifndef FANOUT_RING_SETUP
#define FANOUT_RING_SETUP 0
#endif

namespace {

bool was_pinned;

void report_layer(const uring_layer *layer)
{
    if (!layer->use_ring) {
        printf("POSIX AIO, %s", layer->fell_back ? "io_uring refused at its first submission"
                                                 : "no io_uring ring could be set up");
        return;
    }
    int registered = 0, refused = 0;
    for (int fd = 0; fd < layer->files.count; ++fd) {
        registered += layer->files.state[fd] == FIXED_REGISTERED;
        refused += layer->files.state[fd] == FIXED_REFUSED;
    }
    if (layer->files.count == 0)
        printf("io_uring, no fixed files: %s", strerror(layer->files.error));
    else if (refused != 0)
        printf("io_uring, fixed files for %d descriptors, %d refused", registered, refused);
    else
        printf("io_uring, fixed files for %d descriptors", registered);
    unsigned flags = layer->ring_flags;
    unsigned done = layer->setup_done;
    int pinned_cpu = layer->place.pinned_cpu;
    int apart_cpu = layer->place.apart_cpu;
    if (flags & IORING_SETUP_SINGLE_ISSUER)
        printf(", single_issuer");
    if (flags & IORING_SETUP_COOP_TASKRUN)
        printf(", coop_taskrun");
    if (flags & IORING_SETUP_DEFER_TASKRUN)
        printf(", defer_taskrun");
    if (done & SETUP_SQPOLL_APART)
        printf(", sqpoll and io-wq on CPU %d, thread on CPU %d", apart_cpu, pinned_cpu);
    else if (done & SETUP_SQPOLL)
        printf(", sqpoll on CPU %d", apart_cpu >= 0 ? apart_cpu : pinned_cpu);
    if (done & SETUP_PIN)
        printf(", pinned to CPU %d", pinned_cpu);
    if (done & SETUP_PIN_APART)
        printf(", io-wq on CPU %d, thread on CPU %d", apart_cpu, pinned_cpu);
    if (layer->place.lost)
        printf(", CPU %d went offline, put back on the CPUs given", pinned_cpu);
    if (done & SETUP_MAX_WORKERS)
        printf(", at most %d io-wq workers", MAX_WORKERS);
    if (done & SETUP_ONE_WORKER)
        printf(", at most 1 io-wq worker");
    if (done & SETUP_SPIN)
        printf(", spins %ld us", SPIN_NS / 1000);
    if (layer->setup.wanted & SETUP_ASYNC_WRITES)
        printf(", writes flagged async");
    if (done & SETUP_INLINE_WRITES)
        printf(", writes made inline");
    if (done & SETUP_INLINE_READS)
        printf(", reads made inline");
    if (layer->setup.wanted & SETUP_RING_ONLY)
        printf(", ring only");
    was_pinned = pinned_cpu >= 0;
}

void report_affinity()
{
    cpu_set_t now;
    if (was_pinned && sched_getaffinity(0, sizeof now, &now) == 0) {
        printf(", then CPUs");
        const char *separator = " ";
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &now)) {
                printf("%s%d", separator, cpu);
                separator = ",";
            }
        }
    }
    printf("\n");
}

} // namespace

void init_aio_layer(int max_requests)
{
    init_uring_layer(max_requests, ring_setup{FANOUT_RING_SETUP});
}

void done_aio_layer()
{
    report_layer(uring_layer_state());
    done_uring_layer();
    report_affinity();
}
