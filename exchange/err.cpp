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
    va_list args;
    va_start(args, fmt);
    report(fmt, args);
    va_end(args);
    // errno as the report leaves it; writing to stderr does not normally
    // change it, so it is still the failed call's.
    fprintf(stderr, " (%d; %s)\n", errno, strerror(errno));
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
