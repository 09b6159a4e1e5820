#include "err.h"

#include "report_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void format_text(char (&text)[REPORT_LINE_MAX], const char *fmt, va_list args, const int *error)
{
    size_t used = format_line(text, fmt, args);
    if (error != nullptr)
        snprintf(text + used, sizeof text - used, " (%d; %s)", *error, strerror(*error));
}

// One write for the whole line, so that it never reaches a reader in pieces.
[[noreturn]] void deliver(const char *text)
{
    report_line("ERROR: %s\n", text);
    exit(1);
}

} // namespace

void syserr(const char *fmt, ...)
{
    // Taken first: writing the report may itself fail and leave errno naming that failure.
    int error = errno;
    char text[REPORT_LINE_MAX];
    va_list args;
    va_start(args, fmt);
    format_text(text, fmt, args, &error);
    va_end(args);
    deliver(text);
}

void fatal(const char *fmt, ...)
{
    char text[REPORT_LINE_MAX];
    va_list args;
    va_start(args, fmt);
    format_text(text, fmt, args, nullptr);
    va_end(args);
    deliver(text);
}
