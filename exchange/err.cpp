#include "err.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void (*failure_undo)();
void (*failure_undo_failed)(const char *text);
bool undoing;

enum { MAX_TEXT = 512 };

void report(const char *fmt, va_list args)
{
    fprintf(stderr, "ERROR: ");
    vfprintf(stderr, fmt, args);
}

// A failure while undoing: its text goes to the undo's own report.
[[noreturn]] void undo_failed(const char *fmt, va_list args, const int *error)
{
    char text[MAX_TEXT];
    int length = vsnprintf(text, sizeof text, fmt, args);
    if (error != nullptr && length >= 0 && static_cast<size_t>(length) < sizeof text)
        snprintf(text + length, sizeof text - static_cast<size_t>(length), " (%d; %s)", *error,
                 strerror(*error));
    failure_undo_failed(text);
    exit(1);
}

[[noreturn]] void finish()
{
    if (failure_undo != nullptr)
        run_undo();
    exit(1);
}

} // namespace

void syserr(const char *fmt, ...)
{
    // Taken first: writing the report may itself fail (a closed or broken
    // standard error) and leave errno naming that failure instead.
    int error = errno;
    va_list args;
    va_start(args, fmt);
    if (undoing)
        undo_failed(fmt, args, &error);
    report(fmt, args);
    va_end(args);
    fprintf(stderr, " (%d; %s)\n", error, strerror(error));
    finish();
}

void fatal(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    if (undoing)
        undo_failed(fmt, args, nullptr);
    report(fmt, args);
    va_end(args);
    fprintf(stderr, "\n");
    finish();
}

void on_failure(void (*undo)(), void (*undo_failed)(const char *text))
{
    failure_undo = undo;
    failure_undo_failed = undo_failed;
}

bool undo_ready()
{
    return failure_undo != nullptr && !undoing;
}

void exit_by_failure()
{
    exit(1);
}

void run_undo()
{
    undoing = true;
    failure_undo();
    undoing = false;
}
