// io_uring under the engine, with the platform's POSIX AIO for the whole
// run where the kernel will not set up a ring or refuses the no-op that
// tries it (a seccomp filter that lets io_uring_setup through but not
// io_uring_enter).
//
// Each descriptor's requests go one way, chosen at its first request
// (choose_way).  The thread makes a write itself, with pwrite, where the
// copy is a regular file on ext4, XFS, Btrfs or tmpfs: these take buffered
// writes into the page cache without waiting on anything slow, and a
// hand-over to the ring's workers costs more than the copy.  Every other
// copy (FUSE, network filesystems, devices, filesystems not measured, a
// full one) is written through the ring, so that slow writes overlap each
// other and the thread's.  Reads are made by the thread on FUSE, whose
// kernel reports a short read retried from its start as a whole one, and
// on tmpfs, which hands every ring read to a worker.
//
// A request's state lives in a table keyed by its control block, also its
// SQE's user_data.  No descriptor is registered with the ring, so none is
// held by its tear-down, which the kernel finishes after the run.
#include <linux/magic.h>
#include <liburing.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "aio_layer.h"
#include "posix_suspend.h"
#include "report.h"

namespace {

constexpr size_t MAX_RING_ENTRIES = 4096;
constexpr size_t MAX_CQ_ENTRIES = 65536;
constexpr int MAX_WAYS = 65536;

enum : unsigned char { WAY_NOT_CHOSEN = 0, WAY_RING = 1, WAY_HERE = 2 };

struct request_state {
    const struct aiocb *cb;  // null: a free slot
    int error;               // EINPROGRESS until the completion is taken
    ssize_t result;
    bool is_write;
};

struct uring_layer {
    bool use_ring;
    struct io_uring ring;
    unsigned unsubmitted;     // SQEs queued since the last submission
    request_state *requests;  // mask + 1 slots
    size_t mask;
    unsigned char *ways;      // ways[fd], for fd below ways_count
    int ways_count;
};

uring_layer layer;

size_t power_of_two_above(size_t n)
{
    size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

size_t home_of(const struct aiocb *cb)
{
    auto key = reinterpret_cast<uintptr_t>(cb);
    return static_cast<size_t>((key >> 3) * UINT64_C(0x9E3779B97F4A7C15) >> 17) & layer.mask;
}

request_state *find_request(const struct aiocb *cb)
{
    for (size_t i = home_of(cb);; i = (i + 1) & layer.mask) {
        if (layer.requests[i].cb == cb)
            return &layer.requests[i];
        if (layer.requests[i].cb == nullptr)
            return nullptr;
    }
}

request_state *add_request(const struct aiocb *cb, bool is_write)
{
    size_t i = home_of(cb);
    while (layer.requests[i].cb != nullptr && layer.requests[i].cb != cb)
        i = (i + 1) & layer.mask;
    layer.requests[i] = {cb, EINPROGRESS, 0, is_write};
    return &layer.requests[i];
}

// Backward-shift deletion keeps every probe chain whole without tombstones.
void remove_request(request_state *gone)
{
    size_t hole = static_cast<size_t>(gone - layer.requests);
    layer.requests[hole].cb = nullptr;
    for (size_t i = (hole + 1) & layer.mask; layer.requests[i].cb != nullptr; i = (i + 1) & layer.mask) {
        size_t home = home_of(layer.requests[i].cb);
        if (((i - home) & layer.mask) >= ((i - hole) & layer.mask)) {
            layer.requests[hole] = layer.requests[i];
            layer.requests[i].cb = nullptr;
            hole = i;
        }
    }
}

// result: bytes moved, or a negated error number.
void set_result(request_state *state, ssize_t result)
{
    state->error = result < 0 ? static_cast<int>(-result) : 0;
    state->result = result < 0 ? -1 : result;
}

bool is_measured_local_fs(long type)
{
    return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC ||
           type == TMPFS_MAGIC;
}

unsigned char choose_way(int fd, bool is_write)
{
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fstatfs(fd, &fs) != 0)
        return WAY_RING;
    auto type = static_cast<long>(fs.f_type);
    if (is_write)
        return is_measured_local_fs(type) && fs.f_bavail != 0 ? WAY_HERE : WAY_RING;
    return type == FUSE_SUPER_MAGIC || type == TMPFS_MAGIC ? WAY_HERE : WAY_RING;
}

bool made_here(int fd, bool is_write)
{
    if (fd < 0 || fd >= layer.ways_count)
        return false;
    if (layer.ways[fd] == WAY_NOT_CHOSEN)
        layer.ways[fd] = choose_way(fd, is_write);
    return layer.ways[fd] == WAY_HERE;
}

ssize_t carry_out(const struct aiocb *cb, bool is_write)
{
    void *buf = const_cast<void *>(cb->aio_buf);
    ssize_t result = is_write ? pwrite(cb->aio_fildes, buf, cb->aio_nbytes, cb->aio_offset)
                              : pread(cb->aio_fildes, buf, cb->aio_nbytes, cb->aio_offset);
    return result < 0 ? -errno : result;
}

// The kernel carries buffered file I/O that would block on worker threads,
// which count against the user's process limit; where none can be started
// it completes the request with ECANCELED.  The engine never cancels, so
// such a request is carried out here instead, with the same bytes at the
// same offset.
void reap_completions()
{
    struct io_uring_cqe *cqe;
    unsigned head, seen = 0;
    io_uring_for_each_cqe(&layer.ring, head, cqe) {
        ++seen;
        auto *cb = static_cast<const struct aiocb *>(io_uring_cqe_get_data(cqe));
        request_state *state = cb == nullptr ? nullptr : find_request(cb);
        if (state != nullptr)
            set_result(state, cqe->res == -ECANCELED ? carry_out(cb, state->is_write) : cqe->res);
    }
    io_uring_cq_advance(&layer.ring, seen);
}

[[noreturn]] void die_enter(int error)
{
    errno = error;
    die_perror("io_uring_enter");
}

// A no-op submitted and waited for: false where the kernel refuses the
// ring's use outright, as a sandbox may; any other refusal ends the run.
bool ring_usable()
{
    io_uring_prep_nop(io_uring_get_sqe(&layer.ring));
    int result;
    do
        result = io_uring_submit_and_wait(&layer.ring, 1);
    while (result == -EINTR);
    if (result == -EPERM || result == -ENOSYS || result == -EINVAL)
        return false;
    if (result < 0)
        die_enter(-result);
    io_uring_cq_advance(&layer.ring, io_uring_cq_ready(&layer.ring));
    return true;
}

// Cooperative task running posts completions whenever the thread leaves
// the kernel anyway, which with a trace character per check is often.
// Past the completion queue's size the kernel keeps the overflow itself.
bool init_ring(size_t requests)
{
    size_t entries = power_of_two_above(requests);
    size_t cq_entries = 2 * entries;
    const unsigned flag_sets[] = {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN,
                                  IORING_SETUP_COOP_TASKRUN, 0};
    for (unsigned flags : flag_sets) {
        struct io_uring_params params = {};
        params.flags = flags | IORING_SETUP_CQSIZE;
        params.cq_entries = static_cast<unsigned>(cq_entries < MAX_CQ_ENTRIES ? cq_entries : MAX_CQ_ENTRIES);
        auto sq_entries = static_cast<unsigned>(entries < MAX_RING_ENTRIES ? entries : MAX_RING_ENTRIES);
        if (io_uring_queue_init_params(sq_entries, &layer.ring, &params) == 0) {
            if (ring_usable())
                return true;
            io_uring_queue_exit(&layer.ring);
            return false;
        }
    }
    return false;
}

// False, with nothing left allocated, where any part cannot be had.  The
// descriptors are all open by now, each below the soft limit on open files.
bool init_ring_layer(size_t requests)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        limit.rlim_cur = 0;
    layer.ways_count = limit.rlim_cur < rlim_t{MAX_WAYS} ? static_cast<int>(limit.rlim_cur) : MAX_WAYS;
    layer.ways = static_cast<unsigned char *>(calloc(static_cast<size_t>(layer.ways_count) + 1, 1));
    layer.mask = power_of_two_above(2 * requests) - 1;
    layer.requests = static_cast<request_state *>(calloc(layer.mask + 1, sizeof *layer.requests));
    if (layer.ways != nullptr && layer.requests != nullptr && init_ring(requests))
        return true;
    free(layer.ways);
    free(layer.requests);
    return false;
}

