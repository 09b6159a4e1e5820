#include "checks.h"
#include "report.h"

#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Descriptors opened after the count is made: the source and the io_uring
// layer's ring.
constexpr rlim_t LATER_FDS = 2;

// Descriptors wanted beyond the copies, those already open and LATER_FDS:
// room for what the libraries may open later.
constexpr rlim_t RESERVED_FDS = 8;

// Creating a copy that is not there races with other processes making or
// removing the name; after this many rounds the last error stands.
constexpr int CREATE_TRIES = 8;

// Magic numbers the kernel's headers do not export.
constexpr long CONFIGFS_MAGIC = 0x62656570;
constexpr long FUSECTL_MAGIC = 0x65735543;
constexpr long RPC_PIPEFS_MAGIC = 0x67596969;
constexpr long MQUEUE_MAGIC = 0x19800202;

// The kernel's own filesystems, whose files report a size that is not the
// length of what a read returns (/proc files say 0, sysfs ones 4096), or
// whose reads wait for an event (bpf, fusectl, rpc_pipefs).
constexpr long KERNEL_FS_MAGICS[] = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC,        DEBUGFS_MAGIC,       TRACEFS_MAGIC,
    SECURITYFS_MAGIC, CONFIGFS_MAGIC,     CGROUP_SUPER_MAGIC,  CGROUP2_SUPER_MAGIC,
    EFIVARFS_MAGIC,   PSTOREFS_MAGIC,     BPF_FS_MAGIC,        FUSECTL_MAGIC,
    RPC_PIPEFS_MAGIC, BINFMTFS_MAGIC,     SELINUX_MAGIC,       SMACK_MAGIC,
};

[[noreturn]] __attribute__((format(printf, 1, 2))) void refuse(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
    exit(1);
}

// Removes the copies this run created, where the name is still the file
// that was created: a name another process has replaced since is not ours.
void remove_created_copies(setup_state &setup)
{
    for (int k = 0; k < setup.num_created; ++k) {
        const created_copy &copy = setup.created[k];
        char *name = setup.removed_file_name;
        snprintf(name, static_cast<size_t>(setup.name_buf_len), "%s.%d", setup.source_file_name,
                 copy.index);
        struct stat st;
        if (lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == copy.dev &&
            st.st_ino == copy.ino)
            unlink(name);
    }
    setup.num_created = 0;
}

// A refusal once copies may exist: they go first, so that the report is
// the last thing the run does.
[[noreturn]] __attribute__((format(printf, 2, 3))) void refuse_copy(setup_state &setup,
                                                                     const char *format, ...)
{
    remove_created_copies(setup);
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
    exit(1);
}

long filesystem_type(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 ? static_cast<long>(fs.f_type) : 0;
}

bool is_kernel_fs(long type)
{
    for (long magic : KERNEL_FS_MAGICS)
        if (type == magic)
            return true;
    return false;
}

bool is_source(const setup_state &setup, const struct stat &st)
{
    return st.st_dev == setup.source_dev && st.st_ino == setup.source_ino;
}

bool is_stderr(const setup_state &setup, const struct stat &st)
{
    return setup.stderr_is_file && st.st_dev == setup.stderr_dev && st.st_ino == setup.stderr_ino;
}

// What a file must not be, given its mode: nullptr when it may be used.
// A directory, pipe, socket or device has no size to measure, so as a
// source it would be taken for an empty file; as a copy, a pipe or socket
// would receive the chunks in completion order, since they ignore offsets
// (and with no reader a FIFO blocks the open for good).  A device as a copy
// keeps its meaning: /dev/null swallows, /dev/full fails the write.
const char *unusable_kind(mode_t mode, bool as_source)
{
    if (S_ISREG(mode))
        return nullptr;
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return as_source ? "a character device" : nullptr;
    if (S_ISBLK(mode))
        return as_source ? "a block device" : nullptr;
    return "not a regular file";
}

