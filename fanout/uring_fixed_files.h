// Registered (fixed) files of the io_uring layer: each descriptor is
// registered with the ring on first use, at the index equal to the
// descriptor, which spares the kernel a file lookup per request; released
// before the copies are closed.
#ifndef FANOUT_URING_FIXED_FILES_H
#define FANOUT_URING_FIXED_FILES_H

#include <liburing.h>

enum {
    MAX_FIXED_FILES = 65536,
    NO_FIXED_FILE = -1,
};

enum { FIXED_NOT_TRIED = 0, FIXED_REGISTERED = 1, FIXED_REFUSED = 2 };

struct fixed_files {
    struct io_uring *ring;
    int count;             // the table's size; 0 where none is registered
    unsigned char *state;  // state[fd]: FIXED_NOT_TRIED, FIXED_REGISTERED or FIXED_REFUSED
    int error;             // why the table could not be registered; 0 if it was
};

// A sparse table as large as the soft limit on open files allows, once
// every descriptor is open; without one, requests name their descriptors.
void init_fixed_files(fixed_files *files, struct io_uring *ring);
// Drops the ring's references to the descriptors; exits with a report
// where the kernel refuses.
void done_fixed_files(fixed_files *files);

// The fixed-file index of `fd`, registered now if it has not been tried
// yet; NO_FIXED_FILE where it is not registered.
int fixed_file(fixed_files *files, int fd);

#endif
