// Where a file's data lies, and making a range read as zeros, for the
// exchange of sparse files: a hole on one side becomes a hole on the other.
#ifndef EXCHANGE_HOLES_H
#define EXCHANGE_HOLES_H

#include <sys/types.h>

#include <cstddef>

#include "run.h"

enum {
    // Holes are found in whole blocks of at least 512 bytes, so a 1 MiB
    // range has at most this many ranges of data.
    MAX_EXTENTS = (1 << 20) / 512 / 2 + 1,
};

// The first range of data of fd within [pos, end), if any.  Where the
// filesystem cannot tell data from holes, all of it is data.
bool next_data(int fd, off_t pos, off_t end, extent *found);

// The ranges of data of fd within [from, to), at most 1 MiB, where fd is
// all data below first_hole (0: map everything); the last entry takes the
// rest should the table fill up.
size_t map_data(int fd, off_t from, off_t to, off_t first_hole, extent *table);

// Where a file whose data lay in `data` had holes within [from, to), makes
// fd read as zeros: punched where the filesystem can, else written from
// buf, which holds that file's bytes of the range (zeros there).
void clear_holes(exchange_run &run, int fd, const char *buf, off_t from, off_t to, const extent *data, size_t count);

// Punches [from, to) of fd.  False, with nothing changed, where the
// filesystem cannot punch: the run's `punching` is then cleared, and the
// caller writes zeros instead.
bool punch_range(exchange_run &run, int fd, off_t from, off_t to);

// Writes the data ranges of buf, the bytes of a range starting at from,
// into fd at the same place.
void write_data(exchange_run &run, int fd, const char *buf, off_t from, const extent *data, size_t count);

// Where fd will take new blocks when it receives the ranges `data` (another
// file's data) over its own data `own`: the span from the first place where
// `data` falls in a hole of fd to the end of the last; empty where there is
// none.  Reserving the span, in one call, holds those blocks: the filesystem
// skips what fd already holds, and the holes in between that are to stay
// holes get blocks for the punches that follow to free.
extent find_fill_span(const extent *data, size_t count, const extent *own, size_t own_count);

// The blocks held for the extent trees (the files' maps, XFS's counts of
// shared extents) that rearranging `bytes` of two files' extents may grow,
// so that an undo finds them on a disk another writer has filled: a 4 KiB
// extent takes 12 bytes of tree in each file.  A 128th of the bytes, at
// least 128 KiB and at most 16 MiB.
off_t tree_headroom(off_t bytes);

// Where a file's first hole is, 0 where the filesystem will not say.
off_t find_first_hole(int fd);

#endif
