// The two files of an exchange as a pair: opened read-write as regular
// files, checked against standard error and swap, locked against other
// runs and processes, synced and closed.  Every failure stops the run
// (run.h).
#ifndef EXCHANGE_PAIR_H
#define EXCHANGE_PAIR_H

#include "run.h"

// Ends the process with status 1, writing nothing, if standard error is
// either of the two files: a report would land in the user's data, and
// there is nowhere else to say why.  Checked on the names before anything
// is opened or written, and again on each descriptor once it is open.
void check_not_standard_error(exchange_run &run, const char *path1, const char *path2);

// Opens the run's file `index` (0 or 1) read-write; its name is kept for the
// reports below.  A name that is there but not a regular file (a socket, a
// directory, a device) is refused before it is opened for writing.
int open_read_write(exchange_run &run, int index, const char *path);

// Opens the run's two files for it: standard error checked against both
// names, each opened read-write as a regular file, and both locked.  False,
// with both closed again and nothing touched, where the two names are one
// file: exchanging it with itself would change its times and fill its holes
// (exchange_blocking), and exchange nothing.
bool open_pair(exchange_run &run, const char *path1, const char *path2);

// Whether the two descriptors are one file (the same name twice, or two
// links): there is nothing to exchange then, and nothing is changed.
bool same_file(int fd1, int fd2);

// Locks both files for writing, whole, for the run (flock(2) locks and
// open file description locks, which go with the descriptors at their
// close or the process's end), in inode order.  A second run on either
// file, of either program, or any process holding a lock of either kind
// on one, is refused at once, before anything is changed, with one line
// that names the file; so is a file the kernel swaps to, as /proc/swaps
// lists it.  Where the filesystem keeps no locks the run goes on without.
void lock_pair(const exchange_run &run, int fd1, int fd2);

// Stops the run unless fd is a regular file.  Exchanging with a device or
// a FIFO would pour one file's content away and then cut the file to nothing,
// so both files are checked before either is touched.
void check_regular_file(int fd, const char *path);

// After a whole-file exchange has been exchanged back: bytes past each
// file's own length were appended by another process to the other file
// while it held this one's content.  They are handed over so that each file
// ends in its own bytes followed by what was appended to it.
void hand_over_appended(exchange_run &run);
// Makes fd's data and metadata durable, as the clone and exchange-range
// paths need before they count an exchange as done.
void sync_file(int fd);

// Makes fd's data durable, and what reading it back needs (its length, its
// blocks), but not its times: a window's bytes, where their record is
// synced after them.
void sync_data(int fd);

// Syncs the directory that holds path, so that a file made or removed in it
// is there, or gone, after a crash too.
void sync_directory_of(const char *path);

void close_file(int fd);

#endif
