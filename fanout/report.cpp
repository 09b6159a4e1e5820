#include "report.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void write_stderr(const char *text, size_t length)
{
    while (length != 0) {
        ssize_t written = write(STDERR_FILENO, text, length);
        if (written > 0) {
            text += written;
            length -= static_cast<size_t>(written);
            continue;
        }
        if (written == -1 && errno == EINTR)
            continue;
        if (written == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd ready = {STDERR_FILENO, POLLOUT, 0};
            if (poll(&ready, 1, -1) != -1 || errno == EINTR)
                continue;
        }
        exit(1);
    }
}

void vreport(const char *format, va_list args)
{
    char text[PATH_MAX + 256];  // room for a copy's name
    int length = vsnprintf(text, sizeof text, format, args);
    if (length < 0)
        exit(1);
    size_t size = static_cast<size_t>(length);
    write_stderr(text, size < sizeof text ? size : sizeof text - 1);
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
    report("%s: %s\n", label, strerror(errno));
    exit(1);
}
