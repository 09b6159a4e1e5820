// Blocks the files hold beyond their bytes: those fallocated before the run are reserved again after
// every cut and undo, and those the run reserved past an end are given back.
#ifndef EXCHANGE_BLOCKS_H
#define EXCHANGE_BLOCKS_H

#include <sys/types.h>

#include "run.h"

// Before the run changes fd: blocks past its end (fallocate --keep-size) and unwritten below it.
void note_blocks(exchange_run &run, int fd);

// A cut frees the blocks fd had past its end before the run; reserves them again where the disk lets it.
void keep_preallocated(exchange_run &run, int fd);

// Frees what the filesystem lets it.  Only what lies past fd's end as fstat gives it right then is punched,
// so what another process appended past `size` is left alone.
void release_past_end(exchange_run &run, int fd, off_t size, off_t reserved_end);

// Undoing, last: the undo's punches may have freed blocks held unwritten below each end before the run.
// As far as the disk lets it: the files' bytes are right either way.
void reserve_preallocation_again(exchange_run &run);

#endif
