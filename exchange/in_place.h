// Exchanging two files in place, 1 MiB at a time, with blocking reads,
// writes and seeks: exchange_blocking's way, and exchange's where no kept
// file can be made beside the shorter file.  A failure or a signal
// part-way exchanges the chunks done so far back again (the exchange is
// its own inverse) and cuts each file back to its own length; a crash
// part-way leaves the files partly exchanged.
#ifndef EXCHANGE_IN_PLACE_H
#define EXCHANGE_IN_PLACE_H

#include <sys/types.h>

#include <cstddef>

#include "run.h"

enum { CHUNK_SIZE = 1 << 20 };

// Reads until count bytes are in or the file ends; returns the bytes read.
size_t my_read(int fd, char *buf, size_t count);

// Writes all count bytes at fd's offset.
void my_write(exchange_run &run, int fd, const char *buf, size_t count);

// Before the first chunk: the blocks each file receives (the other's tail,
// its own holes, which are written) are reserved, so that a full disk stops
// the run before anything is written; a disk that plainly has not the room
// refuses it before anything is reserved.  Then the shorter file is given
// the longer length (grow_pair).
void start_in_place(exchange_run &run);

// Swaps chunk chunk_no of the two files.  Both chunks are read before
// either is written, so no byte is overwritten before it has been read.
// Returns 0 once both files end at or before the chunk.
int exchange(exchange_run &run, int fd1, int fd2, off_t chunk_no);

// After the last chunk: checks that each file has the length the run gave
// it (a cut or an append by another process would lose bytes to the
// cuts), commits, and gives each file the other's former length.
void finish_in_place(exchange_run &run);

// The run's undo: the part-way chunk gets its former bytes back from the
// buffers, every chunk before it is exchanged again, last first, and each
// file is cut back to its own bytes, keeping what another process appended.
void undo_in_place(exchange_run &run);

#endif
