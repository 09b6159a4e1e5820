// The two files' bytes and lengths while they change, shared by the
// exchange programs: positional reads and writes, growing and cutting, and
// what another process appends or cuts meanwhile.  Every failure stops the
// run (run.h), and what each call learns of a file goes into the run's
// record of it.
#ifndef EXCHANGE_FILE_OPS_H
#define EXCHANGE_FILE_OPS_H

#include <sys/types.h>

#include <cstddef>

#include "run.h"

// The errors that mean "this filesystem or kernel cannot do that here"
// (the caller takes another way), as against a real failure.  EINVAL and
// ETXTBSY count only for the calls between two files (clone and
// exchange-range ioctls, copy_file_range), which give them for a pair they
// cannot take.
enum call_kind { OTHER_CALL, PAIR_CALL };
bool unsupported_here(int error, call_kind kind = OTHER_CALL);

// Positional reads and writes of exactly count bytes; a read that finds the
// file ending first reports that the file shrank, and a write that writes
// nothing fails with ENOSPC rather than being retried for ever.
void read_at(exchange_run &run, int fd, char *buf, size_t count, off_t offset);
void write_at(exchange_run &run, int fd, const char *buf, size_t count, off_t offset);

// Cuts (or grows) fd to length; a file that held blocks past its end when
// it was opened has them reserved again from its new end, since a cut frees
// everything past it.
void truncate_file(exchange_run &run, int fd, off_t length);

// The length the exchange has given fd by now (its size at the start until
// it grows); checked by check_not_cut before and after each step that
// writes into fd, which reports a cut by another process.
void expect_length(exchange_run &run, int fd, off_t length);
off_t expected_length(exchange_run &run, int fd);

// Grows the shorter file to one byte past `length`, the end of the tail it
// receives: then no write of the run ends at the file's end, so what another
// process appends lands past every write, and a cut made before a write is
// still seen after it (a write that ended at the end would have grown the
// file back over the cut).  Past `ulimit -f`, the file is grown to `length`
// only, or not at all, and the write that meets the limit reports it.
// Two files of one size are both grown by one byte, for the same reason.
void grow_past(exchange_run &run, int fd, off_t length);

// Gives each file of the pair the length the exchange's writes into it
// reach, and one byte more (grow_past), after a last look at its length:
// what another process appended so far is reported (grew) before anything
// is changed.  The shorter file gets the longer length; two files of one
// size are both grown.
void grow_pair(exchange_run &run);

// Undoing: cuts each file that grow_pair grew back to its own bytes, keeping
// what another process appended past the run's own bytes, and gives back
// what was reserved past it (past a file not grown yet too).
void cut_back_grown(exchange_run &run);
// The same for fd alone, where it was grown.
void cut_back_grown(exchange_run &run, int fd);

// The first multiple of `block` at or after `offset`, or `limit` if that
// comes first; no sum passes the largest offset.
off_t round_up_within(off_t offset, off_t block, off_t limit);
void check_not_cut(exchange_run &run, int fd);
// A write (or punch) of the program's own into fd covered [start, end).
void note_written(exchange_run &run, int fd, off_t start, off_t end);
// The file (or -1) whose cut was seen only after a write of the run may
// have grown it again over the cut: its bytes below cannot be trusted, so
// nothing is put back from it.  (A file whose writes since its last check
// all lay in the tail past its own bytes is not one: cut_back_grown finds
// where its own bytes end.)
int cut_below_writes(exchange_run &run);

// Stops the run with "<name> grew/shrank while being exchanged" unless
// fd is `size` bytes long.
void check_length(exchange_run &run, int fd, off_t size);

// The final cut of fd, which the exchange left `made` bytes long, to
// `length`.  Bytes another process appended past `made` meanwhile are kept:
// moved down, through the run's buffer, to follow the file's new content.
// A file found shorter than `length` has lost bytes to another process:
// reported.
void finish_cut(exchange_run &run, int fd, off_t made, off_t length);

// Cuts fd, which the exchange grew from `size` to `grown_to`, back to its own
// bytes.  Bytes that another process appended past grown_to meanwhile are
// kept: they are moved down to follow the file's own bytes.  Returns the
// length fd is left with.
off_t cut_back(exchange_run &run, int fd, off_t size, off_t grown_to);

#endif
