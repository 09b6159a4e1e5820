// io_uring under the engine, with the platform's POSIX AIO as the fallback
// where the kernel will not set up a ring (too old, disabled by sysctl,
// refused by a seccomp filter), or where the first submission to a ring is
// refused (a filter that lets io_uring_setup through but not
// io_uring_enter).
//
// Each control block the engine submits becomes one SQE whose user_data is
// the block's address; its state lives in a small open-addressing table
// keyed by that address, so aio_error and aio_return find it in O(1).
// SQEs queued by aio_read/aio_write go to the kernel in one batch when the
// first of them is polled or at the next wait; completions are taken from
// the ring at every wait and whenever a polled request is still in progress.
#include <linux/magic.h>
#include <liburing.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "aio_layer.h"
#include "posix_suspend.h"

namespace {

enum {
    MAX_RING_ENTRIES = 4096,
    MAX_CQ_ENTRIES = 65536,
    MAX_FIXED_FILES = 65536,
    NO_FIXED_FILE = -1,
};

struct request_state {
    const struct aiocb *cb;   // null: free table slot
    int error;                // EINPROGRESS until the completion is reaped
    ssize_t result;
    unsigned batch;           // the batch its SQE went into
    bool is_write;
};

bool use_ring;
// Whether the ring was set up, then given up at its first submission.
bool fell_back;
// Whether io_uring_enter has ever accepted a submission: until then every
// request is still only queued, and a refusal can move them all to the
// platform's AIO.
bool ring_entered;
int max_layer_requests;
struct io_uring ring;
// SQEs queued since the last submission, all of batch current_batch.
unsigned unsubmitted;
unsigned current_batch;

request_state *table;
size_t table_mask;

// Other ways to set the ring up, against the cost of waking a worker on
// another CPU for every buffered write that cannot complete inline (ext4).
// Measured side by side: deferred task running holds completions until
// the next wait (twice as slow at 16 copies), a kernel poller on the
// thread's CPU competes with it, and one on another CPU with the workers
// costs at every count; the thread and its workers each kept on a CPU of
// their own changes nothing beyond the noise; pinning the thread and its workers to one CPU,
// with or without spinning, wins at one copy on ext4 and on XFS (the
// program does that, see decide_pinning) but costs at 4 and 16 copies on
// ext4; spinning alone or a bound on workers (one or two) changes nothing
// beyond the noise, and sending writes to io-wq at once (IOSQE_ASYNC)
// starts a worker per copy that contend, slower at 4 and 16 copies.
// The builds the benchmarks compare them with ask for one through
// FANOUT_RING_SETUP.  Each part the kernel refuses is left out.
enum {
    SETUP_DEFER_TASKRUN = 1,  // completions run only when the thread waits
    SETUP_PIN = 2,            // thread and io-wq workers on one CPU
    SETUP_MAX_WORKERS = 4,    // io-wq limited to a few workers
    SETUP_SQPOLL = 8,         // a kernel thread on the thread's CPU polls the queue
    SETUP_SPIN = 16,          // each wait first watches the ring for a while
    SETUP_ONE_WORKER = 32,    // io-wq limited to one worker
    SETUP_ASYNC_WRITES = 64,  // writes go straight to io-wq, not tried inline first
    SETUP_SQPOLL_APART = 128, // poller and io-wq workers on a CPU beside the thread's
    SETUP_PIN_APART = 256,    // thread on its CPU, io-wq workers on another one
};
#ifdef FANOUT_RING_SETUP
constexpr unsigned setup_wanted = FANOUT_RING_SETUP;
#else
constexpr unsigned setup_wanted = 0;
#endif
unsigned setup_done;
unsigned ring_flags;  // the flags the ring was set up with
enum { MAX_WORKERS = 2 };
// How long a wait watches the ring before it sleeps in the kernel: a few
// times what a worker takes for a write.
constexpr long spin_ns = 50000;
// The thread's affinity as the run found it, put back by done_aio_layer.
cpu_set_t original_affinity;
int pinned_cpu = -1;
int apart_cpu = -1;  // the poller's CPU, with SETUP_SQPOLL_APART

// Descriptors are registered with the ring on first use, at the index equal
// to the descriptor, which spares the kernel a file lookup per request.
// fixed_state[fd]: 0 not tried yet, 1 registered, 2 registration failed.
int fixed_file_count;
unsigned char *fixed_state;
int fixed_files_error;  // why the table could not be registered; 0 if it was

// Where the thread does not need a worker on another CPU, it is kept on
// the CPU it runs on, with its io-wq workers, for the run.  One copy on
// ext4: each of its writes goes to an io-wq worker, and with the thread and
// the worker on different CPUs every hand-over wakes a halted CPU, which
// on a virtual machine is an exit to the hypervisor; sharing the thread's
// CPU, with each wait spinning on the ring, yielding, before it sleeps,
// no CPU halts in between (measured: a tenth to a fifth off the time of a
// run).  With more copies on ext4 their worker has enough to do on a CPU
// of its own, and sharing costs time.  On XFS writes complete inline, in
// the thread, which runs faster where it stays (a tenth or so, at 1, 4 and
// 16 copies).  Decided at the first batch with writes, which holds the
// first chunks' writes to every copy.
enum { PIN_NOT = 0, PIN_THREAD = 1, PIN_AND_SPIN = 2 };
bool pin_decided;
int first_write_fd = -1;
bool writes_to_one_file = true;

// The descriptor last read from, and whether it lies on FUSE.
int read_fd_checked = -1;
bool read_fd_on_fuse;

size_t hash(const struct aiocb *cb)
{
    auto key = reinterpret_cast<uintptr_t>(cb);
    return static_cast<size_t>((key >> 3) * UINT64_C(0x9E3779B97F4A7C15) >> 17) & table_mask;
}

request_state *find_state(const struct aiocb *cb)
{
    for (size_t i = hash(cb);; i = (i + 1) & table_mask) {
        if (table[i].cb == cb)
            return &table[i];
        if (table[i].cb == nullptr)
            return nullptr;
    }
}

void add_state(const struct aiocb *cb, bool is_write)
{
    size_t i = hash(cb);
    while (table[i].cb != nullptr && table[i].cb != cb)
        i = (i + 1) & table_mask;
    table[i] = {cb, EINPROGRESS, 0, current_batch, is_write};
}

// Backward-shift deletion keeps every probe chain unbroken without tombstones.
void remove_state(request_state *gone)
{
    size_t hole = static_cast<size_t>(gone - table);
    table[hole].cb = nullptr;
    for (size_t i = (hole + 1) & table_mask; table[i].cb != nullptr; i = (i + 1) & table_mask) {
        size_t home = hash(table[i].cb);
        if (((i - home) & table_mask) >= ((i - hole) & table_mask)) {
            table[hole] = table[i];
            table[i].cb = nullptr;
            hole = i;
        }
    }
}

size_t power_of_two_above(size_t n)
{
    size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

bool init_ring(unsigned entries, unsigned cq_entries)
{
    // Tried in turn, newest kernels first.  Cooperative task running posts
    // completions whenever the thread leaves the kernel anyway, which with
    // a trace character per check is often.
    unsigned flag_sets[4];
    unsigned n = 0;
    if (setup_wanted & SETUP_DEFER_TASKRUN)
        flag_sets[n++] = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    flag_sets[n++] = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN;
    flag_sets[n++] = IORING_SETUP_COOP_TASKRUN;
    flag_sets[n++] = 0;
    // The poller takes no task running mode.
    if ((setup_wanted & SETUP_SQPOLL_APART) && apart_cpu >= 0) {
        struct io_uring_params params;
        memset(&params, 0, sizeof params);
        params.flags = IORING_SETUP_SQPOLL | IORING_SETUP_SQ_AFF | IORING_SETUP_CQSIZE;
        params.cq_entries = cq_entries;
        params.sq_thread_cpu = static_cast<unsigned>(apart_cpu);
        params.sq_thread_idle = 10;
        if (io_uring_queue_init_params(entries, &ring, &params) == 0) {
            setup_done |= SETUP_SQPOLL;
            ring_flags = params.flags;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(apart_cpu, &one);
            if (io_uring_register_iowq_aff(&ring, sizeof one, &one) == 0)
                setup_done |= SETUP_SQPOLL_APART;
            return true;
        }
    }
    if ((setup_wanted & SETUP_SQPOLL) && pinned_cpu >= 0) {
        struct io_uring_params params;
        memset(&params, 0, sizeof params);
        params.flags = IORING_SETUP_SQPOLL | IORING_SETUP_SQ_AFF | IORING_SETUP_CQSIZE;
        params.cq_entries = cq_entries;
        params.sq_thread_cpu = static_cast<unsigned>(pinned_cpu);
        params.sq_thread_idle = 10;
        if (io_uring_queue_init_params(entries, &ring, &params) == 0) {
            setup_done |= SETUP_SQPOLL;
            ring_flags = params.flags;
            return true;
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        struct io_uring_params params;
        memset(&params, 0, sizeof params);
        params.flags = flag_sets[i] | IORING_SETUP_CQSIZE;
        params.cq_entries = cq_entries;
        if (io_uring_queue_init_params(entries, &ring, &params) == 0) {
            if (flag_sets[i] & IORING_SETUP_DEFER_TASKRUN)
                setup_done |= SETUP_DEFER_TASKRUN;
            ring_flags = params.flags;
            return true;
        }
    }
    return false;
}

// The CPU the thread runs on, kept for the run, where the process may run
// on it: a mask the user set (taskset, a cpuset) is only ever narrowed.
void init_pinning()
{
    if (sched_getaffinity(0, sizeof original_affinity, &original_affinity) != 0)
        return;
    int cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &original_affinity))
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        return;
    pinned_cpu = cpu;
    if (setup_wanted & (SETUP_SQPOLL_APART | SETUP_PIN_APART))
        for (int other = 0; other < CPU_SETSIZE && apart_cpu < 0; ++other)
            if (other != cpu && CPU_ISSET(other, &original_affinity))
                apart_cpu = other;
}

// The ring's workers on `cpu` (the thread's, or the one beside it), which
// adds `done` to the set-up; without that, the thread is let go again, as
// pinning it alone does not keep the two where they were meant to be.
void init_workers_on(int cpu, unsigned done)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (io_uring_register_iowq_aff(&ring, sizeof one, &one) == 0) {
        setup_done |= done;
    } else {
        sched_setaffinity(0, sizeof original_affinity, &original_affinity);
        pinned_cpu = -1;
    }
}

