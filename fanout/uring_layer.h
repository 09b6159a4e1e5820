// The io_uring layer's set-up and state, for the builds that link it: the
// program (uring_as_shipped.cpp) and the test and benchmark builds that set
// the ring up in other ways and report how it ran (tests/uring_report.cpp).
#ifndef FANOUT_URING_LAYER_H
#define FANOUT_URING_LAYER_H

#include <liburing.h>

#include "uring_fixed_files.h"
#include "uring_placement.h"
#include "uring_requests.h"

// The parts of a ring's set-up a build can ask for, or the program choose.
// Each part the kernel refuses is left out.
enum {
    SETUP_DEFER_TASKRUN = 1,   // completions run only when the thread waits
    SETUP_PIN = 2,             // thread and io-wq workers on one CPU
    SETUP_MAX_WORKERS = 4,     // io-wq limited to a few workers
    SETUP_SQPOLL = 8,          // a kernel thread on the thread's CPU polls the queue
    SETUP_SPIN = 16,           // each wait first watches the ring for a while
    SETUP_ONE_WORKER = 32,     // io-wq limited to one worker
    SETUP_ASYNC_WRITES = 64,   // writes go straight to io-wq, not tried inline first
    SETUP_SQPOLL_APART = 128,  // poller and io-wq workers on a CPU beside the thread's
    SETUP_PIN_APART = 256,     // thread on its CPU, io-wq workers on another one
    SETUP_INLINE_WRITES = 512, // writes made by the thread, not queued on the ring
    SETUP_INLINE_READS = 1024, // reads made by the thread, not queued on the ring
    SETUP_RING_ONLY = 2048,    // nothing of the program's choice: every request on the ring
};

enum { MAX_WORKERS = 2 };  // with SETUP_MAX_WORKERS
// How long a spinning wait watches the ring before it sleeps in the
// kernel: a few times what a worker takes for a write.
constexpr long SPIN_NS = 50000;

// What a build asks of the ring: `wanted` SETUP_ bits, or none, for the
// set-up the program chooses itself by the copies' filesystem and number.
struct ring_setup {
    unsigned wanted;
};

struct uring_layer {
    ring_setup setup;
    unsigned setup_done;  // the SETUP_ bits in effect
    bool use_ring;
    bool fell_back;       // the ring was set up, then given up at its first submission
    // Whether io_uring_enter has ever accepted a submission: until then
    // every request is still only queued, and a refusal can move them all
    // to the platform's AIO.
    bool ring_entered;
    int max_requests;
    struct io_uring ring;
    unsigned ring_flags;  // the flags the ring was set up with
    // SQEs queued since the last submission, all of batch current_batch.
    unsigned unsubmitted;
    unsigned current_batch;
    request_table requests;
    fixed_files files;
    placement place;
    // The program's own set-up, chosen at the first batch with writes from
    // the filesystem of the first copy written.
    bool setup_decided;
    int first_write_fd;
    // The descriptor last read from, and whether its reads are made by
    // the thread (FUSE, and tmpfs for the program's own set-up).
    int read_fd_checked;
    bool read_fd_made_here;
};

// init_aio_layer and done_aio_layer of aio_layer.h, with the set-up as
// a value; the calls of aio_layer.h else are the layer's own.
void init_uring_layer(int max_requests, ring_setup setup);
void done_uring_layer();

// The layer as it stands, for a report of how it ran.
const uring_layer *uring_layer_state();

#endif
