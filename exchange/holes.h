// Where a file's data lies, and punching, so that a copy of a sparse file keeps its holes.
#ifndef EXCHANGE_HOLES_H
#define EXCHANGE_HOLES_H

#include <sys/types.h>

#include <cstddef>

#include "run.h"

// Where the filesystem cannot tell data from holes, all of it is data.
bool next_data(int fd, off_t pos, off_t end, extent *found);

// False where the filesystem cannot punch: `punching` is then cleared, and the caller writes zeros.
bool punch_range(exchange_run &run, int fd, off_t from, off_t to);

// Blocks held for the extent trees that rearranging `bytes` may grow, so that an undo finds them on a disk
// another writer has filled: a 4 KiB extent takes 12 bytes of tree in each file.
off_t tree_headroom(off_t bytes);

#endif
