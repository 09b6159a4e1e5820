// io_uring under the engine, with the platform's POSIX AIO as the fallback
// where the kernel will not set up a ring (too old, disabled by sysctl,
// refused by a seccomp filter), or where the first submission to a ring is
// refused (a filter that lets io_uring_setup through but not
// io_uring_enter).
//
// Each control block the engine submits becomes one SQE whose user_data is
// the block's address; its state lives in the request table
// (uring_requests.h).  SQEs queued by aio_read/aio_write go to the kernel
// in one batch when the first of them is polled or at the next wait;
// completions are taken from the ring at every wait and whenever a polled
// request is still in progress.  Descriptors are registered as fixed files
// (uring_fixed_files.h); where the thread and its workers run is
// placement's (uring_placement.h).
#include <linux/magic.h>
#include <liburing.h>
#include <sched.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "aio_layer.h"
#include "posix_suspend.h"
#include "report.h"
#include "uring_layer.h"

namespace {

enum {
    MAX_RING_ENTRIES = 4096,
    MAX_CQ_ENTRIES = 65536,
};

uring_layer layer;

bool init_ring(unsigned entries, unsigned cq_entries)
{
    unsigned wanted = layer.setup.wanted;
    // Tried in turn, newest kernels first.  Cooperative task running posts
    // completions whenever the thread leaves the kernel anyway, which with
    // a trace character per check is often.
    unsigned flag_sets[4];
    unsigned n = 0;
    if (wanted & SETUP_DEFER_TASKRUN)
        flag_sets[n++] = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    flag_sets[n++] = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN;
    flag_sets[n++] = IORING_SETUP_COOP_TASKRUN;
    flag_sets[n++] = 0;
    // The poller takes no task running mode.
    int apart_cpu = layer.place.apart_cpu;
    int pinned_cpu = layer.place.pinned_cpu;
    if ((wanted & SETUP_SQPOLL_APART) && apart_cpu >= 0) {
        struct io_uring_params params;
        memset(&params, 0, sizeof params);
        params.flags = IORING_SETUP_SQPOLL | IORING_SETUP_SQ_AFF | IORING_SETUP_CQSIZE;
        params.cq_entries = cq_entries;
        params.sq_thread_cpu = static_cast<unsigned>(apart_cpu);
        params.sq_thread_idle = 10;
        if (io_uring_queue_init_params(entries, &layer.ring, &params) == 0) {
            layer.setup_done |= SETUP_SQPOLL;
            layer.ring_flags = params.flags;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(apart_cpu, &one);
            if (io_uring_register_iowq_aff(&layer.ring, sizeof one, &one) == 0)
                layer.setup_done |= SETUP_SQPOLL_APART;
            return true;
        }
    }
    if ((wanted & SETUP_SQPOLL) && pinned_cpu >= 0) {
        struct io_uring_params params;
        memset(&params, 0, sizeof params);
        params.flags = IORING_SETUP_SQPOLL | IORING_SETUP_SQ_AFF | IORING_SETUP_CQSIZE;
        params.cq_entries = cq_entries;
        params.sq_thread_cpu = static_cast<unsigned>(pinned_cpu);
        params.sq_thread_idle = 10;
        if (io_uring_queue_init_params(entries, &layer.ring, &params) == 0) {
            layer.setup_done |= SETUP_SQPOLL;
            layer.ring_flags = params.flags;
            return true;
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        struct io_uring_params params;
        memset(&params, 0, sizeof params);
        params.flags = flag_sets[i] | IORING_SETUP_CQSIZE;
        params.cq_entries = cq_entries;
        if (io_uring_queue_init_params(entries, &layer.ring, &params) == 0) {
            if (flag_sets[i] & IORING_SETUP_DEFER_TASKRUN)
                layer.setup_done |= SETUP_DEFER_TASKRUN;
            layer.ring_flags = params.flags;
            return true;
        }
    }
    return false;
}

// The kernel carries buffered file I/O that would block on worker threads,
// which count against the user's process limit; where none can be started
// it completes the request with ECANCELED.  The engine never cancels, so
// such a request is carried out here instead, with the same bytes at the
// same offset.  The requests the thread makes itself (reads on FUSE, and
// with SETUP_INLINE_WRITES or SETUP_INLINE_READS) are made the same way.
ssize_t carry_out(const struct aiocb *cb, bool is_write)
{
    void *buf = const_cast<void *>(cb->aio_buf);
    return is_write ? pwrite(cb->aio_fildes, buf, cb->aio_nbytes, cb->aio_offset)
                    : pread(cb->aio_fildes, buf, cb->aio_nbytes, cb->aio_offset);
}

void record_completion(const struct io_uring_cqe *cqe)
{
    auto *cb = static_cast<const struct aiocb *>(io_uring_cqe_get_data(cqe));
    request_state *state = find_request(&layer.requests, cb);
    if (state == nullptr)
        return;
    ssize_t result = cqe->res;
    if (result == -ECANCELED) {
        result = carry_out(cb, state->is_write);
        if (result < 0)
            result = -errno;
    }
    set_result(state, result);
}

// On FUSE, a read the filesystem answers with fewer bytes than asked is
// retried inside the kernel from the offset the request started at, into
// the rest of the buffer, and reported whole: the copies would repeat the
// bytes of the first part (seen with direct_io mounts).  Reads of a file
// there are made here instead, with pread, whose short result the engine
// resumes from the right offset.  On tmpfs, where the kernel hands each
// read to an io-wq worker to copy from memory, the program as shipped
// makes them here too, as measured faster (bench/README.md).
bool reads_made_here(int fd)
{
    if (fd != layer.read_fd_checked) {
        struct statfs fs;
        long type = fstatfs(fd, &fs) == 0 ? static_cast<long>(fs.f_type) : 0;
        layer.read_fd_made_here = type == FUSE_SUPER_MAGIC || (type == TMPFS_MAGIC && layer.setup.wanted == 0);
        layer.read_fd_checked = fd;
    }
    return layer.read_fd_made_here;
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

bool enter_refused(int error)
{
    return error == EPERM || error == ENOSYS || error == EINVAL;
}

// The ring, its fixed files and the request table given up, and the
// thread's affinity put back.
void done_ring()
{
    done_fixed_files(&layer.files);
    io_uring_queue_exit(&layer.ring);
    done_pinning(&layer.place);
    done_requests(&layer.requests);
}

// Hands every queued request to the platform's AIO and gives the ring up;
// called only while nothing has reached the kernel.  A request the
// platform refuses is reported as the engine reports a refused submission.
void fall_back_to_posix()
{
    layer.use_ring = false;
    init_posix_suspend(layer.max_requests);
    for (size_t i = 0; i <= layer.requests.mask; ++i) {
        auto *cb = const_cast<struct aiocb *>(layer.requests.slots[i].cb);
        if (cb == nullptr)
            continue;
        bool is_write = layer.requests.slots[i].is_write;
        if ((is_write ? aio_write(cb) : aio_read(cb)) == -1)
            die_perror(is_write ? "aio_write failed" : "aio_read failed");
    }
    done_ring();
    layer.unsubmitted = 0;
    layer.fell_back = true;
}

// The program's own set-up for copies on the filesystem of `fd`, as
// measured fastest at 1, 4 and 16 copies (bench/README.md).
//
// On ext4, tmpfs and Btrfs the kernel hands buffered writes to io-wq
// workers (every one on ext4 and tmpfs, many on Btrfs), and each hand-over
// and completion costs the thread more than the write itself, a copy into
// the page cache: the thread makes them itself.  On XFS writes complete
// inline, in the thread, which runs faster where it stays: it is kept on
// its CPU, with its io-wq workers, for the run.
unsigned setup_for(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return 0;
    switch (static_cast<long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case BTRFS_SUPER_MAGIC:
        return SETUP_INLINE_WRITES;
    case XFS_SUPER_MAGIC:
        return SETUP_PIN;
    default:
        return 0;
    }
}

// Decided at the first batch with writes, which holds the first chunks'
// writes to every copy.  The builds that ask for a set-up of their own
// keep to it.
void decide_setup()
{
    layer.setup_decided = true;
    if (layer.setup.wanted != 0)
        return;
    unsigned chosen = setup_for(layer.first_write_fd);
    if (chosen & SETUP_PIN) {
        if (!init_pinning(&layer.place, false))
            return;
        if (!init_workers_on(&layer.place, &layer.ring, layer.place.pinned_cpu))
            return;
        layer.setup_done |= chosen & (SETUP_PIN | SETUP_SPIN);
    }
    layer.setup_done |= chosen & (SETUP_INLINE_WRITES | SETUP_INLINE_READS);
}

// Submits what is queued.  A first submission that the kernel refuses
// outright moves everything to the platform's AIO (use_ring is then
// false); any other refusal ends the run under the call's own name.
void submit_batch()
{
    if (layer.unsubmitted != 0)
        ++layer.current_batch;
    if (!layer.setup_decided && layer.first_write_fd >= 0 && layer.ring_entered)
        decide_setup();
    while (layer.unsubmitted != 0) {
        int submitted = io_uring_submit(&layer.ring);
        if (submitted < 0) {
            if (layer.ring_entered || !enter_refused(-submitted))
                die_enter(-submitted);
            fall_back_to_posix();
            return;
        }
        layer.ring_entered = true;
        // With a poller the count is of entries it has not taken yet.
        if (layer.setup_done & SETUP_SQPOLL)
            layer.unsubmitted = 0;
        else
            layer.unsubmitted -= static_cast<unsigned>(submitted);
    }
}

// A request the thread makes at once, complete when it is first polled.
int make_here(struct aiocb *cb, bool is_write)
{
    request_state *state = add_request(&layer.requests, cb, is_write, layer.current_batch);
    ssize_t result = carry_out(cb, is_write);
    set_result(state, result < 0 ? -errno : result);
    return 0;
}

int start_request(struct aiocb *cb, bool is_write)
{
    if (is_write ? (layer.setup_done & SETUP_INLINE_WRITES) != 0
                 : (layer.setup_done & SETUP_INLINE_READS) != 0 || reads_made_here(cb->aio_fildes))
        return make_here(cb, is_write);
    struct io_uring_sqe *sqe = io_uring_get_sqe(&layer.ring);
    if (sqe == nullptr) {
        submit_batch();
        if (!layer.use_ring)
            return is_write ? aio_write(cb) : aio_read(cb);
        sqe = io_uring_get_sqe(&layer.ring);
        if (sqe == nullptr) {
            errno = EAGAIN;
            return -1;
        }
    }
    if (is_write && !layer.setup_decided && layer.first_write_fd < 0)
        layer.first_write_fd = cb->aio_fildes;
    int fixed = fixed_file(&layer.files, cb->aio_fildes);
    int fd = fixed == NO_FIXED_FILE ? cb->aio_fildes : fixed;
    void *buf = const_cast<void *>(cb->aio_buf);
    auto count = static_cast<unsigned>(cb->aio_nbytes);
    auto offset = static_cast<__u64>(cb->aio_offset);
    if (is_write)
        io_uring_prep_write(sqe, fd, buf, count, offset);
    else
        io_uring_prep_read(sqe, fd, buf, count, offset);
    if (fixed != NO_FIXED_FILE)
        sqe->flags |= IOSQE_FIXED_FILE;
    if (is_write && (layer.setup.wanted & SETUP_ASYNC_WRITES))
        sqe->flags |= IOSQE_ASYNC;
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

void relax_cpu()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

long now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

// Watches the completion queue for up to SPIN_NS before the wait sleeps:
// a worker on another CPU then posts into a ring whose thread is running,
// with no wake-up of a halted CPU.  Completions that only the thread's own
// entry into the kernel posts (deferred task running) are fetched by that
// entry; a thread sharing its CPU with the workers yields to them.
void spin_for_completions(const struct aiocb *const list[], int n)
{
    long until = now_ns() + SPIN_NS;
    for (;;) {
        if (layer.ring_flags & IORING_SETUP_DEFER_TASKRUN)
            io_uring_get_events(&layer.ring);
        if (io_uring_cq_ready(&layer.ring) != 0) {
            reap_completions();
            if (suspend_done(list, n))
                return;
        }
        if (now_ns() >= until)
            return;
        if ((layer.setup_done & SETUP_PIN) && layer.place.pinned)
            sched_yield();
        else
            relax_cpu();
    }
}

// The request table and the ring; false, with nothing left allocated,
// where either cannot be had.
bool init_ring_layer(size_t requests)
{
    unsigned wanted = layer.setup.wanted;
    if (!init_requests(&layer.requests, requests))
        return false;
    size_t entries = power_of_two_above(requests);
    if (entries > MAX_RING_ENTRIES)
        entries = MAX_RING_ENTRIES;
    // The completion queue holds every outstanding request; past its limit
    // the kernel keeps the overflow itself.
    size_t cq_entries = 2 * power_of_two_above(requests);
    if (cq_entries > MAX_CQ_ENTRIES)
        cq_entries = MAX_CQ_ENTRIES;
    if (wanted & (SETUP_PIN | SETUP_SQPOLL | SETUP_SQPOLL_APART | SETUP_PIN_APART))
        init_pinning(&layer.place, (wanted & (SETUP_SQPOLL_APART | SETUP_PIN_APART)) != 0);
    if (!init_ring(static_cast<unsigned>(entries), static_cast<unsigned>(cq_entries))) {
        done_pinning(&layer.place);
        done_requests(&layer.requests);
        return false;
    }
    if ((wanted & SETUP_PIN) && layer.place.pinned) {
        if (init_workers_on(&layer.place, &layer.ring, layer.place.pinned_cpu))
            layer.setup_done |= SETUP_PIN;
    } else if ((wanted & SETUP_PIN_APART) && layer.place.apart_cpu >= 0) {
        if (init_workers_on(&layer.place, &layer.ring, layer.place.apart_cpu))
            layer.setup_done |= SETUP_PIN_APART;
    } else if (!(layer.setup_done & SETUP_SQPOLL)) {
        done_pinning(&layer.place);
        layer.place.pinned_cpu = -1;
    }
    if (wanted & (SETUP_MAX_WORKERS | SETUP_ONE_WORKER)) {
        unsigned most = (wanted & SETUP_ONE_WORKER) ? 1 : MAX_WORKERS;
        unsigned workers[2] = {most, most};
        if (io_uring_register_iowq_max_workers(&layer.ring, workers) == 0)
            layer.setup_done |= wanted & (SETUP_MAX_WORKERS | SETUP_ONE_WORKER);
    }
    layer.setup_done |= wanted & (SETUP_SPIN | SETUP_INLINE_WRITES | SETUP_INLINE_READS);
    init_fixed_files(&layer.files, &layer.ring);
    return true;
}

} // namespace

void init_uring_layer(int max_requests, ring_setup setup)
{
    layer.setup = setup;
    layer.setup_done = 0;
    layer.max_requests = max_requests;
    layer.first_write_fd = -1;
    layer.read_fd_checked = -1;
    init_placement(&layer.place);
    layer.use_ring = init_ring_layer(static_cast<size_t>(max_requests));
    if (!layer.use_ring)
        init_posix_suspend(max_requests);
}

void done_uring_layer()
{
    if (!layer.use_ring)
        done_posix_suspend();
    else
        done_ring();
}

const uring_layer *uring_layer_state()
{
    return &layer;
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
    // now, with all queued since (the N writes of a chunk in one call), so
    // that the polls of the others find them under way or done.  Requests
    // not polled before the next wait (the reads that follow a chunk's last
    // write) are batched there.
    if (layer.unsubmitted != 0 && state->batch == layer.current_batch) {
        submit_batch();
        if (!layer.use_ring)
            return aio_error(cb);
    }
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
    if (!layer.use_ring)
        return posix_suspend(list, n);
    check_pinning(&layer.place, &layer.ring);
    reap_completions();
    if ((layer.setup_done & SETUP_SPIN) && !suspend_done(list, n))
        spin_for_completions(list, n);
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
