// Positional I/O, growing and cutting of the pair, watching for another process appending or cutting.
// Every failure stops the run (run.h).
#ifndef EXCHANGE_FILE_OPS_H
#define EXCHANGE_FILE_OPS_H

#include <sys/types.h>

#include <cstddef>

#include "run.h"

// The kernel or filesystem cannot do it here, so the caller takes another way.  EINVAL and ETXTBSY
// count only for calls on a pair (clone, exchange-range, copy_file_range), which give them for a pair they refuse.
enum call_kind { OTHER_CALL, PAIR_CALL };
bool unsupported_here(int error, call_kind kind = OTHER_CALL);

// A write of nothing fails with ENOSPC rather than being retried for ever.
void read_at(exchange_run &run, int fd, char *buf, size_t count, off_t offset);
void write_at(exchange_run &run, int fd, const char *buf, size_t count, off_t offset);

// Reserves again the blocks fd held past its end when opened: a cut frees them.
void truncate_file(exchange_run &run, int fd, off_t length);

// The length the run has given fd so far, against which check_not_cut sees another process's cut.
void expect_length(exchange_run &run, int fd, off_t length);
off_t expected_length(exchange_run &run, int fd);

// One byte past `length`, so no write ends at the file's end: appends land past every write, and a cut
// made before a write is still seen after it.  Past `ulimit -f`, to `length` or not at all.
void grow_past(exchange_run &run, int fd, off_t length);

// Each length is checked first, so an append so far is reported before anything changes.
// Two files of one size are both grown, for grow_past's reason.
void grow_pair(exchange_run &run);

// Undoing: keeps what another process appended, and frees what was reserved past the end (of a file not
// grown yet too).
void cut_back_grown(exchange_run &run);
void cut_back_grown(exchange_run &run, int fd);

// `limit` if the next multiple of `block` lies past it; never overflows.
off_t round_up_within(off_t offset, off_t block, off_t limit);
void check_not_cut(exchange_run &run, int fd);
void note_written(exchange_run &run, int fd, off_t start, off_t end);
// The file (or -1) cut below a write since its last check, which may have grown it back over the cut:
// nothing is put back from it.  Writes only into the tail past its own bytes do not count.
int cut_below_writes(exchange_run &run);

void check_length(exchange_run &run, int fd, off_t size);

// Cuts fd from `made` bytes to `length`, moving down what another process appended past `made`.
void finish_cut(exchange_run &run, int fd, off_t made, off_t length);

// Cuts fd, grown from `size` to `grown_to`, back to its own bytes, moving down what another process
// appended past `grown_to`.  Returns fd's new length.
off_t cut_back(exchange_run &run, int fd, off_t size, off_t grown_to);

#endif