void refuse_source_kind(const char *source_file_name, mode_t mode)
{
    if (const char *kind = unusable_kind(mode, true))
        refuse("Source file %s is %s\n", source_file_name, kind);
}

// The engine copies as many bytes as the size says, so a source whose size
// is not its length would give copies that are cut short or padded.
void refuse_untrusted_size(const char *source_file_name, int fd, long fs_type,
                           const struct stat &st)
{
    if (is_kernel_fs(fs_type))
        refuse("Source file %s does not report its length (a kernel file); "
               "copy it to a regular file first\n",
               source_file_name);
    // One byte read at the measured end: a file that has more (a FUSE file
    // that reports less than it holds, a /proc-like file of size 0) would
    // be cut short with status 0, and one whose reads fail (an nsfs file)
    // would give empty copies.
    char probe;
    ssize_t got = pread(fd, &probe, 1, st.st_size);
    if (got == -1)
        refuse("Cannot read source file %s: %s\n", source_file_name, strerror(errno));
    if (got == 1)
        refuse("Source file %s does not report its length; copy it to a regular file first\n",
               source_file_name);
}

// The source itself (a symbolic or hard link to it), whose truncation would
// destroy the data before it is read; a directory, FIFO or socket; standard
// error, where the trace goes.  A symbolic link at a copy's name has been
// followed: st describes the file it leads to.
void refuse_unusable_copy(setup_state &setup, const char *copy_file_name, const struct stat &st)
{
    if (is_source(setup, st))
        refuse_copy(setup, "Copy file %s is the source file\n", copy_file_name);
    if (const char *kind = unusable_kind(st.st_mode, false))
        refuse_copy(setup, "Copy file %s is %s\n", copy_file_name, kind);
    if (is_stderr(setup, st)) {
        // Any report would land in the copy, a file of the user's that a
        // refused run must leave as it was: there is nowhere to say why.
        remove_created_copies(setup);
        exit(1);
    }
}

// A link whose target is missing is not written through, as cp does not:
// the file would be created wherever the link points, which may not be
// what its maker meant, and a refused run could not tell it apart from a
// file of the user's to leave alone.
bool is_dangling_link(const char *name)
{
    struct stat st;
    return lstat(name, &st) == 0 && S_ISLNK(st.st_mode) && stat(name, &st) != 0 && errno == ENOENT;
}

[[noreturn]] void refuse_unopened_copy(setup_state &setup, const char *copy_file_name, int error)
{
    if (error == ENOENT && is_dangling_link(copy_file_name))
        refuse_copy(setup, "Copy file %s is a dangling symbolic link\n", copy_file_name);
    refuse_copy(setup, "Cannot open copy file %s: %s\n", copy_file_name, strerror(error));
}

// A terminal or serial line takes every write at its own position, so the
// chunks, which complete in any order, would arrive out of order.  Devices
// that keep an offset (/dev/null, /dev/full) take them as a file would.
void refuse_unseekable_device(setup_state &setup, const char *copy_file_name, int fd,
                              const struct stat &st)
{
    if (S_ISCHR(st.st_mode) && lseek(fd, 0, SEEK_CUR) == -1 && errno == ESPIPE)
        refuse_copy(setup, "Copy file %s is a character device that ignores offsets\n",
                    copy_file_name);
}

// Descriptors open now: those /proc/self/fd lists (or /dev/fd, the same
// directory where /proc is mounted).  Without /proc, as in some
// containers, each number below `below` is tried.
rlim_t count_open_fds(rlim_t below)
{
    for (const char *path : {"/proc/self/fd", "/dev/fd"}) {
        DIR *dir = opendir(path);
        if (dir == nullptr)
            continue;
        rlim_t count = 0;
        while (const struct dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
        if (count > 0)
            return count - 1;  // less the directory's own descriptor
    }
    rlim_t count = 0;
    for (rlim_t fd = 0; fd < below; ++fd)
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1)
            ++count;
    return count;
}

