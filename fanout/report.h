// fanout's one way to standard error, for the trace and every report: each
// is written whole, waiting where standard error is non-blocking and full.
// One that cannot be written (a closed pipe, a full disk) ends the run with
// status 1 and nothing more, since standard error is the only place a
// report could go.
#ifndef FANOUT_REPORT_H
#define FANOUT_REPORT_H

#include <cstdarg>
#include <cstddef>

#include "checks.h"

void write_stderr(const char *text, size_t length);

__attribute__((format(printf, 1, 2))) void report(const char *format, ...);
__attribute__((format(printf, 1, 0))) void vreport(const char *format, va_list args);

// Each reports, then exits with status 1.
[[noreturn]] void die(const char *message);
[[noreturn]] void die_refused(const refusal &r, const char *name);
[[noreturn]] void die_perror(const char *label);  // "label: reason", as perror

#endif
