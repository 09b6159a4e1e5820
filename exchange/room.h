// Room on the files' filesystems: data and holes, free blocks, and blocks reserved ahead of the writes.
#ifndef EXCHANGE_ROOM_H
#define EXCHANGE_ROOM_H

#include <sys/types.h>

#include "run.h"

// So a full disk shows before anything is written.  Stops the run when the disk or quota is full;
// false where the filesystem cannot reserve.
bool reserve_space(int fd, off_t offset, off_t length);

// As SEEK_HOLE and SEEK_DATA tell them; past the end reads as hole.
off_t hole_bytes(int fd, off_t from, off_t to);
off_t data_bytes(int fd, off_t from, off_t to);

// The largest offset where the filesystem cannot say.
enum free_blocks { ALL_FREE, AVAILABLE_TO_USER };
off_t free_bytes(int fd, free_blocks kind);

// Fails as a reservation meeting a full disk would, but before any is begun.  Counts every free block,
// even those a quota or root's share withholds, so a disk with room is never refused.
void check_room(exchange_run &run, int fd1, off_t need1, int fd2, off_t need2);

#endif