void done_pinning()
{
    if (pinned_cpu < 0)
        return;
    sched_setaffinity(0, sizeof original_affinity, &original_affinity);
    pinned_cpu = -1;
}

// A run that fails part-way ends with requests outstanding and the table
// still registered.  The kernel waits for those requests as the process
// exits, but frees the table only later, in the background: dropped here,
// at exit, the copies are released as the process ends, so that even then
// their filesystem can be unmounted at once.  Its result cannot change the
// exit status any more.
void release_fixed_files_at_exit()
{
    if (fixed_file_count != 0)
        io_uring_unregister_files(&ring);
}

// Older kernels take at most this many fixed files.
constexpr unsigned OLD_MAX_FIXED_FILES = 32768;

// The layer is set up once every descriptor the engine uses is open, so
// each lies below the soft limit as it stands now, raised for the copies;
// the kernel takes no larger table than that limit.
void init_fixed_files()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        fixed_files_error = errno;
        return;
    }
    rlim_t count = limit.rlim_cur;
    if (count > MAX_FIXED_FILES)
        count = MAX_FIXED_FILES;
    fixed_state = static_cast<unsigned char *>(calloc(count, 1));
    if (fixed_state == nullptr) {
        fixed_files_error = ENOMEM;
        return;
    }
    int result = io_uring_register_files_sparse(&ring, static_cast<unsigned>(count));
    if (result != 0 && count > OLD_MAX_FIXED_FILES) {
        count = OLD_MAX_FIXED_FILES;
        result = io_uring_register_files_sparse(&ring, static_cast<unsigned>(count));
    }
    if (result == 0) {
        fixed_file_count = static_cast<int>(count);
        atexit(release_fixed_files_at_exit);
    } else {
        fixed_files_error = -result;
    }
}

