// The copies' names and files: made, checked, cut to nothing, and removed
// again when the run is refused before copying starts.
#ifndef FANOUT_COPIES_H
#define FANOUT_COPIES_H

#include <sys/types.h>

#include "checks.h"

// Allocates the name buffer and the list of created copies ("malloc failed").
void init_copy_names(setup_state &setup, const char *source_file_name, int num_copies);
void done_copy_names(setup_state &setup);
// Formats copy index's name into setup.copy_file_name and returns it.
const char *format_copy_name(setup_state &setup, int index);

// Reports the refusal of a file by its name (after copy other_index's, where
// the refusal names two copies) and ends the run with status 1, after
// removing the copies this run created.
[[noreturn]] void refuse_file(setup_state &setup, const refusal &r, const char *name,
                              int other_index = -1);

// Standard error that is one of the copies: refused without a word, before
// any other message.
void refuse_stderr_as_copy(setup_state &setup);
// Every name checked before the first copy is opened or created.
void refuse_unusable_copies(setup_state &setup);
// Opens copy index for writing without truncating it, through a symbolic
// link at its name, creating it with mode if it does not exist; waits for a
// lease on it to be broken.
int open_copy_file(setup_state &setup, int index, mode_t mode);
// Cuts an open copy to nothing; only once every copy is open.
void truncate_copy_file(setup_state &setup, int index, int fd);

#endif
