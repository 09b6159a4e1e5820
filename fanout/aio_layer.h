// The asynchronous I/O layer under the copy engine.  Every call keeps the
// contract of its POSIX namesake (aio_read, aio_write, aio_error, aio_return,
// aio_suspend with no timeout), so the engine can run on the platform's AIO,
// on io_uring, or on a scripted layer in the tests without changing.
#ifndef FANOUT_AIO_LAYER_H
#define FANOUT_AIO_LAYER_H

#include <aio.h>
#include <sys/types.h>

// init_aio_layer is called once, with the length of the wait list, when
// every descriptor the engine uses is open and before the first request;
// done_aio_layer once every request has completed and before the copies
// are closed, releasing whatever init_aio_layer set up, references to the
// descriptors included.
void init_aio_layer(int max_requests);
void done_aio_layer();

int aio_layer_read(struct aiocb *cb);
int aio_layer_write(struct aiocb *cb);
int aio_layer_error(const struct aiocb *cb);
ssize_t aio_layer_return(struct aiocb *cb);

// Blocks until at least one listed request has completed; returns at once
// when one already has or when the list holds no request at all.
int aio_layer_suspend(const struct aiocb *const list[], int n);

#endif