// Drops the ring's references to the descriptors at once; left to the
// ring's tear-down, which the kernel finishes in the background, they
// would keep the copies busy (not executable, their filesystem not
// unmountable) for a while after the program has ended.
void done_fixed_files()
{
    if (fixed_file_count != 0) {
        int result;
        do
            result = io_uring_unregister_files(&ring);
        while (result == -EINTR);
        if (result != 0) {
            errno = -result;
            perror("io_uring_unregister_files");
            exit(1);
        }
        fixed_file_count = 0;
    }
    free(fixed_state);
    fixed_state = nullptr;
}

int fixed_file(int fd)
{
    static_assert(NO_FIXED_FILE < 0, "descriptors are never negative");
    if (fd < 0 || fd >= fixed_file_count)
        return NO_FIXED_FILE;
    if (fixed_state[fd] == 0)
        fixed_state[fd] =
            io_uring_register_files_update(&ring, static_cast<unsigned>(fd), &fd, 1) == 1 ? 1 : 2;
    return fixed_state[fd] == 1 ? fd : NO_FIXED_FILE;
}

// The kernel carries buffered file I/O that would block on worker threads,
// which count against the user's process limit; where none can be started
// it completes the request with ECANCELED.  The engine never cancels, so
// such a request is carried out here instead, with the same bytes at the
// same offset.
ssize_t carry_out(const struct aiocb *cb, bool is_write)
{
    void *buf = const_cast<void *>(cb->aio_buf);
    return is_write ? pwrite(cb->aio_fildes, buf, cb->aio_nbytes, cb->aio_offset)
                    : pread(cb->aio_fildes, buf, cb->aio_nbytes, cb->aio_offset);
}

