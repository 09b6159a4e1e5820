// The one way the three programs write what they have to say: a line is
// formatted whole, in a buffer of one size for all of them, and written in
// one call where the descriptor takes it whole, so that a reader never sees
// part of one report run into another.  Partial writes are continued, an
// interrupted write is made again, and a non-blocking descriptor that is
// full is waited on.
#ifndef COMMON_REPORT_LINE_H
#define COMMON_REPORT_LINE_H

#include <limits.h>

#include <cstdarg>
#include <cstddef>

// Room for a sentence with up to four path names in it; a longer line is
// cut to this length, less one.
enum { REPORT_LINE_MAX = 4 * PATH_MAX + 256 };

// All of text to fd; false, with errno set by the failed call, where it
// could not be written.
bool write_all(int fd, const char *text, size_t length);

// fmt formatted with args into line, cut to fit; returns the length.
__attribute__((format(printf, 2, 0))) size_t format_line(char (&line)[REPORT_LINE_MAX],
                                                          const char *fmt, va_list args);

// fmt formatted and written to standard error; false, with errno set, where
// it could not be written.
__attribute__((format(printf, 1, 2))) bool report_line(const char *fmt, ...);
__attribute__((format(printf, 1, 0))) bool vreport_line(const char *fmt, va_list args);

#endif
