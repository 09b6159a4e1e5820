// The kept file's name and its record, which ties it to its pair and says how far the exchange got.
#ifndef EXCHANGE_KEPT_RECORD_H
#define EXCHANGE_KEPT_RECORD_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "run.h"

// A symbolic link is followed, so that a run naming the file another way finds its kept file.  Empty where
// the name would not fit a path.
std::string kept_name(const char *whose, const struct stat &other);

std::string directory_of(const char *path);

constexpr char RECORD_ATTRIBUTE[] = "user.exchange-record";

// As the record says.  NOTHING_KEPT: between windows, the kept file holding nothing needed.
struct kept_state {
    kept_step step = NOTHING_KEPT;
    bool backward = false;
    off_t window = 0;
    off_t window_size = 0;
};

// Birth times too: a freed inode number taken by a new file has another.  No device number, which a
// filesystem mounted again may not get back.  Empty where the files cannot be told apart so.
std::string record_text(int shorter, int longer, off_t shorter_size, off_t longer_size, const kept_state &state);

// Whether the record is this pair's, each file at a length the run could have left it at in that state:
// another process's change since fails.
bool read_record(int fd, const struct stat &kept, int shorter, int longer, kept_state *state, off_t *longer_size);

#endif