// result: bytes moved, or a negated error number.
void set_result(request_state *state, ssize_t result)
{
    state->error = result < 0 ? static_cast<int>(-result) : 0;
    state->result = result < 0 ? -1 : result;
}

void record_completion(const struct io_uring_cqe *cqe)
{
    auto *cb = static_cast<const struct aiocb *>(io_uring_cqe_get_data(cqe));
    request_state *state = find_state(cb);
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
// resumes from the right offset.
bool reads_made_here(int fd)
{
    if (fd != read_fd_checked) {
        struct statfs fs;
        read_fd_on_fuse = fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == FUSE_SUPER_MAGIC;
        read_fd_checked = fd;
    }
    return read_fd_on_fuse;
}

void reap_completions()
{
    struct io_uring_cqe *cqe;
    unsigned head, seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
        record_completion(cqe);
        ++seen;
    }
    io_uring_cq_advance(&ring, seen);
}

[[noreturn]] void die_enter(int error)
{
    errno = error;
    perror("io_uring_enter");
    exit(1);
}

bool enter_refused(int error)
{
    return error == EPERM || error == ENOSYS || error == EINVAL;
}

// Hands every queued request to the platform's AIO and gives the ring up;
// called only while nothing has reached the kernel.  A request the
// platform refuses is reported as the engine reports a refused submission.
void fall_back_to_posix()
{
    use_ring = false;
    init_posix_suspend(max_layer_requests);
    for (size_t i = 0; i <= table_mask; ++i) {
        auto *cb = const_cast<struct aiocb *>(table[i].cb);
        if (cb == nullptr)
            continue;
        bool is_write = table[i].is_write;
        if ((is_write ? aio_write(cb) : aio_read(cb)) == -1) {
            perror(is_write ? "aio_write failed" : "aio_read failed");
            exit(1);
        }
    }
    done_fixed_files();
    io_uring_queue_exit(&ring);
    done_pinning();
    free(table);
    table = nullptr;
    unsubmitted = 0;
    fell_back = true;
}

int pinning_for(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return PIN_NOT;
    switch (static_cast<long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
        return writes_to_one_file ? PIN_AND_SPIN : PIN_NOT;
    case XFS_SUPER_MAGIC:
        return PIN_THREAD;
    default:
        return PIN_NOT;
    }
}

void decide_pinning()
{
    pin_decided = true;
    // The builds that ask for a set-up of their own keep to it.
    if (setup_wanted != 0)
        return;
    int pinning = pinning_for(first_write_fd);
    if (pinning == PIN_NOT)
        return;
    init_pinning();
    if (pinned_cpu < 0)
        return;
    init_workers_on(pinned_cpu, SETUP_PIN);
    if ((setup_done & SETUP_PIN) && pinning == PIN_AND_SPIN)
        setup_done |= SETUP_SPIN;
}

// Submits what is queued.  A first submission that the kernel refuses
// outright moves everything to the platform's AIO (use_ring is then
// false); any other refusal ends the run under the call's own name.
void submit_batch()
{
    if (unsubmitted != 0)
        ++current_batch;
    if (!pin_decided && first_write_fd >= 0 && ring_entered)
        decide_pinning();
    while (unsubmitted != 0) {
        int submitted = io_uring_submit(&ring);
        if (submitted < 0) {
            if (ring_entered || !enter_refused(-submitted))
                die_enter(-submitted);
            fall_back_to_posix();
            return;
        }
        ring_entered = true;
        // With a poller the count is of entries it has not taken yet.
        if (setup_done & SETUP_SQPOLL)
            unsubmitted = 0;
        else
            unsubmitted -= static_cast<unsigned>(submitted);
    }
}

