// Placement of the io_uring layer's thread and workers (see uring_placement.h).
#include "uring_placement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// How many waits pass between two looks at the thread's affinity; the CPU
// it runs on is looked at every time, at no cost (the C library has it
// from the kernel's restartable-sequence area, without a system call).
enum { WAITS_BETWEEN_AFFINITY_CHECKS = 256 };

void only_cpu(cpu_set_t *set, int cpu)
{
    CPU_ZERO(set);
    CPU_SET(cpu, set);
}

// The process's other threads, its io-wq workers, on `set`: the mask
// given to io-wq applies to the workers it starts from then on, while
// those the kernel let go when their CPU went away run anywhere until
// they end.  The kernel lets their affinity be set like any thread's.
void put_other_threads_on(const cpu_set_t *set)
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return;
    long self = syscall(SYS_gettid);
    while (struct dirent *entry = readdir(tasks)) {
        char *end;
        long tid = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid == self)
            continue;
        sched_setaffinity(static_cast<pid_t>(tid), sizeof *set, set);
    }
    closedir(tasks);
}

// Both back on the set the run was given.  The kernel takes no io-wq mask
// naming a CPU that is offline now; the ring's own default (the cpuset's
// CPUs, where unpinned workers run anyway) is what is left then, and the
// workers there are put on the set as the thread is.
void put_back(placement *place, struct io_uring *ring)
{
    sched_setaffinity(0, sizeof place->original, &place->original);
    if (place->workers_moved) {
        if (io_uring_register_iowq_aff(ring, sizeof place->original, &place->original) != 0)
            io_uring_unregister_iowq_aff(ring);
        put_other_threads_on(&place->original);
    }
    place->workers_moved = false;
    place->pinned = false;
}

} // namespace

void init_placement(placement *place)
{
    CPU_ZERO(&place->original);
    place->pinned_cpu = -1;
    place->apart_cpu = -1;
    place->pinned = false;
    place->workers_moved = false;
    place->lost = false;
    place->waits_unchecked = 0;
}

bool init_pinning(placement *place, bool want_apart)
{
    if (sched_getaffinity(0, sizeof place->original, &place->original) != 0)
        return false;
    int cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &place->original))
        return false;
    cpu_set_t one;
    only_cpu(&one, cpu);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        return false;
    place->pinned_cpu = cpu;
    place->pinned = true;
    if (want_apart)
        for (int other = 0; other < CPU_SETSIZE && place->apart_cpu < 0; ++other)
            if (other != cpu && CPU_ISSET(other, &place->original))
                place->apart_cpu = other;
    return true;
}

bool init_workers_on(placement *place, struct io_uring *ring, int cpu)
{
    cpu_set_t one;
    only_cpu(&one, cpu);
    if (io_uring_register_iowq_aff(ring, sizeof one, &one) == 0) {
        place->workers_moved = true;
        return true;
    }
    done_pinning(place);
    place->pinned_cpu = -1;
    return false;
}

void check_pinning(placement *place, struct io_uring *ring)
{
    if (!place->pinned)
        return;
    bool gone = sched_getcpu() != place->pinned_cpu;
    if (!gone) {
        if (++place->waits_unchecked < WAITS_BETWEEN_AFFINITY_CHECKS)
            return;
        // Back online since the kernel let the thread go, the CPU may be
        // where the thread happens to run again.
        cpu_set_t now, one;
        only_cpu(&one, place->pinned_cpu);
        gone = sched_getaffinity(0, sizeof now, &now) == 0 && !CPU_EQUAL(&now, &one);
    }
    place->waits_unchecked = 0;
    if (gone) {
        put_back(place, ring);
        place->lost = true;
    }
}

void done_pinning(placement *place)
{
    if (!place->pinned)
        return;
    sched_setaffinity(0, sizeof place->original, &place->original);
    place->pinned = false;
}
