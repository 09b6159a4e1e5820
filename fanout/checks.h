// The checks fanout makes before it truncates anything: on the source, the
// copies, standard error and the limit on open files.  Each refusal prints
// one line and ends the process with status 1; a refusal that comes once
// copies are open first removes the copies this run created.
#ifndef FANOUT_CHECKS_H
#define FANOUT_CHECKS_H

#include <sys/stat.h>
#include <sys/types.h>

// A copy this run created, removed again if the run is refused: by its
// index, and by the inode it was, so that a name someone else has reused
// since is left alone.
struct created_copy {
    int index;
    dev_t dev;
    ino_t ino;
};

// What the checks learn about the run's files, for the checks after them.
struct setup_state {
    // Standard error where it is a regular file: it must be neither the
    // source nor a copy, or the trace would be written into one of them.
    bool stderr_is_file;
    dev_t stderr_dev;
    ino_t stderr_ino;
    dev_t source_dev;
    ino_t source_ino;
    const char *source_file_name;
    int num_copies;
    // Where each copy's name is formatted: the source name + 12 bytes, room
    // for ".", up to ten digits of an int index and the terminating zero.
    char *copy_file_name;
    int name_buf_len;
    // The same size, for the names of copies being removed, so that a
    // report's name in copy_file_name survives the removal before it.
    char *removed_file_name;
    created_copy *created;
    int num_created;
    // Whether every copy opened is a regular file, whose holes read as
    // zeros: only then may the source's holes be left unwritten.
    bool all_copies_regular;
};

void note_stderr_file(setup_state &setup);
// Standard error that is the source: any report would be written into it,
// so the run ends with status 1 and no word, before anything is printed.
void refuse_stderr_as_source(const setup_state &setup, const char *source_file_name);

// Makes room for num_copies more descriptors besides the source and the I/O
// layer's, raising the soft limit toward the hard one, or refuses the run.
void raise_open_file_limit(int num_copies);

// Refuses a source that is not a regular file, before it is opened, so that
// opening a device or a FIFO has no effect on it.
void refuse_unusable_source_name(const setup_state &setup, const char *source_file_name);
// Ends the run if the source open as fd, described by st, cannot be copied;
// otherwise notes which file it is and clears O_NONBLOCK.
void refuse_unusable_source(setup_state &setup, const char *source_file_name, int fd,
                            const struct stat &st);

// Allocates the name buffer and the list of created copies ("malloc failed").
void init_copy_names(setup_state &setup, const char *source_file_name, int num_copies);
void done_copy_names(setup_state &setup);
// Formats copy index's name into setup.copy_file_name and returns it.
const char *format_copy_name(setup_state &setup, int index);

// Standard error that is one of the copies: refused, with the report in it,
// before any other message.
void refuse_stderr_as_copy(setup_state &setup);
// Every name checked before the first copy is opened or created.
void refuse_unusable_copies(setup_state &setup);
// Opens copy index for writing without truncating it, through a symbolic
// link at its name, creating it with mode if it does not exist; waits for a
// lease on it to be broken.
int open_copy_file(setup_state &setup, int index, mode_t mode);
// Cuts an open copy to nothing; only once every copy is open.
void truncate_copy_file(setup_state &setup, int index, int fd);

// io_uring honours O_NONBLOCK even on regular files, so it is cleared once
// the open it protected is done.
void clear_nonblocking(int fd);

#endif
