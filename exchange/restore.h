// All or nothing, for both exchange programs: a signal that ends a process
// (SIGINT, SIGTERM, SIGHUP) or a failure part-way puts both files back as
// they were before the process ends.  The program says how to undo its work
// (init_restore); this module decides when, and reports it.
#ifndef EXCHANGE_RESTORE_H
#define EXCHANGE_RESTORE_H

#include <sys/types.h>

// Catches the signals, ignores SIGXFSZ (a write past `ulimit -f` then fails
// with EFBIG and is undone like any failure) and SIGPIPE (a report to a
// broken pipe must not end the process first), and has every failure run
// `undo`, which must leave both files as they were, lengths and blocks
// included.  The program's name and the files' names and sizes are for the
// reports.
void init_restore(const char *program, const char *name1, const char *name2, off_t size1,
                  off_t size2, void (*undo)());

// Called where the two files are consistent: if a signal has come, undoes
// everything, reports it and ends the process by that signal.
void check_interrupted();

// Where the files stand, for the report of an undo that fails: both hold
// each other's bytes below `end` (and their own above it).
void note_exchanged(off_t end);
// The former content of `whose` is kept in the file `path` (null: none).
void note_kept(const char *path, const char *whose);

// The exchange is complete but for the final cuts: nothing is undone from
// here on, and a signal no longer stops the run.
void done_restore();

// The run has finished: a signal that came after done_restore (or that the
// last consistent point did not see) is answered now, with one line that
// says the exchange was completed first, by dying of it.
void finish_run();

#endif
