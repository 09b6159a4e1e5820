// The checks fanout makes before it truncates anything: on the source, the
// copies, standard error and the limit on open files.  Each check on a
// file is a predicate that returns the refusal, or no refusal where the
// file may be used; what to do about one (report it, remove the copies the
// run created, exit) is the caller's.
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

// What the checks learn about the run's files, for the checks after them,
// and the copies' names.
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
    // Each copy opened so far, by inode, and whether through a symbolic
    // link at its name: a link must not lead to another copy.
    struct opened_copy {
        dev_t dev;
        ino_t ino;
        bool via_link;
    } *opened;
    int num_opened;
    int num_links;  // of those, reached through a link
    // Whether every copy opened is a regular file, whose holes read as
    // zeros: only then may the source's holes be left unwritten.
    bool all_copies_regular;
};

// Why a file may not be used.  format takes the file's name, then, where
// error is not 0, strerror(error).  A refusal whose format is empty is
// made without a word: standard error is then the file in question, and
// any report would be written into it.
struct refusal {
    const char *format;  // nullptr: no refusal
    int error;
};
constexpr refusal NO_REFUSAL = {nullptr, 0};
inline bool is_refused(const refusal &r)
{
    return r.format != nullptr;
}

void note_stderr_file(setup_state &setup);
bool is_stderr(const setup_state &setup, const struct stat &st);

// Makes room for num_copies more descriptors besides the source and the I/O
// layer's, raising the soft limit toward the hard one, or refuses the run.
void raise_open_file_limit(int num_copies);

// The source by its name, before it is opened, so that opening a device or
// a FIFO has no effect on it.
refusal source_name_refusal(const setup_state &setup, const char *source_file_name);
// The source open as fd (blocking), described by st.
refusal source_refusal(const setup_state &setup, int fd, const struct stat &st);

// A copy's name before any copy is opened, judged by what a symbolic link
// there leads to.
refusal copy_name_refusal(const setup_state &setup, const char *copy_file_name);
// A copy open as fd, described by st, reached through a symbolic link at
// its name or not.
refusal copy_refusal(const setup_state &setup, int fd, const struct stat &st, bool via_link);
// The copy opened last: where it or an earlier copy was reached through a
// link, whether the two are one file.  index_of_other is set to the
// earlier copy's index.
refusal shared_copy_refusal(const setup_state &setup, int *index_of_other);
// A copy's name that the open could not open, with the open's error.
refusal unopened_copy_refusal(const char *copy_file_name, int error);

// io_uring honours O_NONBLOCK even on regular files, so it is cleared once
// the open it protected is done.
void clear_nonblocking(int fd);

#endif
