// The checks fanout makes before it truncates anything: on the source, the
// copies, standard error and the limit on open files.  Each refusal prints
// one line and ends the process with status 1.
#ifndef FANOUT_CHECKS_H
#define FANOUT_CHECKS_H

#include <sys/stat.h>
#include <sys/types.h>

// What the checks learn about the run's files, for the checks after them.
struct setup_state {
    // Standard error where it is a regular file: it must be neither the
    // source nor a copy, or the trace would be written into one of them.
    bool stderr_is_file;
    dev_t stderr_dev;
    ino_t stderr_ino;
    dev_t source_dev;
    ino_t source_ino;
};

void note_stderr_file(setup_state &setup);
bool is_stderr(const setup_state &setup, const struct stat &st);

// What a name must not be, given its mode: nullptr when it may be used.
const char *unusable_kind(mode_t mode, bool as_source);

// Ends the run if the source open as fd, described by st, cannot be copied.
void refuse_unusable_source(setup_state &setup, const char *source_file_name, int fd,
                            const struct stat &st);

// Ends the run if the file copy_file_name names, described by st, must not
// receive a copy.
void refuse_unusable_copy(const setup_state &setup, const char *copy_file_name,
                          const struct stat &st);

// Makes room for num_copies more descriptors, or refuses the run.
void raise_open_file_limit(int num_copies);

// io_uring honours O_NONBLOCK even on regular files, so it is cleared once
// the open it protected is done.
void clear_nonblocking(int fd);

#endif
