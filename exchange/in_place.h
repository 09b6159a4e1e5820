// Exchanging in place, 1 MiB at a time: exchange_blocking's way, and exchange's where no kept file can be
// made beside the shorter file.  A failure or signal part-way exchanges the chunks done back (the exchange
// is its own inverse); a crash part-way leaves the files partly exchanged.
#ifndef EXCHANGE_IN_PLACE_H
#define EXCHANGE_IN_PLACE_H

#include <sys/types.h>

#include <cstddef>

#include "run.h"

enum { CHUNK_SIZE = 1 << 20 };

size_t my_read(int fd, char *buf, size_t count);
void my_write(exchange_run &run, int fd, const char *buf, size_t count);

// Reserves the blocks each file will receive, so a full disk stops the run before anything is written;
// a disk that plainly has not the room refuses it before anything is reserved.
void start_in_place(exchange_run &run);

// Returns 0 once both files end at or before chunk chunk_no.
int exchange(exchange_run &run, int fd1, int fd2, off_t chunk_no);

// Checks each length before the final cuts: another process's cut or append would lose bytes to them.
void finish_in_place(exchange_run &run);

// Each file is cut back to its own bytes, keeping what another process appended.
void undo_in_place(exchange_run &run);

#endif
