// Registered files of the io_uring layer (see uring_fixed_files.h).
#include "uring_fixed_files.h"
#include "report.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Older kernels take at most this many fixed files.
constexpr unsigned OLD_MAX_FIXED_FILES = 32768;

// The table left registered at exit, if any.
fixed_files *registered_at_exit;

// A run that fails part-way ends with requests outstanding and the table
// still registered.  The kernel waits for those requests as the process
// exits, but frees the table only later, in the background: dropped here,
// at exit, the copies are released as the process ends, so that even then
// their filesystem can be unmounted at once.  Its result cannot change the
// exit status any more.
void release_fixed_files_at_exit()
{
    if (registered_at_exit != nullptr && registered_at_exit->count != 0)
        io_uring_unregister_files(registered_at_exit->ring);
}

} // namespace

// The layer is set up once every descriptor the engine uses is open, so
// each lies below the soft limit as it stands now, raised for the copies;
// the kernel takes no larger table than that limit.
void init_fixed_files(fixed_files *files, struct io_uring *ring)
{
    *files = {ring, 0, nullptr, 0};
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        files->error = errno;
        return;
    }
    rlim_t count = limit.rlim_cur;
    if (count > MAX_FIXED_FILES)
        count = MAX_FIXED_FILES;
    files->state = static_cast<unsigned char *>(calloc(count, 1));
    if (files->state == nullptr) {
        files->error = ENOMEM;
        return;
    }
    int result = io_uring_register_files_sparse(ring, static_cast<unsigned>(count));
    if (result != 0 && count > OLD_MAX_FIXED_FILES) {
        count = OLD_MAX_FIXED_FILES;
        result = io_uring_register_files_sparse(ring, static_cast<unsigned>(count));
    }
    if (result == 0) {
        files->count = static_cast<int>(count);
        if (registered_at_exit == nullptr)
            atexit(release_fixed_files_at_exit);
        registered_at_exit = files;
    } else {
        files->error = -result;
    }
}

// Drops the ring's references to the descriptors at once; left to the
// ring's tear-down, which the kernel finishes in the background, they
// would keep the copies busy (not executable, their filesystem not
// unmountable) for a while after the program has ended.
void done_fixed_files(fixed_files *files)
{
    if (files->count != 0) {
        int result;
        do
            result = io_uring_unregister_files(files->ring);
        while (result == -EINTR);
        if (result != 0) {
            errno = -result;
            die_perror("io_uring_unregister_files");
        }
        files->count = 0;
    }
    free(files->state);
    files->state = nullptr;
}

int fixed_file(fixed_files *files, int fd)
{
    static_assert(NO_FIXED_FILE < 0, "descriptors are never negative");
    if (fd < 0 || fd >= files->count)
        return NO_FIXED_FILE;
    if (files->state[fd] == FIXED_NOT_TRIED)
        files->state[fd] =
            io_uring_register_files_update(files->ring, static_cast<unsigned>(fd), &fd, 1) == 1 ? FIXED_REGISTERED
                                                                                               : FIXED_REFUSED;
    return files->state[fd] == FIXED_REGISTERED ? fd : NO_FIXED_FILE;
}
