/*
 * Takes the length from fstat, so the descriptor's offset stays put.
 */
#include "file_size.h"

#include <sys/stat.h>

#include "err.h"

off_t get_file_size(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        syserr("fstat");
    return st.st_size;
}
