// The io_uring layer as the program ships it: the ring set up as the layer
// chooses for the copies' filesystem and number, and no report.
#include "aio_layer.h"
#include "uring_layer.h"

void init_aio_layer(int max_requests)
{
    init_uring_layer(max_requests, ring_setup{0});
}

void done_aio_layer()
{
    done_uring_layer();
}
