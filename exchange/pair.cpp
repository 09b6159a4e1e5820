/*
 * Opens the two files, refuses pairs that must not be exchanged, locks them, and wraps syncing and
 * closing so that an error stops the run. open_pair sets the order: standard error is ruled out
 * first, since later refusals print there, then each file is opened and noted in run.file, and the
 * locks come last. Checks made on a name are made again on the descriptor, because the name may
 * lead to another file by the time it is opened.
 */
#include "pair.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "err.h"
#include "file_size.h"
#include "file_ops.h"

namespace {

bool is_standard_error(const exchange_run &run, const struct stat &st)
{
    return run.standard_error_known && st.st_dev == run.standard_error.st_dev &&
           st.st_ino == run.standard_error.st_ino;
}

// A name of /proc/swaps, whose blanks and backslashes come as octal escapes ("\040").
std::string unescaped(const char *name)
{
    std::string out;
    for (const char *p = name; *p != '\0'; ++p) {
        // The first digit stops at 3 so that the value fits a byte: "\377" is 3 * 64 + 7 * 8 + 7 =
        // 255, and "\040" is 32, a blank. The tests run left to right, so a backslash near the end
        // never reads past the null.
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' &&
            p[3] <= '7') {
            out += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        } else {
            out += *p;
        }
    }
    return out;
}

// Which file (0, 1; -1 for neither) the kernel swaps to: every write into it fails (ETXTBSY), which
// the run would meet only part-way.  Without /proc nothing is known.
int swapped_to(const struct stat (&st)[2])
{
    FILE *swaps = fopen("/proc/swaps", "re");
    if (swaps == nullptr)
        return -1;
    bool found[2] = {false, false};
    // Each byte of a name may take four characters as an escape; the rest is for the other
    // columns.
    char line[PATH_MAX * 4 + 128];
    bool header = true;
    while (fgets(line, sizeof line, swaps) != nullptr) {
        if (header) {
            header = false;
            continue;
        }
        // The name must be cut off before it is unescaped, since a decoded blank would look like
        // the end of the column.
        char *end = strpbrk(line, " \t\n");
        if (end != nullptr)
            *end = '\0';
        struct stat swap;
        std::string name = unescaped(line);
        // Swap partitions are listed too, and are passed over here.
        if (stat(name.c_str(), &swap) != 0 || !S_ISREG(swap.st_mode))
            continue;
        for (int i : {0, 1})
            found[i] = found[i] || (swap.st_dev == st[i].st_dev && swap.st_ino == st[i].st_ino);
    }
    fclose(swaps);
    return found[0] ? 0 : found[1] ? 1 : -1;
}

} // namespace

void check_not_standard_error(exchange_run &run, const char *path1, const char *path2)
{
    // Where standard error is closed, fstat fails and no file can match it.
    run.standard_error_known = fstat(STDERR_FILENO, &run.standard_error) == 0;
    for (const char *path : {path1, path2}) {
        struct stat st;
        // A name that cannot be looked up is left for the later open to report.
        if (stat(path, &st) == 0 && is_standard_error(run, st))
            exit(1);
    }
}

int open_read_write(exchange_run &run, int index, const char *path)
{
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        fail("%s is not a regular file", path);
    int fd = open(path, O_RDWR);
    if (fd < 0)
        fail_call("open");
    if (fstat(fd, &st) < 0)
        fail_call("fstat");
    if (is_standard_error(run, st))
        exit(1);
    run_file &file = run.file[index];
    file.fd = fd;
    file.name = path;
    file.size = file.expected = st.st_size;
    return fd;
}

bool open_pair(exchange_run &run, const char *path1, const char *path2)
{
    check_not_standard_error(run, path1, path2);
    int fd1 = open_read_write(run, 0, path1);
    int fd2 = open_read_write(run, 1, path2);
    check_regular_file(fd1, path1);
    check_regular_file(fd2, path2);
    if (same_file(fd1, fd2)) {
        close_file(fd1);
        close_file(fd2);
        return false;
    }
    lock_pair(run, fd1, fd2);
    return true;
}

// Compares device and inode, so hard links and symbolic links to one file are caught whatever
// their names.
bool same_file(int fd1, int fd2)
{
    struct stat st1, st2;
    if (fstat(fd1, &st1) < 0 || fstat(fd2, &st2) < 0)
        fail_call("fstat");
    return st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
}

// run.file must already be filled, in the same order as fd1 and fd2, because the refusals take
// their names from it.
void lock_pair(const exchange_run &run, int fd1, int fd2)
{
    struct stat st[2];
    if (fstat(fd1, &st[0]) < 0 || fstat(fd2, &st[1]) < 0)
        fail_call("fstat");
    if (int swapped = swapped_to(st); swapped >= 0)
        fail("%s is in use as swap space", run.file[swapped].name);
    // Two runs given the same pair in opposite order both try the same file first, so they cannot
    // each hold one and both be refused. With inodes 20 and 10 on one device, the second file is
    // locked first.
    bool first_first = st[0].st_dev != st[1].st_dev ? st[0].st_dev < st[1].st_dev : st[0].st_ino < st[1].st_ino;
    const int order[2] = {first_first ? 0 : 1, first_first ? 1 : 0};
    const int fds[2] = {fd1, fd2};
    for (int index : order) {
        // flock(2) and fcntl locks do not see each other, so both are taken; where NFS makes a flock a
        // whole-file fcntl lock, the two are one owner's and do not conflict.
        if (flock(fds[index], LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                fail("%s is locked by another process", run.file[index].name);
            if (errno != ENOLCK && errno != EINVAL && errno != EOPNOTSUPP)
                fail_call("flock");
        }
        // Zeroing matters: F_OFD_SETLK demands l_pid 0 and otherwise gives EINVAL, which is taken
        // below for a filesystem without locks.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 0;  // to the end, however far it goes
        if (fcntl(fds[index], F_OFD_SETLK, &lock) == 0)
            continue;
        if (errno == EAGAIN || errno == EACCES)
            fail("%s is locked by another process", run.file[index].name);
        if (errno != ENOLCK && errno != EINVAL && errno != EOPNOTSUPP)
            fail_call("fcntl");
    }
}

// Looks at the open descriptor, which a rename can no longer change.
void check_regular_file(int fd, const char *path)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        fail_call("fstat");
    if (!S_ISREG(st.st_mode))
        fail("%s is not a regular file", path);
}

void sync_file(int fd)
{
    if (fsync(fd) < 0)
        fail_call("fsync");
}

void sync_data(int fd)
{
    if (fdatasync(fd) < 0)
        fail_call("fdatasync");
}

// A name that was made or removed is sure to survive a crash only once its directory is synced;
// syncing the file itself is not enough.
void sync_directory_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    std::string dir = slash == nullptr ? std::string(".") : std::string(path, slash == path ? 1 : slash - path);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail_call("open");
    if (fsync(fd) < 0)
        fail_call("fsync");
    close(fd);
}

// close can be the first to report a delayed write error, as on NFS, so its result counts.
void close_file(int fd)
{
    if (close(fd) < 0)
        fail_call("close");
}

