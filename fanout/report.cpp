/*
 * Formatted text goes out through vreport_line and raw bytes through write_all; a false result
 * from either exits at once, so callers never see a failed report.
 */
#include "report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "report_line.h"

void write_stderr(const char *text, size_t length)
{
    if (!write_all(STDERR_FILENO, text, length))
        exit(1);
}

void vreport(const char *format, va_list args)
{
    if (!vreport_line(format, args))
        exit(1);
}

void report(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
}

void die(const char *message)
{
    write_stderr(message, strlen(message));
    exit(1);
}

void die_perror(const char *label)
{
    // errno is read here, before any output can change it.
    report("%s: %s\n", label, strerror(errno));
    exit(1);
}

void die_refused(const refusal &r, const char *name)
{
    // An empty format exits without a word; a nonzero error supplies the format's second string.
    if (r.format[0] != '\0') {
        if (r.error != 0)
            report(r.format, name, strerror(r.error));
        else
            report(r.format, name);
    }
    exit(1);
}
