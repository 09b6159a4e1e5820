// Where the io_uring layer's thread and its io-wq workers run: kept on the
// CPU the thread runs on, for the run, where that is measured faster
// (see aio_uring.cpp), always within the CPUs the process was given, and
// put back on all of those once that CPU goes away.
#ifndef FANOUT_URING_PLACEMENT_H
#define FANOUT_URING_PLACEMENT_H

#include <liburing.h>
#include <sched.h>

struct placement {
    cpu_set_t original;  // the thread's affinity as the run found it
    int pinned_cpu;      // the thread's CPU once pinned, -1 before
    int apart_cpu;       // a CPU of the set beside the thread's, -1 if none is wanted
    bool pinned;         // the thread is kept on pinned_cpu now
    bool workers_moved;  // io-wq has been given a CPU of its own choosing
    bool lost;           // pinned_cpu went away and the original set was put back
    unsigned waits_unchecked;
};

void init_placement(placement *place);

// Keeps the thread on the CPU it runs on, where the process may run on it:
// a mask the user set (taskset, a cpuset) is only ever narrowed.  With
// `want_apart`, also notes another CPU of the set in apart_cpu.  False
// where the thread stays where it was.
bool init_pinning(placement *place, bool want_apart);

// The ring's io-wq workers on `cpu` (the thread's, or the one beside it);
// where the kernel refuses, the thread is let go again, as pinning it alone
// does not keep the two where they were meant to be.  False then.
bool init_workers_on(placement *place, struct io_uring *ring, int cpu);

// Called at each wait: cheaply (the CPU the thread runs on at every call,
// its affinity every few hundred) notices that the pinned CPU has gone
// offline, which makes the kernel let the thread and the workers run
// anywhere, and puts back the set the run was given for both.
void check_pinning(placement *place, struct io_uring *ring);

// The thread's affinity as the run found it.
void done_pinning(placement *place);

#endif
