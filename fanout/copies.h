// The copies' names and files: made, checked, cut to nothing, and removed
// again when the run is refused before copying starts.
#ifndef FANOUT_COPIES_H
#define FANOUT_COPIES_H

#include <sys/types.h>

#include "checks.h"

// A copy this run created, removed again if the run is refused: by its
// index, and by the inode it was, so that a name someone else has reused
// since is left alone.
struct created_copy {
    int index;
    dev_t dev;
    ino_t ino;
};

// The run's set-up until copying starts: the files it must not write into,
// the copies' names, those it created and those it has opened.
struct setup_state {
    known_files known;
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
    opened_copy *opened;
    int num_opened;
    int num_links;  // of those, reached through a link
};

void init_copy_names(setup_state &setup, const char *source_file_name, int num_copies);
void done_copy_names(setup_state &setup);
// Copy index's name, in setup.copy_file_name.
const char *format_copy_name(setup_state &setup, int index);

// Reports the refusal of a file by its name (after copy other_index's, where
// the refusal names two copies) and ends the run with status 1, after
// removing the copies this run created.
[[noreturn]] void refuse_file(setup_state &setup, const refusal &r, const char *name,
                              int other_index = -1);

// Standard error that is a copy: refused without a word, before any message.
void refuse_stderr_as_copy(setup_state &setup);
void refuse_unusable_copies(setup_state &setup);
// Opens copy index for writing without truncating it, through a symbolic
// link at its name, creating it with mode if it does not exist; waits for a
// lease on it to be broken.  *is_regular says whether it is a regular file.
int open_copy_file(setup_state &setup, int index, mode_t mode, bool *is_regular);
void truncate_copy_file(setup_state &setup, int index, int fd);

#endif
