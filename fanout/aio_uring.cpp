// io_uring under the engine, with the platform's POSIX AIO as the fallback
// where the kernel will not set up a ring (too old, disabled by sysctl,
// refused by a seccomp filter) or refuses the first submission to it (a
// filter that lets io_uring_setup through but not io_uring_enter).  That
// first submission is a no-op made at set-up, so the layer is chosen
// before any request and never changes during the run.
//
// Each descriptor's requests go one of two ways, chosen at its first
// request from its file and filesystem.  Writes to a regular file on ext4,
// XFS, Btrfs or tmpfs, which take buffered writes into the page cache
// without waiting on anything slow, are made by the thread with pwrite as
// they are submitted: handing one to the ring costs more than the copy
// itself (bench/README.md).  Every other copy (FUSE, network filesystems,
// a device, a filesystem not measured, one that is full) is written
// through the ring, so that its slow writes overlap each other and the
// thread's.  Reads are made by the thread on FUSE, whose kernel retries a
// short read from its start and reports repeated bytes as a whole read,
// and on tmpfs, which hands every ring read to a worker; elsewhere they go
// through the ring.
//
// A ring request's SQE carries its control block's address as user_data,
// and its state lives in the request table (uring_requests.h); requests
// queued go to the kernel in one batch when the first of them is polled or
// at the next wait.  No descriptor is registered with the ring, so none
// outlives the run in the ring's tear-down, which the kernel finishes in
// the background.
#include <linux/magic.h>
#include <liburing.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "aio_layer.h"
#include "posix_suspend.h"
#include "report.h"
#include "uring_requests.h"

