// Fatal error reports of the exchange programs: one "ERROR: " line on
// standard error, then exit status 1.
#ifndef EXCHANGE_ERR_H
#define EXCHANGE_ERR_H

// A system call failed: the text is followed by errno and its meaning.
[[noreturn]] void syserr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A failure of the program's own.
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// From now on, `undo` runs after a failure has been reported and before the
// exit, to put the files back.  A failure reported while it runs is not
// reported as usual: `undo_failed` is given the text that would have
// followed "ERROR: " and ends the process itself.  A null `undo` stops it.
void on_failure(void (*undo)(), void (*undo_failed)(const char *text));

// Runs `undo` as a failure would, for a reason of the caller's own (an
// interruption); failures inside it still go to `undo_failed`.
void run_undo();

// Whether an undo is set and not already running: a report that wants to
// say more after the files are put back runs it itself.
bool undo_ready();

// Ends the process after a failure whose undo has run: status 1, or death
// by the signal that came meanwhile.
[[noreturn]] void exit_by_failure();

#endif
