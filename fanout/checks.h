// The checks fanout makes before it truncates anything, on the source, the
// copies and standard error: predicates that return the refusal, or none;
// what to do about one (report it, remove the copies made, exit) is the
// caller's.
#ifndef FANOUT_CHECKS_H
#define FANOUT_CHECKS_H

#include <sys/stat.h>
#include <sys/types.h>

// Files the run must not write into: standard error where it is a regular
// file (the trace would land in it), and the source once it is open.
struct known_files {
    bool stderr_is_file;
    dev_t stderr_dev;
    ino_t stderr_ino;
    dev_t source_dev;
    ino_t source_ino;
};

// A copy opened so far, by inode, and whether through a symbolic link at
// its name: a link must not lead to another copy.
struct opened_copy {
    dev_t dev;
    ino_t ino;
    bool via_link;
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

void note_stderr_file(known_files &known);
bool is_stderr(const known_files &known, const struct stat &st);

// By name before the source is opened, so that a device or FIFO never is.
refusal source_name_refusal(const known_files &known, const char *source_file_name);
refusal source_refusal(const known_files &known, int fd, const struct stat &st);

// Before any copy is opened, by what a symbolic link at the name leads to.
refusal copy_name_refusal(const known_files &known, const char *copy_file_name);
refusal copy_refusal(const known_files &known, int fd, const struct stat &st, bool via_link);
// The last of the copies opened: where it or an earlier copy was reached
// through a link, whether the two are one file.  index_of_other is set to
// the earlier copy's index.
refusal shared_copy_refusal(const opened_copy *opened, int num_opened, bool any_link, int *index_of_other);
refusal unopened_copy_refusal(const char *copy_file_name, int error);

#endif
