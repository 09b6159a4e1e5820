// Where a file's data lies, and punching a range, so that a copy of a
// sparse file keeps its holes.
#ifndef EXCHANGE_HOLES_H
#define EXCHANGE_HOLES_H

#include <sys/types.h>

#include <cstddef>

#include "run.h"

// The first range of data of fd within [pos, end), if any.  Where the
// filesystem cannot tell data from holes, all of it is data.
bool next_data(int fd, off_t pos, off_t end, extent *found);

// Punches [from, to) of fd.  False, with nothing changed, where the
// filesystem cannot punch: the run's `punching` is then cleared, and the
// caller writes zeros instead.
bool punch_range(exchange_run &run, int fd, off_t from, off_t to);

// The blocks held for the extent trees (the files' maps, XFS's counts of
// shared extents) that rearranging `bytes` of two files' extents may grow,
// so that an undo finds them on a disk another writer has filled: a 4 KiB
// extent takes 12 bytes of tree in each file.  A 128th of the bytes, at
// least 128 KiB and at most 16 MiB.
off_t tree_headroom(off_t bytes);

#endif