// Opened again, blocking, after a lease made the non-blocking open fail:
// the kernel breaks the lease and the open waits until its holder lets go,
// as cp's does.  Only a regular file is waited on, never a FIFO that took
// the name meanwhile.
int open_after_lease(const char *name, int flags)
{
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EAGAIN;
        return -1;
    }
    return open(name, flags & ~O_NONBLOCK);
}

} // namespace

void clear_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void note_stderr_file(setup_state &setup)
{
    struct stat st;
    if (fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        setup.stderr_is_file = true;
        setup.stderr_dev = st.st_dev;
        setup.stderr_ino = st.st_ino;
    }
}

void refuse_stderr_as_source(const setup_state &setup, const char *source_file_name)
{
    struct stat st;
    if (setup.stderr_is_file && stat(source_file_name, &st) == 0 && is_stderr(setup, st))
        exit(1);
}

// N copies need N descriptors at once on top of those already open; lift
// the soft limit toward the hard one so that a large N works wherever the
// hard limit allows, and refuse before anything is opened where it does not.
// Raised before the source is opened, so that even the source finds room
// under a soft limit of a few descriptors.
void raise_open_file_limit(int num_copies)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1 || limit.rlim_cur == RLIM_INFINITY)
        return;
    rlim_t needed = static_cast<rlim_t>(num_copies) + LATER_FDS + RESERVED_FDS;
    // Where /proc cannot list them, the descriptors that would count are
    // those below the highest limit this could set.
    rlim_t reach = limit.rlim_cur + needed;
    if (limit.rlim_max != RLIM_INFINITY && reach > limit.rlim_max)
        reach = limit.rlim_max;
    if (reach > static_cast<rlim_t>(INT_MAX))
        reach = INT_MAX;
    rlim_t wanted = count_open_fds(reach) + needed;
    if (limit.rlim_cur >= wanted)
        return;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        rlim_t spare = wanted - static_cast<rlim_t>(num_copies);
        long most = limit.rlim_max > spare ? static_cast<long>(limit.rlim_max - spare) : 0;
        refuse("Number of copies must be at most %ld (open-file limit %lu)\n", most,
               static_cast<unsigned long>(limit.rlim_max));
    }
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void refuse_unusable_source_name(const setup_state &setup, const char *source_file_name)
{
    struct stat st;
    if (stat(source_file_name, &st) != 0)
        return;  // the open says why
    if (is_stderr(setup, st))
        exit(1);
    refuse_source_kind(source_file_name, st.st_mode);
}

void refuse_unusable_source(setup_state &setup, const char *source_file_name, int fd,
                            const struct stat &st)
{
    // The name may have changed since it was checked: what counts is the
    // file open now.
    if (is_stderr(setup, st))
        exit(1);
    refuse_source_kind(source_file_name, st.st_mode);
    long fs_type = filesystem_type(fd);
    // Its size is the length of a status line; a read would wait for a
    // message.
    if (fs_type == MQUEUE_MAGIC)
        refuse("Source file %s is a message queue\n", source_file_name);
    clear_nonblocking(fd);
    refuse_untrusted_size(source_file_name, fd, fs_type, st);
    setup.source_dev = st.st_dev;
    setup.source_ino = st.st_ino;
}

void init_copy_names(setup_state &setup, const char *source_file_name, int num_copies)
{
    setup.source_file_name = source_file_name;
    setup.num_copies = num_copies;
    setup.name_buf_len = static_cast<int>(strlen(source_file_name)) + 12;
    setup.copy_file_name = static_cast<char *>(malloc(static_cast<size_t>(setup.name_buf_len)));
    setup.removed_file_name =
        static_cast<char *>(malloc(static_cast<size_t>(setup.name_buf_len)));
    setup.created = static_cast<created_copy *>(
        calloc(static_cast<size_t>(num_copies), sizeof *setup.created));
    if (setup.copy_file_name == nullptr || setup.removed_file_name == nullptr ||
        setup.created == nullptr)
        refuse("malloc failed\n");
    setup.num_created = 0;
    setup.all_copies_regular = true;
}

