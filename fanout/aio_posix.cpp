// The platform's POSIX AIO (glibc's thread pool, librt).
#include "aio_layer.h"
#include "posix_suspend.h"

// Passes each request straight to the platform's AIO, except that waiting goes through
// posix_suspend, which is set up here before the first request.
void init_aio_layer(int) { init_posix_suspend(); }
void done_aio_layer() {}

int aio_layer_read(struct aiocb *cb) { return aio_read(cb); }
int aio_layer_write(struct aiocb *cb) { return aio_write(cb); }
int aio_layer_error(const struct aiocb *cb) { return aio_error(cb); }
// To be called once per request, and only after aio_layer_error has stopped giving EINPROGRESS.
ssize_t aio_layer_return(struct aiocb *cb) { return aio_return(cb); }

int aio_layer_suspend(const struct aiocb *const list[], int n)
{
    return posix_suspend(list, n);
}
