// The kept file's name and the record on it, which tie it to its pair:
// shared by the way through it and the recovery that finishes from it.
#ifndef EXCHANGE_KEPT_RECORD_H
#define EXCHANGE_KEPT_RECORD_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

constexpr char COMMITTED_SUFFIX[] = ".committed";

// "dir/a.exchange-original-<inode of other>" for the file named `whose`;
// a name that is a symbolic link is followed, so that the kept file lies
// beside the file itself and a run that names it otherwise finds it too.
// Empty where it would not fit a path.
std::string kept_name(const char *whose, const struct stat &other);

std::string directory_of(const char *path);

constexpr char RECORD_ATTRIBUTE[] = "user.exchange-record";

// What ties a kept file to its pair, written on it before it is named:
// both files' inode numbers and birth times (an inode number freed and
// taken again by a new file has another birth time), and both sizes.  Not
// the device number, which a filesystem mounted again may not get back.
std::string pair_record(int shorter, int longer, off_t shorter_size, off_t longer_size);

// Whether the record on the kept file at fd is that of this pair: the
// same two files, the shorter file's former content whole in it, and each
// file at a length the interrupted run may have left it at.  Before the
// commit the longer file is as it was, and the shorter file at its own
// length, or grown to the longer one (and the byte past it); after it, the
// shorter file holds the longer content, and the longer file is at its
// own length (or the byte past it) or cut to the shorter length.  A length
// another process gave either file since fails the check.
bool record_matches(int fd, const struct stat &kept, int shorter, int longer, bool committed);

#endif
