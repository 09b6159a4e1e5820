/*
 * Formats a line into a fixed stack buffer and sends it through a write loop that help.cpp shares;
 * report_line only wraps vreport_line.
 */
#include "report_line.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

bool write_all(int fd, const char *text, size_t length)
{
    while (length != 0) {
        ssize_t written = write(fd, text, length);
        if (written > 0) {
            text += written;
            length -= static_cast<size_t>(written);
            continue;
        }
        if (written == -1 && errno == EINTR)
            continue;
        if (written == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd ready = {fd, POLLOUT, 0};
            // A signal during the wait leads back to write; any other poll error returns false
            // with poll's errno.
            if (poll(&ready, 1, -1) != -1 || errno == EINTR)
                continue;
        }
        // A write that returns 0 sets no errno, so one is supplied for the caller's report.
        if (written == 0)
            errno = EIO;
        return false;
    }
    return true;
}

size_t format_line(char (&line)[REPORT_LINE_MAX], const char *fmt, va_list args)
{
    int length = vsnprintf(line, sizeof line, fmt, args);
    if (length < 0) {
        line[0] = '\0';
        return 0;
    }
    auto size = static_cast<size_t>(length);
    // vsnprintf returns the uncut length: with PATH_MAX 4096 the buffer is 16640 bytes, so 20000
    // characters give 16639, the terminator not counted.
    return size < sizeof line ? size : sizeof line - 1;
}

bool vreport_line(const char *fmt, va_list args)
{
    char line[REPORT_LINE_MAX];
    size_t length = format_line(line, fmt, args);
    return write_all(STDERR_FILENO, line, length);
}

bool report_line(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    bool written = vreport_line(fmt, args);
    va_end(args);
    return written;
}