void done_copy_names(setup_state &setup)
{
    free(setup.copy_file_name);
    setup.copy_file_name = nullptr;
    free(setup.removed_file_name);
    setup.removed_file_name = nullptr;
    free(setup.created);
    setup.created = nullptr;
    setup.num_created = 0;
}

const char *format_copy_name(setup_state &setup, int index)
{
    int name_len = snprintf(setup.copy_file_name, static_cast<size_t>(setup.name_buf_len),
                            "%s.%d", setup.source_file_name, index);
    if (name_len > setup.name_buf_len - 1)
        refuse_copy(setup, "Copy file name does not fit in buffer");
    return setup.copy_file_name;
}

void refuse_stderr_as_copy(setup_state &setup)
{
    if (!setup.stderr_is_file)
        return;
    for (int i = 0; i < setup.num_copies; ++i) {
        const char *name = format_copy_name(setup, i);
        struct stat st;
        if (stat(name, &st) == 0 && is_stderr(setup, st))
            exit(1);  // as for the source: a report would change the copy
    }
}

// Nothing exists yet of this run, so a bad name leaves everything as it was.
// A symbolic link is judged by the file it leads to.
void refuse_unusable_copies(setup_state &setup)
{
    for (int i = 0; i < setup.num_copies; ++i) {
        const char *name = format_copy_name(setup, i);
        struct stat st;
        if (stat(name, &st) != 0) {
            int error = errno;
            if (error == ENOENT && !is_dangling_link(name))
                continue;  // created later
            refuse_unopened_copy(setup, name, error);
        }
        refuse_unusable_copy(setup, name, st);
    }
}

// An existing copy is opened as it is, through a symbolic link at its name
// too, and a missing one created with O_EXCL, so that the run knows which
// copies are its own to remove if it is refused later.  O_NONBLOCK keeps a
// FIFO that took the name from hanging the open.
int open_copy_file(setup_state &setup, int index, mode_t mode)
{
    const char *name = format_copy_name(setup, index);
    const int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK;
    bool created = false;
    int fd = open(name, flags);
    for (int tries = 0; fd == -1 && errno == ENOENT && tries < CREATE_TRIES; ++tries) {
        fd = open(name, flags | O_CREAT | O_EXCL, mode);
        if (fd != -1) {
            created = true;
            break;
        }
        // A link at the name makes O_EXCL fail whatever it leads to.
        if (errno != EEXIST)
            break;
        fd = open(name, flags);
    }
    if (fd == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
        fd = open_after_lease(name, flags);
    if (fd == -1)
        refuse_unopened_copy(setup, name, errno);
    struct stat st;
    if (fstat(fd, &st) == -1)
        refuse_copy(setup, "Cannot stat copy file %s: %s\n", name, strerror(errno));
    if (created)
        setup.created[setup.num_created++] = {index, st.st_dev, st.st_ino};
    refuse_unusable_copy(setup, name, st);
    refuse_unseekable_device(setup, name, fd, st);
    if (!S_ISREG(st.st_mode))
        setup.all_copies_regular = false;
    clear_nonblocking(fd);
    return fd;
}

void truncate_copy_file(setup_state &setup, int index, int fd)
{
    struct stat st;
    if (fstat(fd, &st) == -1) {
        int error = errno;
        refuse_copy(setup, "Cannot stat copy file %s: %s\n", format_copy_name(setup, index),
                    strerror(error));
    }
    if (S_ISREG(st.st_mode) && st.st_size != 0 && ftruncate(fd, 0) == -1) {
        int error = errno;
        refuse_copy(setup, "Cannot truncate copy file %s: %s\n", format_copy_name(setup, index),
                    strerror(error));
    }
}
