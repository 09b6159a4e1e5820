#ifndef EXCHANGE_FILE_SIZE_H
#define EXCHANGE_FILE_SIZE_H

#include <sys/types.h>

// Size of the open file in bytes; a failing fstat ends the process.
off_t get_file_size(int fd);

#endif
