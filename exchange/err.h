// Fatal reports: one "ERROR: " line on standard error, then exit status 1.
#ifndef EXCHANGE_ERR_H
#define EXCHANGE_ERR_H

// The text is followed by errno and its meaning.
[[noreturn]] void syserr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
