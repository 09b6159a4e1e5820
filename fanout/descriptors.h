// The descriptors a run holds: room for all of them under the limit on
// open files, and the flag their non-blocking opens leave behind.
#ifndef FANOUT_DESCRIPTORS_H
#define FANOUT_DESCRIPTORS_H

// Makes room for num_copies more descriptors besides the source and the I/O
// layer's, raising the soft limit toward the hard one; where even the hard
// limit is too low, reports it and ends the run with status 1.
void raise_open_file_limit(int num_copies);

// io_uring honours O_NONBLOCK even on regular files, so it is cleared once
// the open it protected is done.
void clear_nonblocking(int fd);

#endif
