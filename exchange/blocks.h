// The blocks the two files hold beyond their bytes, as the run finds and
// leaves them: what they held past their ends or unwritten below them
// before the run (fallocate), reserved again after every cut and undo;
// blocks held past an end for the run itself, given back; and the files
// written back where their filesystem maps data only once it is.
#ifndef EXCHANGE_BLOCKS_H
#define EXCHANGE_BLOCKS_H

#include <sys/types.h>

#include "run.h"

// Notes how fd's blocks lie before the run changes it: where the blocks it
// holds past its end (fallocate --keep-size) end, which every cut then
// reserves again, and whether its filesystem's map of its data lags behind
// writeback (see flush_for_mapping).  Called once the signals are caught,
// since its ioctls are the run's first calls on fd.
void note_blocks(exchange_run &run, int fd);

// Writes back the dirty pages of each file whose filesystem reports data not
// yet written back as holes (ext4 files without extents: an ext3 image, or
// mkfs.ext4 -O ^extent), so that mapping its data and punching its holes
// cannot take a range of data for a hole.  Elsewhere it does nothing.
void flush_for_mapping(exchange_run &run);

// Reserves again the blocks fd had past its end before the run, from its
// length now; a cut freed them.  As far as the disk lets it.
void keep_preallocated(exchange_run &run, int fd);

// Frees the blocks reserved in fd past its end, `size`, up to `reserved_end`,
// as far as the filesystem lets it; nothing can be done where it does not.
// What another process has appended past `size` is left alone: only the
// range past the file's end as fstat gives it right then is punched.  Blocks
// the file held past its end before the run are reserved again afterwards.
void release_past_end(exchange_run &run, int fd, off_t size, off_t reserved_end);

// Undoing, last: reserves again the blocks each file held unwritten below
// its end before the run, which the undo's punches may have freed.  As far
// as the disk lets it: the files' bytes are right either way.
void reserve_preallocation_again(exchange_run &run);

#endif
