// The two files of an exchange: opened, checked, locked, synced and closed.  Failures stop the run.
#ifndef EXCHANGE_PAIR_H
#define EXCHANGE_PAIR_H

#include "run.h"

// Exits with status 1, writing nothing, if standard error is either file: a report would land in the
// user's data, and there is nowhere else to say why.
void check_not_standard_error(exchange_run &run, const char *path1, const char *path2);

// A name that is there but not a regular file is refused before it is opened for writing.
int open_read_write(exchange_run &run, int index, const char *path);

// False, both closed and nothing touched, where the two names are one file: exchanging it with
// itself would change its times and fill its holes.
bool open_pair(exchange_run &run, const char *path1, const char *path2);

bool same_file(int fd1, int fd2);

// flock(2) and open file description locks, in inode order: another run or lock holder, or a swap file,
// is refused before anything is changed.  Where the filesystem keeps no locks the run goes on without.
void lock_pair(const exchange_run &run, int fd1, int fd2);

// Exchanging with a device or a FIFO would pour one file's content away and cut the other to nothing,
// so both are checked before either is touched.
void check_regular_file(int fd, const char *path);

// After a whole-file exchange was undone, bytes past each file's length were appended by another
// process to the other file while it held this one's content: they are handed over.
void hand_over_appended(exchange_run &run);
// Data and metadata, as the clone and exchange-range paths need before an exchange counts as done.
void sync_file(int fd);

// Data and what reading it back needs, but not times: a window's bytes, whose record is synced after.
void sync_data(int fd);

void sync_directory_of(const char *path);

void close_file(int fd);

#endif
