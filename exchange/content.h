// Moving a range of one file's content into another, holes as holes:
// cloned where the filesystem shares extents, copied in the kernel where it
// can, through the run's buffer elsewhere.  A signal is answered between
// pieces of a copy; every failure stops the run (run.h).
#ifndef EXCHANGE_CONTENT_H
#define EXCHANGE_CONTENT_H

#include <sys/types.h>

#include "run.h"

// Clones [offset, offset + length) of `from` to the same place in `to`; a
// length of 0 runs to the end of `from`.  False, errno set, where refused.
bool clone_range(int from, int to, off_t offset, off_t length);

// Clones the first `length` bytes of `from` over the start of `to`.  The
// kernel shares no partial block but at the end of both files, so over a
// longer file the last partial block is copied.  False where the
// filesystem refuses the clone.
bool clone_over(exchange_run &run, int from, int to, off_t length);

// Makes [start, end) of `to` read as the same range of `from`, holes as
// holes: each hole of `from` is punched in `to` before the data that
// follows it is copied, so that the blocks it frees are there to take.
// Each piece copied is written back as it goes.  A source found shorter
// than `end` has been cut by another process: reported.
void copy_over(exchange_run &run, int from, int to, off_t start, off_t end);

// Makes [start, end) of fd read as zeros: punched where the filesystem
// can, else written, as far as the file reaches.
void clear_bytes(exchange_run &run, int fd, off_t start, off_t end);

#endif
