// The blocks the two files hold beyond their bytes, as the run finds and
// leaves them: what they held past their ends or unwritten below them
// before the run (fallocate), reserved again after every cut and undo;
// and blocks held past an end for the run itself, given back.
#ifndef EXCHANGE_BLOCKS_H
#define EXCHANGE_BLOCKS_H

#include <sys/types.h>

#include "run.h"

// Notes the blocks fd holds beyond its bytes before the run changes it:
// past its end (fallocate --keep-size) and unwritten below it.
void note_blocks(exchange_run &run, int fd);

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