void submit_queued()
{
    while (layer.unsubmitted != 0) {
        int submitted = io_uring_submit(&layer.ring);
        if (submitted < 0)
            die_enter(-submitted);
        layer.unsubmitted -= static_cast<unsigned>(submitted);
    }
}

int start_request(struct aiocb *cb, bool is_write)
{
    if (made_here(cb->aio_fildes, is_write)) {
        set_result(add_request(cb, is_write), carry_out(cb, is_write));
        return 0;
    }
    struct io_uring_sqe *sqe = io_uring_get_sqe(&layer.ring);
    if (sqe == nullptr) {
        submit_queued();
        sqe = io_uring_get_sqe(&layer.ring);
        if (sqe == nullptr) {
            errno = EAGAIN;
            return -1;
        }
    }
    void *buf = const_cast<void *>(cb->aio_buf);
    auto count = static_cast<unsigned>(cb->aio_nbytes);
    auto offset = static_cast<__u64>(cb->aio_offset);
    if (is_write)
        io_uring_prep_write(sqe, cb->aio_fildes, buf, count, offset);
    else
        io_uring_prep_read(sqe, cb->aio_fildes, buf, count, offset);
    io_uring_sqe_set_data(sqe, cb);
    add_request(cb, is_write);
    ++layer.unsubmitted;
    return 0;
}

