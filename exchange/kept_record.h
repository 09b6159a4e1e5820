// The kept file's name and the record on it, which ties it to its pair and
// says how far the exchange got: shared by the way through it and the
// recovery that finishes from it.
#ifndef EXCHANGE_KEPT_RECORD_H
#define EXCHANGE_KEPT_RECORD_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "run.h"

// "dir/a.exchange-original-<inode of other>" for the file named `whose`;
// a name that is a symbolic link is followed, so that the kept file lies
// beside the file itself and a run that names it otherwise finds it too.
// A name too long to take the suffix is cut short first.  Empty where it
// would not fit a path.
std::string kept_name(const char *whose, const struct stat &other);

std::string directory_of(const char *path);

constexpr char RECORD_ATTRIBUTE[] = "user.exchange-record";

// How far a run had got, as its record says: the window under way, which
// way it was being turned, and its step (NOTHING_KEPT: between windows,
// the kept file holding nothing needed).
struct kept_state {
    kept_step step = NOTHING_KEPT;
    bool backward = false;
    off_t window = 0;
    off_t window_size = 0;
};

// The record, written on the kept file before it is named and again at
// every step: both files' inode numbers and birth times (an inode number
// freed and taken again by a new file has another birth time), both sizes,
// and the state.  Not the device number, which a filesystem mounted again
// may not get back.  Empty where the files cannot be told so.
std::string record_text(int shorter, int longer, off_t shorter_size, off_t longer_size, const kept_state &state);

// Whether the record on the kept file at fd is that of this pair, and
// each file at a length the interrupted run may have left it at in the
// state it records (another process's change since fails the check); the
// state and the longer size go to *state and *longer_size.
bool read_record(int fd, const struct stat &kept, int shorter, int longer, kept_state *state, off_t *longer_size);

#endif
