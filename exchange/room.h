// Room on the files' filesystems: how much data and how many holes a range
// holds, the free blocks, and reservations made before the writes that
// need them.
#ifndef EXCHANGE_ROOM_H
#define EXCHANGE_ROOM_H

#include <sys/types.h>

#include "run.h"

// Reserves the blocks for [offset, offset + length) of fd without changing
// its size, so that a full disk shows before anything is written.  Stops
// the run with "fallocate" when the disk or quota is full; returns false
// when the filesystem cannot reserve, true otherwise.
bool reserve_space(int fd, off_t offset, off_t length);

// The bytes of fd within [from, to) that read as holes (past its end too),
// and those that hold data, as SEEK_HOLE and SEEK_DATA tell them.
off_t hole_bytes(int fd, off_t from, off_t to);
off_t data_bytes(int fd, off_t from, off_t to);

// The bytes of free blocks on fd's filesystem: all of them, or those the
// run's user may take (less root's share); the largest offset where it
// cannot say.
enum free_blocks { ALL_FREE, AVAILABLE_TO_USER };
off_t free_bytes(int fd, free_blocks kind);

// Refuses the run, before anything is changed, where the blocks it is about
// to reserve cannot all be had: `need1` bytes on fd1's filesystem and
// `need2` on fd2's (one sum where both are the same).  The report is the
// one a reservation that meets a full disk gives, "fallocate (28; No space
// left on device)", without a reservation begun and then given back.  Only
// free blocks count, those a quota or root's share may withhold too: a
// disk with room for the run is never refused here.
// The run has changed nothing yet, so nothing is undone.
void check_room(exchange_run &run, int fd1, off_t need1, int fd2, off_t need2);

#endif
