// The io_uring layer's request table: the state of each control block the
// engine has submitted, in a small open-addressing table keyed by the
// block's address (also the user_data of its SQE), so that aio_error and
// aio_return find it in O(1).
#ifndef FANOUT_URING_REQUESTS_H
#define FANOUT_URING_REQUESTS_H

#include <aio.h>
#include <sys/types.h>

#include <cstddef>

struct request_state {
    const struct aiocb *cb;  // null: free table slot
    int error;               // EINPROGRESS until the completion is reaped
    ssize_t result;
    unsigned batch;          // the batch its SQE went into
    bool is_write;
};

struct request_table {
    request_state *slots;  // mask + 1 of them
    size_t mask;
};

// Room for `requests` outstanding at once; false, with nothing allocated,
// where the memory cannot be had.
bool init_requests(request_table *table, size_t requests);
void done_requests(request_table *table);

request_state *find_request(const request_table *table, const struct aiocb *cb);
// The state of `cb`, in progress, in batch `batch`.
request_state *add_request(request_table *table, const struct aiocb *cb, bool is_write, unsigned batch);
void remove_request(request_table *table, request_state *gone);

// result: bytes moved, or a negated error number.
void set_result(request_state *state, ssize_t result);

size_t power_of_two_above(size_t n);

#endif
