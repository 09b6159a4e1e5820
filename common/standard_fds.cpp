#include "standard_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void open_standard_fds()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open() takes the lowest free number, which is fd itself: the
        // lower ones are open by now.
        if (open("/dev/null", O_RDWR) != fd)
            _exit(1);
    }
}
