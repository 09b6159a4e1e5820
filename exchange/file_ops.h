// Opening, checking, cutting and closing the two files, shared by the
// exchange programs; every failure ends the process through err.h.
#ifndef EXCHANGE_FILE_OPS_H
#define EXCHANGE_FILE_OPS_H

#include <sys/types.h>

// Opens one of the two files; its name is kept for the reports below.
int open_read_write(const char *path);

// Another process changed the length of fd under the exchange: reports it
// with the file's name ("ERROR: a shrank while being exchanged").
[[noreturn]] void report_shrank(int fd);
[[noreturn]] void report_grew(int fd);

// Ends the process unless fd is a regular file.  Exchanging with a device or
// a FIFO would pour one file's content away and then cut the file to nothing,
// so both files are checked before either is touched.
void check_regular_file(int fd, const char *path);

// Reserves the blocks for [offset, offset + length) of fd without changing
// its size, so that a full disk shows before anything is written.  Ends the
// process through syserr("fallocate") when the disk or quota is full;
// returns false when the filesystem cannot reserve, true otherwise.
bool reserve_space(int fd, off_t offset, off_t length);

// Frees the blocks reserved in fd past its end, `size`, up to `reserved_end`,
// as far as the filesystem lets it; nothing can be done where it does not.
void release_past_end(int fd, off_t size, off_t reserved_end);

// Punches every range of fd that reads as a hole, which gives back the
// blocks a reservation took there (they read as zeros until written)
// and changes no byte.
void release_holes(int fd);

// Positional reads and writes of exactly count bytes; a read that finds the
// file ending first reports that the file shrank.
void read_at(int fd, char *buf, size_t count, off_t offset);
void write_at(int fd, const char *buf, size_t count, off_t offset);

void truncate_file(int fd, off_t length);

// Ends the process with "<name> grew/shrank while being exchanged" unless
// fd is `size` bytes long.
void check_length(int fd, off_t size);

// Cuts fd, which the exchange grew from `size` to `grown_to`, back to its own
// bytes.  Bytes that another process appended past grown_to meanwhile are
// kept: they are moved down, through buf, to follow the file's own bytes.
// Returns the length fd is left with.
off_t cut_back(int fd, off_t size, off_t grown_to, char *buf, size_t buf_size);

// After a whole-file exchange has been exchanged back: bytes past each
// file's own length were appended by another process to the other file
// while it held this one's content.  They are handed over, through buf, so
// that each file ends in its own bytes followed by what was appended to it.
void hand_over_appended(int fd1, off_t size1, int fd2, off_t size2, char *buf, size_t buf_size);
// Makes fd's data and metadata durable, as the clone and exchange-range
// paths need before they count an exchange as done.
void sync_file(int fd);
void close_file(int fd);

#endif