namespace {

enum {
    MAX_RING_ENTRIES = 4096,
    MAX_CQ_ENTRIES = 65536,
    MAX_WAYS = 65536,
};

// How a descriptor's requests are made, once its first one has been seen.
enum : unsigned char { WAY_NOT_CHOSEN = 0, WAY_RING = 1, WAY_HERE = 2 };

struct uring_layer {
    bool use_ring;
    struct io_uring ring;
    // SQEs queued since the last submission, all of batch current_batch.
    unsigned unsubmitted;
    unsigned current_batch;
    request_table requests;
    unsigned char *ways;  // ways[fd], for fd below ways_count
    int ways_count;
};

uring_layer layer;

bool is_measured_local_fs(long type)
{
    return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC ||
           type == TMPFS_MAGIC;
}

// One fstat and one fstatfs per descriptor, for the whole run.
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
void record_completion(const struct io_uring_cqe *cqe)
{
    auto *cb = static_cast<const struct aiocb *>(io_uring_cqe_get_data(cqe));
    request_state *state = find_request(&layer.requests, cb);
    if (state == nullptr)
        return;
    ssize_t result = cqe->res;
    if (result == -ECANCELED)
        result = carry_out(cb, state->is_write);
    set_result(state, result);
}

void reap_completions()
{
    struct io_uring_cqe *cqe;
    unsigned head, seen = 0;
    io_uring_for_each_cqe(&layer.ring, head, cqe) {
        record_completion(cqe);
        ++seen;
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
    struct io_uring_sqe *sqe = io_uring_get_sqe(&layer.ring);
    io_uring_prep_nop(sqe);
    io_uring_sqe_set_data(sqe, nullptr);
    int result;
    do
        result = io_uring_submit_and_wait(&layer.ring, 1);
    while (result == -EINTR);
    if (result == -EPERM || result == -ENOSYS || result == -EINVAL)
        return false;
    if (result < 0)
        die_enter(-result);
    struct io_uring_cqe *cqe;
    if (io_uring_peek_cqe(&layer.ring, &cqe) == 0)
        io_uring_cqe_seen(&layer.ring, cqe);
    return true;
}

// Cooperative task running posts completions whenever the thread leaves
// the kernel anyway, which with a trace character per check is often;
// tried with and without a single issuer, then plainly, newest kernels
// first.
bool init_ring(unsigned entries, unsigned cq_entries)
{
    const unsigned flag_sets[] = {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN,
                                  IORING_SETUP_COOP_TASKRUN, 0};
    for (unsigned flags : flag_sets) {
        struct io_uring_params params = {};
        params.flags = flags | IORING_SETUP_CQSIZE;
        params.cq_entries = cq_entries;
        if (io_uring_queue_init_params(entries, &layer.ring, &params) == 0) {
            if (ring_usable())
                return true;
            io_uring_queue_exit(&layer.ring);
            return false;
        }
    }
    return false;
}

// The request table, the ways and the ring; false, with nothing left
// allocated, where any cannot be had.  The descriptors are all open by
// now, so each lies below the soft limit on open files.
bool init_ring_layer(size_t requests)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        limit.rlim_cur = 0;
    layer.ways_count = limit.rlim_cur < MAX_WAYS ? static_cast<int>(limit.rlim_cur) : MAX_WAYS;
    layer.ways = static_cast<unsigned char *>(calloc(static_cast<size_t>(layer.ways_count) + 1, 1));
    if (layer.ways == nullptr || !init_requests(&layer.requests, requests)) {
        free(layer.ways);
        return false;
    }
    size_t entries = power_of_two_above(requests);
    if (entries > MAX_RING_ENTRIES)
        entries = MAX_RING_ENTRIES;
    // The completion queue holds every outstanding request; past its limit
    // the kernel keeps the overflow itself.
    size_t cq_entries = 2 * power_of_two_above(requests);
    if (cq_entries > MAX_CQ_ENTRIES)
        cq_entries = MAX_CQ_ENTRIES;
    if (!init_ring(static_cast<unsigned>(entries), static_cast<unsigned>(cq_entries))) {
        done_requests(&layer.requests);
        free(layer.ways);
        return false;
    }
    return true;
}

void submit_batch()
{
    if (layer.unsubmitted != 0)
        ++layer.current_batch;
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
        // Complete when it is first polled.
        request_state *state = add_request(&layer.requests, cb, is_write, layer.current_batch);
        set_result(state, carry_out(cb, is_write));
        return 0;
    }
    struct io_uring_sqe *sqe = io_uring_get_sqe(&layer.ring);
    if (sqe == nullptr) {
        submit_batch();
        sqe = io_uring_get_sqe(&layer.ring);
        if (sqe == nullptr) {
            errno = EAGAIN;
            return -1;
        }
    }
    int fd = cb->aio_fildes;
    void *buf = const_cast<void *>(cb->aio_buf);
    auto count = static_cast<unsigned>(cb->aio_nbytes);
    auto offset = static_cast<__u64>(cb->aio_offset);
    if (is_write)
        io_uring_prep_write(sqe, fd, buf, count, offset);
    else
        io_uring_prep_read(sqe, fd, buf, count, offset);
    io_uring_sqe_set_data(sqe, cb);
    add_request(&layer.requests, cb, is_write, layer.current_batch);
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
        const request_state *state = find_request(&layer.requests, list[i]);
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
    done_requests(&layer.requests);
    free(layer.ways);
    layer.ways = nullptr;
}

int aio_layer_read(struct aiocb *cb)
{
    return layer.use_ring ? start_request(cb, false) : aio_read(cb);
}

int aio_layer_write(struct aiocb *cb)
{
    return layer.use_ring ? start_request(cb, true) : aio_write(cb);
}

int aio_layer_error(const struct aiocb *cb)
{
    if (!layer.use_ring)
        return aio_error(cb);
    const request_state *state = find_request(&layer.requests, cb);
    if (state == nullptr)
        return EINVAL;
    // A request still queued when it is first polled goes to the kernel
    // now, with all queued since (a chunk's writes in one call), so that
    // the polls of the others find them under way or done.  Requests not
    // polled before the next wait are batched there.
    if (layer.unsubmitted != 0 && state->batch == layer.current_batch)
        submit_batch();
    // Completions posted since the wait are visible in the ring without a
    // system call; taking them now spares the request another pass.
    if (state->error == EINPROGRESS)
        reap_completions();
    return state->error;
}

ssize_t aio_layer_return(struct aiocb *cb)
{
    if (!layer.use_ring)
        return aio_return(cb);
    request_state *state = find_request(&layer.requests, cb);
    if (state == nullptr || state->error == EINPROGRESS) {
        errno = EINVAL;
        return -1;
    }
    ssize_t result = state->result;
    remove_request(&layer.requests, state);
    return result;
}

int aio_layer_suspend(const struct aiocb *const list[], int n)
{
    if (!layer.use_ring)
        return posix_suspend(list, n);
    submit_batch();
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