// True when some listed request has completed or when none is listed.
bool suspend_done(const struct aiocb *const list[], int n)
{
    bool any = false;
    for (int i = 0; i < n; ++i) {
        if (list[i] == nullptr)
            continue;
        const request_state *state = find_request(list[i]);
        if (state == nullptr || state->error != EINPROGRESS)
            return true;
        any = true;
    }
    return !any;
}

} // namespace

void init_aio_layer(int max_requests)
{
    layer.use_ring = init_ring_layer(static_cast<size_t>(max_requests));
    if (!layer.use_ring)
        init_posix_suspend();
}

void done_aio_layer()
{
    if (!layer.use_ring)
        return;
    io_uring_queue_exit(&layer.ring);
    free(layer.requests);
    free(layer.ways);
}

int aio_layer_read(struct aiocb *cb) { return layer.use_ring ? start_request(cb, false) : aio_read(cb); }
int aio_layer_write(struct aiocb *cb) { return layer.use_ring ? start_request(cb, true) : aio_write(cb); }

// The queued requests go to the kernel in one call (a chunk's writes
// together) when one still in progress is polled, or at the next wait;
// completions posted since are in the ring, taken without a system call.
int aio_layer_error(const struct aiocb *cb)
{
    if (!layer.use_ring)
        return aio_error(cb);
    const request_state *state = find_request(cb);
    if (state == nullptr)
        return EINVAL;
    if (state->error == EINPROGRESS) {
        submit_queued();
        reap_completions();
    }
    return state->error;
}

ssize_t aio_layer_return(struct aiocb *cb)
{
    if (!layer.use_ring)
        return aio_return(cb);
    request_state *state = find_request(cb);
    if (state == nullptr || state->error == EINPROGRESS) {
        errno = EINVAL;
        return -1;
    }
    ssize_t result = state->result;
    remove_request(state);
    return result;
}

int aio_layer_suspend(const struct aiocb *const list[], int n)
{
    if (!layer.use_ring)
        return posix_suspend(list, n);
    submit_queued();
    reap_completions();
    while (!suspend_done(list, n)) {
        struct io_uring_cqe *cqe;
        int ret = io_uring_wait_cqe(&layer.ring, &cqe);
        // A stop and continue (Ctrl-Z, a debugger or strace attaching)
        // ends the wait early; no handler is installed that could want the
        // run to end, so wait again, as the platform's aio_suspend does.
        if (ret == -EINTR)
            continue;
        if (ret < 0)
            die_enter(-ret);
        reap_completions();
    }
    return 0;
}