int start_request(struct aiocb *cb, bool is_write)
{
    if (!is_write && reads_made_here(cb->aio_fildes)) {
        add_state(cb, false);
        ssize_t result = carry_out(cb, false);
        set_result(find_state(cb), result < 0 ? -errno : result);
        return 0;
    }
    struct io_uring_sqe *sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) {
        submit_batch();
        if (!use_ring)
            return is_write ? aio_write(cb) : aio_read(cb);
        sqe = io_uring_get_sqe(&ring);
        if (sqe == nullptr) {
            errno = EAGAIN;
            return -1;
        }
    }
    if (is_write && !pin_decided) {
        if (first_write_fd < 0)
            first_write_fd = cb->aio_fildes;
        else if (cb->aio_fildes != first_write_fd)
            writes_to_one_file = false;
    }
    int fixed = fixed_file(cb->aio_fildes);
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
    if (is_write && (setup_wanted & SETUP_ASYNC_WRITES))
        sqe->flags |= IOSQE_ASYNC;
    io_uring_sqe_set_data(sqe, cb);
    add_state(cb, is_write);
    ++unsubmitted;
    return 0;
}

// True when some listed request has completed or when none is listed.
bool suspend_done(const struct aiocb *const list[], int n)
{
    bool any = false;
    for (int i = 0; i < n; ++i) {
        if (list[i] == nullptr)
            continue;
        const request_state *state = find_state(list[i]);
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

// Watches the completion queue for up to spin_ns before the wait sleeps:
// a worker on another CPU then posts into a ring whose thread is running,
// with no wake-up of a halted CPU.  Completions that only the thread's own
// entry into the kernel posts (deferred task running) are fetched by that
// entry; a thread sharing its CPU with the workers yields to them.
void spin_for_completions(const struct aiocb *const list[], int n)
{
    long until = now_ns() + spin_ns;
    for (;;) {
        if (ring_flags & IORING_SETUP_DEFER_TASKRUN)
            io_uring_get_events(&ring);
        if (io_uring_cq_ready(&ring) != 0) {
            reap_completions();
            if (suspend_done(list, n))
                return;
        }
        if (now_ns() >= until)
            return;
        if (setup_done & SETUP_PIN)
            sched_yield();
        else
            relax_cpu();
    }
}

// The request table and the ring; false, with nothing left allocated,
// where either cannot be had.
bool init_ring_layer(size_t requests)
{
    table_mask = power_of_two_above(2 * requests) - 1;
    table = static_cast<request_state *>(calloc(table_mask + 1, sizeof *table));
    if (table == nullptr)
        return false;
    size_t entries = power_of_two_above(requests);
    if (entries > MAX_RING_ENTRIES)
        entries = MAX_RING_ENTRIES;
    // The completion queue holds every outstanding request; past its limit
    // the kernel keeps the overflow itself.
    size_t cq_entries = 2 * power_of_two_above(requests);
    if (cq_entries > MAX_CQ_ENTRIES)
        cq_entries = MAX_CQ_ENTRIES;
    if (setup_wanted & (SETUP_PIN | SETUP_SQPOLL | SETUP_SQPOLL_APART | SETUP_PIN_APART))
        init_pinning();
    if (!init_ring(static_cast<unsigned>(entries), static_cast<unsigned>(cq_entries))) {
        done_pinning();
        free(table);
        table = nullptr;
        return false;
    }
    if ((setup_wanted & SETUP_PIN) && pinned_cpu >= 0)
        init_workers_on(pinned_cpu, SETUP_PIN);
    else if ((setup_wanted & SETUP_PIN_APART) && apart_cpu >= 0)
        init_workers_on(apart_cpu, SETUP_PIN_APART);
    else if (!(setup_done & SETUP_SQPOLL))
        done_pinning();
    if (setup_wanted & (SETUP_MAX_WORKERS | SETUP_ONE_WORKER)) {
        unsigned most = (setup_wanted & SETUP_ONE_WORKER) ? 1 : MAX_WORKERS;
        unsigned workers[2] = {most, most};
        if (io_uring_register_iowq_max_workers(&ring, workers) == 0)
            setup_done |= setup_wanted & (SETUP_MAX_WORKERS | SETUP_ONE_WORKER);
    }
    if (setup_wanted & SETUP_SPIN)
        setup_done |= SETUP_SPIN;
    init_fixed_files();
    return true;
}

#ifdef FANOUT_LAYER_REPORT
// Only in the builds the benchmarks and tests use to learn which layer
// carried a run and how its ring was set up: one line on standard output,
// which fanout otherwise leaves alone, so the trace on standard error is
// the same as ever.  report_layer writes it up to the thread's affinity,
// which report_affinity adds once it has been put back.
bool was_pinned;

void report_layer()
{
    if (!use_ring) {
        printf("POSIX AIO, %s", fell_back ? "io_uring refused at its first submission"
                                           : "no io_uring ring could be set up");
        return;
    }
    int registered = 0, refused = 0;
    for (int fd = 0; fd < fixed_file_count; ++fd) {
        registered += fixed_state[fd] == 1;
        refused += fixed_state[fd] == 2;
    }
    if (fixed_file_count == 0)
        printf("io_uring, no fixed files: %s", strerror(fixed_files_error));
    else if (refused != 0)
        printf("io_uring, fixed files for %d descriptors, %d refused", registered, refused);
    else
        printf("io_uring, fixed files for %d descriptors", registered);
    if (ring_flags & IORING_SETUP_SINGLE_ISSUER)
        printf(", single_issuer");
    if (ring_flags & IORING_SETUP_COOP_TASKRUN)
        printf(", coop_taskrun");
    if (ring_flags & IORING_SETUP_DEFER_TASKRUN)
        printf(", defer_taskrun");
    if (setup_done & SETUP_SQPOLL_APART)
        printf(", sqpoll and io-wq on CPU %d, thread on CPU %d", apart_cpu, pinned_cpu);
    else if (setup_done & SETUP_SQPOLL)
        printf(", sqpoll on CPU %d", apart_cpu >= 0 ? apart_cpu : pinned_cpu);
    if (setup_done & SETUP_PIN)
        printf(", pinned to CPU %d", pinned_cpu);
    if (setup_done & SETUP_PIN_APART)
        printf(", io-wq on CPU %d, thread on CPU %d", apart_cpu, pinned_cpu);
    if (setup_done & SETUP_MAX_WORKERS)
        printf(", at most %d io-wq workers", MAX_WORKERS);
    if (setup_done & SETUP_ONE_WORKER)
        printf(", at most 1 io-wq worker");
    if (setup_done & SETUP_SPIN)
        printf(", spins %ld us", spin_ns / 1000);
    if (setup_wanted & SETUP_ASYNC_WRITES)
        printf(", writes flagged async");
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
#endif

} // namespace

void init_aio_layer(int max_requests)
{
    max_layer_requests = max_requests;
    use_ring = init_ring_layer(static_cast<size_t>(max_requests));
    if (!use_ring)
        init_posix_suspend(max_requests);
}

void done_aio_layer()
{
#ifdef FANOUT_LAYER_REPORT
    report_layer();
#endif
    if (!use_ring) {
        done_posix_suspend();
    } else {
        done_fixed_files();
        io_uring_queue_exit(&ring);
        done_pinning();
        free(table);
        table = nullptr;
    }
#ifdef FANOUT_LAYER_REPORT
    report_affinity();
#endif
}

int aio_layer_read(struct aiocb *cb)
{
    return use_ring ? start_request(cb, false) : aio_read(cb);
}

int aio_layer_write(struct aiocb *cb)
{
    return use_ring ? start_request(cb, true) : aio_write(cb);
}

int aio_layer_error(const struct aiocb *cb)
{
    if (!use_ring)
        return aio_error(cb);
    const request_state *state = find_state(cb);
    if (state == nullptr)
        return EINVAL;
    // A request still queued when it is first polled goes to the kernel
    // now, with all queued since (the N writes of a chunk in one call), so
    // that the polls of the others find them under way or done.  Requests
    // not polled before the next wait (the reads that follow a chunk's last
    // write) are batched there.
    if (unsubmitted != 0 && state->batch == current_batch) {
        submit_batch();
        if (!use_ring)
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
    if (!use_ring)
        return aio_return(cb);
    request_state *state = find_state(cb);
    if (state == nullptr || state->error == EINPROGRESS) {
        errno = EINVAL;
        return -1;
    }
    ssize_t result = state->result;
    remove_state(state);
    return result;
}

int aio_layer_suspend(const struct aiocb *const list[], int n)
{
    if (!use_ring)
        return posix_suspend(list, n);
    submit_batch();
    if (!use_ring)
        return posix_suspend(list, n);
    reap_completions();
    if ((setup_done & SETUP_SPIN) && !suspend_done(list, n))
        spin_for_completions(list, n);
    while (!suspend_done(list, n)) {
        struct io_uring_cqe *cqe;
        int ret = io_uring_wait_cqe(&ring, &cqe);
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
