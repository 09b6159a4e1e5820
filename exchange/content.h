// Moving a range of one file's content into another, holes as holes: cloned, copied in the kernel,
// or through the run's buffer.
#ifndef EXCHANGE_CONTENT_H
#define EXCHANGE_CONTENT_H

#include <sys/types.h>

#include "run.h"

// A length of 0 runs to the end of `from`.  False, errno set, where refused.
bool clone_range(int from, int to, off_t offset, off_t length);

// The kernel shares no partial block but at the end of both files, so over a longer file the last
// partial block is copied.  False where the filesystem refuses the clone.
bool clone_over(exchange_run &run, int from, int to, off_t length);

// Each hole is punched before the data after it is copied, so that the blocks it frees are there
// to take.  A source shorter than `end` has been cut by another process: reported.
void copy_over(exchange_run &run, int from, int to, off_t start, off_t end);

// Punched where the filesystem can, else written, as far as the file reaches.
void clear_bytes(exchange_run &run, int fd, off_t start, off_t end);

#endif
