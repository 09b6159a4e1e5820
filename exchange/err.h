// Fatal error reports of the exchange programs: one "ERROR: " line on
// standard error, then exit status 1.
#ifndef EXCHANGE_ERR_H
#define EXCHANGE_ERR_H

// A system call failed: the text is followed by errno and its meaning.
[[noreturn]] void syserr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A failure of the program's own.
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// While an exchange is under way, a failure is not simply reported: the
// exchange decides what is said and done (put the files back first, or say
// that putting them back failed too).  From now on every report is handed
// to `handler` as the text that would follow "ERROR: ", with `context`;
// the handler never returns.  A null handler restores the plain report.
void on_failure(void (*handler)(void *context, const char *text), void *context);

#endif
