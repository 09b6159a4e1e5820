#include "err.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void report(const char *fmt, va_list args)
{
    fprintf(stderr, "ERROR: ");
    vfprintf(stderr, fmt, args);
}

} // namespace

void syserr(const char *fmt, ...)
{
    // Taken first: writing the report may itself fail (a closed or broken
    // standard error) and leave errno naming that failure instead.
    int error = errno;
    va_list args;
    va_start(args, fmt);
    report(fmt, args);
    va_end(args);
    fprintf(stderr, " (%d; %s)\n", error, strerror(error));
    exit(1);
}

void fatal(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    report(fmt, args);
    va_end(args);
    fprintf(stderr, "\n");
    exit(1);
}
