#include "descriptors.h"
#include "report.h"

#include <sys/resource.h>
#include <dirent.h>
#include <fcntl.h>

#include <climits>
#include <cstdlib>
#include <initializer_list>

namespace {

// Descriptors opened after the count is made: the source and the io_uring
// layer's ring.
constexpr rlim_t LATER_FDS = 2;

// Descriptors wanted beyond the copies, those already open and LATER_FDS:
// room for what the libraries may open later.
constexpr rlim_t RESERVED_FDS = 8;

// Descriptors open now: those /proc/self/fd lists (or /dev/fd, the same
// directory where /proc is mounted).  Without /proc, as in some
// containers, each number below `below` is tried.
rlim_t count_open_fds(rlim_t below)
{
    for (const char *path : {"/proc/self/fd", "/dev/fd"}) {
        DIR *dir = opendir(path);
        if (dir == nullptr)
            continue;
        rlim_t count = 0;
        while (const struct dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
        if (count > 0)
            return count - 1;  // less the directory's own descriptor
    }
    rlim_t count = 0;
    for (rlim_t fd = 0; fd < below; ++fd)
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1)
            ++count;
    return count;
}

} // namespace

// N copies need N descriptors at once on top of those already open; lift
// the soft limit toward the hard one so that a large N works wherever the
// hard limit allows, and refuse before anything is opened where it does not.
// Raised before the source is opened, so that even the source finds room
// under a soft limit of a few descriptors.
void raise_open_file_limit(int num_copies)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1 || limit.rlim_cur == RLIM_INFINITY)
        return;
    rlim_t needed = static_cast<rlim_t>(num_copies) + LATER_FDS + RESERVED_FDS;
    // Where /proc cannot list them, the descriptors that would count are
    // those below the highest limit this could set.
    rlim_t reach = limit.rlim_cur + needed;
    if (limit.rlim_max != RLIM_INFINITY && reach > limit.rlim_max)
        reach = limit.rlim_max;
    if (reach > static_cast<rlim_t>(INT_MAX))
        reach = INT_MAX;
    rlim_t wanted = count_open_fds(reach) + needed;
    if (limit.rlim_cur >= wanted)
        return;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        rlim_t spare = wanted - static_cast<rlim_t>(num_copies);
        long most = limit.rlim_max > spare ? static_cast<long>(limit.rlim_max - spare) : 0;
        report("Number of copies must be at most %ld (open-file limit %lu)\n", most,
               static_cast<unsigned long>(limit.rlim_max));
        exit(1);
    }
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void clear_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}
